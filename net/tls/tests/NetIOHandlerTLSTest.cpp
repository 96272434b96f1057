// The TLS transport against nginx serving HTTPS on loopback, with a test authority and
// server certificates made at run time with the openssl command (one for another name, one
// expired, one from an authority that is not trusted, one that names the host in its common
// name only), directly and through microsocks (SOCKS 5); against openssl's own server
// stapling the authority's OCSP answers; and against scripted servers that fail the
// handshake. A missing program (openssl, nginx, microsocks) fails the test.

#include "net/tls/NetIOHandlerTLS.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/connection/NetConnectionException.h"
#include "net/connection/NetSocks.h"
#include "net/connection/NetTCPClient.h"
#include "tests/support/ExternalServer.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/NetAssert.h"
#include "tests/support/TestCertificates.h"

namespace {

// The certificates, nginx with one HTTPS port per certificate and a plain port.
class TTLSFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FCertificates.Made());
    const std::string d = FDir.Path();
    FPage = std::string(10240, 'x');
    for (std::size_t i = 0; i < FPage.size(); i += 64) {
      FPage[i] = '\n';
    }
    FDir.WriteFile("www/page.txt", FPage);

    for (int i = 0; i < 5; ++i) {
      FPorts.push_back(FreeLoopbackPort());
    }
    FPlainPort = FreeLoopbackPort();
    std::string servers;
    const char* names[] = {"good", "other", "expired", "untrusted", "cnonly"};
    for (std::size_t i = 0; i < FPorts.size(); ++i) {
      servers += "  server {\n" + FCertificates.NginxTLSListen(FPorts[i], names[i]) + "    root " +
                 d +
                 "/www;\n    location = /count { return 200 \"$connection_requests\"; }\n"
                 "    location = /reused { return 200 \"$ssl_session_reused\"; }\n  }\n";
    }
    servers += "  server {\n    listen 127.0.0.1:" + std::to_string(FPlainPort) + ";\n    root " +
               d + "/www;\n  }\n";
    FNginx = std::make_unique<TNginxServer>(FDir, FPlainPort, servers);
    ASSERT_TRUE(FNginx->Started());
  }

  std::string File(const std::string& AName) const { return FDir.Path() + "/" + AName; }
  std::int32_t GoodPort() const { return FPorts[0]; }

  // A client on the TLS transport, trusting the test authority.
  std::unique_ptr<TNetTCPClient> Client(TNetIOHandlerTLS& AHandler, std::int32_t APort,
                                        const std::string& AHost = "localhost") {
    AHandler.CAFile = FCertificates.Certificate("ca");
    AHandler.SetPassThrough(false);
    auto client = std::make_unique<TNetTCPClient>();
    client->SetHost(AHost);
    client->SetPort(APort);
    client->ReadTimeout = 5000;
    client->SetIOHandler(&AHandler);
    return client;
  }

  TTempDir FDir;
  TTestCertificates FCertificates{FDir};
  std::string FPage;
  std::vector<std::int32_t> FPorts;
  std::int32_t FPlainPort = 0;
  std::unique_ptr<TNginxServer> FNginx;
};

struct TAnswer {
  std::string StatusLine;
  std::string Body;
};

