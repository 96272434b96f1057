#include "platform/DateTime.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

constexpr std::int64_t kUnixEpochDays = 25569;  // 1 January 1970 as a TDateTime

// 30 December 1899 counted in days from 1 January of year 1 (which is day 0).
constexpr std::int64_t kDateDelta = 693593;

std::int64_t DaysBeforeYear(std::int64_t Year) {
  const std::int64_t y = Year - 1;
  return y * 365 + y / 4 - y / 100 + y / 400;
}

int CumulativeDays(std::uint16_t Year, std::uint16_t Month) {
  static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  return kBefore[Month - 1] + ((Month > 2 && IsLeapYear(Year)) ? 1 : 0);
}

}  // namespace

bool IsLeapYear(std::uint16_t Year) {
  return (Year % 4 == 0) && ((Year % 100 != 0) || (Year % 400 == 0));
}

int DaysInMonth(std::uint16_t Year, std::uint16_t Month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Month < 1 || Month > 12) {
    return 0;
  }
  return kDays[Month - 1] + ((Month == 2 && IsLeapYear(Year)) ? 1 : 0);
}

bool TryEncodeDate(std::uint16_t Year, std::uint16_t Month, std::uint16_t Day, TDateTime& AValue) {
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 ||
      Day > DaysInMonth(Year, Month)) {
    return false;
  }
  const std::int64_t days = DaysBeforeYear(Year) + CumulativeDays(Year, Month) + Day - 1;
  AValue = static_cast<double>(days - kDateDelta);
  return true;
}

TDateTime EncodeDate(std::uint16_t Year, std::uint16_t Month, std::uint16_t Day) {
  TDateTime result = 0;
  if (!TryEncodeDate(Year, Month, Day, result)) {
    throw EConvertError("Invalid argument to date encode");
  }
  return result;
}

bool TryEncodeTime(std::uint16_t Hour, std::uint16_t Min, std::uint16_t Sec, std::uint16_t MSec,
                   TDateTime& AValue) {
  if (Hour >= 24 || Min >= 60 || Sec >= 60 || MSec >= 1000) {
    return false;
  }
  const double ms = ((Hour * 60.0 + Min) * 60.0 + Sec) * 1000.0 + MSec;
  AValue = ms / kMSecsPerDay;
  return true;
}

TDateTime EncodeTime(std::uint16_t Hour, std::uint16_t Min, std::uint16_t Sec, std::uint16_t MSec) {
  TDateTime result = 0;
  if (!TryEncodeTime(Hour, Min, Sec, MSec, result)) {
    throw EConvertError("Invalid argument to time encode");
  }
  return result;
}

namespace {

// Whole milliseconds since 30 December 1899, rounded; the day part counts toward the
// calendar, the rest toward the clock (negative values as the classic encoding does:
// the fraction is the time of day regardless of the sign of the day).
void SplitMillis(TDateTime AValue, std::int64_t& ADays, std::int64_t& AMillisOfDay) {
  const double whole = std::trunc(AValue);
  const double fraction = std::fabs(AValue - whole);
  std::int64_t ms = std::llround(fraction * kMSecsPerDay);
  ADays = static_cast<std::int64_t>(whole);
  if (ms >= static_cast<std::int64_t>(kMSecsPerDay)) {
    ms -= static_cast<std::int64_t>(kMSecsPerDay);
    ADays += AValue < 0 ? -1 : 1;
  }
  AMillisOfDay = ms;
}

}  // namespace

void DecodeDate(TDateTime AValue, std::uint16_t& Year, std::uint16_t& Month, std::uint16_t& Day) {
  std::int64_t days = 0;
  std::int64_t ms = 0;
  SplitMillis(AValue, days, ms);
  // Days since 1 January of year 1 (0-based), then the civil calendar.
  std::int64_t n = days + kDateDelta;
  if (n < 0) {
    Year = Month = Day = 0;
    return;
  }
  std::int64_t y = 1;
  std::int64_t n400 = n / 146097;
  n %= 146097;
  y += n400 * 400;
  std::int64_t n100 = n / 36524;
  if (n100 == 4) {
    n100 = 3;
  }
  n -= n100 * 36524;
  y += n100 * 100;
  std::int64_t n4 = n / 1461;
  n %= 1461;
  y += n4 * 4;
  std::int64_t n1 = n / 365;
  if (n1 == 4) {
    n1 = 3;
  }
  n -= n1 * 365;
  y += n1;
  Year = static_cast<std::uint16_t>(y);
  std::uint16_t m = 1;
  while (m < 12 && n >= DaysInMonth(Year, m)) {
    n -= DaysInMonth(Year, m);
    ++m;
  }
  Month = m;
  Day = static_cast<std::uint16_t>(n + 1);
}

void DecodeTime(TDateTime AValue, std::uint16_t& Hour, std::uint16_t& Min, std::uint16_t& Sec,
                std::uint16_t& MSec) {
  std::int64_t days = 0;
  std::int64_t ms = 0;
  SplitMillis(AValue, days, ms);
  Hour = static_cast<std::uint16_t>(ms / 3600000);
  Min = static_cast<std::uint16_t>(ms / 60000 % 60);
  Sec = static_cast<std::uint16_t>(ms / 1000 % 60);
  MSec = static_cast<std::uint16_t>(ms % 1000);
}

