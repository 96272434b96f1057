#ifndef UTIL_NETEXCEPTION_H
#define UTIL_NETEXCEPTION_H

#include <string>

#include "platform/Exception.h"

// The root of every exception that the network layers raise. Each layer declares its own
// classes below this one, with their fixed English texts.
class ENetException : public Exception {
 public:
  using Exception::Exception;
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
