// The HTTP client on the TLS transport against nginx serving HTTPS on loopback with a test
// authority made at run time: https pages directly, through microsocks (SOCKS 5) and through
// an HTTP proxy's CONNECT tunnel; one TLS connection kept for several requests; refused
// certificates; http beside https on the same transport. A missing program fails the test.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "http/client/NetHTTP.h"
#include "net/connection/NetSocks.h"
#include "net/tls/NetIOHandlerTLS.h"
#include "tests/support/ExternalServer.h"
#include "tests/support/NetAssert.h"
#include "tests/support/TestCertificates.h"

namespace {

// An HTTP proxy that only tunnels (CONNECT), always to 127.0.0.1 whatever name it is given,
// and writes each CONNECT target to its log. A third argument is the port every tunnel
// leads to, whatever port it names.
const char* const kTunnelProxy = R"(import socket, sys, threading
port, log = int(sys.argv[1]), sys.argv[2]
fixed_port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(16)

def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

def serve(client):
    head = b""
    while b"\r\n\r\n" not in head:
        data = client.recv(4096)
        if not data:
            client.close()
            return
        head += data
    words = head.split(b"\r\n")[0].split()
    if len(words) != 3 or words[0] != b"CONNECT":
        client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
        client.close()
        return
    with open(log, "a") as f:
        f.write(words[1].decode() + "\n")
    upstream = socket.create_connection(
        ("127.0.0.1", fixed_port or int(words[1].rpartition(b":")[2])))
    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
    pipe(client, upstream)

while True:
    connection, _ = server.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
)";

class TNetHTTPS : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FCertificates.Made());
    FPage = std::string(10240, 'p');
    FDir.WriteFile("www/page.txt", FPage);
    FSecurePort = FreeLoopbackPort();
    FNginx = std::make_unique<TNginxServer>(
        FDir, FDir.Path() + "/www",
        FCertificates.NginxTLSListen(FSecurePort) +
            "    location = /count { return 200 \"$scheme $connection_requests\"; }\n" +
            "    location = /cookie { add_header Set-Cookie \"s=1; Secure\"; return 200 ok; }\n" +
            "    location = /echo-cookie { return 200 \"[$http_cookie]\"; }\n" +
            "    location = /host { return 200 \"[$http_host]\"; }\n" +
            "    location = /moved { absolute_redirect off; return 302 /count; }\n");
    ASSERT_TRUE(FNginx->Started());
    FTLS.CAFile = FCertificates.Certificate("ca");
    FHTTP.ReadTimeout = 5000;
    FHTTP.SetIOHandler(&FTLS);
  }

  std::string SecureURL(const std::string& APath) const {
    return "https://localhost:" + std::to_string(FSecurePort) + APath;
  }

  TTempDir FDir;
  TTestCertificates FCertificates{FDir};
  std::string FPage;
  std::int32_t FSecurePort = 0;
  std::unique_ptr<TNginxServer> FNginx;
  TNetIOHandlerTLS FTLS;
  TNetHTTP FHTTP;
};

TEST_F(TNetHTTPS, KeepsOneTLSConnectionForSeveralRequests) {
  EXPECT_EQ(FHTTP.GetString(SecureURL("/page.txt")), FPage);
  EXPECT_EQ(FHTTP.Request().ConnectionKind, TNetHTTPConnectionKind::ckDirectTLS);
  EXPECT_TRUE(FTLS.Encrypted());
  EXPECT_EQ(FHTTP.GetString(SecureURL("/count")), "https 2");
  EXPECT_EQ(FHTTP.GetString(SecureURL("/count")), "https 3");
}

TEST_F(TNetHTTPS, PlainHTTPOnTheSameTransportAndSecureCookies) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(FNginx->Port());
  EXPECT_EQ(FHTTP.GetString(plain + "/count"), "http 1");
  EXPECT_EQ(FHTTP.Request().ConnectionKind, TNetHTTPConnectionKind::ckDirect);
  EXPECT_FALSE(FTLS.Encrypted());
  EXPECT_EQ(FHTTP.GetString(SecureURL("/count")), "https 1");
  EXPECT_EQ(FHTTP.GetString(plain + "/count"), "http 1");
  EXPECT_EQ(FHTTP.GetString(plain + "/count"), "http 2");

  // A secure cookie goes back over TLS only: a plain request to the same host on the same
  // (TLS-capable) transport goes without it.
  const std::string secureLocal = "https://127.0.0.1:" + std::to_string(FSecurePort);
  EXPECT_EQ(FHTTP.GetString(secureLocal + "/cookie"), "ok");
  EXPECT_EQ(FHTTP.GetString(secureLocal + "/echo-cookie"), "[s=1]");
  EXPECT_EQ(FHTTP.GetString(plain + "/echo-cookie"), "[]");
  EXPECT_FALSE(FTLS.Encrypted());
  EXPECT_EQ(FHTTP.GetString(secureLocal + "/echo-cookie"), "[s=1]");
}

