#ifndef UTIL_NETEXCEPTION_H
#define UTIL_NETEXCEPTION_H

#include <cstdint>
#include <string>

#include "platform/Exception.h"

// The hop of an outgoing connection that a failure happened on.
enum class TNetHop {
  nhUnknown,     // not said: the failure came from no connection that knew its hops
  nhTarget,      // the host and port the connection was asked for
  nhSocksProxy,  // the SOCKS proxy it goes through
};

// The root of every exception that the network layers raise. Each layer declares its own
// classes below this one, with their fixed English texts.
class ENetException : public Exception {
 public:
  using Exception::Exception;

  // Where the failure happened, as the connection that saw it pass says; the first one to
  // say keeps it, so the innermost knowledge wins. The message stays as it was.
  TNetHop Hop() const { return FHop; }
  const std::string& HopHost() const { return FHopHost; }
  std::int32_t HopPort() const { return FHopPort; }
  void SetHop(TNetHop AHop, const std::string& AHost, std::int32_t APort) {
    if (FHop == TNetHop::nhUnknown) {
      FHop = AHop;
      FHopHost = AHost;
      FHopPort = APort;
    }
  }

 private:
  TNetHop FHop = TNetHop::nhUnknown;
  std::string FHopHost;
  std::int32_t FHopPort = 0;
};

// An exception that servers treat as a normal end, not as a failure.
class ENetSilentException : public ENetException {
 public:
  using ENetException::ENetException;
};

// The peer closed the connection.
class ENetConnClosedGracefully : public ENetSilentException {
 public:
  ENetConnClosedGracefully() : ENetSilentException("Connection Closed Gracefully.") {}
  using ENetSilentException::ENetSilentException;
};

#endif  // UTIL_NETEXCEPTION_H
