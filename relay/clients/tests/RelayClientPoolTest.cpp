#include "relay/clients/RelayClientPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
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

// ---------------------------------------------------------------------------------------
// Fetches whose answer is in, and clients made on demand

// A fake client that counts how often its connection was closed.
class TClosingClient : public TFakeRelayClient {
 public:
  void Disconnect() override { ++Disconnects; }
  std::atomic<int> Disconnects{0};
};

// The clients a pool makes on demand, kept for the test.
struct TMadeClients {
  std::mutex Lock;
  std::vector<std::unique_ptr<TClosingClient>> Made;
  TRelayClientPool::TClientMaker Maker() {
    return [this]() -> TRelayClient* {
      std::scoped_lock lock(Lock);
      return Made.emplace_back(std::make_unique<TClosingClient>()).get();
    };
  }
  std::size_t Count() {
    std::scoped_lock lock(Lock);
    return Made.size();
  }
};

// Only fetches that wait for the target count against the clients set; one whose answer is
// in lets the next request have a client made for it, up to the cap. When more clients are
// free than were set, one given back closes its connection, and a free client that kept its
// connection is taken before one that did not.
TEST(RelayClientPool, AnAnsweredFetchLetsAClientBeMadeUpToTheCap) {
  TClosingClient kept;
  TMadeClients made;
  TRelayClientPool pool({&kept});
  pool.SetOnDemand(made.Maker(), 3);
  pool.SurplusIdle = 0ms;  // a client beyond those set closes as soon as it is free
  EXPECT_EQ(pool.Cap(), 3);

  TRelayClientLease a = pool.Take(0ms);
  ASSERT_TRUE(a);
  EXPECT_EQ(&a.Client(), &kept);
  // It waits for the target: the one place is taken, and nothing is made.
  EXPECT_FALSE(pool.Take(100ms));
  EXPECT_EQ(made.Count(), 0u);

  a.AnswerArrived();
  a.AnswerArrived();  // once only
  EXPECT_EQ(pool.WaitingForTarget(), 0);
  TRelayClientLease b = pool.Take(1s);
  ASSERT_TRUE(b);
  ASSERT_EQ(made.Count(), 1u);
  EXPECT_EQ(&b.Client(), made.Made[0].get());
  b.AnswerArrived();
  TRelayClientLease c = pool.Take(1s);
  ASSERT_TRUE(c);
  c.AnswerArrived();
  // At the cap: nothing waits for the target, but no client is left to take or make.
  EXPECT_EQ(pool.Count(), 3);
  EXPECT_FALSE(pool.Take(100ms));
  EXPECT_EQ(made.Count(), 2u);

  // The first one given back stays connected (fewer are free than were set); the next is
  // closed.
  c.Release();
  b.Release();
  EXPECT_EQ(made.Made[1]->Disconnects, 0);
  EXPECT_EQ(made.Made[0]->Disconnects, 1);
  TRelayClientLease again = pool.Take(0ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(&again.Client(), made.Made[1].get()) << "a client without its connection came first";
  again.Release();
  a.Release();
  EXPECT_TRUE(pool.AllFree());

  // A new set of clients forgets the ones made.
  TClosingClient other;
  pool.SetClients({&other});
  EXPECT_EQ(pool.Count(), 1);
}

// A request that waits because every place is taken by fetches waiting for the target gets
// its client as soon as one of them is answered, not at the end of its wait.
TEST(RelayClientPool, AnAnswerWakesAWaitingRequestAtOnce) {
  TClosingClient kept;
  TMadeClients made;
  TRelayClientPool pool({&kept});
  pool.SetOnDemand(made.Maker(), 4);
  TRelayClientLease first = pool.Take(0ms);
  ASSERT_TRUE(first);
  std::chrono::steady_clock::duration waited{};
  TRelayClientLease second;
  std::thread waiter([&] {
    const auto start = std::chrono::steady_clock::now();
    second = pool.Take(10s);
    waited = std::chrono::steady_clock::now() - start;
  });
  std::this_thread::sleep_for(100ms);
  first.AnswerArrived();
  waiter.join();
  ASSERT_TRUE(second);
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(made.Count(), 1u);
}

// A client made while a DisconnectAll runs (a new identity) was made from settings of
// before: it is closed before its first use, as every other client is.
TEST(RelayClientPool, AClientMadeDuringADisconnectAllIsClosedBeforeItsUse) {
  TClosingClient kept;
  std::promise<void> making;
  std::promise<void> disconnected;
  std::shared_future<void> mayFinish = disconnected.get_future().share();
  TClosingClient late;
  TRelayClientPool pool({&kept});
  pool.SetOnDemand(
      [&]() -> TRelayClient* {
        making.set_value();
        mayFinish.wait_for(5s);
        return &late;
      },
      2);
  TRelayClientLease first = pool.Take(0ms);
  ASSERT_TRUE(first);
  first.AnswerArrived();
  auto second = std::async(std::launch::async, [&] { return pool.Take(5s); });
  ASSERT_EQ(making.get_future().wait_for(5s), std::future_status::ready);
  pool.DisconnectAll();
  disconnected.set_value();
  TRelayClientLease lease = second.get();
  ASSERT_TRUE(lease);
  EXPECT_EQ(&lease.Client(), &late);
  EXPECT_EQ(late.Disconnects, 1);
  EXPECT_EQ(kept.Disconnects, 0);  // taken: closed when it is given back
  first.Release();
  EXPECT_EQ(kept.Disconnects, 1);
}

}  // namespace

// Under steady load a client beyond those set goes on reusing its connection; once it has been
// free for SurplusIdle, the next client given back closes it, and the most recently freed one
// (the clients set) keeps its own.
TEST(RelayClientPool, AClientBeyondThoseSetClosesOnlyOnceItHasBeenFreeAWhile) {
  TClosingClient kept;
  TMadeClients made;
  TRelayClientPool pool({&kept});
  pool.SetOnDemand(made.Maker(), 2);
  pool.SurplusIdle = 200ms;
  TRelayClientLease a = pool.Take(0ms);
  a.AnswerArrived();
  TRelayClientLease b = pool.Take(1s);
  ASSERT_EQ(made.Count(), 1u);
  b.Release();
  a.Release();
  EXPECT_EQ(made.Made[0]->Disconnects, 0) << "closed while it was only just free";
  // Taken and given back again at once: still connected.
  TRelayClientLease again = pool.Take(0ms);
  ASSERT_TRUE(again);
  again.Release();
  std::this_thread::sleep_for(300ms);
  TRelayClientLease next = pool.Take(0ms);
  ASSERT_TRUE(next);
  next.Release();
  EXPECT_EQ(made.Made[0]->Disconnects + kept.Disconnects, 1) << "one of the two closed";
  EXPECT_EQ(pool.FreeCount(), 2);
}
