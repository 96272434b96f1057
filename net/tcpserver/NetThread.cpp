/*
 * Runs a thread body as repeated cycles of work steps and parks it between cycles. Execute drives
 * the loop on the thread itself, while BeginRunning, StopRunning and RequestTermination change
 * FHalted under FStateLock and the body reacts at its next IsHalted test. ParkWhileHalted decides
 * under the same lock whether to sleep, so a start or an end that comes just then is not lost.
 */
#include "net/tcpserver/NetThread.h"

#include <mutex>

TNetThread::TNetThread(bool ACreateSuspended, std::size_t AStackSize)
    : TNetBaseThread(ACreateSuspended, AStackSize), FHalted(ACreateSuspended) {
  if (!ACreateSuspended) {
    AfterConstruction();
  }
}

TNetThread::~TNetThread() {
  // The object is already being destroyed, so the end of the body must not free it again.
  SetFreeOnTerminate(false);
  EndThread();
  // Only after EndThread, because the body may use AttachedObject until it has ended.
  TNetThread::CycleCleanup();
  FDestroying = true;
}

void TNetThread::CycleCleanup() {
  AttachedObject.reset();
}

void TNetThread::ReportFailure(const std::exception& AException) {
  if (OnThreadFailure) {
    OnThreadFailure(this, AException);
  }
}

void TNetThread::ReportHalted() {
  if (OnThreadHalted) {
    OnThreadHalted(this);
  }
}

void TNetThread::BeginRunning() {
  std::scoped_lock lock(FStateLock);
  // IsHalted enters FStateLock again, so the lock has to be one its holder can re-enter.
  if (IsHalted()) {
    FHalted = false;
    Resume();
  }
}

void TNetThread::StopRunning() {
  std::scoped_lock lock(FStateLock);
  if (!IsHalted()) {
    if (StopBehaviour == TNetStopBehaviour::sbTerminate) {
      RequestTermination();
    }
    FHalted = true;
  }
}

void TNetThread::RequestTermination() {
  bool parked = false;
  {
    // Under the lock that ParkWhileHalted decides under: the thread either sees the
    // request before it parks, or is found parked here and woken.
    std::scoped_lock lock(FStateLock);
    FHalted = true;
    Terminate();
    parked = FParked;
  }
  if (parked) {
    Resume();
  }
}

void TNetThread::TerminateAndWaitFor() {
  if (FreeOnTerminate()) {
    throw ENetThreadTerminateAndWaitFor();
  }
  RequestTermination();
  // RequestTermination wakes only a thread parked in ParkWhileHalted. One created suspended and
  // never started has FParked false, and WaitFor would wait for it forever.
  if (Suspended()) {
    Resume();
  }
  WaitFor();
}

bool TNetThread::IsHalted() {
  if (FDestroying) {
    return true;
  }
  std::scoped_lock lock(FStateLock);
  return Terminated() || FHalted || Suspended();
}

bool TNetThread::ParkWhileHalted() {
  FStateLock.Enter();
  for (;;) {
    if (!IsHalted()) {
      FStateLock.Leave();
      return true;  // started again while it reported, or while its park expired
    }
    if (Terminated()) {
      FStateLock.Leave();
      return false;
    }
    // A BeginRunning from here on finds the thread suspended and resumes it.
    FParked = true;
    bool resumed = true;
    if (ParkTimeout > 0) {
      resumed = SuspendAndReleaseFor(FStateLock, ParkTimeout);
    } else {
      SuspendAndRelease(FStateLock);
    }
    {
      std::scoped_lock lock(FStateLock);
      FParked = false;
      if (resumed) {
        return !Terminated();
      }
    }
    bool end = false;
    // The event fires without FStateLock: the pool's handler takes the pool's lock, and the pool
    // calls RequestTermination while holding that lock, so the opposite order here could deadlock.
    if (OnParkExpired) {
      OnParkExpired(this, end);
    }
    FStateLock.Enter();
    // A BeginRunning during the event has cleared FHalted; the loop then returns true and the wish
    // to end is dropped.
    if (end && IsHalted()) {
      Terminate();
      FStateLock.Leave();
      return false;
    }
  }
}

void TNetThread::Execute() {
  try {
    try {
      ThreadStarting();
      while (!Terminated()) {
        if (IsHalted()) {
          ReportHalted();
          if (!ParkWhileHalted()) {
            break;
          }
        }
        try {
          CycleStarting();
          // CycleFinished is owed only once CycleStarting has succeeded; CycleCleanup runs even
          // when CycleStarting throws.
          try {
            while (!IsHalted()) {
              RunStep();
            }
          } catch (...) {
            CycleFinished();
            throw;
          }
          CycleFinished();
        } catch (...) {
          CycleCleanup();
          throw;
        }
        CycleCleanup();
      }
    } catch (...) {
      ThreadFinished();
      throw;
    }
    ThreadFinished();
  } catch (const std::exception& E) {
    // Taken through a reference, typeid gives the class actually thrown, not std::exception.
    FFailureClass = &typeid(E);
    FFailureMessage = E.what();
    ReportFailure(E);
    RequestTermination();
  } catch (...) {
    // Not an exception object of the system: nothing to report but the end.
    FFailureMessage.clear();
    RequestTermination();
  }
}
