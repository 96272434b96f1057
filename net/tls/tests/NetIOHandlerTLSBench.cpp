// One client connection fetching the same 10 KiB page from nginx on loopback: over plain
// HTTP, over HTTPS on the TLS transport (a kept connection, and a new connection with its
// full handshake each time), and through nginx's own proxy_pass to the HTTPS server with a
// kept upstream connection, for comparison with what a relay in front of an HTTPS site costs.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/connection/NetTCPClient.h"
#include "net/tls/NetIOHandlerTLS.h"
#include "tests/support/ExternalServer.h"
#include "tests/support/TestCertificates.h"

namespace {

constexpr std::int64_t kPageSize = 10240;

// nginx with a plain server, an HTTPS server, and a plain server that passes every request
// to the HTTPS one over verified, kept TLS connections.
class TServers {
 public:
  TServers() : FCertificates(FDir) {
    const std::string d = FDir.Path();
    FDir.WriteFile("www/page.txt", std::string(kPageSize, 'b'));
    PlainPort = FreeLoopbackPort();
    SecurePort = FreeLoopbackPort();
    ProxyPort = FreeLoopbackPort();
    const std::string root = "    root " + d + "/www;\n";
    std::ostringstream servers;
    servers << "  upstream secure { server 127.0.0.1:" << SecurePort << "; keepalive 4; }\n"
            << "  server {\n"
            << "    listen 127.0.0.1:" << PlainPort << ";\n"
            << root << "  }\n"
            << "  server {\n"
            << FCertificates.NginxTLSListen(SecurePort) << root << "  }\n"
            << "  server {\n"
            << "    listen 127.0.0.1:" << ProxyPort << ";\n"
            << "    location / {\n"
            << "      proxy_pass https://secure;\n"
            << "      proxy_http_version 1.1;\n"
            << "      proxy_set_header Connection \"\";\n"
            << "      proxy_ssl_verify on;\n"
            << "      proxy_ssl_trusted_certificate " << FCertificates.Certificate("ca") << ";\n"
            << "      proxy_ssl_name localhost;\n"
            << "      proxy_ssl_server_name on;\n"
            << "    }\n"
            << "  }\n";
    // Many pages on one kept connection, as the benchmark loops ask.
    FNginx = std::make_unique<TNginxServer>(FDir, ProxyPort, servers.str(),
                                            TNginxKeepAlive{"60s", 1000000});
  }

  bool Started() const { return FCertificates.Made() && FNginx->Started(); }
  std::string TrustFile() const { return FCertificates.Certificate("ca"); }

  std::int32_t PlainPort = 0;
  std::int32_t SecurePort = 0;
  std::int32_t ProxyPort = 0;

 private:
  TTempDir FDir;
  TTestCertificates FCertificates;
  std::unique_ptr<TNginxServer> FNginx;
};

TServers& Servers() {
  static TServers servers;
  return servers;
}

// One GET of the page on a kept connection; the body's length.
std::int64_t FetchPage(TNetTCPClient& AClient) {
  AClient.WriteText("GET /page.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
  AClient.ReadLine();
  std::int32_t length = 0;
  for (std::string line = AClient.ReadLine(); !line.empty(); line = AClient.ReadLine()) {
    if (line.compare(0, 16, "Content-Length: ") == 0) {
      length = std::atoi(line.c_str() + 16);
    }
  }
  std::string body(static_cast<std::size_t>(length), '\0');
  AClient.ReadBytes(body.data(), length);
  return length;
}

void RunKept(benchmark::State& AState, std::int32_t APort, bool AEncrypted) {
  TServers& servers = Servers();
  if (!servers.Started()) {
    AState.SkipWithError("nginx or the test certificates could not be set up");
    return;
  }
  TNetIOHandlerTLS handler;
  handler.CAFile = servers.TrustFile();
  handler.SetPassThrough(!AEncrypted);
  TNetTCPClient client;
  client.SetHost("localhost");
  client.SetPort(APort);
  client.ReadTimeout = 10000;
  client.SetIOHandler(&handler);
  client.OpenConnection();
  std::int64_t bytes = 0;
  for (auto _ : AState) {
    const std::int64_t got = FetchPage(client);
    if (got != kPageSize) {
      AState.SkipWithError("short page");
      break;
    }
    bytes += got;
  }
  AState.SetBytesProcessed(bytes);
  client.CloseConnection();
}

void BM_KeptConnectionPlainHTTP(benchmark::State& AState) {
  RunKept(AState, Servers().PlainPort, false);
}
BENCHMARK(BM_KeptConnectionPlainHTTP)->UseRealTime();

void BM_KeptConnectionHTTPS(benchmark::State& AState) {
  RunKept(AState, Servers().SecurePort, true);
}
BENCHMARK(BM_KeptConnectionHTTPS)->UseRealTime();

// The client speaks plain HTTP to nginx, which fetches over its kept TLS upstream connection.
void BM_NginxProxyPassHTTPSKeptUpstream(benchmark::State& AState) {
  RunKept(AState, Servers().ProxyPort, false);
}
BENCHMARK(BM_NginxProxyPassHTTPSKeptUpstream)->UseRealTime();

// A new connection for every page: AResume keeps one transport, which resumes the session
// of the connection before; otherwise every page gets a transport of its own, so a full
// handshake with verification (and loading the one-certificate trust file).
void RunNewConnections(benchmark::State& AState, bool AResume) {
  TServers& servers = Servers();
  if (!servers.Started()) {
    AState.SkipWithError("nginx or the test certificates could not be set up");
    return;
  }
  auto handler = std::make_unique<TNetIOHandlerTLS>();
  TNetTCPClient client;
  client.SetHost("localhost");
  client.SetPort(servers.SecurePort);
  client.ReadTimeout = 10000;
  for (auto _ : AState) {
    if (!AResume) {
      client.SetIOHandler(nullptr);
      handler = std::make_unique<TNetIOHandlerTLS>();
    }
    handler->CAFile = servers.TrustFile();
    handler->SetPassThrough(false);
    client.SetIOHandler(handler.get());
    client.OpenConnection();
    benchmark::DoNotOptimize(FetchPage(client));
    client.CloseConnection();
  }
  client.SetIOHandler(nullptr);
}

void BM_NewConnectionHTTPSFullHandshake(benchmark::State& AState) {
  RunNewConnections(AState, false);
}
BENCHMARK(BM_NewConnectionHTTPSFullHandshake)->UseRealTime();

void BM_NewConnectionHTTPSResumed(benchmark::State& AState) {
  RunNewConnections(AState, true);
}
BENCHMARK(BM_NewConnectionHTTPSResumed)->UseRealTime();

}  // namespace
