// The SOCKS client against real SOCKS servers from the system's packages (microsocks and
// dante's danted), each started (tests/support) on a free loopback port with a configuration
// written at run time. A missing server binary fails the test: it must never pass unexercised.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/connection/NetIOHandlerSocket.h"
#include "net/connection/NetSocks.h"
#include "net/connection/NetTCPClient.h"
#include "net/connection/tests/ClientTestSupport.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/NetAssert.h"
#include "tests/support/SocksServers.h"

namespace {

// A socket transport that records the bytes of the proxy handshake.
class TRecordingSocketHandler : public TNetIOHandlerSocket {
 public:
  // Tests switch this off once the connection is open, before the tunnel is used, so that the
  // lists hold handshake bytes alone.
  bool Recording = true;
  // One entry per successful send call, so the entries show how the handshake was divided into
  // writes as well as what it contained.
  std::vector<std::string> Sent;
  std::vector<std::string> Received;

  // Records the n bytes the transport accepted, which may be fewer than Length. A zero or negative
  // result adds no entry and is passed on unchanged.
  std::int32_t SendFrom(const void* Buffer, std::int32_t Length) override {
    const std::int32_t n = TNetIOHandlerSocket::SendFrom(Buffer, Length);
    if (Recording && n > 0) {
      Sent.emplace_back(static_cast<const char*>(Buffer), static_cast<std::size_t>(n));
    }
    return n;
  }
  // The buffer is filled by the base call, so recording has to come after it. An entry is as long
  // as what that one call delivered, which is why tests can count the client's reads.
  std::int32_t ReceiveInto(void* Buffer, std::int32_t Length) override {
    const std::int32_t n = TNetIOHandlerSocket::ReceiveInto(Buffer, Length);
    if (Recording && n > 0) {
      Received.emplace_back(static_cast<const char*>(Buffer), static_cast<std::size_t>(n));
    }
    return n;
  }
};

std::string Hex(const std::string& ABytes) {
  std::string result;
  char part[4];
  for (const char c : ABytes) {
    // Without the cast, a byte such as 0xFF could be sign-extended and print as ffffffff where
    // char is signed. The four-character buffer fits two digits, the blank and the terminating
    // zero.
    std::snprintf(part, sizeof part, "%02x ", static_cast<unsigned char>(c));
    result += part;
  }
  // Drops the blank after the last byte. The check is needed because pop_back on an empty string
  // is undefined.
  if (!result.empty()) {
    result.pop_back();
  }
  return result;
}

// Connects to AHost:ATargetPort through the proxy at 127.0.0.1:AProxyPort; the handshake's
// bytes are recorded in VHandler and printed (the closing note quotes them).
std::unique_ptr<TNetTCPClient> ClientThrough(std::int32_t AProxyPort, const TSocksRoute& ARoute,
                                             const std::string& AHost, std::int32_t ATargetPort,
                                             TRecordingSocketHandler& VHandler) {
  // Small handshake messages then leave at once instead of waiting for an earlier one to be
  // acknowledged. The client works through the caller's handler, so tests declare the handler
  // before the client, which makes it outlive the client.
  VHandler.UseNagle = false;
  // The read time-out also bounds every wait of the handshake.
  return ClientThroughSocks(AProxyPort, ARoute, AHost, ATargetPort, VHandler, 3000);
}

// Prints the sent entries first and then the received ones, so the output does not show how the
// two directions alternated.
void PrintExchange(const char* AWhat, const TRecordingSocketHandler& AHandler) {
  std::printf("[%s]\n", AWhat);
  for (const std::string& sent : AHandler.Sent) {
    std::printf("  client -> proxy: %s\n", Hex(sent).c_str());
  }
  for (const std::string& received : AHandler.Received) {
    std::printf("  proxy -> client: %s\n", Hex(received).c_str());
  }
}

// A target that greets, expects one line, and answers it: what a tunnel must carry.
TLoopbackPeer::TScript Target() {
  // The target speaks first, so the client's first read already proves the direction from target
  // to client. After "bye" the script stays until the connection closes, so a test has to close
  // its client before it joins the peer.
  return [](TLoopbackPeer::TSession& session) {
    session.Send("greeting from target\n");
    EXPECT_EQ(session.ReceiveUntil("\r\n"), "to target\r\n");
    session.Send("bye\n");
    session.WaitForClose();
  };
}

// Exchanges lines with Target() over the open tunnel.
void ExpectTunnel(TNetTCPClient& AClient) {
  // Follows the script's order of read, write, read. Writing has to precede the second read,
  // because the target sends "bye" only after it has received the line.
  EXPECT_EQ(AClient.ReadLine(), "greeting from target");
  AClient.WriteLine("to target");
  EXPECT_EQ(AClient.ReadLine(), "bye");
}

// ---------------------------------------------------------------------------------------
// microsocks: SOCKS 5, with and without user name and password.

TEST(NetSocksInterop, MicrosocksWithoutAuthenticationCarriesTheConnection) {
  TMicrosocks proxy;
  ASSERT_TRUE(proxy.Up());
  TLoopbackPeer target(Target());
  TRecordingSocketHandler handler;
  auto client =
      ClientThrough(proxy.Port(), {TSocksVersion::svSocks5}, "127.0.0.1", target.Port(), handler);
  client->OpenConnection();
  handler.Recording = false;
  PrintExchange("microsocks, SOCKS 5, no authentication", handler);
  EXPECT_EQ(handler.Sent, (std::vector<std::string>{
                              Bytes({5, 1, 0}),
                              Bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + PortBytes(target.Port()),
                          }));
  ASSERT_EQ(handler.Received.size(), 3u);  // method, reply head, bound address and port
  EXPECT_EQ(handler.Received[0], Bytes({5, 0}));
  // Granted, IPv4; microsocks gives 0.0.0.0:0 as its bound address.
  EXPECT_EQ(handler.Received[1].substr(0, 4), Bytes({5, 0, 0, 1}));
  // The reply head is read as five bytes: four fixed ones and the first byte of the address. For
  // IPv4 that leaves three address bytes and two port bytes, which makes five again.
  EXPECT_EQ(handler.Received[2].size(), 5u);
  ExpectTunnel(*client);
  client->CloseConnection();
  EXPECT_TRUE(target.Join());
}

TEST(NetSocksInterop, MicrosocksWithUserNameAndPassword) {
  TMicrosocks proxy("alice", "s3cret");
  ASSERT_TRUE(proxy.Up());
  const TSocksAuthentication login = TSocksAuthentication::saUsernamePassword;
  {
    SCOPED_TRACE("the right password");
    TLoopbackPeer target(Target());
    TRecordingSocketHandler handler;
    auto client = ClientThrough(proxy.Port(), {TSocksVersion::svSocks5, login, "alice", "s3cret"},
                                "127.0.0.1", target.Port(), handler);
    client->OpenConnection();
    handler.Recording = false;
    PrintExchange("microsocks, SOCKS 5, user name and password", handler);
    ASSERT_GE(handler.Sent.size(), 2u);
    // Method 2, user name and password, is the sole offer. The login that follows starts with its
    // own version byte 1, and each field is preceded by its length, here 5 and 6. In the proxy's
    // answer the second byte 0 means accepted.
    EXPECT_EQ(handler.Sent[0], Bytes({5, 1, 2}));
    EXPECT_EQ(handler.Sent[1], Bytes({1, 5}) + "alice" + Bytes({6}) + "s3cret");
    ASSERT_GE(handler.Received.size(), 2u);
    EXPECT_EQ(handler.Received[0], Bytes({5, 2}));
    EXPECT_EQ(handler.Received[1], Bytes({1, 0}));
    ExpectTunnel(*client);
    client->CloseConnection();
    EXPECT_TRUE(target.Join());
  }
  {
    SCOPED_TRACE("a wrong password");
    TRecordingSocketHandler handler;
    // Port 9 needs no listener, because the login fails before a target is ever requested.
    auto client = ClientThrough(proxy.Port(), {TSocksVersion::svSocks5, login, "alice", "wrong"},
                                "127.0.0.1", 9, handler);
    EXPECT_NET_RAISES(client->OpenConnection(), ENetSocksAuthError,
                      "Authentication error to socks server.");
    PrintExchange("microsocks, SOCKS 5, wrong password", handler);
    EXPECT_FALSE(handler.HandlerConnected());
  }
  {
    SCOPED_TRACE("no authentication offered to a proxy that wants it");
    TRecordingSocketHandler handler;
    // The client offers only method 0 and the proxy insists on a login, so this ends in the method
    // error, not in the authentication error of a wrong password.
    auto client = ClientThrough(proxy.Port(), {TSocksVersion::svSocks5}, "127.0.0.1", 9, handler);
    EXPECT_NET_RAISES(client->OpenConnection(), ENetSocksAuthMethodError,
                      "Invalid socks authentication method.");
    PrintExchange("microsocks, SOCKS 5, no method acceptable", handler);
  }
}

TEST(NetSocksInterop, MicrosocksReportsARefusedTarget) {
  TMicrosocks proxy;
  ASSERT_TRUE(proxy.Up());
  // The proxy itself is up, so the refusal comes from the proxy's reply about the target and not
  // from the client's own connect.
  TRefusingPort refusing;
  TRecordingSocketHandler handler;
  auto client =
      ClientThrough(proxy.Port(), {TSocksVersion::svSocks5}, "127.0.0.1", refusing.Port(), handler);
  EXPECT_NET_RAISES(client->OpenConnection(), ENetSocksServerConnectionRefusedError,
                    "Connection refused.");
  PrintExchange("microsocks, SOCKS 5, target refuses", handler);
}

// microsocks forwards what the target sends in small writes with Nagle's algorithm on: after
// the first piece of an answer it holds the rest back until the client acknowledges. A client
// that delays its acknowledgements on a kept connection (about 40 ms) pays that on every
// answer, 2 s for these 50; acknowledging at once brings each answer in about a millisecond.
TEST(NetSocksInterop, MicrosocksBringsKeptAliveAnswersWithoutWaitingForAcknowledgements) {
  constexpr int kRequests = 50;
  // Each line carries its own offset, so a lost, repeated or shifted piece shows in the
  // comparison. The loop may overshoot, and the cut to 10240 keeps the page equal to the announced
  // Content-Length.
  const std::string page = [] {
    std::string text;
    while (text.size() < 10240) {
      text += "relayed page line " + std::to_string(text.size()) + "\n";
    }
    return text.substr(0, 10240);
  }();
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\n\r\n" + page;
  TMicrosocks proxy;
  ASSERT_TRUE(proxy.Up());
  // The script captures by reference, so the answer it sends is declared before the peer and
  // outlives it.
  TLoopbackPeer target([&](TLoopbackPeer::TSession& session) {
    for (int i = 0; i < kRequests; ++i) {
      // An empty result means no complete request came, so the script ends instead of answering.
      if (session.ReceiveUntil("\r\n\r\n").empty()) {
        return;
      }
      session.Send(answer);
    }
    session.WaitForClose();
  });
  TNetIOHandlerSocket handler;
  handler.UseNagle = false;
  auto client = ClientThroughSocks(proxy.Port(), {TSocksVersion::svSocks5}, "127.0.0.1",
                                   target.Port(), handler);
  client->OpenConnection();

  using Clock = std::chrono::steady_clock;
  const auto Ms = [](Clock::duration ATime) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(ATime).count();
  };
  // Started after the connection is open, so the handshake does not count towards the limit.
  const auto start = Clock::now();
  std::string body(page.size(), '\0');
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    const auto sent = Clock::now();
    client->WriteText("GET /page.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // These stop the test at the first mismatch, because after a wrong line the following reads
    // would no longer be aligned with the answers.
    ASSERT_EQ(client->ReadLine(), "HTTP/1.1 200 OK");
    ASSERT_EQ(client->ReadLine(), "Content-Length: 10240");
    ASSERT_EQ(client->ReadLine(), "");
    // Takes exactly the 10240 body bytes, leaving the stream at the status line of the next
    // answer.
    client->ReadBytes(body.data(), static_cast<std::int32_t>(body.size()));
    ASSERT_EQ(body, page);
    EXPECT_LT(Ms(Clock::now() - sent), 300);
  }
  const auto took = Ms(Clock::now() - start);
  std::printf("[microsocks] %d kept-alive answers of 10 KiB in %lld ms\n", kRequests,
              static_cast<long long>(took));
  // The limit for a single answer would not notice a delay of 40 ms, since 40 is below 300. Over
  // 50 answers that delay adds up to 2000 ms, which this total rejects.
  EXPECT_LT(took, 1000);
  client->CloseConnection();
  EXPECT_TRUE(target.Join());
}

