#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/Classes.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "tests/support/NetAssert.h"
#include "tests/support/ScopedTimeZone.h"

namespace {

TEST(StrToInt, AcceptsWholeTexts) {
  struct Case {
    const char* text;
    std::int32_t value;
  };
  // Hexadecimal texts may fill all 32 bits, so $FFFFFFFF comes out as -1. A leading zero does not
  // mean octal: 080 is 80.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"  42", 42},
      {"-17", -17},
      {"+5", 5},
      {"$FF", 255},
      {"0x1f", 31},
      {"-$10", -16},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"$FFFFFFFF", -1},
      {"080", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StrToInt(c.text), c.value);
  }
}

TEST(StrToInt, RejectsOtherTexts) {
  // Leading blanks are accepted but trailing ones are not. 2147483648 is one above the range, and
  // $1FFFFFFFF needs 33 bits.
  for (const char* text : {"", " ", "abc", "12a", "42 ", "2147483648", "-2147483649", "$", "0x",
                           "$1FFFFFFFF", "1.5", "-"}) {
    SCOPED_TRACE(text);
    // A refused text must leave this 7 in place.
    std::int32_t value = 7;
    EXPECT_FALSE(TryStrToInt(text, value));
    EXPECT_EQ(value, 7);
    EXPECT_EQ(StrToIntDef(text, -9), -9);
    EXPECT_NET_RAISES(StrToInt(text), EConvertError,
                      std::string("'") + text + "' is not a valid integer value");
  }
}

TEST(TryStrToDecimal, ReadsOnlyWhatTheSyntaxAllows) {
  using enum TDecimalSyntax;
  struct Case {
    const char* text;
    TDecimalSyntax syntax;
    bool ok;
    std::int32_t value;
  };
  // Each syntax admits more than the one before: digits alone, then one sign, then blanks ahead of
  // the sign, though not a tab. None takes a hexadecimal prefix. The value in a refused row is not
  // compared.
  const Case cases[] = {
      {"0", dsDigits, true, 0},
      {"0042", dsDigits, true, 42},
      {"2147483647", dsDigits, true, 2147483647},
      {"2147483648", dsDigits, false, 0},
      {"", dsDigits, false, 0},
      {"+16", dsDigits, false, 0},
      {"-1", dsDigits, false, 0},
      {" 16", dsDigits, false, 0},
      {"16 ", dsDigits, false, 0},
      {"0x10", dsDigits, false, 0},
      {"$10", dsDigits, false, 0},
      {"1e3", dsDigits, false, 0},
      {"+16", dsSigned, true, 16},
      {"-2147483648", dsSigned, true, -2147483647 - 1},
      {"-2147483649", dsSigned, false, 0},
      {"+-1", dsSigned, false, 0},
      {"-", dsSigned, false, 0},
      {" 16", dsSigned, false, 0},
      {"0x10", dsSigned, false, 0},
      {"  +80", dsBlanksAndSign, true, 80},
      {" -7", dsBlanksAndSign, true, -7},
      {"\t7", dsBlanksAndSign, false, 0},
      {" $10", dsBlanksAndSign, false, 0},
      {"  ", dsBlanksAndSign, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " as syntax " + std::to_string(static_cast<int>(c.syntax)));
    std::int32_t value = 99;
    EXPECT_EQ(TryStrToDecimal(c.text, value, c.syntax), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 99);
  }
  // The variable's type sets the range: the largest 64-bit value passes here and one more is
  // refused, where a 32-bit variable already stops at 2147483647.
  std::int64_t wide = 0;
  EXPECT_TRUE(TryStrToDecimal("9223372036854775807", wide));
  EXPECT_EQ(wide, INT64_MAX);
  EXPECT_FALSE(TryStrToDecimal("9223372036854775808", wide));
}

TEST(StrToInt64, CoversTheWiderRange) {
  EXPECT_EQ(StrToInt64("9223372036854775807"), INT64_MAX);
  // One above the range gives the default instead of wrapping to a negative number.
  EXPECT_EQ(StrToInt64Def("9223372036854775808", -1), -1);
  // This is 2 to the power of 32, which would become 0 if cut to 32 bits on the way.
  EXPECT_EQ(StrToInt64("4294967296"), 4294967296LL);
}

TEST(Trim, RemovesControlCharactersAndBlanks) {
  // The control character \x01 goes from the end along with the blanks, while the blank between a
  // and b stays.
  EXPECT_EQ(Trim(" \t\r\na b\x01 "), "a b");
  EXPECT_EQ(TrimLeft("  x "), "x ");
  EXPECT_EQ(TrimRight("  x \n"), "  x");
  EXPECT_EQ(Trim("   "), "");
}