// One GET on a kept connection: the status line and the counted body.
TAnswer Fetch(TNetTCPClient& AClient, const std::string& APath) {
  AClient.WriteText("GET " + APath + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  TAnswer answer;
  answer.StatusLine = AClient.ReadLine();
  std::int32_t length = 0;
  for (std::string line = AClient.ReadLine(); !line.empty(); line = AClient.ReadLine()) {
    const std::string name = "Content-Length: ";
    if (line.compare(0, name.size(), name) == 0) {
      length = std::stoi(line.substr(name.size()));
    }
  }
  answer.Body.resize(static_cast<std::size_t>(length));
  AClient.ReadBytes(answer.Body.data(), length);
  return answer;
}

TEST_F(TTLSFixture, AReconnectToTheSameServerResumesTheLastSession) {
  TNetIOHandlerTLS handler;
  auto client = Client(handler, GoodPort());
  client->OpenConnection();
  EXPECT_FALSE(handler.SessionResumed());
  // nginx says "r" for a resumed session, "." for a full handshake. The first answer also
  // brings in the session tickets that follow the handshake.
  EXPECT_EQ(Fetch(*client, "/reused").Body, ".");
  client->CloseConnection();
  client->OpenConnection();
  EXPECT_TRUE(handler.SessionResumed());
  EXPECT_EQ(Fetch(*client, "/reused").Body, "r");
  client->CloseConnection();

  // Another name for the server, another port, or other trusted authorities: the server is
  // verified afresh, so the expired certificate behind the same name is refused.
  client->SetHost("127.0.0.1");
  client->OpenConnection();
  EXPECT_FALSE(handler.SessionResumed());
  EXPECT_EQ(Fetch(*client, "/reused").Body, ".");
  client->CloseConnection();
  client->SetHost("localhost");
  client->SetPort(FPorts[2]);
  EXPECT_NET_RAISES(client->OpenConnection(), ENetTLSCertificateError,
                    "TLS certificate of localhost not accepted: certificate has expired");
  client->SetPort(GoodPort());
  client->OpenConnection();
  EXPECT_EQ(Fetch(*client, "/reused").Body, ".");
  client->CloseConnection();
  handler.CAFile = FDir.WriteFile("copy-of-ca.pem", [&] {
    std::ifstream in(FCertificates.Certificate("ca"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }());
  client->OpenConnection();
  EXPECT_FALSE(handler.SessionResumed());
  EXPECT_EQ(Fetch(*client, "/reused").Body, ".");
}

// Transports given one store resume each other's sessions as soon as the server has given
// one, while the first connection is still open; a transport with its own store does not.
TEST_F(TTLSFixture, TransportsOfOneStoreShareTheirSessions) {
  TNetIOHandlerTLS first;
  TNetIOHandlerTLS second;
  TNetIOHandlerTLS apart;
  second.SetSessionStore(first.SessionStore());
  ASSERT_EQ(second.SessionStore(), first.SessionStore());
  ASSERT_NE(apart.SessionStore(), first.SessionStore());
  auto one = Client(first, GoodPort());
  auto two = Client(second, GoodPort());
  auto three = Client(apart, GoodPort());
  one->OpenConnection();
  EXPECT_EQ(Fetch(*one, "/reused").Body, ".");  // brings in the tickets of TLS 1.3
  EXPECT_FALSE(first.SessionStore()->Empty());
  two->OpenConnection();
  EXPECT_TRUE(second.SessionResumed());
  EXPECT_EQ(Fetch(*two, "/reused").Body, "r");
  three->OpenConnection();
  EXPECT_FALSE(apart.SessionResumed());
  EXPECT_EQ(Fetch(*three, "/reused").Body, ".");
  EXPECT_EQ(Fetch(*one, "/count").Body, "2") << "the first connection went on meanwhile";
  // nullptr gives a transport a store of its own again.
  second.SetSessionStore(nullptr);
  ASSERT_NE(second.SessionStore(), nullptr);
  EXPECT_NE(second.SessionStore(), first.SessionStore());
}

// A GET for openssl's status page on AClient, which the server closes after its answer.
std::string StatusPage(TNetTCPClient& AClient) {
  AClient.WriteText("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string page;
  try {
    for (int i = 0; i < 1000; ++i) {
      page += AClient.ReadLine() + "\n";
    }
  } catch (const ENetConnClosedGracefully&) {
  }
  return page;
}

// After Forget nothing from before is resumed: neither the session kept, nor one that a
// connection opened before gives afterwards (with TLS 1.3, the tickets that follow the
// handshake). What comes after Forget is resumed again.
TEST(TLSSessionStore, AForgottenStoreResumesNothingFromBefore) {
  TTempDir dir;
  TTestCertificates certificates(dir);
  ASSERT_TRUE(certificates.Made());
  for (const char* version : {"1.2", "1.3"}) {
    SCOPED_TRACE(std::string("TLS ") + version);
    TStatusPageServer server(certificates, "good", version);
    ASSERT_TRUE(server.Started());
    TNetIOHandlerTLS handler;
    handler.CAFile = certificates.Certificate("ca");
    handler.SetPassThrough(false);
    TNetTCPClient client;
    client.SetHost("localhost");
    client.SetPort(server.Port());
    client.ReadTimeout = 5000;
    client.SetIOHandler(&handler);
    const auto page = [&client] {
      client.OpenConnection();
      std::string text = StatusPage(client);
      client.CloseConnection();
      return text;
    };
    EXPECT_FALSE(TStatusPageServer::Resumed(page()));
    ASSERT_FALSE(handler.SessionStore()->Empty());
    handler.SessionStore()->Forget();
    EXPECT_TRUE(handler.SessionStore()->Empty());
    // Forgotten while the connection is open, before the page (and the tickets) are read.
    client.OpenConnection();
    EXPECT_FALSE(handler.SessionResumed());
    handler.SessionStore()->Forget();
    EXPECT_FALSE(TStatusPageServer::Resumed(StatusPage(client)));
    EXPECT_TRUE(handler.SessionStore()->Empty());
    client.CloseConnection();
    const std::string fresh = page();
    EXPECT_FALSE(TStatusPageServer::Resumed(fresh));
    EXPECT_EQ(TStatusPageServer::ResumedCount(fresh), 0) << fresh;
    const std::string again = page();
    EXPECT_TRUE(TStatusPageServer::Resumed(again));
    EXPECT_EQ(TStatusPageServer::ResumedCount(again), 1) << again;
  }
}

// The status that a server staples to its certificate: "good" about the certificate and
// signed by its authority is taken, anything else refuses the certificate with the reason;
// a server that staples nothing is taken as before, over TLS 1.2 and 1.3 alike.
TEST(TLSStapledStatus, OnlyAGoodStatusSignedByTheAuthorityIsTaken) {
  TTempDir dir;
  TTestCertificates certificates(dir);
  ASSERT_TRUE(certificates.Made());
  struct TCase {
    const char* Certificate;
    const char* Status;   // "": none stapled
    const char* Refusal;  // "": taken; else the start of the reason
  };
  const TCase cases[] = {
      {"stapled", "good-status", ""},
      {"revoked", "", ""},
      {"revoked", "revoked-status", "certificate revoked (stapled OCSP response)"},
      {"good", "unknown-status", "certificate unknown to its authority (stapled OCSP response)"},
      {"good", "good-status", "stapled OCSP response is not about the certificate"},
      {"stapled", "forged-status", "stapled OCSP response does not verify: "},
  };
  for (const char* version : {"1.2", "1.3"}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string("TLS ") + version + ", " + c.Certificate + " with " +
                   (*c.Status != '\0' ? c.Status : "no status"));
      TStatusPageServer server(certificates, c.Certificate, version,
                               *c.Status != '\0' ? certificates.Status(c.Status) : "");
      ASSERT_TRUE(server.Started());
      TNetIOHandlerTLS handler;
      handler.CAFile = certificates.Certificate("ca");
      handler.SetPassThrough(false);
      TNetTCPClient client;
      client.SetHost("localhost");
      client.SetPort(server.Port());
      client.ReadTimeout = 5000;
      client.SetIOHandler(&handler);
      if (*c.Refusal == '\0') {
        client.OpenConnection();
        EXPECT_EQ(handler.SessionProtocol(), std::string("TLSv") + version);
        EXPECT_NE(StatusPage(client).find("\nNew, TLSv"), std::string::npos);
        continue;
      }
      const std::string prefix = "TLS certificate of localhost not accepted: ";
      try {
        client.OpenConnection();
        ADD_FAILURE() << "the certificate was taken";
      } catch (const ENetTLSCertificateError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind(prefix + c.Refusal, 0), 0u) << text;
        EXPECT_GT(text.size(), prefix.size() + 12) << text;
      }
      EXPECT_FALSE(client.IsConnected());
      EXPECT_TRUE(handler.SessionStore()->Empty());
    }
  }
}

// Whether the socket under AHandler sends without Nagle's algorithm.
bool NoDelay(TNetIOHandlerTLS& AHandler) {
  int value = -1;
  socklen_t size = sizeof(value);
  const int descriptor = AHandler.TNetIOHandlerSocket::SocketBinding()->Descriptor();
  EXPECT_EQ(::getsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &value, &size), 0);
  return value != 0;
}

