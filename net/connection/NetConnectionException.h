#ifndef NET_CONNECTION_NETCONNECTIONEXCEPTION_H
#define NET_CONNECTION_NETCONNECTIONEXCEPTION_H

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "util/NetException.h"

// The exceptions that connections raise. After any of them the connection object stays
// valid and its buffered input stays in InBuffer.

class ENetTCPConnectionError : public ENetException {
 public:
  using ENetException::ENetException;
};

// A read or write on a connection that is not connected.
class ENetNotConnected : public ENetTCPConnectionError {
 public:
  ENetNotConnected() : ENetTCPConnectionError("Not Connected") {}
};

// Taking more bytes out of a buffer than it holds.
class ENetNotEnoughDataInBuffer : public ENetTCPConnectionError {
 public:
  ENetNotEnoughDataInBuffer() : ENetTCPConnectionError("Not enough data in buffer.") {}
};

// A destination of ReadLinesUntil that is neither a string list, a stream nor none.
class ENetObjectTypeNotSupported : public ENetTCPConnectionError {
 public:
  ENetObjectTypeNotSupported() : ENetTCPConnectionError("Object type not supported.") {}
};

// A line longer than the limit, with MaxLineAction maException.
class ENetReadLnMaxLineLengthExceeded : public ENetTCPConnectionError {
 public:
  ENetReadLnMaxLineLengthExceeded() : ENetTCPConnectionError("Max line length exceeded.") {}
};

// A stream that ends before the announced size while it is being written.
class ENetNoDataToRead : public ENetTCPConnectionError {
 public:
  ENetNoDataToRead() : ENetTCPConnectionError("No data to read.") {}
};

// A file to be written that does not exist.
class ENetFileNotFound : public ENetTCPConnectionError {
 public:
  explicit ENetFileNotFound(const std::string& AFileName)
      : ENetTCPConnectionError("File \"" + AFileName + "\" not found") {}
};

// A wait that ran out of time: the connect, a read, or an answer that stopped coming. The
// kinds derive from it, so a caller that only asks whether time ran out catches this one.
class ENetTimeout : public ENetException {
 public:
  using ENetException::ENetException;
};

// No data arrived within the time-out.
class ENetReadTimeout : public ENetTimeout {
 public:
  ENetReadTimeout() : ENetTimeout("Read Timeout") {}
};

// A receive or send through an I/O handler that has no socket (any more).
class ENetClosedSocket : public ENetException {
 public:
  ENetClosedSocket() : ENetException("Disconnected.") {}
};

// A reply whose code is not among the allowed ones; the message is the reply's text lines,
// each followed by CR LF.
class ENetProtocolReplyError : public ENetException {
 public:
  ENetProtocolReplyError(std::int32_t AReplyCode, const std::string& AMessage)
      : ENetException(AMessage), FReplyCode(AReplyCode) {}
  std::int32_t ReplyCode() const { return FReplyCode; }

 private:
  std::int32_t FReplyCode;
};

// Stands for an exception class where an operation takes one: makes an exception of that
// class carrying AMessage.
using TNetExceptionClass = std::function<std::exception_ptr(const std::string& AMessage)>;

// The TNetExceptionClass of E, which must be constructible from a message.
template <class E>
TNetExceptionClass ExceptionClassOf() {
  return [](const std::string& AMessage) { return std::make_exception_ptr(E(AMessage)); };
}

#endif  // NET_CONNECTION_NETCONNECTIONEXCEPTION_H
