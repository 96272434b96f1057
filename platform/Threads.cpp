#include "platform/Threads.h"

#include <limits.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/SysUtils.h"

namespace {

TThreadID KernelThreadID() {
  return static_cast<TThreadID>(::syscall(SYS_gettid));
}

// Static initialisation runs on the thread that starts the process. This unit is linked
// whenever MainThreadID is used, so the value is always set before main runs; the early
// priority sets it before the static objects of other units, which may already ask.
struct TMainThread {
  TThreadID ID = KernelThreadID();
};
const TMainThread gMainThread __attribute__((init_priority(101)));

thread_local TThreadID tThreadID = 0;

// The nice value of each priority step around normal; tpIdle has a scheduling class of its
// own instead.
int NiceValue(TThreadPriority APriority) {
  switch (APriority) {
    case TThreadPriority::tpIdle:
    case TThreadPriority::tpLowest:
      return 15;
    case TThreadPriority::tpLower:
      return 5;
    case TThreadPriority::tpNormal:
      return 0;
    case TThreadPriority::tpHigher:
      return -5;
    case TThreadPriority::tpHighest:
      return -10;
    case TThreadPriority::tpTimeCritical:
      return -20;
  }
  return 0;
}

[[noreturn]] void RaiseThreadError(const char* AWhat, int AErrorCode) {
  throw EThreadError(Format("%s: %s (%d)", AWhat, SysErrorMessage(AErrorCode).c_str(), AErrorCode));
}

// --- Stack measuring.

std::atomic<bool> gMeasuring{false};
std::atomic<std::size_t> gStackPeak{0};
constexpr unsigned char kStackPattern = 0xA5;
// Left untouched below the frame that paints, so painting never overwrites its own frame.
constexpr std::size_t kPaintGap = 512;
// Left unpainted at the low end (guard area and rounding).
constexpr std::size_t kLowGap = 4096;

// Low: the lowest address of the thread's stack. High: where the body's frames start (the
// platform may keep its thread-local storage above that, inside the same mapping).
struct TStackRange {
  unsigned char* Low = nullptr;
  unsigned char* High = nullptr;
};

TStackRange CurrentStackRange() {
  TStackRange range;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) {
    return range;
  }
  void* address = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &address, &size) == 0) {
    range.Low = static_cast<unsigned char*>(address);
    range.High = static_cast<unsigned char*>(__builtin_frame_address(0));
  }
  pthread_attr_destroy(&attr);
  return range;
}

// The painting and the scan touch stack memory below the live frames on purpose; the
// sanitizers must not look at these accesses.
__attribute__((noinline, no_sanitize("address", "thread", "undefined"))) void PaintStack(
    const TStackRange& ARange) {
  // The top of the live stack: this function's own frame.
  auto* top = static_cast<unsigned char*>(__builtin_frame_address(0));
  if (ARange.Low == nullptr || top < ARange.Low + kLowGap + kPaintGap) {
    return;
  }
  for (volatile unsigned char* p = ARange.Low + kLowGap; p < top - kPaintGap; ++p) {
    *p = kStackPattern;
  }
}

__attribute__((noinline, no_sanitize("address", "thread", "undefined"))) std::size_t MeasureStack(
    const TStackRange& ARange) {
  if (ARange.Low == nullptr) {
    return 0;
  }
  const volatile unsigned char* p = ARange.Low + kLowGap;
  while (p < ARange.High && *p == kStackPattern) {
    ++p;
  }
  return static_cast<std::size_t>(ARange.High - p);
}

void RecordStackPeak(std::size_t AUsed) {
  std::size_t seen = gStackPeak.load();
  while (AUsed > seen && !gStackPeak.compare_exchange_weak(seen, AUsed)) {
  }
}

}  // namespace

TThreadID MainThreadID() {
  return gMainThread.ID;
}

TThreadID CurrentThreadID() {
  if (tThreadID == 0) {
    tThreadID = KernelThreadID();
  }
  return tThreadID;
}

// ---------------------------------------------------------------------------------------
// TThread

