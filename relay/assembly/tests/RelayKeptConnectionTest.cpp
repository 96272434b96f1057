// The browser's connection to the relay is kept between requests: one connection carries the
// relayed pages and the relay's own, a rewritten page goes in chunks to an HTTP/1.1 browser
// and up to the close to an HTTP/1.0 one, and an idle connection is closed after the idle
// time-out. A browser on a raw socket (or curl) asks the assembly's server; a scripted target
// answers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http/client/tests/ScriptedTarget.h"
#include "relay/assembly/RelayAssembly.h"
#include "relay/assembly/tests/RelayEndToEndSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/RawLoopbackClient.h"

namespace {

using namespace std::chrono_literals;

// The header AName of a message's head ("(none)" when it has none).
std::string HeaderOf(const std::string& AMessage, const std::string& AName) {
  for (const std::string& line : HeadLines(AMessage)) {
    if (line.rfind(AName + ": ", 0) == 0) {
      return line.substr(AName.size() + 2);
    }
  }
  return "(none)";
}

// The bytes of a chunked body, its framing taken off; "(malformed)" when it is not a whole
// chunked body (the last chunk and the end of the trailer included) and nothing more.
std::string Unchunked(const std::string& ABody) {
  std::string bytes;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = ABody.find("\r\n", at);
    if (end == std::string::npos || end == at) {
      return "(malformed)";
    }
    char* stop = nullptr;
    const std::size_t size = std::strtoul(ABody.c_str() + at, &stop, 16);
    if (stop != ABody.c_str() + end) {
      return "(malformed)";
    }
    at = end + 2;
    if (size == 0) {
      return ABody.substr(at) == "\r\n" ? bytes : "(malformed)";
    }
    if (ABody.size() < at + size + 2 || ABody.compare(at + size, 2, "\r\n") != 0) {
      return "(malformed)";
    }
    bytes += ABody.substr(at, size);
    at += size + 2;
  }
}

// A target with a page whose link to the target itself the relay rewrites (/page.html), a
// plain text (/data) and the site's own 404 (anything else); each with its length.
class TSiteTarget {
 public:
  TSiteTarget()
      : Target([this](const std::string& AHead, int) {
          const std::string path = TargetOf(AHead);
          if (path == "/page.html") {
            return Answer("200 OK", "text/html", Page());
          }
          if (path == "/data") {
            return Answer("200 OK", "text/plain", "data");
          }
          return Answer("404 Not Found", "text/plain", "no!");
        }) {
    FPort = Target.Port();
  }
  // The page as the target sends it, and as the browser gets it.
  std::string Page() const {
    return "<a href=\"http://127.0.0.1:" + std::to_string(FPort.load()) + "/next\">next</a>";
  }
  static std::string RewrittenPage() { return "<a href=\"/next\">next</a>"; }

  TScriptedTarget Target;

 private:
  static TTargetReply Answer(const std::string& AStatus, const std::string& AType,
                             const std::string& ABody) {
    return {"HTTP/1.1 " + AStatus + "\r\nContent-Type: " + AType +
            "\r\nContent-Length: " + std::to_string(ABody.size()) + "\r\n\r\n" + ABody};
  }

  std::atomic<std::int32_t> FPort{0};
};

// A relay that counts the browser connections its server accepts.
class TCountingRelay : public TRunningRelay {
 public:
  explicit TCountingRelay(std::int32_t ATargetPort) : TRunningRelay(ATargetPort) {
    Relay.Server().OnConnect = [this](TNetPeerThread*) { ++Accepted; };
  }
  std::atomic<int> Accepted{0};
};

