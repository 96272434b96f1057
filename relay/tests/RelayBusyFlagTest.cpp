#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "relay/RelayHandler.h"

namespace {

using namespace std::chrono_literals;

TEST(RelayBusyFlag, TakesOnceAndGivesUpAfterItsLimit) {
  TRelayBusyFlag flag;
  EXPECT_TRUE(flag.TryTake());
  EXPECT_FALSE(flag);
  EXPECT_FALSE(flag.TryTake());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(flag.Take(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  flag = true;
  EXPECT_TRUE(flag.Take(0ms));
}

// Two threads hand the flag to each other many times; each hand-off wakes the waiter at once
// (a waiter that polled every 20 ms would take seconds for these rounds).
TEST(RelayBusyFlag, GivingBackWakesTheWaiterAtOnce) {
  TRelayBusyFlag flag;
  constexpr int kRounds = 200;
  std::atomic<int> taken{0};
  const auto start = std::chrono::steady_clock::now();
  auto worker = [&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(flag.Take(10s));
      ++taken;
      std::this_thread::yield();
      flag.Release();
    }
  };
  std::thread a(worker);
  std::thread b(worker);
  a.join();
  b.join();
  EXPECT_EQ(taken, 2 * kRounds);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(flag);
}

}  // namespace
