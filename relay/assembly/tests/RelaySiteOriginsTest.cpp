// The site's other origins on loopback: two targets on 127.0.0.1 on two ports are two
// origins of one site (an IP address is a site of its own on any port), each relayed under
// its own name with the one pool of clients; an origin of another site is relayed only when
// it is listed, and stays blocked otherwise, each blocked load reported to the relay.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/assembly/tests/RelayEndToEndSupport.h"
#include "tests/support/Eventually.h"

namespace {

std::string Get(const TRunningRelay& ARelay, const std::string& AHost, const std::string& APath,
                const std::string& AExtra = "") {
  return RawExchange(ARelay.Relay.ListeningPort(),
                     Closing("GET " + APath + " HTTP/1.1\r\nHost: " + AHost + "\r\n" + AExtra +
                             "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: no-cors\r\n"
                             "Sec-Fetch-Dest: document\r\n\r\n"));
}

TRelayOrigin Loopback(std::int32_t APort, const char* AHost = "127.0.0.1") {
  TRelayOrigin origin;
  origin.Host = AHost;
  origin.Port = APort;
  return origin;
}

// The page of the target names its own origin, a sibling origin of the site (the CDN), and
// an origin of another site; the CDN answers with its own name in the body.
class RelaySiteOrigins : public ::testing::Test {
 protected:
  RelaySiteOrigins()
      : FCdn([](const std::string& AHead, int) { return Page("cdn " + TargetOf(AHead)); }),
        FOther([](const std::string& AHead, int) { return Page("other " + TargetOf(AHead)); }),
        FApp([this](const std::string& AHead, int) {
          const std::string cdn = "http://127.0.0.1:" + std::to_string(FCdn.Port());
          const std::string other = "http://localhost:" + std::to_string(FOther.Port());
          const std::string self = "http://127.0.0.1:" + std::to_string(FApp.Port());
          if (TargetOf(AHead) == "/moved") {
            return TTargetReply{"HTTP/1.1 302 Found\r\nLocation: " + cdn +
                                "/there\r\nContent-Length: 0\r\n\r\n"};
          }
          const std::string body = "<a href=\"" + self + "/next\">n</a><img src=\"" + cdn +
                                   "/pic.png\"><script src=\"" + other + "/x.js\"></script>";
          return TTargetReply{
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Security-Policy: img-src " +
              cdn + " 'self'\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body};
        }),
        FRelay(FApp.Port()) {}

  std::string NameOf(const TRelayOrigin& AOrigin) const {
    return FRelay.Relay.OriginNames()->Name(AOrigin).value_or("(none)") + ":" +
           std::to_string(FRelay.Relay.ListeningPort());
  }

  TScriptedTarget FCdn;
  TScriptedTarget FOther;
  TScriptedTarget FApp;
  TRunningRelay FRelay;
};

TEST_F(RelaySiteOrigins, ASiblingOriginIsRelayedUnderItsOwnNameAndAnotherSiteIsNot) {
  FRelay.Relay.SetClientCount(1);  // one client, its kept connection moving between origins
  ASSERT_TRUE(FRelay.Start());
  const std::string app = NameOf(Loopback(FApp.Port()));
  const std::string cdn = NameOf(Loopback(FCdn.Port()));
  const std::string other = "http://localhost:" + std::to_string(FOther.Port());

  const std::string page = Get(FRelay, app, "/index.html");
  // The page script first, then the page with the sibling's URL on its name.
  const std::string body = BodyOf(page);
  EXPECT_EQ(body.rfind("<script>", 0), 0U) << body.substr(0, 100);
  const std::size_t scriptEnd = body.find("</script>");
  ASSERT_NE(scriptEnd, std::string::npos);
  EXPECT_EQ(body.substr(scriptEnd + 9), "<a href=\"/next\">n</a><img src=\"http://" + cdn +
                                            "/pic.png\"><script src=\"" + other +
                                            "/x.js\"></script>");
  // The site's own policy names the sibling by its name; the relay's allows the identity's
  // names and has blocked loads reported.
  const std::string identity = FRelay.Relay.OriginNames()->Identity();
  const std::string port = std::to_string(FRelay.Relay.ListeningPort());
  EXPECT_NE(page.find("Content-Security-Policy: img-src http://" + cdn + " 'self'\r\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'self' http://*." + identity +
                      ".localhost:" + port + " ws://*." + identity + ".localhost:" + port +
                      " 'unsafe-inline'"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("; report-uri /.ostrel/csp-report\r\n"), std::string::npos) << page;

  // The two origins in turn through the one client: each answer from its own origin.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(BodyOf(Get(FRelay, cdn, "/pic.png")), "cdn /pic.png");
    EXPECT_EQ(HeadLines(Get(FRelay, app, "/index.html"))[0], "HTTP/1.1 200 OK");
  }
  ASSERT_EQ(FCdn.Requests().size(), 2U);
  EXPECT_EQ(HeaderOf(FCdn.Requests()[0], "Host"), "127.0.0.1:" + std::to_string(FCdn.Port()));
  EXPECT_EQ(FApp.Requests().size(), 3U);
  // A redirect to the sibling leads to its name.
  EXPECT_EQ(HeaderOf(Get(FRelay, app, "/moved"), "Location"), "http://" + cdn + "/there");

  // Another site's origin has no name of the relay's, and its server hears nothing.
  const std::string refused = Get(FRelay, NameOf(Loopback(FOther.Port(), "localhost")), "/x.js");
  EXPECT_EQ(HeadLines(refused)[0], "HTTP/1.1 421 Misdirected Request");
  EXPECT_TRUE(FOther.Requests().empty());
}

TEST_F(RelaySiteOrigins, AListedOriginOfAnotherSiteIsRelayedAndOnlyThat) {
  FRelay.Relay.RelayOrigins = {Loopback(FOther.Port(), "localhost")};
  ASSERT_TRUE(FRelay.Start());
  const std::string other = NameOf(Loopback(FOther.Port(), "localhost"));
  const std::string page = Get(FRelay, NameOf(Loopback(FApp.Port())), "/index.html");
  EXPECT_NE(BodyOf(page).find("<script src=\"http://" + other + "/x.js\">"), std::string::npos)
      << page;
  EXPECT_EQ(BodyOf(Get(FRelay, other, "/x.js")), "other /x.js");
  const std::string unlisted =
      NameOf(Loopback(FOther.Port() == 65535 ? 1 : FOther.Port() + 1, "localhost"));
  EXPECT_EQ(HeadLines(Get(FRelay, unlisted, "/"))[0], "HTTP/1.1 421 Misdirected Request");
}

// A load the policy blocked, as the browser reports it: 204, and a row of the log that
// names the blocked origin and nothing of its path.
TEST_F(RelaySiteOrigins, EachBlockedLoadIsReportedToTheRelayAndLoggedWithItsOrigin) {
  ASSERT_TRUE(FRelay.Start());
  const std::string app = NameOf(Loopback(FApp.Port()));
  struct TCase {
    std::string Report;
    const char* Reason;
  };
  const TCase cases[] = {
      {R"({"csp-report":{"document-uri":"http://)" + app +
           R"(/","blocked-uri":"https:\/\/cdn.other.test\/lib.js?token=secret","violated-directive":"script-src-elem"}})",
       "blocked: https://cdn.other.test"},
      {R"([{"type":"csp-violation","body":{"blockedURL":"http://tracker.test:8080/p"}}])",
       "blocked: http://tracker.test:8080"},
      {R"({"csp-report":{"blocked-uri":"inline"}})", "blocked: inline"},
      {R"({"csp-report":{}})", "blocked: a load of no origin"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Reason);
    const std::size_t before = FApp.Requests().size();
    const std::string reply =
        RawExchange(FRelay.Relay.ListeningPort(),
                    Closing("POST /.ostrel/csp-report HTTP/1.1\r\nHost: " + app +
                            "\r\nContent-Type: application/csp-report\r\nContent-Length: " +
                            std::to_string(c.Report.size()) + "\r\n\r\n" + c.Report));
    EXPECT_EQ(HeadLines(reply)[0].substr(0, 12), "HTTP/1.1 204") << reply;
    EXPECT_EQ(FApp.Requests().size(), before) << "a report never reaches the target";
    EXPECT_TRUE(Eventually([&] {
      for (const TRelayLogRow& row : FRelay.Relay.RequestLog().Rows()) {
        if (row.Kind == TRelayLogKind::lkRefused && row.Reason == c.Reason &&
            row.Path == "/.ostrel/csp-report") {
          return true;
        }
      }
      return false;
    }));
  }
  for (const TRelayLogRow& row : FRelay.Relay.RequestLog().Rows()) {
    EXPECT_EQ(row.Reason.find("secret"), std::string::npos) << row.Reason;
  }
}

