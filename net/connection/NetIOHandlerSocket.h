#ifndef NET_CONNECTION_NETIOHANDLERSOCKET_H
#define NET_CONNECTION_NETIOHANDLERSOCKET_H

#include <cstdint>
#include <memory>
#include <string>

#include "net/connection/NetConnectionException.h"
#include "net/connection/NetIOHandler.h"
#include "net/sockets/NetSocketHandle.h"
#include "util/NetException.h"

class TNetSocksInfo;

// The connect time-out expired before the connect thread's connect finished.
class ENetConnectTimeout : public ENetTimeout {
 public:
  ENetConnectTimeout() : ENetTimeout("Connect timed out.") {}
};

// The connect on the connect thread failed; the message is the failure's own text, and
// ErrorNumber its socket error number (0 when it had none).
class ENetConnectException : public ENetException {
 public:
  explicit ENetConnectException(const std::string& AMessage, std::int32_t AErrorNumber = 0)
      : ENetException(AMessage), FErrorNumber(AErrorNumber) {}
  std::int32_t ErrorNumber() const { return FErrorNumber; }

 private:
  std::int32_t FErrorNumber;
};

// The socket transport: one socket binding that either comes from an accept (server
// connections) or connects out, directly or through a SOCKS proxy, optionally under a
// connect time-out.
//
// Thread rule: used by the one thread that uses its connection, except CloseHandler, which
// another thread may call to end a blocked receive, send or readiness wait. Settings
// (UseNagle, SocksInfo, NegotiationTimeout) are changed only while no connect is running.
class TNetIOHandlerSocket : public TNetIOHandler {
 public:
  explicit TNetIOHandlerSocket(TComponent* AOwner = nullptr);
  ~TNetIOHandlerSocket() override;

  // false switches the TCP no-delay option on for the connections it opens.
  bool UseNagle = true;
  // The longest wait in ms of each receive of the proxy handshake; 0 waits without limit.
  // A client sets it to its own ReadTimeout before it connects.
  std::int32_t NegotiationTimeout = 0;

  // The proxy settings. Reading them makes a private default object when none is set.
  TNetSocksInfo* SocksInfo();
  // nullptr forgets the current settings. A settings object with an owner (placed on a
  // window) is used as it is, and its destruction clears the reference. One without an
  // owner is copied into the handler's private object.
  void SetSocksInfo(TNetSocksInfo* AValue);

  void CloseHandler() override;
  void ConnectTo(const std::string& Host, std::int32_t Port, const std::string& BoundIP,
                 std::int32_t BoundPort, std::int32_t BoundPortLow, std::int32_t BoundPortHigh,
                 std::int32_t Timeout) override;
  bool HandlerConnected() override;
  void OpenHandler() override;
  // On a connection that this handler opened, it first asks the platform to acknowledge
  // what arrives at once: a peer that holds back small writes until they are acknowledged
  // (Nagle's algorithm, as a SOCKS proxy forwarding in small pieces does) would otherwise
  // wait for the delayed acknowledgement on every answer of a kept connection.
  bool ReadableWithin(std::int32_t Timeout) override;
  // Tries a receive that does not wait first and waits (ReadableWithin) only when nothing
  // is there yet; right after a send, and under a handler whose receive is not the
  // socket's own (SocketBinding differs), it waits first as the base does.
  bool ReceiveWithin(void* Buffer, std::int32_t Length, std::int32_t Timeout,
                     std::int32_t& VReceived) override;
  std::int32_t ReceiveInto(void* Buffer, std::int32_t Length) override;
  std::int32_t SendFrom(const void* Buffer, std::int32_t Length) override;
  TNetIOHandlerSocket* AsSocketHandler() override { return this; }
  // The socket, or nullptr before the first OpenHandler.
  TNetSocketHandle* SocketBinding() override { return FBinding.get(); }
  // The socket's descriptor number while connected, else NetInvalidSocket. For socket
  // options only: reads and writes go through the socket handle.
  std::int32_t SocketDescriptor();

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;
  // Runs the blocking connect on a connect thread and waits up to Timeout ms for it
  // (-2: without limit). Raises ENetConnectTimeout (the socket is then closed) or
  // ENetConnectException with the failure's text.
  virtual void ConnectUnderTimeout(std::int32_t Timeout);

 private:
  std::unique_ptr<TNetSocketHandle> FBinding;
  // The socket was connected out by ConnectTo (the client's side), not accepted.
  bool FConnectsOut = false;
  // A send went out after the last receive: the next receive waits for readiness first.
  bool FSentSinceReceive = false;
  // The settings in use, or nullptr. Either FPrivateSocksInfo, or an owned component that
  // stays alive until its removal notification clears this pointer.
  TNetSocksInfo* FSocksInfo = nullptr;
  std::unique_ptr<TNetSocksInfo> FPrivateSocksInfo;  // made on demand, freed with us
};

#endif  // NET_CONNECTION_NETIOHANDLERSOCKET_H
