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
  const auto deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  do {
    if (FServer.PeerThreads().Count() == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (TClock::now() < deadline);
  return false;
}

// ---------------------------------------------------------------------------------
// Real client programs

std::string RunProgram(const std::string& ACommand, int ATimeoutSeconds, int& VExitCode) {
  const std::string command =
      "timeout -k 2 " + std::to_string(ATimeoutSeconds) + " " + ACommand + " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    VExitCode = -1;
    return output;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  VExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

bool RequireProgram(const std::string& AName) {
  int exitCode = 0;
  RunProgram("sh -c 'command -v " + AName + "'", 5, exitCode);
  if (exitCode != 0) {
    ADD_FAILURE() << AName << " is not installed (scripts/install-deps installs it)";
    return false;
  }
  return true;
}
