// The request loop under slow, silent and greedy clients: deadlines of the head and the
// body, Expect: 100-continue, the cap on open connections and on decoded parameters.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/server/NetHTTPServer.h"
#include "http/server/tests/HTTPServerTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The largest size that a request's body stream reached, over all requests.
std::atomic<std::int64_t> gLargestBody{0};

// The body stream that the tests hand the server: it records how large it grew.
class TMeasuredStream : public TStringStream {
 public:
  // The size is noted after the base class has written, so that it includes the bytes just added.
  std::int64_t Write(const void* Buffer, std::int64_t Count) override {
    const std::int64_t result = TStringStream::Write(Buffer, Count);
    Note();
    return result;
  }
  // Growing the stream ahead of the data counts as well: a server that reserved the announced
  // length here would show up in gLargestBody.
  void SetSize(std::int64_t NewSize) override {
    TStringStream::SetSize(NewSize);
    Note();
  }

 private:
  // Raises the shared maximum without a lock. A failed exchange reloads seen, so the loop ends as
  // soon as another thread has stored something as large: with a size of 20 and a stored 10 that
  // becomes 30 meanwhile, 20 > 30 is false and nothing is written.
  void Note() {
    std::int64_t seen = gLargestBody.load();
    while (Size() > seen && !gLargestBody.compare_exchange_weak(seen, Size())) {
    }
  }
};

// Small deadlines; each request answered "ok <body>" with the parameters counted.
void ShortDeadlines(TNetHTTPServer& AServer) {
  AServer.HeadTimeout = 300;
  AServer.BodyTimeout = 300;
  // So high a rate adds next to nothing to the 300 ms: 1 MiB at 2^30 bytes per second is about one
  // millisecond.
  AServer.MinBodyRate = 1 << 30;
  // Equal to the 1048576 bytes announced in the first test, which must pass the size check to run
  // into the deadline instead.
  AServer.MaxRequestBodySize = 1 << 20;
  AServer.OnCreatePostStream = [](TNetPeerThread*, std::unique_ptr<TStream>& VStream) {
    VStream = std::make_unique<TMeasuredStream>();
  };
  AServer.OnCommandGet = [](TNetPeerThread*, TNetHTTPRequestInfo* R, TNetHTTPResponseInfo* S) {
    S->ContentType = "text/plain";
    // With no body two blanks stand side by side, hence the "ok  params 0" that several tests look
    // for.
    S->BodyText = "ok " + R->FormText + " params " + std::to_string(R->ParamList().Count());
  };
}

}  // namespace

TEST(NetHTTPServerDeadlines, EachUnfinishedRequestEndsAfterItsDeadline) {
  TTestHTTPServer server(ShortDeadlines);
  gLargestBody = 0;
  struct DeadlineCase {
    const char* name;
    std::string sent;
    std::string reply;  // the start of what comes back before the close ("" for nothing)
  };
  const DeadlineCase cases[] = {
      {"a connection that sends nothing is closed without a reply", "", ""},
      {"a request line begun", "GET /a HT", "HTTP/1.1 408 Request Timeout\r\n"},
      {"a head stalled after a header", "GET /a HTTP/1.1\r\nHost: x\r\n",
       "HTTP/1.1 408 Request Timeout\r\n"},
      {"a body announced larger than sent",
       "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\nx",
       "HTTP/1.1 408 Request Timeout\r\n"},
      {"a chunk announced larger than sent",
       "PUT /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\nx",
       "HTTP/1.1 408 Request Timeout\r\n"},
      {"chunks that stop before the last one",
       "PUT /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n",
       "HTTP/1.1 408 Request Timeout\r\n"},
      {"chunks that stop in the trailer",
       "PUT /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: 1\r\n",
       "HTTP/1.1 408 Request Timeout\r\n"},
  };
  for (const DeadlineCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TRawLoopbackClient client(server.Port());
    const auto start = Clock::now();
    if (!tc.sent.empty()) {
      ASSERT_TRUE(client.Send(tc.sent));
    }
    const std::string reply = client.ReadUntilClose(3000);
    const long elapsed = ElapsedMs(start);
    EXPECT_TRUE(client.Closed());
    EXPECT_EQ(reply.substr(0, tc.reply.size()), tc.reply);
    if (tc.reply.empty()) {
      EXPECT_EQ(reply, "");
    }
    EXPECT_GE(elapsed, 250);
    EXPECT_LT(elapsed, 2000);
  }
  // The body of 1 MiB announced (and the chunk of 1 MiB) took memory only for the byte that
  // came.
  EXPECT_LE(gLargestBody.load(), 1);
  EXPECT_TRUE(server.WaitForNoPeers());
}

