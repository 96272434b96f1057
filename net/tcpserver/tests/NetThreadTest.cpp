/*
 * Runs real threads through the life cycle of TNetThread and checks how TNetThreadMgrDefault
 * creates, lists and frees them. A recorder subclass logs its life-cycle calls under a lock, and
 * its public fields, set before the thread starts, make a step throw, stop or discard its own
 * thread. The tests start it, poll a counter or state with Eventually, stop it, and compare the
 * logged order once it has ended or parked. Counters and flags that outlive the threads show when
 * attached objects and the threads themselves are destroyed.
 */
#include "net/tcpserver/NetThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tcpserver/NetThreadMgrDefault.h"
#include "tests/support/Eventually.h"
#include "tests/support/NetAssert.h"

namespace {

using namespace std::chrono_literals;

// With OSTREL_THREAD_STACK_REPORT set in the environment, every thread of the run measures
// its stack use and the deepest one is printed at the end (how the default stack size of
// the network threads was chosen).
class TStackReport : public ::testing::Environment {
 public:
  // An environment's SetUp runs before the first test, so measuring is already on when the tests
  // create their threads.
  void SetUp() override {
    if (std::getenv("OSTREL_THREAD_STACK_REPORT") != nullptr) {
      SetThreadStackMeasuring(true);
    }
  }
  void TearDown() override {
    if (std::getenv("OSTREL_THREAD_STACK_REPORT") != nullptr) {
      std::printf("deepest thread stack use: %zu bytes\n", ThreadStackPeak());
    }
  }
};
// The test framework takes ownership of the environment, so nothing here deletes it. The
// initialiser registers it without any call from main.
const ::testing::Environment* const kStackReport =
    ::testing::AddGlobalTestEnvironment(new TStackReport);

// Counts its destructions.
class TTracked : public TObject {
 public:
  // Keeps a reference, so the counter must outlive the tracked object; the tests declare it before
  // the thread that holds the object.
  explicit TTracked(std::atomic<int>& AFreed) : FFreed(AFreed) {}
  ~TTracked() override { ++FFreed; }

 private:
  std::atomic<int>& FFreed;
};

// Records every life-cycle call in order; each step takes a few ms.
class TRecorder : public TNetThread {
 public:
  explicit TRecorder(bool ACreateSuspended = true) : TNetThread(ACreateSuspended) {}
  ~TRecorder() override {
    // Must come before anything else here: once this body is left, the lock and the event list are
    // destroyed and virtual calls no longer reach these overrides, while a running thread still
    // needs both. The flag is set afterwards, so true means the thread's end has been passed.
    EndThread();
    if (Destroyed != nullptr) {
      *Destroyed = true;
    }
  }

  // Returns a copy made under the lock, so a caller can walk it while the thread goes on
  // recording.
  std::vector<std::string> Events() {
    std::scoped_lock lock(FLock);
    return FEvents;
  }
  bool Saw(const std::string& AEvent) {
    std::scoped_lock lock(FLock);
    return std::find(FEvents.begin(), FEvents.end(), AEvent) != FEvents.end();
  }
  // Events without the repeated steps.
  std::vector<std::string> Outline() {
    // Drops only a "step" that directly follows another: CycleStarting, step, step, step,
    // CycleFinished becomes three entries. The number of steps depends on timing, so tests compare
    // this form. Steps of a later cycle appear again, as other events lie between.
    std::vector<std::string> result;
    for (const std::string& e : Events()) {
      if (e != "step" || result.empty() || result.back() != "step") {
        result.push_back(e);
      }
    }
    return result;
  }

  std::atomic<int> Steps{0};
  // The step numbers start at 1, so -1 never matches and leaves the action off. These plain fields
  // are not atomic and have to be set before BeginRunning.
  int ThrowAtStep = -1;                    // RunStep raises at this step
  int StopSelfAtStep = -1;                 // RunStep stops its own thread at this step
  TNetThreadMgr* DiscardSelfTo = nullptr;  // RunStep discards itself to this manager
  std::atomic<int>* AttachedFreed = nullptr;
  std::atomic<bool>* Destroyed = nullptr;