int DayOfWeek(TDateTime AValue) {
  std::int64_t days = 0;
  std::int64_t ms = 0;
  SplitMillis(AValue, days, ms);
  // 30 December 1899 was a Saturday (7).
  const std::int64_t r = ((days % 7) + 7 + 6) % 7;
  return static_cast<int>(r) + 1;
}

TDateTime UnixToDateTime(std::int64_t ASeconds) {
  return static_cast<double>(kUnixEpochDays) + static_cast<double>(ASeconds) / kSecsPerDay;
}

std::int64_t DateTimeToUnix(TDateTime AValue) {
  return std::llround((AValue - static_cast<double>(kUnixEpochDays)) * kSecsPerDay);
}

TDateTime NowUTC() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return static_cast<double>(kUnixEpochDays) + static_cast<double>(ms) / kMSecsPerDay;
}

namespace {

// The C library's zone state (read by tzset and localtime_r, and left in timezone and
// daylight) is process-wide: every use of it here goes under this lock, so that threads that
// read dates at once never see it half rewritten. The lock also guards the answer kept below.
std::mutex& ZoneLock() {
  static std::mutex lock;
  return lock;
}

// How long a zone answer is used before the zone data is read again. Reading it costs a
// tzset, which looks at the zone file each time when TZ is not set: a date parsed or
// written per request would otherwise pay for that every time.
constexpr std::chrono::milliseconds kZoneAnswerLife{1000};

// The last answer read, with the TZ value it was read under. Guarded by ZoneLock.
struct TZoneAnswerCache {
  bool Valid = false;
  bool HadTZ = false;
  std::string TZ;
  std::chrono::steady_clock::time_point ReadAt;
  TTimeZoneAnswer Answer = TTimeZoneAnswer::tzInvalid;
  TTimeZoneInformation Info;
};

TZoneAnswerCache& ZoneAnswerCache() {
  static TZoneAnswerCache cache;
  return cache;
}

std::atomic<std::uint64_t> GZoneReads{0};

// True when the kept answer was read under the TZ value in force now.
bool SameTZ(const TZoneAnswerCache& ACache) {
  const char* tz = std::getenv("TZ");
  return ACache.HadTZ == (tz != nullptr) && (tz == nullptr || ACache.TZ == tz);
}

// Reads the zone data for the present moment. Called under ZoneLock.
TTimeZoneAnswer ReadTimeZone(TTimeZoneInformation& AInfo) {
  GZoneReads.fetch_add(1, std::memory_order_relaxed);
  tzset();
  const time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) {
    return TTimeZoneAnswer::tzInvalid;
  }
  const std::int32_t currentBias = static_cast<std::int32_t>(-local.tm_gmtoff / 60);
  AInfo = TTimeZoneInformation{};
  if (local.tm_isdst > 0) {
    // The zone's standard offset is in `timezone` (seconds west of UTC).
    AInfo.Bias = static_cast<std::int32_t>(timezone / 60);
    AInfo.DaylightBias = currentBias - AInfo.Bias;
    return TTimeZoneAnswer::tzDaylight;
  }
  AInfo.Bias = currentBias;
  if (daylight == 0) {
    return TTimeZoneAnswer::tzUnknown;
  }
  return TTimeZoneAnswer::tzStandard;
}

}  // namespace

bool CurrentZoneBias(std::int32_t& VBias) {
  TTimeZoneInformation info;
  switch (GetTimeZoneInformation(info)) {
    case TTimeZoneAnswer::tzUnknown:
      VBias = info.Bias;
      return true;
    case TTimeZoneAnswer::tzStandard:
      VBias = info.Bias + info.StandardBias;
      return true;
    case TTimeZoneAnswer::tzDaylight:
      VBias = info.Bias + info.DaylightBias;
      return true;
    case TTimeZoneAnswer::tzInvalid:
      break;
  }
  return false;
}

TDateTime Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  std::int32_t bias = 0;
  if (!CurrentZoneBias(bias)) {
    return NowUTC();
  }
  return static_cast<double>(kUnixEpochDays) +
         (static_cast<double>(ms) - static_cast<double>(bias) * 60000.0) / kMSecsPerDay;
}

TTimeZoneAnswer GetTimeZoneInformation(TTimeZoneInformation& AInfo) {
  std::scoped_lock lock(ZoneLock());
  TZoneAnswerCache& cache = ZoneAnswerCache();
  const auto now = std::chrono::steady_clock::now();
  if (!cache.Valid || now - cache.ReadAt >= kZoneAnswerLife || !SameTZ(cache)) {
    const char* tz = std::getenv("TZ");
    cache.HadTZ = tz != nullptr;
    cache.TZ = tz != nullptr ? tz : "";
    cache.Answer = ReadTimeZone(cache.Info);
    cache.ReadAt = now;
    cache.Valid = true;
  }
  AInfo = cache.Info;
  return cache.Answer;
}

std::uint64_t TimeZoneReadCount() {
  return GZoneReads.load(std::memory_order_relaxed);
}
