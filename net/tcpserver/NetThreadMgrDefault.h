#ifndef NET_TCPSERVER_NETTHREADMGRDEFAULT_H
#define NET_TCPSERVER_NETTHREADMGRDEFAULT_H

#include "net/tcpserver/NetThreadMgr.h"

// One new thread per connection, no reuse.
class TNetThreadMgrDefault : public TNetThreadMgr {
 public:
  using TNetThreadMgr::TNetThreadMgr;

  // MakeThread, added to LiveThreads; still suspended and halted. Collects the threads
  // that have discarded themselves and ended since the last call.
  TNetThread* AcquireThread() override;
  // Called by the thread itself: it frees itself once its body returns (this returns at
  // once). Called from another thread: ends the thread (unless it never started) and frees
  // it. Either way it leaves LiveThreads.
  void DiscardThread(TNetThread* AThread) override;
};

#endif  // NET_TCPSERVER_NETTHREADMGRDEFAULT_H
