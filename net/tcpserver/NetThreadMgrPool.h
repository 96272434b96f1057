#ifndef NET_TCPSERVER_NETTHREADMGRPOOL_H
#define NET_TCPSERVER_NETTHREADMGRPOOL_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "net/tcpserver/NetThreadMgr.h"

// Peer threads that are reused: a thread whose connection is done parks (its stop behaviour
// is sbSuspend) and waits in the pool, and the next connection is handed to the thread that
// parked last instead of to a new one. Parked threads above SpareThreads end once they have
// waited IdleTimeout ms; SpareThreads of them wait without limit.
//
// Ownership: a thread made here belongs to the pool. Once it has served a connection it
// frees itself when its body ends (a parked thread's body ends when the pool ends it), and
// the pool joins it, at the latest in ReapDiscardedThreads(true) and in its destructor,
// which end the parked threads and wait for every thread that has served.
//
// Thread rule: SpareThreads and IdleTimeout are set before threads are made;
// AcquireThread and DiscardThread may be called from any thread, the counts read on any.
class TNetThreadMgrPool : public TNetThreadMgr {
 public:
  explicit TNetThreadMgrPool(TComponent* AOwner = nullptr);
  // Ends the parked threads and waits for every thread that has served a connection.
  ~TNetThreadMgrPool() override;

  static constexpr std::int32_t DefaultSpareThreads = 16;
  static constexpr std::int32_t DefaultIdleTimeout = 30000;

  std::int32_t SpareThreads = DefaultSpareThreads;
  std::int32_t IdleTimeout = DefaultIdleTimeout;  // ms; more than 0

  // The base's thread, made to park after each cycle and to come back to the pool.
  std::unique_ptr<TNetThread> MakeThread() override;
  // The thread that parked last, or else a new one (suspended and halted either way);
  // it is in LiveThreads until its cycle ends.
  TNetThread* AcquireThread() override;
  // Called by the thread itself at the end of its cycle: it leaves LiveThreads and parks
  // in the pool once the cycle is over. Called from another thread on a thread that never
  // ran for the caller: a parked one goes back to the pool, a new one is freed.
  void DiscardThread(TNetThread* AThread) override;
  // With AWait, first ends the parked threads and the ones about to park.
  void ReapDiscardedThreads(bool AWait) override;

  // Threads parked in the pool now, and threads made so far.
  std::int32_t IdleCount();
  std::int64_t ThreadsMade();

 private:
  // The thread's OnThreadHalted: it is about to park.
  void ThreadParking(TNetThread* AThread);
  // The thread's OnParkExpired.
  void ParkExpired(TNetThread* AThread, bool& VEnd);
  // Ends the parked threads, and makes the ones that come back end while FDraining holds.
  void Drain();

  std::mutex FLock;
  std::vector<TNetThread*> FIdle;  // parked or about to park, last parked at the back
  bool FDraining = false;          // guarded by FLock
  std::int64_t FMade = 0;          // guarded by FLock
};

#endif  // NET_TCPSERVER_NETTHREADMGRPOOL_H
