#include "relay/handler/RelayHeaderPolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/client/NetHTTP.h"
#include "http/messages/NetHTTPHeaderInfo.h"

namespace {

std::vector<std::string> Lines(const TNetHeaderList& AList) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(AList.Count()));
  for (std::int32_t i = 0; i < AList.Count(); ++i) {
    lines.push_back(AList[i]);
  }
  return lines;
}

TEST(RelayHeaderPolicy, TheBrowsersEndToEndHeadersPassAndWhatIdentifiesTheUserDoesNot) {
  TNetHTTPRequestInfo browser;
  for (const char* line : {
           "Host: 127.0.0.1:8888",
           "Connection: keep-alive, X-Hop",
           "X-Hop: for the next hop only",
           "Connection: X-Second-Hop",
           "X-Second-Hop: named by a second Connection line",
           "Keep-Alive: timeout=5",
           "User-Agent: the browser's own",
           "Accept: application/json",
           "Accept-Language: ru-RU",
           "Accept-Encoding: gzip, br",
           "Referer: http://127.0.0.1:8888/page",
           "Origin: http://127.0.0.1:8888",
           "Cookie: session=the browser's",
           "DNT: 1",
           "Sec-GPC: 1",
           "Sec-CH-UA-Platform: \"Linux\"",
           "X-Forwarded-For: 10.0.0.7",
           "Forwarded: for=10.0.0.7",
           "Via: 1.1 office-proxy",
           "Authorization: Bearer abc.def",
           "If-None-Match: \"v1\"",
           "Range: bytes=0-9",
           "X-CSRF-Token: t0k3n",
           "X-Debug-Back: http://127.0.0.1:8888/x",
           "Content-Type: application/json",
           "Content-Length: 2",
           "Transfer-Encoding: chunked",
           "TE: trailers",
           "Upgrade: h2c",
           "Expect: 100-continue",
           "Proxy-Authorization: Basic c2VjcmV0",
       }) {
    browser.HeaderLines().Add(line);
  }
  TNetHTTPRequest sent;
  sent.CustomHeaders().Add("X-Stale: from an earlier request");
  sent.Accept = sent.Host = "stale";
  TRelayRequestValues values;
  values.UserAgent = "Identity/1";
  values.Referer = "http://target.test/page";
  values.Origin = "http://target.test";
  values.RelayHost = "127.0.0.1:8888";
  values.Confined = true;
  PrepareTargetRequest(browser, values, sent);
  EXPECT_EQ(Lines(sent.CustomHeaders()), (std::vector<std::string>{
                                             "User-Agent: Identity/1",
                                             "Accept: application/json",
                                             "Accept-Language: ru-RU",
                                             "Accept-Encoding: gzip, br",
                                             "Referer: http://target.test/page",
                                             "Origin: http://target.test",
                                             "Authorization: Bearer abc.def",
                                             "If-None-Match: \"v1\"",
                                             "Range: bytes=0-9",
                                             "X-CSRF-Token: t0k3n",
                                             "Content-Type: application/json",
                                         }));
  // Nothing typed is left to compose a second line from.
  EXPECT_EQ(sent.Accept, "");
  EXPECT_EQ(sent.Host, "");

  // A configured language replaces the browser's; one is added when the browser sent none,
  // and so is the identity's User-Agent.
  TNetHTTPRequestInfo bare;
  bare.HeaderLines().Add("Host: 127.0.0.1:8888");
  values.AcceptLanguage = "en-US,en;q=0.5";
  values.Confined = false;
  PrepareTargetRequest(bare, values, sent);
  EXPECT_EQ(
      Lines(sent.CustomHeaders()),
      (std::vector<std::string>{"User-Agent: Identity/1", "Accept-Language: en-US,en;q=0.5"}));
}

