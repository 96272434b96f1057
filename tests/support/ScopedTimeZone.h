#ifndef TESTS_SUPPORT_SCOPEDTIMEZONE_H
#define TESTS_SUPPORT_SCOPEDTIMEZONE_H

#include <cstdlib>
#include <ctime>
#include <string>

// Sets TZ for the scope of one block and restores the previous value afterwards.
// POSIX zone texts count hours west of UTC: "MSK-3" is UTC+3, "EST5" is UTC-5. A null
// AZone unsets TZ: the system's own zone.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* AZone) {
    const char* old = std::getenv("TZ");
    FHadOld = old != nullptr;
    if (FHadOld) {
      FOld = old;
    }
    if (AZone != nullptr) {
      setenv("TZ", AZone, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ~ScopedTimeZone() {
    if (FHadOld) {
      setenv("TZ", FOld.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool FHadOld = false;
  std::string FOld;
};

#endif  // TESTS_SUPPORT_SCOPEDTIMEZONE_H
