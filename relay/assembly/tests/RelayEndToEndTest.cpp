// The relay end to end on loopback: curl asks the assembly's local server, the relay
// fetches from a scripted target or a real nginx (in the clear or over TLS with a test
// authority), directly or through microsocks and danted, and the browser's reply is
// checked byte for byte.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "http/client/tests/ScriptedTarget.h"
#include "relay/assembly/RelayAssembly.h"
#include "relay/assembly/tests/RelayEndToEndSupport.h"
#include "relay/assembly/tests/RelayProgram.h"
#include "relay/handler/RelayIdentityPresets.h"
#include "tests/support/Eventually.h"
#include "tests/support/ExternalServer.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/NetAssert.h"
#include "tests/support/RawLoopbackClient.h"
#include "tests/support/SocksServers.h"
#include "tests/support/TestCertificates.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string kDefaultAgent = RelayIdentityPresets().front().UserAgent;

TEST(RelayEndToEnd, WorkedExampleReachesTheTargetAndComesBackInOrder) {
  TScriptedTarget target([](const std::string&, int) { return Page("hello"); });
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());

  const TProgramRun run =
      RunCurl({"-i", "-H", "User-Agent:", "-H", "Accept: text/html", "-H", "Accept-Language: ru",
               "-H", "Accept-Encoding: gzip", relay.URL("/index.html")});
  ASSERT_TRUE(run.Ran);
  EXPECT_EQ(run.Output, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n" +
                            kPolicyHeaders +
                            "Server: scripted/1\r\nContent-Type: text/plain\r\n\r\nhello");
  const auto requests = target.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The browser's headers in its order, the identity's User-Agent and Accept-Language (the
  // default preset's), and the target's own Host, never the browser's; a GET has no
  // Content-Type.
  EXPECT_EQ(requests[0], "GET /index.html HTTP/1.1\r\nAccept: text/html\r\nAccept-Language: " +
                             std::string(RelayIdentityPresets().front().AcceptLanguage) +
                             "\r\nAccept-Encoding: gzip\r\nUser-Agent: " + kDefaultAgent +
                             "\r\nHost: 127.0.0.1:" + std::to_string(target.Port()) + "\r\n\r\n");
}

// The browser's Content-Length is always the length of the body it gets: a target's length
// that its answer does not carry as a body (a 204 or 304 that names a page's length) is not
// passed on, so curl never waits for bytes that do not come.
TEST(RelayEndToEnd, TheBrowsersContentLengthIsTheLengthOfItsBody) {
  struct TCase {
    const char* Name;
    std::string Answer;  // the target's whole answer; the connection stays open
  };
  const TCase cases[] = {
      {"204 with a length",
       "HTTP/1.1 204 No Content\r\nServer: scripted/1\r\nContent-Length: 7\r\n\r\n"},
      {"304 with a length",
       "HTTP/1.1 304 Not Modified\r\nServer: scripted/1\r\nContent-Length: 10\r\n\r\n"},
      {"200 with its length",
       "HTTP/1.1 200 OK\r\nServer: scripted/1\r\nContent-Length: 5\r\n\r\nhello"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedTarget target([&c](const std::string&, int) { return TTargetReply{c.Answer}; });
    TRunningRelay relay(target.Port());
    ASSERT_TRUE(relay.Start());
    const TProgramRun run = RunCurl({"-i", relay.URL("/x")});
    ASSERT_TRUE(run.Ran);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;  // 18: "transfer closed with bytes remaining"
    const std::string body = BodyOf(run.Output);
    for (const std::string& line : HeadLines(run.Output)) {
      if (line.rfind("Content-Length: ", 0) == 0) {
        EXPECT_EQ(line, "Content-Length: " + std::to_string(body.size())) << run.Output;
      }
    }
  }
}

// A 10 KiB page and nginx serving it (and a 404 for anything else).
const std::string& TenKiBPage() {
  static const std::string page = [] {
    std::string text;
    for (int i = 0; text.size() < 10240; ++i) {
      text += "line " + std::to_string(i) + " of the relayed page\n";
    }
    text.resize(10240);
    return text;
  }();
  return page;
}

// The relay's route to the target for a test over real servers.
enum class TRoute { Direct, Microsocks5, Danted4 };
// How the relay reaches nginx: in the clear, or over TLS with a test authority.
enum class TScheme { Http, Https };

// nginx serving the 10 KiB page in the clear and over TLS (certificate "good" of a test
// authority), with /count answering its scheme and the requests its connection has served.
class TTwoSchemeNginx : public TSecureNginx {
 public:
  TTwoSchemeNginx()
      : TSecureNginx("    location = /count { return 200 \"$scheme $connection_requests\"; }\n") {
    Dir().WriteFile("www/page.html", TenKiBPage());
  }
  // The relay's host and port fields for AScheme.
  static std::string HostField(TScheme AScheme) {
    return AScheme == TScheme::Https ? "https://localhost" : "127.0.0.1";
  }
  std::int32_t Port(TScheme AScheme) const {
    return AScheme == TScheme::Https ? SecurePort() : TSecureNginx::Port();
  }
};

void RelaysNginx(TRoute ARoute, TScheme AScheme) {
  TTwoSchemeNginx nginx;
  ASSERT_TRUE(nginx.Started());
  std::unique_ptr<TMicrosocks> microsocks;
  std::unique_ptr<TDanted> danted;
  TRelaySocksSettings socks;
  socks.Host = "127.0.0.1";
  if (ARoute == TRoute::Microsocks5) {
    microsocks = std::make_unique<TMicrosocks>();
    ASSERT_TRUE(microsocks->Up());
    socks.Version = TSocksVersion::svSocks5;
    socks.Port = microsocks->Port();
  } else if (ARoute == TRoute::Danted4) {
    danted = std::make_unique<TDanted>();
    ASSERT_TRUE(danted->Up());
    socks.Version = TSocksVersion::svSocks4;
    socks.Port = danted->Port();
  }
  TRunningRelay relay(nginx.Port(AScheme));
  relay.Settings.SetTargetHost(nginx.HostField(AScheme));
  relay.Relay.CAFile = nginx.Authorities();
  relay.Relay.SetSocksSettings(socks);
  ASSERT_TRUE(relay.Start());
  EXPECT_EQ(relay.Relay.SocksInfo().Version, socks.Version);

  // Twice: the second page comes over the connection the first one left open.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const TProgramRun page = RunCurl({"-i", relay.URL("/page.html")});
    ASSERT_TRUE(page.Ran);
    const auto lines = HeadLines(page.Output);
    const auto value = [&lines](const std::string& AName) {
      for (const std::string& line : lines) {
        if (line.rfind(AName + ": ", 0) == 0) {
          return line.substr(AName.size() + 2);
        }
      }
      return std::string("(none)");
    };
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "HTTP/1.1 200 OK");
    // The browser's connection stays open: the page goes in chunks.
    EXPECT_EQ(value("Connection"), "keep-alive");
    EXPECT_EQ(value("Transfer-Encoding"), "chunked");
    EXPECT_EQ(value("Content-Type"), "text/html");
    EXPECT_EQ(value("Content-Security-Policy").rfind("default-src 'self'", 0), 0u);
    EXPECT_EQ(value("Referrer-Policy"), "same-origin");
    EXPECT_EQ(value("Server").rfind("nginx", 0), 0u);
    // The site's validators pass, so the browser can cache the page; a page's links are read
    // on its way, so its length is known only at its end, and no byte range of it is offered.
    EXPECT_NE(value("ETag"), "(none)");
    EXPECT_NE(value("Last-Modified"), "(none)");
    EXPECT_EQ(value("Content-Length"), "(none)");
    EXPECT_EQ(value("Accept-Ranges"), "(none)");
    EXPECT_TRUE(BodyOf(page.Output) == TenKiBPage());
  }
  // nginx names the scheme it was asked over and the requests of the connection: one
  // connection served all three.
  const TProgramRun count = RunCurl({relay.URL("/count")});
  ASSERT_TRUE(count.Ran);
  EXPECT_EQ(count.Output, AScheme == TScheme::Https ? "https 3" : "http 3");

  // A 404 of the target: the browser gets the 404 with the site's own page.
  const TProgramRun missing = RunCurl({"-i", relay.URL("/missing.html")});
  ASSERT_TRUE(missing.Ran);
  EXPECT_EQ(HeadLines(missing.Output)[0], "HTTP/1.1 404 Not Found");
  EXPECT_NE(BodyOf(missing.Output).find("404 Not Found</h1>"), std::string::npos)
      << BodyOf(missing.Output);
}

// Every route to the target, in the clear and over TLS.
class RelayEndToEndNginx : public ::testing::TestWithParam<std::tuple<TRoute, TScheme>> {};

