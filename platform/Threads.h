#ifndef PLATFORM_THREADS_H
#define PLATFORM_THREADS_H

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/Classes.h"
#include "platform/Exception.h"

// The system's number for a thread (the kernel's thread id); the main thread's is the
// process id.
using TThreadID = std::int32_t;

// The identity of the thread that started the process (captured while the program starts,
// before main runs), and that of the calling thread.
TThreadID MainThreadID();
TThreadID CurrentThreadID();

// A thread that cannot be created, or a thread operation that is not allowed.
class EThreadError : public Exception {
 public:
  using Exception::Exception;
};

// Scheduling priority. tpIdle runs only when nothing else wants the processor; the others
// are steps around the normal priority. Raising a thread above normal needs a privilege the
// process may not have.
enum class TThreadPriority {
  tpIdle,
  tpLowest,
  tpLower,
  tpNormal,
  tpHigher,
  tpHighest,
  tpTimeCritical
};

// A re-entrant lock: the thread that holds it may take it again (and leaves it as often).
// Usable with std::scoped_lock and std::unique_lock.
class TCriticalSection {
 public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() { FLock.lock(); }
  void Leave() { FLock.unlock(); }
  bool TryEnter() { return FLock.try_lock(); }

  void lock() { FLock.lock(); }
  void unlock() { FLock.unlock(); }
  bool try_lock() { return FLock.try_lock(); }

 private:
  std::recursive_mutex FLock;
};

// A list of pointers guarded by its own lock. Every operation takes the lock; LockList
// holds it for as long as the returned object lives, for a walk over the items.
// Adding an item that is already in the list does nothing. The items are not owned.
template <class T>
class TThreadList {
 public:
  // The list together with the guard that keeps it locked.
  class TLocked {
   public:
    std::vector<T*>& Items() { return FList.FItems; }
    std::size_t Count() const { return FList.FItems.size(); }

   private:
    friend class TThreadList;
    explicit TLocked(TThreadList& AList) : FList(AList), FGuard(AList.FLock) {}
    TThreadList& FList;
    std::unique_lock<std::mutex> FGuard;
  };

  TThreadList() = default;
  TThreadList(const TThreadList&) = delete;
  TThreadList& operator=(const TThreadList&) = delete;

  // Thread safe.
  TLocked LockList() { return TLocked(*this); }
  void Add(T* AItem) {
    std::scoped_lock lock(FLock);
    if (std::find(FItems.begin(), FItems.end(), AItem) == FItems.end()) {
      FItems.push_back(AItem);
    }
  }
  void Remove(T* AItem) {
    std::scoped_lock lock(FLock);
    auto it = std::find(FItems.begin(), FItems.end(), AItem);
    if (it != FItems.end()) {
      FItems.erase(it);
    }
  }
  void Clear() {
    std::scoped_lock lock(FLock);
    FItems.clear();
  }
  std::size_t Count() {
    std::scoped_lock lock(FLock);
    return FItems.size();
  }
  bool Contains(T* AItem) {
    std::scoped_lock lock(FLock);
    return std::find(FItems.begin(), FItems.end(), AItem) != FItems.end();
  }

 private:
  std::mutex FLock;
  std::vector<T*> FItems;  // guarded by FLock
};

class TThreadReaper;

// A platform thread whose body is the virtual Execute.
//
// Life: the constructor creates the thread; created suspended, it waits until Resume
// before its body starts, otherwise it starts as soon as AfterConstruction is called (a
// class whose constructor asks for a running thread calls it at the end of its own
// constructor, so the body never sees a half-built object). The body may park itself
// (Suspend) until another thread calls Resume. Terminate only sets the Terminated flag,
// which the body tests. WaitFor returns once the body has returned.
//
// Freeing: a thread is freed by whoever owns it; the destructor of a thread whose body is
// still running terminates it, resumes it if it is parked, and waits for its end. A thread
// never started has its body skipped. A derived class whose body uses its own members
// calls EndThread at the start of its destructor. A thread whose FreeOnTerminate is set is
// instead freed after its body returns: it is handed to its reaper, which joins the
// platform thread and deletes the object (threads are always joined, never detached).
//
// Thread rule: every public operation is thread safe unless it says otherwise.
class TThread : public TObject {
 public:
  // AStackSize: bytes of stack for the thread; 0 for the platform's default. Raises
  // EThreadError when the thread cannot be created.
  explicit TThread(bool ACreateSuspended, std::size_t AStackSize = 0);
  ~TThread() override;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts a thread created suspended, or continues a parked one; nothing otherwise.
  void Resume();
  // Parks the calling thread, which must be this thread, until Resume. Raises EThreadError
  // when called from another thread.
  void Suspend();
  // True while created suspended and not yet started, or parked.
  bool Suspended() const;

  // Sets Terminated; the body decides when to return.
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  // True once the body (and the end notification) has returned.
  bool Finished() const;

