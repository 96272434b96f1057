#ifndef TESTS_SUPPORT_LOOPBACKSOCKETS_H
#define TESTS_SUPPORT_LOOPBACKSOCKETS_H

// Raw sockets on 127.0.0.1 that stand for a port in a given state: bound but refusing,
// listening (busy), or listening with a full accept queue (silent); and a probe of whether
// a port takes connections.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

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
      // A non-blocking connect only starts; whether the queue took it shows later, not here.
      static_cast<void>(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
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

// True when a connect to 127.0.0.1:APort succeeds (something listens there); the probe's
// connection is closed at once.
inline bool PortAccepts(std::int32_t APort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(APort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

#endif  // TESTS_SUPPORT_LOOPBACKSOCKETS_H