// ---------------------------------------------------------------------------------------
// dante: SOCKS 4 and 5; it does not speak 4a.

TEST(NetSocksInterop, DantedCarriesSocks4AndSocks5AndRefusesSocks4a) {
  TDanted proxy;
  ASSERT_TRUE(proxy.Up());
  {
    SCOPED_TRACE("SOCKS 4");
    TLoopbackPeer target(Target());
    TRecordingSocketHandler handler;
    auto client = ClientThrough(
        proxy.Port(), {TSocksVersion::svSocks4, TSocksAuthentication::saNoAuthentication, "ostrel"},
        "127.0.0.1", target.Port(), handler);
    client->OpenConnection();
    handler.Recording = false;
    PrintExchange("danted, SOCKS 4", handler);
    // The whole SOCKS 4 request is one write: version 4, CONNECT, port, four address bytes, then
    // the user id closed by a zero byte. There is no method selection before it.
    EXPECT_EQ(handler.Sent,
              (std::vector<std::string>{Bytes({4, 1}) + PortBytes(target.Port()) +
                                        Bytes({127, 0, 0, 1}) + "ostrel" + Bytes({0})}));
    ASSERT_EQ(handler.Received.size(), 1u);
    // Reply code 90 means granted.
    EXPECT_EQ(handler.Received[0].substr(0, 2), Bytes({0, 90}));
    ExpectTunnel(*client);
    client->CloseConnection();
    EXPECT_TRUE(target.Join());
  }
  {
    SCOPED_TRACE("SOCKS 5");
    TLoopbackPeer target(Target());
    TRecordingSocketHandler handler;
    auto client =
        ClientThrough(proxy.Port(), {TSocksVersion::svSocks5}, "127.0.0.1", target.Port(), handler);
    client->OpenConnection();
    handler.Recording = false;
    PrintExchange("danted, SOCKS 5", handler);
    ASSERT_EQ(handler.Sent.size(), 2u);
    EXPECT_EQ(handler.Sent[1], Bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + PortBytes(target.Port()));
    ASSERT_GE(handler.Received.size(), 2u);
    EXPECT_EQ(handler.Received[0], Bytes({5, 0}));
    // The trailing 127 is the first byte of the bound address, which the client reads together
    // with the four fixed bytes of the reply.
    EXPECT_EQ(handler.Received[1], Bytes({5, 0, 0, 1, 127}));
    ExpectTunnel(*client);
    client->CloseConnection();
    EXPECT_TRUE(target.Join());
  }
  {
    SCOPED_TRACE("SOCKS 4a");
    TRecordingSocketHandler handler;
    // The name "localhost" travels to the proxy unresolved in this version. The proxy turns the
    // request down, so nothing has to listen on port 9.
    auto client = ClientThrough(proxy.Port(), {TSocksVersion::svSocks4A}, "localhost", 9, handler);
    EXPECT_NET_RAISES(client->OpenConnection(), ENetSocksRequestFailed,
                      "Request rejected or failed.");
    PrintExchange("danted, SOCKS 4a", handler);
    ASSERT_EQ(handler.Received.size(), 1u);
    // Code 91 is the general rejection, and it arrives as a single read just as a grant does.
    EXPECT_EQ(handler.Received[0].substr(0, 2), Bytes({0, 91}));
  }
}

}  // namespace
