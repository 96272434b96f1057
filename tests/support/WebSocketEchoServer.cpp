/*
 * Runs the Python echo script as an external server, handing it a free loopback port and, for TLS,
 * the certificate and key.
 */
#include "tests/support/WebSocketEchoServer.h"

#include <vector>

TWebSocketEchoServer::TWebSocketEchoServer(const std::string& ACertificate, const std::string& AKey)
    : FPort(FreeLoopbackPort()) {
  std::vector<std::string> argv = {"python3", OSTREL_TEST_SUPPORT_DIR "/WebSocketEchoServer.py",
                                   std::to_string(FPort)};
  // An empty ACertificate leaves AKey out as well.
  if (!ACertificate.empty()) {
    argv.push_back(ACertificate);
    argv.push_back(AKey);
  }
  FServer = std::make_unique<TExternalServer>(std::move(argv), FPort, FDir.Path() + "/server.log");
}
