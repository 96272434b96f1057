// A new identity shares nothing with the one before at the target: over TLS 1.2 and 1.3 to
// openssl's own server, whose page tells whether a handshake resumed a session, neither the
// clients nor the WebSockets' connections resume a session of the identity before; and
// through a SOCKS 5 proxy that records the logins it gets, each identity logs in with a user
// name and password of its own under isolation.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/assembly/RelayAssembly.h"
#include "relay/assembly/RelayRequestLog.h"
#include "relay/assembly/tests/RelayEndToEndSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/ExternalServer.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TestCertificates.h"

namespace {

using namespace std::chrono_literals;

// A browser's GET of APath through the relay, and everything that comes back.
std::string BrowserGet(TRunningRelay& ARelay, const std::string& APath) {
  return RawExchange(
      ARelay.Relay.ListeningPort(),
      Closing("GET " + APath + " HTTP/1.1\r\nHost: " + ARelay.HostHeader() + "\r\n\r\n"));
}

// A browser's WebSocket handshake for APath through the relay (the target of these tests
// takes none: its answer passes on), and everything that comes back.
std::string BrowserWebSocket(TRunningRelay& ARelay, const std::string& APath) {
  return RawExchange(ARelay.Relay.ListeningPort(),
                     "GET " + APath + " HTTP/1.1\r\nHost: " + ARelay.HostHeader() +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\n\r\n");
}

class RelayIdentityTLS : public ::testing::TestWithParam<const char*> {};

// Within an identity the clients and the WebSockets' connections resume each other's
// sessions, as a browser does; after each new identity none of them resumes one from before.
TEST_P(RelayIdentityTLS, NoConnectionResumesASessionOfTheIdentityBefore) {
  TTempDir dir;
  TTestCertificates certificates(dir);
  ASSERT_TRUE(certificates.Made());
  TStatusPageServer server(certificates, "good", GetParam());
  ASSERT_TRUE(server.Started());
  TRunningRelay relay(server.Port());
  relay.Settings.SetTargetHost("https://localhost");
  relay.Relay.CAFile = certificates.Certificate("ca");
  ASSERT_TRUE(relay.Start());
  for (std::int32_t i = 0; i < relay.Relay.ClientsMade(); ++i) {
    EXPECT_EQ(relay.Relay.Transport(i).SessionStore(), relay.Relay.TLSSessions());
  }

  // What each page says: whether its handshake resumed, and how many have resumed so far
  // (its own among them).
  struct TSeen {
    bool Resumed;
    int Count;
  };
  const auto page = [&relay] {
    const std::string reply = BrowserGet(relay, "/");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
    return TSeen{TStatusPageServer::Resumed(reply), TStatusPageServer::ResumedCount(reply)};
  };
  const auto webSocket = [&relay] {
    const std::string reply = BrowserWebSocket(relay, "/ws");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  };
  const auto expect = [](const TSeen& ASeen, bool AResumed, int ACount) {
    EXPECT_EQ(ASeen.Resumed, AResumed);
    EXPECT_EQ(ASeen.Count, ACount);
  };

  expect(page(), false, 0);
  expect(page(), true, 1);  // the same identity resumes
  webSocket();              // and so does its WebSocket
  expect(page(), true, 3);
  relay.Relay.NewIdentity();
  expect(page(), false, 3);
  relay.Relay.NewIdentity();
  webSocket();
  relay.Relay.NewIdentity();
  expect(page(), false, 3);  // neither the WebSocket nor this page resumed
  expect(page(), true, 4);   // the new identity resumes its own
}

INSTANTIATE_TEST_SUITE_P(Versions, RelayIdentityTLS, ::testing::Values("1.2", "1.3"),
                         [](const ::testing::TestParamInfo<const char*>& AInfo) {
                           return std::string(AInfo.param) == "1.2" ? "TLS12" : "TLS13";
                         });

// A SOCKS 5 proxy that takes a login with user name and password alone, records each login
// with the request line that comes through it, and answers that request itself as the target
// would: 200 "ok", and the connection closes; "/hold" only once Release is called. It serves
// one connection after the other on a thread of its own; every wait is bounded.
class TLoginRecordingProxy {
 public:
  struct TLogin {
    std::string Username;
    std::string Password;
    std::string RequestLine;
  };

  TLoginRecordingProxy() : FListener(ListenOnLoopback(8, FPort)) {
    if (FListener < 0) {
      ADD_FAILURE() << "the proxy cannot listen";
      return;
    }
    FThread = std::thread([this] { Run(); });
  }
  ~TLoginRecordingProxy() {
    FStopping = true;
    Release();
    if (FThread.joinable()) {
      FThread.join();
    }
    if (FListener >= 0) {
      ::close(FListener);
    }
  }
  TLoginRecordingProxy(const TLoginRecordingProxy&) = delete;
  TLoginRecordingProxy& operator=(const TLoginRecordingProxy&) = delete;

  std::int32_t Port() const { return FPort; }
  std::vector<TLogin> Logins() const {
    std::scoped_lock lock(FLock);
    return FLogins;
  }
  // Waits up to 10 s until ACount requests have come; false when they did not.
  bool WaitForLogins(std::size_t ACount) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, 10s, [&] { return FLogins.size() >= ACount; });
  }
  void Release() {
    {
      std::scoped_lock lock(FLock);
      FReleased = true;
    }
    FChanged.notify_all();
  }