// One connection of an HTTP/1.1 browser carries, one request after the other and without a
// close, relayed answers (with a length, in chunks, the site's 404, a HEAD of a rewritten
// page) and the relay's own pages (another host's 421, another site's form's 403, the
// information page), and two requests sent at one go are answered in their order.
TEST(RelayKeptConnection, OneConnectionCarriesRelayedAnswersAndTheRelaysOwnPages) {
  TSiteTarget site;
  TCountingRelay relay(site.Target.Port());
  ASSERT_TRUE(relay.Start());
  TRawLoopbackClient browser(relay.Relay.ListeningPort());
  const std::string host = "Host: " + relay.HostHeader() + "\r\n";
  const auto get = [&](const std::string& ARequest) {
    EXPECT_TRUE(browser.Send(ARequest));
    return browser.ReadResponse(5000);
  };

  std::string reply = get("GET /data HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(HeadLines(reply)[0], "HTTP/1.1 200 OK") << reply;
  EXPECT_EQ(HeaderOf(reply, "Connection"), "keep-alive");
  EXPECT_EQ(HeaderOf(reply, "Content-Length"), "4");
  EXPECT_EQ(BodyOf(reply), "data");

  reply = get("GET /page.html HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(HeaderOf(reply, "Connection"), "keep-alive") << reply;
  EXPECT_EQ(HeaderOf(reply, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(HeaderOf(reply, "Content-Length"), "(none)");
  EXPECT_EQ(Unchunked(BodyOf(reply)), TSiteTarget::RewrittenPage()) << reply;

  reply = get("GET /missing HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(HeadLines(reply)[0], "HTTP/1.1 404 Not Found") << reply;
  EXPECT_EQ(HeaderOf(reply, "Connection"), "keep-alive");
  EXPECT_EQ(BodyOf(reply), "no!");

  // The head of a rewritten page: neither a length nor chunks, and nothing after it.
  reply = get("HEAD /page.html HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(HeadLines(reply)[0], "HTTP/1.1 200 OK") << reply;
  EXPECT_EQ(HeaderOf(reply, "Connection"), "keep-alive");
  EXPECT_EQ(HeaderOf(reply, "Transfer-Encoding"), "(none)");
  EXPECT_EQ(HeaderOf(reply, "Content-Length"), "(none)");
  EXPECT_EQ(BodyOf(reply), "");

  reply = get("GET /data HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n");
  EXPECT_EQ(HeadLines(reply)[0], "HTTP/1.1 421 Misdirected Request") << reply;
  EXPECT_EQ(HeaderOf(reply, "Connection"), "keep-alive");
  reply = get("POST /form HTTP/1.1\r\n" + host +
              "Origin: http://evil.test\r\nContent-Length: 3\r\n\r\na=1");
  EXPECT_EQ(HeadLines(reply)[0], "HTTP/1.1 403 Forbidden") << reply;
  EXPECT_EQ(HeaderOf(reply, "Connection"), "keep-alive");
  relay.Settings.SetRelayMode(false);
  reply = get("GET /info HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_NE(reply.find("RawHTTPCommand: \"<code>GET /info HTTP/1.1</code>"), std::string::npos)
      << reply;
  EXPECT_EQ(HeaderOf(reply, "Connection"), "keep-alive");
  relay.Settings.SetRelayMode(true);

  ASSERT_TRUE(browser.Send("GET /page.html HTTP/1.1\r\n" + host + "\r\nGET /data HTTP/1.1\r\n" +
                           host + "\r\n"));
  EXPECT_EQ(Unchunked(BodyOf(browser.ReadResponse(5000))), TSiteTarget::RewrittenPage());
  EXPECT_EQ(BodyOf(browser.ReadResponse(5000)), "data");

  // Nothing more came, and the connection is still open.
  EXPECT_EQ(browser.ReadUntilClose(200), "");
  EXPECT_FALSE(browser.Closed());
  EXPECT_EQ(relay.Accepted.load(), 1);
  // The target saw every relayed request, the HEAD among them, and none of the relay's own.
  EXPECT_EQ(site.Target.Requests().size(), 6u);
}

// A rewritten page, whose length is known only at its end, goes in chunks to an HTTP/1.1
// browser on a kept connection, and up to the close to any other; a page with a length keeps
// an HTTP/1.0 browser's connection only when it asks for it.
TEST(RelayKeptConnection, ABodyOfUnknownLengthGoesInChunksOnHTTP11AndToTheCloseOnHTTP10) {
  struct TCase {
    const char* Name;
    std::string RequestLine;  // with the header lines of the browser's choice
    std::string Path;
    bool Kept;            // the connection stays open after the reply
    std::string Framing;  // "chunked", "length" or "close"
  };
  const TCase cases[] = {
      {"HTTP/1.1, a rewritten page", "HTTP/1.1\r\n", "/page.html", true, "chunked"},
      {"HTTP/1.1 that closes, a rewritten page", "HTTP/1.1\r\nConnection: close\r\n", "/page.html",
       false, "close"},
      {"HTTP/1.0 with keep-alive, a rewritten page", "HTTP/1.0\r\nConnection: keep-alive\r\n",
       "/page.html", false, "close"},
      {"HTTP/1.0, a rewritten page", "HTTP/1.0\r\n", "/page.html", false, "close"},
      {"HTTP/1.0 with keep-alive, a page with its length", "HTTP/1.0\r\nConnection: keep-alive\r\n",
       "/data", true, "length"},
      {"HTTP/1.0, a page with its length", "HTTP/1.0\r\n", "/data", false, "length"},
  };
  TSiteTarget site;
  TRunningRelay relay(site.Target.Port());
  ASSERT_TRUE(relay.Start());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawLoopbackClient browser(relay.Relay.ListeningPort());
    ASSERT_TRUE(browser.Send("GET " + c.Path + " " + c.RequestLine + "Host: " + relay.HostHeader() +
                             "\r\n\r\n"));
    const std::string reply = c.Kept ? browser.ReadResponse(5000) : browser.ReadUntilClose(5000);
    EXPECT_EQ(HeadLines(reply)[0], "HTTP/1.1 200 OK") << reply;
    EXPECT_EQ(HeaderOf(reply, "Connection"), c.Kept ? "keep-alive" : "close") << reply;
    EXPECT_EQ(HeaderOf(reply, "Transfer-Encoding"), c.Framing == "chunked" ? "chunked" : "(none)");
    const std::string body = c.Framing == "chunked" ? Unchunked(BodyOf(reply)) : BodyOf(reply);
    if (c.Path == "/data") {
      EXPECT_EQ(HeaderOf(reply, "Content-Length"), "4");
      EXPECT_EQ(body, "data");
    } else {
      EXPECT_EQ(HeaderOf(reply, "Content-Length"), "(none)");
      EXPECT_EQ(body, TSiteTarget::RewrittenPage()) << reply;
    }
    if (c.Kept) {
      ASSERT_TRUE(
          browser.Send("GET /data " + c.RequestLine + "Host: " + relay.HostHeader() + "\r\n\r\n"));
      EXPECT_EQ(BodyOf(browser.ReadResponse(5000)), "data");
    } else {
      EXPECT_TRUE(browser.Closed());
      EXPECT_FALSE(browser.WasReset());
    }
  }
}

// A kept connection that stays idle is closed after KeepAliveTimeout, without a reply, and
// its peer thread is free again; one used again before then is served.
TEST(RelayKeptConnection, AnIdleConnectionIsClosedAfterTheIdleTimeOut) {
  TSiteTarget site;
  TRunningRelay relay(site.Target.Port());
  relay.Relay.KeepAliveTimeout = 400;
  ASSERT_TRUE(relay.Start());
  EXPECT_EQ(relay.Relay.Server().KeepAliveTimeout, 400);
  TRawLoopbackClient browser(relay.Relay.ListeningPort());
  const std::string request = "GET /data HTTP/1.1\r\nHost: " + relay.HostHeader() + "\r\n\r\n";
  ASSERT_TRUE(browser.Send(request));
  EXPECT_EQ(BodyOf(browser.ReadResponse(5000)), "data");
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(browser.Send(request));
  EXPECT_EQ(BodyOf(browser.ReadResponse(5000)), "data");
  const auto idle = std::chrono::steady_clock::now();
  EXPECT_EQ(browser.ReadUntilClose(5000), "");
  EXPECT_TRUE(browser.Closed());
  EXPECT_FALSE(browser.WasReset());
  EXPECT_GE(ElapsedMs(idle), 350);
  EXPECT_LT(ElapsedMs(idle), 3000);
  EXPECT_TRUE(Eventually([&] { return relay.Relay.Server().PeerThreads().Count() == 0; }, 3000ms));
}

// curl with several URLs on one command line asks them all over the one connection it
// opened first, and gets each whole.
TEST(RelayKeptConnection, CurlReusesItsConnectionForEveryURL) {
  TSiteTarget site;
  TCountingRelay relay(site.Target.Port());
  ASSERT_TRUE(relay.Start());
  std::vector<std::string> urls;
  for (const char* path : {"/data", "/page.html", "/missing", "/data"}) {
    urls.insert(urls.end(), {"-o", "/dev/null", relay.URL(path)});
  }
  std::vector<std::string> counted = {
      "curl", "-sS", "--max-time", "10", "-w", "%{http_code} %{size_download} %{num_connects}\n"};
  counted.insert(counted.end(), urls.begin(), urls.end());
  const TProgramRun run = RunProgram(counted);
  ASSERT_TRUE(run.Ran);
  EXPECT_EQ(run.ExitCode, 0);
  // Code, body bytes, and 1 where the transfer needed a new connection.
  EXPECT_EQ(run.Output, "200 4 1\n200 " + std::to_string(TSiteTarget::RewrittenPage().size()) +
                            " 0\n404 3 0\n200 4 0\n");

  std::vector<std::string> verbose = {"curl", "-sv", "--max-time", "10"};
  verbose.insert(verbose.end(), urls.begin(), urls.end());
  const TProgramRun told = RunProgram(verbose, 15000, true);
  ASSERT_TRUE(told.Ran);
  EXPECT_EQ(told.ExitCode, 0) << told.Output;
  std::size_t reused = 0;
  for (std::size_t at = told.Output.find("Re-using existing connection"); at != std::string::npos;
       at = told.Output.find("Re-using existing connection", at + 1)) {
    ++reused;
  }
  EXPECT_EQ(reused, 3u) << told.Output;
  // One connection for each run of curl.
  EXPECT_EQ(relay.Accepted.load(), 2);
}

}  // namespace
