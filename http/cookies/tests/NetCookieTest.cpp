/*
 * Checks how cookies are read from header text, written back, matched to hosts and paths, and kept
 * in a collection. The parse tests feed a text to ParseCookie and compare the fields it leaves;
 * the compose tests go the other way, from fields to text. The matching tests run plain tables of
 * inputs and answers. The collection tests add a cookie first and hand it to StoreCookie
 * afterwards, since adding alone does not index it by domain. The tests share nothing but
 * constants: each builds its own cookies, so they can run in any order.
 */
#include "http/cookies/NetCookie.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "tests/support/NetAssert.h"
#include "util/NetGlobal.h"

namespace {

// Date-times here count in days, so a second is a fraction of a day: 3600 * kOneSecond is one
// hour, while a bare + 2 is two days.
constexpr double kOneSecond = 1.0 / kSecsPerDay;

// Real-world "Set-Cookie" values read by an RFC 2109 cookie (what the client makes for them).
struct ParseCase {
  const char* name;
  std::string text;
  std::string cookieName;
  std::string value;
  std::string path;
  std::string domain;
  // The expiry exactly as it was written in the text, not a normalised date. In this table a row
  // with an expiry expects cdRFC2109 and a row without one expects cdNetscape.
  std::string expires;
  bool secure;
  TNetCookieDialect dialect;
};

// The three date layouts that HTTP readers accept. They must stay above kParseCases, whose rows
// are built from them at start-up: objects in one file are initialised in the order they are
// defined, so a later string would still be unbuilt when used.
const std::string kRFC1123 = "Wed, 21 Oct 2037 07:28:00 GMT";
const std::string kRFC850 = "Sat, 05-Jul-2036 10:00:00 GMT";
const std::string kAsctime = "Sun Nov  6 08:49:37 2039";

// The name ends at the first equals sign, so "NID=511=abc" gives "NID" and "511=abc". Blanks are
// cut around the pieces when there is a semicolon: "  a=b  ;" gives "a" and "b", but " a=b " alone
// keeps both blanks. Text without an equals sign gives neither name nor value.
const ParseCase kParseCases[] = {
    {"session cookie with flags", "SID=31d4d96e407aad42; Path=/; Secure; HttpOnly", "SID",
     "31d4d96e407aad42", "/", "", "", true, TNetCookieDialect::cdNetscape},
    {"domain without a dot", "lang=en-US; Path=/; Domain=example.com", "lang", "en-US", "/",
     "example.com", "", false, TNetCookieDialect::cdNetscape},
    {"domain with a leading dot", "pref=1; domain=.example.com; path=/docs", "pref", "1", "/docs",
     ".example.com", "", false, TNetCookieDialect::cdNetscape},
    {"RFC 1123 expiry", "id=a3fWa; Expires=" + kRFC1123 + "; Secure", "id", "a3fWa", "", "",
     kRFC1123, true, TNetCookieDialect::cdRFC2109},
    {"RFC 850 expiry", "NID=511=abc; expires=" + kRFC850 + "; path=/; domain=.g.com; HttpOnly",
     "NID", "511=abc", "/", ".g.com", kRFC850, false, TNetCookieDialect::cdRFC2109},
    {"asctime expiry", "old=1; expires=" + kAsctime, "old", "1", "", "", kAsctime, false,
     TNetCookieDialect::cdRFC2109},
    {"quoted path", "q=1; path=\"/quoted/\"", "q", "1", "/quoted/", "", "", false,
     TNetCookieDialect::cdNetscape},
    {"a lone quote as path", "q=1; path=\"", "q", "1", "", "", "", false,
     TNetCookieDialect::cdNetscape},
    {"blanks around the pieces", "  a=b  ;   path=/x  ; secure  ", "a", "b", "/x", "", "", true,
     TNetCookieDialect::cdNetscape},
    {"first attribute of a name wins", "a=1; path=/first; PATH=/second", "a", "1", "/first", "", "",
     false, TNetCookieDialect::cdNetscape},
    {"secure with a value is no flag", "a=1; secure=yes", "a", "1", "", "", "", false,
     TNetCookieDialect::cdNetscape},
    {"no semicolon, not trimmed", " a=b ", " a", "b ", "", "", "", false,
     TNetCookieDialect::cdNetscape},
    {"no equals sign", "justaname", "", "", "", "", "", false, TNetCookieDialect::cdNetscape},
    {"empty value", "gone=; path=/", "gone", "", "/", "", "", false, TNetCookieDialect::cdNetscape},
};

TEST(NetCookieParse, RealWorldSetCookieLines) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    // A new cookie for each row, so that an attribute missing from one text cannot be hidden by a
    // value left from the row before.
    TNetCookieRFC2109 cookie;
    cookie.ParseCookie(c.text);
    EXPECT_EQ(cookie.SourceText, c.text);
    EXPECT_EQ(cookie.CookieName, c.cookieName);
    EXPECT_EQ(cookie.Value, c.value);
    EXPECT_EQ(cookie.Path, c.path);
    EXPECT_EQ(cookie.Domain, c.domain);
    EXPECT_EQ(cookie.Expires(), c.expires);
    EXPECT_EQ(cookie.Secure, c.secure);
    EXPECT_EQ(cookie.Dialect, c.dialect);
    // A lifetime comes from "max-age" only: what the expiry gave is replaced.
    EXPECT_EQ(cookie.MaxAge, -1);
  }
}

