// WebSockets through the relay on loopback: a browser on a raw socket that writes and reads
// frames itself, the relay's assembly, and as the target Python's websockets (in the clear or
// over TLS, directly or through microsocks and danted) or a scripted target where the bytes
// of the handshake are the point.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/client/tests/ScriptedTarget.h"
#include "relay/assembly/RelayAssembly.h"
#include "relay/assembly/tests/RelayEndToEndSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/ExternalServer.h"
#include "tests/support/SocksServers.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/WebSocketEchoServer.h"

namespace {

using namespace std::chrono_literals;

// The sample key of the handshake, and the answer that a server must give to it.
const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// The opcodes of the frames the tests use.
constexpr int kText = 1;
constexpr int kBinary = 2;
constexpr int kClose = 8;

// A frame as a browser sends it: final, of AOpcode, its payload masked with a fixed key.
std::string ClientFrame(int AOpcode, const std::string& APayload) {
  std::string frame(1, static_cast<char>(0x80 | AOpcode));
  const std::uint64_t n = APayload.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame += static_cast<char>((n >> shift) & 0xFF);
    }
  }
  const std::string mask = "\x12\x34\x56\x78";
  frame += mask;
  for (std::size_t i = 0; i < n; ++i) {
    frame += static_cast<char>(APayload[i] ^ mask[i % 4]);
  }
  return frame;
}

// The payload of a close frame with ACode and no reason.
std::string CloseCode(int ACode) {
  return {static_cast<char>(ACode >> 8), static_cast<char>(ACode & 0xFF)};
}

struct TFrame {
  int Opcode = -1;
  std::string Payload;
};