TEST_P(RelayEndToEndNginx, RelaysThePagesOverOneKeptConnection) {
  RelaysNginx(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

const char* NameOf(TRoute ARoute) {
  static const char* const kRoutes[] = {"Direct", "ThroughMicrosocksSocks5", "ThroughDantedSocks4"};
  return kRoutes[static_cast<int>(ARoute)];
}
const char* NameOf(TScheme AScheme) {
  return AScheme == TScheme::Https ? "Https" : "Http";
}
// How the test runner prints the parameters.
void PrintTo(TRoute ARoute, std::ostream* AOut) {
  *AOut << NameOf(ARoute);
}
void PrintTo(TScheme AScheme, std::ostream* AOut) {
  *AOut << NameOf(AScheme);
}

std::string RouteName(const ::testing::TestParamInfo<std::tuple<TRoute, TScheme>>& AInfo) {
  return std::string(NameOf(std::get<1>(AInfo.param))) + NameOf(std::get<0>(AInfo.param));
}

INSTANTIATE_TEST_SUITE_P(Routes, RelayEndToEndNginx,
                         ::testing::Combine(::testing::Values(TRoute::Direct, TRoute::Microsocks5,
                                                              TRoute::Danted4),
                                            ::testing::Values(TScheme::Http, TScheme::Https)),
                         RouteName);

TEST(RelayEndToEnd, AnHttpsTargetThatCannotBeVerifiedGivesTheErrorPageWithTheReason) {
  TTwoSchemeNginx nginx;
  ASSERT_TRUE(nginx.Started());
  struct TCase {
    const char* Name;
    std::string Host;
    std::string CAFile;
    std::int32_t Port;
    std::string Message;
    std::string Sentence;  // what the page says failed, and where
  };
  const std::string secure = "localhost:" + std::to_string(nginx.Port(TScheme::Https));
  const std::string untrusted =
      "The site at " + secure +
      " sent a certificate that is not trusted; give its authority with --ca-file (or the "
      "window's field for it).";
  const TCase cases[] = {
      {"untrusted authority", "https://localhost", nginx.Certificates().Certificate("rogue"),
       nginx.Port(TScheme::Https),
       "TLS certificate of localhost not accepted: unable to get local issuer certificate",
       untrusted},
      {"the system's authorities only", "https://localhost", "", nginx.Port(TScheme::Https),
       "TLS certificate of localhost not accepted: unable to get local issuer certificate",
       untrusted},
      {"https to a port in the clear", "https://localhost", nginx.Authorities(),
       nginx.Port(TScheme::Http), "TLS handshake with localhost failed: wrong version number",
       "The secure connection to the site at localhost:" +
           std::to_string(nginx.Port(TScheme::Http)) + " failed."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRunningRelay relay(c.Port);
    relay.Settings.SetTargetHost(c.Host);
    relay.Relay.CAFile = c.CAFile;
    ASSERT_TRUE(relay.Start());
    const TProgramRun page = RunCurl({"-i", relay.URL("/page.html")});
    ASSERT_TRUE(page.Ran);
    EXPECT_EQ(HeadLines(page.Output)[0], "HTTP/1.1 502 Bad Gateway");  // no answer came
    EXPECT_EQ(BodyOf(page.Output), FetchErrorPage(c.Sentence, c.Message, ""));
    EXPECT_FALSE(relay.Relay.Client().IsConnected());
    EXPECT_TRUE(relay.Relay.Clients().AllFree());
  }
}

TEST(RelayEndToEnd, InformationModeAnswersWithoutAskingTheTarget) {
  TScriptedTarget target([](const std::string&, int) { return Page("never"); });
  TRunningRelay relay(target.Port());
  relay.Settings.SetRelayMode(false);
  ASSERT_TRUE(relay.Start());

  // A link followed from another site: the navigation that another page may make.
  const TProgramRun run =
      RunCurl({"-H", "Referer: http://from.test/", "-H", "Accept: text/plain", "-H",
               "Sec-Fetch-Site: cross-site", "-H", "Sec-Fetch-Mode: navigate", "-H",
               "Sec-Fetch-Dest: document", relay.URL("/x?y=1")});
  ASSERT_TRUE(run.Ran);
  EXPECT_NE(run.Output.find("UserAgent: " + kDefaultAgent +
                            "<br>Accept: \"<code>text/plain</code>\"<br>"),
            std::string::npos)
      << run.Output;
  EXPECT_NE(run.Output.find("Referer: \"<code>http://from.test/</code>\"<br>"), std::string::npos);
  EXPECT_NE(run.Output.find("RawHTTPCommand: \"<code>GET /x?y=1 HTTP/1.1</code>\"<br>"),
            std::string::npos);
  EXPECT_NE(run.Output.find("<br><i>Client IP</i>: \"<code>127.0.0.1</code>\"<br>"),
            std::string::npos);
  EXPECT_EQ(target.Requests().size(), 0u);
}

TEST(RelayEndToEnd, ControlBytesInHeaderValuesNeverMakeAnExtraHeaderLine) {
  TScriptedTarget target([](const std::string&, int) {
    return Page("ok",
                "Content-Language: r\rSet-Cookie: a=1\r\nContent-Encoding: id\0X-Null: 1\r\n"s);
  });
  TRunningRelay relay(target.Port());
  relay.Settings.SetAcceptLanguageChoice(TAcceptLanguageChoice::alBrowser, std::nullopt);
  ASSERT_TRUE(relay.Start());

  const std::string browser =
      "GET /c HTTP/1.1\r\nHost: " + relay.HostHeader() +
      "\r\nAccept: a\rX-Injected: 1\r\nAccept-Language: r\0X-Null: 1\r\n\r\n"s;
  const std::string reply = RawExchange(relay.Relay.ListeningPort(), Closing(browser));

  const auto requests = target.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> names;
  for (const std::string& line : HeadLines(requests[0])) {
    names.push_back(line.substr(0, line.find(':')));
  }
  // Accept-Encoding: the codings the relay can read, while it keeps the browser on it.
  EXPECT_EQ(names, (std::vector<std::string>{"GET /c HTTP/1.1", "Accept", "Accept-Language",
                                             "User-Agent", "Accept-Encoding", "Host"}))
      << requests[0];
  // The bare CR and the NUL reach the target as blanks, inside their own line.
  EXPECT_NE(requests[0].find("\r\nAccept: a X-Injected: 1\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nAccept-Language: r X-Null: 1\r\n"), std::string::npos);
  for (const std::string& line : HeadLines(requests[0])) {
    EXPECT_EQ(line.find_first_of("\r\n\0"s), std::string::npos) << line;
  }

  std::vector<std::string> replyNames;
  for (const std::string& line : HeadLines(reply)) {
    EXPECT_EQ(line.find_first_of("\r\n\0"s), std::string::npos) << line;
    replyNames.push_back(line.substr(0, line.find(':')));
  }
  EXPECT_EQ(replyNames, (std::vector<std::string>{"HTTP/1.1 200 OK", "Connection",
                                                  "Content-Encoding", "Content-Length",
                                                  "Content-Security-Policy", "Referrer-Policy",
                                                  "Server", "Content-Type", "Content-Language"}))
      << reply;
  EXPECT_NE(reply.find("\r\nContent-Language: r Set-Cookie: a=1\r\n"), std::string::npos);
  EXPECT_NE(reply.find("\r\nContent-Encoding: id X-Null: 1\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(reply), "ok");
}

// A target that serves "page <target>" at once, and /slow only after ASlowMs.
TScriptedTarget::TResponder SlowAndFast(int ASlowMs) {
  return [ASlowMs](const std::string& AHead, int) {
    const std::string path = TargetOf(AHead);
    if (path == "/slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(ASlowMs));
    }
    return Page("page " + path);
  };
}

// Waits (at most 10 s) until the target has received ACount requests.
bool WaitForRequests(const TScriptedTarget& ATarget, std::size_t ACount) {
  return Eventually([&] { return ATarget.Requests().size() >= ACount; }, 10s);
}

// With one client, a second browser waits for it and gets the busy reply when the first holds
// it for the whole wait.
TEST(RelayEndToEnd, WithOneClientABrowserBehindASlowTargetHoldsTheOtherOffWithTheBusyReply) {
  // The target holds the first answer until the second browser has had its reply.
  std::promise<void> secondDone;
  std::shared_future<void> released = secondDone.get_future().share();
  TScriptedTarget target([released](const std::string& AHead, int) {
    released.wait_for(20s);
    return Page("page " + TargetOf(AHead));
  });
  TRunningRelay relay(target.Port());
  relay.Relay.SetClientCount(1);
  ASSERT_TRUE(relay.Start());
  ASSERT_EQ(relay.Relay.ClientsMade(), 1);
  const std::string slowURL = relay.URL("/slow");
  const std::string fastURL = relay.URL("/fast");

  auto slow = std::async(std::launch::async, [&] { return RunCurl({slowURL}); });
  const bool slowArrived = WaitForRequests(target, 1);
  const TProgramRun fast = RunCurl({"-i", fastURL});
  secondDone.set_value();
  const TProgramRun slowRun = slow.get();
  ASSERT_TRUE(slowArrived);
  ASSERT_TRUE(fast.Ran);
  EXPECT_EQ(HeadLines(fast.Output)[0], "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(fast.Output.find("page"), std::string::npos);
  ASSERT_TRUE(slowRun.Ran);
  EXPECT_EQ(slowRun.Output, "page /slow");
  EXPECT_EQ(target.Requests().size(), 1u);
}

// Browsers that hold connections open up to the cap keep the others out with a 503 at once;
// once they are gone, the relay serves again.
TEST(RelayEndToEnd, ConnectionsOverTheCapAreAnswered503AtOnce) {
  TRelaySettingsStore settings;
  settings.SetRelayMode(false);
  TRelayAssembly relay(settings);
  relay.SetPort(0);
  relay.MaxConnections = 3;
  relay.Server().ShedAfter = 60000;  // the connections held here are too young to go for room
  relay.Start();
  ASSERT_TRUE(relay.IsListening());
  EXPECT_EQ(relay.Server().MaxConnections, 3);
  const std::string url = "http://127.0.0.1:" + std::to_string(relay.ListeningPort()) + "/";
  std::vector<std::unique_ptr<TRawLoopbackClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<TRawLoopbackClient>(relay.ListeningPort()));
    ASSERT_TRUE(held.back()->Send("GET /held HTTP/1.1\r\n"));
  }
  ASSERT_TRUE(Eventually([&] { return relay.Server().PeerThreads().Count() == 3; }));
  const auto start = std::chrono::steady_clock::now();
  const TProgramRun refused = RunCurl({"-i", url});
  ASSERT_TRUE(refused.Ran);
  EXPECT_EQ(HeadLines(refused.Output)[0], "HTTP/1.1 503 Service Unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  held.clear();
  ASSERT_TRUE(Eventually([&] { return relay.Server().PeerThreads().Count() == 0; }));
  const TProgramRun served = RunCurl({"-i", url});
  ASSERT_TRUE(served.Ran);
  EXPECT_EQ(HeadLines(served.Output)[0], "HTTP/1.1 200 OK");
}

TEST(RelayAssembly, TheConnectionCapStaysWellBelowTheDescriptorLimit) {
  struct CapCase {
    std::int32_t wanted;
    std::int64_t descriptors;
    std::int32_t cap;
  };
  const CapCase cases[] = {
      {512, 1024, 480}, {512, 20000, 512}, {512, -1, 512}, {100, 1024, 100},
      {512, 64, 1},     {512, 100, 18},    {0, 1024, 1},
  };
  for (const CapCase& tc : cases) {
    EXPECT_EQ(TRelayAssembly::ConnectionCap(tc.wanted, tc.descriptors), tc.cap)
        << tc.wanted << " within " << tc.descriptors;
  }
}

TEST(RelayEndToEnd, WithOneClientABrowserWaitingForItGetsItsOwnPage) {
  TScriptedTarget target(SlowAndFast(400));
  TRunningRelay relay(target.Port());
  relay.Relay.SetClientCount(1);
  ASSERT_TRUE(relay.Start());

  auto slow = std::async(std::launch::async, [&] { return RunCurl({relay.URL("/slow")}); });
  ASSERT_TRUE(WaitForRequests(target, 1));
  const TProgramRun fast = RunCurl({relay.URL("/fast")});
  const TProgramRun slowRun = slow.get();
  ASSERT_TRUE(fast.Ran);
  ASSERT_TRUE(slowRun.Ran);
  EXPECT_EQ(fast.Output, "page /fast");
  EXPECT_EQ(slowRun.Output, "page /slow");
  // Both over the one kept-alive connection of the client.
  EXPECT_EQ(target.RequestConnections(), (std::vector<int>{1, 1}));
}

// A stop while several clients wait for a target that never answers: every fetch ends within
// the server's wait, every browser gets its answer or its connection dropped, the clients are
// free again, and a restart on the same port serves.
TEST(RelayEndToEnd, StopEndsEveryRelayInProgressWithinTheServersWaitAndCanStartAgain) {
  TScriptedTarget target(
      [](const std::string& AHead, int) {
        TTargetReply reply = Page("after restart");
        reply.Hang = TargetOf(AHead).rfind("/hang", 0) == 0;
        if (reply.Hang) {
          reply.Bytes.clear();  // accept the request and never answer
        }
        return reply;
      },
      /*AConcurrent=*/true);
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());
  const std::int32_t port = relay.Relay.ListeningPort();

  constexpr int kHung = 4;
  std::vector<std::future<std::string>> hung;
  hung.reserve(kHung);
  for (int i = 0; i < kHung; ++i) {
    hung.push_back(std::async(std::launch::async, [port, i] {
      return RawExchange(port, "GET /hang" + std::to_string(i) + " HTTP/1.1\r\nHost: localhost:" +
                                   std::to_string(port) + "\r\n\r\n");
    }));
  }
  ASSERT_TRUE(WaitForRequests(target, kHung));
  int inside = 0;
  for (int i = 0; i < relay.Relay.ClientsMade(); ++i) {
    inside += relay.Relay.RelayClient(i).FetchesInProgress();
  }
  EXPECT_EQ(inside, kHung);
  EXPECT_EQ(target.Connections(), kHung);  // each client over its own connection

  const auto start = std::chrono::steady_clock::now();
  relay.Relay.Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(relay.Relay.Server().TerminateWaitTime));
  EXPECT_FALSE(relay.Relay.IsListening());
  for (std::future<std::string>& browser : hung) {
    EXPECT_EQ(browser.wait_for(5s), std::future_status::ready);
  }
  EXPECT_TRUE(relay.Relay.Clients().AllFree());

  // Again on the same port, which the connections of the first run still linger on.
  relay.Relay.SetPort(port);
  relay.Relay.Start();
  ASSERT_EQ(relay.Relay.ListeningPort(), port);
  const TProgramRun again = RunCurl({relay.URL("/again")});
  ASSERT_TRUE(again.Ran);
  EXPECT_EQ(again.Output, "after restart");
}

// A page of twelve resources whose target takes a second for each, asked for as a browser
// does, six at a time: every resource comes (none busy) over at most six kept connections,
// in about two seconds where one client would take twelve.
TEST(RelayEndToEnd, APageOfTwelveSlowResourcesLoadsThroughSixClientsAtOnce) {
  TScriptedTarget target(
      [](const std::string& AHead, int) {
        std::this_thread::sleep_for(1s);
        return Page("resource " + TargetOf(AHead));
      },
      /*AConcurrent=*/true);
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());
  ASSERT_EQ(relay.Relay.ClientsMade(), 6);

  std::vector<std::string> args = {"--parallel",
                                   "--parallel-immediate",
                                   "--parallel-max",
                                   "6",
                                   "-w",
                                   "%{http_code} %{size_download} %{url_effective}\n"};
  for (int i = 0; i < 12; ++i) {
    args.insert(args.end(), {"-o", "/dev/null", relay.URL("/r" + std::to_string(i))});
  }
  const auto start = std::chrono::steady_clock::now();
  const TProgramRun page = RunCurl(args);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(page.Ran);
  for (int i = 0; i < 12; ++i) {
    const std::string path = "/r" + std::to_string(i);
    const std::string line =
        "200 " + std::to_string(("resource " + path).size()) + " " + relay.URL(path) + "\n";
    EXPECT_NE(page.Output.find(line), std::string::npos) << line << "not in:\n" << page.Output;
  }
  EXPECT_EQ(target.Requests().size(), 12u);
  EXPECT_LE(target.Connections(), 6);
  EXPECT_LT(took, 6s) << "the resources were fetched one after the other";
  // Each handler gives its client back just after its browser has the whole body.
  EXPECT_TRUE(Eventually([&] { return relay.Relay.Clients().AllFree(); }));
}

// A checksum of bytes (64-bit FNV-1a).
std::uint64_t Checksum(const std::string& ABytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : ABytes) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return hash;
}

// Eight browsers at once, more than there are clients, each fetching bodies of its own from
// nginx, directly and through microsocks: every body arrives whole and is the one asked for,
// never another browser's bytes.
class RelayEndToEndParallel : public ::testing::TestWithParam<TRoute> {};

TEST_P(RelayEndToEndParallel, ConcurrentBrowsersNeverGetEachOthersBytes) {
  TTwoSchemeNginx nginx;
  constexpr int kBodies = 12;
  std::vector<std::uint64_t> checksums;  // the table: body i's checksum
  std::vector<std::size_t> sizes;
  for (int i = 0; i < kBodies; ++i) {
    std::string body(100000 + i * 7919, '\0');
    std::uint32_t state = 2463534242u + static_cast<std::uint32_t>(i);
    for (char& c : body) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      c = static_cast<char>(state);
    }
    nginx.Dir().WriteFile("www/b" + std::to_string(i) + ".bin", body);
    checksums.push_back(Checksum(body));
    sizes.push_back(body.size());
  }
  ASSERT_TRUE(nginx.Started());
  std::unique_ptr<TMicrosocks> microsocks;
  TRunningRelay relay(nginx.Port(TScheme::Http));
  if (GetParam() == TRoute::Microsocks5) {
    microsocks = std::make_unique<TMicrosocks>();
    ASSERT_TRUE(microsocks->Up());
    relay.Relay.SetSocksSettings(
        {TSocksVersion::svSocks5, "127.0.0.1", microsocks->Port(), false, "", ""});
  }
  ASSERT_TRUE(relay.Start());

  constexpr int kBrowsers = 8;
  constexpr int kRounds = 3;
  struct TFetch {
    int Body;
    std::size_t Size;
    std::uint64_t Sum;
  };
  std::vector<std::future<std::vector<TFetch>>> browsers;
  browsers.reserve(kBrowsers);
  for (int b = 0; b < kBrowsers; ++b) {
    browsers.push_back(std::async(std::launch::async, [&relay, b] {
      std::vector<TFetch> fetched;
      for (int round = 0; round < kRounds; ++round) {
        const int body = (b + round * kBrowsers) % kBodies;
        const TProgramRun run = RunCurl({relay.URL("/b" + std::to_string(body) + ".bin")});
        fetched.push_back({body, run.Output.size(), Checksum(run.Output)});
      }
      return fetched;
    }));
  }
  int fetches = 0;
  for (auto& browser : browsers) {
    for (const TFetch& fetch : browser.get()) {
      SCOPED_TRACE("body " + std::to_string(fetch.Body));
      EXPECT_EQ(fetch.Size, sizes[static_cast<std::size_t>(fetch.Body)]);
      EXPECT_EQ(fetch.Sum, checksums[static_cast<std::size_t>(fetch.Body)]);
      ++fetches;
    }
  }
  EXPECT_EQ(fetches, kBrowsers * kRounds);
  EXPECT_TRUE(Eventually([&] { return relay.Relay.Clients().AllFree(); }));
}

