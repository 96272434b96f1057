#ifndef TESTS_SUPPORT_EVENTUALLY_H
#define TESTS_SUPPORT_EVENTUALLY_H

// A bounded wait for a condition that another thread makes true, and the time a step took.

#include <chrono>
#include <thread>

// Polls ACondition every millisecond until it holds (true) or ALimit has passed (false).
template <class F>
bool Eventually(F ACondition, std::chrono::milliseconds ALimit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + ALimit;
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The milliseconds since AStart on the steady clock.
inline long ElapsedMs(std::chrono::steady_clock::time_point AStart) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - AStart)
                               .count());
}

#endif  // TESTS_SUPPORT_EVENTUALLY_H