TEST_F(TTLSFixture, TheFirstWriteAfterAHandshakeIsNotHeldByNagle) {
  // The handshake ends with the client's last flight; a server need not answer it before the
  // request comes (after a resumed handshake it often does not), so with Nagle's algorithm
  // the request would wait for the server's delayed acknowledgement.
  TNetIOHandlerTLS handler;
  auto client = Client(handler, GoodPort());
  ASSERT_TRUE(handler.UseNagle);
  for (const char* reused : {".", "r"}) {
    SCOPED_TRACE(reused);
    client->OpenConnection();
    EXPECT_TRUE(NoDelay(handler));
    EXPECT_EQ(Fetch(*client, "/reused").Body, reused);
    EXPECT_FALSE(NoDelay(handler));  // the algorithm is back for the writes after it
    client->CloseConnection();
  }
  // Without the algorithm nothing changes.
  handler.UseNagle = false;
  client->OpenConnection();
  EXPECT_TRUE(NoDelay(handler));
  EXPECT_EQ(Fetch(*client, "/reused").Body, "r");
  EXPECT_TRUE(NoDelay(handler));
}

TEST_F(TTLSFixture, FetchesAPageOverTLSAndKeepsTheConnectionForMoreRequests) {
  TNetIOHandlerTLS handler;
  auto client = Client(handler, GoodPort());
  client->OpenConnection();
  ASSERT_TRUE(handler.Encrypted());
  EXPECT_TRUE(handler.SessionProtocol() == "TLSv1.3" || handler.SessionProtocol() == "TLSv1.2")
      << handler.SessionProtocol();
  EXPECT_FALSE(handler.SessionCipher().empty());
  // No socket to send files to directly: everything must go through TLS.
  EXPECT_EQ(handler.SocketBinding(), nullptr);
  // Records without data (the session tickets that follow the handshake) make nothing
  // readable, and a read waits its time-out instead of blocking on them.
  EXPECT_FALSE(handler.ReadableWithin(200));
  client->ReadTimeout = 300;
  EXPECT_NET_RAISES(client->ReadLine(), ENetReadTimeout, "Read Timeout");
  client->ReadTimeout = 5000;

  const TAnswer page = Fetch(*client, "/page.txt");
  EXPECT_EQ(page.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(page.Body, FPage);
  // The server counts the requests of one connection: the same TLS connection each time.
  for (const char* expected : {"2", "3", "4"}) {
    const TAnswer count = Fetch(*client, "/count");
    EXPECT_EQ(count.StatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(count.Body, expected);
  }
  client->CloseConnection();
  EXPECT_FALSE(handler.Encrypted());

  // The handler connects again with a fresh session.
  client->OpenConnection();
  EXPECT_EQ(Fetch(*client, "/count").Body, "1");

  // The server's orderly close after its answer reads as a close.
  client->WriteText("GET /count HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client->ReadLine(), "HTTP/1.1 200 OK");
  while (!client->ReadLine().empty()) {
  }
  std::string body(1, '\0');
  client->ReadBytes(body.data(), 1);
  EXPECT_EQ(body, "2");
  EXPECT_NET_RAISES(client->ReadLine(), ENetConnClosedGracefully, "Connection Closed Gracefully.");
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(TTLSFixture, VerifiesTheServerByItsAddressToo) {
  TNetIOHandlerTLS handler;
  auto client = Client(handler, GoodPort(), "127.0.0.1");
  client->OpenConnection();
  EXPECT_EQ(Fetch(*client, "/page.txt").Body, FPage);
}

TEST_F(TTLSFixture, FetchesThroughASocks5Proxy) {
  const std::int32_t proxyPort = FreeLoopbackPort();
  TExternalServer proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxyPort)},
                        proxyPort, FDir.Path() + "/microsocks.log");
  ASSERT_TRUE(proxy.Started());
  TNetIOHandlerTLS handler;
  TNetSocksInfo* socks = handler.SocksInfo();
  socks->Version = TSocksVersion::svSocks5;
  socks->Host = "127.0.0.1";
  socks->Port = proxyPort;
  auto client = Client(handler, GoodPort());
  client->OpenConnection();
  ASSERT_TRUE(handler.Encrypted());
  EXPECT_EQ(handler.SocketDescriptor() != NetInvalidSocket, true);
  const TAnswer page = Fetch(*client, "/page.txt");
  EXPECT_EQ(page.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(page.Body, FPage);
  EXPECT_EQ(Fetch(*client, "/count").Body, "2");
}

// A close from another thread ends a read that waits on an encrypted connection, as it ends
// one on a plain connection.
TEST_F(TTLSFixture, ACloseFromAnotherThreadEndsABlockedRead) {
  TNetIOHandlerTLS handler;
  auto client = Client(handler, GoodPort());
  client->ReadTimeout = 0;  // without limit
  client->OpenConnection();
  ASSERT_TRUE(handler.Encrypted());
  const auto start = std::chrono::steady_clock::now();
  std::thread closer([&handler] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    handler.CloseHandler();
  });
  EXPECT_THROW(client->ReadLine(), ENetException);
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(handler.Encrypted());
  client->CloseConnection();
  client->ReadTimeout = 5000;
  client->OpenConnection();
  EXPECT_EQ(Fetch(*client, "/count").Body, "1");
}

// Each refused certificate gives the verification's own reason, and the client stays usable.
TEST_F(TTLSFixture, RefusesCertificatesThatDoNotVerify) {
  struct TCase {
    std::int32_t Port;
    const char* Reason;
  };
  const TCase cases[] = {
      {FPorts[1], "hostname mismatch"},
      {FPorts[2], "certificate has expired"},
      {FPorts[3], "unable to get local issuer certificate"},
      // The host in the subject's common name alone, as browsers refuse it too.
      {FPorts[4], "hostname mismatch"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Reason);
    TNetIOHandlerTLS handler;
    auto client = Client(handler, c.Port);
    EXPECT_NET_RAISES(client->OpenConnection(), ENetTLSCertificateError,
                      std::string("TLS certificate of localhost not accepted: ") + c.Reason);
    EXPECT_FALSE(client->IsConnected());
    EXPECT_FALSE(handler.Encrypted());
    // The same client then reaches a server that verifies.
    client->SetPort(GoodPort());
    client->OpenConnection();
    EXPECT_EQ(Fetch(*client, "/count").Body, "1");
  }
}

// The trust store is the system's unless set: SSL_CERT_FILE points it at the test authority,
// and without it the test authority is unknown.
TEST_F(TTLSFixture, TrustsTheSystemStoreByDefault) {
  {
    TNetIOHandlerTLS handler;
    auto client = Client(handler, GoodPort());
    handler.CAFile.clear();
    EXPECT_NET_RAISES(client->OpenConnection(), ENetTLSCertificateError,
                      "TLS certificate of localhost not accepted: unable to get local issuer "
                      "certificate");
  }
  ::setenv("SSL_CERT_FILE", FCertificates.Certificate("ca").c_str(), 1);
  {
    TNetIOHandlerTLS handler;
    auto client = Client(handler, GoodPort());
    handler.CAFile.clear();
    client->OpenConnection();
    EXPECT_EQ(Fetch(*client, "/count").Body, "1");
  }
  ::unsetenv("SSL_CERT_FILE");

  TNetIOHandlerTLS handler;
  auto client = Client(handler, GoodPort());
  handler.CAFile = File("missing.pem");
  try {
    client->OpenConnection();
    ADD_FAILURE() << "a missing trust file was accepted";
  } catch (const ENetTLSError& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind(
            "TLS trusted authorities could not be loaded from " + File("missing.pem") + ": ", 0),
        0u)
        << e.what();
  }
}

