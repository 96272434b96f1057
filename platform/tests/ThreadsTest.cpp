/*
 * Takes the thread class through its life, from suspended creation through running, parking and
 * termination to its end, then covers the reaper, stack measuring, priorities, the critical
 * section and the locked list. The thread tests run a lambda as the body through TFuncThread. The
 * lambdas capture locals by reference, so those locals are declared before the thread and outlive
 * it. States that another thread reaches in its own time are waited for, with WaitFor or by
 * polling with Eventually.
 */
#include "platform/Threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

// A thread whose body is a function; the destructor ends it before the function goes.
class TFuncThread : public TThread {
 public:
  explicit TFuncThread(std::function<void(TFuncThread&)> ABody, bool ACreateSuspended = true,
                       std::size_t AStackSize = 0)
      : TThread(ACreateSuspended, AStackSize), FBody(std::move(ABody)) {
    if (!ACreateSuspended) {
      // By now FBody is set and the virtual Execute resolves to this class; neither holds yet
      // while the base constructor runs.
      AfterConstruction();
    }
  }
  ~TFuncThread() override {
    // Has to happen in this destructor: once it returns, FBody is destroyed and Execute no longer
    // resolves to this class, while the body might still be running.
    EndThread();
    if (Destroyed != nullptr) {
      *Destroyed = true;
    }
  }
  using TThread::Suspend;
  // Lets a test that gave the object away learn of its deletion. The flag must outlive the object.
  std::atomic<bool>* Destroyed = nullptr;

 protected:
  void Execute() override { FBody(*this); }

 private:
  std::function<void(TFuncThread&)> FBody;
};

TEST(TThread, CreatedSuspendedRunsOnlyAfterResume) {
  std::atomic<bool> ran{false};
  TFuncThread thread([&](TFuncThread&) { ran = true; });
  EXPECT_TRUE(thread.Suspended());
  // The system thread exists before Resume, so it already has an id.
  EXPECT_NE(thread.ThreadID(), 0);
  EXPECT_NE(thread.ThreadID(), CurrentThreadID());
  // Gives a body that started too early the time to show it.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(ran);
  thread.Resume();
  thread.WaitFor();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(thread.Finished());
  EXPECT_FALSE(thread.Suspended());
}

TEST(TThread, CreatedRunningStartsAtOnce) {
  std::atomic<bool> ran{false};
  TFuncThread thread([&](TFuncThread&) { ran = true; }, false);
  thread.WaitFor();
  EXPECT_TRUE(ran);
}

TEST(TThread, NeverStartedThreadIsFreedWithoutRunningItsBody) {
  std::atomic<bool> ran{false};
  {
    TFuncThread thread([&](TFuncThread&) { ran = true; });
  }
  EXPECT_FALSE(ran);
}

TEST(TThread, ParksItselfUntilResumedAndEndsWhenTerminated) {
  std::atomic<int> rounds{0};
  TFuncThread thread([&](TFuncThread& self) {
    while (!self.Terminated()) {
      ++rounds;
      self.Suspend();
    }
  });
  thread.Resume();
  // Resume returns before the body has parked. The count is raised before Suspend, so it is 1 once
  // the thread is seen parked.
  ASSERT_TRUE(Eventually([&] { return thread.Suspended(); }));
  EXPECT_EQ(rounds, 1);
  thread.Resume();
  // Both conditions are needed: the count reaches 2 shortly before the thread parks, and the steps
  // below need it parked.
  ASSERT_TRUE(Eventually([&] { return rounds == 2 && thread.Suspended(); }));
  // Suspending is for the thread itself only.
  EXPECT_THROW(thread.Suspend(), EThreadError);
  thread.Terminate();
  EXPECT_FALSE(thread.Finished());  // a terminate request does not wake a parked thread
  thread.Resume();
  thread.WaitFor();
  // The resumed body returns from Suspend, meets the request in its loop condition and leaves
  // without a third round.
  EXPECT_EQ(rounds, 2);
}

TEST(TThread, DestroyingARunningThreadTerminatesAndWaits) {
  std::atomic<bool> ended{false};
  {
    TFuncThread thread([&](TFuncThread& self) {
      while (!self.Terminated()) {
        std::this_thread::sleep_for(1ms);
      }
      ended = true;
    });
    thread.Resume();
  }
  // Set after the loop, so it is true only if the destructor both asked the body to stop and
  // waited for it.
  EXPECT_TRUE(ended);
}

TEST(TThread, WaitForIsRefusedOnItself) {
  std::atomic<bool> refused{false};
  TFuncThread thread([&](TFuncThread& self) {
    try {
      // A thread that waited for its own end would never return.
      self.WaitFor();
    } catch (const EThreadError&) {
      refused = true;
    }
  });
  thread.Resume();
  thread.WaitFor();
  EXPECT_TRUE(refused);
}

TEST(TThread, ManyWaitersSeeOneEnd) {
  std::atomic<bool> go{false};
  TFuncThread thread([&](TFuncThread&) {
    while (!go) {
      std::this_thread::sleep_for(1ms);
    }
  });
  thread.Resume();
  std::thread a([&] { thread.WaitFor(); });
  std::thread b([&] { thread.WaitFor(); });
  // Either waiter may not have reached WaitFor yet, so the call must also return for a thread that
  // has already ended.
  go = true;
  a.join();
  b.join();
  EXPECT_TRUE(thread.Finished());
}

TEST(TThread, AnExceptionThatLeavesTheBodyIsKept) {
  TFuncThread thread([](TFuncThread&) { throw EThreadError("boom"); });
  thread.Resume();
  thread.WaitFor();
  // An exception that left the thread uncaught would end the process; it is kept here so that
  // another thread can rethrow it.
  ASSERT_TRUE(thread.FatalException() != nullptr);
  EXPECT_THROW(std::rethrow_exception(thread.FatalException()), EThreadError);
}