// CORS between two origins of the site works as directly: the API sees the page's real
// origin, and the browser sees the page's name allowed; a preflight passes.
TEST(RelaySiteOriginsCORS, TheAPISeesThePagesOriginAndTheBrowserItsName) {
  std::string allow;  // the API's Access-Control-Allow-Origin; "=" echoes the Origin it got
  TScriptedTarget api([&](const std::string& AHead, int) {
    const std::string origin = HeaderOf(AHead, "Origin");
    const std::string value = allow == "=" ? origin : allow;
    return TTargetReply{"HTTP/1.1 " +
                        std::string(AHead.rfind("OPTIONS", 0) == 0 ? "204 No Content" : "200 OK") +
                        "\r\nAccess-Control-Allow-Origin: " + value +
                        "\r\nAccess-Control-Allow-Credentials: true\r\n"
                        "Access-Control-Allow-Methods: PUT\r\nVary: Origin\r\n"
                        "Content-Length: 0\r\n\r\n"};
  });
  TScriptedTarget app([](const std::string&, int) { return Page("app"); });
  TRunningRelay relay(app.Port());
  ASSERT_TRUE(relay.Start());
  const TRelayOriginNames& names = *relay.Relay.OriginNames();
  const std::string port = ":" + std::to_string(relay.Relay.ListeningPort());
  const std::string appName = *names.RelayOrigin(Loopback(app.Port()));
  const std::string apiHost = *names.Name(Loopback(api.Port())) + port;
  const std::string appOrigin = "http://127.0.0.1:" + std::to_string(app.Port());
  struct TCase {
    const char* Name;
    std::string Method;
    std::string Extra;
    std::string Allow;
    std::string Status;
    std::string Allowed;  // the Access-Control-Allow-Origin the browser gets
  };
  const TCase cases[] = {
      {"a preflight", "OPTIONS",
       "Access-Control-Request-Method: PUT\r\nAccess-Control-Request-Headers: x-csrftoken\r\n", "=",
       "HTTP/1.1 204 No Content", appName},
      {"the request", "PUT", "Content-Length: 2\r\n\r\n{}", "=", "HTTP/1.1 200 OK", appName},
      {"any origin", "GET", "", "*", "HTTP/1.1 200 OK", "*"},
      {"another site's origin", "GET", "", "https://elsewhere.test", "HTTP/1.1 200 OK",
       "https://elsewhere.test"},
      {"the API's own origin", "GET", "", "http://127.0.0.1:" + std::to_string(api.Port()),
       "HTTP/1.1 200 OK", "http://" + apiHost},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    allow = c.Allow;
    std::string extra = c.Extra;
    std::string body;
    if (const std::size_t split = extra.find("\r\n\r\n"); split != std::string::npos) {
      body = extra.substr(split + 4);
      extra.resize(split + 2);
    }
    std::string request = c.Method + " /items/1 HTTP/1.1\r\nHost: " + apiHost;
    request += "\r\nOrigin: " + appName;
    request += "\r\nSec-Fetch-Site: same-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n";
    request += extra;
    request += "\r\n";
    request += body;
    const std::string reply = RawExchange(relay.Relay.ListeningPort(), Closing(request));
    EXPECT_EQ(HeadLines(reply)[0], c.Status) << reply;
    EXPECT_EQ(HeaderOf(reply, "Access-Control-Allow-Origin"), c.Allowed) << reply;
    EXPECT_EQ(HeaderOf(reply, "Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(HeaderOf(reply, "Vary"), "Origin");
    ASSERT_FALSE(api.Requests().empty());
    EXPECT_EQ(HeaderOf(api.Requests().back(), "Origin"), appOrigin);
    EXPECT_EQ(api.Requests().back().rfind(c.Method + " /items/1 ", 0), 0U);
  }
}

// The page's own cookies: a cookie the site sets for its scripts reaches the page too, one a
// script sets reaches the site beside the store's, and an HttpOnly one stays in the store;
// so the double-submit pattern (a cookie read by the page and echoed in a header) works.
TEST(RelaySiteOriginsCookies, TheDoubleSubmitPatternWorksThroughTheRelay) {
  TScriptedTarget site([](const std::string& AHead, int) {
    if (AHead.rfind("GET ", 0) == 0) {
      return TTargetReply{
          "HTTP/1.1 200 OK\r\nSet-Cookie: csrftoken=abc; Path=/\r\n"
          "Set-Cookie: sessionid=s1; HttpOnly; Path=/\r\nContent-Length: 0\r\n\r\n"};
    }
    // The API: the token of the header must be the cookie's, with the session and consent.
    const std::string cookie = HeaderOf(AHead, "Cookie");
    const bool allowed = HeaderOf(AHead, "X-CSRFToken") == "abc" &&
                         cookie.find("csrftoken=abc") != std::string::npos &&
                         cookie.find("sessionid=s1") != std::string::npos &&
                         cookie.find("consent=yes") != std::string::npos;
    return TTargetReply{std::string(allowed ? "HTTP/1.1 200 OK" : "HTTP/1.1 403 Forbidden") +
                        "\r\nContent-Length: 0\r\n\r\n"};
  });
  TRunningRelay relay(site.Port());
  ASSERT_TRUE(relay.Start());
  const std::string name = relay.NameHost();
  const std::string page = Get(relay, name, "/");
  std::vector<std::string> given;
  for (const std::string& line : HeadLines(page)) {
    if (line.rfind("Set-Cookie: ", 0) == 0) {
      given.push_back(line.substr(12));
    }
  }
  EXPECT_EQ(given, std::vector<std::string>{"csrftoken=abc; Path=/"});

  // The browser sends what it has of the page's cookies, a script's own, and a forged
  // session: the store's session goes instead.
  const auto post = [&](const std::string& ACookie) {
    return RawExchange(
        relay.Relay.ListeningPort(),
        Closing("POST /api HTTP/1.1\r\nHost: " + name + "\r\nOrigin: http://" + name +
                "\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n"
                "Sec-Fetch-Dest: empty\r\nX-CSRFToken: abc\r\nCookie: " +
                ACookie + "\r\nContent-Length: 0\r\n\r\n"));
  };
  EXPECT_EQ(HeadLines(post("csrftoken=abc; consent=yes; sessionid=forged"))[0], "HTTP/1.1 200 OK");
  const std::string cookie = HeaderOf(site.Requests().back(), "Cookie");
  EXPECT_EQ(cookie.find("forged"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("csrftoken"), cookie.rfind("csrftoken")) << "once: " << cookie;
  // Without the script's cookie the site refuses, as it would directly.
  EXPECT_EQ(HeadLines(post("csrftoken=abc"))[0], "HTTP/1.1 403 Forbidden");
  // A tool on the relay's address is served as before: the store's cookies alone.
  const std::string tool = RawExchange(
      relay.Relay.ListeningPort(),
      Closing("GET / HTTP/1.1\r\nHost: " + relay.HostHeader() + "\r\nCookie: consent=yes\r\n\r\n"));
  EXPECT_FALSE(HeaderOf(tool, "Set-Cookie").size() > 0) << tool;
  EXPECT_EQ(HeaderOf(site.Requests().back(), "Cookie").find("consent"), std::string::npos);
}

}  // namespace