  void ThreadStarting() override { Record("ThreadStarting"); }
  void CycleStarting() override {
    Record("CycleStarting");
    // Makes a new object per cycle, so the counter shows how many cycles have let go of theirs.
    if (AttachedFreed != nullptr) {
      AttachedObject = std::make_unique<TTracked>(*AttachedFreed);
    }
  }
  void RunStep() override {
    // The counter rises before the event is recorded, so a test that sees Steps change may not
    // find the matching "step" in the list yet. Recording comes before the throw, so a failing
    // step is listed too.
    const int step = ++Steps;
    Record("step");
    std::this_thread::sleep_for(2ms);
    if (step == ThrowAtStep) {
      throw ENetThreadException("step failed");
    }
    if (step == StopSelfAtStep) {
      StopRunning();
    }
    // Not tied to a step number: with a manager set, the first step already discards the thread.
    if (DiscardSelfTo != nullptr) {
      DiscardSelfTo->DiscardThread(this);
    }
  }
  void CycleFinished() override { Record("CycleFinished"); }
  void CycleCleanup() override {
    // The base cleanup runs first, so the recorded event marks a cleanup that has returned.
    TNetThread::CycleCleanup();
    Record("CycleCleanup");
  }
  void ThreadFinished() override { Record("ThreadFinished"); }
  void ReportHalted() override {
    Record("Halted");
    TNetThread::ReportHalted();
  }
  void ReportFailure(const std::exception& AException) override {
    Record(std::string("Failure:") + AException.what());
    TNetThread::ReportFailure(AException);
  }