// A browser on a raw socket to 127.0.0.1: the handshake, then frames both ways; it counts
// the bytes that go each way after the handshake's heads. Every wait is bounded.
class TWebSocketBrowser {
 public:
  explicit TWebSocketBrowser(std::int32_t APort) {
    FHandle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(APort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval sendLimit{5, 0};
    ::setsockopt(FHandle, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    if (::connect(FHandle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "the browser cannot reach port " << APort;
    }
  }
  ~TWebSocketBrowser() { Close(); }
  TWebSocketBrowser(const TWebSocketBrowser&) = delete;
  TWebSocketBrowser& operator=(const TWebSocketBrowser&) = delete;

  // Sends the handshake's head and, in the same write, AFirstBytes (bytes after the head).
  bool SendHandshake(const std::string& AHead, const std::string& AFirstBytes = "") {
    FSentAfterHead += static_cast<std::int64_t>(AFirstBytes.size());
    return SendAll(AHead + AFirstBytes);
  }
  bool Send(const std::string& ABytes) {
    FSentAfterHead += static_cast<std::int64_t>(ABytes.size());
    return SendAll(ABytes);
  }

  // The answer's head up to the blank line (without it); "" when none came in time.
  std::string ReadHead(int ATimeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    std::size_t blank;
    while ((blank = FPending.find("\r\n\r\n")) == std::string::npos) {
      if (!Receive(end)) {
        return {};
      }
    }
    std::string head = FPending.substr(0, blank);
    FPending.erase(0, blank + 4);
    FReceivedAfterHead = static_cast<std::int64_t>(FPending.size());
    return head;
  }
  // The rest of an answer's body of ACount bytes.
  std::string ReadBody(std::size_t ACount, int ATimeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (FPending.size() < ACount && Receive(end)) {
    }
    return FPending.substr(0, ACount);
  }

  // The next frame of the server (unmasked, as a server sends them); false when none came
  // whole in time.
  bool ReadFrame(TFrame& VFrame, int ATimeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    const auto have = [&](std::size_t ACount) {
      while (FPending.size() < ACount) {
        if (!Receive(end)) {
          return false;
        }
      }
      return true;
    };
    if (!have(2)) {
      return false;
    }
    const auto byte = [this](std::size_t AAt) { return static_cast<unsigned char>(FPending[AAt]); };
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t start = 2;
    if (length >= 126) {
      const std::size_t size = length == 126 ? 2 : 8;
      if (!have(2 + size)) {
        return false;
      }
      length = 0;
      for (std::size_t i = 0; i < size; ++i) {
        length = (length << 8) | byte(2 + i);
      }
      start += size;
    }
    if (!have(start + length)) {
      return false;
    }
    VFrame.Opcode = byte(0) & 0x0F;
    VFrame.Payload = FPending.substr(start, length);
    FPending.erase(0, start + length);
    return true;
  }

  // Reads until the relay closes the connection; true when it does in time.
  bool WaitClosed(int ATimeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (Receive(end)) {
    }
    return FEnded;
  }

  std::int64_t SentAfterHead() const { return FSentAfterHead; }
  std::int64_t ReceivedAfterHead() const { return FReceivedAfterHead; }

  void Close() {
    if (FHandle >= 0) {
      ::close(FHandle);
      FHandle = -1;
    }
  }

 private:
  bool SendAll(const std::string& ABytes) {
    std::size_t done = 0;
    while (done < ABytes.size()) {
      const ssize_t n = ::send(FHandle, ABytes.data() + done, ABytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // One receive into FPending by AEnd; false at the end of the connection or of the time.
  bool Receive(std::chrono::steady_clock::time_point AEnd) {
    if (FEnded || FHandle < 0) {
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          AEnd - std::chrono::steady_clock::now())
                          .count();
    pollfd ready{FHandle, POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) {
      return false;
    }
    char block[65536];
    const ssize_t n = ::recv(FHandle, block, sizeof block, 0);
    if (n <= 0) {
      FEnded = true;
      return false;
    }
    FPending.append(block, static_cast<std::size_t>(n));
    FReceivedAfterHead += n;
    return true;
  }

  int FHandle = -1;
  std::string FPending;
  bool FEnded = false;
  std::int64_t FSentAfterHead = 0;
  std::int64_t FReceivedAfterHead = 0;  // counted from the end of the head once it is read
};

// A browser's handshake for APath on the relay at AHost, from a page of AOrigin (none when
// empty), with the browser's own identity and cookie, which must not reach the target.
std::string Handshake(const std::string& APath, const std::string& AHost,
                      const std::string& AOrigin, const std::string& AExtra = "") {
  return "GET " + APath + " HTTP/1.1\r\nHost: " + AHost +
         "\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + kKey +
         "\r\nSec-WebSocket-Version: 13\r\n" +
         (AOrigin.empty() ? std::string() : "Origin: " + AOrigin + "\r\n") +
         "User-Agent: the-browsers-own/1\r\nCookie: browser=secret\r\nAccept-Language: ru\r\n" +
         AExtra + "\r\n";
}

// The relay's rows with status AStatus, now.
std::vector<TRelayLogRow> RowsWithStatus(TRelayAssembly& ARelay, std::int32_t AStatus) {
  std::vector<TRelayLogRow> rows;
  for (const TRelayLogRow& row : ARelay.RequestLog().Rows()) {
    if (row.Status == AStatus) {
      rows.push_back(row);
    }
  }
  return rows;
}

// The one row of the WebSocket of APath once it has ended (a test failure when there is
// none in time, or more than one).
TRelayLogRow WebSocketRow(TRelayAssembly& ARelay, const std::string& APath) {
  std::vector<TRelayLogRow> rows;
  Eventually([&] {
    rows.clear();
    for (const TRelayLogRow& row : RowsWithStatus(ARelay, 101)) {
      if (row.Path == APath) {
        rows.push_back(row);
      }
    }
    return !rows.empty();
  });
  EXPECT_EQ(rows.size(), 1u) << APath;
  return rows.empty() ? TRelayLogRow{} : rows.back();
}

// The log's note of a WebSocket that ended with AEnd ("the target", ...).
std::string EndNote(std::int64_t AToBrowser, std::int64_t AToTarget, const std::string& AEnd) {
  return "WebSocket: " + std::to_string(AToBrowser) + " bytes to the browser, " +
         std::to_string(AToTarget) + " to the target; closed by " + AEnd;
}

// Opens a WebSocket on APath of the relay from the relay's own page and checks its 101.
void OpenWebSocket(TWebSocketBrowser& VBrowser, const TRunningRelay& ARelay,
                   const std::string& APath, const std::string& AFirstBytes = "") {
  ASSERT_TRUE(VBrowser.SendHandshake(
      Handshake(APath, ARelay.HostHeader(), "http://" + ARelay.HostHeader()), AFirstBytes));
  const std::string head = VBrowser.ReadHead();
  ASSERT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 101 Switching Protocols") << head;
  EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: " + kAccept + "\r\n"), std::string::npos) << head;
}

// Sends AMessage as one frame of AOpcode and expects it back.
void ExpectEcho(TWebSocketBrowser& VBrowser, int AOpcode, const std::string& AMessage) {
  ASSERT_TRUE(VBrowser.Send(ClientFrame(AOpcode, AMessage)));
  TFrame echo;
  ASSERT_TRUE(VBrowser.ReadFrame(echo));
  EXPECT_EQ(echo.Opcode, AOpcode);
  EXPECT_TRUE(echo.Payload == AMessage) << echo.Payload.size() << " bytes";
}

// The browser's closing handshake: its close frame, the target's answer, then the end.
void CloseFromTheBrowser(TWebSocketBrowser& VBrowser) {
  ASSERT_TRUE(VBrowser.Send(ClientFrame(kClose, CloseCode(1000))));
  TFrame answer;
  ASSERT_TRUE(VBrowser.ReadFrame(answer));
  EXPECT_EQ(answer.Opcode, kClose);
  EXPECT_TRUE(VBrowser.WaitClosed());
}

TEST(RelayWebSocket, TheTargetGetsTheRelaysHandshakeAndMessagesPassBothWays) {
  TWebSocketEchoServer server;
  ASSERT_TRUE(server.Started());
  TRunningRelay relay(server.Port());
  relay.Settings.SetUserAgent("relay-identity/1");
  relay.Relay.Cookies().TakeCookie("sid=abc; Path=/", "127.0.0.1", "/");
  ASSERT_TRUE(relay.Start());

  TWebSocketBrowser browser(relay.Relay.ListeningPort());
  // A first frame in the same write as the handshake: the server reads it with the head.
  OpenWebSocket(browser, relay, "/headers?room=1", ClientFrame(kText, "early"));
  TFrame heard;
  ASSERT_TRUE(browser.ReadFrame(heard));
  const std::string target = "127.0.0.1:" + std::to_string(server.Port());
  // The relay's identity, the target's own Origin and the jar's cookie; nothing of the
  // browser's own headers but the WebSocket's.
  EXPECT_EQ(heard.Payload, "GET /headers?room=1\r\nHost: " + target +
                               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: " +
                               kKey +
                               "\r\nSec-WebSocket-Version: 13\r\n"
                               "User-Agent: relay-identity/1\r\nOrigin: http://" +
                               target + "\r\nCookie: sid=abc\r\n\r\n");
  TFrame early;
  ASSERT_TRUE(browser.ReadFrame(early));
  EXPECT_EQ(early.Payload, "early");

  std::string large(200000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>(i * 7 % 251);
  }
  ExpectEcho(browser, kBinary, large);
  ExpectEcho(browser, kText, "ping through the relay");
  // The target's cookie went to the jar, as a page's does.
  EXPECT_NE(relay.Relay.Cookies().CookiesFor("127.0.0.1", "/", false).find("ws=1"),
            std::string::npos);
  CloseFromTheBrowser(browser);

  const TRelayLogRow row = WebSocketRow(relay.Relay, "/headers");
  EXPECT_EQ(row.Kind, TRelayLogKind::lkRelayed);
  EXPECT_EQ(row.Method, "GET");
  EXPECT_EQ(row.Bytes, browser.SentAfterHead() + browser.ReceivedAfterHead());
  EXPECT_GE(row.DurationMs, 0);
  // The target answers the close and closes first.
  EXPECT_EQ(row.Reason,
            EndNote(browser.ReceivedAfterHead(), browser.SentAfterHead(), "the target"));
  EXPECT_TRUE(Eventually([&] { return relay.Relay.Tunnels().OpenCount() == 0; }));
}

TEST(RelayWebSocket, ACloseFromEitherSideEndsItWithOneRow) {
  TWebSocketEchoServer server;
  ASSERT_TRUE(server.Started());
  TRunningRelay relay(server.Port());
  ASSERT_TRUE(relay.Start());
  enum class TClose { BrowsersCloseFrame, TargetsClose, BrowserDrops };
  struct TCase {
    const char* Name;
    std::string Path;
    TClose How;
    const char* EndedBy;
  };
  const TCase cases[] = {
      {"the browser's close frame", "/echo/a", TClose::BrowsersCloseFrame, "the target"},
      {"the target's close", "/close", TClose::TargetsClose, "the target"},
      {"the browser drops its connection", "/echo/b", TClose::BrowserDrops, "the browser"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TWebSocketBrowser browser(relay.Relay.ListeningPort());
    OpenWebSocket(browser, relay, c.Path);
    switch (c.How) {
      case TClose::BrowsersCloseFrame:
        ExpectEcho(browser, kText, "one");
        CloseFromTheBrowser(browser);
        break;
      case TClose::TargetsClose: {
        TFrame bye;
        ASSERT_TRUE(browser.ReadFrame(bye));
        EXPECT_EQ(bye.Payload, "bye");
        TFrame close;
        ASSERT_TRUE(browser.ReadFrame(close));
        EXPECT_EQ(close.Opcode, kClose);
        // The browser answers the close; the target then ends the connection.
        ASSERT_TRUE(browser.Send(ClientFrame(kClose, close.Payload)));
        EXPECT_TRUE(browser.WaitClosed());
        break;
      }
      case TClose::BrowserDrops:
        ExpectEcho(browser, kText, "two");
        browser.Close();
        break;
    }
    const TRelayLogRow row = WebSocketRow(relay.Relay, c.Path);
    EXPECT_EQ(row.Bytes, browser.SentAfterHead() + browser.ReceivedAfterHead());
    EXPECT_EQ(row.Reason, EndNote(browser.ReceivedAfterHead(), browser.SentAfterHead(), c.EndedBy));
    EXPECT_TRUE(Eventually([&] { return relay.Relay.Tunnels().OpenCount() == 0; }));
  }
}

// Bytes that a scripted target answers the handshake with: a 101 with its WebSocket
// headers, a cookie and a header of its own, and a first frame in the same write.
const std::string kScriptedSwitch =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: " +
    kAccept +
    "\r\nSec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: permessage-deflate\r\n"
    "Set-Cookie: t=1; Path=/\r\nX-Target-Own: 1\r\n\r\n\x81\x02hi";

TEST(RelayWebSocket, TheHandshakeIsTheRelaysOwnBothWays) {
  struct TCase {
    const char* Name;
    bool FromAPage;  // the browser names the page's origin, the relay's own
  };
  for (const TCase& c : {TCase{"from the relay's page", true}, TCase{"without an Origin", false}}) {
    SCOPED_TRACE(c.Name);
    TScriptedTarget target([](const std::string&, int) {
      TTargetReply reply{kScriptedSwitch};
      reply.Hang = true;
      return reply;
    });
    TRunningRelay relay(target.Port());
    relay.Settings.SetUserAgent("relay-identity/1");
    relay.Relay.Cookies().TakeCookie("sid=abc; Path=/", "127.0.0.1", "/");
    ASSERT_TRUE(relay.Start());
    TWebSocketBrowser browser(relay.Relay.ListeningPort());
    ASSERT_TRUE(browser.SendHandshake(
        Handshake("/chat", relay.HostHeader(), c.FromAPage ? "http://" + relay.HostHeader() : "",
                  "Sec-WebSocket-Protocol: chat, superchat\r\nSec-WebSocket-Extensions: "
                  "permessage-deflate; client_max_window_bits\r\nX-Forwarded-For: 10.1.2.3\r\n"
                  "Sec-CH-UA: \"Browser\"\r\nDNT: 1\r\n")));
    std::string switched = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n";
    switched += kPolicyHeaders;
    switched += "Upgrade: websocket\r\nSec-WebSocket-Accept: " + kAccept;
    switched += "\r\nSec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: permessage-deflate";
    // Neither the target's cookie nor its header of its own.
    EXPECT_EQ(browser.ReadHead(), switched);
    // The frame that came with the target's head.
    TFrame first;
    ASSERT_TRUE(browser.ReadFrame(first));
    EXPECT_EQ(first.Payload, "hi");

    const auto requests = target.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string address = "127.0.0.1:" + std::to_string(target.Port());
    std::string handshake = "GET /chat HTTP/1.1\r\nHost: " + address;
    handshake += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + kKey;
    handshake +=
        "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: chat, superchat\r\n"
        "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
        "User-Agent: relay-identity/1\r\n";
    if (c.FromAPage) {
      handshake += "Origin: http://" + address + "\r\n";
    }
    handshake += "Cookie: sid=abc\r\n\r\n";
    EXPECT_EQ(requests[0], handshake);
    EXPECT_NE(relay.Relay.Cookies().CookiesFor("127.0.0.1", "/", false).find("t=1"),
              std::string::npos);
  }
}

TEST(RelayWebSocket, AnotherSitesPageGets403AndTheTargetNeverHearsOfIt) {
  TScriptedTarget target([](const std::string&, int) { return TTargetReply{kScriptedSwitch}; });
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());
  const std::string port = std::to_string(relay.Relay.ListeningPort());
  for (const std::string& origin :
       {std::string("http://evil.example"), std::string("null"),
        "http://127.0.0.1:" + std::to_string(target.Port()), "https://127.0.0.1:" + port,
        "http://127.0.0.1.evil.example:" + port}) {
    SCOPED_TRACE(origin);
    TWebSocketBrowser browser(relay.Relay.ListeningPort());
    ASSERT_TRUE(browser.SendHandshake(Handshake("/chat", relay.HostHeader(), origin)));
    const std::string head = browser.ReadHead();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 403 Forbidden");
    EXPECT_TRUE(browser.WaitClosed());
  }
  EXPECT_TRUE(target.Requests().empty());
  const auto refused = RowsWithStatus(relay.Relay, 403);
  ASSERT_EQ(refused.size(), 5u);
  for (const TRelayLogRow& row : refused) {
    EXPECT_EQ(row.Kind, TRelayLogKind::lkRefused);
    EXPECT_EQ(row.Reason, "a WebSocket from another site's page");
  }
}

TEST(RelayWebSocket, AnAnswerThatIsNoWebSocketPassesOnAndTheConnectionCloses) {
  TWebSocketEchoServer server;
  ASSERT_TRUE(server.Started());
  struct TCase {
    const char* Name;
    std::int32_t TargetPort;
    std::string Path;
    std::string StatusLine;
    std::string Body;  // the body that the browser gets; "*" for the relay's error page
  };
  const TCase cases[] = {
      {"the target refuses", server.Port(), "/refuse", "HTTP/1.1 403 Forbidden",
       "refused by the target\n"},
      {"nothing listens at the target", FreeLoopbackPort(), "/echo", "HTTP/1.1 502 Bad Gateway",
       "*"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRunningRelay relay(c.TargetPort);
    ASSERT_TRUE(relay.Start());
    TWebSocketBrowser browser(relay.Relay.ListeningPort());
    ASSERT_TRUE(browser.SendHandshake(
        Handshake(c.Path, relay.HostHeader(), "http://" + relay.HostHeader())));
    const std::string head = browser.ReadHead();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.StatusLine) << head;
    EXPECT_EQ(head.find("Upgrade"), std::string::npos) << head;
    EXPECT_TRUE(browser.WaitClosed());
    const std::string body = browser.ReadBody(65536, 0);
    if (c.Body == "*") {
      EXPECT_NE(body.find("<html>"), std::string::npos) << body;
    } else {
      EXPECT_EQ(body, c.Body);
      EXPECT_NE(head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << head;
    }
    EXPECT_EQ(RowsWithStatus(relay.Relay, 101).size(), 0u);
    EXPECT_EQ(relay.Relay.Tunnels().OpenCount(), 0u);
  }
}

TEST(RelayWebSocket, NewIdentityAndStopCloseEveryOpenWebSocket) {
  TWebSocketEchoServer server;
  ASSERT_TRUE(server.Started());
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "Stop" : "NewIdentity");
    TRunningRelay relay(server.Port());
    ASSERT_TRUE(relay.Start());
    TWebSocketBrowser first(relay.Relay.ListeningPort());
    TWebSocketBrowser second(relay.Relay.ListeningPort());
    OpenWebSocket(first, relay, "/echo/first");
    OpenWebSocket(second, relay, "/echo/second");
    ExpectEcho(first, kText, "before");
    ExpectEcho(second, kText, "before");
    ASSERT_EQ(relay.Relay.Tunnels().OpenCount(), 2u);

    const auto start = std::chrono::steady_clock::now();
    if (stop) {
      relay.Relay.Stop();
    } else {
      relay.Relay.NewIdentity();
    }
    EXPECT_TRUE(first.WaitClosed(2000));
    EXPECT_TRUE(second.WaitClosed(2000));
    // Well below the server's wait for its peer threads.
    EXPECT_LT(ElapsedMs(start), 2000);
    for (const char* path : {"/echo/first", "/echo/second"}) {
      const TRelayLogRow row = WebSocketRow(relay.Relay, path);
      EXPECT_NE(row.Reason.find("; closed by the relay"), std::string::npos) << row.Reason;
    }
    EXPECT_TRUE(Eventually([&] { return relay.Relay.Tunnels().OpenCount() == 0; }));
    if (!stop) {
      // A new identity goes on relaying: the next WebSocket opens as a newcomer's.
      TWebSocketBrowser next(relay.Relay.ListeningPort());
      OpenWebSocket(next, relay, "/echo/next");
      ExpectEcho(next, kText, "after");
    }
  }
}

TEST(RelayWebSocket, OpenWebSocketsHoldNoClientOfThePool) {
  TWebSocketEchoServer server;
  ASSERT_TRUE(server.Started());
  TRunningRelay relay(server.Port());
  relay.Relay.SetClientCount(1);
  ASSERT_TRUE(relay.Start());
  TWebSocketBrowser first(relay.Relay.ListeningPort());
  TWebSocketBrowser second(relay.Relay.ListeningPort());
  OpenWebSocket(first, relay, "/echo");
  OpenWebSocket(second, relay, "/echo");
  ExpectEcho(first, kText, "open");
  ExpectEcho(second, kText, "open");
  // The one client of the pool is free for a page at once.
  const std::string page =
      RawExchange(relay.Relay.ListeningPort(), "GET /page HTTP/1.1\r\nHost: " + relay.HostHeader() +
                                                   "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.substr(0, page.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(BodyOf(page), "a page\n");
  ExpectEcho(first, kText, "still open");
}

// The WebSocket's own connection goes the way the pages go: in the clear or over TLS,
// directly or through the proxy of the settings.
TEST(RelayWebSocket, ReachesTheTargetThroughTheProxyAndOverTLS) {
  TTempDir dir;
  TTestCertificates certificates(dir);
  ASSERT_TRUE(certificates.Made());
  TWebSocketEchoServer plain;
  TWebSocketEchoServer secure(certificates.Certificate("good"), certificates.Key("good"));
  ASSERT_TRUE(plain.Started());
  ASSERT_TRUE(secure.Started());
  TMicrosocks microsocks;
  TDanted danted;
  ASSERT_TRUE(microsocks.Up());
  ASSERT_TRUE(danted.Up());

  struct TCase {
    const char* Name;
    bool Https;
    TSocksVersion Socks;
    std::int32_t ProxyPort;
    bool Works;  // false: the handshake gets 502
  };
  const TCase cases[] = {
      {"wss directly", true, TSocksVersion::svNoSocks, 0, true},
      {"ws through microsocks", false, TSocksVersion::svSocks5, microsocks.Port(), true},
      {"wss through microsocks", true, TSocksVersion::svSocks5, microsocks.Port(), true},
      {"wss through danted, SOCKS 4", true, TSocksVersion::svSocks4, danted.Port(), true},
      {"ws through a proxy that is not there", false, TSocksVersion::svSocks5, FreeLoopbackPort(),
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRunningRelay relay(c.Https ? secure.Port() : plain.Port());
    relay.Settings.SetTargetHost(c.Https ? "https://localhost" : "127.0.0.1");
    relay.Relay.CAFile = certificates.Certificate("ca");
    TRelaySocksSettings socks;
    socks.Version = c.Socks;
    socks.Host = "127.0.0.1";
    socks.Port = c.ProxyPort == 0 ? 1080 : c.ProxyPort;
    relay.Relay.SetSocksSettings(socks);
    ASSERT_TRUE(relay.Start());
    TWebSocketBrowser browser(relay.Relay.ListeningPort());
    if (!c.Works) {
      ASSERT_TRUE(browser.SendHandshake(
          Handshake("/echo", relay.HostHeader(), "http://" + relay.HostHeader())));
      const std::string head = browser.ReadHead();
      EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 502 Bad Gateway") << head;
      continue;
    }
    OpenWebSocket(browser, relay, "/echo");
    ExpectEcho(browser, kText, "hello");
    ExpectEcho(browser, kBinary, std::string(100000, 'x'));
    CloseFromTheBrowser(browser);
    const TRelayLogRow row = WebSocketRow(relay.Relay, "/echo");
    EXPECT_EQ(row.Bytes, browser.SentAfterHead() + browser.ReceivedAfterHead());
  }
}

}  // namespace
