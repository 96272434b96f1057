// The HTTP server with real clients from the system: curl and wrk, many at once.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "http/server/NetHTTPServer.h"
#include "http/server/tests/HTTPServerTestSupport.h"

namespace {

// Answers each path with a body that names it, so a reply can be told from another's.
void EchoPathServer(TNetHTTPServer& AServer) {
  AServer.OnCommandGet = [](TNetPeerThread*, TNetHTTPRequestInfo* R, TNetHTTPResponseInfo* S) {
    S->ContentType = "text/plain";
    S->BodyText = "answer for " + R->RequestPath + (R->FormText.empty() ? "" : " " + R->FormText);
  };
}

TEST(NetHTTPServerPeers, CurlGetsEveryKindOfRequestAnswered) {
  ASSERT_TRUE(RequireProgram("curl"));
  TTestHTTPServer server(EchoPathServer);
  struct CurlCase {
    const char* name;
    std::string arguments;
    std::string output;
  };
  const CurlCase cases[] = {
      {"GET", "", "answer for /a"},
      {"HTTP/1.0", "--http1.0", "answer for /a"},
      {"form POST", "-d x=1", "answer for /a x=1"},
      // A POST without a body and without a length: answered, not left waiting.
      {"bare POST", "-X POST", "answer for /a"},
      {"HEAD: the head only, with the length GET would have", "-I",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n"
       "Content-Length: 13\r\nServer: Ostrel/1.0\r\n\r\n"},
  };
  for (const CurlCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const TProgramRun run =
        RunProgram({"sh", "-c", "curl -sS --max-time 5 " + tc.arguments + " " + server.URL("/a")},
                   10000, true);
    const int exitCode = run.ExitCode;
    const std::string& output = run.Output;
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_EQ(output, tc.output);
  }
}

// With keep-alive curl reuses the connection as long as each reply tells where it ends (by
// its length or its chunks), and opens a new one after a reply that ends with the close;
// none of them waits.
TEST(NetHTTPServerPeers, CurlReusesAKeptConnectionAndNeverWaitsForAnEnd) {
  ASSERT_TRUE(RequireProgram("curl"));
  TTestHTTPServer server([](TNetHTTPServer& S) {
    S.KeepAlive = true;
    S.OnCommandGet = [](TNetPeerThread*, TNetHTTPRequestInfo* R, TNetHTTPResponseInfo* Reply) {
      if (R->RequestPath == "/realm") {
        Reply->Realm = "abc";
        Reply->BodyText = "hello";
      } else if (R->RequestPath == "/chunked") {
        Reply->WriteHeader();
        Reply->WriteBody("late", 4);
      } else if (R->RequestPath == "/early-head") {
        // Bytes written past the server, after a head without a length: only the close can
        // end them.
        Reply->SetCloseAfterReply(true);
        Reply->WriteHeader();
        Reply->PeerConnection()->WriteText("late");
      } else if (R->RequestPath == "/ok") {
        Reply->BodyText = "ok";
      }
    };
  });
  std::string urls;
  for (const char* path : {"/untouched", "/realm", "/chunked", "/early-head", "/ok", "/ok"}) {
    urls += " -o /dev/null " + server.URL(path);
  }
  const TProgramRun run = RunProgram(
      {"sh", "-c",
       "curl -sS --max-time 3 -w '%{http_code} %{size_download} %{num_connects}\\n'" + urls},
      10000, true);
  const int exitCode = run.ExitCode;
  const std::string& output = run.Output;
  EXPECT_EQ(exitCode, 0) << output;
  // Code, body bytes, and 1 where the transfer needed a new connection.
  EXPECT_EQ(output,
            "200 0 1\n"
            "401 49 0\n"
            "200 4 0\n"
            "200 4 0\n"
            "200 2 1\n"
            "200 2 0\n");
}

// Room in the listen queue for every client that connects at once, so that no connect waits
// for the system's retry of a dropped SYN.
void ManyClientsServer(TNetHTTPServer& AServer) {
  EchoPathServer(AServer);
  AServer.ListenQueue = 256;
}

TEST(NetHTTPServerPeers, TwoHundredConcurrentCurlTransfersAllAnswered) {
  ASSERT_TRUE(RequireProgram("curl"));
  TTestHTTPServer server(ManyClientsServer);
  std::string urls;
  for (int i = 0; i < 200; ++i) {
    urls += " -o /dev/null " + server.URL("/n" + std::to_string(i));
  }
  const TProgramRun run = RunProgram(
      {"sh", "-c",
       "curl -sS --no-progress-meter --max-time 40 --parallel --parallel-immediate --parallel-max "
       "200"
       " -w '%{http_code} %{url_effective} %{size_download}\\n'" +
           urls},
      50000, true);
  const int exitCode = run.ExitCode;
  const std::string& output = run.Output;
  ASSERT_EQ(exitCode, 0) << output;
  const std::regex row(R"((\d{3}) (\S+) (\d+)\n)");
  int answered = 0;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), row);
       it != std::sregex_iterator(); ++it) {
    const std::string url = (*it)[2];
    const std::string path = url.substr(url.rfind('/'));
    EXPECT_EQ((*it)[1], "200") << url;
    EXPECT_EQ(std::stoul((*it)[3]), std::string("answer for ").size() + path.size()) << url;
    ++answered;
  }
  EXPECT_EQ(answered, 200);
  EXPECT_TRUE(server.WaitForNoPeers());
  EXPECT_TRUE(server.Exceptions().empty());
}

TEST(NetHTTPServerPeers, WrkWithTwoHundredConnectionsSeesNoErrorWhileAClientStalls) {
  ASSERT_TRUE(RequireProgram("wrk"));
  for (const bool keepAlive : {false, true}) {
    SCOPED_TRACE(keepAlive ? "keep-alive" : "close after each reply");
    TTestHTTPServer server([&](TNetHTTPServer& S) {
      ManyClientsServer(S);
      S.KeepAlive = keepAlive;
    });
    TRawLoopbackClient stalled(server.Port());
    ASSERT_TRUE(stalled.Send("GET / HTTP/1.1\r\nHost: a"));
    const TProgramRun run = RunProgram(
        {"sh", "-c", "wrk -t2 -c200 -d1s --timeout 5s " + server.URL("/w")}, 20000, true);
    const int exitCode = run.ExitCode;
    const std::string& output = run.Output;
    ASSERT_EQ(exitCode, 0) << output;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(output, match, std::regex(R"((\d+) requests in)"))) << output;
    // How many depends on the machine (and on a sanitizer build); what counts is that
    // every one of them was answered, with no error on any connection.
    EXPECT_GT(std::stol(match[1]), 0) << output;
    EXPECT_EQ(output.find("Non-2xx"), std::string::npos) << output;
    EXPECT_EQ(output.find("Socket errors"), std::string::npos) << output;
  }
}

}  // namespace