INSTANTIATE_TEST_SUITE_P(Routes, RelayEndToEndParallel,
                         ::testing::Values(TRoute::Direct, TRoute::Microsocks5),
                         [](const ::testing::TestParamInfo<TRoute>& AInfo) {
                           return std::string(NameOf(AInfo.param));
                         });

// A cookie that the target sets in an answer to one client goes with the next request of
// another client, over that client's own connection: the target sees one user.
TEST(RelayEndToEnd, ACookieSetThroughOneClientIsSentByAnother) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TScriptedTarget target(
      [released](const std::string& AHead, int) {
        const std::string path = TargetOf(AHead);
        if (path == "/hold") {
          released.wait_for(10s);
        }
        return Page("page " + path, path == "/set" ? "Set-Cookie: token=abc; Path=/\r\n" : "");
      },
      /*AConcurrent=*/true);
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());

  // The first client waits for /hold, so /set goes through the second one.
  auto hold = std::async(std::launch::async, [&] { return RunCurl({relay.URL("/hold")}); });
  ASSERT_TRUE(WaitForRequests(target, 1));
  const TProgramRun set = RunCurl({relay.URL("/set")});
  release.set_value();
  const TProgramRun held = hold.get();
  ASSERT_TRUE(set.Ran && held.Ran);
  EXPECT_EQ(set.Output, "page /set");
  EXPECT_EQ(held.Output, "page /hold");
  // The first client is free again and takes the next request, over its kept connection.
  const TProgramRun check = RunCurl({relay.URL("/check")});
  ASSERT_TRUE(check.Ran);
  EXPECT_EQ(check.Output, "page /check");

  const auto requests = target.Requests();
  const auto connections = target.RequestConnections();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(TargetOf(requests[2]), "/check");
  EXPECT_NE(requests[2].find("\r\nCookie: token=abc\r\n"), std::string::npos) << requests[2];
  EXPECT_EQ(requests[1].find("Cookie:"), std::string::npos);
  EXPECT_EQ(connections[2], connections[0]);
  EXPECT_NE(connections[2], connections[1]) << "the cookie came back over the client that got it";
}

