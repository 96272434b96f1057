#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "http/messages/NetHTTPHeaderInfo.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "tests/support/NetAssert.h"
#include "tests/support/ScopedTimeZone.h"
#include "util/NetGlobal.h"

namespace {

// Every mapping test runs once in a zone east and once in a zone west of Greenwich, so that a
// date that comes out right only at offset 0 fails.
class NetHTTPHeaderZoned : public ::testing::TestWithParam<const char*> {
 private:
  // Built with the fixture, so the zone is set before the test body runs and released after it.
  // GoogleTest sets the parameter before it constructs the fixture, which is why GetParam() may be
  // used in a member initializer.
  ScopedTimeZone FZone{GetParam()};
};
using NetHTTPHeaderParse = NetHTTPHeaderZoned;
using NetHTTPHeaderCompose = NetHTTPHeaderZoned;
using NetHTTPHeaderAssign = NetHTTPHeaderZoned;

// GoogleTest wants names of letters and digits, so the zone strings cannot serve as names
// themselves. POSIX zone strings count the offset westward: "MSK-3" is three hours ahead of UTC
// and "EST5" five hours behind. Any string other than "MSK-3" gets the western name, so a third
// zone needs a branch of its own here, or two instances would carry the same name.
std::string ZoneName(const ::testing::TestParamInfo<const char*>& AInfo) {
  return std::string(AInfo.param) == "MSK-3" ? "EastUTCPlus3" : "WestUTCMinus5";
}
// The three aliases name one fixture class but register as separate suites, and TEST_P cases run
// only for a suite that is instantiated. A new alias therefore needs its own line here.
INSTANTIATE_TEST_SUITE_P(Zones, NetHTTPHeaderParse, ::testing::Values("MSK-3", "EST5"), ZoneName);
INSTANTIATE_TEST_SUITE_P(Zones, NetHTTPHeaderCompose, ::testing::Values("MSK-3", "EST5"), ZoneName);
INSTANTIATE_TEST_SUITE_P(Zones, NetHTTPHeaderAssign, ::testing::Values("MSK-3", "EST5"), ZoneName);

// TDateTime counts in days, so seconds are scaled by this before they are added: 3600 * kOneSecond
// is about 0.0417, one hour. The 1.0 keeps the division in floating point.
constexpr double kOneSecond = 1.0 / kSecsPerDay;

// Clears first, so the record holds exactly the given lines, in the given order and with repeated
// names kept apart.
void SetLines(TNetEntityHeaderInfo& AInfo, const std::vector<std::string>& ALines) {
  AInfo.HeaderLines().Clear();
  for (const std::string& line : ALines) {
    AInfo.HeaderLines().Add(line);
  }
}

// Gives the composed lines as a plain vector, so that one comparison covers content, order and the
// absence of extra lines.
std::vector<std::string> Lines(const TNetEntityHeaderInfo& AInfo) {
  return AInfo.HeaderLines().Lines();
}

// ---------------------------------------------------------------------------------
// ParseHeaders

TEST_P(NetHTTPHeaderParse, ReadsTheEntityHeaders) {
  TNetHTTPRequestInfo request;
  // The names come in mixed case because matching must ignore it: "content-encoding" has to fill
  // ContentEncoding.
  SetLines(request, {"Connection: keep-alive", "Content-Version: 2", "content-encoding: gzip",
                     "Content-Language: ru", "Pragma: no-cache", "Cache-Control: max-age=0",
                     "CACHE-CONTROL: no-store"});
  request.ParseHeaders();
  EXPECT_EQ(request.Connection, "keep-alive");
  EXPECT_EQ(request.ContentVersion, "2");
  EXPECT_EQ(request.ContentEncoding, "gzip");
  EXPECT_EQ(request.ContentLanguage, "ru");
  EXPECT_EQ(request.Pragma, "no-cache");
  // Absent headers give empty texts, not the defaults; Cache-Control is never read.
  EXPECT_EQ(request.ContentType, "");
  EXPECT_EQ(request.CacheControl, "");
  EXPECT_EQ(request.Accept, "");
  EXPECT_EQ(request.UserAgent, "");
  // A date field of 0 stands for no date.
  EXPECT_EQ(request.Date, 0);
  EXPECT_EQ(request.LastModified, 0);
  EXPECT_EQ(request.Expires, 0);
}

// Three outcomes are kept apart: a usable length, no header at all (-1, not malformed) and an
// unusable header (-1, malformed).
TEST_P(NetHTTPHeaderParse, ContentLengthIsPlainDigitsOrMalformed) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::int64_t length;  // -1: no length
    bool malformed;
  };
  // The limit is the signed 64-bit range: 9223372036854775807 is accepted and one more is
  // malformed. Repeated headers are fine while they agree, so 42 twice gives 42, but 42 with 7
  // gives no length at all rather than the first or the last one. A bad second value likewise
  // discards a good first one.
  const Case cases[] = {
      {"plain", {"Content-Length: 42"}, 42, false},
      {"blanks around", {"Content-Length:   42   "}, 42, false},
      {"zero", {"Content-Length: 0"}, 0, false},
      {"leading zeros", {"Content-Length: 0042"}, 42, false},
      {"largest", {"Content-Length: 2147483647"}, 2147483647, false},
      {"absent", {}, -1, false},
      {"the same length twice", {"Content-Length: 42", "content-length: 42"}, 42, false},
      {"not a number", {"Content-Length: abc"}, -1, true},
      {"empty", {"Content-Length:"}, -1, true},
      {"negative", {"Content-Length: -7"}, -1, true},
      {"plus sign", {"Content-Length: +16"}, -1, true},
      {"hexadecimal", {"Content-Length: 0x10"}, -1, true},
      {"dollar hexadecimal", {"Content-Length: $10"}, -1, true},
      {"blank inside", {"Content-Length: 4 2"}, -1, true},
      {"a list", {"Content-Length: 42, 42"}, -1, true},
      {"beyond 32 bits", {"Content-Length: 5000000000"}, 5000000000, false},
      {"largest of 64 bits", {"Content-Length: 9223372036854775807"}, 9223372036854775807, false},
      {"the same large length twice",
       {"Content-Length: 5000000000", "Content-Length: 5000000000"},
       5000000000,
       false},
      {"beyond 63 bits", {"Content-Length: 9223372036854775808"}, -1, true},
      {"far beyond 64 bits", {"Content-Length: 99999999999999999999999"}, -1, true},
      {"two lengths that differ", {"Content-Length: 42", "Content-Length: 7"}, -1, true},
      {"a bad one after a good one", {"Content-Length: 42", "Content-Length: x"}, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNetHTTPResponse response(nullptr);
    // Both results start out wrong: 99 occurs nowhere in the table, and the flag is the opposite
    // of the expected one. ParseHeaders must therefore write both in each case, even when the
    // header is absent.
    response.SetContentLength(99);
    response.ContentLengthMalformed = !c.malformed;
    SetLines(response, c.lines);
    response.ParseHeaders();
    EXPECT_EQ(response.ContentLength(), c.length);
    // Zero is a known length; only -1 means that there is none.
    EXPECT_EQ(response.ContentLengthKnown, c.length >= 0);
    EXPECT_EQ(response.ContentLengthMalformed, c.malformed);
  }
}