 private:
  void Run() {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!FStopping && std::chrono::steady_clock::now() < end) {
      if (!PollReadable(FListener, 100, FStopping)) {
        continue;
      }
      const int handle = ::accept(FListener, nullptr, nullptr);
      if (handle >= 0) {
        Serve(handle);
        ::close(handle);
      }
    }
  }

  // Exactly ACount bytes, or false.
  bool Read(int AHandle, std::size_t ACount, std::string& VBytes) {
    VBytes.clear();
    while (VBytes.size() < ACount) {
      if (!PollReadable(AHandle, 5000, FStopping)) {
        return false;
      }
      char buffer[512];
      const ssize_t n =
          ::recv(AHandle, buffer, std::min(sizeof(buffer), ACount - VBytes.size()), 0);
      if (n <= 0) {
        return false;
      }
      VBytes.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // One byte read as a length.
  bool ReadLength(int AHandle, std::size_t& VLength) {
    std::string byte;
    if (!Read(AHandle, 1, byte)) {
      return false;
    }
    VLength = static_cast<unsigned char>(byte[0]);
    return true;
  }

  void Serve(int AHandle) {
    std::string bytes;
    std::size_t count = 0;
    TLogin login;
    // The greeting: version 5 and the methods offered; the login with user name and
    // password (method 2) is the only one taken.
    if (!Read(AHandle, 1, bytes) || bytes[0] != 5 || !ReadLength(AHandle, count) ||
        !Read(AHandle, count, bytes)) {
      return;
    }
    if (bytes.find('\x02') == std::string::npos) {
      SendAllBytes(AHandle, std::string("\x05\xFF", 2));
      return;
    }
    SendAllBytes(AHandle, std::string("\x05\x02", 2));
    if (!Read(AHandle, 1, bytes) || !ReadLength(AHandle, count) ||
        !Read(AHandle, count, login.Username) || !ReadLength(AHandle, count) ||
        !Read(AHandle, count, login.Password)) {
      return;
    }
    SendAllBytes(AHandle, std::string("\x01\x00", 2));
    // The connect request: version, command, reserved, the address's type and the address.
    if (!Read(AHandle, 4, bytes)) {
      return;
    }
    const char type = bytes[3];
    if (type == '\x03') {
      if (!ReadLength(AHandle, count) || !Read(AHandle, count + 2, bytes)) {
        return;
      }
    } else if (!Read(AHandle, type == '\x04' ? 18 : 6, bytes)) {
      return;
    }
    SendAllBytes(AHandle, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    // The target's part: the request head, then the answer.
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      if (!Read(AHandle, 1, bytes)) {
        return;
      }
      head += bytes;
    }
    login.RequestLine = head.substr(0, head.find("\r\n"));
    const bool hold = login.RequestLine.rfind("GET /hold ", 0) == 0;
    {
      std::unique_lock lock(FLock);
      FLogins.push_back(login);
      FChanged.notify_all();
      if (hold) {
        FChanged.wait_for(lock, 10s, [this] { return FReleased; });
      }
    }
    SendAllBytes(AHandle, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  }

  std::int32_t FPort = 0;
  int FListener = -1;
  std::atomic<bool> FStopping{false};
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TLogin> FLogins;  // guarded by FLock
  bool FReleased = false;       // guarded by FLock
  std::thread FThread;
};

// Under isolation each identity logs in with a user name and password of its own, made at
// random, for the pages and the WebSockets alike; a fetch in progress at the new identity
// finishes with the old login, and the next one logs in anew. Neither ever appears in the log.
TEST(RelayIdentitySocks, EachIdentityLogsInWithItsOwnRandomLogin) {
  TLoginRecordingProxy proxy;
  TRunningRelay relay(80);  // the proxy answers in the target's place
  relay.Relay.SetClientCount(1);
  TRelaySocksSettings socks;
  socks.Version = TSocksVersion::svSocks5;
  socks.Host = "127.0.0.1";
  socks.Port = proxy.Port();
  socks.Isolate = true;
  relay.Relay.SetSocksSettings(socks);
  ASSERT_TRUE(relay.Start());

  EXPECT_EQ(BodyOf(BrowserGet(relay, "/a")), "ok");
  EXPECT_EQ(BodyOf(BrowserWebSocket(relay, "/ws")), "ok");
  auto held = std::async(std::launch::async, [&relay] { return BrowserGet(relay, "/hold"); });
  ASSERT_TRUE(proxy.WaitForLogins(3));
  relay.Relay.NewIdentity();
  proxy.Release();
  EXPECT_EQ(BodyOf(held.get()), "ok") << "the fetch in progress finished";
  ASSERT_TRUE(Eventually([&] { return relay.Relay.Clients().AllFree(); }));
  EXPECT_EQ(BodyOf(BrowserGet(relay, "/b")), "ok");
  EXPECT_EQ(BodyOf(BrowserWebSocket(relay, "/ws")), "ok");
  // A stop and a start keep the identity, and its login.
  relay.Relay.Stop();
  ASSERT_TRUE(relay.Start());
  EXPECT_EQ(BodyOf(BrowserGet(relay, "/c")), "ok");

  const std::vector<TLoginRecordingProxy::TLogin> logins = proxy.Logins();
  ASSERT_EQ(logins.size(), 6u);
  const char* const lines[] = {"GET /a ", "GET /ws ", "GET /hold ",
                               "GET /b ", "GET /ws ", "GET /c "};
  for (std::size_t i = 0; i < logins.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(logins[i].RequestLine.rfind(lines[i], 0), 0u) << logins[i].RequestLine;
    // 128 random bits each, as hexadecimal digits.
    EXPECT_EQ(logins[i].Username.size(), 32u);
    EXPECT_EQ(logins[i].Username.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(logins[i].Password.size(), 32u);
    const std::size_t first = i < 3 ? 0 : 3;
    EXPECT_EQ(logins[i].Username, logins[first].Username);
    EXPECT_EQ(logins[i].Password, logins[first].Password);
  }
  EXPECT_NE(logins[3].Username, logins[0].Username);
  EXPECT_NE(logins[3].Password, logins[0].Password);
  EXPECT_NE(logins[0].Username, logins[0].Password);

  std::string log;
  for (const TRelayLogRow& row : relay.Relay.RequestLog().Rows()) {
    log += FormatRelayLogLine(row) + "\n";
  }
  for (std::size_t i : {0u, 3u}) {
    EXPECT_EQ(log.find(logins[i].Username), std::string::npos) << log;
    EXPECT_EQ(log.find(logins[i].Password), std::string::npos) << log;
  }
}

}  // namespace
