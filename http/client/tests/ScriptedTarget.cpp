/*
 * Plays the server side of HTTP exchanges over real loopback sockets, with replies chosen by a
 * callback. Run accepts connections and passes each to Serve, which cuts the byte stream into
 * heads and bodies, records them, then acts on the callback's reply. The records are shared with
 * the test's thread, so both sides take FLock; FStopping is what ends the waits at destruction.
 */
#include "http/client/tests/ScriptedTarget.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "tests/support/LoopbackPeer.h"

namespace {

constexpr int kIdleLimitMs = 10000;  // no wait of the target lasts longer

}  // namespace

TScriptedTarget::TScriptedTarget(TResponder AResponder, bool AConcurrent)
    : FResponder(std::move(AResponder)), FConcurrent(AConcurrent) {
  FListener = ListenOnLoopback(16, FPort);
  if (FListener < 0) {
    ADD_FAILURE() << "scripted target cannot listen";
    return;
  }
  FThread = std::thread([this] { Run(); });
}

TScriptedTarget::~TScriptedTarget() {
  // Set before the join, because Run loops until it sees this flag. The listener is closed only
  // after the join, as Run still polls it until then.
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

void TScriptedTarget::Run() {
  while (!FStopping) {
    if (!PollReadable(FListener, kIdleLimitMs, FStopping)) {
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
    if (FConcurrent) {
      FServers.emplace_back([this, handle, connection] {
        Serve(handle, connection);
        ::close(handle);
      });
    } else {
      Serve(handle, connection);
      ::close(handle);
    }
  }
  // Joining here means that the destructor's join of FThread also covers these threads, which use
  // this object.
  for (std::thread& server : FServers) {
    server.join();
  }
}

std::size_t TScriptedTarget::AnnouncedLength(const std::string& AHead) {
  std::string lower = AHead;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The leading line break keeps a name such as "X-Content-Length:" from matching. The searched
  // text is 17 characters long, so at + 17 is where the number starts; lower-casing keeps offsets
  // equal in both strings.
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) {
    return 0;
  }
  return static_cast<std::size_t>(std::strtoull(AHead.c_str() + at + 17, nullptr, 10));
}

std::vector<std::string> TScriptedTarget::Bodies() const {
  std::scoped_lock lock(FLock);
  return FBodies;
}

void TScriptedTarget::Serve(int AHandle, int AConnection) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    // One request head: everything up to the first blank line.
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!PollReadable(AHandle, kIdleLimitMs, FStopping)) {
        return;
      }
      const ssize_t n = ::recv(AHandle, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        return;  // the client closed (or reset) the connection
      }
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string head = pending.substr(0, end + 4);
    // Bytes past the head stay in pending: they begin the body or, without one, the next request.
    pending.erase(0, end + 4);
    // The body that the head announces with a Content-Length.
    const std::size_t length = AnnouncedLength(head);
    while (pending.size() < length) {
      if (!PollReadable(AHandle, kIdleLimitMs, FStopping)) {
        return;
      }
      const ssize_t n = ::recv(AHandle, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        return;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string body = pending.substr(0, length);
    pending.erase(0, length);
    int index;
    {
      std::scoped_lock lock(FLock);
      // Taken before the push and under the same lock, so concurrent connections get distinct
      // indexes and entry i of all three vectors describes one request.
      index = static_cast<int>(FRequests.size());
      FRequests.push_back(head);
      FBodies.push_back(body);
      FRequestConnections.push_back(AConnection);
    }
    // Called without FLock, so the responder may itself call Requests() or Bodies(), which already
    // include this request.
    const TTargetReply reply = FResponder(head, index);
    if (!reply.Bytes.empty() && !SendAllBytes(AHandle, reply.Bytes)) {
      return;
    }
    // Tested first, so Hang wins over Reset and Close.
    if (reply.Hang) {
      // Silent until the client gives up and closes, or the test ends.
      while (PollReadable(AHandle, kIdleLimitMs, FStopping)) {
        if (::recv(AHandle, buffer, sizeof(buffer), 0) <= 0) {
          return;
        }
      }
      return;
    }
    if (reply.Reset) {
      // Lingering on with a zero timeout makes the caller's ::close send a reset instead of an
      // orderly end.
      const linger abort{1, 0};
      ::setsockopt(AHandle, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
      return;
    }
    if (reply.Close) {
      return;
    }
  }
}
