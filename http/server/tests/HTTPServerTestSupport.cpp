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
// TRawHTTPClient

TRawHTTPClient::TRawHTTPClient(std::int32_t APort) {
  FHandle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(APort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (FHandle < 0 ||
      ::connect(FHandle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ADD_FAILURE() << "connect to port " << APort << " failed: " << errno;
  }
}

TRawHTTPClient::~TRawHTTPClient() {
  if (FHandle >= 0) {
    ::close(FHandle);
  }
}

bool TRawHTTPClient::Send(const std::string& ABytes) {
  std::size_t sent = 0;
  while (sent < ABytes.size()) {
    pollfd item{FHandle, POLLOUT, 0};
    if (::poll(&item, 1, 3000) <= 0) {
      return false;
    }
    const ssize_t n = ::send(FHandle, ABytes.data() + sent, ABytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void TRawHTTPClient::ShutdownSend() {
  ::shutdown(FHandle, SHUT_WR);
}

void TRawHTTPClient::Reset() {
  linger option{1, 0};
  ::setsockopt(FHandle, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
  ::close(FHandle);
  FHandle = -1;
}

bool TRawHTTPClient::ReceiveMore(int ATimeoutMs) {
  if (FClosed || FHandle < 0) {
    return false;
  }
  pollfd item{FHandle, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&item, 1, ATimeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) {
    return false;
  }
  char buffer[16384];
  const ssize_t n = ::recv(FHandle, buffer, sizeof(buffer), 0);
  if (n <= 0) {
    FClosed = true;
    return false;
  }
  FPending.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::string TRawHTTPClient::ReadResponse(int ATimeoutMs) {
  const auto deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  auto left = [&] {
    return static_cast<int>(std::max<std::int64_t>(
        0,
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count()));
  };
  std::size_t headEnd;
  while ((headEnd = FPending.find("\r\n\r\n")) == std::string::npos) {
    if (!ReceiveMore(left())) {
      return {};
    }
  }
  headEnd += 4;
  std::size_t length = 0;
  const std::string head = LowerCase(FPending.substr(0, headEnd));
  const std::size_t field = head.find("\r\ncontent-length:");
  if (field != std::string::npos) {
    length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
  }
  while (FPending.size() < headEnd + length) {
    if (!ReceiveMore(left())) {
      return {};
    }
  }
  std::string reply = FPending.substr(0, headEnd + length);
  FPending.erase(0, headEnd + length);
  return reply;
}

std::string TRawHTTPClient::ReadUntilClose(int ATimeoutMs) {
  const auto deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (!FClosed && TClock::now() < deadline) {
    ReceiveMore(10);
  }
  return std::exchange(FPending, std::string());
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
