/*
 * Waits in poll against a deadline fixed once, so that repeated signals cannot stretch the
 * time-out.
 */
#include "platform/SysCalls.h"

#include <chrono>

int PollRetrying(pollfd* AEntries, nfds_t ACount, std::int32_t ATimeOutMs) {
  using TClock = std::chrono::steady_clock;
  // No deadline to keep here, so plain retrying is enough; poll itself takes -1 for no limit.
  if (ATimeOutMs == WaitWithoutLimit) {
    return RetryOnInterrupt([&] { return ::poll(AEntries, ACount, -1); });
  }
  const auto deadline = TClock::now() + std::chrono::milliseconds(ATimeOutMs);
  std::int32_t left = ATimeOutMs;
  for (;;) {
    const int rc = ::poll(AEntries, ACount, left);
    if (rc != -1 || errno != EINTR) {
      return rc;
    }
    // Rounded up, so that a wait never ends before its time.
    const auto remaining = deadline - TClock::now();
    if (remaining <= TClock::duration::zero()) {
      return 0;
    }
    // With 0.4 ms left this gives 1; cutting it to 0 would make poll return at once.
    left =
        static_cast<std::int32_t>(std::chrono::ceil<std::chrono::milliseconds>(remaining).count());
  }
}
