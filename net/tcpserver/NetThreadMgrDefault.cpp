/*
 * Makes a thread for each request and frees it on discard.
 */
#include "net/tcpserver/NetThreadMgrDefault.h"

#include "util/NetGlobal.h"

TNetThread* TNetThreadMgrDefault::AcquireThread() {
  ReapDiscardedThreads(false);
  std::unique_ptr<TNetThread> thread = MakeThread();
  LiveThreads().Add(thread.get());
  return thread.release();
}

void TNetThreadMgrDefault::DiscardThread(TNetThread* AThread) {
  if (IsCurrentThread(AThread)) {
    // A thread cannot wait for its own end, so the reaper takes it over before its termination is
    // requested.
    Reaper().Adopt(AThread);
    AThread->RequestTermination();
    LiveThreads().Remove(AThread);
    return;
  }
  LiveThreads().Remove(AThread);
  if (!AThread->Suspended()) {
    AThread->TerminateAndWaitFor();
  }
  delete AThread;
}
