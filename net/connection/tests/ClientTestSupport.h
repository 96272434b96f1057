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
#include "tests/support/ProcessCounts.h"

// A socket bound to 127.0.0.1 at a port the system picks (listening when AQueue >= 0).
// Closed with the object.
class TLoopbackSocket {
 public:
  explicit TLoopbackSocket(int AQueue = -1) {
    FHandle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (FHandle < 0 || ::bind(FHandle, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        (AQueue >= 0 && ::listen(FHandle, AQueue) != 0)) {
      ADD_FAILURE() << "loopback socket: " << std::strerror(errno);
      return;
    }
    socklen_t length = sizeof(addr);
    ::getsockname(FHandle, reinterpret_cast<sockaddr*>(&addr), &length);
    FPort = ntohs(addr.sin_port);
  }
  ~TLoopbackSocket() {
    if (FHandle >= 0) {
      ::close(FHandle);
    }
  }
  TLoopbackSocket(const TLoopbackSocket&) = delete;
  TLoopbackSocket& operator=(const TLoopbackSocket&) = delete;

  int Handle() const { return FHandle; }
  std::int32_t Port() const { return FPort; }

 private:
  int FHandle = -1;
  std::int32_t FPort = 0;
};

// A port that refuses connections: bound, not listening, and kept so for the object's life.
using TRefusingPort = TLoopbackSocket;

// A listener that never takes a connection, with its accept queue filled: a further connect
// to it gets no answer at all (its first packet is dropped), as a host that does not answer.
class TFullListener {
 public:
  TFullListener() : FListener(0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(FListener.Port()));
    // With a queue of 0 the system takes one connection; a few more make sure it is full.
    for (int i = 0; i < 4; ++i) {
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      FFillers.push_back(filler);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the handshakes settle
  }
  ~TFullListener() {
    for (const int filler : FFillers) {
      ::close(filler);
    }
  }
  TFullListener(const TFullListener&) = delete;
  TFullListener& operator=(const TFullListener&) = delete;

  std::int32_t Port() const { return FListener.Port(); }

 private:
  TLoopbackSocket FListener;
  std::vector<int> FFillers;
};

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
  bool WaitReadable(int AHandle) {
    for (int slice = 0; slice < 250 && !FStopping; ++slice) {  // 5 s in 20 ms slices
      pollfd item{AHandle, POLLIN, 0};
      if (::poll(&item, 1, 20) > 0) {
        return true;
      }
    }
    return false;
  }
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
