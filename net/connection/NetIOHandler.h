#ifndef NET_CONNECTION_NETIOHANDLER_H
#define NET_CONNECTION_NETIOHANDLER_H

#include <cstdint>
#include <string>

#include "net/connection/NetComponent.h"

class TNetIOHandlerSocket;
class TNetSocketHandle;

// The transport under a connection. The connection does no socket calls itself: it asks its
// I/O handler whether data is readable and moves bytes through it.
//
// Destroying an I/O handler closes it first. The language does not dispatch virtual calls
// made by a destructor to a subclass, so the most-derived class calls CloseHandler in its
// own destructor; the base destructor then calls it again, which must be harmless.
//
// Used by the one thread that uses its connection, except CloseHandler, which another
// thread may call to end a blocked read (the socket transport makes that safe).
class TNetIOHandler : public TNetComponent {
 public:
  explicit TNetIOHandler(TComponent* AOwner = nullptr) : TNetComponent(AOwner) {}
  ~TNetIOHandler() override;

  // A server connection was accepted through this handler.
  virtual void AcceptDone() {}
  // Closes the transport; nothing in the base.
  virtual void CloseHandler() {}
  // Opens an outgoing connection; nothing in the base.
  virtual void ConnectTo(const std::string& /*Host*/, std::int32_t /*Port*/,
                         const std::string& /*BoundIP*/, std::int32_t /*BoundPort*/,
                         std::int32_t /*BoundPortLow*/, std::int32_t /*BoundPortHigh*/,
                         std::int32_t /*Timeout*/) {}
  // True while the transport is open.
  virtual bool HandlerConnected() = 0;
  // Prepares the transport for a new connection; nothing in the base.
  virtual void OpenHandler() {}
  // True when data (or the peer's close) can be read within Timeout ms; -2 waits without
  // limit.
  virtual bool ReadableWithin(std::int32_t Timeout) = 0;
  // Bytes received, 0 when the peer closed, -1 on a socket error (the stack's RecentError
  // and LastPlatformError tell which).
  virtual std::int32_t ReceiveInto(void* Buffer, std::int32_t Length) = 0;
  // One receive within Timeout ms (-2: without limit): true with VReceived as ReceiveInto
  // gives it, or false when nothing became readable in time (VReceived untouched). Here
  // ReadableWithin, then ReceiveInto; the socket transport tries the receive first and waits
  // only when nothing is there yet.
  virtual bool ReceiveWithin(void* Buffer, std::int32_t Length, std::int32_t Timeout,
                             std::int32_t& VReceived);
  // Bytes sent, 0 when nothing could be sent, -1 on a socket error.
  virtual std::int32_t SendFrom(const void* Buffer, std::int32_t Length) = 0;

  // The handler seen as the socket transport, or nullptr for any other kind; the socket
  // transport returns itself.
  virtual TNetIOHandlerSocket* AsSocketHandler() { return nullptr; }
  // The socket handle under the handler, or nullptr when there is none. Whole-file sends go
  // through it (TNetSocketHandle::TransmitFile), never through a bare descriptor number,
  // so a close from another thread cannot send the file to a socket that took the number.
  virtual TNetSocketHandle* SocketBinding() { return nullptr; }
};

#endif  // NET_CONNECTION_NETIOHANDLER_H