TEST(NetHTTPServerDeadlines, AHeadTrickledAByteAtATimeGainsNoTime) {
  TTestHTTPServer server(ShortDeadlines);
  TRawLoopbackClient client(server.Port());
  const auto start = Clock::now();
  // 56 bytes at 40 ms each take over 2.2 s, while the head has 300 ms in total. If each byte
  // renewed the deadline, the loop would run into its 1500 ms limit without an answer.
  const std::string head = "GET /slow HTTP/1.1\r\nHost: x\r\nX-Padding: abcdefghijklmnop";
  std::string reply;
  for (char c : head) {
    if (!client.Send(std::string(1, c))) {
      break;  // the server has answered and closed
    }
    std::this_thread::sleep_for(40ms);
    // Leaving here means that the test has failed: the last check wants less than 1500 ms.
    if (ElapsedMs(start) > 1500) {
      break;
    }
  }
  reply = client.ReadUntilClose(3000);
  EXPECT_EQ(reply.substr(0, 30), "HTTP/1.1 408 Request Timeout\r\n");
  EXPECT_LT(ElapsedMs(start), 1500);
}

TEST(NetHTTPServerDeadlines, AKeptConnectionIdleBetweenRequestsIsClosedWithoutAReply) {
  TTestHTTPServer server([](TNetHTTPServer& S) {
    ShortDeadlines(S);
    S.KeepAlive = true;
    S.KeepAliveTimeout = 300;
  });
  TRawLoopbackClient client(server.Port());
  ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(client.ReadResponse().find("ok  params 0"), std::string::npos);
  const auto start = Clock::now();
  EXPECT_EQ(client.ReadUntilClose(3000), "");
  EXPECT_TRUE(client.Closed());
  EXPECT_GE(ElapsedMs(start), 250);
}

// The wait of a kept connection for its next request is KeepAliveTimeout, not the head's
// time; a request that then begins has the head's whole time from its first byte.
TEST(NetHTTPServerDeadlines, AKeptConnectionWaitsItsOwnTimeAndAHeadStartsWithItsFirstByte) {
  TTestHTTPServer server([](TNetHTTPServer& S) {
    ShortDeadlines(S);
    S.KeepAlive = true;
    S.KeepAliveTimeout = 1500;
  });
  TRawLoopbackClient client(server.Port());
  ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(client.ReadResponse().find("ok  params 0"), std::string::npos);
  // Idle twice as long as the head's time: still kept.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(client.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(client.ReadResponse().find("ok  params 0"), std::string::npos);
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(client.Send("GET /c HT"));
  const auto start = Clock::now();
  EXPECT_EQ(client.ReadUntilClose(3000).substr(0, 30), "HTTP/1.1 408 Request Timeout\r\n");
  EXPECT_TRUE(client.Closed());
  EXPECT_GE(ElapsedMs(start), 250);
  EXPECT_LT(ElapsedMs(start), 1200);
}