TEST(RelayEndToEnd, ReadTimeOutGivesTheErrorPageAndFreesTheClient) {
  TScriptedTarget target([](const std::string&, int AIndex) {
    TTargetReply reply = Page("second");
    if (AIndex == 0) {
      reply.Bytes = "HTTP/1.1 200 OK\r\nContent-Le";  // then silence, before the head is whole
      reply.Hang = true;
    }
    return reply;
  });
  TRunningRelay relay(target.Port());
  relay.Relay.ReadTimeout = 300;
  ASSERT_TRUE(relay.Start());
  EXPECT_EQ(relay.Relay.Client().ReadTimeout, 300);

  const TProgramRun first = RunCurl({relay.URL("/first")});
  ASSERT_TRUE(first.Ran);
  EXPECT_EQ(first.Output, FetchErrorPage("The site at 127.0.0.1:" + std::to_string(target.Port()) +
                                             " did not answer in time.",
                                         "Read Timeout", ""));
  const TProgramRun second = RunCurl({relay.URL("/second")});
  ASSERT_TRUE(second.Ran);
  EXPECT_EQ(second.Output, "second");
  // The timed-out connection was not used again.
  EXPECT_EQ(target.RequestConnections(), (std::vector<int>{1, 2}));
}

TEST(RelayEndToEnd, ConnectTimeOutGivesTheErrorPage) {
  // A listener whose queue is full: the system drops further connection attempts, so a
  // connect to it waits.
  TFullListener silent;

  TRunningRelay relay(silent.Port());
  relay.Relay.ConnectTimeout = 300;
  ASSERT_TRUE(relay.Start());
  const TProgramRun run = RunCurl({relay.URL("/")});
  ASSERT_TRUE(run.Ran);
  EXPECT_EQ(run.Output, FetchErrorPage("The site at 127.0.0.1:" + std::to_string(silent.Port()) +
                                           " did not answer in time.",
                                       "Connect timed out.", ""));
  EXPECT_TRUE(relay.Relay.Clients().AllFree());
}

TEST(RelayEndToEnd, RequestBodyOverOneMebibyteIsRefused) {
  TScriptedTarget target([](const std::string&, int) { return Page("never"); });
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());
  EXPECT_EQ(relay.Relay.Server().MaxRequestBodySize, 1048576);
  const std::string reply =
      RawExchange(relay.Relay.ListeningPort(), "POST /p HTTP/1.1\r\nHost: " + relay.HostHeader() +
                                                   "\r\nContent-Length: 1048577\r\n\r\n");
  EXPECT_EQ(HeadLines(reply)[0].substr(0, 12), "HTTP/1.1 413");
  EXPECT_EQ(target.Requests().size(), 0u);
}

TEST(RelayEndToEnd, ClientSendsWithNoDelay) {
  TScriptedTarget target([](const std::string&, int) { return Page("ok"); });
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());
  ASSERT_EQ(RunCurl({relay.URL("/")}).Output, "ok");
  // The connection stays open for the next request; read its option holding the client (the
  // first one: a lone request takes the first free client). The handler gives it back just
  // after the browser has the whole body.
  ASSERT_TRUE(Eventually([&] { return relay.Relay.Clients().AllFree(); }));
  TRelayClientLease lease = relay.Relay.Clients().Take(5s);
  ASSERT_TRUE(lease);
  ASSERT_EQ(lease.Index(), 0);
  const int socket = relay.Relay.Transport(lease.Index()).SocketDescriptor();
  lease.Release();
  ASSERT_GE(socket, 0);
  int noDelay = 0;
  socklen_t size = sizeof(noDelay);
  ASSERT_EQ(::getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
  EXPECT_NE(noDelay, 0);
}

// ---------------------------------------------------------------------------------------
// Streamed answers

// ABytes bytes of a pattern that does not repeat within a receive.
std::string PatternBody(std::size_t ABytes) {
  std::string body(ABytes, '\0');
  for (std::size_t i = 0; i < ABytes; ++i) {
    body[i] = static_cast<char>((i * 2654435761U) >> 13);
  }
  return body;
}

TEST(RelayStream, ABodyFarLargerThanTheBufferArrivesByteForByte) {
  const std::string body = PatternBody(12 << 20);
  for (const bool counted : {true, false}) {
    SCOPED_TRACE(counted ? "with its length" : "to the close");
    TScriptedTarget target([&](const std::string&, int) {
      return counted ? Page(body)
                     : TTargetReply{
                           "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                           "\r\n" +
                               body,
                           true};
    });
    TRunningRelay relay(target.Port());
    ASSERT_TRUE(relay.Start());
    const TProgramRun run = RunCurl({relay.URL("/big")});
    ASSERT_TRUE(run.Ran);
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Output.size(), body.size());
    EXPECT_TRUE(run.Output == body);
  }
}

// A target that fails in the middle of the body: the browser's transfer is cut with a reset
// (short of its length, or in chunks without the last one), never complete-looking, with a
// length (over 2^32 here, passed on as it came) or without one; and the browser's kept
// connection serves nothing more, so the request sent behind the cut one is never answered
// nor sent on.
TEST(RelayStream, ABodyCutAtTheTargetIsCutAtTheBrowser) {
  struct TCase {
    const char* name;
    std::string head;    // the target's head; the body is "few", then the target's end
    bool reset;          // the target resets instead of closing
    std::string length;  // the browser's Content-Length line, "" for none
  };
  const TCase cases[] = {
      {"reset, with a length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true,
       "Content-Length: 100"},
      {"reset, to the close", "HTTP/1.1 200 OK\r\n\r\n", true, ""},
      {"reset, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n", true, ""},
      {"closed short of a length over 2^32",
       "HTTP/1.1 200 OK\r\nContent-Length: 4294967301\r\n\r\n", false,
       "Content-Length: 4294967301"},
      {"closed short of a length over 2^31",
       "HTTP/1.1 200 OK\r\nContent-Length: 2147483653\r\n\r\n", false,
       "Content-Length: 2147483653"},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TScriptedTarget target([&](const std::string&, int) {
      TTargetReply reply{tc.head + "few", !tc.reset};
      reply.Reset = tc.reset;
      return reply;
    });
    TRunningRelay relay(target.Port());
    ASSERT_TRUE(relay.Start());

    TRawLoopbackClient browser(relay.Relay.ListeningPort());
    const std::string host = "Host: " + relay.HostHeader() + "\r\n\r\n";
    std::string requests = "GET /cut HTTP/1.1\r\n" + host;
    requests += "GET /next HTTP/1.1\r\n" + host;
    ASSERT_TRUE(browser.Send(requests));
    const std::string reply = browser.ReadUntilClose(5000);
    EXPECT_TRUE(browser.Closed());
    EXPECT_TRUE(browser.WasReset()) << reply;
    EXPECT_EQ(HeadLines(reply)[0], "HTTP/1.1 200 OK");
    const std::vector<std::string> lines = HeadLines(reply);
    const bool hasLength = std::any_of(lines.begin(), lines.end(), [](const std::string& L) {
      return L.rfind("Content-Length:", 0) == 0;
    });
    const bool chunked =
        std::find(lines.begin(), lines.end(), "Transfer-Encoding: chunked") != lines.end();
    if (tc.length.empty()) {
      EXPECT_FALSE(hasLength) << reply;
      EXPECT_TRUE(chunked) << reply;
      // What came of the body, and no last chunk after it.
      EXPECT_TRUE(BodyOf(reply).empty() || BodyOf(reply) == "3\r\nfew\r\n") << reply;
    } else {
      EXPECT_NE(std::find(lines.begin(), lines.end(), tc.length), lines.end()) << reply;
      EXPECT_FALSE(chunked) << reply;
      EXPECT_LE(BodyOf(reply).size(), 3u);
    }
    EXPECT_EQ(reply.find("HTTP/1.1 ", 1), std::string::npos) << reply;
    EXPECT_EQ(target.Requests().size(), 1u);

    const TProgramRun run = RunCurl({"-o", "/dev/null", relay.URL("/cut")});
    ASSERT_TRUE(run.Ran);
    EXPECT_NE(run.ExitCode, 0);  // 18 (bytes missing) or 56 (reset): never a success
  }
}

