/*
 * Checks when the anti-freeze lets the application handle its messages, using a fake queue that
 * counts what reaches it. The fixture registers the fake before each test, and steps then show up
 * in ProcessCalls and Handled. The first tests call AntiFreezeStep directly; the later ones read
 * from a loopback peer through ReceiveMore and count the pumps to tell whether and how the wait
 * was sliced.
 */
#include "net/tcpserver/NetAntiFreeze.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "net/connection/NetTCPConnection.h"
#include "platform/Application.h"
#include "tests/support/LoopbackPeer.h"

namespace {

// A message queue that only counts: Waiting messages, and how often each operation ran.
class TFakeApplication : public TApplication {
 public:
  int Waiting = 0;
  int ProcessCalls = 0;
  int Handled = 0;
  std::function<void()> OnPump;  // runs at every pump

  void ProcessMessages() override {
    ++ProcessCalls;
    // Empties the whole queue in one call, where HandleMessage takes a single message; the
    // priority test tells the two apart by Handled.
    Handled += Waiting;
    Waiting = 0;
    Pumped();
  }
  void HandleMessage() override {
    ++Handled;
    // There is no floor at zero: a call with nothing waiting would still raise Handled, so the
    // test notices a step that skips MessageWaiting.
    --Waiting;
    Pumped();
  }
  bool MessageWaiting() override { return Waiting > 0; }
  // Counts ProcessMessages calls alone; HandleMessage leaves it unchanged.
  int Pumps() const { return ProcessCalls; }

 private:
  void Pumped() {
    if (OnPump) {
      OnPump();
    }
  }
};

// Registers a fake application for the test and removes it afterwards. The tests run on
// the process's main thread, where the anti-freeze acts.
class NetAntiFreezeTest : public ::testing::Test {
 protected:
  void SetUp() override { SetApplication(&App); }
  // App is a member of the fixture, so it is unregistered before it is destroyed.
  void TearDown() override { SetApplication(nullptr); }
  TFakeApplication App;
};

TEST_F(NetAntiFreezeTest, RegistersTheLatestAndDestroyingAnyLeavesNone) {
  EXPECT_EQ(TNetAntiFreezeBase::CurrentAntiFreeze(), nullptr);
  auto first = std::make_unique<TNetAntiFreeze>();
  EXPECT_TRUE(first->Active);
  EXPECT_TRUE(first->ApplicationHasPriority);
  EXPECT_EQ(first->IdleTimeOut, 250);
  EXPECT_TRUE(first->OnlyWhenIdle);
  auto second = std::make_unique<TNetAntiFreeze>();
  EXPECT_EQ(TNetAntiFreezeBase::CurrentAntiFreeze(), second.get());
  first.reset();  // not the registered one, yet none stays registered
  EXPECT_EQ(TNetAntiFreezeBase::CurrentAntiFreeze(), nullptr);
  EXPECT_FALSE(TNetAntiFreezeBase::AntiFreezeApplies());
  // The second object is still alive, but with none registered even an idle, overridden step does
  // nothing.
  TNetAntiFreezeBase::AntiFreezeStep(true, true);
  EXPECT_EQ(App.Pumps(), 0);
}

TEST_F(NetAntiFreezeTest, AStepPumpsOnlyWhenTheRulesSaySo) {
  // A pump needs active, and besides it one of three: idle, override, or onlyWhenIdle off. The
  // busy wait has none of the three and expects no pump.
  struct Case {
    const char* name;
    bool active;
    bool onlyWhenIdle;
    bool idle;
    bool override;
    bool pumps;
  };
  const Case cases[] = {
      {"idle wait", true, true, true, false, true},
      {"busy wait", true, true, false, false, false},
      {"busy wait, overridden", true, true, false, true, true},
      {"busy wait, acting always", true, false, false, false, true},
      {"inactive", false, false, true, true, false},
  };
  TNetAntiFreeze antiFreeze;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    antiFreeze.Active = tc.active;
    antiFreeze.OnlyWhenIdle = tc.onlyWhenIdle;
    App.ProcessCalls = 0;
    EXPECT_EQ(TNetAntiFreezeBase::AntiFreezeApplies(), tc.active);
    TNetAntiFreezeBase::AntiFreezeStep(tc.idle, tc.override);
    EXPECT_EQ(App.Pumps(), tc.pumps ? 1 : 0);
  }
}