TEST_P(NetHTTPHeaderParse, ExpiresIsSecondsFromNowOrADate) {
  struct Case {
    const char* value;
    double fromNow;  // seconds
  };
  // These lifetimes are shorter than a day, with 86399 as the last second before it; longer and
  // negative ones have their own test below.
  for (const Case& c : {Case{"3600", 3600}, Case{"0", 0}, Case{"86399", 86399}, Case{"61", 61}}) {
    SCOPED_TRACE(c.value);
    TNetHTTPResponse response(nullptr);
    SetLines(response, {std::string("Expires: ") + c.value});
    // ParseHeaders reads the clock itself, so the exact result cannot be predicted. The readings
    // before and after enclose it, and one second of slack on each side absorbs rounding: for 3600
    // the result must lie between before + 3599 s and after + 3601 s.
    const TDateTime before = Now();
    response.ParseHeaders();
    const TDateTime after = Now();
    EXPECT_GE(response.Expires, before + c.fromNow * kOneSecond - kOneSecond);
    EXPECT_LE(response.Expires, after + c.fromNow * kOneSecond + kOneSecond);
  }

  // -1 and any other text are read as dates; a text that is no date gives no date.
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  // "-1" is the exception among whole numbers: it does not mean one second ago but gives no date,
  // just like "soon" or an empty value.
  for (const std::string& text : {std::string("-1"), std::string("soon"), std::string("")}) {
    SCOPED_TRACE(text);
    TNetHTTPResponse response(nullptr);
    SetLines(response, {"Expires: " + text});
    response.ParseHeaders();
    EXPECT_EQ(response.Expires, 0);
  }
  TNetHTTPResponse response(nullptr);
  SetLines(response, {"Expires: " + date});
  response.ParseHeaders();
  // Guards the equality below, which would also hold if both sides had failed and given 0.
  EXPECT_GT(response.Expires, 0);
  EXPECT_EQ(response.Expires, InternetDateToLocal(date));
}

// A lifetime of any size never fails the message: a day or more lies that far ahead, and a
// negative one other than -1 lies in the past.
TEST(NetHTTPHeaderParse, ExpiresOfAnySizeIsSecondsFromNow) {
  struct Case {
    const char* value;
    double fromNow;  // seconds
  };
  // 86400 is the first value of a full day, and 4000000000 lies beyond a signed 32-bit integer; it
  // must come out about 46296 days ahead, not wrapped into the past.
  for (const Case& c :
       {Case{"86400", 86400}, Case{"31536000", 31536000}, Case{"4000000000", 4000000000.0},
        Case{"-30", -30}, Case{"-3600", -3600}, Case{"-2", -2}}) {
    SCOPED_TRACE(c.value);
    TNetHTTPResponse response(nullptr);
    // Location accompanies the lifetime to show that an unusual number does not cost the message
    // its other headers.
    SetLines(response, {"Location: /before", std::string("Expires: ") + c.value});
    const TDateTime before = Now();
    response.ParseHeaders();
    const TDateTime after = Now();
    EXPECT_EQ(response.Location, "/before");
    EXPECT_GE(response.Expires, before + c.fromNow * kOneSecond - kOneSecond);
    EXPECT_LE(response.Expires, after + c.fromNow * kOneSecond + kOneSecond);
    if (c.fromNow < 0) {
      // Stricter than the bounds above, whose slack is measured from the later reading: even -2
      // must end up before the moment parsing began.
      EXPECT_LT(response.Expires, before);  // already expired
    }
  }
}