TEST(TThreadReaper, FreesAdoptedThreadsAfterTheirBodyReturns) {
  std::atomic<bool> destroyed{false};
  std::atomic<bool> endNotified{false};
  TThreadReaper reaper;
  auto* thread = new TFuncThread([](TFuncThread&) { std::this_thread::sleep_for(20ms); });
  thread->Destroyed = &destroyed;
  thread->OnTerminate = [&](TThread*) { endNotified = true; };
  // Adopted while still suspended, so the body cannot return, and the object cannot be freed,
  // during the checks that follow.
  reaper.Adopt(thread);
  EXPECT_TRUE(thread->FreeOnTerminate());
  EXPECT_THROW(thread->WaitFor(), EThreadError);
  EXPECT_EQ(reaper.Pending(), 1);
  // From here on the reaper may free the object at any moment, so the pointer is not used again.
  thread->Resume();
  reaper.WaitAll();
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(endNotified);
  EXPECT_EQ(reaper.Pending(), 0);
}

TEST(TThreadReaper, AThreadThatSetsFreeOnTerminateItselfGoesToTheDefaultReaper) {
  std::atomic<bool> destroyed{false};
  auto* thread = new TFuncThread([](TFuncThread& self) { self.SetFreeOnTerminate(true); });
  thread->Destroyed = &destroyed;
  thread->Resume();
  ASSERT_TRUE(Eventually([&] {
    // Collected repeatedly, because the body marks itself and returns at a time this thread cannot
    // know.
    TThreadReaper::Default().Collect();
    return destroyed.load();
  }));
}

TEST(TThread, RunsOnTheStackSizeItAskedFor) {
  std::size_t seen = 0;
  TFuncThread thread(
      [&](TFuncThread&) {
        pthread_attr_t attr;
        // Asks for the attributes of the running thread, which show the stack it really got.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &seen);
        pthread_attr_destroy(&attr);
      },
      true, std::size_t{100} * 1024);
  thread.Resume();
  thread.WaitFor();
  // At least that much; the platform may add room for its thread-local storage.
  EXPECT_GE(seen, 100u * 1024);
  // The size is a whole number of 4096-byte pages; 100 KiB is exactly 25.
  EXPECT_EQ(thread.StackSize() % 4096, 0u);
}

TEST(TThread, MeasuresTheDeepestStackUse) {
  SetThreadStackMeasuring(true);
  // Clears the peak so that threads of earlier tests do not count.
  ResetThreadStackPeak();
  TFuncThread thread(
      [](TFuncThread&) {
        volatile char block[40000];
        // A write every 512 bytes touches each 4096-byte page of the block, and volatile keeps the
        // compiler from dropping the writes.
        for (std::size_t i = 0; i < sizeof(block); i += 512) {
          block[i] = 1;
        }
        (void)block[0];
      },
      true, std::size_t{256} * 1024);
  thread.Resume();
  thread.WaitFor();
  SetThreadStackMeasuring(false);
  EXPECT_GE(ThreadStackPeak(), 40000u);
  EXPECT_LT(ThreadStackPeak(), 256u * 1024);
}

TEST(TThread, IdlePriorityAndBack) {
  std::atomic<bool> stop{false};
  TFuncThread thread([&](TFuncThread&) {
    while (!stop) {
      std::this_thread::sleep_for(1ms);
    }
  });
  thread.Resume();
  thread.SetPriority(TThreadPriority::tpIdle);
  EXPECT_EQ(thread.Priority(), TThreadPriority::tpIdle);
  // The scheduler call takes a kernel thread id, so ThreadID must be one, and the thread must
  // still be alive, which the loop on stop ensures.
  EXPECT_EQ(sched_getscheduler(thread.ThreadID()), SCHED_IDLE);
  thread.SetPriority(TThreadPriority::tpLower);
  EXPECT_EQ(sched_getscheduler(thread.ThreadID()), SCHED_OTHER);
  stop = true;
  thread.WaitFor();
}

TEST(TCriticalSection, IsReEntrant) {
  TCriticalSection lock;
  lock.Enter();
  EXPECT_TRUE(lock.TryEnter());
  lock.Leave();
  // Two entries need two leaves; with one missing, the TryEnter on the other thread would fail.
  lock.Leave();
  std::atomic<bool> other{false};
  std::thread t([&] {
    other = lock.TryEnter();
    if (other) {
      lock.Leave();
    }
  });
  t.join();
  EXPECT_TRUE(other);
}

TEST(TThreadList, AddsOnceRemovesAndLocksForAWalk) {
  int a = 1;
  int b = 2;
  TThreadList<int> list;
  list.Add(&a);
  // Adding a pointer that is already listed changes nothing, so the count below is 2 and one
  // Remove is enough.
  list.Add(&a);
  list.Add(&b);
  EXPECT_EQ(list.Count(), 2u);
  list.Remove(&a);
  EXPECT_FALSE(list.Contains(&a));
  // Declared outside the block because it can be joined only after the list is unlocked; a join
  // inside would wait forever.
  std::thread other;
  std::atomic<bool> added{false};
  {
    auto locked = list.LockList();
    ASSERT_EQ(locked.Count(), 1u);
    EXPECT_EQ(locked.Items()[0], &b);
    other = std::thread([&] {
      list.Add(&a);
      added = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(added);  // held by the walk
  }
  other.join();
  EXPECT_TRUE(added);
  EXPECT_EQ(list.Count(), 2u);
}

}  // namespace
