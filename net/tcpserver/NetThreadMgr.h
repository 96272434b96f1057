#ifndef NET_TCPSERVER_NETTHREADMGR_H
#define NET_TCPSERVER_NETTHREADMGR_H

#include <cstddef>
#include <functional>
#include <memory>

#include "net/sockets/NetBaseComponent.h"
#include "net/tcpserver/NetThread.h"
#include "platform/Threads.h"

class ENetThreadMgrError : public ENetException {
 public:
  using ENetException::ENetException;
};

// MakeThread without PeerThreadClass.
class ENetThreadClassNotSpecified : public ENetThreadMgrError {
 public:
  ENetThreadClassNotSpecified() : ENetThreadMgrError("Thread Class Not Specified.") {}
};

// Stands for a TNetThread subclass: makes an instance of it, suspended or running, with the
// given stack size.
using TNetThreadClass =
    std::function<std::unique_ptr<TNetThread>(bool ACreateSuspended, std::size_t AStackSize)>;

// The TNetThreadClass of T, whose constructor takes (create suspended, stack size).
template <class T>
TNetThreadClass ThreadClassOf() {
  return [](bool ACreateSuspended, std::size_t AStackSize) -> std::unique_ptr<TNetThread> {
    return std::make_unique<T>(ACreateSuspended, AStackSize);
  };
}

// Makes the TCP server's peer threads and releases them again.
//
// Ownership: a thread handed out by AcquireThread belongs to the manager (it is in
// LiveThreads) until DiscardThread frees it, or until the caller takes it out of LiveThreads.
// A thread that discards itself frees itself when its body returns; the manager joins it
// (ReapDiscardedThreads, and at the latest in its destructor, which waits for them).
//
// Thread rule: PeerThreadClass, NewThreadPriority and ThreadStackSize are set before
// threads are made; AcquireThread and DiscardThread may be called from any thread.
class TNetThreadMgr : public TNetBaseComponent {
 public:
  explicit TNetThreadMgr(TComponent* AOwner = nullptr);
  // Waits for the threads that discarded themselves and frees them; the threads still in
  // LiveThreads are not freed.
  ~TNetThreadMgr() override;

  TNetThreadClass PeerThreadClass;
  TThreadPriority NewThreadPriority = TThreadPriority::tpNormal;
  // Stack size of the threads MakeThread makes.
  std::size_t ThreadStackSize = NetDefaultThreadStackSize;

  TThreadList<TNetThread>& LiveThreads() { return FLiveThreads; }

  // A new thread of PeerThreadClass, suspended, with NewThreadPriority; raises
  // ENetThreadClassNotSpecified "Thread Class Not Specified." without a class.
  virtual std::unique_ptr<TNetThread> MakeThread();
  // A thread ready to be given its work; the caller starts it with BeginRunning.
  virtual TNetThread* AcquireThread() = 0;
  // Releases a thread handed out by AcquireThread.
  virtual void DiscardThread(TNetThread* AThread) = 0;

  // Joins and frees the threads that discarded themselves and have ended; with AWait, first
  // waits for all of them to end (a manager that keeps threads for reuse ends those first).
  // Not to be called by such a thread.
  virtual void ReapDiscardedThreads(bool AWait);

 protected:
  // Collects the threads that discard themselves.
  TThreadReaper& Reaper() { return FReaper; }

 private:
  TThreadList<TNetThread> FLiveThreads;
  TThreadReaper FReaper;
};

#endif  // NET_TCPSERVER_NETTHREADMGR_H
