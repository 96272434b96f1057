// Browsers that hold their replies (slow readers) and browsers that leave in the middle of a
// fetch, beside a browser that wants its pages as usual.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/client/tests/ScriptedTarget.h"
#include "relay/assembly/RelayAssembly.h"
#include "relay/assembly/tests/RelayEndToEndSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/RawLoopbackClient.h"

namespace {

using namespace std::chrono_literals;

// A browser that asks for a large body and reads it slowly: a small receive buffer, and a
// few bytes now and then (Nibble).
class TSlowReader {
 public:
  TSlowReader(std::int32_t APort, const std::string& ARequest) {
    FHandle = ::socket(AF_INET, SOCK_STREAM, 0);
    if (FHandle < 0) {
      return;
    }
    const int small = 4096;
    ::setsockopt(FHandle, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    const timeval limit{5, 0};
    ::setsockopt(FHandle, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(APort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FSent = ::connect(FHandle, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
            ::send(FHandle, ARequest.data(), ARequest.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(ARequest.size());
  }
  ~TSlowReader() {
    if (FHandle >= 0) {
      ::close(FHandle);
    }
  }
  TSlowReader(const TSlowReader&) = delete;
  TSlowReader& operator=(const TSlowReader&) = delete;

  bool Sent() const { return FSent; }
  // Takes what has come, up to AMost bytes, without waiting.
  void Nibble(std::size_t AMost) {
    char buffer[256];
    const ssize_t n = ::recv(FHandle, buffer, std::min(AMost, sizeof(buffer)), MSG_DONTWAIT);
    if (n > 0 && FFirst.size() < 64) {
      FFirst.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), 64 - FFirst.size()));
    }
  }
  // The first bytes that came (the start of the status line).
  const std::string& First() const { return FFirst; }

 private:
  int FHandle = -1;
  bool FSent = false;
  std::string FFirst;
};

// Nibbles at every reader every 200 ms on a thread of its own, until it is destroyed (at most
// 60 s).
class TSlowReaders {
 public:
  TSlowReaders(std::int32_t APort, const std::string& ARequest, int ACount) {
    for (int i = 0; i < ACount; ++i) {
      FReaders.push_back(std::make_unique<TSlowReader>(APort, ARequest));
    }
    FThread = std::thread([this] {
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (!FStop && std::chrono::steady_clock::now() < end) {
        for (const std::unique_ptr<TSlowReader>& reader : FReaders) {
          reader->Nibble(100);
        }
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  ~TSlowReaders() { Stop(); }
  // Ends the nibbling.
  void Stop() {
    FStop = true;
    if (FThread.joinable()) {
      FThread.join();
    }
  }
  TSlowReaders(const TSlowReaders&) = delete;
  TSlowReaders& operator=(const TSlowReaders&) = delete;

  // How many got the status line of a 200; after Stop.
  int Answered() const {
    int answered = 0;
    for (const std::unique_ptr<TSlowReader>& reader : FReaders) {
      answered += reader->First().rfind("HTTP/1.1 200 OK\r\n", 0) == 0 ? 1 : 0;
    }
    return answered;
  }
  int SentCount() const {
    int sent = 0;
    for (const std::unique_ptr<TSlowReader>& reader : FReaders) {
      sent += reader->Sent() ? 1 : 0;
    }
    return sent;
  }

 private:
  std::vector<std::unique_ptr<TSlowReader>> FReaders;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// A target for many connections at once, each on a thread of its own: "/large" gets the
// head of a body of 1 GiB and then as much of it as the connection takes, until the
// connection or the target ends (at most 60 s); any other path a short page, on a kept
// connection.
class TStreamingTarget {
 public:
  TStreamingTarget() {
    FListener = ListenOnLoopback(1024, FPort);
    FThread = std::thread([this] { Accept(); });
  }
  ~TStreamingTarget() {
    FStopping = true;
    FThread.join();
    for (std::thread& server : FServers) {
      server.join();
    }
    if (FListener >= 0) {
      ::close(FListener);
    }
  }
  TStreamingTarget(const TStreamingTarget&) = delete;
  TStreamingTarget& operator=(const TStreamingTarget&) = delete;

  std::int32_t Port() const { return FPort; }
  // Connections accepted so far.
  int Connections() const { return FConnections; }

 private:
  void Accept() {
    while (!FStopping && FListener >= 0) {
      if (!PollReadable(FListener, 100, FStopping)) {
        continue;
      }
      const int handle = ::accept(FListener, nullptr, nullptr);
      if (handle >= 0) {
        FServers.emplace_back([this, handle] { Serve(handle); });
      }
    }
  }
  void Serve(int AHandle) {
    ++FConnections;
    const timeval limit{0, 200000};
    ::setsockopt(AHandle, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    const auto end = std::chrono::steady_clock::now() + 60s;
    std::string pending;
    char buffer[4096];
    // The pages of a kept connection, one request after the other.
    while (!FStopping && std::chrono::steady_clock::now() < end) {
      const std::size_t headEnd = pending.find("\r\n\r\n");
      if (headEnd == std::string::npos) {
        if (!PollReadable(AHandle, 100, FStopping)) {
          continue;
        }
        const ssize_t n = ::recv(AHandle, buffer, sizeof(buffer), 0);
        if (n <= 0) {
          break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      const bool large = pending.rfind("GET /large ", 0) == 0;
      pending.erase(0, headEnd + 4);
      if (large) {
        Stream(AHandle, end);
        break;
      }
      if (!SendAllBytes(AHandle, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n<p>page</p>")) {
        break;
      }
    }
    ::close(AHandle);
  }
  // The head of a body of 1 GiB, then its bytes as fast as the connection takes them.
  void Stream(int AHandle, std::chrono::steady_clock::time_point AEnd) {
    SendAllBytes(AHandle, "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
    const std::string block(16384, 'L');
    while (!FStopping && std::chrono::steady_clock::now() < AEnd) {
      // A send that cannot move a byte in its time-out says so and is tried again.
      const ssize_t n = ::send(AHandle, block.data(), block.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        break;
      }
    }
  }

  int FListener = -1;
  std::int32_t FPort = 0;
  std::atomic<bool> FStopping{false};
  std::atomic<int> FConnections{0};
  std::thread FThread;
  std::vector<std::thread> FServers;  // Accept's own
};

// How many of the relay's clients are taken.
int Taken(TRelayAssembly& ARelay) {
  return ARelay.Clients().Count() - ARelay.Clients().FreeCount();
}

// Slow readers of a large body, each holding its fetch (and its client) while it reads,
// keep no other browser from the relay: a browser that asks for a page every 100 ms gets
// each one at once, with the default six clients, while every slow reader still holds its
// own.
TEST(RelaySlowBrowsers, SlowReadersKeepNoOtherBrowserWaiting) {
  TStreamingTarget target;
  for (const int readers : {8, 64}) {
    SCOPED_TRACE(std::to_string(readers) + " slow readers");
    TRunningRelay relay(target.Port());
    ASSERT_TRUE(relay.Start());
    const std::int32_t port = relay.Relay.ListeningPort();
    TSlowReaders slow(port, "GET /large HTTP/1.1\r\nHost: " + relay.HostHeader() + "\r\n\r\n",
                      readers);
    ASSERT_EQ(slow.SentCount(), readers);
    // Their answers are in, and none of them waits for the target any more.
    ASSERT_TRUE(Eventually(
        [&] {
          return Taken(relay.Relay) >= readers && relay.Relay.Clients().WaitingForTarget() == 0;
        },
        10s))
        << Taken(relay.Relay) << " clients taken";

    int served = 0;
    long slowest = 0;
    for (int i = 0; i < 20; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const std::string reply = RawExchange(
          port, Closing("GET /page HTTP/1.1\r\nHost: " + relay.HostHeader() + "\r\n\r\n"));
      slowest = std::max(slowest, ElapsedMs(start));
      if (HeadLines(reply)[0] == "HTTP/1.1 200 OK" && BodyOf(reply) == "<p>page</p>") {
        ++served;
      } else {
        ADD_FAILURE() << reply.substr(0, 200);
      }
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(served, 20);
    EXPECT_LT(slowest, 1000) << "ms for the slowest page";
    // The slow readers held their clients throughout, and each has its answer coming.
    EXPECT_GE(Taken(relay.Relay), readers);
    slow.Stop();
    EXPECT_EQ(slow.Answered(), readers);
  }
}

// A browser that closes its connection while its fetch waits for the target, for the head
// or in the middle of the body, frees the relay's only client within about a second: the
// next browser is served (it would get the busy reply while the client waits for a silent
// target).
TEST(RelaySlowBrowsers, ABrowserThatLeavesFreesItsClientAtOnce) {
  TScriptedTarget target(
      [](const std::string& AHead, int) {
        const std::string path = TargetOf(AHead);
        if (path == "/silent") {
          return TTargetReply{"", false, true};
        }
        if (path == "/stalled") {
          return TTargetReply{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst bytes", false,
                              true};
        }
        return Page("next");
      },
      /*AConcurrent=*/true);
  struct TCase {
    const char* Path;
    bool HeadComes;  // the browser reads the head before it leaves
    bool Reset;      // it leaves with a reset, not an orderly close
  };
  for (const TCase& tc : {TCase{"/silent", false, false}, TCase{"/stalled", true, false},
                          TCase{"/silent", false, true}}) {
    SCOPED_TRACE(std::string(tc.Path) + (tc.Reset ? " reset" : " closed"));
    TRunningRelay relay(target.Port());
    relay.Relay.SetClientCount(1);
    ASSERT_TRUE(relay.Start());
    const std::int32_t port = relay.Relay.ListeningPort();
    {
      TRawLoopbackClient browser(port);
      ASSERT_TRUE(browser.Send(std::string("GET ") + tc.Path +
                               " HTTP/1.1\r\nHost: " + relay.HostHeader() + "\r\n\r\n"));
      if (tc.HeadComes) {
        ASSERT_EQ(browser.ReadLine(), "HTTP/1.1 200 OK");
      }
      ASSERT_TRUE(Eventually([&] { return Taken(relay.Relay) == 1; }));
      std::this_thread::sleep_for(300ms);
      ASSERT_EQ(Taken(relay.Relay), 1) << "the fetch ended by itself";
      if (tc.Reset) {
        browser.Reset();
      } else {
        browser.Close();
      }
    }
    const auto left = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return relay.Relay.Clients().AllFree(); }, 5s));
    EXPECT_LT(ElapsedMs(left), 1500) << "ms until the client was free";
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = RawExchange(
        port, Closing("GET /next HTTP/1.1\r\nHost: " + relay.HostHeader() + "\r\n\r\n"));
    EXPECT_EQ(HeadLines(reply)[0], "HTTP/1.1 200 OK");
    EXPECT_EQ(BodyOf(reply), "next");
    EXPECT_LT(ElapsedMs(start), 1000);
  }
}

// A stream that keeps coming slowly (an event every 300 ms) lives through the relay far past
// its read time-out; one that goes silent mid-body is cut once the time-out has passed, and
// the browser sees the cut (a reset), never a body that looks whole.
TEST(RelaySlowBrowsers, ASlowStreamLivesAndASilentOneIsCutAfterTheReadTimeout) {
  struct TCase {
    const char* Name;
    int Events;  // sent one each 300 ms after the head
    int HoldMs;  // then the target holds the connection without a byte
  };
  for (const TCase& tc : {TCase{"slow stream", 14, 0}, TCase{"silent mid-body", 2, 4000}}) {
    SCOPED_TRACE(tc.Name);
    TLoopbackPeer target([&](TLoopbackPeer::TSession& ASession) {
      ASession.ReceiveUntil("\r\n\r\n");
      // The relay's client closes the connection after the answer, and the peer is done.
      if (!ASession.TrySend("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                            "Connection: close\r\nContent-Length: 154\r\n\r\n")) {
        return;
      }
      for (int i = 0; i < tc.Events; ++i) {
        ASession.PauseMs(300);
        if (!ASession.TrySend("data: " + std::to_string(100 + i) + "\n\n")) {
          return;
        }
      }
      ASession.PauseMs(tc.HoldMs);
    });
    TRunningRelay relay(target.Port());
    relay.Relay.ReadTimeout = 1000;
    ASSERT_TRUE(relay.Start());
    TRawLoopbackClient browser(relay.Relay.ListeningPort(), 8000);
    ASSERT_TRUE(browser.Send("GET /events HTTP/1.1\r\nHost: " + relay.HostHeader() + "\r\n\r\n"));
    const auto start = std::chrono::steady_clock::now();
    if (tc.HoldMs == 0) {
      const std::string reply = browser.ReadResponse(10000);
      EXPECT_EQ(HeadLines(reply)[0], "HTTP/1.1 200 OK");
      ASSERT_EQ(BodyOf(reply).size(), 154u);
      EXPECT_EQ(BodyOf(reply).substr(143), "data: 113\n\n");
      EXPECT_GT(ElapsedMs(start), 3500);
    } else {
      const std::string reply = browser.ReadUntilClose(8000);
      EXPECT_TRUE(browser.Closed());
      EXPECT_TRUE(browser.WasReset());
      EXPECT_NE(reply.find("data: 101\n\n"), std::string::npos);
      // Two events, then the read time-out.
      EXPECT_LT(ElapsedMs(start), 3000);
    }
    EXPECT_TRUE(Eventually([&] { return relay.Relay.Clients().AllFree(); }));
    target.Join();
  }
}

// A client made on demand that keeps its connection (fewer clients are free than were set)
// is closed by a new identity as every other client is: the next page comes over a new
// connection.
TEST(RelaySlowBrowsers, ANewIdentityClosesTheConnectionOfAClientMadeOnDemand) {
  TStreamingTarget target;
  TRunningRelay relay(target.Port());
  relay.Relay.SetClientCount(1);
  ASSERT_TRUE(relay.Start());
  const std::int32_t port = relay.Relay.ListeningPort();
  TSlowReaders slow(port, "GET /large HTTP/1.1\r\nHost: " + relay.HostHeader() + "\r\n\r\n", 1);
  ASSERT_TRUE(Eventually(
      [&] { return Taken(relay.Relay) == 1 && relay.Relay.Clients().WaitingForTarget() == 0; }));
  const auto page = [&] {
    return BodyOf(RawExchange(
        port, Closing("GET /page HTTP/1.1\r\nHost: " + relay.HostHeader() + "\r\n\r\n")));
  };
  ASSERT_EQ(page(), "<p>page</p>");
  ASSERT_EQ(page(), "<p>page</p>");
  EXPECT_EQ(relay.Relay.Clients().Count(), 2);
  EXPECT_EQ(target.Connections(), 2) << "the made client kept no connection";
  relay.Relay.NewIdentity();
  ASSERT_EQ(page(), "<p>page</p>");
  EXPECT_EQ(target.Connections(), 3) << "the made client's connection outlived the identity";
}

}  // namespace
