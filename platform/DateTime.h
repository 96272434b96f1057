#ifndef PLATFORM_DATETIME_H
#define PLATFORM_DATETIME_H

#include <cstdint>

#include "platform/Exception.h"

// Days since 30 December 1899; the fraction is the time of day. 0 means no date.
using TDateTime = double;

constexpr double kHoursPerDay = 24.0;
constexpr double kMinsPerDay = 24.0 * 60.0;
constexpr double kSecsPerDay = 24.0 * 60.0 * 60.0;
constexpr double kMSecsPerDay = kSecsPerDay * 1000.0;

// Raise EConvertError "Invalid argument to date encode" / "Invalid argument to time encode"
// for values outside the calendar (years 1..9999) or the clock.
TDateTime EncodeDate(std::uint16_t Year, std::uint16_t Month, std::uint16_t Day);
TDateTime EncodeTime(std::uint16_t Hour, std::uint16_t Min, std::uint16_t Sec, std::uint16_t MSec);
bool TryEncodeDate(std::uint16_t Year, std::uint16_t Month, std::uint16_t Day, TDateTime& AValue);
bool TryEncodeTime(std::uint16_t Hour, std::uint16_t Min, std::uint16_t Sec, std::uint16_t MSec,
                   TDateTime& AValue);
void DecodeDate(TDateTime AValue, std::uint16_t& Year, std::uint16_t& Month, std::uint16_t& Day);
// Rounded to the nearest millisecond.
void DecodeTime(TDateTime AValue, std::uint16_t& Hour, std::uint16_t& Min, std::uint16_t& Sec,
                std::uint16_t& MSec);
// 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime AValue);
bool IsLeapYear(std::uint16_t Year);
int DaysInMonth(std::uint16_t Year, std::uint16_t Month);

// The local date and time now (UTC with the zone's bias in force, see
// GetTimeZoneInformation), and the same in UTC.
TDateTime Now();
TDateTime NowUTC();

// Unix seconds and TDateTime (both in the same zone).
TDateTime UnixToDateTime(std::int64_t ASeconds);
std::int64_t DateTimeToUnix(TDateTime AValue);

// The local time-zone state in force now, in the form of the classic time-zone query:
// UTC = local + Bias (+ StandardBias or DaylightBias, depending on the answer), minutes.
enum class TTimeZoneAnswer { tzUnknown, tzStandard, tzDaylight, tzInvalid };
struct TTimeZoneInformation {
  std::int32_t Bias = 0;
  std::int32_t StandardBias = 0;
  std::int32_t DaylightBias = 0;
};
// The system's zone data (TZ and the zone files) for the present moment. The answer is kept
// and the data read again at most once a second, or at once when the value of TZ differs
// from the one it was read under (a zone file that changes is so seen within a second).
// Thread safe: it and Now read the C library's zone state under one lock.
TTimeZoneAnswer GetTimeZoneInformation(TTimeZoneInformation& AInfo);

// The bias in force now in minutes (UTC = local + bias), from GetTimeZoneInformation; false
// when the zone's data cannot be had.
bool CurrentZoneBias(std::int32_t& VBias);
// How many times the zone data has been read since the start (for tests and measurements).
std::uint64_t TimeZoneReadCount();

#endif  // PLATFORM_DATETIME_H
