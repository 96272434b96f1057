/*
 * Runs a TNetHTTPServer on a port the system picks and keeps the messages of its OnException calls
 * for the test to read. The constructor applies the test's settings, starts the server and then
 * reads the port that URL() puts into its addresses. Peer threads add messages under FLock, and
 * the test reads a copy under the same lock.
 */
#include "http/server/tests/HTTPServerTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/SysUtils.h"
#include "tests/support/Eventually.h"

namespace {

using TClock = std::chrono::steady_clock;

}  // namespace

// ---------------------------------------------------------------------------------
// TTestHTTPServer

TTestHTTPServer::TTestHTTPServer(const std::function<void(TNetHTTPServer&)>& AConfigure) {
  FServer.SetDefaultPort(0);
  FServer.OnException = [this](TNetPeerThread* /*AThread*/, const std::exception& E) {
    std::scoped_lock lock(FLock);
    FExceptions.emplace_back(E.what());
  };
  if (AConfigure) {
    AConfigure(FServer);
  }
  // Every test connection that goes wrong fails instead of hanging the server.
  FServer.SetActive(true);
  // Port 0 was asked for, so the real number is known only once the server listens.
  FPort = FServer.Bindings().BindingAt(0)->Port;
}

TTestHTTPServer::~TTestHTTPServer() {
  try {
    FServer.SetActive(false);
  } catch (const std::exception& E) {
    ADD_FAILURE() << "deactivation failed: " << E.what();
  }
}

std::string TTestHTTPServer::URL(const std::string& APath) const {
  return "http://127.0.0.1:" + std::to_string(FPort) + APath;
}

std::vector<std::string> TTestHTTPServer::Exceptions() const {
  std::scoped_lock lock(FLock);
  return FExceptions;
}

void TTestHTTPServer::ClearExceptions() {
  std::scoped_lock lock(FLock);
  FExceptions.clear();
}

bool TTestHTTPServer::WaitForNoPeers(int ATimeoutMs) {
  // Polled rather than joined: the count drops as peer threads finish on their own.
  return Eventually([this] { return FServer.PeerThreads().Count() == 0; },
                    std::chrono::milliseconds(ATimeoutMs));
}
