#ifndef NET_TCPSERVER_NETTHREAD_H
#define NET_TCPSERVER_NETTHREAD_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "platform/Classes.h"
#include "platform/Threads.h"
#include "util/NetException.h"

class ENetThreadException : public ENetException {
 public:
  using ENetException::ENetException;
};

// Waiting for a thread that frees itself when it ends: it may be gone by then.
class ENetThreadTerminateAndWaitFor : public ENetThreadException {
 public:
  ENetThreadTerminateAndWaitFor()
      : ENetThreadException("Cannot call TerminateAndWaitFor on FreeAndTerminate threads") {}
};

// What StopRunning does besides halting: end the thread, or park it for another cycle.
enum class TNetStopBehaviour { sbTerminate, sbSuspend };

// Stack size of the threads that the network layers start: the listener and peer threads
// of the TCP server unless its ThreadStackSize says otherwise. Well below the platform's
// 8 MiB default, so that many connections cost little memory and thread creation stays
// cheap, and still several times the deepest stack use measured on a peer thread.
constexpr std::size_t NetDefaultThreadStackSize = std::size_t{256} * 1024;

class TNetThread;

using TNetThreadEvent = std::function<void(TNetThread* AThread)>;
using TNetThreadFailureEvent =
    std::function<void(TNetThread* AThread, const std::exception& AException)>;
// VEnd: set to end the thread instead of parking it again.
using TNetThreadParkExpiredEvent = std::function<void(TNetThread* AThread, bool& VEnd)>;

// The common base of the system's threads.
class TNetBaseThread : public TThread {
 public:
  using TThread::TThread;
};

// A thread with a fixed life cycle: ThreadStarting once; then cycles of CycleStarting,
// RunStep repeated until the thread is halted, CycleFinished and CycleCleanup; ThreadFinished
// once at the end. StopRunning halts the running cycle after its current step; with
// sbTerminate the thread then ends, with sbSuspend it parks until BeginRunning starts the
// next cycle. An exception that escapes a step or a prologue or epilogue ends the body after
// the pending epilogues, is recorded in FailureMessage / FailureClass and is reported
// through ReportFailure; it goes no further.
//
// Thread rule: BeginRunning, StopRunning, RequestTermination and IsHalted may be called from
// any thread; they take effect at the running thread's next IsHalted test.
class TNetThread : public TNetBaseThread {
 public:
  // Made halted and suspended when ACreateSuspended; otherwise it runs at once.
  explicit TNetThread(bool ACreateSuspended = true,
                      std::size_t AStackSize = NetDefaultThreadStackSize);
  // Ends a thread whose body still runs (terminates it, resumes it if parked, waits), then
  // a last CycleCleanup.
  ~TNetThread() override;

  // Per-cycle data owned by the thread; freed at the end of every cycle. Used by the thread
  // itself.
  std::unique_ptr<TObject> AttachedObject;
  // Set before the thread runs.
  TNetStopBehaviour StopBehaviour = TNetStopBehaviour::sbTerminate;
  // The exception that ended the body: its message and class (nullptr when none did).
  // Read once the thread has ended.
  const std::string& FailureMessage() const { return FFailureMessage; }
  const std::type_info* FailureClass() const { return FFailureClass; }

  TNetThreadFailureEvent OnThreadFailure;
  TNetThreadEvent OnThreadHalted;
  // A parked thread that ParkTimeout ms pass by without BeginRunning fires OnParkExpired on
  // itself; it ends when the event says so (and nobody started it meanwhile), otherwise it
  // parks again. ParkTimeout 0 parks without limit. Both are set before the thread runs.
  std::int32_t ParkTimeout = 0;
  TNetThreadParkExpiredEvent OnParkExpired;

  virtual void CycleFinished() {}
  virtual void ThreadFinished() {}
  virtual void ThreadStarting() {}
  virtual void CycleStarting() {}
  // Frees AttachedObject.
  virtual void CycleCleanup();
  // Fires OnThreadFailure.
  virtual void ReportFailure(const std::exception& AException);
  // Fires OnThreadHalted.
  virtual void ReportHalted();
  // One unit of work.
  virtual void RunStep() = 0;
  // Starts a thread created suspended, or the next cycle of a parked one; nothing when the
  // thread is not halted.
  virtual void BeginRunning();
  // Halts a running thread (and with sbTerminate requests its end); nothing when it is
  // halted already.
  virtual void StopRunning();
  // Halted, then terminated. Does not wait.
  virtual void RequestTermination();
  // Raises ENetThreadTerminateAndWaitFor for a thread that frees itself; otherwise
  // RequestTermination, resumes it if it is suspended, and waits for its end.
  virtual void TerminateAndWaitFor();

  // Terminated, halted or suspended.
  bool IsHalted();

 protected:
  void Execute() override;

 private:
  // Parks the body unless it was started again meanwhile; false when it is to end (it was
  // terminated, or its park expired and OnParkExpired ended it).
  bool ParkWhileHalted();

  TCriticalSection FStateLock;
  bool FHalted = false;  // guarded by FStateLock
  bool FParked = false;  // suspended in ParkWhileHalted; guarded by FStateLock
  std::atomic<bool> FDestroying{false};
  std::string FFailureMessage;
  const std::type_info* FFailureClass = nullptr;
};

#endif  // NET_TCPSERVER_NETTHREAD_H