TEST(NetHTTPServerDeadlines, ABodyThatComesInTimeIsServedWhateverItsSize) {
  TTestHTTPServer server([](TNetHTTPServer& S) {
    ShortDeadlines(S);
    // 300 ms plus one second for each 64 KiB announced.
    S.MinBodyRate = 65536;
  });
  TRawLoopbackClient client(server.Port());
  ASSERT_TRUE(client.Send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 131072\r\n\r\n"));
  // Half now, half after the base time of 300 ms: still within the 2.3 s this body has.
  ASSERT_TRUE(client.Send(std::string(65536, 'a')));
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(client.Send(std::string(65536, 'b')));
  const std::string reply = client.ReadResponse();
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");

  // In chunks, the time grows with each chunk announced: 1.3 s once the first is.
  TRawLoopbackClient chunks(server.Port());
  ASSERT_TRUE(
      chunks.Send("PUT /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" +
                  std::string(32768, 'a')));
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(chunks.Send(std::string(32768, 'b') + "\r\n0\r\n\r\n"));
  EXPECT_EQ(chunks.ReadResponse().substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(NetHTTPServerDeadlines, ExpectContinueIsAnsweredOnHTTP11AndIgnoredOnHTTP10) {
  TTestHTTPServer server(ShortDeadlines);
  {
    SCOPED_TRACE("HTTP/1.1: 100 first, then the body is read");
    TRawLoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(
        "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(client.ReadLine(), "HTTP/1.1 100 Continue");
    EXPECT_EQ(client.ReadLine(), "");
    ASSERT_TRUE(client.Send("x=1&y"));
    const std::string reply = client.ReadResponse();
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(reply.find("ok x=1&y"), std::string::npos);
  }
  {
    SCOPED_TRACE("HTTP/1.1: 100 first for chunks too");
    TRawLoopbackClient client(server.Port());
    ASSERT_TRUE(
        client.Send("PUT /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nExpect: "
                    "100-continue\r\n\r\n"));
    EXPECT_EQ(client.ReadLine(), "HTTP/1.1 100 Continue");
    EXPECT_EQ(client.ReadLine(), "");
    ASSERT_TRUE(client.Send("3\r\nx=1\r\n0\r\n\r\n"));
    const std::string reply = client.ReadResponse();
    EXPECT_NE(reply.find("ok x=1"), std::string::npos) << reply;
  }
  {
    SCOPED_TRACE("HTTP/1.1: a body over the limit gets the final answer instead");
    TRawLoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(
        "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(client.ReadLine(), "HTTP/1.1 413 Request Entity To Long");
  }
  {
    SCOPED_TRACE("HTTP/1.1: an expectation the server cannot meet");
    TRawLoopbackClient client(server.Port());
    ASSERT_TRUE(
        client.Send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: magic\r\n\r\n"));
    EXPECT_EQ(client.ReadLine(), "HTTP/1.1 417 Expectation Failed");
  }
  {
    SCOPED_TRACE("HTTP/1.0: no 100; the body is simply read");
    TRawLoopbackClient client(server.Port(), 150);
    ASSERT_TRUE(
        client.Send("POST /a HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(client.ReadLine(), "<timeout>");
    ASSERT_TRUE(client.Send("x=1&y"));
    const std::string reply = client.ReadUntilClose(2000);
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(reply.find("ok x=1&y"), std::string::npos);
  }
}

// curl waits a whole second for a 100 before it sends the body anyway; answered at once, its
// upload does not wait.
TEST(NetHTTPServerDeadlines, CurlsUploadWithExpectContinueDoesNotWait) {
  ASSERT_TRUE(RequireProgram("curl"));
  TTestHTTPServer server(ShortDeadlines);
  const auto start = Clock::now();
  // curl is told to wait 3 s for the 100, more than the 2000 ms allowed below, so a missing 100
  // cannot go unnoticed. The text/plain type replaces curl's form type for --data-binary, which
  // keeps the parameter count at 0.
  const TProgramRun run = RunProgram(
      {"sh", "-c",
       "head -c 3000 /dev/zero | tr '\\0' a | curl -sS --max-time 5 --expect100-timeout 3 -H "
       "'Expect: 100-continue' -H 'Content-Type: text/plain' --data-binary @- " +
           server.URL("/up")},
      10000, true);
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_EQ(run.Output, "ok " + std::string(3000, 'a') + " params 0");
  EXPECT_LT(ElapsedMs(start), 2000);
}

TEST(NetHTTPServerDeadlines, TooManyParametersAreRefusedBeforeAnyIsDecoded) {
  std::atomic<int> served{0};
  TTestHTTPServer server([&served](TNetHTTPServer& S) {
    ShortDeadlines(S);
    S.MaxParams = 10;
    // A megabyte has its time to arrive.
    S.MinBodyRate = 65536;
    auto inner = S.OnCommandGet;
    S.OnCommandGet = [inner, &served](TNetPeerThread* T, TNetHTTPRequestInfo* R,
                                      TNetHTTPResponseInfo* Reply) {
      ++served;
      inner(T, R, Reply);
    };
  });
  auto params = [](int ACount) {
    std::string text = "p0=0";
    for (int i = 1; i < ACount; ++i) {
      text += "&p" + std::to_string(i) + "=" + std::to_string(i);
    }
    return text;
  };
  auto form = [&](int ACount) {
    const std::string body = params(ACount);
    return "POST /f HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct ParamCase {
    const char* name;
    std::string request;
    std::string statusLine;
  };
  const ParamCase cases[] = {
      {"a form at the cap", form(10), "HTTP/1.1 200 OK"},
      {"a form over the cap", form(11), "HTTP/1.1 413 Request Entity To Long"},
      {"a form of a megabyte of '&'",
       "POST /f HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 1048576\r\n\r\n" +
           std::string(1048576, '&'),
       "HTTP/1.1 413 Request Entity To Long"},
      {"a query at the cap", "GET /q?" + params(10) + " HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"a query over the cap", "GET /q?" + params(11) + " HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  int expectedServed = 0;
  for (const ParamCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TRawLoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(tc.request));
    EXPECT_EQ(client.ReadLine(), tc.statusLine);
    if (tc.statusLine == "HTTP/1.1 200 OK") {
      ++expectedServed;
      EXPECT_NE(client.ReadUntilClose().find(" params 10"), std::string::npos);
    }
  }
  EXPECT_EQ(served.load(), expectedServed);
}

TEST(NetHTTPServerDeadlines, WithoutParseParamsNothingIsDecodedOrCounted) {
  TTestHTTPServer server([](TNetHTTPServer& S) {
    ShortDeadlines(S);
    S.ParseParams = false;
    S.MaxParams = 10;
  });
  TRawLoopbackClient client(server.Port());
  ASSERT_TRUE(client.Send("GET /q?" + std::string(5000, '&') + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(client.ReadLine(), "HTTP/1.1 200 OK");
  EXPECT_NE(client.ReadUntilClose().find("ok  params 0"), std::string::npos);
}

TEST(NetHTTPServerDeadlines, AConnectionOverTheCapGets503AtOnceAndTheOthersStillWork) {
  TTestHTTPServer server([](TNetHTTPServer& S) {
    ShortDeadlines(S);
    S.HeadTimeout = 5000;
    S.MaxConnections = 2;
    S.ShedAfter = 60000;  // the connections held here are too young to go for room
  });
  // Two connections held open, each with a request begun.
  TRawLoopbackClient first(server.Port());
  TRawLoopbackClient second(server.Port());
  ASSERT_TRUE(first.Send("GET /1 HTTP/1.1\r\nHost: t\r\n"));
  ASSERT_TRUE(second.Send("GET /2 HTTP/1.1\r\nHost: t\r\n"));
  ASSERT_TRUE(Eventually([&] { return server.Server().PeerThreads().Count() == 2; }));
  {
    const auto start = Clock::now();
    TRawLoopbackClient third(server.Port());
    third.Send("GET /3 HTTP/1.1\r\nHost: t\r\n\r\n");
    const std::string reply = third.ReadUntilClose(2000);
    EXPECT_TRUE(third.Closed());
    EXPECT_EQ(reply.substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n");
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    EXPECT_LT(ElapsedMs(start), 1000);
  }
  {
    SCOPED_TRACE("curl over the cap");
    const TProgramRun run = RunProgram({"curl", "-sS", "--max-time", "5", "-o", "/dev/null", "-w",
                                        "%{http_code}", server.URL("/c")},
                                       10000, true);
    EXPECT_EQ(run.Output, "503");
  }
  ASSERT_TRUE(first.Send("\r\n"));
  EXPECT_NE(first.ReadUntilClose().find("ok  params 0"), std::string::npos);
  ASSERT_TRUE(second.Send("\r\n"));
  EXPECT_NE(second.ReadUntilClose().find("ok  params 0"), std::string::npos);
  // With room again, a new connection is served.
  ASSERT_TRUE(server.WaitForNoPeers());
  TRawLoopbackClient fourth(server.Port());
  ASSERT_TRUE(fourth.Send("GET /4 HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(fourth.ReadLine(), "HTTP/1.1 200 OK");
}

// A full table closes, for each new connection, the connection that has waited longest on
// its client (a kept one between requests, one that sent nothing, one stuck in its head)
// and serves the new one; a body that is arriving goes only once none of those is left, and a
// connection younger than ShedAfter stays.
TEST(NetHTTPServerConnectionTable, AFullTableClosesTheStalestConnectionForANewOne) {
  std::atomic<bool> release{false};
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    S.KeepAlive = true;
    S.MaxConnections = 8;
    S.PressedHeadTimeout = 0;  // only the table closes here
    S.ShedAfter = 1000;
    S.OnCommandGet = [&](TNetPeerThread*, TNetHTTPRequestInfo* Q, TNetHTTPResponseInfo* R) {
      // A request at work holds its place until released (10 s at most).
      for (int i = 0; Q->RequestPath == "/busy" && !release && i < 1000; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      R->BodyText = "ok";
    };
  });
  const auto gap = [] { std::this_thread::sleep_for(30ms); };
  // Oldest first: a body arriving, a kept connection between requests, one that sent nothing,
  // and five stuck in their heads.
  std::vector<std::unique_ptr<TRawLoopbackClient>> held;
  const auto hold = [&](const std::string& ABytes) {
    held.push_back(std::make_unique<TRawLoopbackClient>(server.Port()));
    if (!ABytes.empty()) {
      EXPECT_TRUE(held.back()->Send(ABytes));
    }
    gap();
  };
  hold("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc");
  hold("GET /kept HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(held.back()->ReadLine(), "HTTP/1.1 200 OK");
  EXPECT_NE(held.back()->ReadResponse(), "");
  hold("");
  for (int i = 0; i < 5; ++i) {
    hold("GET /slow HTTP/1.1\r\nHost: t\r\nX-Slow: ");
  }
  ASSERT_TRUE(Eventually([&] { return server.Server().PeerThreads().Count() == 8; }));

  // Every connection is younger than ShedAfter: the new one is refused.
  {
    TRawLoopbackClient early(server.Port());
    ASSERT_TRUE(early.Send("GET /early HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(early.ReadLine(), "HTTP/1.1 503 Service Unavailable");
  }
  std::this_thread::sleep_for(1200ms);
  // The order in which they go: the kept one, the silent one, the heads, and the body last.
  // Each place freed is taken again by a request at work, which is never closed for room.
  const std::size_t order[] = {1, 2, 3, 4, 5, 6, 7, 0};
  std::vector<std::unique_ptr<TRawLoopbackClient>> busy;
  for (const std::size_t closed : order) {
    SCOPED_TRACE(closed);
    TRawLoopbackClient normal(server.Port());
    ASSERT_TRUE(normal.Send("GET /normal HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(normal.ReadLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(held[closed]->ReadUntilClose(2000), "");
    EXPECT_TRUE(held[closed]->Closed());
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (held[i] != nullptr && i != closed) {
        held[i]->ReadUntilClose(20);
        EXPECT_FALSE(held[i]->Closed()) << i << " is still open";
      }
    }
    held[closed].reset();
    normal.ReadUntilClose();
    ASSERT_TRUE(normal.Closed());
    ASSERT_TRUE(Eventually([&] { return server.Server().PeerThreads().Count() == 7; }));
    busy.push_back(std::make_unique<TRawLoopbackClient>(server.Port()));
    ASSERT_TRUE(busy.back()->Send("GET /busy HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return server.Server().PeerThreads().Count() == 8; }));
  }
  EXPECT_EQ(server.Server().ClosedForRoomCount(), 8);
  // The connections closed for room end without a report: nothing failed.
  EXPECT_TRUE(server.Exceptions().empty()) << ::testing::PrintToString(server.Exceptions());
  // A table of requests at work only: nothing to close, the new one is refused.
  TRawLoopbackClient late(server.Port());
  ASSERT_TRUE(late.Send("GET /late HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(late.ReadLine(), "HTTP/1.1 503 Service Unavailable");
  release = true;
  for (auto& client : busy) {
    EXPECT_EQ(client->ReadLine(), "HTTP/1.1 200 OK");
  }
}

// While the table is pressed (PressurePercent of MaxConnections open), a head has
// PressedHeadTimeout instead of HeadTimeout, and so has the wait for a first byte; below it,
// HeadTimeout holds.
TEST(NetHTTPServerConnectionTable, TheHeadDeadlineIsShorterUnderPressure) {
  TTestHTTPServer server([](TNetHTTPServer& S) {
    S.MaxConnections = 16;
    S.PressurePercent = 75;  // from 12 connections on
    S.HeadTimeout = 20000;
    S.PressedHeadTimeout = 600;
    S.ShedAfter = -1;
    S.OnCommandGet = [](TNetPeerThread*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo* R) {
      R->BodyText = "ok";
    };
  });
  struct TCase {
    const char* name;
    int connections;
    bool pressed;
  };
  const TCase cases[] = {
      {"below the pressure", 11, false},
      {"at the pressure", 12, true},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::unique_ptr<TRawLoopbackClient>> held;
    for (int i = 0; i < tc.connections; ++i) {
      held.push_back(std::make_unique<TRawLoopbackClient>(server.Port()));
      // Half send the start of a head, half nothing.
      if (i % 2 == 0) {
        ASSERT_TRUE(held.back()->Send("GET /slow HTTP/1.1\r\nHost: t\r\nX-Slow: "));
      }
    }
    const auto start = Clock::now();
    if (!tc.pressed) {
      std::this_thread::sleep_for(1500ms);  // more than twice the pressed deadline
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
      const std::string reply = held[i]->ReadUntilClose(tc.pressed ? 3000 : 20);
      if (tc.pressed) {
        EXPECT_TRUE(held[i]->Closed()) << i;
        EXPECT_EQ(reply.substr(0, 12), i % 2 == 0 ? "HTTP/1.1 408" : "") << i;
      } else {
        EXPECT_FALSE(held[i]->Closed()) << i;
      }
    }
    if (tc.pressed) {
      EXPECT_LT(ElapsedMs(start), 3000);
    }
    held.clear();
    ASSERT_TRUE(server.WaitForNoPeers(5000));
  }
}
