#include "relay/clients/RelayClientPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "relay/clients/tests/RelayClientDoubles.h"

namespace {

using namespace std::chrono_literals;

TEST(RelayClientPool, TakesEachClientOnceThenWaitsOnlyUpToItsLimit) {
  TFakeRelayClient a, b, c;
  TRelayClientPool pool({&a, &b, &c});
  EXPECT_EQ(pool.Count(), 3);
  EXPECT_TRUE(pool.AllFree());

  std::vector<TRelayClientLease> leases;
  std::set<TRelayClient*> taken;
  for (int i = 0; i < 3; ++i) {
    leases.push_back(pool.Take(0ms));  // a free client comes at once, without a wait
    ASSERT_TRUE(leases.back());
    taken.insert(&leases.back().Client());
  }
  EXPECT_EQ(taken, (std::set<TRelayClient*>{&a, &b, &c}));
  EXPECT_EQ(pool.FreeCount(), 0);
  EXPECT_FALSE(pool.Take(std::chrono::milliseconds(0)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.Take(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  // The one given back is the one taken next; a lease given back twice frees it once.
  TRelayClient* const second = &leases[1].Client();
  leases[1].Release();
  leases[1].Release();
  EXPECT_EQ(pool.FreeCount(), 1);
  TRelayClientLease again = pool.Take(std::chrono::milliseconds(0));
  ASSERT_TRUE(again);
  EXPECT_EQ(&again.Client(), second);
  EXPECT_EQ(pool.FreeCount(), 0);

  // A lease moved on frees its client once, where it ends.
  TRelayClientLease moved = std::move(again);
  EXPECT_FALSE(again);  // NOLINT(bugprone-use-after-move): a moved-from lease is empty
  again = TRelayClientLease();
  EXPECT_EQ(pool.FreeCount(), 0);
  moved = TRelayClientLease();
  EXPECT_EQ(pool.FreeCount(), 1);
  leases.clear();
  EXPECT_TRUE(pool.AllFree());
}

// Threads that outnumber the clients hand them round many times; each client given back
// wakes a waiter at once (waiters that polled every 20 ms would take seconds for these
// rounds), and no client is ever held twice.
TEST(RelayClientPool, GivingBackWakesAWaiterAtOnceAndNoClientIsSharedTwice) {
  TFakeRelayClient a, b;
  TRelayClientPool pool({&a, &b});
  constexpr int kThreads = 5;
  constexpr int kRounds = 100;
  std::atomic<int> inA{0}, inB{0}, shared{0}, taken{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        TRelayClientLease lease = pool.Take(10s);
        ASSERT_TRUE(lease);
        std::atomic<int>& inside = &lease.Client() == &a ? inA : inB;
        if (++inside != 1) {
          ++shared;
        }
        ++taken;
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(taken, kThreads * kRounds);
  EXPECT_EQ(shared, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(pool.AllFree());
}

// Freeing every client (after a stop, when nobody can be inside) lets a waiter in at once,
// and a lease from before frees nothing when it ends later.
TEST(RelayClientPool, ReleaseAllFreesEveryClientAndOutlivesTheLeasesOfBefore) {
  TFakeRelayClient only;
  TRelayClientPool pool({&only});
  TRelayClientLease stale = pool.Take(std::chrono::milliseconds(0));
  ASSERT_TRUE(stale);

  TRelayClientLease waited;
  std::thread waiter([&] { waited = pool.Take(10s); });
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  pool.ReleaseAll();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(waited);

  stale.Release();
  EXPECT_EQ(pool.FreeCount(), 0) << "a lease of before freed the client of a later one";
  waited.Release();
  EXPECT_TRUE(pool.AllFree());

  // New clients: all free, and a lease of the old ones frees nothing.
  TRelayClientLease old = pool.Take(std::chrono::milliseconds(0));
  TFakeRelayClient x, y;
  pool.SetClients({&x, &y});
  EXPECT_EQ(pool.Count(), 2);
  TRelayClientLease first = pool.Take(std::chrono::milliseconds(0));
  TRelayClientLease second = pool.Take(std::chrono::milliseconds(0));
  ASSERT_TRUE(first && second);
  old.Release();
  EXPECT_EQ(pool.FreeCount(), 0);
}

}  // namespace
