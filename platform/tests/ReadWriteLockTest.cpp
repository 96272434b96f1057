#include "platform/ReadWriteLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// True when the asynchronous Begin below is still waiting after a short while.
bool StillWaiting(std::future<void>& AFuture) {
  return AFuture.wait_for(50ms) == std::future_status::timeout;
}

TEST(ReadWriteLock, WriterTakesItAgainForWritingAndReading) {
  TReadWriteLock lock;
  EXPECT_FALSE(lock.IsWriter());
  lock.BeginWrite();
  lock.BeginWrite();  // would wait forever on a plain shared mutex
  lock.BeginRead();
  EXPECT_TRUE(lock.IsWriter());
  lock.EndRead();
  lock.EndWrite();
  EXPECT_TRUE(lock.IsWriter());  // one Begin still open

  // Another thread cannot read or write while the outermost Begin is open.
  auto reader = std::async(std::launch::async, [&] {
    lock.BeginRead();
    lock.EndRead();
  });
  EXPECT_TRUE(StillWaiting(reader));
  lock.EndWrite();
  EXPECT_FALSE(lock.IsWriter());
  reader.get();  // free now
}

TEST(ReadWriteLock, NestedEndsMayComeInAnyOrder) {
  TReadWriteLock lock;
  lock.BeginWrite();
  lock.BeginRead();
  lock.EndWrite();  // the read taken under the write is still open
  auto writer = std::async(std::launch::async, [&] {
    lock.BeginWrite();
    lock.EndWrite();
  });
  EXPECT_TRUE(StillWaiting(writer));
  lock.EndRead();
  writer.get();
}

TEST(ReadWriteLock, ReadersShareAndExcludeWriters) {
  TReadWriteLock lock;
  lock.BeginRead();
  // A second reader on another thread gets in at once.
  auto reader = std::async(std::launch::async, [&] {
    lock.BeginRead();
    EXPECT_FALSE(lock.IsWriter());
    lock.EndRead();
  });
  reader.get();

  auto writer = std::async(std::launch::async, [&] {
    lock.BeginWrite();
    lock.EndWrite();
  });
  EXPECT_TRUE(StillWaiting(writer));
  lock.EndRead();
  writer.get();
}

// Writers that re-enter, and readers, hammer a pair of counters that a writer keeps equal;
// a reader must never see them apart, and no increment may be lost.
TEST(ReadWriteLock, WritersAreAloneAndReadersSeeWholeUpdates) {
  TReadWriteLock lock;
  std::int64_t first = 0;
  std::int64_t second = 0;
  std::atomic<bool> torn{false};
  constexpr int kWriters = 3;
  constexpr int kReaders = 3;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  threads.reserve(kWriters + kReaders);
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        TReadWriteLockGuard outer(lock, true);
        ++first;
        {
          TReadWriteLockGuard inner(lock, true);  // re-entry in the middle of an update
          TReadWriteLockGuard nestedRead(lock, false);
          ++second;
        }
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        TReadWriteLockGuard guard(lock, false);
        if (first != second) {
          torn = true;
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_FALSE(torn);
  EXPECT_EQ(first, kWriters * kRounds);
  EXPECT_EQ(second, kWriters * kRounds);
}

}  // namespace