TEST(RelayHeaderPolicy, TheTargetsEndToEndHeadersPassAndWhatLeadsToTheSiteDoesNot) {
  TNetHTTPResponse target;
  for (const char* line : {
           "Server: site/1",
           "Content-Type: text/css",
           "Content-Length: 120",
           "Content-Encoding: gzip",
           "Connection: close, X-Hop",
           "X-Hop: for the next hop only",
           "Transfer-Encoding: chunked",
           "ETag: \"v1\"",
           "Last-Modified: Mon, 04 Jan 2027 08:00:00 GMT",
           "Cache-Control: max-age=60",
           "Vary: Accept-Encoding",
           "Content-Disposition: attachment; filename=\"a.css\"",
           "X-WP-Total: 3",
           "Set-Cookie: session=1",
           "Strict-Transport-Security: max-age=31536000",
           "Alt-Svc: h3=\":443\"",
           "Public-Key-Pins: pin-sha256=\"x\"",
           "Report-To: {\"url\":\"https://target.test/r\"}",
           "Reporting-Endpoints: main=\"https://target.test/r\"",
           "NEL: {\"report_to\":\"main\"}",
           "Content-Security-Policy-Report-Only: default-src 'self'",
           "Location: http://target.test/next?x=1",
           "Content-Location: https://elsewhere.test/a",
           "Link: <http://target.test/s.css>; rel=preload, <https://cdn.test/f.woff>; rel=preload",
           "Refresh: 5; url=http://target.test/later",
           "Content-Security-Policy: default-src http://target.test cdn.test; report-uri /csp",
           "Referrer-Policy: unsafe-url",
       }) {
    target.HeaderLines().Add(line);
  }
  target.ParseHeaders();
  TRelayAnswerValues values;
  values.Target = TRelayOrigin{false, "target.test", 80};
  values.RequestPath = "/dir/page";
  values.BodyLength = 120;
  values.Confined = true;

  TNetHTTPResponseInfo reply(nullptr);
  PassAnswerHeaders(target, values, reply);
  EXPECT_EQ(Lines(reply.CustomHeaders()),
            (std::vector<std::string>{
                "Server: site/1",
                "Content-Type: text/css",
                "ETag: \"v1\"",
                "Last-Modified: Mon, 04 Jan 2027 08:00:00 GMT",
                "Cache-Control: max-age=60",
                "Vary: Accept-Encoding",
                "Content-Disposition: attachment; filename=\"a.css\"",
                "X-WP-Total: 3",
                "Location: /next?x=1",
                "Link: </s.css>; rel=preload, <https://cdn.test/f.woff>; rel=preload",
                "Refresh: 5; url=/later",
                "Content-Security-Policy: default-src 'self' cdn.test",
            }));
  EXPECT_EQ(reply.ContentEncoding, "gzip");
  EXPECT_EQ(reply.ContentLength(), 120);

  // A body that the relay rewrites has neither the target's coding nor its length; one
  // that does not come has no type either; the site's Referrer-Policy holds when the relay
  // sets none of its own.
  struct TCase {
    const char* Name;
    bool Rewritten, WithBody, Confined;
    bool HasType, HasReferrerPolicy;
    const char* Coding;
    std::int64_t Length;
  };
  const TCase cases[] = {
      {"rewritten", true, true, true, true, false, "", -1},
      {"no body", false, false, true, false, false, "", -1},
      {"not confined", false, true, false, true, true, "gzip", 120},
  };
  for (const TCase& c : cases) {
    TNetHTTPResponseInfo other(nullptr);
    values.BodyRewritten = c.Rewritten;
    values.WithBody = c.WithBody;
    values.Confined = c.Confined;
    PassAnswerHeaders(target, values, other);
    EXPECT_EQ(other.CustomHeaders().IndexOfHeader("Content-Type") >= 0, c.HasType) << c.Name;
    EXPECT_EQ(other.CustomHeaders().IndexOfHeader("Referrer-Policy") >= 0, c.HasReferrerPolicy)
        << c.Name;
    EXPECT_EQ(other.ContentEncoding, c.Coding) << c.Name;
    EXPECT_EQ(other.ContentLength(), c.Length) << c.Name;
  }
}