TEST(TStringList, SetTextSplitsAtEveryLineBreak) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  // A break ends a line rather than starting one, so a trailing break adds no empty line, and a
  // text that is only a break gives one empty line. In "b\r\r\n" the first CR ends b and the CR LF
  // after it ends an empty line. The explicit length 7 keeps the NUL and what follows it in the
  // string.
  const Case cases[] = {
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"lone CR and LF", "a\rb\nc", {"a", "b", "c"}},
      {"empty lines between breaks count", "a\n\nb\r\r\n", {"a", "", "b", ""}},
      {"LF CR is two breaks", "a\n\rb", {"a", "", "b"}},
      {"text ends at NUL", std::string("a\nb\0c\nd", 7), {"a", "b"}},
      {"empty", "", {}},
      {"only a break", "\r\n", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStringList list;
    list.SetText(c.text);
    EXPECT_EQ(list.Lines(), c.lines);
  }
}

TEST(TStringList, TextLookupAndObjects) {
  TStringList list;
  TObject marker;
  list.Add("Alpha");
  list.AddObject("beta", &marker);
  list.Add("alpha");
  // Moves the later entries up by one, and the object has to move with its string: marker goes
  // from index 1 to 2.
  list.Insert(0, "first");
  EXPECT_EQ(list.Text(), "first\r\nAlpha\r\nbeta\r\nalpha\r\n");
  // The search ignores case and returns the first match, so it finds "Alpha" at 1 and not "alpha"
  // at 3.
  EXPECT_EQ(list.IndexOf("ALPHA"), 1);
  EXPECT_EQ(list.IndexOf("gamma"), -1);
  EXPECT_EQ(list.Objects(2), &marker);
  EXPECT_EQ(list.IndexOfObject(&marker), 2);
  list.Delete(1);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list[1], "beta");
  EXPECT_NET_RAISES(list.Strings(3), EListError, "List index out of bounds (3)");
  EXPECT_NET_RAISES(list.Insert(5, "x"), EListError, "List index out of bounds (5)");

  TStringList copy;
  copy.Add("old");
  // Replaces the old content and takes over the object pointers too; both lists then point to the
  // same marker.
  copy.Assign(list);
  EXPECT_EQ(copy.Lines(), list.Lines());
  EXPECT_EQ(copy.Objects(1), &marker);
}

TEST(TStringList, NameValueEntries) {
  TStringList list;
  list.SetValue("realm", "x");
  // The value contains an equals sign itself, so the name has to end at the first one.
  list.SetValue("Nonce", "abc=d");
  EXPECT_EQ(list.Values("REALM"), "x");
  EXPECT_EQ(list.Values("nonce"), "abc=d");
  EXPECT_EQ(list.Names(1), "Nonce");
  // An empty value removes the entry, which leaves only Nonce.
  list.SetValue("realm", "");
  EXPECT_EQ(list.Count(), 1);
}

TEST(Streams, MemoryAndStringStreamsReadWriteSeek) {
  TMemoryStream memory;
  memory.WriteString("hello world");
  EXPECT_EQ(memory.Size(), 11);
  // Writing left the position at the end, 11. From 6 there are 5 bytes left, so the read of 8
  // comes back short.
  memory.SetPosition(6);
  char buffer[8] = {};
  EXPECT_EQ(memory.Read(buffer, 8), 5);
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_EQ(memory.Read(buffer, 8), 0);

  TStringStream text("abc");
  text.Seek(0, TSeekOrigin::soEnd);
  text.WriteString("def");
  EXPECT_EQ(text.DataString(), "abcdef");
  text.SetPosition(2);
  EXPECT_EQ(text.ReadString(10), "cdef");
  // ReadBuffer must deliver the full count or raise. The position is at the end, because
  // ReadString(10) took the 4 bytes that were left.
  EXPECT_NET_RAISES(text.ReadBuffer(buffer, 1), EStreamError, "Stream read error");

  TStringStream copy;
  // A count of 0 copies the whole source from its start, although memory stands at its end after
  // the reads above.
  EXPECT_EQ(copy.CopyFrom(memory, 0), 11);
  EXPECT_EQ(copy.DataString(), "hello world");
}

TEST(DateTime, EncodeDecodeRoundTrip) {
  struct Case {
    std::uint16_t y, m, d;
    double value;
    int dayOfWeek;
  };
  // Values count days from 30 December 1899, which is 0, and are negative before it. Weekdays run
  // from 1 for Sunday to 7 for Saturday.
  const Case cases[] = {
      {1899, 12, 30, 0, 7},       {1900, 1, 1, 2, 2},     {1994, 11, 6, 34644, 1},
      {2000, 2, 29, 36585, 3},    {2024, 3, 5, 45356, 3}, {1, 1, 1, -693593, 2},
      {9999, 12, 31, 2958465, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.value);
    std::uint16_t y = 0, m = 0, d = 0;
    // Before 1899 the fraction still counts forward from the day's start, so the time
    // of day is subtracted from a negative value.
    const double time = c.value < 0 ? -0.75 : 0.75;
    // For the year 1 row this is -693593.75, 18:00 on the same day. Adding 0.75 instead would give
    // -693592.25, which is 06:00 on the next day.
    DecodeDate(c.value + time, y, m, d);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
    EXPECT_EQ(DayOfWeek(c.value + time), c.dayOfWeek);
  }
  EXPECT_NET_RAISES(EncodeDate(2023, 2, 29), EConvertError, "Invalid argument to date encode");
  EXPECT_NET_RAISES(EncodeDate(2023, 13, 1), EConvertError, "Invalid argument to date encode");
  EXPECT_NET_RAISES(EncodeTime(24, 0, 0, 0), EConvertError, "Invalid argument to time encode");

  std::uint16_t h = 0, n = 0, s = 0, ms = 0;
  // 8:49:37 has no exact binary fraction of a day, so decoding has to round; cutting off could
  // give 36 seconds and 999 milliseconds.
  DecodeTime(EncodeDate(1994, 11, 6) + EncodeTime(8, 49, 37, 0), h, n, s, ms);
  EXPECT_EQ(h, 8);
  EXPECT_EQ(n, 49);
  EXPECT_EQ(s, 37);
  EXPECT_EQ(ms, 0);
}

