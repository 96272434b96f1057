/*
 * Checks that Internet dates are parsed, written and moved between time zones correctly. Expected
 * values are day counts with the time as a fraction of a day, built by At, and zone offsets are
 * fractions built by Hours. Most tests walk a table of cases and use SCOPED_TRACE to name the row
 * that failed. Where the result depends on the local zone, a ScopedTimeZone is created before the
 * first call and has to live until the last check. The round-trip test joins the parts: it formats
 * a value, parses the text back and converts it to local time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/support/NetAssert.h"
#include "tests/support/ScopedTimeZone.h"
#include "util/NetGlobal.h"

namespace {

// A zone whose daylight saving time covers the whole year: UTC-4 in force all the time.
constexpr const char* kDaylightZone = "XST5XDT,J1/0,J365/25";

// Half a millisecond as a fraction of a day, about 5.8e-9. It absorbs the rounding of adding a
// time to a large day count, yet a result that is one second off is 2000 times too far away to
// pass.
constexpr double kHalfMilli = 0.5 / kMSecsPerDay;

// Before 30 December 1899 the day count is negative and the time is the fraction's size.
TDateTime At(int Year, int Month, int Day, int Hour = 0, int Min = 0, int Sec = 0) {
  const TDateTime date =
      EncodeDate(static_cast<std::uint16_t>(Year), static_cast<std::uint16_t>(Month),
                 static_cast<std::uint16_t>(Day));
  const TDateTime time =
      EncodeTime(static_cast<std::uint16_t>(Hour), static_cast<std::uint16_t>(Min),
                 static_cast<std::uint16_t>(Sec), 0);
  // For a day count of -10 and the time 06:00 this gives -10.25. Plain addition would give -9.75,
  // which stands for 18:00 on the following day.
  return date < 0 ? date - time : date + time;
}

// Hours(3) is 0.125 and Hours(-0.5) is -1/48, the same unit in which the offset functions return
// and take their values.
TDateTime Hours(double AHours) {
  return AHours / 24.0;
}

// Each row goes to both functions, so a day name must also give 0 as a month and the other way
// round. Days count from Sunday as 1 to Saturday as 7, and 0 means not found. Only the bare
// three-letter name matches: "SUNDAY", "Su", "Sun," and " Mar" all give 0.
TEST(NetDatesNames, LookUpShortNamesInAnyCase) {
  struct Case {
    const char* text;
    std::int32_t day;
    std::int32_t month;
  };
  const Case cases[] = {
      {"Sun", 1, 0},  {"sat", 7, 0},      {"WED", 4, 0},  {"SUNDAY", 0, 0},
      {"Su", 0, 0},   {"", 0, 0},         {"Jan", 0, 1},  {"nov", 0, 11},
      {"DEC", 0, 12}, {"NOVEMBER", 0, 0}, {"Sun,", 0, 0}, {" Mar", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DayNameToNumber(c.text), c.day);
    EXPECT_EQ(MonthNameToNumber(c.text), c.month);
  }
}

// A want of 0 marks a text that must not parse. The rest column is what must remain in the text
// after the call; nullptr leaves it unchecked, which differs from "", where nothing may remain.
TEST(NetDatesParse, ReadsEveryLayoutAndLeavesTheZone) {
  struct Case {
    const char* name;
    const char* text;
    TDateTime want;
    const char* rest;
  };
  const TDateTime sample = At(1994, 11, 6, 8, 49, 37);
  // Short years turn at 80: 79 becomes 2079, 80 becomes 1980, and the single digit 5 becomes 2005.
  // Years written with three or four digits are taken literally, so "0005" is the year 5. A day
  // that is not a number counts as 1, whereas day 0 or 31 February makes the whole date fail.
  const Case cases[] = {
      {"RFC 1123", "Sun, 06 Nov 1994 08:49:37 GMT", sample, "GMT"},
      {"RFC 850", "Sunday, 06-Nov-94 08:49:37 GMT", sample, "GMT"},
      {"asctime", "Sun Nov  6 08:49:37 1994", sample, ""},
      {"no day name", "06 Nov 1994 08:49:37 GMT", sample, "GMT"},
      {"RFC 850 without day name", "06-Nov-94 08:49:37 GMT", sample, "GMT"},
      {"any letter case", "sun, 06 nov 1994 08:49:37 gmt", sample, "gmt"},
      {"blanks and line ends around", " \t Sun, 06 Nov 1994 08:49:37 GMT\r\n", sample, "GMT"},
      {"numeric zone left", "Tue, 5 Mar 2024 07:08:09 +0300", At(2024, 3, 5, 7, 8, 9), "+0300"},
      {"negative zone is no day separator", "06 Nov 1994 08:49:37 -0500", sample, "-0500"},
      {"no zone", "Sun, 06 Nov 1994 08:49:37", sample, ""},
      {"date only is midnight", "06 Nov 2004", At(2004, 11, 6), ""},
      {"two-digit year 79", "06 Nov 79", At(2079, 11, 6), ""},
      {"two-digit year 80", "06 Nov 80", At(1980, 11, 6), ""},
      {"two-digit year 00", "Sat, 01-Jan-00 00:00:01 GMT", At(2000, 1, 1, 0, 0, 1), "GMT"},
      {"day that is not a number", "xx Nov 2004", At(2004, 11, 1), ""},
      {"time without seconds", "06 Nov 1994 08:49 GMT", At(1994, 11, 6, 8, 49), "GMT"},
      {"leap day", "29 Feb 2004", At(2004, 2, 29), ""},
      {"last moment of a day", "31 Dec 1999 23:59:59", At(1999, 12, 31, 23, 59, 59), ""},
      {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT", 0, nullptr},
      {"minute 60", "06 Nov 1994 08:60:00 GMT", 0, nullptr},
      {"negative second", "06 Nov 1994 08:49:-1 GMT", 0, nullptr},
      {"day the month lacks", "31 Feb 2004", 0, nullptr},
      {"day 0", "00 Nov 2004", 0, nullptr},
      {"month unknown", "06 Foo 2004", 0, nullptr},
      {"empty", "", 0, ""},
      {"blank", " \t ", 0, ""},
      {"garbage", "garbage", 0, nullptr},
      // Each layout reads its own year and time.
      {"asctime followed by a zone", "Sun Nov  6 08:49:37 1994 GMT", sample, "GMT"},
      {"asctime followed by a numeric zone", "Sun Nov  6 08:49:37 1994 +0200", sample, "+0200"},
      {"year 1900 keeps its time", "Tue, 06 Nov 1900 08:49:37 GMT", At(1900, 11, 6, 8, 49, 37),
       "GMT"},
      {"asctime in 1900", "Tue Nov  6 08:49:37 1900", At(1900, 11, 6, 8, 49, 37), ""},
      {"four-digit year below 100", "Sat, 5 Mar 0005 07:08:09 GMT", At(5, 3, 5, 7, 8, 9), "GMT"},
      {"three-digit year", "Mon, 1 Jan 0100 00:00:00 GMT", At(100, 1, 1), "GMT"},
      {"one-digit year is short", "06 Nov 5", At(2005, 11, 6), ""},
      {"no year at all", "06 Nov 08:49:37", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser takes the date off the front of its argument, so it needs a string of its own
    // that can be inspected afterwards.
    std::string text = c.text;
    const TDateTime got = ParseInternetDate(text);
    // Failure is exactly 0, so it is compared without the tolerance.
    if (c.want == 0) {
      EXPECT_EQ(got, 0);
    } else {
      EXPECT_NEAR(got, c.want, kHalfMilli);
    }
    if (c.rest != nullptr) {
      EXPECT_EQ(text, c.rest);
    }
  }
}

TEST(NetDatesZoneOffset, FormatsSignHoursAndMinutes) {
  struct Case {
    TDateTime offset;
    bool substituteGMT;
    const char* want;
  };
  // The sign belongs to the whole offset and the minutes come from its size: -9.75 hours is
  // "-0945", and -0.5 keeps its minus although the hours are 00. The GMT flag matters only for a
  // zero offset; Hours(3) stays "+0300" with it.
  const Case cases[] = {
      {0, true, "GMT"},
      {0, false, "+0000"},
      {Hours(3), true, "+0300"},
      {Hours(-5), false, "-0500"},
      {Hours(5.5), false, "+0530"},
      {Hours(-0.5), true, "-0030"},
      {Hours(-9.75), false, "-0945"},
      {Hours(14), false, "+1400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatZoneOffset(c.offset, c.substituteGMT), c.want);
  }
}

TEST(NetDatesZoneOffset, ParsesNumericOffsetsOnly) {
  struct Case {
    const char* text;
    TDateTime want;
  };
  // Zero is the answer both for a true zero offset and for text that is no numeric offset,
  // including zone names such as "EST". Hours stop at 23 and minutes at 59. Blanks around the
  // offset and a comment behind it are ignored.
  const Case cases[] = {
      {"+0300", Hours(3)},
      {"-0500", Hours(-5)},
      {"+0530", Hours(5.5)},
      {"-0030", Hours(-0.5)},
      {" +0200 ", Hours(2)},
      {"+0300 (MSK)", Hours(3)},
      {"+0000", 0},
      {"GMT", 0},
      {"UTC", 0},
      {"EST", 0},
      {"", 0},
      {"+2400", 0},
      {"+0060", 0},
      {"+03", 0},
      {"+03x0", 0},
      {"0300", 0},
      {"+", 0},
      {"+1", 0},
      {"+030", Hours(3)},  // the minutes are what characters 4-5 hold
      // Hours and minutes are plain digits.
      {"+ 300", 0},
      {"+$A00", 0},
      {"+-100", 0},
      {"++100", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(ParseZoneOffset(c.text), c.want);
  }
}

TEST(NetDatesLocalZone, FollowsTheZoneInForce) {
  struct Case {
    const char* zone;
    TDateTime offset;  // local minus UTC
    const char* text;  // as written in a date
  };
  // In these POSIX zone strings the sign is reversed: "MSK-3" lies three hours east of UTC and has
  // the offset +3, while "EST5" lies five hours west. LocalTimeZoneBias has the opposite sign to
  // LocalOffsetFromUTC.
  const Case cases[] = {
      {"UTC0", 0, "+0000"},
      {"MSK-3", Hours(3), "+0300"},
      {"EST5", Hours(-5), "-0500"},
      {"IST-5:30", Hours(5.5), "+0530"},
      {"NST3:30", Hours(-3.5), "-0330"},
      {kDaylightZone, Hours(-4), "-0400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    // Must come before the calls below, which read the zone in force. It lasts for one round of
    // the loop.
    ScopedTimeZone zone(c.zone);
    EXPECT_DOUBLE_EQ(LocalOffsetFromUTC(), c.offset);
    EXPECT_DOUBLE_EQ(LocalTimeZoneBias(), -c.offset);
    // The flag is false so that the UTC0 row yields "+0000", not "GMT".
    EXPECT_EQ(FormatZoneOffset(LocalOffsetFromUTC(), false), c.text);
    // An offset written for this zone cancels the local offset exactly.
    EXPECT_EQ(ParseZoneOffset(c.text) - LocalOffsetFromUTC(), 0);
  }
}

TEST(NetDatesLocalZone, FailureTextIsFixed) {
  // The exception is thrown right here, so this checks its type and its built-in message without
  // needing a real failure of the time zone functions.
  EXPECT_NET_RAISES(throw ENetFailedToRetreiveTimeZoneInfo(), ENetException,
                    "Failed attempting to retrieve time zone information.");
}

TEST(NetDatesFormat, WritesTheValueWithTheLocalOffset) {
  struct Case {
    const char* zone;
    TDateTime value;
    bool isGMT;
    const char* want;
  };
  // The value is written as it stands and the offset is only appended: 07:08:09 remains 07:08:09
  // under both MSK-3 and EST5. With isGMT set, a zero offset becomes "GMT", but MSK-3 still writes
  // "+0300". The day of the month has no leading zero, and the rows between them cover all seven
  // weekday names.
  const Case cases[] = {
      {"MSK-3", At(2024, 3, 5, 7, 8, 9), false, "Tue, 5 Mar 2024 07:08:09 +0300"},
      {"EST5", At(2024, 3, 5, 7, 8, 9), false, "Tue, 5 Mar 2024 07:08:09 -0500"},
      {kDaylightZone, At(1994, 11, 6, 8, 49, 37), false, "Sun, 6 Nov 1994 08:49:37 -0400"},
      {"UTC0", At(1994, 11, 6, 8, 49, 37), false, "Sun, 6 Nov 1994 08:49:37 +0000"},
      {"UTC0", At(1994, 11, 6, 8, 49, 37), true, "Sun, 6 Nov 1994 08:49:37 GMT"},
      {"MSK-3", At(1994, 11, 6, 8, 49, 37), true, "Sun, 6 Nov 1994 08:49:37 +0300"},
      {"UTC0", At(2000, 2, 29, 23, 59, 59), false, "Tue, 29 Feb 2000 23:59:59 +0000"},
      {"UTC0", At(2023, 12, 30, 0, 0, 0), false, "Sat, 30 Dec 2023 00:00:00 +0000"},
      {"UTC0", At(2021, 1, 1, 12, 0, 0), false, "Fri, 1 Jan 2021 12:00:00 +0000"},
      {"UTC0", At(2021, 6, 14, 1, 2, 3), false, "Mon, 14 Jun 2021 01:02:03 +0000"},
      {"UTC0", At(2021, 9, 15, 1, 2, 3), false, "Wed, 15 Sep 2021 01:02:03 +0000"},
      {"UTC0", At(2021, 10, 21, 1, 2, 3), false, "Thu, 21 Oct 2021 01:02:03 +0000"},
      // Years below 1000 keep four digits, so that they read back as written.
      {"UTC0", At(5, 3, 5, 7, 8, 9), false, "Sat, 5 Mar 0005 07:08:09 +0000"},
      {"UTC0", At(99, 12, 31), false, "Thu, 31 Dec 0099 00:00:00 +0000"},
      {"UTC0", At(1900, 1, 1), false, "Mon, 1 Jan 1900 00:00:00 +0000"},
      // Fractions of a second are dropped, not rounded up.
      {"UTC0", At(2021, 1, 1, 12, 0, 0) + 999.0 / kMSecsPerDay, false,
       "Fri, 1 Jan 2021 12:00:00 +0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(FormatInternetDate(c.value, c.isGMT), c.want);
  }
}

TEST(NetDatesFormat, ParsesBackToTheSameLocalTime) {
  // A zone with a half hour shows that the minutes of the offset survive the trip as well.
  ScopedTimeZone zone("IST-5:30");
  // The values run from year 1 to the last second of 9999. Those before 30 December 1899 have
  // negative day counts, where a time added with the wrong sign would show up.
  for (const TDateTime value :
       {At(1994, 11, 6, 8, 49, 37), At(2024, 3, 5, 7, 8, 9), At(2038, 1, 19, 3, 14, 7),
        At(1980, 1, 1), At(1900, 11, 6, 8, 49, 37), At(1, 1, 1, 12, 0, 0), At(5, 3, 5, 7, 8, 9),
        At(99, 12, 31, 23, 59, 59), At(999, 6, 1), At(9999, 12, 31, 23, 59, 59)}) {
    const std::string text = FormatInternetDate(value);
    SCOPED_TRACE(text);
    // Parsing shortens its argument to the zone, and the full text is needed again for
    // InternetDateToLocal.
    std::string rest = text;
    EXPECT_NEAR(ParseInternetDate(rest), value, kHalfMilli);
    EXPECT_EQ(rest, "+0530");
    EXPECT_NEAR(InternetDateToLocal(text), value, kHalfMilli);
  }
}

TEST(NetDatesToLocal, MovesTheDateFromItsZoneToLocalTime) {
  struct Case {
    const char* zone;
    const char* text;
    TDateTime want;
  };
  // The date's own offset is subtracted and the local one added. 08:49:37 +0200 is 06:49:37 UTC
  // and so 09:49:37 in MSK-3. The day can change in either direction: 02:00 +0100 on the 6th is
  // 01:00 UTC, which is 20:00 on the 5th in EST5. A date without a zone is taken as UTC.
  const Case cases[] = {
      {"MSK-3", "Sun, 06 Nov 1994 08:49:37 +0200", At(1994, 11, 6, 9, 49, 37)},
      {"MSK-3", "Sun, 06 Nov 1994 08:49:37 GMT", At(1994, 11, 6, 11, 49, 37)},
      {"MSK-3", "Sun Nov  6 08:49:37 1994", At(1994, 11, 6, 11, 49, 37)},
      {"MSK-3", "Sun, 06 Nov 1994 22:49:37 -0500", At(1994, 11, 7, 6, 49, 37)},
      {"EST5", "Sun, 06 Nov 1994 08:49:37 GMT", At(1994, 11, 6, 3, 49, 37)},
      {"EST5", "Sun, 06 Nov 1994 08:49:37 -0500", At(1994, 11, 6, 8, 49, 37)},
      {"EST5", "Sun, 06 Nov 1994 02:00:00 +0100", At(1994, 11, 5, 20, 0, 0)},
      {kDaylightZone, "Sun, 06 Nov 1994 08:49:37 GMT", At(1994, 11, 6, 4, 49, 37)},
      // A zone text shorter than five characters counts as UTC.
      {"MSK-3", "Sun, 06 Nov 1994 08:49:37 +02", At(1994, 11, 6, 11, 49, 37)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + ": " + c.text);
    ScopedTimeZone zone(c.zone);
    EXPECT_NEAR(InternetDateToLocal(c.text), c.want, kHalfMilli);
  }
}

// A failed parse gives the date 0 and no zone offset, so just the local offset is left: 0.125 in
// MSK-3 and not 0.
TEST(NetDatesToLocal, UnparsableTextGivesTheLocalOffsetItself) {
  {
    // The inner block ends this zone before the next one is set, so the two never overlap.
    ScopedTimeZone zone("MSK-3");
    EXPECT_DOUBLE_EQ(InternetDateToLocal("garbage"), Hours(3));
    EXPECT_DOUBLE_EQ(InternetDateToLocal(""), Hours(3));
  }
  ScopedTimeZone zone("EST5");
  // The zone GMT is readable here, but hour 24 makes the date itself fail.
  EXPECT_DOUBLE_EQ(InternetDateToLocal("Sun, 06 Nov 1994 24:00:00 GMT"), Hours(-5));
}

}  // namespace