// A control byte of a header value (other than TAB) reaches neither side: it is a blank,
// whichever way the header goes and whether it is passed as it came or relocated.
TEST(RelayHeaderPolicy, ControlBytesInHeaderValuesBecomeBlanksBothWays) {
  using namespace std::string_literals;
  const std::string dirty = "a\0b\x01"s + "c\x1b[31md\x7f" + "e\tf";
  const std::string clean = "a b c [31md e\tf";

  TNetHTTPResponseInfo target(nullptr);
  target.HeaderLines().Add("X-Note: " + dirty);
  target.HeaderLines().Add("Location: /a\0b\x01"s + "c\x1b[31md");
  target.HeaderLines().Add("Content-Security-Policy: default-src 'self'\x1b");
  TRelayAnswerValues answer;
  answer.Target = TRelayOrigin{false, "target.test", 80};
  answer.RequestPath = "/";
  TNetHTTPResponseInfo reply(nullptr);
  PassAnswerHeaders(target, answer, reply);
  EXPECT_EQ(Lines(reply.CustomHeaders()),
            (std::vector<std::string>{"X-Note: " + clean, "Location: /a b c [31md",
                                      "Content-Security-Policy: default-src 'self'"}));

  TNetHTTPRequestInfo browser;
  browser.HeaderLines().Add("X-Note: " + dirty);
  browser.HeaderLines().Add("Accept-Language: ru\x1b[2J");
  TRelayRequestValues request;
  TNetHTTPRequest sent;
  PrepareTargetRequest(browser, request, sent);
  EXPECT_EQ(Lines(sent.CustomHeaders()),
            (std::vector<std::string>{"X-Note: " + clean, "Accept-Language: ru [2J"}));
}

// A line whose name is not a token is no header: it goes neither to the target nor to the
// browser, where the next hop might read it as another header or as the end of the head.
TEST(RelayHeaderPolicy, ALineWhoseNameIsNoTokenGoesNowhere) {
  const char* const lines[] = {
      "X-Before: 1", "Conte\376\377\377\377ength: 0", "User,Agent: b", "Refer8/Refere: x",
      "Se\tx: 2",    "HTTP/1.1 302 Found: x",         "X-After : 3",   ": no name",
  };
  const std::vector<std::string> want{"X-Before: 1", "X-After: 3"};

  TNetHTTPResponse target;
  TNetHTTPRequestInfo browser;
  browser.HeaderLines().Add("Host: 127.0.0.1:8888");
  for (const char* line : lines) {
    target.HeaderLines().Add(line);
    browser.HeaderLines().Add(line);
  }
  target.ParseHeaders();
  TRelayAnswerValues answer;
  TNetHTTPResponseInfo reply(nullptr);
  PassAnswerHeaders(target, answer, reply);
  EXPECT_EQ(Lines(reply.CustomHeaders()), want);

  TNetHTTPRequest sent;
  TRelayRequestValues request;
  request.RelayHost = "127.0.0.1:8888";
  PrepareTargetRequest(browser, request, sent);
  std::vector<std::string> passed = Lines(sent.CustomHeaders());
  std::erase_if(passed,
                [](const std::string& ALine) { return ALine.rfind("User-Agent:", 0) == 0; });
  EXPECT_EQ(passed, want);
}