TEST(TimeZone, ReportsTheZoneInForce) {
  struct Case {
    const char* zone;
    TTimeZoneAnswer answer;
    std::int32_t totalBias;
  };
  // POSIX zone texts: the sign is reversed (hours west of UTC).
  const Case cases[] = {
      {"UTC0", TTimeZoneAnswer::tzUnknown, 0},
      {"MSK-3", TTimeZoneAnswer::tzUnknown, -180},
      {"EST5", TTimeZoneAnswer::tzUnknown, 300},
      {"IST-5:30", TTimeZoneAnswer::tzUnknown, -330},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedTimeZone zone(c.zone);
    TTimeZoneInformation info;
    EXPECT_EQ(GetTimeZoneInformation(info), c.answer);
    // The bias is the minutes to add to local time to reach UTC, so three hours east gives -180.
    EXPECT_EQ(info.Bias, c.totalBias);
  }
  // A zone that is always in daylight saving time (the rule covers the whole year).
  ScopedTimeZone zone("XST5XDT,J1/0,J365/25");
  TTimeZoneInformation info;
  EXPECT_EQ(GetTimeZoneInformation(info), TTimeZoneAnswer::tzDaylight);
  // XST5 alone is 300 minutes; daylight time takes 60 off.
  EXPECT_EQ(info.Bias + info.DaylightBias, 240);
}

// The zone data is read once and then again only after a second, or at once when TZ takes
// another value: a date per request costs no zone look-up, and a switch of zone (here, or of
// the system's zone file, which a read without TZ looks at) is seen at once or within a
// second.
TEST(TimeZone, ReadsTheZoneAgainAfterASecondOrWhenTZChanges) {
  const auto totalBias = [] {
    TTimeZoneInformation info;
    const TTimeZoneAnswer answer = GetTimeZoneInformation(info);
    return info.Bias + (answer == TTimeZoneAnswer::tzDaylight ? info.DaylightBias : 0);
  };
  ScopedTimeZone moscow("MSK-3");
  EXPECT_EQ(totalBias(), -180);
  const std::uint64_t before = TimeZoneReadCount();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(totalBias(), -180);
  }
  // One read more at most: a second may have ended in the middle of the loop.
  EXPECT_LE(TimeZoneReadCount() - before, 1U);
  {
    ScopedTimeZone newYork("EST5");
    EXPECT_EQ(totalBias(), 300);
    const TDateTime local = Now() - NowUTC();
    EXPECT_NEAR(local, -300.0 / 1440, 0.01);
  }
  EXPECT_EQ(totalBias(), -180);  // the old value again is a change too

  // The same TZ: the answer kept is read again once a second has passed.
  const std::uint64_t kept = TimeZoneReadCount();
  EXPECT_EQ(totalBias(), -180);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(totalBias(), -180);
  EXPECT_EQ(TimeZoneReadCount() - kept, 1U);
}

// Several threads read the zone and the local time at once (clients parsing the dates of
// their answers): each sees the zone in force, and none meets the C library's zone state
// half rewritten by another (the thread sanitizer pass checks the latter).
TEST(TimeZone, ReadsFromSeveralThreadsAtOnce) {
  // Without TZ the C library reads the system's zone anew at every tzset.
  ScopedTimeZone zone(nullptr);
  TTimeZoneInformation expected;
  const TTimeZoneAnswer answer = GetTimeZoneInformation(expected);
  // The bias is in minutes west and a TDateTime counts days, hence the changed sign and the 1440:
  // a bias of -180 gives 0.125.
  const TDateTime offset = -static_cast<double>(expected.Bias + expected.DaylightBias) / 1440;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        TTimeZoneInformation info;
        if (GetTimeZoneInformation(info) != answer || info.Bias != expected.Bias) {
          ++wrong;
        }
        // The two clocks are read at slightly different moments. The tolerance of 0.01 day, about
        // 14 minutes, covers that and still catches an offset that is wrong by an hour.
        const TDateTime local = Now() - NowUTC();
        if (local < offset - 0.01 || local > offset + 0.01) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
