/*
 * Reads and raises the soft limit of open descriptors through getrlimit and setrlimit, with -1
 * where there is no usable number.
 */
#include "platform/ProcessLimits.h"

#include <sys/resource.h>

#include <limits>

namespace {

std::int64_t LimitValue(rlim_t AValue) {
  if (AValue == RLIM_INFINITY ||
      AValue > static_cast<rlim_t>(std::numeric_limits<std::int64_t>::max())) {
    return -1;
  }
  return static_cast<std::int64_t>(AValue);
}

}  // namespace

std::int64_t OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return -1;
  }
  return LimitValue(limit.rlim_cur);
}

std::int64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Asked again rather than taken from limit, because setrlimit may have refused.
  return OpenFileLimit();
}