// Pass-through is the plain transport; switched off on a connected socket it runs the
// handshake there (a tunnel opened in the clear), and switched back on it ends the connection.
TEST_F(TTLSFixture, PassThroughSwitch) {
  TNetIOHandlerTLS handler;
  EXPECT_TRUE(handler.PassThrough());
  auto plain = std::make_unique<TNetTCPClient>();
  plain->SetHost("127.0.0.1");
  plain->SetPort(FPlainPort);
  plain->ReadTimeout = 5000;
  plain->SetIOHandler(&handler);
  plain->OpenConnection();
  EXPECT_FALSE(handler.Encrypted());
  EXPECT_NE(handler.SocketBinding(), nullptr);
  EXPECT_EQ(Fetch(*plain, "/page.txt").Body, FPage);
  plain->CloseConnection();

  // Connected in the clear to the HTTPS port; the switch makes the handshake.
  handler.CAFile = FCertificates.Certificate("ca");
  handler.HostName = "localhost";
  plain->SetPort(GoodPort());
  plain->OpenConnection();
  EXPECT_FALSE(handler.Encrypted());
  handler.SetPassThrough(false);
  EXPECT_TRUE(handler.Encrypted());
  EXPECT_EQ(Fetch(*plain, "/count").Body, "1");

  handler.SetPassThrough(true);
  EXPECT_FALSE(handler.Encrypted());
  EXPECT_FALSE(plain->IsConnected());

  // The name checked is HostName, not the host connected to.
  handler.HostName = "other.example";
  plain->OpenConnection();
  EXPECT_NET_RAISES(handler.SetPassThrough(false), ENetTLSCertificateError,
                    "TLS certificate of other.example not accepted: hostname mismatch");
  EXPECT_FALSE(handler.HandlerConnected());
}