TEST_F(TNetHTTPS, ThroughSocks5) {
  const std::int32_t proxyPort = FreeLoopbackPort();
  TExternalServer proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxyPort)},
                        proxyPort, FDir.Path() + "/microsocks.log");
  ASSERT_TRUE(proxy.Started());
  TNetSocksInfo* socks = FTLS.SocksInfo();
  socks->Version = TSocksVersion::svSocks5;
  socks->Host = "127.0.0.1";
  socks->Port = proxyPort;
  EXPECT_EQ(FHTTP.GetString(SecureURL("/page.txt")), FPage);
  EXPECT_EQ(FHTTP.GetString(SecureURL("/count")), "https 2");
}

TEST_F(TNetHTTPS, ThroughAnHTTPProxyTunnel) {
  const std::int32_t proxyPort = FreeLoopbackPort();
  const std::string script = FDir.WriteFile("tunnel.py", kTunnelProxy);
  const std::string log = FDir.Path() + "/tunnel.log";
  TExternalServer proxy({"python3", script, std::to_string(proxyPort), log}, proxyPort,
                        FDir.Path() + "/tunnel.stderr");
  ASSERT_TRUE(proxy.Started());
  FHTTP.ProxyParams().SetProxyServer("127.0.0.1");
  FHTTP.ProxyParams().SetProxyPort(proxyPort);
  EXPECT_EQ(FHTTP.GetString(SecureURL("/page.txt")), FPage);
  EXPECT_EQ(FHTTP.Request().ConnectionKind, TNetHTTPConnectionKind::ckProxyTLS);
  EXPECT_TRUE(FTLS.Encrypted());
  EXPECT_EQ(FHTTP.GetString(SecureURL("/count")), "https 1");
  std::ifstream in(log);
  std::stringstream targets;
  targets << in.rdbuf();
  const std::string target = "localhost:" + std::to_string(FSecurePort) + "\n";
  EXPECT_EQ(targets.str(), target + target);
}

TEST_F(TNetHTTPS, ARelativeRedirectStaysOnHttps) {
  FHTTP.HandleRedirects = true;
  EXPECT_EQ(FHTTP.GetString(SecureURL("/moved")), "https 2");
  EXPECT_EQ(FHTTP.Request().ConnectionKind, TNetHTTPConnectionKind::ckDirectTLS);
}

TEST_F(TNetHTTPS, TheHostLineNamesThePortUnlessItIsHttpsOwn) {
  EXPECT_EQ(FHTTP.GetString(SecureURL("/host")), "[localhost:" + std::to_string(FSecurePort) + "]");

  // Port 443 itself is out of a test's reach: a tunnel that leads every CONNECT to the
  // test server carries the request instead.
  const std::int32_t proxyPort = FreeLoopbackPort();
  const std::string script = FDir.WriteFile("tunnel.py", kTunnelProxy);
  const std::string log = FDir.Path() + "/tunnel.log";
  TExternalServer proxy(
      {"python3", script, std::to_string(proxyPort), log, std::to_string(FSecurePort)}, proxyPort,
      FDir.Path() + "/tunnel.stderr");
  ASSERT_TRUE(proxy.Started());
  FHTTP.ProxyParams().SetProxyServer("127.0.0.1");
  FHTTP.ProxyParams().SetProxyPort(proxyPort);
  EXPECT_EQ(FHTTP.GetString("https://localhost/host"), "[localhost]");
  std::ifstream in(log);
  std::stringstream targets;
  targets << in.rdbuf();
  EXPECT_EQ(targets.str(), "localhost:443\n");
}

TEST_F(TNetHTTPS, RefusedCertificatesAndTheUsualRefusals) {
  // The certificate names localhost and 127.0.0.1, not this name (which /etc/hosts maps to
  // the loopback address on Debian as the machine's own name would not be).
  FTLS.CAFile = FCertificates.Certificate("rogue");
  EXPECT_NET_RAISES(FHTTP.GetString(SecureURL("/count")), ENetTLSCertificateError,
                    "TLS certificate of localhost not accepted: unable to get local issuer "
                    "certificate");
  EXPECT_FALSE(FHTTP.IsConnected());
  FTLS.CAFile = FCertificates.Certificate("ca");
  EXPECT_EQ(FHTTP.GetString(SecureURL("/count")), "https 1");

  // A plain transport still cannot carry https.
  TNetHTTP plainClient;
  EXPECT_NET_RAISES(plainClient.GetString(SecureURL("/count")), ENetIOHandlerPropInvalid,
                    "IOHandler value is not valid");
}

}  // namespace