  // Waits until the body has returned. Raises EThreadError when called by the thread
  // itself or on a thread that frees itself (it may be gone by then).
  void WaitFor();

  // The thread frees itself after its body returns, through the process-wide reaper (or
  // the reaper that adopted it). Set it before the body returns.
  bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
  void SetFreeOnTerminate(bool AValue);

  TThreadID ThreadID() const { return FThreadID; }
  std::size_t StackSize() const { return FStackSize; }

  // Raises EThreadError with the system's text when the platform refuses (a priority above
  // normal without the privilege).
  TThreadPriority Priority() const;
  void SetPriority(TThreadPriority AValue);

  // The exception that left Execute, if any. Read after the end.
  std::exception_ptr FatalException() const { return FFatalException; }

  // Fired on the thread itself after Execute returns (the end notification).
  std::function<void(TThread* ASender)> OnTerminate;

 protected:
  // The thread's body.
  virtual void Execute() = 0;
  // The end notification: fires OnTerminate. Runs on the thread after Execute.
  virtual void DoTerminate();

  // Starts a thread that was not created suspended. Call once, at the end of the
  // most-derived constructor.
  void AfterConstruction();
  // Ends the body before the object goes: terminates, resumes a parked thread, waits for
  // its end and joins it. A thread never started has its body skipped. Idempotent.
  void EndThread();
  // Marks the thread suspended, leaves ALock (held once by the caller) and parks until
  // Resume. A Resume made after the caller's decision to park is never lost, provided the
  // resuming side takes ALock too. Must be called by the thread itself.
  void SuspendAndRelease(TCriticalSection& ALock);
  // As SuspendAndRelease, but parks for at most AMilliseconds: true when resumed, false when
  // the time ran out first (the thread then counts as running again, and a later Resume
  // does nothing).
  bool SuspendAndReleaseFor(TCriticalSection& ALock, std::int32_t AMilliseconds);

 private:
  friend class TThreadReaper;
  static void* ThreadProc(void* AArg);
  void Run();
  void Join();  // once; FLock must not be held by the caller

  mutable std::mutex FLock;
  std::condition_variable FSignal;
  pthread_t FHandle{};
  std::size_t FStackSize = 0;
  TThreadID FThreadID = 0;    // set before the constructor returns
  bool FIdKnown = false;      // guarded by FLock
  bool FSuspended = false;    // guarded by FLock
  bool FBodyStarted = false;  // guarded by FLock
  bool FAbandoned = false;    // guarded by FLock: never started, skip the body
  bool FFinished = false;     // guarded by FLock
  bool FJoined = false;       // guarded by FJoinLock
  std::mutex FJoinLock;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFreeOnTerminate{false};
  TThreadReaper* FReaper = nullptr;                       // guarded by FLock
  TThreadPriority FPriority = TThreadPriority::tpNormal;  // guarded by FLock
  std::exception_ptr FFatalException;
};

// Joins and frees the threads that free themselves. A thread handed over with Adopt frees
// itself through this reaper when its body returns: the reaper joins its platform thread
// and deletes it, at the next Collect, or in WaitAll, which also waits for the adopted
// threads that are still running. The destructor runs WaitAll.
//
// Thread safe. An adopted thread must not call WaitAll.
class TThreadReaper {
 public:
  TThreadReaper() = default;
  ~TThreadReaper();
  TThreadReaper(const TThreadReaper&) = delete;
  TThreadReaper& operator=(const TThreadReaper&) = delete;

  // Sets AThread's FreeOnTerminate with this reaper (taking it from another reaper).
  void Adopt(TThread* AThread);
  // Joins and frees the adopted threads whose body has returned.
  void Collect();
  // Waits until every adopted thread's body has returned, then joins and frees them all.
  void WaitAll();
  // Adopted threads not freed yet.
  std::int32_t Pending();

  // The reaper of threads that set FreeOnTerminate themselves; collected whenever a thread
  // is created. It lives until the process ends.
  static TThreadReaper& Default();

 private:
  friend class TThread;
  // AAdopted: handed over by Adopt (already counted as pending).
  void Finished(TThread* AThread, bool AAdopted);
  void Release();

  std::mutex FLock;
  std::condition_variable FSignal;
  std::int32_t FPending = 0;        // adopted, not yet freed; guarded by FLock
  std::vector<TThread*> FFinished;  // body returned, not yet joined; guarded by FLock
};

// Stack use of threads. While measuring is on, each thread started afterwards fills its
// unused stack with a pattern at its start and, when its body returns, finds how deep the
// pattern was overwritten. ThreadStackPeak is the deepest use seen, in bytes.
void SetThreadStackMeasuring(bool AValue);
std::size_t ThreadStackPeak();
void ResetThreadStackPeak();

#endif  // PLATFORM_THREADS_H