TEST_P(NetHTTPHeaderParse, DatesAreReadAsLocalTime) {
  // Both headers carry the same text, so the two fields must come out equal as well as correct.
  TNetHTTPResponse response(nullptr);
  const std::string date = "Tue, 15 Nov 1994 08:12:31 GMT";
  SetLines(response, {"Date: " + date, "Last-Modified: " + date});
  response.ParseHeaders();
  EXPECT_GT(response.Date, 0);
  // The expected value is converted in the zone of the current run, so no offset is written into
  // the test.
  EXPECT_EQ(response.Date, InternetDateToLocal(date));
  EXPECT_EQ(response.LastModified, response.Date);
}

// A date is parsed when it is first read: the value stays that of the head read, whatever
// the lines become afterwards; a copy made before the first read carries the date; a value
// assigned before the first read replaces the header's.
TEST_P(NetHTTPHeaderParse, DatesAreParsedWhenFirstReadAsTheyWereWhenTheHeadWasRead) {
  const std::string date = "Tue, 15 Nov 1994 08:12:31 GMT";
  TNetHTTPResponse response(nullptr);
  SetLines(response, {"Date: " + date, "Last-Modified: " + date, "Expires: " + date});
  response.ParseHeaders();
  SetLines(response, {"Date: Wed, 16 Nov 1994 08:12:31 GMT"});  // not parsed again
  TNetHTTPResponse copy(nullptr);
  copy.Assign(&response);
  response.LastModified = 5;
  EXPECT_EQ(response.Date, InternetDateToLocal(date));
  EXPECT_EQ(response.LastModified, 5);
  EXPECT_EQ(response.Expires, InternetDateToLocal(date));
  EXPECT_EQ(copy.Date, InternetDateToLocal(date));
  EXPECT_EQ(copy.LastModified, InternetDateToLocal(date));
}

TEST_P(NetHTTPHeaderParse, AbsentEmptyOrUnreadableDatesStayZero) {
  // The three messages cover absent headers, headers without a value, and values that are no date.
  // "31 Feb 2004" is well formed but names a day that does not exist, and must not roll over into
  // March.
  const std::vector<std::vector<std::string>> messages = {
      {},
      {"Date:", "Last-Modified: ", "Expires:"},
      {"Date: garbage", "Last-Modified: 31 Feb 2004", "Expires: soon"},
  };
  for (const std::vector<std::string>& lines : messages) {
    SCOPED_TRACE(testing::PrintToString(lines));
    TNetHTTPResponse response(nullptr);
    // A nonzero start shows that ParseHeaders resets the dates even when their headers are absent.
    response.Date = response.LastModified = response.Expires = 1;
    SetLines(response, lines);
    response.ParseHeaders();
    EXPECT_EQ(response.Date, 0);
    EXPECT_EQ(response.LastModified, 0);
    EXPECT_EQ(response.Expires, 0);

    // So nothing is composed for them on either side.
    TNetHTTPResponse reply(nullptr);
    // Assign carries the zero dates over, and ComposeHeaders must treat them as no date instead of
    // writing out the zero day.
    reply.Assign(&response);
    reply.ComposeHeaders();
    EXPECT_EQ(reply.HeaderLines().IndexOfHeader("Date"), -1);
    EXPECT_EQ(reply.HeaderLines().IndexOfHeader("Expires"), -1);
    // A request sends LastModified as If-Modified-Since, so the same zero has to suppress that
    // header too.
    TNetHTTPRequest request(nullptr);
    request.Assign(&response);
    request.ComposeHeaders();
    EXPECT_EQ(request.HeaderLines().IndexOfHeader("If-Modified-Since"), -1);
  }
}

TEST_P(NetHTTPHeaderParse, ReadsTheRequestHeaders) {
  TNetHTTPRequestInfo request;
  // The port stays part of Host; nothing splits it off. Accept and Content-Type replace the
  // defaults a new record starts with.
  SetLines(request, {"Host: example.org:8080", "Accept: text/*", "Accept-Charset: utf-8",
                     "Accept-Encoding: gzip", "Accept-Language: ru", "From: me@example.org",
                     "Referer: http://a/", "User-Agent: Test/1.0", "Content-Type: text/plain"});
  request.ParseHeaders();
  EXPECT_EQ(request.Host, "example.org:8080");
  EXPECT_EQ(request.Accept, "text/*");
  EXPECT_EQ(request.AcceptCharSet, "utf-8");
  EXPECT_EQ(request.AcceptEncoding, "gzip");
  EXPECT_EQ(request.AcceptLanguage, "ru");
  EXPECT_EQ(request.From, "me@example.org");
  EXPECT_EQ(request.Referer, "http://a/");
  EXPECT_EQ(request.UserAgent, "Test/1.0");
  EXPECT_EQ(request.ContentType, "text/plain");
}

