#ifndef NET_CONNECTION_TESTS_CLIENTTESTSUPPORT_H
#define NET_CONNECTION_TESTS_CLIENTTESTSUPPORT_H

// Helpers of the client and proxy tests: descriptor and thread counts of the process, a
// loopback server that answers one line per connection for many connections, a port that
// refuses connections, a listener whose accept queue is full, and a stack whose name
// look-ups fail as the resolver's "host not found" without asking any name server.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/connection/NetComponent.h"
#include "net/sockets/NetStackPosix.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/ProcessCounts.h"

// Answers "echo:" + line + CR LF to the first line of every connection and closes it, for
// any number of connections one after the other, on its own thread. Every wait is bounded.
class TLineServer {
 public:
  TLineServer() : FListener(16) {
    FThread = std::thread([this] { Run(); });
  }
  ~TLineServer() {
    FStopping = true;
    FThread.join();
  }
  TLineServer(const TLineServer&) = delete;
  TLineServer& operator=(const TLineServer&) = delete;

  std::int32_t Port() const { return FListener.Port(); }
  int Served() const { return FServed.load(); }

 private:
  bool WaitReadable(int AHandle) { return PollReadable(AHandle, 5000, FStopping); }
  void Run() {
    while (!FStopping) {
      pollfd item{FListener.Handle(), POLLIN, 0};
      if (::poll(&item, 1, 20) <= 0) {
        continue;
      }
      const int peer = ::accept4(FListener.Handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        continue;
      }
      std::string line;
      char c = 0;
      while (WaitReadable(peer) && ::recv(peer, &c, 1, 0) == 1 && c != '\n') {
        line += c;
      }
      const std::string answer = "echo:" + line + "\n";
      ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(peer);
      ++FServed;
    }
  }

  TLoopbackSocket FListener;
  std::atomic<bool> FStopping{false};
  std::atomic<int> FServed{0};
  std::thread FThread;
};

// The platform stack with name look-ups that fail as the resolver does for an unknown name
// ("Host not found."), recording the names asked for; nothing leaves the machine.
class TUnknownHostsStack : public TNetStackPosix {
 public:
  std::string LookupHostAddress(const std::string& AHostName) override {
    {
      std::scoped_lock lock(FLock);
      FLookedUp.push_back(AHostName);
    }
    RaisePlatformError(WSAHOST_NOT_FOUND);
  }
  std::vector<std::string> LookedUp() {
    std::scoped_lock lock(FLock);
    return FLookedUp;
  }

 private:
  std::mutex FLock;
  std::vector<std::string> FLookedUp;
};

#endif  // NET_CONNECTION_TESTS_CLIENTTESTSUPPORT_H
