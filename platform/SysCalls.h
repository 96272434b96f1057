#ifndef PLATFORM_SYSCALLS_H
#define PLATFORM_SYSCALLS_H

#include <poll.h>

#include <cerrno>
#include <cstdint>

// Small helpers over the system calls that a caught signal can interrupt.

// Waiting without limit, wherever a time-out in milliseconds is taken.
constexpr std::int32_t WaitWithoutLimit = -2;

// Runs ACall (a system call returning -1 with errno on failure) again for as long as it
// fails only because a signal handler ran (EINTR). Other results come back unchanged, with
// errno as the call left it.
template <class TCall>
auto RetryOnInterrupt(TCall&& ACall) -> decltype(ACall()) {
  for (;;) {
    const auto result = ACall();
    if (result != -1 || errno != EINTR) {
      return result;
    }
  }
}

// poll over AEntries with a time-out of ATimeOutMs (WaitWithoutLimit: none). A signal that
// interrupts the wait does not end it: it goes on for the time that is left. The result is
// poll's: the ready count, 0 once the time is up, -1 with errno for any other failure.
int PollRetrying(pollfd* AEntries, nfds_t ACount, std::int32_t ATimeOutMs);

#endif  // PLATFORM_SYSCALLS_H