TThread::TThread(bool ACreateSuspended, std::size_t AStackSize) : FStackSize(AStackSize) {
  TThreadReaper::Default().Collect();
  // Until Resume (created suspended) or AfterConstruction (created running) the new thread
  // waits at its start, so the body never runs inside a constructor.
  (void)ACreateSuspended;
  FSuspended = true;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (AStackSize != 0) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t size = std::max<std::size_t>(AStackSize, PTHREAD_STACK_MIN);
    size = (size + page - 1) / page * page;
    FStackSize = size;
    pthread_attr_setstacksize(&attr, size);
  }
  const int rc = pthread_create(&FHandle, &attr, &TThread::ThreadProc, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    RaiseThreadError("Cannot create thread", rc);
  }
  std::unique_lock lock(FLock);
  FSignal.wait(lock, [this] { return FIdKnown; });
}

TThread::~TThread() {
  FFreeOnTerminate = false;
  EndThread();
  std::unique_lock lock(FLock);
  if (FReaper != nullptr) {
    FReaper->Release();
    FReaper = nullptr;
  }
}

void* TThread::ThreadProc(void* AArg) {
  static_cast<TThread*>(AArg)->Run();
  return nullptr;
}

void TThread::Run() {
  tThreadID = KernelThreadID();
  {
    std::unique_lock lock(FLock);
    FThreadID = tThreadID;
    FIdKnown = true;
    FSignal.notify_all();
    FSignal.wait(lock, [this] { return !FSuspended || FAbandoned; });
    if (FAbandoned) {
      FFinished = true;
      FSignal.notify_all();
      return;
    }
    FBodyStarted = true;
  }
  const bool measuring = gMeasuring.load();
  TStackRange range;
  if (measuring) {
    range = CurrentStackRange();
    PaintStack(range);
  }
  try {
    Execute();
  } catch (...) {
    FFatalException = std::current_exception();
  }
  try {
    DoTerminate();
  } catch (...) {
    // The end notification has nowhere to report to.
  }
  if (measuring) {
    RecordStackPeak(MeasureStack(range));
  }
  TThreadReaper* reaper = nullptr;
  bool adopted = false;
  {
    std::scoped_lock lock(FLock);
    FFinished = true;
    if (FFreeOnTerminate) {
      adopted = FReaper != nullptr;
      reaper = adopted ? FReaper : &TThreadReaper::Default();
      FReaper = nullptr;
    }
    FSignal.notify_all();
  }
  if (reaper != nullptr) {
    // From here on the object may be deleted at any moment.
    reaper->Finished(this, adopted);
  }
}

void TThread::Join() {
  std::scoped_lock lock(FJoinLock);
  if (!FJoined) {
    pthread_join(FHandle, nullptr);
    FJoined = true;
  }
}

void TThread::AfterConstruction() {
  Resume();
}

void TThread::Resume() {
  std::scoped_lock lock(FLock);
  if (FSuspended) {
    FSuspended = false;
    FSignal.notify_all();
  }
}

void TThread::Suspend() {
  if (CurrentThreadID() != FThreadID) {
    throw EThreadError("A thread can only suspend itself");
  }
  std::unique_lock lock(FLock);
  FSuspended = true;
  FSignal.wait(lock, [this] { return !FSuspended; });
}

void TThread::SuspendAndRelease(TCriticalSection& ALock) {
  if (CurrentThreadID() != FThreadID) {
    ALock.Leave();
    throw EThreadError("A thread can only suspend itself");
  }
  std::unique_lock lock(FLock);
  FSuspended = true;
  ALock.Leave();
  FSignal.wait(lock, [this] { return !FSuspended; });
}

bool TThread::SuspendAndReleaseFor(TCriticalSection& ALock, std::int32_t AMilliseconds) {
  if (CurrentThreadID() != FThreadID) {
    ALock.Leave();
    throw EThreadError("A thread can only suspend itself");
  }
  std::unique_lock lock(FLock);
  FSuspended = true;
  ALock.Leave();
  if (FSignal.wait_for(lock, std::chrono::milliseconds(AMilliseconds),
                       [this] { return !FSuspended; })) {
    return true;
  }
  FSuspended = false;
  return false;
}

bool TThread::Suspended() const {
  std::scoped_lock lock(FLock);
  return FSuspended;
}

void TThread::Terminate() {
  FTerminated = true;
}

bool TThread::Finished() const {
  std::scoped_lock lock(FLock);
  return FFinished;
}

void TThread::WaitFor() {
  if (CurrentThreadID() == FThreadID) {
    throw EThreadError("A thread cannot wait for itself");
  }
  if (FFreeOnTerminate) {
    throw EThreadError("Cannot wait for a thread that frees itself");
  }
  {
    std::unique_lock lock(FLock);
    FSignal.wait(lock, [this] { return FFinished; });
  }
  Join();
}