// The length of the TLS record that starts with AHeader (5 bytes).
std::size_t RecordLength(const std::string& AHeader) {
  return (static_cast<unsigned char>(AHeader[3]) << 8) | static_cast<unsigned char>(AHeader[4]);
}

// A client for localhost:APort on a TLS transport switched to encrypt.
struct TLocalTLSClient {
  explicit TLocalTLSClient(std::int32_t APort) {
    Handler.SetPassThrough(false);
    Client.SetHost("localhost");
    Client.SetPort(APort);
    Client.SetIOHandler(&Handler);
  }
  TNetIOHandlerTLS Handler;
  TNetTCPClient Client;  // freed before the transport it uses
};

TEST(TLSHandshakeFailures, AServerThatClosesMidHandshake) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& ASession) {
    const std::string header = ASession.Receive(5);
    ASSERT_EQ(header.size(), 5u);
    EXPECT_EQ(header[0], '\x16');  // a handshake record: the client's hello
    ASession.Receive(RecordLength(header));
  });
  TLocalTLSClient local(peer.Port());
  EXPECT_NET_RAISES(local.Client.OpenConnection(), ENetTLSHandshakeError,
                    "TLS handshake with localhost failed: the server closed the connection.");
  EXPECT_FALSE(local.Client.IsConnected());
  EXPECT_TRUE(peer.Join());
}

TEST(TLSHandshakeFailures, AServerThatAnswersNonsenseOrNothing) {
  {
    TLoopbackPeer peer([](TLoopbackPeer::TSession& ASession) {
      const std::string header = ASession.Receive(5);
      ASession.Receive(RecordLength(header));
      ASession.Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      ASession.WaitForClose();
    });
    TLocalTLSClient local(peer.Port());
    EXPECT_NET_RAISES(local.Client.OpenConnection(), ENetTLSHandshakeError,
                      "TLS handshake with localhost failed: wrong version number");
  }
  {
    TLoopbackPeer peer([](TLoopbackPeer::TSession& ASession) { ASession.WaitForClose(); });
    TLocalTLSClient local(peer.Port());
    local.Client.ReadTimeout = 300;  // the client hands it to the handshake's receives
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NET_RAISES(local.Client.OpenConnection(), ENetTLSHandshakeError,
                      "TLS handshake with localhost failed: no answer within 300 ms.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(peer.Join());
  }
}

}  // namespace
