#ifndef NET_CONNECTION_NETTCPCLIENT_H
#define NET_CONNECTION_NETTCPCLIENT_H

#include <cstdint>
#include <string>

#include "net/connection/NetIOHandlerSocket.h"
#include "net/connection/NetTCPConnection.h"
#include "util/NetException.h"

// A connect on a client whose transport is still connected.
class ENetAlreadyConnected : public ENetException {
 public:
  ENetAlreadyConnected() : ENetException("Already connected.") {}
};

// The client connection: the remote host and port, an optional local binding, and the
// connect sequence. Without a transport of its own it makes a socket transport at each
// connect and frees it when the connection closes.
//
// Thread rule: as every connection, used by one thread at a time; DropSocket may come from
// another thread to end a blocked read.
class TNetTCPClient : public TNetTCPConnection {
 public:
  explicit TNetTCPClient(TComponent* AOwner = nullptr);
  ~TNetTCPClient() override;

  std::string BoundIP;            // local address to bind to; empty: any
  std::int32_t BoundPort = 0;     // local port; 0: any (or one of the range below)
  std::int32_t BoundPortLow = 0;  // an optional local port range, handed to the binding
  std::int32_t BoundPortHigh = 0;

  // Fired once a connect has completed (after the proxy handshake, if any).
  TNetNotifyEvent OnConnected;

  const std::string& Host() const { return FHost; }
  virtual void SetHost(const std::string& AValue);
  std::int32_t Port() const { return FPort; }
  virtual void SetPort(std::int32_t AValue);

  // Fires OnConnected.
  virtual void NotifyConnected();
  // Connects to Host:Port. Timeout -1 or 0: no connect time-out of its own; a positive
  // value is the connect time-out in ms; -2 connects on the connect thread without limit.
  // Raises ENetAlreadyConnected when connected; after any other failure the socket is
  // dropped, so the client can connect again.
  virtual void OpenConnection(std::int32_t Timeout = -1);
  // Connects, reads until the peer closes, and closes (also when reading fails).
  virtual std::string ConnectAndReadAll();

 private:
  std::string FHost;
  std::int32_t FPort = 0;
};

#endif  // NET_CONNECTION_NETTCPCLIENT_H