 private:
  void Record(const std::string& AEvent) {
    std::scoped_lock lock(FLock);
    FEvents.push_back(AEvent);
  }
  std::mutex FLock;
  std::vector<std::string> FEvents;
};

using Outline = std::vector<std::string>;

TEST(TNetThread, CreatedSuspendedIsHaltedAndDoesNotRunBeforeBeginRunning) {
  TRecorder thread;
  EXPECT_TRUE(thread.IsHalted());
  // That nothing happens cannot be polled for. A step takes about 2 ms, so a thread running by
  // mistake would have recorded events within 30 ms.
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(thread.Events().empty());
  thread.BeginRunning();
  ASSERT_TRUE(Eventually([&] { return thread.Steps > 0; }));
  EXPECT_FALSE(thread.IsHalted());
  thread.TerminateAndWaitFor();
}

TEST(TNetThread, StopWithTerminateRunsOneCycleAndEnds) {
  TRecorder thread;
  thread.BeginRunning();
  ASSERT_TRUE(Eventually([&] { return thread.Steps >= 2; }));
  thread.StopRunning();
  thread.WaitFor();
  EXPECT_TRUE(thread.Terminated());
  // The list is complete because WaitFor has returned. At least two steps ran, but the outline
  // folds them into one.
  EXPECT_EQ(thread.Outline(), (Outline{"ThreadStarting", "CycleStarting", "step", "CycleFinished",
                                       "CycleCleanup", "ThreadFinished"}));
  EXPECT_EQ(thread.FailureClass(), nullptr);
}

TEST(TNetThread, StopWithSuspendParksAndBeginRunningStartsANewCycle) {
  std::atomic<int> freed{0};
  TRecorder thread;
  thread.StopBehaviour = TNetStopBehaviour::sbSuspend;
  thread.AttachedFreed = &freed;
  std::atomic<int> haltedEvents{0};
  // The handler counts in an atomic because the thread reports its halt while the test thread
  // reads the count.
  thread.OnThreadHalted = [&](TNetThread*) { ++haltedEvents; };
  thread.BeginRunning();
  ASSERT_TRUE(Eventually([&] { return thread.Steps >= 1; }));
  thread.StopRunning();
  ASSERT_TRUE(Eventually([&] { return thread.Suspended(); }));
  EXPECT_FALSE(thread.Terminated());
  EXPECT_EQ(thread.Outline(), (Outline{"ThreadStarting", "CycleStarting", "step", "CycleFinished",
                                       "CycleCleanup", "Halted"}));
  EXPECT_EQ(freed, 1);  // the cycle's attached object went with the cycle
  EXPECT_EQ(haltedEvents, 1);

  // Stopping a parked thread changes nothing; in particular it is not terminated.
  thread.StopRunning();
  EXPECT_FALSE(thread.Terminated());
  EXPECT_TRUE(thread.Suspended());

  // The thread is parked, so the count stands still and can serve to find a position in the event
  // list.
  const int before = thread.Steps;
  thread.BeginRunning();
  ASSERT_TRUE(Eventually([&] { return thread.Steps > before; }));
  // Before the second cycle come ThreadStarting, CycleStarting, the steps, CycleFinished,
  // CycleCleanup and Halted. With one step those are indexes 0 to 5, and index 1 + 5 = 6 must be
  // CycleStarting: ThreadStarting is not repeated.
  EXPECT_EQ(thread.Events()[static_cast<std::size_t>(before) + 5], "CycleStarting");
  thread.TerminateAndWaitFor();
  EXPECT_EQ(thread.Outline().back(), "ThreadFinished");
  EXPECT_EQ(freed, 2);
}

// A server stops its listeners with a termination request and a wait. A thread that has
// parked itself (it saw itself halted just before the request) must wake and end.
TEST(TNetThread, ATerminationRequestWakesAParkedThread) {
  TRecorder thread;
  thread.StopBehaviour = TNetStopBehaviour::sbSuspend;
  thread.BeginRunning();
  ASSERT_TRUE(Eventually([&] { return thread.Steps >= 1; }));
  thread.StopRunning();
  ASSERT_TRUE(Eventually([&] { return thread.Suspended(); }));
  thread.RequestTermination();
  EXPECT_TRUE(Eventually([&] { return thread.Finished(); }));
  thread.WaitFor();
  EXPECT_EQ(thread.Outline().back(), "ThreadFinished");
}

TEST(TNetThread, AnExceptionInAStepRunsTheEpiloguesThenReportsAndEnds) {
  TRecorder thread;
  thread.ThrowAtStep = 2;
  std::string reported;
  // A plain string is enough: the test reads it only after WaitFor has returned.
  thread.OnThreadFailure = [&](TNetThread*, const std::exception& E) { reported = E.what(); };
  thread.BeginRunning();
  thread.WaitFor();
  EXPECT_EQ(thread.Outline(), (Outline{"ThreadStarting", "CycleStarting", "step", "CycleFinished",
                                       "CycleCleanup", "ThreadFinished", "Failure:step failed"}));
  EXPECT_EQ(thread.FailureMessage(), "step failed");
  ASSERT_NE(thread.FailureClass(), nullptr);
  // Compares the exact type, so a failure stored as a base class of the exception would not pass.
  EXPECT_EQ(*thread.FailureClass(), typeid(ENetThreadException));
  EXPECT_EQ(reported, "step failed");
  EXPECT_TRUE(thread.Terminated());
}

TEST(TNetThread, AThreadThatStopsItselfEndsWhileAnotherWaitsForIt) {
  TRecorder thread;
  thread.StopSelfAtStep = 5;
  thread.BeginRunning();
  thread.WaitFor();  // waits while the thread decides to end
  // The stop comes from inside step 5, which still completes; a sixth step must not start.
  EXPECT_EQ(thread.Steps, 5);
  EXPECT_TRUE(thread.Terminated());
  EXPECT_EQ(thread.Outline().back(), "ThreadFinished");
}

TEST(TNetThread, TerminateAndWaitForIsRefusedOnAThreadThatFreesItself) {
  TRecorder thread;
  thread.SetFreeOnTerminate(true);
  EXPECT_NET_RAISES(thread.TerminateAndWaitFor(), ENetThreadTerminateAndWaitFor,
                    "Cannot call TerminateAndWaitFor on FreeAndTerminate threads");
  // The refusal must come before any effect: the thread is neither terminated nor woken.
  EXPECT_FALSE(thread.Terminated());
  EXPECT_TRUE(thread.Suspended());
  // The recorder is a local variable destroyed at the end of the scope, so it must not be left
  // marked as freeing itself.
  thread.SetFreeOnTerminate(false);
}

TEST(TNetThread, AttachedObjectIsFreedAtDestructionToo) {
  std::atomic<int> freed{0};
  {
    TRecorder thread;
    // The thread is never started, so no cycle cleanup runs and only the destructor can free the
    // object.
    thread.AttachedObject = std::make_unique<TTracked>(freed);
  }
  EXPECT_EQ(freed, 1);
}

// ---------------------------------------------------------------------------------------
// Thread manager

TEST(TNetThreadMgrDefault, MakeThreadWithoutAClassRaises) {
  TNetThreadMgrDefault manager;
  EXPECT_NET_RAISES(manager.MakeThread(), ENetThreadClassNotSpecified,
                    "Thread Class Not Specified.");
  EXPECT_NET_RAISES(manager.AcquireThread(), ENetThreadClassNotSpecified,
                    "Thread Class Not Specified.");
  // The failed calls must not leave an entry in the list.
  EXPECT_EQ(manager.LiveThreads().Count(), 0u);
}

TNetThreadClass RecorderClass() {
  // The second argument is ignored. Every thread made here is a TRecorder, which is what permits
  // the static_cast in the tests below.
  return [](bool ACreateSuspended, std::size_t) -> std::unique_ptr<TNetThread> {
    return std::make_unique<TRecorder>(ACreateSuspended);
  };
}

TEST(TNetThreadMgrDefault, AcquiredThreadsAreSuspendedAndListed) {
  TNetThreadMgrDefault manager;
  manager.PeerThreadClass = RecorderClass();
  manager.NewThreadPriority = TThreadPriority::tpLower;
  TNetThread* thread = manager.AcquireThread();
  EXPECT_TRUE(thread->IsHalted());
  EXPECT_TRUE(thread->Suspended());
  EXPECT_EQ(thread->Priority(), TThreadPriority::tpLower);
  EXPECT_TRUE(manager.LiveThreads().Contains(thread));
  // Never started: freed at once, its body never runs.
  std::atomic<bool> destroyed{false};
  // The flag lives outside the thread because the pointer must not be used after the discard.
  static_cast<TRecorder*>(thread)->Destroyed = &destroyed;
  manager.DiscardThread(thread);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(manager.LiveThreads().Count(), 0u);
}

TEST(TNetThreadMgrDefault, DiscardFromAnotherThreadReturnsOnlyAfterTheEnd) {
  TNetThreadMgrDefault manager;
  manager.PeerThreadClass = RecorderClass();
  auto* thread = static_cast<TRecorder*>(manager.AcquireThread());
  std::atomic<bool> destroyed{false};
  thread->Destroyed = &destroyed;
  thread->BeginRunning();
  ASSERT_TRUE(Eventually([&] { return thread->Steps > 0; }));
  manager.DiscardThread(thread);
  // Checked without polling: the discard itself has to wait until the running thread has ended and
  // been destroyed.
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(manager.LiveThreads().Count(), 0u);
}

TEST(TNetThreadMgrDefault, DiscardFromTheThreadItselfReturnsAtOnceAndItFreesItself) {
  // Declared outside the block so that it outlives the manager and the thread that writes to it.
  std::atomic<bool> destroyed{false};
  {
    TNetThreadMgrDefault manager;
    manager.PeerThreadClass = RecorderClass();
    auto* thread = static_cast<TRecorder*>(manager.AcquireThread());
    thread->Destroyed = &destroyed;
    thread->DiscardSelfTo = &manager;
    thread->BeginRunning();
    // Asks the manager rather than the thread, which may be gone at any moment after BeginRunning.
    // An empty list does not yet prove destruction, so the flag is read only after the reaping
    // call.
    ASSERT_TRUE(Eventually([&] { return manager.LiveThreads().Count() == 0; }));
    manager.ReapDiscardedThreads(true);
    EXPECT_TRUE(destroyed);
  }
}

}  // namespace
