#include "net/connection/NetSocks.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "net/connection/NetIOHandlerSocket.h"
#include "net/connection/NetTCPClient.h"
#include "net/connection/tests/ClientTestSupport.h"
#include "platform/Classes.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/NetAssert.h"
#include "tests/support/SocksServers.h"

namespace {

using TClock = std::chrono::steady_clock;

// What one receive of the proxy gets: a message sent in one piece arrives whole, a message
// sent in pieces (each held back until the previous one is acknowledged) does not.
std::string ReceiveMessage(TLoopbackPeer::TSession& ASession) {
  // The wait is bounded, so a client that sends nothing produces a marker text and a failed
  // comparison instead of a hanging test.
  pollfd item{ASession.Handle(), POLLIN, 0};
  if (::poll(&item, 1, 3000) <= 0) {
    return "<nothing>";
  }
  // Larger than the longest handshake message used here, a login with two fields of 255 bytes: 1 +
  // 1 + 255 + 1 + 255 = 513 bytes. A message sent whole is therefore not split by this buffer.
  char buffer[4096];
  const ssize_t n = ::recv(ASession.Handle(), buffer, sizeof buffer, 0);
  // An orderly close (0) and an error (negative) give the same marker. It cannot match an expected
  // message, since those begin with byte 1, 4 or 5.
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "<closed>";
}

// One step of a scripted proxy: the message it expects, then what it answers (nothing when
// empty).
struct TStep {
  std::string expect;
  std::string answer;
};

// A proxy that plays the steps, then, depending on the ending, stalls, closes, or relays:
// it sends "from target\n" and expects "to target\r\n".
enum class TEnding { kRelay, kClose, kStall };

struct TProxyScript {
  std::vector<TStep> steps;
  TEnding ending = TEnding::kRelay;
};

// The script is captured by value, so the session can run on after the caller's object is gone.
TLoopbackPeer::TScript Proxy(const TProxyScript& AScript) {
  return [AScript](TLoopbackPeer::TSession& session) {
    for (const TStep& step : AScript.steps) {
      if (!step.expect.empty()) {
        // A mismatch is recorded but the script goes on to answer, so the client is not left
        // waiting and the test still reaches its own checks.
        EXPECT_EQ(ReceiveMessage(session), step.expect);
      }
      if (!step.answer.empty()) {
        session.Send(step.answer);
      }
    }
    switch (AScript.ending) {
      case TEnding::kRelay:
        session.Send("from target\n");
        EXPECT_EQ(session.ReceiveUntil("\r\n"), "to target\r\n");
        session.WaitForClose();
        break;
      // The connection stays open and silent, so the client's own read time-out has to end the
      // attempt.
      case TEnding::kStall:
        session.WaitForClose();  // until the client gives up
        break;
      // Leaving the script ends the session, which the client sees as the proxy closing the
      // connection.
      case TEnding::kClose:
        break;
    }
  };
}

// The exact requests of every version, answered with a grant: the connection then carries
// the application's bytes both ways, and no byte of the grant is taken for data (nor any
// byte of data for the grant: it arrives in the same send).
TEST(NetSocksInfo, SendsEachRequestExactlyAndInOnePieceThenCarriesTheConnection) {
  struct Case {
    const char* name;
    TSocksRoute settings;
    std::string host;
    std::int32_t port;
    std::vector<TStep> steps;
  };
  // 255 is the largest length a one-byte length field can state, so these strings probe the upper
  // edge of the SOCKS 5 login.
  const std::string user255(255, 'u');
  const std::string password255(255, 'p');
  const Case cases[] = {
      {"SOCKS 4, an address, no user id",
       {TSocksVersion::svSocks4},
       "127.0.0.1",
       80,
       {{Bytes({4, 1,          // version, CONNECT
                0x00, 0x50,    // port 80
                127, 0, 0, 1,  // address
                0}),           // empty user id
         Bytes({0, 90, 0, 0, 0, 0, 0, 0})}}},
      {"SOCKS 4, a name resolved here, a user id",
       {TSocksVersion::svSocks4, TSocksAuthentication::saNoAuthentication, "bob", ""},
       "LOCALHOST",
       8080,
       {{Bytes({4, 1, 0x1F, 0x90, 127, 0, 0, 1, 'b', 'o', 'b', 0}),
         Bytes({0, 90, 0x1F, 0x90, 127, 0, 0, 1})}}},
      {"SOCKS 4, a user id longer than 255 bytes is cut",
       {TSocksVersion::svSocks4, TSocksAuthentication::saNoAuthentication, user255 + "xyz", ""},
       "127.0.0.1",
       80,
       {{Bytes({4, 1, 0x00, 0x50, 127, 0, 0, 1}) + user255 + Bytes({0}),
         Bytes({0, 90, 0, 0, 0, 0, 0, 0})}}},
      {"SOCKS 4a, the name goes to the proxy",
       {TSocksVersion::svSocks4A},
       "h",
       80,
       {{Bytes({4, 1,        // version, CONNECT
                0x00, 0x50,  // port 80
                0, 0, 0, 1,  // 0.0.0.1: a name follows
                0,           // empty user id
                'h', 0}),    // the name
         Bytes({0, 90, 0, 0, 0, 0, 0, 0})}}},
      {"SOCKS 4a with a user id",
       {TSocksVersion::svSocks4A, TSocksAuthentication::saNoAuthentication, "u", ""},
       "target.example",
       443,
       {{Bytes({4, 1, 0x01, 0xBB, 0, 0, 0, 1, 'u', 0}) + "target.example" + Bytes({0}),
         Bytes({0, 90, 0, 0, 0, 0, 0, 0})}}},
      {"SOCKS 5 without authentication, an IPv4 bound address",
       {TSocksVersion::svSocks5},
       "relayhost",
       80,
       {{Bytes({5, 1, 0}), Bytes({5, 0})},
        {Bytes({5, 1, 0, 3, 9}) + "relayhost" + Bytes({0x00, 0x50}),
         Bytes({5, 0, 0, 1,       // granted, IPv4
                10, 0, 0, 7,      // bound address
                0x04, 0x38})}}},  // bound port
      {"SOCKS 5, an address text goes as a name, a domain-name bound address",
       {TSocksVersion::svSocks5},
       "10.1.2.3",
       8080,
       {{Bytes({5, 1, 0}), Bytes({5, 0})},
        {Bytes({5, 1, 0, 3, 8}) + "10.1.2.3" + Bytes({0x1F, 0x90}),
         Bytes({5, 0, 0, 3, 4}) + "abcd" + Bytes({0x00, 0x50})}}},
      {"SOCKS 5 with user name and password, an IPv6 bound address",
       {TSocksVersion::svSocks5, TSocksAuthentication::saUsernamePassword, "alice", "secret"},
       "relayhost",
       80,
       {{Bytes({5, 1, 2}), Bytes({5, 2})},
        {Bytes({1, 5}) + "alice" + Bytes({6}) + "secret", Bytes({1, 0})},
        {Bytes({5, 1, 0, 3, 9}) + "relayhost" + Bytes({0x00, 0x50}),
         Bytes({5, 0, 0, 4}) + std::string(16, '\x01') + Bytes({0x00, 0x50})}}},
      {"SOCKS 5, user name and password of 255 bytes each",
       {TSocksVersion::svSocks5, TSocksAuthentication::saUsernamePassword, user255, password255},
       "relayhost",
       80,
       {{Bytes({5, 1, 2}), Bytes({5, 2})},
        {Bytes({1, 255}) + user255 + Bytes({255}) + password255, Bytes({1, 0})},
        {Bytes({5, 1, 0, 3, 9}) + "relayhost" + Bytes({0x00, 0x50}),
         Bytes({5, 0, 0, 1, 10, 0, 0, 7, 0x04, 0x38})}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A copy, because the last answer is extended below while the case itself is const.
    std::vector<TStep> steps = tc.steps;
    // The first relayed bytes travel with the grant.
    steps.back().answer += "from target\n";
    // Written out here instead of using Proxy, which sends its greeting separately. In this test
    // the greeting must share a send with the grant, to catch a handshake that reads too far.
    TLoopbackPeer proxy([steps](TLoopbackPeer::TSession& session) {
      for (const TStep& step : steps) {
        EXPECT_EQ(ReceiveMessage(session), step.expect);
        session.Send(step.answer);
      }
      EXPECT_EQ(session.ReceiveUntil("\r\n"), "to target\r\n");
      session.WaitForClose();
    });
    TNetIOHandlerSocket handler;
    handler.UseNagle = false;  // as the relay's client
    auto client = ClientThroughSocks(proxy.Port(), tc.settings, tc.host, tc.port, handler);
    client->OpenConnection();
    // The socket's remote end is the proxy, although the client was asked for another host and
    // port.
    EXPECT_EQ(handler.SocketBinding()->RemotePort, proxy.Port());
    // Had the handshake read one byte too many, the line would lack its first letter. Had it read
    // too few, the line would begin with leftover bytes of the grant.
    EXPECT_EQ(client->ReadLine(), "from target");
    client->WriteLine("to target");
    client->CloseConnection();
    EXPECT_TRUE(proxy.Join());
  }
}

TEST(NetSocksInfo, WithoutSocksNoSocksBytesAreExchanged) {
  TLoopbackPeer target([](TLoopbackPeer::TSession& session) {
    EXPECT_EQ(session.ReceiveUntil("\r\n"), "straight\r\n");
    session.WaitForClose();
  });
  TNetIOHandlerSocket handler;
  TSocksRoute settings;
  settings.Version = TSocksVersion::svNoSocks;
  // The proxy's port is the target's too: only the version says the target is direct.
  auto client = ClientThroughSocks(1, settings, "127.0.0.1", target.Port(), handler);
  // The client was given port 1 for the proxy, so reaching the target shows that the connect did
  // not go through the proxy.
  client->OpenConnection();
  client->WriteLine("straight");
  client->CloseConnection();
  ASSERT_TRUE(target.Join());
  // Compares everything the target received, so handshake bytes ahead of the line would show as
  // well.
  EXPECT_EQ(target.Received(), "straight\r\n");
}

// The cast on a pointer yields null for a different class instead of throwing. Classes derived
// from E are accepted too.
template <class E>
bool IsA(const std::exception& AError) {
  return dynamic_cast<const E*>(&AError) != nullptr;
}

// Every answer that is not a grant, and every proxy that does not answer as it should.
TEST(NetSocksInfo, MapsEveryRefusalAndEveryBrokenAnswerToItsError) {
  struct Case {
    const char* name;
    TSocksRoute settings;
    TProxyScript proxy;
    // Holds an instance of IsA, so each row can name the exception class it expects and one loop
    // can check them all.
    std::function<bool(const std::exception&)> isExpectedClass;
    std::string message;
    // Rows with a stalling proxy lower this to 200. With the default, a client that sat out the
    // time-out although the proxy had closed would exceed the 1500 ms limit below, so a close has
    // to be noticed promptly.
    std::int32_t readTimeout = 2000;
  };
  const std::string request4 = Bytes({4, 1, 0x00, 0x50, 127, 0, 0, 1, 0});
  const std::string method0 = Bytes({5, 1, 0});
  const std::string method2 = Bytes({5, 1, 2});
  // Login version 1, then each one-letter field preceded by its length 1.
  const std::string login = Bytes({1, 1, 'u', 1, 'p'});
  const std::string connect5 =
      Bytes({5, 1, 0, 3, 9, '1', '2', '7', '.', '0', '.', '0', '.', '1', 0x00, 0x50});
  const TSocksRoute socks4{TSocksVersion::svSocks4};
  const TSocksRoute socks4a{TSocksVersion::svSocks4A};
  const TSocksRoute socks5{TSocksVersion::svSocks5};
  const TSocksRoute socks5Login{TSocksVersion::svSocks5, TSocksAuthentication::saUsernamePassword,
                                "u", "p"};
  // The code is the second byte of the eight-byte SOCKS 4 reply. The proxy closes right after it,
  // as no tunnel follows a refusal.
  auto refusal4 = [&](int ACode) {
    return TProxyScript{{{request4, Bytes({0, ACode, 0, 0, 0, 0, 0, 0})}}, TEnding::kClose};
  };
  // Accepts the method first so that the CONNECT request is reached, then refuses that with a
  // complete ten-byte reply: four fixed bytes, an IPv4 address of zeros and a zero port.
  auto refusal5 = [&](int ACode) {
    return TProxyScript{
        {{method0, Bytes({5, 0})}, {connect5, Bytes({5, ACode, 0, 1, 0, 0, 0, 0, 0, 0})}},
        TEnding::kClose};
  };
  // A close or a cut answer is reported differently by version: SOCKS 4 lets the general
  // closed-connection error through, while SOCKS 5 turns it into "did not respond". A stall gives
  // "did not respond" in both. Codes without a class of their own, 0 for SOCKS 4 and 9 for SOCKS
  // 5, become the unknown error, and so does a grant with address type 7, whose length cannot be
  // determined. Selecting method 2 when only 0 was offered is treated like 0xFF, no acceptable
  // method.
  const Case cases[] = {
      // SOCKS 4 and 4a.
      {"4: 91", socks4, refusal4(91), IsA<ENetSocksRequestFailed>, "Request rejected or failed."},
      {"4: 92", socks4, refusal4(92), IsA<ENetSocksRequestServerFailed>,
       "Request rejected because SOCKS server cannot connect."},
      {"4: 93", socks4, refusal4(93), IsA<ENetSocksRequestIdentFailed>,
       "Request rejected because the client program and identd report different user-ids."},
      {"4: an unknown code", socks4, refusal4(0), IsA<ENetSocksUnknownError>,
       "Unknown socks error."},
      {"4a: 91",
       socks4a,
       {{{Bytes({4, 1, 0x00, 0x50, 0, 0, 0, 1, 0}) + "127.0.0.1" + Bytes({0}),
          Bytes({0, 91, 0, 0, 0, 0, 0, 0})}},
        TEnding::kClose},
       IsA<ENetSocksRequestFailed>,
       "Request rejected or failed."},
      {"4: a short answer",
       socks4,
       {{{request4, Bytes({0, 90, 0})}}, TEnding::kClose},
       IsA<ENetConnClosedGracefully>,
       "Connection Closed Gracefully."},
      {"4: closes at once",
       socks4,
       {{}, TEnding::kClose},
       IsA<ENetConnClosedGracefully>,
       "Connection Closed Gracefully."},
      {"4: stalls after the request",
       socks4,
       {{{request4, ""}}, TEnding::kStall},
       IsA<ENetSocksServerRespondError>,
       "Socks server did not respond.",
       200},
      // SOCKS 5: method selection and login.
      {"5: no acceptable method",
       socks5,
       {{{method0, Bytes({5, 0xFF})}}, TEnding::kClose},
       IsA<ENetSocksAuthMethodError>,
       "Invalid socks authentication method."},
      {"5: a method that was not offered",
       socks5,
       {{{method0, Bytes({5, 2})}}, TEnding::kClose},
       IsA<ENetSocksAuthMethodError>,
       "Invalid socks authentication method."},
      {"5: login offered, no acceptable method",
       socks5Login,
       {{{method2, Bytes({5, 0xFF})}}, TEnding::kClose},
       IsA<ENetSocksAuthMethodError>,
       "Invalid socks authentication method."},
      {"5: login refused",
       socks5Login,
       {{{method2, Bytes({5, 2})}, {login, Bytes({1, 1})}}, TEnding::kClose},
       IsA<ENetSocksAuthError>,
       "Authentication error to socks server."},
      // SOCKS 5: every reply code.
      {"5: 1", socks5, refusal5(1), IsA<ENetSocksServerGeneralError>,
       "General SOCKS server failure."},
      {"5: 2", socks5, refusal5(2), IsA<ENetSocksServerPermissionError>,
       "Connection not allowed by ruleset."},
      {"5: 3", socks5, refusal5(3), IsA<ENetSocksServerNetUnreachableError>,
       "Network unreachable."},
      {"5: 4", socks5, refusal5(4), IsA<ENetSocksServerHostUnreachableError>, "Host unreachable."},
      {"5: 5", socks5, refusal5(5), IsA<ENetSocksServerConnectionRefusedError>,
       "Connection refused."},
      {"5: 6", socks5, refusal5(6), IsA<ENetSocksServerTTLExpiredError>, "TTL expired."},
      {"5: 7", socks5, refusal5(7), IsA<ENetSocksServerCommandError>, "Command not supported."},
      {"5: 8", socks5, refusal5(8), IsA<ENetSocksServerAddressError>,
       "Address type not supported."},
      {"5: 9", socks5, refusal5(9), IsA<ENetSocksUnknownError>, "Unknown socks error."},
      {"5: a grant with an unknown address type",
       socks5,
       {{{method0, Bytes({5, 0})}, {connect5, Bytes({5, 0, 0, 7, 0, 0, 0})}}, TEnding::kClose},
       IsA<ENetSocksUnknownError>,
       "Unknown socks error."},
      // SOCKS 5: proxies that do not answer (in full).
      {"5: closes at once",
       socks5,
       {{}, TEnding::kClose},
       IsA<ENetSocksServerRespondError>,
       "Socks server did not respond."},
      {"5: a one-byte method answer",
       socks5,
       {{{method0, Bytes({5})}}, TEnding::kClose},
       IsA<ENetSocksServerRespondError>,
       "Socks server did not respond."},
      {"5: a short login answer",
       socks5Login,
       {{{method2, Bytes({5, 2})}, {login, Bytes({1})}}, TEnding::kClose},
       IsA<ENetSocksServerRespondError>,
       "Socks server did not respond."},
      {"5: a short reply",
       socks5,
       {{{method0, Bytes({5, 0})}, {connect5, Bytes({5, 0, 0})}}, TEnding::kClose},
       IsA<ENetSocksServerRespondError>,
       "Socks server did not respond."},
      {"5: a grant cut inside the bound address",
       socks5,
       {{{method0, Bytes({5, 0})}, {connect5, Bytes({5, 0, 0, 1, 10, 0})}}, TEnding::kClose},
       IsA<ENetSocksServerRespondError>,
       "Socks server did not respond."},
      {"5: stalls after the method selection",
       socks5,
       {{{method0, Bytes({5, 0})}, {connect5, ""}}, TEnding::kStall},
       IsA<ENetSocksServerRespondError>,
       "Socks server did not respond.",
       200},
      {"5: stalls inside the login",
       socks5Login,
       {{{method2, Bytes({5, 2})}, {login, Bytes({1})}}, TEnding::kStall},
       IsA<ENetSocksServerRespondError>,
       "Socks server did not respond.",
       200},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TLoopbackPeer proxy(Proxy(tc.proxy));
    TNetIOHandlerSocket handler;
    auto client =
        ClientThroughSocks(proxy.Port(), tc.settings, "127.0.0.1", 80, handler, tc.readTimeout);
    // Taken just before the connect, so starting the peer and building the client do not count.
    const auto start = TClock::now();
    try {
      client->OpenConnection();
      // Without this, a connect that wrongly succeeded would skip the checks in the handler
      // unnoticed. It does not abort, so the clean-up below still runs.
      ADD_FAILURE() << "the connect succeeded";
    } catch (const std::exception& e) {
      // The class is checked apart from the message because different classes can share a text. On
      // failure the type actually raised is printed.
      EXPECT_TRUE(tc.isExpectedClass(e)) << typeid(e).name();
      EXPECT_EQ(std::string(e.what()), tc.message);
    }
    // A stalling proxy holds the connect no longer than the read time-out.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count(),
              1500);
    // The failed connect dropped the socket.
    EXPECT_FALSE(handler.HandlerConnected());
    // Closing must also work on a client whose connect failed. The join then waits for the script,
    // so its comparisons belong to this row.
    client->CloseConnection();
    EXPECT_TRUE(proxy.Join());
  }
}

// With no read time-out the handshake waits as long as the proxy takes.
TEST(NetSocksInfo, WithoutAReadTimeoutASlowProxyIsWaitedFor) {
  TLoopbackPeer proxy([](TLoopbackPeer::TSession& session) {
    EXPECT_EQ(ReceiveMessage(session), Bytes({5, 1, 0}));
    session.PauseMs(300);
    session.Send(Bytes({5, 0}));
    // The request is taken in but not compared. Receiving it before the pause makes the delay fall
    // between the request and its answer.
    ReceiveMessage(session);
    session.PauseMs(300);
    session.Send(Bytes({5, 0, 0, 1, 10, 0, 0, 7, 0x04, 0x38}));
    session.WaitForClose();
  });
  TNetIOHandlerSocket handler;
  // The last argument, 0, means no read time-out, so two pauses of 300 ms do not end the
  // handshake. The default route is SOCKS 5 without a login, as the first message expected by the
  // script shows.
  auto client = ClientThroughSocks(proxy.Port(), TSocksRoute{}, "relayhost", 80, handler, 0);
  client->OpenConnection();
  EXPECT_TRUE(client->IsConnected());
  client->CloseConnection();
  EXPECT_TRUE(proxy.Join());
}

// A failed connect names the hop it failed on, so that its reader can tell the proxy's
// failure from the target's; the message stays the failure's own.
TEST(NetSocksInfo, AFailedConnectNamesTheHopItFailedOn) {
  TLoopbackSocket refusing;  // bound, not listening
  const std::string connect5 =
      Bytes({5, 1, 0, 3, 9, '1', '2', '7', '.', '0', '.', '0', '.', '1', 0x00, 0x50});
  struct Case {
    const char* name;
    TSocksRoute settings;
    std::optional<TProxyScript> proxy;  // none: the refusing port is the proxy (or the target)
    TNetHop hop;
    std::int32_t port;  // of the hop; 0: the scripted proxy's
  };
  const Case cases[] = {
      {"straight to a refusing target",
       {TSocksVersion::svNoSocks},
       std::nullopt,
       TNetHop::nhTarget,
       refusing.Port()},
      {"to a refusing proxy",
       {TSocksVersion::svSocks5},
       std::nullopt,
       TNetHop::nhSocksProxy,
       refusing.Port()},
      {"the proxy reports the target's refusal",
       {TSocksVersion::svSocks5},
       TProxyScript{
           {{Bytes({5, 1, 0}), Bytes({5, 0})}, {connect5, Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
           TEnding::kClose},
       TNetHop::nhTarget,
       80},
      {"the proxy refuses the login",
       {TSocksVersion::svSocks5, TSocksAuthentication::saUsernamePassword, "u", "p"},
       TProxyScript{
           {{Bytes({5, 1, 2}), Bytes({5, 2})}, {Bytes({1, 1, 'u', 1, 'p'}), Bytes({1, 1})}},
           TEnding::kClose},
       TNetHop::nhSocksProxy,
       0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<TLoopbackPeer> proxy;
    if (tc.proxy) {
      proxy = std::make_unique<TLoopbackPeer>(Proxy(*tc.proxy));
    }
    const std::int32_t proxyPort = proxy ? proxy->Port() : refusing.Port();
    TNetIOHandlerSocket handler;
    auto client = ClientThroughSocks(
        proxyPort, tc.settings, "127.0.0.1",
        tc.settings.Version == TSocksVersion::svNoSocks ? refusing.Port() : 80, handler);
    try {
      client->OpenConnection();
      ADD_FAILURE() << "the connect succeeded";
    } catch (const ENetException& e) {
      EXPECT_EQ(e.Hop(), tc.hop) << e.what();
      EXPECT_EQ(e.HopHost(), "127.0.0.1");
      EXPECT_EQ(e.HopPort(), tc.port != 0 ? tc.port : proxyPort);
    }
    client->CloseConnection();
    if (proxy) {
      EXPECT_TRUE(proxy->Join());
    }
  }
}

TEST(NetSocksInfo, RefusesOverLongFieldsBeforeSendingAnything) {
  struct Case {
    const char* name;
    TSocksRoute settings;
    std::string host;
    std::string message;
  };
  // One byte more than a length byte can state. Sent anyway, the length would wrap to 0 and the
  // proxy would misread what follows. A SOCKS 4 user id has no length byte and is cut at 255
  // instead of refused.
  const std::string long256(256, 'x');
  const TSocksAuthentication login = TSocksAuthentication::saUsernamePassword;
  const Case cases[] = {
      {"host name",
       {TSocksVersion::svSocks5},
       long256,
       "Host name is longer than 255 bytes for the socks server."},
      {"user name",
       {TSocksVersion::svSocks5, login, long256, "p"},
       "relayhost",
       "Socks user name is longer than 255 bytes."},
      {"password",
       {TSocksVersion::svSocks5, login, "u", long256},
       "relayhost",
       "Socks password is longer than 255 bytes."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A socket without a script: nothing accepts on it, so an incoming connection would stay
    // pending and be visible to the poll below.
    TLoopbackSocket proxy(4);
    TNetIOHandlerSocket handler;
    auto client = ClientThroughSocks(proxy.Port(), tc.settings, tc.host, 80, handler);
    EXPECT_NET_RAISES(client->OpenConnection(), ENetSocksError, tc.message);
    // Not even a connection reached the proxy.
    pollfd item{proxy.Handle(), POLLIN, 0};
    // A pending connection makes a listening socket readable. A result of 0 after 50 ms therefore
    // means that none arrived.
    EXPECT_EQ(::poll(&item, 1, 50), 0);
    client->CloseConnection();
  }
  // The handshake itself checks too, for callers that come without the connect.
  TNetSocksInfo settings;
  settings.Version = TSocksVersion::svSocks5;
  // No handler has been set on this object, so the length check has to come before any use of a
  // connection.
  EXPECT_NET_RAISES(settings.NegotiateSocks(long256, 80), ENetSocksError,
                    "Host name is longer than 255 bytes for the socks server.");
}

TEST(NetSocksInfo, CopiesItsSixSettingsIntoAnotherSettingsObjectOnly) {
  TNetIOHandlerSocket handler;
  TNetSocksInfo source;
  source.Authentication = TSocksAuthentication::saUsernamePassword;
  source.Host = "proxy.example";
  source.Password = "pw";
  source.Port = 9050;
  source.Username = "user";
  source.Version = TSocksVersion::svSocks4A;
  // Ties the source to one transport. This link is not among the copied settings, because the copy
  // may serve another handler or none.
  source.SetServedHandler(&handler);

  TNetSocksInfo copy;
  copy.Assign(&source);
  EXPECT_EQ(copy.Authentication, TSocksAuthentication::saUsernamePassword);
  EXPECT_EQ(copy.Host, "proxy.example");
  EXPECT_EQ(copy.Password, "pw");
  EXPECT_EQ(copy.Port, 9050);
  EXPECT_EQ(copy.Username, "user");
  EXPECT_EQ(copy.Version, TSocksVersion::svSocks4A);
  // Still null after Assign, so the copy is not attached to the source's transport.
  EXPECT_EQ(copy.ServedHandler(), nullptr);

  // The reverse pairing is refused: a handler does not take over settings from a settings object,
  // and the message names the source class first.
  EXPECT_NET_RAISES(handler.Assign(&source), EConvertError,
                    "Cannot assign a TNetSocksInfo to a TNetIOHandlerSocket");
}

}  // namespace
