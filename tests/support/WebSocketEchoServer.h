#ifndef TESTS_SUPPORT_WEBSOCKETECHOSERVER_H
#define TESTS_SUPPORT_WEBSOCKETECHOSERVER_H

// A real WebSocket server as a test peer: tests/support/WebSocketEchoServer.py (Python's
// websockets, from the system's packages) on a free loopback port, ended with the object.
// The script's paths: /headers sends the handshake's request head as its first message,
// /close says "bye" and closes, /refuse answers 403, /page answers a plain GET with 200, and
// every other path echoes; every handshake it takes sets the cookie "ws=1".

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/ExternalServer.h"

class TWebSocketEchoServer {
 public:
  // In the clear; with ACertificate and AKey (PEM files), over TLS.
  explicit TWebSocketEchoServer(const std::string& ACertificate = "", const std::string& AKey = "");
  // True when the server answers; when not, a test failure has been recorded.
  bool Started() const { return FServer != nullptr && FServer->Started(); }
  std::int32_t Port() const { return FPort; }

 private:
  TTempDir FDir;  // the server's output
  std::int32_t FPort = 0;
  std::unique_ptr<TExternalServer> FServer;
};

#endif  // TESTS_SUPPORT_WEBSOCKETECHOSERVER_H