void TThread::EndThread() {
  bool neverStarted = false;
  {
    std::scoped_lock lock(FLock);
    // Never resumed: the body has not begun and never will.
    if (!FBodyStarted && FSuspended && !FFinished) {
      FAbandoned = true;
      neverStarted = true;
      FSignal.notify_all();
    }
  }
  if (!neverStarted && CurrentThreadID() == FThreadID) {
    return;  // freed by its own body: it has nothing to wait for
  }
  Terminate();
  Resume();
  {
    std::unique_lock lock(FLock);
    FSignal.wait(lock, [this] { return FFinished; });
  }
  Join();
}

void TThread::DoTerminate() {
  if (OnTerminate) {
    OnTerminate(this);
  }
}

void TThread::SetFreeOnTerminate(bool AValue) {
  std::scoped_lock lock(FLock);
  FFreeOnTerminate = AValue;
  if (!AValue && FReaper != nullptr) {
    FReaper->Release();
    FReaper = nullptr;
  }
}

TThreadPriority TThread::Priority() const {
  std::scoped_lock lock(FLock);
  return FPriority;
}

void TThread::SetPriority(TThreadPriority AValue) {
  std::scoped_lock lock(FLock);
  if (!FFinished) {
    // The kernel's thread id stays valid while the thread has not finished.
    sched_param param{};
    const bool wasIdle = FPriority == TThreadPriority::tpIdle;
    if (AValue == TThreadPriority::tpIdle) {
      if (::sched_setscheduler(FThreadID, SCHED_IDLE, &param) != 0) {
        RaiseThreadError("Cannot set thread priority", errno);
      }
    } else {
      if (wasIdle && ::sched_setscheduler(FThreadID, SCHED_OTHER, &param) != 0) {
        RaiseThreadError("Cannot set thread priority", errno);
      }
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(FThreadID), NiceValue(AValue)) != 0) {
        RaiseThreadError("Cannot set thread priority", errno);
      }
    }
  }
  FPriority = AValue;
}

// ---------------------------------------------------------------------------------------
// TThreadReaper

TThreadReaper::~TThreadReaper() {
  WaitAll();
}

TThreadReaper& TThreadReaper::Default() {
  // Never destroyed: threads that free themselves may still be running when the process
  // ends.
  static TThreadReaper* reaper = new TThreadReaper();
  return *reaper;
}

void TThreadReaper::Adopt(TThread* AThread) {
  std::scoped_lock threadLock(AThread->FLock);
  if (AThread->FReaper == this) {
    return;
  }
  if (AThread->FReaper != nullptr) {
    AThread->FReaper->Release();
  }
  {
    std::scoped_lock lock(FLock);
    ++FPending;
  }
  AThread->FReaper = this;
  AThread->FFreeOnTerminate = true;
}

void TThreadReaper::Release() {
  std::scoped_lock lock(FLock);
  --FPending;
  FSignal.notify_all();
}

void TThreadReaper::Finished(TThread* AThread, bool AAdopted) {
  std::scoped_lock lock(FLock);
  if (!AAdopted) {
    ++FPending;
  }
  FFinished.push_back(AThread);
  FSignal.notify_all();
}

void TThreadReaper::Collect() {
  std::vector<TThread*> done;
  {
    std::scoped_lock lock(FLock);
    done.swap(FFinished);
  }
  for (TThread* thread : done) {
    thread->Join();
    delete thread;
  }
  if (!done.empty()) {
    std::scoped_lock lock(FLock);
    FPending -= static_cast<std::int32_t>(done.size());
    FSignal.notify_all();
  }
}

void TThreadReaper::WaitAll() {
  for (;;) {
    {
      std::unique_lock lock(FLock);
      FSignal.wait(lock, [this] { return FPending <= 0 || !FFinished.empty(); });
      if (FPending <= 0 && FFinished.empty()) {
        return;
      }
    }
    Collect();
  }
}

std::int32_t TThreadReaper::Pending() {
  std::scoped_lock lock(FLock);
  return FPending;
}

// ---------------------------------------------------------------------------------------

void SetThreadStackMeasuring(bool AValue) {
  gMeasuring = AValue;
}

std::size_t ThreadStackPeak() {
  return gStackPeak.load();
}

void ResetThreadStackPeak() {
  gStackPeak = 0;
}