TEST(NetCookieParse, SameTextIsNotParsedAgain) {
  TNetCookieRFC2109 cookie;
  cookie.ParseCookie("a=1; path=/");
  // The changed path is the marker: had the second call parsed again, it would have put "/" back.
  // Code that edits a field therefore cannot restore it by parsing the same text.
  cookie.Path = "/changed";
  cookie.ParseCookie("a=1; path=/");
  EXPECT_EQ(cookie.Path, "/changed");
  // One trailing blank makes the text differ from SourceText, which is enough for a full parse.
  // The blank itself is trimmed, so the path is "/" and not "/ ".
  cookie.ParseCookie("a=1; path=/ ");
  EXPECT_EQ(cookie.Path, "/");
}

TEST(NetCookieParse, MaxAgeBecomesAnExpiryDate) {
  struct Case {
    const char* text;
    std::int64_t maxAge;  // before the expiry is worked out again from the date; -1: none
  };
  for (const Case& c : {Case{"a=1; max-age=60", 60}, Case{"a=1; Max-Age=0", 0},
                        Case{"a=1; max-age=2147483647", 2147483647}}) {
    SCOPED_TRACE(c.text);
    TNetCookieRFC2109 cookie;
    // Read before parsing, so the expiry can lie later than expected by the running time. The two
    // seconds of tolerance also cover the fraction of a second that the date text cannot hold.
    const TDateTime before = Now();
    cookie.ParseCookie(c.text);
    EXPECT_EQ(cookie.Dialect, TNetCookieDialect::cdNetscape);
    ASSERT_FALSE(cookie.Expires().empty());
    const TDateTime expires = InternetDateToLocal(cookie.Expires());
    EXPECT_NEAR(expires, before + c.maxAge * kOneSecond, 2 * kOneSecond);
    // Compared loosely because the lifetime has been worked out again from the written date: 60
    // may come back as 59.
    EXPECT_NEAR(static_cast<double>(cookie.MaxAge), static_cast<double>(c.maxAge), 2.0);
    // Written with "expires" and without "max-age".
    const std::string text = cookie.ComposeCookie();
    // The dialect is still cdNetscape here, and such a cookie writes its expiry. One that was
    // given an expiry in its text becomes cdRFC2109 and leaves it out when composed.
    EXPECT_NE(text.find("; expires="), std::string::npos) << text;
    EXPECT_EQ(text.find("max-age"), std::string::npos) << text;
  }
  // No lifetime, or one that is not a decimal number.
  for (const char* text : {"a=1", "a=1; max-age=", "a=1; max-age=abc", "a=1; max-age=0x10",
                           "a=1; max-age=99999999999999999999"}) {
    SCOPED_TRACE(text);
    TNetCookieRFC2109 cookie;
    // Bad lifetimes are dropped without raising. "0x10" is not read as hexadecimal 16, and the
    // twenty nines exceed the largest signed 64-bit number, 9223372036854775807, so they count as
    // no lifetime rather than being cut to fit.
    cookie.ParseCookie(text);
    EXPECT_EQ(cookie.MaxAge, -1);
    EXPECT_EQ(cookie.Expires(), "");
  }
}