TEST(RelayHeaderPolicy, URLHeadersLeadToTheRelayOrNowhere) {
  const TRelayOrigin target{true, "Target.test", 443};
  struct TCase {
    const char* Name;
    const char* Value;
    std::optional<std::string> Want;
  };
  const TCase cases[] = {
      {"Location", "https://target.test:443/a?b", "/a?b"},
      {"Location", "//TARGET.test/a", "/a"},
      {"Location", "next", "/dir/next"},
      {"Location", "https://other.test/a", std::nullopt},
      {"Content-Location", "http://target.test/a", std::nullopt},  // another scheme
      {"Refresh", "0;URL='https://target.test/x'", "0;URL=/x"},
      {"Refresh", "10", "10"},
      {"Refresh", "1; url=https://other.test/", std::nullopt},
      {"Link", "<https://target.test/a>; rel=next, <b>; rel=prev",
       "</a>; rel=next, </dir/b>; rel=prev"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(RelocatedHeaderValue(c.Name, c.Value, target, "/dir/page"), c.Want)
        << c.Name << ": " << c.Value;
  }
}

TEST(RelayHeaderPolicy, TheSitesPolicyKeepsItsRulesWithoutItsReports) {
  const TRelayOrigin target{false, "target.test", 8080};
  EXPECT_EQ(RelayedSitePolicy("script-src 'self' http://target.test:8080 https://cdn.test; "
                              "report-uri https://target.test/r; img-src http://TARGET.test:8080/ "
                              "data:;report-to main",
                              target),
            "script-src 'self' 'self' https://cdn.test; img-src 'self' data:");
  EXPECT_EQ(RelayedSitePolicy("report-uri /r", target), "");
}

TEST(RelayHeaderPolicy, EveryRowIsForOneDirectionsExceptionsAndConnectionListsMore) {
  EXPECT_EQ(RelayHeaderRule(RelayRequestHeaders(), "sec-ch-ua", ""),
            TRelayHeaderRule::hrIdentifying);
  EXPECT_EQ(RelayHeaderRule(RelayRequestHeaders(), "X-Forwarded-Host", ""),
            TRelayHeaderRule::hrIdentifying);
  EXPECT_EQ(RelayHeaderRule(RelayRequestHeaders(), "X-Forwarded", ""), TRelayHeaderRule::hrPass);
  EXPECT_EQ(RelayHeaderRule(RelayRequestHeaders(), "X-Token", "close , x-token"),
            TRelayHeaderRule::hrHopByHop);
  EXPECT_EQ(RelayHeaderRule(RelayAnswerHeaders(), "ETag", "close"), TRelayHeaderRule::hrPass);
  EXPECT_EQ(RelayHeaderRule(RelayAnswerHeaders(), "nel", ""), TRelayHeaderRule::hrDirect);
}

}  // namespace

namespace {

// The cookies a page under an origin name gets of the site's: the readable ones, for the
// name alone.
TEST(RelayHeaderPolicy, APageGetsTheSitesReadableCookiesForItsNameAlone) {
  struct TCase {
    const char* SetCookie;
    bool FromSecureOrigin;
    const char* Page;  // nullptr: none
  };
  const TCase cases[] = {
      {"csrftoken=abc; Path=/", false, "csrftoken=abc; Path=/"},
      {"csrftoken=abc; Domain=.site.test; Path=/app; Max-Age=60", false,
       "csrftoken=abc; Path=/app; Max-Age=60"},
      {"a=1; expires=Wed, 09 Jun 2027 10:18:14 GMT; SameSite=Lax", false,
       "a=1; expires=Wed, 09 Jun 2027 10:18:14 GMT; SameSite=Lax"},
      {"a=1; Secure; SameSite=None; Partitioned; Priority=High", true,
       "a=1; Secure; SameSite=None"},
      {"__Host-a=1; Secure; Path=/", true, "__Host-a=1; Secure; Path=/"},
      {"sessionid=s1; HttpOnly; Path=/", false, nullptr},
      {"sessionid=s1; path=/; httponly", true, nullptr},
      {"a=1; Secure", false, nullptr},  // a browser takes none of these from http
      {"__Secure-a=1", false, nullptr},
      {"__host-a=1; Path=/", false, nullptr},
      {"=1", false, nullptr},
      {"novalue", false, nullptr},
      {"empty=", false, "empty="},
  };
  for (const TCase& c : cases) {
    const std::optional<std::string> page = PageCookie(c.SetCookie, c.FromSecureOrigin);
    ASSERT_EQ(page.has_value(), c.Page != nullptr) << c.SetCookie;
    if (page) {
      EXPECT_EQ(*page, c.Page) << c.SetCookie;
    }
  }
}

}  // namespace
