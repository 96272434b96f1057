#include "http/client/tests/ScriptedTarget.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

using TClock = std::chrono::steady_clock;

constexpr int kSliceMs = 20;         // waits are cut into slices to notice a stop
constexpr int kIdleLimitMs = 10000;  // no wait of the target lasts longer

bool SendAll(int AHandle, const std::string& ABytes) {
  std::size_t sent = 0;
  for (int attempt = 0; attempt < 100000 && sent < ABytes.size(); ++attempt) {
    const ssize_t n = ::send(AHandle, ABytes.data() + sent, ABytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return sent == ABytes.size();
}

}  // namespace

TScriptedTarget::TScriptedTarget(TResponder AResponder) : FResponder(std::move(AResponder)) {
  FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (FListener < 0 ||
      ::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(FListener, 16) != 0 ||
      ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "scripted target cannot listen";
    return;
  }
  FPort = ntohs(address.sin_port);
  FThread = std::thread([this] { Run(); });
}

TScriptedTarget::~TScriptedTarget() {
  FStopping = true;
  if (FThread.joinable()) {
    FThread.join();
  }
  if (FListener >= 0) {
    ::close(FListener);
  }
}

std::vector<std::string> TScriptedTarget::Requests() const {
  std::scoped_lock lock(FLock);
  return FRequests;
}

std::vector<int> TScriptedTarget::RequestConnections() const {
  std::scoped_lock lock(FLock);
  return FRequestConnections;
}

int TScriptedTarget::Connections() const {
  std::scoped_lock lock(FLock);
  return FConnections;
}

bool TScriptedTarget::WaitReadable(int AHandle, int ATimeoutMs) {
  const auto deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (!FStopping && TClock::now() < deadline) {
    pollfd item{AHandle, POLLIN, 0};
    const int rc = ::poll(&item, 1, kSliceMs);
    if (rc > 0) {
      return true;
    }
    if (rc < 0 && errno != EINTR) {
      return false;
    }
  }
  return false;
}

void TScriptedTarget::Run() {
  while (!FStopping) {
    if (!WaitReadable(FListener, kIdleLimitMs)) {
      continue;
    }
    const int handle = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (handle < 0) {
      continue;
    }
    int connection;
    {
      std::scoped_lock lock(FLock);
      connection = ++FConnections;
    }
    Serve(handle, connection);
    ::close(handle);
  }
}

void TScriptedTarget::Serve(int AHandle, int AConnection) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    // One request head: everything up to the first blank line.
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!WaitReadable(AHandle, kIdleLimitMs)) {
        return;
      }
      const ssize_t n = ::recv(AHandle, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        return;  // the client closed (or reset) the connection
      }
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    int index;
    {
      std::scoped_lock lock(FLock);
      index = static_cast<int>(FRequests.size());
      FRequests.push_back(head);
      FRequestConnections.push_back(AConnection);
    }
    const TTargetReply reply = FResponder(head, index);
    if (!reply.Bytes.empty() && !SendAll(AHandle, reply.Bytes)) {
      return;
    }
    if (reply.Hang) {
      // Silent until the client gives up and closes, or the test ends.
      while (WaitReadable(AHandle, kIdleLimitMs)) {
        if (::recv(AHandle, buffer, sizeof(buffer), 0) <= 0) {
          return;
        }
      }
      return;
    }
    if (reply.Reset) {
      const linger abort{1, 0};
      ::setsockopt(AHandle, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
      return;
    }
    if (reply.Close) {
      return;
    }
  }
}