TEST(NetCookieParse, AssignExpiresSetsTheLifetimeFromTheDate) {
  TNetCookieRFC2109 cookie;
  cookie.MaxAge = 500;
  cookie.AssignExpires("");
  EXPECT_EQ(cookie.MaxAge, 500);  // an empty text is not looked at
  const std::string inAnHour = FormatInternetDate(Now() + 3600 * kOneSecond);
  cookie.AssignExpires(inAnHour);
  EXPECT_EQ(cookie.Expires(), inAnHour);
  EXPECT_NEAR(static_cast<double>(cookie.MaxAge), 3600, 2.0);
  cookie.AssignExpires("garbage");
  // The text is stored even though it cannot be read, so a non-empty Expires() does not prove a
  // usable date. The negative lifetime is what shows it.
  EXPECT_EQ(cookie.Expires(), "garbage");
  EXPECT_LT(cookie.MaxAge, 0);  // an unparsable date reads as the start of the calendar
}

TEST(NetCookieParse, RFC2965Attributes) {
  struct Case {
    const char* name;
    std::string text;
    // The expected PortList. A missing port, or a quoted list with no number in it, gives the
    // default {80}; a value without both quotes does not touch the list, which is empty in a new
    // cookie.
    std::vector<std::int32_t> ports;
  };
  const Case cases[] = {
      {"no port", "a=1; Version=1", {80}},
      {"port flag without a value", "a=1; Port", {80}},
      {"two ports", "a=1; Port=\"80,8080\"", {80, 8080}},
      {"blanks between ports", "a=1; Port=\"80, 8080 ,443\"", {80, 8080, 443}},
      {"empty quoted list", "a=1; Port=\"\"", {80}},
      // A malformed list never fails the answer that carried it.
      {"a part that is not a number", "a=1; Port=\"80,abc,8080\"", {80, 8080}},
      {"nothing but words", "a=1; Port=\"http\"", {80}},
      {"unquoted value leaves the list", "a=1; Port=8080", {}},
      {"half-quoted value leaves the list", "a=1; Port=\"8080", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNetCookieRFC2965 cookie;
    cookie.ParseCookie(c.text);
    EXPECT_EQ(cookie.PortList, c.ports);
  }

  TNetCookieRFC2965 cookie;
  cookie.ParseCookie(
      "a=1; Comment=hi; CommentURL=\"http://x/why\"; Discard; Version=1; Port=\"81\"");
  EXPECT_EQ(cookie.Comment, "hi");
  // The quotes stay part of this value, unlike those of a quoted path, which are removed.
  EXPECT_EQ(cookie.CommentURL, "\"http://x/why\"");
  EXPECT_TRUE(cookie.Discard);
  EXPECT_EQ(cookie.Version, "1");
  EXPECT_EQ(cookie.Dialect, TNetCookieDialect::cdNetscape);  // no expiry given
  // A later text without a quoted list keeps the ports it had.
  cookie.ParseCookie("a=1; Port=81");
  EXPECT_EQ(cookie.PortList, std::vector<std::int32_t>{81});
}

// An index below the size replaces and an index equal to the size appends. Starting empty, index 0
// appends 80, index 1 appends 8080, and index 0 then replaces 80 with 81. With two ports held,
// index 3 would leave a gap and raises.
TEST(NetCookieParse, SetPortAtGrowsByOneAtMost) {
  TNetCookieRFC2965 cookie;
  cookie.SetPortAt(0, 80);
  cookie.SetPortAt(1, 8080);
  cookie.SetPortAt(0, 81);
  EXPECT_EQ(cookie.PortList, (std::vector<std::int32_t>{81, 8080}));
  EXPECT_NET_RAISES(cookie.SetPortAt(3, 1), ENetException, "Index out of range.");
  EXPECT_NET_RAISES(cookie.SetPortAt(-1, 1), ENetException, "Index out of range.");
  // The calls that raised must leave the list as it was.
  EXPECT_EQ(cookie.PortList.size(), 2u);
}

TEST(NetCookieCompose, AttributeTextsOfEachClass) {
  TNetNetscapeCookie netscape;
  // The attributes already stand in the order in which ComposeCookie writes them, so the text
  // comes back byte for byte.
  netscape.ParseCookie("n=v; path=/p; expires=" + kRFC1123 + "; domain=.d.com; secure");
  EXPECT_EQ(netscape.ComposeCookie(),
            "n=v; path=/p; expires=" + kRFC1123 + "; domain=.d.com; secure");
  EXPECT_EQ(netscape.ServerCookieText(), netscape.ComposeCookie());
  // A client sends back the name and value alone; the attributes are for the receiver of a
  // "Set-Cookie" line.
  EXPECT_EQ(netscape.ClientCookieText(), "n=v");

  // An RFC 2109 cookie with an expiry does not write it.
  TNetCookieRFC2109 rfc2109;
  rfc2109.ParseCookie("n=v; path=/p; expires=" + kRFC1123 + "; comment=c; version=1");
  EXPECT_EQ(rfc2109.Dialect, TNetCookieDialect::cdRFC2109);
  EXPECT_EQ(rfc2109.ComposeCookie(), "n=v; path=/p; comment=c; version=1");

  // A lifetime without an expiry is written as max-age.
  TNetCookieRFC2109 lifetime;
  lifetime.CookieName = "n";
  lifetime.Value = "v";
  // Zero is a real lifetime and is written. The value that means "none" is -1, so a test for a
  // positive number would lose this case.
  lifetime.MaxAge = 0;
  EXPECT_EQ(lifetime.ComposeCookie(), "n=v; max-age=0");

  // An empty value starts the text with nothing.
  TNetNetscapeCookie empty;
  empty.CookieName = "n";
  empty.Path = "/";
  empty.Secure = true;
  // The name is left out together with the empty value, so a composed text cannot carry the name
  // of such a cookie. Code that copies cookies through their text has to copy the name separately.
  EXPECT_EQ(empty.ComposeCookie(), "path=/; secure");
}

TEST(NetCookieCompose, ServerCookieWritesItsOwnExpiry) {
  TNetServerCookies cookies;
  TNetServerCookie* session = cookies.NewServerCookie();
  session->CookieName = "NETHTTPSESSIONID";
  session->Value = "ABCDEFGHIJKLMNO";
  session->Path = "/";
  EXPECT_EQ(session->Dialect, TNetCookieDialect::cdNetscape);
  // With the default of -1 the server text has no expiry, which makes it a session cookie.
  EXPECT_EQ(session->MaxAge, -1);
  EXPECT_EQ(session->ServerCookieText(), "NETHTTPSESSIONID=ABCDEFGHIJKLMNO; path=/");

  TNetServerCookie* timed = cookies.NewServerCookie();
  timed->CookieName = "t";
  timed->Value = "1";
  timed->Path = "/";
  timed->MaxAge = 3600;
  // Taken before the text is made, so the expected hour is counted from a moment no later than the
  // one used for the expiry.
  const TDateTime before = Now();
  const std::string text = timed->ServerCookieText();
  // The day has no leading zero and the date parts are joined by dashes, unlike in kRFC1123.
  // regex_match must cover the whole text, so a trailing "max-age" or other attribute would fail
  // the test.
  const std::regex layout(
      "t=1; path=/; expires=(Sun|Mon|Tue|Wed|Thu|Fri|Sat), [1-9][0-9]?-"
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  // The text is in GMT: read back as local time it lies an hour ahead.
  EXPECT_NEAR(InternetDateToLocal(timed->Expires()), before + 3600 * kOneSecond, 2 * kOneSecond);
}

// Host matching: the domain of a cookie against the host of a request or an answer.
TEST(NetCookieMatch, DomainMatching) {
  struct Case {
    const char* host;
    const char* domain;
    bool matches;
  };
  const Case cases[] = {
      {"bank.com", "bank.com", true},
      {"bank.com", ".bank.com", true},  // the host itself, with a leading dot
      {"www.bank.com", ".bank.com", true},
      {"www.bank.com", "bank.com", true},
      {"a.b.bank.com", ".bank.com", true},
      {"WWW.Bank.COM", ".bank.com", true},
      {"mybank.com", "bank.com", false},
      {"mybank.com", ".bank.com", false},
      {"bank.com.evil.net", "bank.com", false},
      {"bank.com", "www.bank.com", false},
      {"bank.com", "..bank.com", false},  // only one dot is ignored
      {"bank.com", "", false},
      {"bank.com", ".", false},
      {"", "bank.com", false},
      {"192.168.1.20", "192.168.1.20", true},
      {"192.168.1.20", ".192.168.1.20", true},
      {"192.168.1.20", "168.1.20", false},
      {"192.168.1.20", ".1.20", false},
      {"::1", "::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.domain);
    EXPECT_EQ(CookieDomainMatches(c.host, c.domain), c.matches);
    TNetNetscapeCookie cookie;
    cookie.Domain = c.domain;
    // The method must agree with the free function for the same domain, so both are checked
    // against one table.
    EXPECT_EQ(cookie.MatchesHost(c.host), c.matches);
  }
}

// The path is cut at its last slash: "/a/b/page.html" gives "/a/b". When that slash is the first
// character, as in "/page", the root "/" remains; an empty path or one that does not begin with a
// slash gives "/" too.
TEST(NetCookieMatch, DefaultPathIsTheRequestDirectory) {
  struct Case {
    const char* requestPath;
    const char* path;
  };
  for (const Case& c :
       {Case{"/a/b/page.html", "/a/b"}, Case{"/a/b/", "/a/b"}, Case{"/a/", "/a"},
        Case{"/page", "/"}, Case{"/", "/"}, Case{"", "/"}, Case{"relative/x", "/"}}) {
    SCOPED_TRACE(c.requestPath);
    EXPECT_EQ(DefaultCookiePath(c.requestPath), c.path);
  }
}

TEST(NetCookies, CollectionOperations) {
  TNetCookies cookies;
  TNetCookieRFC2109* a = cookies.AddFromText("SID=1");
  TNetCookieRFC2965* b = cookies.NewCookie2965();
  b->CookieName = "other";
  TNetCookieRFC2109* c = cookies.AddFromText("sid=3; path=/");
  EXPECT_EQ(cookies.Count(), 3);
  EXPECT_EQ(cookies.CookieAt(1), b);
  EXPECT_NET_RAISES(cookies.CookieAt(3), EListError, "List index out of bounds (3)");

  // The server's way of finding every session cookie.
  EXPECT_EQ(cookies.FindCookieIndex(0, "SID"), 0);
  // The search begins at the given index and ignores letter case: from 1 it passes "other" and
  // finds "sid" at 2. A caller can go on from the found index plus one, because a start at or past
  // the count returns -1 instead of raising.
  EXPECT_EQ(cookies.FindCookieIndex(1, "SID"), 2);
  EXPECT_EQ(cookies.FindCookieIndex(3, "SID"), -1);
  EXPECT_EQ(cookies.FindCookieIndex(9, "SID"), -1);
  EXPECT_EQ(cookies.FindCookieIndex(0, "none"), -1);

  // AddFromText keeps the cookies out of the index.
  {
    // The block ends the guard's life before a cookie is deleted below.
    TNetCookieIndexGuard guard(cookies, false);
    EXPECT_EQ(guard.Index().Count(), 0);
  }
  // A deleted cookie leaves its collection by itself and those behind it move down, so c goes from
  // index 2 to 1. Indexes held across a delete are no longer right.
  delete a;
  EXPECT_EQ(cookies.Count(), 2);
  EXPECT_EQ(cookies.CookieAt(1), c);
}

TEST(NetCookies, StoringByDomainAndName) {
  TNetCookies cookies;
  TNetCookieRFC2109* first = cookies.AddFromText("SID=old; path=/; domain=.b.c");
  // Storing files the added cookie under its domain, where later cookies of the same domain and
  // name will find it.
  cookies.StoreCookie(first);
  TNetCookieRFC2109* other = cookies.AddFromText("lang=ru; path=/; domain=.b.c");
  cookies.StoreCookie(other);

  // Same domain and name, letter case aside: the stored cookie takes the new content, keeps
  // its place, and the new cookie is freed.
  const TDateTime future = Now() + 2;
  const std::string expires = FormatInternetDate(future);
  TNetCookieRFC2109* update =
      cookies.AddFromText("sid=new; path=/x; domain=.B.C; expires=" + expires);
  // The collection held three cookies before this call and holds two after it. The update pointer
  // must not be used again; first is the object that lives on.
  cookies.StoreCookie(update);
  ASSERT_EQ(cookies.Count(), 2);
  EXPECT_EQ(cookies.CookieAt(0), first);
  EXPECT_EQ(first->CookieName, "sid");
  EXPECT_EQ(first->Value, "new");
  EXPECT_EQ(first->Path, "/x");
  // The update keeps its expiry.
  EXPECT_EQ(first->Expires(), expires);

  {
    TNetCookieIndexGuard guard(cookies, false);
    // ".b.c" and ".B.C" share one domain list, so the index holds a single list with two cookies.
    ASSERT_EQ(guard.Index().Count(), 1);
    const TNetCookieList* domainList = guard.Index().ListAt(0);
    ASSERT_EQ(domainList->Count(), 2);
    EXPECT_EQ(domainList->CookieAt(0), first);
    EXPECT_EQ(domainList->CookieAt(1), other);
  }

  // An update without a value keeps the cookie's name (its composed text has no "name=").
  cookies.StoreCookie(cookies.AddFromText("SID=; path=/; domain=.b.c"));
  EXPECT_EQ(first->CookieName, "SID");
  EXPECT_EQ(first->Value, "");
  EXPECT_EQ(first->Path, "/");
  EXPECT_EQ(first->Domain, ".b.c");
  // The update had no expiry, so the earlier one is cleared: the content is replaced as a whole,
  // not merged.
  EXPECT_EQ(first->Expires(), "");

  // Freeing a stored cookie takes its own entry out of the index, and only that one.
  delete first;
  {
    TNetCookieIndexGuard guard(cookies, false);
    const TNetCookieList* domainList = guard.Index().ListAt(0);
    ASSERT_EQ(domainList->Count(), 1);
    EXPECT_EQ(domainList->CookieAt(0), other);
  }
}

TEST(NetCookies, AssignTakesOverEveryField) {
  TNetCookieRFC2965 source;
  // The empty value is deliberate: the composed text then lacks the name, so "a" in the target
  // shows that the name was copied as a field.
  source.ParseCookie(
      "a=; path=/p; domain=d.com; secure; version=1; comment=c; Port=\"81,82\"; "
      "CommentURL=u; Discard; expires=" +
      kRFC1123);
  // Set by hand to a number that does not follow from the expiry. Finding 77 in the target shows
  // that the lifetime was copied and not worked out again from the date.
  source.MaxAge = 77;
  TNetCookieRFC2965 target;
  target.Assign(&source);
  // The target's source text is the server text of the source, not the text the source was parsed
  // from.
  EXPECT_EQ(target.SourceText, source.ServerCookieText());
  EXPECT_EQ(target.CookieName, "a");
  EXPECT_EQ(target.Value, "");
  EXPECT_EQ(target.Path, "/p");
  EXPECT_EQ(target.Domain, "d.com");
  EXPECT_TRUE(target.Secure);
  EXPECT_EQ(target.Expires(), kRFC1123);
  EXPECT_EQ(target.MaxAge, 77);
  EXPECT_EQ(target.Version, "1");
  EXPECT_EQ(target.Comment, "c");
  EXPECT_EQ(target.CommentURL, "u");
  EXPECT_TRUE(target.Discard);
  EXPECT_EQ(target.PortList, (std::vector<std::int32_t>{81, 82}));
  EXPECT_EQ(target.Dialect, source.Dialect);
}

TEST(NetCookies, AssignTakesOnlyCookiesOfRFC2109AndLater) {
  TNetCookieRFC2109 source;
  source.ParseCookie("a=1; path=/p; domain=d.com; secure; version=1");
  // Parsing without an expiry gives cdNetscape, so this different value shows that the dialect is
  // copied too.
  source.Dialect = TNetCookieDialect::cdRFC2965;
  TNetNetscapeCookie target;
  target.Assign(&source);
  EXPECT_EQ(target.CookieName, "a");
  EXPECT_EQ(target.Path, "/p");
  EXPECT_EQ(target.Domain, "d.com");
  EXPECT_TRUE(target.Secure);
  EXPECT_EQ(target.Dialect, TNetCookieDialect::cdRFC2965);

  // The class of the source decides, not that of the target. A plain Netscape source is passed
  // over without raising, so the target keeps the "a" it took before.
  TNetNetscapeCookie netscape;
  netscape.ParseCookie("b=2");
  target.Assign(&netscape);  // ignored
  EXPECT_EQ(target.CookieName, "a");
}

}  // namespace
