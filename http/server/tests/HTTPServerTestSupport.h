#ifndef HTTP_SERVER_TESTS_HTTPSERVERTESTSUPPORT_H
#define HTTP_SERVER_TESTS_HTTPSERVERTESTSUPPORT_H

// A running HTTP server on 127.0.0.1 for the tests, a raw client that speaks bytes to it,
// and a way to run real client programs with a time limit.

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/server/NetHTTPServer.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/RawLoopbackClient.h"

// A TNetHTTPServer listening on a free loopback port from construction to destruction; it
// records what reaches OnException. Configure it in the callback, before it starts.
class TTestHTTPServer {
 public:
  explicit TTestHTTPServer(const std::function<void(TNetHTTPServer&)>& AConfigure = {});
  ~TTestHTTPServer();
  TTestHTTPServer(const TTestHTTPServer&) = delete;
  TTestHTTPServer& operator=(const TTestHTTPServer&) = delete;

  TNetHTTPServer& Server() { return FServer; }
  std::int32_t Port() const { return FPort; }
  std::string URL(const std::string& APath = "/") const;

  // The messages that OnException received so far. Thread safe.
  std::vector<std::string> Exceptions() const;
  void ClearExceptions();
  // Waits (bounded) until no peer thread is left; true when none is.
  bool WaitForNoPeers(int ATimeoutMs = 3000);

 private:
  TNetHTTPServer FServer;
  std::int32_t FPort = 0;
  mutable std::mutex FLock;
  std::vector<std::string> FExceptions;  // guarded by FLock
};

#endif  // HTTP_SERVER_TESTS_HTTPSERVERTESTSUPPORT_H