// A missing or unreadable bound reads as 0, and the two bounds are judged separately.
TEST_P(NetHTTPHeaderParse, RangeGivesItsBounds) {
  struct Case {
    const char* value;
    std::uint32_t start;
    std::uint32_t end;
  };
  // One bad bound does not spoil the other: "bytes=+7-8" gives 0 and 8, "bytes=1--5" gives 1 and
  // 0. In the list "bytes=0-1,5-9" the end is 0, not the 1 of its first range, while text after a
  // blank is ignored, so "bytes=7-8 extra" still gives 7 and 8. The last row sets the largest
  // 32-bit value beside the first that does not fit.
  const Case cases[] = {
      {"bytes=100-200", 100, 200},
      {"bytes=100-", 100, 0},
      {"bytes=-500", 0, 500},
      {"bytes=0-1,5-9", 0, 0},
      {"bytes=x-y", 0, 0},
      {"bytes=7-8 extra", 7, 8},
      // A bound is decimal digits within 32 bits: no sign, no hexadecimal, nothing wrapped.
      {"bytes=$20-0x10", 0, 0},
      {"bytes=1--5", 1, 0},
      {"bytes=+7-8", 0, 8},
      {"bytes=4294967295-4294967296", 4294967295u, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TNetHTTPRequestInfo request;
    // 11 and 12 appear in no row, so a bound that ParseHeaders leaves alone shows up as a failure.
    request.ContentRangeStart = 11;
    request.ContentRangeEnd = 12;
    SetLines(request, {std::string("Range: ") + c.value});
    request.ParseHeaders();
    EXPECT_EQ(request.ContentRangeStart, c.start);
    EXPECT_EQ(request.ContentRangeEnd, c.end);
  }
  // Without the header the fields keep their values.
  TNetHTTPRequestInfo request;
  // Here the old values must survive: the bounds are reset only when a Range header is there to be
  // read.
  request.ContentRangeStart = 11;
  request.ContentRangeEnd = 12;
  request.ParseHeaders();
  EXPECT_EQ(request.ContentRangeStart, 11u);
  EXPECT_EQ(request.ContentRangeEnd, 12u);
}

TEST_P(NetHTTPHeaderParse, ReadsTheResponseHeaders) {
  TNetHTTPResponse response(nullptr);
  // The challenge header comes twice, in different case and with another header between: both
  // values must be collected, in message order.
  SetLines(response, {"Location: http://a/b", "Server: S/1", "Proxy-Connection: close",
                      "Content-Range: bytes 0-499/1234", "WWW-Authenticate: Basic realm=\"a\"",
                      "Proxy-Authenticate: Basic realm=\"p\"", "www-authenticate: Digest x"});
  // Parsing replaces the challenge list; if it appended, "stale" would still stand first.
  response.WWWAuthenticate().Add("stale");
  response.ParseHeaders();
  EXPECT_EQ(response.Location, "http://a/b");
  EXPECT_EQ(response.Server, "S/1");
  EXPECT_EQ(response.ProxyConnection, "close");
  EXPECT_EQ(response.ContentRangeStart, 0u);
  EXPECT_EQ(response.ContentRangeEnd, 499u);
  EXPECT_EQ(response.WWWAuthenticate().Lines(),
            (std::vector<std::string>{"Basic realm=\"a\"", "Digest x"}));
  EXPECT_EQ(response.ProxyAuthenticate().Lines(), (std::vector<std::string>{"Basic realm=\"p\""}));
}

// Unlike the Range header of a request, Content-Range is taken whole or not at all: "bytes 5-y/10"
// gives 0 and 0, not 5 and 0.
TEST_P(NetHTTPHeaderParse, AContentRangeWithoutTwoNumbersLeavesBothFieldsZero) {
  struct Case {
    const char* value;
    std::uint32_t start;
    std::uint32_t end;
  };
  // The third row needs the full unsigned 32 bits for its bounds. In "bytes
  // 0-4294967296/5000000000" the end is one too large, which also discards the good start.
  const Case cases[] = {
      {"bytes 0-499/1234", 0, 499},
      {"bytes 500-999/*", 500, 999},
      {"bytes 3000000000-4000000000/4294967295", 3000000000u, 4000000000u},
      // An unsatisfiable range names no bounds (a 416 answer sends it).
      {"bytes */1000", 0, 0},
      {"bytes x-5/10", 0, 0},
      {"bytes 5-y/10", 0, 0},
      {"bytes -5-10/20", 0, 0},
      {"bytes 0-4294967296/5000000000", 0, 0},
      {"bytes", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TNetHTTPResponse response(nullptr);
    response.ContentRangeStart = 7;
    response.ContentRangeEnd = 8;
    // The tested header stands between two ordinary ones, so that a parser giving up on a bad
    // value would lose one of them.
    SetLines(response,
             {"Location: /l", std::string("Content-Range: ") + c.value, "Content-Length: 3"});
    EXPECT_NO_THROW(response.ParseHeaders());
    EXPECT_EQ(response.ContentRangeStart, c.start);
    EXPECT_EQ(response.ContentRangeEnd, c.end);
    // The rest of the message is read as usual.
    EXPECT_EQ(response.Location, "/l");
    EXPECT_EQ(response.ContentLength(), 3);
  }
}

// ---------------------------------------------------------------------------------
// ComposeHeaders

TEST_P(NetHTTPHeaderCompose, EntityHeadersInTheirOrderThenCustomLines) {
  TNetEntityHeaderInfo info;
  // Composing starts from an empty list, so this leftover line must be gone afterwards.
  info.HeaderLines().Add("Stale: x");
  // The fields are set in the reverse of the expected order, which shows that the order comes from
  // ComposeHeaders and not from the assignments.
  info.Pragma = "no-cache";
  info.CacheControl = "no-store";
  // Zero still gives a Content-Length line; only a length of -1 leaves it out.
  info.SetContentLength(0);
  info.ContentLanguage = "ru";
  info.ContentEncoding = "gzip";
  info.ContentVersion = "1";
  info.Connection = "close";
  info.CustomHeaders().Add("X-One: 1");
  info.CustomHeaders().Add(" folded");
  info.ComposeHeaders();
  EXPECT_EQ(Lines(info),
            (std::vector<std::string>{
                "Connection: close", "Content-Version: 1", "Content-Encoding: gzip",
                "Content-Language: ru", "Content-Type: text/html", "Content-Length: 0",
                "Cache-control: no-store", "Pragma: no-cache", "X-One: 1", " folded"}));
}

TEST_P(NetHTTPHeaderCompose, EmptyFieldsGiveNoLines) {
  TNetHTTPRequestInfo parsed;
  // A new record starts with the content type text/html. Parsing an empty message sets it to "",
  // and Assign hands that on, so the reply has nothing to write. Without this step a Content-Type
  // line would appear.
  parsed.ParseHeaders();  // no Content-Type in the request
  TNetResponseHeaderInfo reply;
  reply.Assign(&parsed);
  reply.ComposeHeaders();
  EXPECT_TRUE(Lines(reply).empty());
}

TEST_P(NetHTTPHeaderCompose, DatesRoundTripThroughTheirHeaders) {
  // The time is in whole seconds, since the header format has nothing finer, and it is taken as
  // local, so the trip through GMT and back must cancel the offset of the zone. Half a second of
  // tolerance allows for floating-point rounding but not for a lost second.
  TDateTime when = 0;
  ASSERT_TRUE(TryEncodeDate(2021, 3, 4, when));
  when += EncodeTime(5, 6, 7, 0);
  TNetHTTPResponse sent(nullptr);
  sent.Date = when;
  // One day later, so that mixing up the two headers would show.
  sent.Expires = when + 1;
  sent.ComposeHeaders();
  ASSERT_EQ(sent.HeaderLines().IndexOfHeader("Date"), 1);  // after Content-Type
  EXPECT_EQ(sent.HeaderLines().IndexOfHeader("Expires"), 2);

  TNetHTTPResponse received(nullptr);
  received.HeaderLines().Assign(sent.HeaderLines());
  received.ParseHeaders();
  EXPECT_NEAR(received.Date, when, kOneSecond / 2);
  EXPECT_NEAR(received.Expires, when + 1, kOneSecond / 2);

  TNetHTTPRequest request(nullptr);
  // The same field that a reply sends as Last-Modified leaves a request under the name
  // If-Modified-Since.
  request.LastModified = when;
  request.ComposeHeaders();
  std::string ifModifiedSince = request.HeaderLines().GetHeader("If-Modified-Since");
  EXPECT_NEAR(InternetDateToLocal(ifModifiedSince), when, kOneSecond / 2);
}

TEST_P(NetHTTPHeaderCompose, RequestHeadersFollowTheEntityHeaders) {
  TNetHTTPRequest request(nullptr);
  request.Host = "example.org";
  request.ProxyConnection = "keep-alive";
  request.AcceptCharSet = "utf-8";
  request.AcceptEncoding = "gzip";
  request.AcceptLanguage = "ru";
  request.From = "me@example.org";
  request.Referer = "http://r/";
  // A name and password alone give no authorization line: the full list below has none, as
  // BasicAuthentication is not set.
  request.Username = "user";
  request.Password = "secret";
  request.ComposeHeaders();
  EXPECT_EQ(Lines(request),
            (std::vector<std::string>{
                "Content-Type: text/html", "Proxy-Connection: keep-alive", "Host: example.org",
                "Accept: text/html, */*", "Accept-Charset: utf-8", "Accept-Encoding: gzip",
                "Accept-Language: ru", "From: me@example.org", "Referer: http://r/",
                "User-Agent: Mozilla/3.0 (compatible; Ostrel Library)"}));
}

// A bound of 0 counts as not set: {500, 0} leaves the end open, and {0, 0} writes no Range at all,
// for which GetHeader gives an empty text. With only the end set the start is written as 0, so {0,
// 500} becomes "bytes=0-500".
TEST_P(NetHTTPHeaderCompose, RangeNamesItsBounds) {
  struct Case {
    std::uint32_t start;
    std::uint32_t end;
    const char* range;
  };
  const Case cases[] = {
      {500, 0, "bytes=500-"},
      {0, 500, "bytes=0-500"},
      {100, 200, "bytes=100-200"},
      {3000000000u, 0, "bytes=3000000000-"},
      {0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    TNetHTTPRequest request(nullptr);
    request.ContentRangeStart = c.start;
    request.ContentRangeEnd = c.end;
    request.ComposeHeaders();
    EXPECT_EQ(request.HeaderLines().GetHeader("Range"), c.range);
  }
}

TEST_P(NetHTTPHeaderCompose, OwnRequestFieldsReplaceCustomLinesInPlace) {
  TNetHTTPRequest request(nullptr);
  request.CustomHeaders().Add("User-Agent: Custom/1");
  request.CustomHeaders().Add("X-Extra: e");
  // Emptying both defaults leaves just User-Agent to be written, so the list shows clearly where
  // it lands.
  request.ContentType = "";
  request.Accept = "";
  request.ComposeHeaders();
  EXPECT_EQ(Lines(request),
            (std::vector<std::string>{"User-Agent: Mozilla/3.0 (compatible; Ostrel Library)",
                                      "X-Extra: e"}));

  // The second run brings the custom value back. The replacement therefore happens in the composed
  // list only and must never write into CustomHeaders.
  request.UserAgent = "";
  request.ComposeHeaders();
  EXPECT_EQ(Lines(request), (std::vector<std::string>{"User-Agent: Custom/1", "X-Extra: e"}));
}

TEST_P(NetHTTPHeaderCompose, ServerReplyHeaders) {
  {
    SCOPED_TRACE("untouched record, connection to be closed");
    TNetHTTPResponseInfo reply(nullptr);
    // The choice decides the Connection line: true gives "close", false gives "keep-alive", and a
    // reply on which it was never made, as in the realm block, has no such line.
    reply.SetCloseAfterReply(true);
    reply.ComposeHeaders();
    EXPECT_EQ(Lines(reply),
              (std::vector<std::string>{"Connection: close", "Content-Type: text/html",
                                        "Server: Ostrel/1.0"}));
  }
  {
    SCOPED_TRACE("every reply header");
    TNetHTTPResponseInfo reply(nullptr);
    TDateTime when = 0;
    // A date without a time is local midnight, the value most likely to slip to a neighbouring day
    // if the offset were applied wrongly.
    ASSERT_TRUE(TryEncodeDate(2020, 1, 2, when));
    reply.SetCloseAfterReply(false);
    reply.SetContentLength(5);
    reply.Location = "/moved";
    reply.LastModified = when;
    reply.CustomHeaders().Add("Server: Custom");
    reply.ComposeHeaders();
    const std::vector<std::string> lines = Lines(reply);
    // Has to be an ASSERT: the indexing below would run past the end of a shorter vector.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Connection: keep-alive");
    EXPECT_EQ(lines[1], "Content-Type: text/html");
    EXPECT_EQ(lines[2], "Content-Length: 5");
    EXPECT_EQ(lines[3], "Server: Ostrel/1.0");  // replaced in place
    EXPECT_EQ(lines[4], "Location: /moved");
    // A search limited to position 0 tests for a prefix; the value itself is compared as a date
    // further down.
    EXPECT_EQ(lines[5].rfind("Last-Modified: ", 0), 0u);
    EXPECT_NEAR(InternetDateToLocal(reply.HeaderLines().GetHeader("Last-Modified")), when,
                kOneSecond / 2);
  }
  {
    SCOPED_TRACE("realm");
    TNetHTTPResponseInfo reply(nullptr);
    // Setting a realm turns the reply into a challenge, but only at composing time: ComposeHeaders
    // changes the status to 401 and fills in the body besides adding the header.
    reply.Realm = "abc";
    reply.ComposeHeaders();
    EXPECT_EQ(reply.StatusCode(), 401);
    EXPECT_EQ(reply.StatusText, "Unauthorized");
    EXPECT_EQ(Lines(reply),
              (std::vector<std::string>{"Content-Type: text/html", "Server: Ostrel/1.0",
                                        "WWW-Authenticate: Basic realm=\"abc\""}));
    EXPECT_EQ(reply.BodyText, "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>");
  }
  {
    SCOPED_TRACE("a long value stays on one line");
    TNetHTTPResponseInfo reply(nullptr);
    // The blank after 1501 characters offers a place to fold. The value must pass it by and stay
    // in the last line, where Location goes.
    const std::string longLocation = "/" + std::string(1500, 'a') + " " + std::string(10, 'b');
    reply.Location = longLocation;
    reply.ComposeHeaders();
    EXPECT_EQ(reply.HeaderLines().Strings(reply.HeaderLines().Count() - 1),
              "Location: " + longLocation);
  }
}

TEST_P(NetHTTPHeaderCompose, CustomLinesStayOneLineEachAndGoOutWithoutLineBreaks) {
  TNetHTTPRequest request(nullptr);
  request.CustomHeaders().Add("X-Custom: a\rX-Injected: 1");
  // The length is given because a C string would end at the NUL; the 10 characters count it and
  // the "c" behind it.
  request.CustomHeaders().Add(std::string("X-Nul: b\0c", 10));
  request.CustomHeaders().Add("X-After: d");
  request.ComposeHeaders();
  const TNetHeaderList& lines = request.HeaderLines();
  // The carriage return must not turn the rest of its line into a header of its own.
  EXPECT_EQ(lines.IndexOfHeader("X-Injected"), -1);
  EXPECT_EQ(lines.GetHeader("X-After"), "d");  // nothing after a NUL is lost
  // On the wire the carriage return and the NUL each become one blank, so both lines keep their
  // text and stay single lines.
  const std::string wire = lines.WireText();
  EXPECT_NE(wire.find("X-Custom: a X-Injected: 1\r\nX-Nul: b c\r\nX-After: d\r\n"),
            std::string::npos);
  EXPECT_EQ(wire.find('\0'), std::string::npos);
}

TEST_P(NetHTTPHeaderCompose, FoldedValuesNeverEndTheHeadEarly) {
  // A long Referer with a run of control bytes where the record's width makes a fold.
  TNetHTTPRequest request(nullptr);
  const std::string referer =
      "http://a/" + std::string(1000, 'p') + " " + std::string(40, '\x0b') + " tail";
  request.Referer = referer;
  request.ComposeHeaders();
  const TNetHeaderList& lines = request.HeaderLines();
  // A line of nothing but blanks could be taken for the empty line that ends the head, and the
  // headers after it would be lost. Each line must hold at least one other character.
  for (std::int32_t i = 0; i < lines.Count(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(lines.Strings(i).find_first_not_of(" \t"), std::string::npos);
  }
  // User-Agent is written after Referer, so it would be the one missing if the head ended early.
  EXPECT_EQ(lines.GetHeader("User-Agent"), kNetDefaultUserAgent);

  // Parsed on the other side and composed again, the same lines.
  TNetHTTPRequestInfo received;
  // Goes through the wire text, so line ends and unfolding are covered too, not just the list in
  // memory.
  received.HeaderLines().SetText(lines.WireText());
  received.ParseHeaders();
  EXPECT_EQ(received.Referer, referer);
  EXPECT_EQ(received.UserAgent, kNetDefaultUserAgent);
  TNetHTTPRequest again(nullptr);
  // Between requests Assign copies only the request fields. The lists still agree because the
  // remaining ones, such as the content type, have the same defaults on both sides.
  again.Assign(&received);
  again.ComposeHeaders();
  EXPECT_EQ(Lines(again), Lines(request));
}

TEST_P(NetHTTPHeaderCompose, LongValuesStayOnOneLine) {
  // Values with blanks and commas well beyond the record's fold width, in own fields and in
  // a custom header.
  std::string words;
  // Yields about 2400 characters with a possible folding point after each word, alternately behind
  // a comma and behind a plain blank.
  for (int i = 0; i < 300; ++i) {
    words += "part" + std::to_string(i) + (i % 2 == 0 ? ", " : " ");
  }
  // The last word is followed by a blank; it is removed so that the comparisons below do not
  // depend on how trailing blanks are treated.
  words = TrimRight(words);
  TNetHTTPRequest request(nullptr);
  request.Referer = "http://a/?q=" + words;
  request.UserAgent = words;
  request.AcceptLanguage = words;
  request.CustomHeaders().SetHeader("X-Long", words);
  request.ComposeHeaders();
  const TNetHeaderList& lines = request.HeaderLines();
  for (std::int32_t i = 0; i < lines.Count(); ++i) {
    SCOPED_TRACE(lines.Strings(i).substr(0, 20));
    // Stops before an empty line is indexed. A first character of blank or tab would mark the line
    // as a continuation of the one above.
    ASSERT_FALSE(lines.Strings(i).empty());
    EXPECT_NE(lines.Strings(i)[0], ' ');
    EXPECT_NE(lines.Strings(i)[0], '\t');
  }
  // Comparing whole lines also shows that no blank or comma was dropped or doubled.
  EXPECT_EQ(lines.Strings(lines.IndexOfHeader("Referer")), "Referer: http://a/?q=" + words);
  EXPECT_EQ(lines.Strings(lines.IndexOfHeader("User-Agent")), "User-Agent: " + words);
  EXPECT_EQ(lines.Strings(lines.IndexOfHeader("Accept-Language")), "Accept-Language: " + words);
  EXPECT_EQ(lines.Strings(lines.IndexOfHeader("X-Long")), "X-Long: " + words);
}

TEST_P(NetHTTPHeaderCompose, AFoldedCustomLineGoesOutUnfoldedAndAReplacedOneLeavesNoRest) {
  TNetHTTPRequest request(nullptr);
  request.CustomHeaders().Add("X-Folded: one");
  // A line that starts with a blank or tab continues the header above it, so these four entries
  // make up two headers.
  request.CustomHeaders().Add("\ttwo");
  request.CustomHeaders().Add("User-Agent: Custom/1");
  request.CustomHeaders().Add("  (old part)");
  // Replacing the custom User-Agent has to remove its continuation as well; left behind, "(old
  // part)" would attach itself to whatever line came before it.
  request.UserAgent = "Own/2";
  request.ComposeHeaders();
  const std::string wire = request.HeaderLines().WireText();
  // The line break and the tab together become one blank. The leading line break in the search
  // text makes sure that the match starts a line.
  EXPECT_NE(wire.find("\r\nX-Folded: one two\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\nUser-Agent: Own/2\r\n"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("old part"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("\r\n "), std::string::npos) << wire;
  EXPECT_EQ(wire.find("\r\n\t"), std::string::npos) << wire;
}

// ---------------------------------------------------------------------------------
// Assign

void FillEntity(TNetEntityHeaderInfo& AInfo, const std::string& ATag) {
  // Values differ from field to field and the tag marks the source, so a field copied into the
  // wrong place cannot go unnoticed. A field added to the entity copy rule belongs both here and
  // in ExpectEntityCopied.
  AInfo.HeaderLines().Add("X-Tag: " + ATag);
  AInfo.ContentEncoding = ATag + "-enc";
  AInfo.ContentLanguage = ATag + "-lang";
  AInfo.SetContentLength(123);
  AInfo.ContentRangeEnd = 9;
  AInfo.ContentRangeStart = 8;
  AInfo.ContentType = ATag + "/type";
  AInfo.ContentVersion = ATag + "-ver";
  AInfo.Date = 1000;
  AInfo.Expires = 2000;
  AInfo.LastModified = 3000;
  AInfo.CacheControl = ATag + "-cc";
  AInfo.Connection = ATag + "-conn";
  AInfo.Pragma = ATag + "-pragma";
  AInfo.CustomHeaders().Add("X-Custom: " + ATag);
}

// Expects a destination that was new before Assign: the fields that are not copied are checked
// against their empty starting values, not against earlier contents.
void ExpectEntityCopied(const TNetEntityHeaderInfo& ADest, const std::string& ATag) {
  EXPECT_EQ(ADest.HeaderLines().Lines(), (std::vector<std::string>{"X-Tag: " + ATag}));
  EXPECT_EQ(ADest.ContentEncoding, ATag + "-enc");
  EXPECT_EQ(ADest.ContentLanguage, ATag + "-lang");
  EXPECT_EQ(ADest.ContentLength(), 123);
  EXPECT_FALSE(ADest.ContentLengthKnown);  // the field only
  EXPECT_EQ(ADest.ContentRangeEnd, 9u);
  EXPECT_EQ(ADest.ContentRangeStart, 8u);
  EXPECT_EQ(ADest.ContentType, ATag + "/type");
  EXPECT_EQ(ADest.ContentVersion, ATag + "-ver");
  EXPECT_EQ(ADest.Date, 1000);
  EXPECT_EQ(ADest.Expires, 2000);
  EXPECT_EQ(ADest.LastModified, 3000);
  // Never copied.
  EXPECT_EQ(ADest.CacheControl, "");
  EXPECT_EQ(ADest.Connection, "");
  EXPECT_EQ(ADest.Pragma, "");
  EXPECT_TRUE(ADest.CustomHeaders().IsEmpty());
}

// Fills the entity fields along with the request fields, so that one source can show which of the
// two copy rules was applied.
void FillRequest(TNetRequestHeaderInfo& AInfo) {
  FillEntity(AInfo, "req");
  AInfo.Accept = "a";
  AInfo.AcceptCharSet = "cs";
  AInfo.AcceptEncoding = "enc";
  AInfo.AcceptLanguage = "lang";
  AInfo.From = "from";
  AInfo.Password = "pw";
  AInfo.Referer = "ref";
  AInfo.UserAgent = "ua";
  AInfo.Username = "user";
  AInfo.BasicAuthentication = true;
  AInfo.Host = "host";
  AInfo.ProxyConnection = "pc";
}

TEST_P(NetHTTPHeaderAssign, EntityFieldsBetweenAnyRecords) {
  TNetHTTPResponse source(nullptr);
  FillEntity(source, "resp");
  source.Location = "/l";
  TNetHTTPRequestInfo dest;
  // A reply copied into a request: the two have only the entity fields in common, so only those
  // may arrive.
  dest.Assign(&source);
  ExpectEntityCopied(dest, "resp");

  TNetHTTPResponseInfo reply(nullptr);
  reply.Assign(&source);
  EXPECT_EQ(reply.Location, "");  // response fields have no rule of their own
  EXPECT_EQ(reply.ContentType, "resp/type");
  EXPECT_FALSE(reply.HeaderLines().FoldOnWrite);  // the list keeps its own settings
}

TEST_P(NetHTTPHeaderAssign, BetweenRequestsOnlyTheRequestFields) {
  TNetHTTPRequestInfo source;
  FillRequest(source);
  TNetHTTPRequest dest(nullptr);
  // With a request on both sides the entity rule is not applied in addition but replaced: ten
  // request fields are copied, while Host, ProxyConnection and the entity fields keep what the
  // destination had.
  dest.Assign(&source);
  EXPECT_EQ(dest.Accept, "a");
  EXPECT_EQ(dest.AcceptCharSet, "cs");
  EXPECT_EQ(dest.AcceptEncoding, "enc");
  EXPECT_EQ(dest.AcceptLanguage, "lang");
  EXPECT_EQ(dest.From, "from");
  EXPECT_EQ(dest.Password, "pw");
  EXPECT_EQ(dest.Referer, "ref");
  EXPECT_EQ(dest.UserAgent, "ua");
  EXPECT_EQ(dest.Username, "user");
  EXPECT_TRUE(dest.BasicAuthentication);
  EXPECT_EQ(dest.Host, "");
  EXPECT_EQ(dest.ProxyConnection, "");
  // No entity field.
  EXPECT_TRUE(dest.HeaderLines().IsEmpty());
  // These are the values of a new record, not the "req/type" and 123 of the source.
  EXPECT_EQ(dest.ContentType, "text/html");
  EXPECT_EQ(dest.ContentLength(), -1);

  // Into a record that is not a request, the entity rule applies.
  TNetHTTPResponse response(nullptr);
  // The same source now gives the opposite result, since the kind of destination decides the rule
  // as well.
  response.Assign(&source);
  ExpectEntityCopied(response, "req");
}

TEST_P(NetHTTPHeaderAssign, ProxySettingsCopyTheFieldsOnly) {
  TNetProxyConnectionInfo source;
  source.SetProxyPort(3128);
  source.SetProxyServer("proxy");
  source.ProxyUsername = "u";
  source.ProxyPassword = "p";
  source.BasicAuthentication = true;
  TNetProxyConnectionInfo dest;
  dest.Assign(&source);
  EXPECT_EQ(dest.ProxyPort(), 3128);
  EXPECT_EQ(dest.ProxyServer(), "proxy");
  EXPECT_EQ(dest.ProxyUsername, "u");
  EXPECT_EQ(dest.ProxyPassword, "p");
  EXPECT_TRUE(dest.BasicAuthentication);
  // Copying the flag for basic authentication does not create an authentication object.
  EXPECT_EQ(dest.Authentication, nullptr);
}

// An unsupported pair raises EConvertError instead of quietly copying nothing. The message names
// the source first and then the destination, by their actual classes, and a null source appears as
// "nil".
TEST_P(NetHTTPHeaderAssign, OtherPairsFail) {
  TNetProxyConnectionInfo proxy;
  TNetHTTPRequest request(nullptr);
  TNetHTTPResponseInfo reply(nullptr);
  EXPECT_NET_RAISES(request.Assign(&proxy), EConvertError,
                    "Cannot assign a TNetProxyConnectionInfo to a TNetHTTPRequest");
  EXPECT_NET_RAISES(proxy.Assign(&reply), EConvertError,
                    "Cannot assign a TNetHTTPResponseInfo to a TNetProxyConnectionInfo");
  EXPECT_NET_RAISES(request.Assign(nullptr), EConvertError,
                    "Cannot assign a nil to a TNetHTTPRequest");
}

}  // namespace
