#include "net/tcpserver/NetThreadMgrPool.h"

#include <algorithm>

#include "util/NetGlobal.h"

TNetThreadMgrPool::TNetThreadMgrPool(TComponent* AOwner) : TNetThreadMgr(AOwner) {}

TNetThreadMgrPool::~TNetThreadMgrPool() {
  // While the members stay: a thread about to park still reaches the pool.
  TNetThreadMgrPool::ReapDiscardedThreads(true);
}

std::unique_ptr<TNetThread> TNetThreadMgrPool::MakeThread() {
  std::unique_ptr<TNetThread> thread = TNetThreadMgr::MakeThread();
  thread->StopBehaviour = TNetStopBehaviour::sbSuspend;
  thread->ParkTimeout = std::max(IdleTimeout, 1);
  thread->OnThreadHalted = [this](TNetThread* AThread) { ThreadParking(AThread); };
  thread->OnParkExpired = [this](TNetThread* AThread, bool& VEnd) { ParkExpired(AThread, VEnd); };
  return thread;
}

TNetThread* TNetThreadMgrPool::AcquireThread() {
  ReapDiscardedThreads(false);
  TNetThread* thread = nullptr;
  {
    std::scoped_lock lock(FLock);
    if (!FIdle.empty()) {
      thread = FIdle.back();
      FIdle.pop_back();
    }
  }
  if (thread == nullptr) {
    std::unique_ptr<TNetThread> made = MakeThread();
    thread = made.release();
    std::scoped_lock lock(FLock);
    ++FMade;
  }
  LiveThreads().Add(thread);
  return thread;
}

void TNetThreadMgrPool::DiscardThread(TNetThread* AThread) {
  LiveThreads().Remove(AThread);
  if (IsCurrentThread(AThread)) {
    // From now on it frees itself when its body ends; it parks once its cycle is over.
    Reaper().Adopt(AThread);
    std::scoped_lock lock(FLock);
    if (FDraining) {
      AThread->RequestTermination();
    }
    return;
  }
  if (AThread->FreeOnTerminate()) {
    // Parked since its last connection: back to the pool.
    std::scoped_lock lock(FLock);
    if (FDraining) {
      AThread->RequestTermination();
    } else {
      FIdle.push_back(AThread);
    }
    return;
  }
  if (!AThread->Suspended()) {
    AThread->TerminateAndWaitFor();
  }
  delete AThread;
}

void TNetThreadMgrPool::ThreadParking(TNetThread* AThread) {
  std::scoped_lock lock(FLock);
  if (FDraining) {
    AThread->RequestTermination();
  } else {
    FIdle.push_back(AThread);
  }
}

void TNetThreadMgrPool::ParkExpired(TNetThread* AThread, bool& VEnd) {
  std::scoped_lock lock(FLock);
  if (static_cast<std::int32_t>(FIdle.size()) <= SpareThreads) {
    return;
  }
  // Only a thread still in the pool may end: one taken out is about to be started.
  auto it = std::find(FIdle.begin(), FIdle.end(), AThread);
  if (it != FIdle.end()) {
    FIdle.erase(it);
    VEnd = true;
  }
}

void TNetThreadMgrPool::Drain() {
  std::vector<TNetThread*> idle;
  {
    std::scoped_lock lock(FLock);
    FDraining = true;
    idle.swap(FIdle);
  }
  // Out of the pool, none of them can end by itself: each is alive until told to end here.
  for (TNetThread* thread : idle) {
    thread->RequestTermination();
  }
}

void TNetThreadMgrPool::ReapDiscardedThreads(bool AWait) {
  if (!AWait) {
    TNetThreadMgr::ReapDiscardedThreads(false);
    return;
  }
  Drain();
  TNetThreadMgr::ReapDiscardedThreads(true);
  std::scoped_lock lock(FLock);
  FDraining = false;
}

std::int32_t TNetThreadMgrPool::IdleCount() {
  std::scoped_lock lock(FLock);
  return static_cast<std::int32_t>(FIdle.size());
}

std::int64_t TNetThreadMgrPool::ThreadsMade() {
  std::scoped_lock lock(FLock);
  return FMade;
}