TEST_F(NetAntiFreezeTest, WithoutPriorityAStepHandlesOneWaitingMessage) {
  TNetAntiFreeze antiFreeze;
  antiFreeze.ApplicationHasPriority = false;
  App.Waiting = 3;
  TNetAntiFreezeBase::AntiFreezeStep();
  EXPECT_EQ(App.Handled, 1);
  EXPECT_EQ(App.Waiting, 2);
  App.Waiting = 0;
  TNetAntiFreezeBase::AntiFreezeStep();  // nothing waiting: nothing handled
  EXPECT_EQ(App.Handled, 1);

  antiFreeze.ApplicationHasPriority = true;
  App.Waiting = 3;
  TNetAntiFreezeBase::AntiFreezeStep();
  // With priority the step drains the queue: 1 handled before plus 3 waiting makes 4.
  EXPECT_EQ(App.Handled, 4);
}

TEST_F(NetAntiFreezeTest, NeverActsOffTheMainThread) {
  TNetAntiFreeze antiFreeze;
  // Starts as true, so the check below passes only if the other thread stored false.
  bool applies = true;
  std::thread other([&] {
    applies = TNetAntiFreezeBase::AntiFreezeApplies();
    TNetAntiFreezeBase::AntiFreezeStep(true, true);
  });
  // Joined before the checks, since applies and the counters are plain variables without a lock.
  other.join();
  EXPECT_FALSE(applies);
  EXPECT_EQ(App.Pumps(), 0);
}

// ---------------------------------------------------------------------------------------
// Reads on the main thread: the wait is cut into slices with a step after each.

TEST_F(NetAntiFreezeTest, ASilentWaitIsSlicedWithAPumpAfterEachSlice) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) { session.WaitForClose(); });
  auto client = ConnectedClient(peer, 2000);
  struct Case {
    const char* name;
    std::int32_t idleTimeOut;
    bool active;
    int pumps;
  };
  const Case cases[] = {
      {"four equal slices", 25, true, 4},  // 25, 25, 25, 25
      {"remainder first", 30, true, 4},    // 10, 30, 30, 30
      {"inactive: one plain wait", 30, false, 0},
  };
  TNetAntiFreeze antiFreeze;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    antiFreeze.IdleTimeOut = tc.idleTimeOut;
    antiFreeze.Active = tc.active;
    App.ProcessCalls = 0;
    // The peer stays silent, so the full 100 ms pass and the result is -1. With slices of 30 that
    // is 10 + 3 * 30, hence 4 pumps; only their number is checked, not the length of each slice.
    EXPECT_EQ(client->ReceiveMore(true, 100, false), -1);
    EXPECT_EQ(App.Pumps(), tc.pumps);
  }
}

TEST_F(NetAntiFreezeTest, DataInTheSecondSliceEndsTheWaitAfterIt) {
  for (const bool onlyWhenIdle : {true, false}) {
    SCOPED_TRACE(onlyWhenIdle ? "acting only when idle" : "acting always");
    // New for each pass, because a promise can be fulfilled only once. It and its future are
    // declared before the peer, whose session uses the future, and so outlive it.
    std::promise<void> firstPump;
    auto sendNow = firstPump.get_future();
    TLoopbackPeer peer([&](TLoopbackPeer::TSession& session) {
      // Data is sent only once the first slice has ended (with its pump).
      if (sendNow.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
        session.Send("data\n");
      }
      session.WaitForClose();
    });
    auto client = ConnectedClient(peer, 2000);
    TNetAntiFreeze antiFreeze;
    antiFreeze.IdleTimeOut = 150;
    antiFreeze.OnlyWhenIdle = onlyWhenIdle;
    App.ProcessCalls = 0;
    bool signalled = false;
    App.OnPump = [&] {
      // When acting always, a second pump follows in the same pass, and a second set_value would
      // throw std::future_error.
      if (!signalled) {
        signalled = true;
        firstPump.set_value();
      }
    };
    // The first 150 ms slice of the 600 passes in silence, its pump releases the peer, and the
    // second slice ends with the 5 bytes of "data\n".
    EXPECT_EQ(client->ReceiveMore(true, 600, true), 5);
    // One pump after the idle first slice; the step after the slice with data pumps only
    // when the anti-freeze acts after busy waits too.
    EXPECT_EQ(App.Pumps(), onlyWhenIdle ? 1 : 2);
    // The handler refers to locals of this pass, so it is removed before they go out of scope.
    App.OnPump = nullptr;
  }
}

TEST_F(NetAntiFreezeTest, ReadsOffTheMainThreadAreNeverSliced) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) { session.WaitForClose(); });
  auto client = ConnectedClient(peer, 2000);
  TNetAntiFreeze antiFreeze;
  // On the main thread a 100 ms wait in slices of 10 would give 10 pumps; here none is expected.
  antiFreeze.IdleTimeOut = 10;
  std::int32_t result = 0;
  std::thread other([&] { result = client->ReceiveMore(true, 100, false); });
  other.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(App.Pumps(), 0);
}

}  // namespace