TEST(RelayStream, HeadGetsTheTargetsHeadWithoutABody) {
  TScriptedTarget target([](const std::string&, int) { return Page("a body"); });
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());
  TRawLoopbackClient browser(relay.Relay.ListeningPort());
  ASSERT_TRUE(
      browser.Send(Closing("HEAD /x HTTP/1.1\r\nHost: " + relay.HostHeader() + "\r\n\r\n")));
  const std::string reply = browser.ReadUntilClose(5000);
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 6\r\n" +
                       kPolicyHeaders + "Server: scripted/1\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_FALSE(browser.WasReset());
  const TProgramRun run = RunCurl({"-I", relay.URL("/x")});
  ASSERT_TRUE(run.Ran);
  EXPECT_EQ(run.ExitCode, 0);
}

TEST(RelayStream, TheHeadReachesTheBrowserWhileTheTargetStillHoldsTheBody) {
  std::promise<void> statusSeen;
  std::shared_future<void> seen = statusSeen.get_future().share();
  std::atomic<bool> bodySent{false};
  TLoopbackPeer target([&](TLoopbackPeer::TSession& ASession) {
    ASession.ReceiveUntil("\r\n\r\n");
    ASession.Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n");
    seen.wait_for(5s);
    bodySent = true;
    ASession.Send("late body");
  });
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());
  TRawLoopbackClient browser(relay.Relay.ListeningPort());
  ASSERT_TRUE(browser.Send(Closing("GET / HTTP/1.1\r\nHost: " + relay.HostHeader() + "\r\n\r\n")));
  EXPECT_EQ(browser.ReadLine(), "HTTP/1.1 200 OK");
  EXPECT_FALSE(bodySent);
  statusSeen.set_value();
  EXPECT_EQ(BodyOf(browser.ReadUntilClose(5000)), "late body");
  EXPECT_TRUE(target.Join());
}

// A browser that stops reading holds the client no longer than the read time-out; the
// fetch ends, and its target connection is not used again.
TEST(RelayStream, ABrowserThatStopsReadingFreesTheClientAfterTheReadTimeOut) {
  const std::string body = PatternBody(64 << 20);
  TScriptedTarget target([&](const std::string& AHead, int) {
    return TargetOf(AHead) == "/big" ? Page(body) : Page("next");
  });
  TRunningRelay relay(target.Port());
  relay.Relay.ReadTimeout = 500;
  ASSERT_TRUE(relay.Start());

  TRawLoopbackClient browser(relay.Relay.ListeningPort());
  ASSERT_TRUE(browser.Send("GET /big HTTP/1.1\r\nHost: " + relay.HostHeader() + "\r\n\r\n"));
  ASSERT_TRUE(WaitForRequests(target, 1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return relay.Relay.RelayClient().FetchesInProgress() == 0; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The fetch has left the client: nothing else uses it now.
  EXPECT_FALSE(relay.Relay.Client().IsConnected());

  // Served again (with time to spare for a slow machine).
  relay.Relay.Stop();
  relay.Relay.ReadTimeout = 10000;
  ASSERT_TRUE(relay.Start());
  const TProgramRun next = RunCurl({relay.URL("/next")});
  ASSERT_TRUE(next.Ran);
  EXPECT_EQ(next.Output, "next");
  EXPECT_EQ(target.RequestConnections(), (std::vector<int>{1, 2}));
}

TEST(RelayAssembly, SettingsThatCannotBeAppliedAreRefusedBeforeTheStart) {
  TRelaySettingsStore settings;
  TRelayAssembly relay(settings);
  relay.SetPort(0);
  struct TCase {
    const char* Name;
    TRelaySocksSettings Socks;
    const char* Message;
  };
  const std::string longText(256, 'x');
  const TCase cases[] = {
      {"empty host",
       {TSocksVersion::svSocks5, "", 1080, false, "", ""},
       "The SOCKS proxy host is empty."},
      {"port 0",
       {TSocksVersion::svSocks4, "127.0.0.1", 0, false, "", ""},
       "The SOCKS proxy port 0 is outside 1..65535."},
      {"port 65536",
       {TSocksVersion::svSocks4A, "127.0.0.1", 65536, false, "", ""},
       "The SOCKS proxy port 65536 is outside 1..65535."},
      {"long host",
       {TSocksVersion::svSocks5, longText, 1080, false, "", ""},
       "The SOCKS proxy host is longer than 255 bytes."},
      {"long user",
       {TSocksVersion::svSocks4, "127.0.0.1", 1080, false, longText, ""},
       "The SOCKS user name is longer than 255 bytes."},
      {"long password",
       {TSocksVersion::svSocks5, "127.0.0.1", 1080, true, "u", longText},
       "The SOCKS password is longer than 255 bytes."},
      {"login without user",
       {TSocksVersion::svSocks5, "127.0.0.1", 1080, true, "", "p"},
       "The SOCKS proxy asks for a login, but the user name is empty."},
      {"isolation through SOCKS 4a",
       {TSocksVersion::svSocks4A, "127.0.0.1", 1080, false, "", "", true},
       "SOCKS isolation needs a SOCKS 5 proxy: only its login carries the user name and "
       "password that keep the identities apart."},
      {"isolation with a user name",
       {TSocksVersion::svSocks5, "127.0.0.1", 1080, true, "alice", "p", true},
       "SOCKS isolation makes the user name of each identity: no user name may be given."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_NET_RAISES(relay.SetSocksSettings(c.Socks), ERelayAssemblyError, c.Message);
    EXPECT_EQ(relay.SocksSettings().Version, TSocksVersion::svNoSocks);  // kept
    EXPECT_FALSE(relay.IsListening());
  }
  // Without a proxy the other fields are not looked at.
  relay.SetSocksSettings({TSocksVersion::svNoSocks, "", 0, true, "", ""});
  EXPECT_NET_RAISES(relay.SetPort(65536), ERelayAssemblyError,
                    "The local port 65536 is outside 0..65535.");
  EXPECT_NET_RAISES(relay.SetPort(-1), ERelayAssemblyError,
                    "The local port -1 is outside 0..65535.");
}

// Every client has its own transport and SOCKS settings and all share one cookie store; the
// SOCKS settings reach every client at each start, and a new number of clients takes effect
// at the next start with the same cookie store.
TEST(RelayAssembly, EveryClientHasItsOwnTransportAndAllShareOneCookieStore) {
  TRelaySettingsStore settings;
  TRelayAssembly relay(settings);
  relay.SetPort(0);
  EXPECT_EQ(relay.ClientCount(), 6);
  ASSERT_EQ(relay.ClientsMade(), 6);
  EXPECT_EQ(relay.Clients().Count(), 6);
  TNetCookieManager* const cookies = &relay.Cookies();
  std::set<const void*> transports;
  for (int i = 0; i < relay.ClientsMade(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(relay.Client(i).Name, "NetHTTP" + std::to_string(i + 1));
    EXPECT_EQ(relay.Client(i).IOHandler(), &relay.Transport(i));
    EXPECT_EQ(relay.Transport(i).SocksInfo(), &relay.SocksInfo(i));
    EXPECT_EQ(relay.Client(i).CookieManager(), cookies);
    EXPECT_FALSE(relay.Transport(i).UseNagle);
    transports.insert(&relay.Transport(i));
  }
  EXPECT_EQ(transports.size(), 6u);

  relay.SetSocksSettings({TSocksVersion::svSocks4A, "127.0.0.1", 1081, false, "u", ""});
  relay.ReadTimeout = 1234;
  relay.Start();
  for (int i = 0; i < relay.ClientsMade(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(relay.SocksInfo(i).Version, TSocksVersion::svSocks4A);
    EXPECT_EQ(relay.SocksInfo(i).Port, 1081);
    EXPECT_EQ(relay.SocksInfo(i).Username, "u");
    EXPECT_EQ(relay.Client(i).ReadTimeout, 1234);
  }

  relay.SetClientCount(2);
  EXPECT_EQ(relay.ClientsMade(), 6);  // until the next start
  relay.Stop();
  relay.Start();
  ASSERT_EQ(relay.ClientsMade(), 2);
  EXPECT_EQ(relay.Clients().Count(), 2);
  EXPECT_TRUE(relay.Clients().AllFree());
  EXPECT_EQ(relay.SocksInfo(1).Version, TSocksVersion::svSocks4A);
  EXPECT_EQ(&relay.Cookies(), cookies);
  EXPECT_EQ(relay.Client(1).CookieManager(), cookies);

  for (const std::int32_t count : {0, 65, -1}) {
    EXPECT_NET_RAISES(
        relay.SetClientCount(count), ERelayAssemblyError,
        "The number of relay clients " + std::to_string(count) + " is outside 1..64.");
  }
  EXPECT_EQ(relay.ClientCount(), 2);
}

TEST(RelayAssembly, AnAuthoritiesFileThatCannotBeReadIsRefusedAtTheStart) {
  TTempDir dir;
  TRelaySettingsStore settings;
  TRelayAssembly relay(settings);
  relay.SetPort(0);
  relay.CAFile = dir.Path() + "/missing.pem";
  EXPECT_NET_RAISES(relay.Start(), ERelayAssemblyError,
                    "The trusted authorities file \"" + relay.CAFile +
                        "\" cannot be read: No such file or directory");
  EXPECT_FALSE(relay.IsListening());
  relay.CAFile = dir.Path();
  EXPECT_NET_RAISES(
      relay.Start(), ERelayAssemblyError,
      "The trusted authorities file \"" + relay.CAFile + "\" cannot be read: Is a directory");
  relay.CAFile = dir.WriteFile("authorities.pem", "");
  relay.Start();
  EXPECT_TRUE(relay.IsListening());
  EXPECT_EQ(relay.Transport().CAFile, relay.CAFile);
}

TEST(RelayAssembly, ComponentsAreSetUpAsTheWindowPlacesThem) {
  TRelaySettingsStore settings;
  TRelayAssembly relay(settings);
  EXPECT_EQ(relay.AntiFreeze(), nullptr);
  EXPECT_EQ(relay.BindAddress(), "127.0.0.1");
  EXPECT_EQ(relay.Port(), 8888);
  TNetHTTPServer& server = relay.Server();
  EXPECT_EQ(server.DefaultPort(), 8888);
  EXPECT_TRUE(server.AutoStartSession);
  // A browser's connection serves its next requests, until it is idle for 15 s.
  EXPECT_TRUE(server.KeepAlive);
  EXPECT_EQ(relay.KeepAliveTimeout, 15000);
  EXPECT_FALSE(server.SessionState());
  // The handler reads no parameters: none are decoded.
  EXPECT_FALSE(server.ParseParams);
  // Peer threads are reused; the cap on connections waits for the start.
  EXPECT_EQ(server.ThreadMgr(), &relay.ThreadMgr());
  EXPECT_EQ(relay.MaxConnections, 2048);
  EXPECT_TRUE(static_cast<bool>(server.OnCommandGet));
  TNetHTTP& client = relay.Client();
  EXPECT_EQ(client.IOHandler(), &relay.Transport());
  EXPECT_EQ(relay.Transport().SocksInfo(), &relay.SocksInfo());
  EXPECT_EQ(client.MaxLineAction, TNetMaxLineAction::maException);
  EXPECT_EQ(client.ReadTimeout, 60000);
  EXPECT_EQ(client.ConnectTimeout, 60000);
  EXPECT_TRUE(client.AllowCookies);
  EXPECT_EQ(client.HTTPOptions, TNetHTTPOptions{TNetHTTPOption::hoForceEncodeParams});
  EXPECT_EQ(client.Request().ContentLength(), -1);
  EXPECT_EQ(client.Request().ContentType, "text/html");
  EXPECT_EQ(client.Request().Accept, "text/html, */*");
  EXPECT_EQ(client.Request().UserAgent, "Mozilla/3.0 (compatible; Ostrel Library)");
  EXPECT_EQ(relay.SocksInfo().Version, TSocksVersion::svNoSocks);
  EXPECT_EQ(relay.SocksInfo().Port, 1080);

  TRelayAssembly windowed(settings, true);
  EXPECT_NE(windowed.AntiFreeze(), nullptr);
}

// The relay's accept queue is the system's largest, not the TCP server's short default: a
// browser that opens dozens of connections at once never waits for a connect retry. A
// listening socket's TCP_INFO carries its queue limit in tcpi_sacked.
TEST(RelayAssembly, ListensWithTheSystemsLargestAcceptQueue) {
  int systemLimit = 0;
  {
    std::ifstream limit("/proc/sys/net/core/somaxconn");
    ASSERT_TRUE(limit >> systemLimit) << "cannot read net.core.somaxconn";
  }
  const int expected = std::min(SOMAXCONN, systemLimit);
  ASSERT_GT(expected, 15) << "this system grants no queue longer than the server's default";

  TRelaySettingsStore settings;
  TRelayAssembly relay(settings);
  relay.SetPort(0);
  relay.Start();
  ASSERT_TRUE(relay.IsListening());
  const int listener = static_cast<int>(relay.Server().Bindings().BindingAt(0)->Descriptor());
  tcp_info info{};
  socklen_t length = sizeof info;
  ASSERT_EQ(::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
  EXPECT_EQ(static_cast<int>(info.tcpi_sacked), expected);
}

TEST(RelayAssembly, StartFailsCleanlyOnAPortInUse) {
  TRelaySettingsStore settings;
  TRelayAssembly first(settings);
  first.SetPort(0);
  first.Start();
  TRelayAssembly second(settings);
  second.SetPort(first.ListeningPort());
  EXPECT_THROW(second.Start(), ENetException);
  EXPECT_FALSE(second.IsListening());
  EXPECT_EQ(second.ListeningPort(), 0);
  first.Stop();
  second.Start();  // free now
  EXPECT_TRUE(second.IsListening());
}

}  // namespace

namespace {

// The rows of ARelay's log once at least ACount are there (at most 5 s).
std::vector<TRelayLogRow> LogRows(TRelayAssembly& ARelay, std::size_t ACount) {
  EXPECT_TRUE(Eventually([&] { return ARelay.RequestLog().Rows().size() >= ACount; }, 5s))
      << ARelay.RequestLog().Rows().size() << " rows";
  return ARelay.RequestLog().Rows();
}

}  // namespace

// One row per request once its reply is done: a relayed page with its bytes, a failed fetch
// with its reason, a busy relay, the information page and a request the server refuses
// itself; the path never carries the query, and no row carries a cookie value.
TEST(RelayRequestLog, EachRequestGivesOneRowWithWhatHappened) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TScriptedTarget target(
      [released](const std::string& AHead, int) {
        const std::string path = TargetOf(AHead);
        if (path == "/hold") {
          released.wait_for(10s);
        }
        if (path == "/gone") {
          return TTargetReply{"", true};
        }
        return Page("page " + path, "Set-Cookie: sid=jar-secret; Path=/\r\n");
      },
      /*AConcurrent=*/true);
  TRunningRelay relay(target.Port());
  relay.Relay.SetClientCount(1);
  ASSERT_TRUE(relay.Start());
  const std::int32_t port = relay.Relay.ListeningPort();

  const TProgramRun page =
      RunCurl({"-H", "Cookie: mine=browser-secret", relay.URL("/a/page.html?token=query-secret")});
  ASSERT_TRUE(page.Ran);
  EXPECT_EQ(page.Output, "page /a/page.html?token=query-secret");
  const TProgramRun failed = RunCurl({relay.URL("/gone")});
  ASSERT_TRUE(failed.Ran);
  // The one client is held at the target: the next browser gets the busy reply.
  auto hold = std::async(std::launch::async, [&] { return RunCurl({relay.URL("/hold")}); });
  // (The client may ask again for /gone on a new connection, so the count says nothing.)
  ASSERT_TRUE(Eventually(
      [&] {
        const auto requests = target.Requests();
        return std::any_of(requests.begin(), requests.end(),
                           [](const std::string& AHead) { return TargetOf(AHead) == "/hold"; });
      },
      10s));
  const TProgramRun busy = RunCurl({"-i", relay.URL("/busy")});
  release.set_value();
  ASSERT_TRUE(busy.Ran && hold.get().Ran);
  EXPECT_EQ(HeadLines(busy.Output)[0], "HTTP/1.1 503 Service Unavailable");
  relay.Settings.SetRelayMode(false);
  ASSERT_TRUE(RunCurl({relay.URL("/info?x=1")}).Ran);
  EXPECT_EQ(HeadLines(RawExchange(port, "GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n"))[0],
            "HTTP/1.1 400 Bad Request");

  struct Want {
    const char* path;
    TRelayLogKind kind;
    std::int32_t status;
    bool reason;  // whether the row names a reason
  };
  // /busy is refused while /hold still waits, so its row comes first.
  const Want wants[] = {
      {"/a/page.html", TRelayLogKind::lkRelayed, 200, false},
      {"/gone", TRelayLogKind::lkRelayed, 0, true},
      {"/busy", TRelayLogKind::lkRefused, 503, true},
      {"/hold", TRelayLogKind::lkRelayed, 200, false},
      {"/info", TRelayLogKind::lkInformation, 200, false},
      {"/", TRelayLogKind::lkRefused, 400, true},
  };
  const std::vector<TRelayLogRow> rows = LogRows(relay.Relay, std::size(wants));
  ASSERT_EQ(rows.size(), std::size(wants));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TRelayLogRow& row = rows[i];
    const std::string line = FormatRelayLogLine(row);
    SCOPED_TRACE(line);
    EXPECT_EQ(row.Path, wants[i].path);
    EXPECT_EQ(row.Kind, wants[i].kind);
    EXPECT_EQ(row.ClientAddress, "127.0.0.1");
    EXPECT_EQ(row.Method, *wants[i].path != '\0' ? "GET" : "");
    if (wants[i].status != 0) {
      EXPECT_EQ(row.Status, wants[i].status);
    }
    EXPECT_EQ(!row.Reason.empty(), wants[i].reason);
    for (const char* secret : {"query-secret", "token=", "browser-secret", "jar-secret"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret;
    }
  }
  EXPECT_EQ(rows[0].Bytes, static_cast<std::int64_t>(page.Output.size()));
  EXPECT_GE(rows[3].DurationMs, 0);
  EXPECT_GT(rows[1].Bytes, 0) << "the error page went to the browser";
}

// Every row a log's listener hears, kept for a test.
class THeardRows {
 public:
  explicit THeardRows(TRelayRequestLog& ALog) : FLog(ALog) {
    FTicket = ALog.Subscribe([this](const TRelayLogRow& ARow) {
      std::scoped_lock lock(FLock);
      FRows.push_back(ARow);
    });
  }
  ~THeardRows() { FLog.Unsubscribe(FTicket); }
  THeardRows(const THeardRows&) = delete;
  THeardRows& operator=(const THeardRows&) = delete;

  std::vector<TRelayLogRow> Rows() const {
    std::scoped_lock lock(FLock);
    return FRows;
  }
  // The rows of the request on APath, in the order they came.
  std::vector<TRelayLogRow> Of(const std::string& APath) const {
    std::vector<TRelayLogRow> of;
    for (const TRelayLogRow& row : Rows()) {
      if (row.Path == APath) {
        of.push_back(row);
      }
    }
    return of;
  }

 private:
  TRelayRequestLog& FLog;
  std::int32_t FTicket = 0;
  mutable std::mutex FLock;
  std::vector<TRelayLogRow> FRows;
};

// Whether ALines holds ALine.
bool Holds(const std::vector<std::string>& ALines, const std::string& ALine) {
  return std::find(ALines.begin(), ALines.end(), ALine) != ALines.end();
}

// Each request has a row from its start, and its last row shares its number; an answer that
// is relayed (a redirect, a missing page) names no reason, as a failure does; and the last
// row keeps the request as it went to the target and the answer's head, with the cookie
// values, the credentials and the query masked.
TEST(RelayRequestLog, EachRequestStartsARowAndEndsItWithTheHeads) {
  TScriptedTarget target([](const std::string& AHead, int) {
    const std::string path = TargetOf(AHead);
    if (path == "/moved") {
      return TTargetReply{
          "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"};
    }
    if (path == "/missing") {
      return TTargetReply{"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"};
    }
    if (path == "/cut") {
      return TTargetReply{"", true};
    }
    return Page("page", "Set-Cookie: sid=jar-secret; Path=/\r\n");
  });
  TRunningRelay relay(target.Port());
  relay.Relay.SetClientCount(1);
  THeardRows heard(relay.Relay.RequestLog());
  ASSERT_TRUE(relay.Start());
  const std::int32_t port = relay.Relay.ListeningPort();
  const auto get = [&](const std::string& ATarget, const std::string& AHeaders = "") {
    return RawExchange(port, Closing("GET " + ATarget + " HTTP/1.1\r\nHost: " + relay.HostHeader() +
                                     "\r\n" + AHeaders + "\r\n"));
  };
  ASSERT_EQ(HeadLines(get("/page"))[0], "HTTP/1.1 200 OK");  // the jar takes the cookie
  EXPECT_EQ(
      HeadLines(get("/page?token=query-secret",
                    "Authorization: Bearer tok-secret\r\nCookie: mine=browser-secret\r\n"))[0],
      "HTTP/1.1 200 OK");
  EXPECT_EQ(HeadLines(get("/moved"))[0].rfind("HTTP/1.1 302 ", 0), 0u);
  EXPECT_EQ(HeadLines(get("/missing"))[0], "HTTP/1.1 404 Not Found");
  get("/cut");
  ASSERT_TRUE(Eventually([&] { return relay.Relay.RequestLog().Rows().size() >= 5; }, 5s));

  struct Want {
    const char* path;
    std::int32_t status;  // 0: none went out
    bool reason;
  };
  const Want wants[] = {
      {"/page", 200, false},
      {"/moved", 302, false},
      {"/missing", 404, false},
      {"/cut", 0, true},
  };
  std::set<std::uint64_t> numbers;
  for (const Want& want : wants) {
    SCOPED_TRACE(want.path);
    const std::vector<TRelayLogRow> rows = heard.Of(want.path);
    ASSERT_GE(rows.size(), 2u);
    const TRelayLogRow& last = rows.back();
    EXPECT_EQ(last.Kind, TRelayLogKind::lkRelayed);
    EXPECT_NE(last.Request, 0u);
    // The request's first row (the last /page's is the third of its path).
    const TRelayLogRow& first = *std::find_if(
        rows.begin(), rows.end(), [&](const TRelayLogRow& R) { return R.Request == last.Request; });
    EXPECT_NE(&first, &last);
    EXPECT_EQ(first.Kind, TRelayLogKind::lkStarted);
    EXPECT_EQ(first.Status, 0);
    EXPECT_EQ(first.Method, "GET");
    numbers.insert(last.Request);
    if (want.status != 0) {
      EXPECT_EQ(last.Status, want.status);
    }
    EXPECT_EQ(!last.Reason.empty(), want.reason) << last.Reason;
    ASSERT_NE(last.Heads, nullptr);
    ASSERT_FALSE(last.Heads->Sent.empty());
    EXPECT_EQ(last.Heads->Sent[0].rfind(std::string("GET ") + want.path, 0), 0u);
    EXPECT_TRUE(Holds(last.Heads->Sent, "Host: 127.0.0.1:" + std::to_string(target.Port())));
    EXPECT_EQ(last.Heads->Answer.empty(), want.status == 0);
  }
  EXPECT_EQ(numbers.size(), std::size(wants)) << "each request has a number of its own";
  EXPECT_NE(heard.Of("/page").front().Request, heard.Of("/page").back().Request);
  EXPECT_EQ(heard.Of("/moved").back().Heads->Answer[0], "HTTP/1.1 302 Found");
  EXPECT_TRUE(Holds(heard.Of("/moved").back().Heads->Answer, "Location: /elsewhere"));

  // The second /page: what went and came, with no secret in it.
  const std::vector<TRelayLogRow> pages = heard.Of("/page");
  const TRelayLogRow& second = pages.back();
  ASSERT_NE(second.Heads, nullptr);
  const std::vector<std::string>& sent = second.Heads->Sent;
  const std::vector<std::string>& answer = second.Heads->Answer;
  EXPECT_EQ(sent[0], "GET /page?\u2026 HTTP/1.1");
  EXPECT_TRUE(Holds(sent, "Cookie: sid=\u2026")) << ::testing::PrintToString(sent);
  EXPECT_TRUE(Holds(sent, "Authorization: Bearer \u2026")) << ::testing::PrintToString(sent);
  EXPECT_EQ(answer[0], "HTTP/1.1 200 OK");
  EXPECT_TRUE(Holds(answer, "Set-Cookie: sid=\u2026; Path=/")) << ::testing::PrintToString(answer);
  EXPECT_TRUE(Holds(answer, "Server: scripted/1"));
  for (const TRelayLogRow& row : heard.Rows()) {
    std::vector<std::string> lines;
    if (row.Heads) {
      lines = row.Heads->Sent;
      lines.insert(lines.end(), row.Heads->Answer.begin(), row.Heads->Answer.end());
    }
    for (const std::string& line : lines) {
      for (const char* secret : {"query-secret", "tok-secret", "browser-secret", "jar-secret"}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }
}

// A long download's row is made anew with the bytes so far while the body goes out, a few
// times a second at most.
TEST(RelayRequestLog, ALongDownloadTellsItsBytesAsTheyGo) {
  constexpr int kPieces = 8;
  constexpr int kPieceBytes = 16384;
  constexpr int kPauseMs = 150;
  TLoopbackPeer target([](TLoopbackPeer::TSession& ASession) {
    ASession.ReceiveUntil("\r\n\r\n");
    ASession.Send(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(kPieces * kPieceBytes) + "\r\n\r\n");
    for (int i = 0; i < kPieces; ++i) {
      ASession.Send(std::string(kPieceBytes, 'x'));
      ASession.PauseMs(kPauseMs);
    }
  });
  TRunningRelay relay(target.Port());
  THeardRows heard(relay.Relay.RequestLog());
  ASSERT_TRUE(relay.Start());
  const auto started = std::chrono::steady_clock::now();
  const std::string reply =
      RawExchange(relay.Relay.ListeningPort(),
                  Closing("GET /big.bin HTTP/1.1\r\nHost: " + relay.HostHeader() + "\r\n\r\n"));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(HeadLines(reply)[0], "HTTP/1.1 200 OK");
  ASSERT_TRUE(Eventually([&] { return !relay.Relay.RequestLog().Rows().empty(); }, 5s));

  const std::vector<TRelayLogRow> rows = heard.Of("/big.bin");
  ASSERT_GE(rows.size(), 3u) << "the start, an update at least, the end";
  EXPECT_EQ(rows.back().Kind, TRelayLogKind::lkRelayed);
  EXPECT_EQ(rows.back().Bytes, kPieces * kPieceBytes);
  std::int64_t before = -1;
  int updates = 0;
  for (std::size_t i = 1; i + 1 < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].Kind, TRelayLogKind::lkStarted);
    EXPECT_EQ(rows[i].Request, rows.back().Request);
    EXPECT_EQ(rows[i].Status, 200);
    EXPECT_GT(rows[i].Bytes, before);
    EXPECT_LT(rows[i].Bytes, kPieces * kPieceBytes);
    before = rows[i].Bytes;
    ++updates;
  }
  EXPECT_GE(updates, 1);
  // At most one update in each quarter of a second, and one more at the edges.
  EXPECT_LE(updates, std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 250 + 1);
}

// A request the server refuses itself is logged with what the server read of it: its method,
// its path (as it came, for a target that is no one word) and the bytes of the refusal page;
// the target is asked for nothing.
TEST(RelayRequestLog, ARefusedRequestKeepsItsMethodPathAndBytes) {
  using namespace std::string_literals;
  TScriptedTarget target([](const std::string&, int) { return Page("page"); });
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());
  const std::string host = "Host: " + relay.Relay.BindAddress() + ":" +
                           std::to_string(relay.Relay.ListeningPort()) + "\r\n";
  struct TCase {
    std::string request;
    std::string method, path;
    std::int32_t status;
  };
  const TCase cases[] = {
      {"GET /sp ace HTTP/1.1\r\n" + host + "\r\n", "GET", "/sp ace", 400},
      {"GET /pl\0ain?q=1 HTTP/1.1\r\n"s + host + "\r\n", "GET", "/pl\0ain"s, 400},
      {"BREW /pot HTTP/1.1\r\n" + host + "\r\n", "BREW", "/pot", 501},
      {"POST /form?token=x HTTP/1.1\r\n" + host + "Content-Length: 1x\r\n\r\n", "POST", "/form",
       400},
      {"PUT /big HTTP/1.1\r\n" + host + "Content-Length: 999999999\r\n\r\n", "PUT", "/big", 413},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const TCase& tc = cases[i];
    SCOPED_TRACE(tc.path);
    const std::string reply = RawExchange(relay.Relay.ListeningPort(), tc.request);
    ASSERT_EQ(HeadLines(reply)[0].substr(0, 12), "HTTP/1.1 " + std::to_string(tc.status));
    const std::vector<TRelayLogRow> rows = LogRows(relay.Relay, i + 1);
    ASSERT_EQ(rows.size(), i + 1);
    const TRelayLogRow& row = rows.back();
    EXPECT_EQ(row.Kind, TRelayLogKind::lkRefused);
    EXPECT_EQ(row.Method, tc.method);
    EXPECT_EQ(row.Path, tc.path);
    EXPECT_EQ(row.Status, tc.status);
    EXPECT_EQ(row.Bytes, static_cast<std::int64_t>(BodyOf(reply).size()));
    EXPECT_GT(row.Bytes, 0);
  }
  EXPECT_TRUE(target.Requests().empty());
}

// A client that connects and resets before it sends a byte has done nothing worth a row; one
// that resets in the middle of a request head is told of as before (the server ends it).
TEST(RelayRequestLog, AResetBeforeAnyRequestByteLeavesNoFailureRow) {
  TRelaySettingsStore settings;
  settings.SetRelayMode(false);
  TRelayAssembly relay(settings);
  relay.SetPort(0);
  relay.Start();
  TNetPeerThread peer;
  peer.SetAcceptedConnection(std::make_unique<TNetTCPServerConnection>(&relay.Server()));
  struct TCase {
    TNetPeerPhase phase;
    std::int32_t error;
    bool row;
  };
  const TCase cases[] = {
      {TNetPeerPhase::ppWaiting, WSAENOTCONN, false},
      {TNetPeerPhase::ppWaiting, WSAECONNRESET, false},
      {TNetPeerPhase::ppWaiting, WSAECONNABORTED, false},
      {TNetPeerPhase::ppWaiting, WSAEMFILE, true},
      {TNetPeerPhase::ppHead, WSAENOTCONN, true},
      {TNetPeerPhase::ppServing, WSAECONNRESET, true},
  };
  std::size_t rows = 0;
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.error);
    peer.AcceptedConnection()->SetPhase(tc.phase);
    relay.Server().ReportPeerException(&peer, ENetSocketError(tc.error, "Socket Error"));
    rows += tc.row ? 1 : 0;
    EXPECT_EQ(relay.RequestLog().Rows().size(), rows);
  }
  peer.SetAcceptedConnection(nullptr);
}

// The connection over the cap is refused on the listener and logged there.
TEST(RelayRequestLog, AConnectionOverTheCapIsLogged) {
  TRelaySettingsStore settings;
  settings.SetRelayMode(false);
  TRelayAssembly relay(settings);
  relay.SetPort(0);
  relay.MaxConnections = 1;
  relay.Server().ShedAfter = 60000;  // the connection held here is too young to go for room
  relay.Start();
  TRawLoopbackClient held(relay.ListeningPort());
  ASSERT_TRUE(held.Send("GET /held HTTP/1.1\r\n"));
  ASSERT_TRUE(Eventually([&] { return relay.Server().PeerThreads().Count() == 1; }));
  EXPECT_NE(RawExchange(relay.ListeningPort(), "GET / HTTP/1.0\r\n\r\n").find(" 503 "),
            std::string::npos);
  const std::vector<TRelayLogRow> rows = LogRows(relay, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Kind, TRelayLogKind::lkRefused);
  EXPECT_EQ(rows[0].Status, 503);
  EXPECT_EQ(rows[0].ClientAddress, "127.0.0.1");
  EXPECT_NE(rows[0].Reason.find("connection"), std::string::npos) << rows[0].Reason;
}

// A new identity: the target sees no cookie and a new connection from the next request on,
// from a free client at once and from a client that was fetching when its fetch is done.
TEST(RelayNewIdentity, EmptiesTheCookiesAndClosesEveryKeptConnection) {
  std::promise<void> releaseFirst;
  std::promise<void> releaseSecond;
  std::shared_future<void> first = releaseFirst.get_future().share();
  std::shared_future<void> second = releaseSecond.get_future().share();
  TScriptedTarget target(
      [first, second](const std::string& AHead, int) {
        const std::string path = TargetOf(AHead);
        if (path == "/hold") {
          first.wait_for(10s);
        } else if (path == "/hold-again") {
          second.wait_for(10s);
        }
        return Page("page " + path, path == "/set" ? "Set-Cookie: sid=abc; Path=/\r\n" : "");
      },
      /*AConcurrent=*/true);
  TRunningRelay relay(target.Port());
  relay.Relay.SetClientCount(2);
  ASSERT_TRUE(relay.Start());

  ASSERT_TRUE(RunCurl({relay.URL("/set")}).Ran);  // the first client, connection 1
  // The first client holds /hold at the target while the identity changes; the second opens
  // connection 2 and is free then.
  auto hold = std::async(std::launch::async, [&] { return RunCurl({relay.URL("/hold")}); });
  ASSERT_TRUE(WaitForRequests(target, 2));
  ASSERT_TRUE(RunCurl({relay.URL("/with-cookie")}).Ran);
  relay.Relay.NewIdentity();
  releaseFirst.set_value();
  EXPECT_EQ(hold.get().Output, "page /hold") << "the fetch in progress finished";
  ASSERT_TRUE(Eventually([&] { return relay.Relay.Clients().AllFree(); }));
  // Both clients at once: each must open a new connection.
  auto holdAgain =
      std::async(std::launch::async, [&] { return RunCurl({relay.URL("/hold-again")}); });
  ASSERT_TRUE(WaitForRequests(target, 4));
  const TProgramRun after = RunCurl({relay.URL("/after")});
  releaseSecond.set_value();
  ASSERT_TRUE(after.Ran && holdAgain.get().Ran);

  const auto requests = target.Requests();
  const auto connections = target.RequestConnections();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_NE(requests[2].find("\r\nCookie: sid=abc\r\n"), std::string::npos) << requests[2];
  EXPECT_EQ(connections[1], connections[0]);
  for (std::size_t i = 3; i < 5; ++i) {
    SCOPED_TRACE(TargetOf(requests[i]));
    EXPECT_EQ(requests[i].find("Cookie:"), std::string::npos) << requests[i];
    EXPECT_GT(connections[i], connections[2]) << "a connection opened after the new identity";
  }
  EXPECT_NE(connections[3], connections[4]);
  const std::vector<TRelayLogRow> rows = relay.Relay.RequestLog().Rows();
  EXPECT_EQ(std::count_if(
                rows.begin(), rows.end(),
                [](const TRelayLogRow& ARow) { return ARow.Kind == TRelayLogKind::lkNewIdentity; }),
            1);
}
