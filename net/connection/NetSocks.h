#ifndef NET_CONNECTION_NETSOCKS_H
#define NET_CONNECTION_NETSOCKS_H

#include <cstdint>
#include <string>

#include "net/connection/NetComponent.h"
#include "util/NetException.h"

class TNetIOHandler;

// ---------------------------------------------------------------------------------------
// Exceptions of the proxy handshake. All derive from ENetSocksError.

class ENetSocksError : public ENetException {
 public:
  using ENetException::ENetException;
};

class ENetSocksUnknownError : public ENetSocksError {
 public:
  ENetSocksUnknownError() : ENetSocksError("Unknown socks error.") {}
};

// SOCKS 4 refusals (reply codes 91, 92, 93).
class ENetSocksRequestFailed : public ENetSocksError {
 public:
  ENetSocksRequestFailed() : ENetSocksError("Request rejected or failed.") {}
};

class ENetSocksRequestServerFailed : public ENetSocksError {
 public:
  ENetSocksRequestServerFailed()
      : ENetSocksError("Request rejected because SOCKS server cannot connect.") {}
};

class ENetSocksRequestIdentFailed : public ENetSocksError {
 public:
  ENetSocksRequestIdentFailed()
      : ENetSocksError(
            "Request rejected because the client program and identd report different "
            "user-ids.") {}
};

// SOCKS 5: no (complete) answer, a method the client did not offer, a refused login.
class ENetSocksServerRespondError : public ENetSocksError {
 public:
  ENetSocksServerRespondError() : ENetSocksError("Socks server did not respond.") {}
};

class ENetSocksAuthMethodError : public ENetSocksError {
 public:
  ENetSocksAuthMethodError() : ENetSocksError("Invalid socks authentication method.") {}
};

class ENetSocksAuthError : public ENetSocksError {
 public:
  ENetSocksAuthError() : ENetSocksError("Authentication error to socks server.") {}
};

// SOCKS 5 refusals (reply codes 1 to 8).
class ENetSocksServerGeneralError : public ENetSocksError {
 public:
  ENetSocksServerGeneralError() : ENetSocksError("General SOCKS server failure.") {}
};

class ENetSocksServerPermissionError : public ENetSocksError {
 public:
  ENetSocksServerPermissionError() : ENetSocksError("Connection not allowed by ruleset.") {}
};

class ENetSocksServerNetUnreachableError : public ENetSocksError {
 public:
  ENetSocksServerNetUnreachableError() : ENetSocksError("Network unreachable.") {}
};

class ENetSocksServerHostUnreachableError : public ENetSocksError {
 public:
  ENetSocksServerHostUnreachableError() : ENetSocksError("Host unreachable.") {}
};

class ENetSocksServerConnectionRefusedError : public ENetSocksError {
 public:
  ENetSocksServerConnectionRefusedError() : ENetSocksError("Connection refused.") {}
};

class ENetSocksServerTTLExpiredError : public ENetSocksError {
 public:
  ENetSocksServerTTLExpiredError() : ENetSocksError("TTL expired.") {}
};

class ENetSocksServerCommandError : public ENetSocksError {
 public:
  ENetSocksServerCommandError() : ENetSocksError("Command not supported.") {}
};

class ENetSocksServerAddressError : public ENetSocksError {
 public:
  ENetSocksServerAddressError() : ENetSocksError("Address type not supported.") {}
};

// ---------------------------------------------------------------------------------------

enum class TSocksVersion { svNoSocks, svSocks4, svSocks4A, svSocks5 };
enum class TSocksAuthentication { saNoAuthentication, saUsernamePassword };

// The SOCKS proxy settings of a socket transport, and the client side of the handshake that
// runs right after the socket has connected to the proxy: SOCKS 4 (address resolved here),
// 4a (the proxy resolves the name) and 5 (no authentication, or user name and password).
//
// Every request goes out in one send and every receive waits for the whole answer; the
// handshake's bytes pass straight through the served handler, below the connection's
// buffers and intercept.
//
// Thread rule: the settings are written only while no connection is being opened; the
// handshake runs on the thread that opens the connection.
class TNetSocksInfo : public TNetComponent {
 public:
  // The longest user name, password or SOCKS 5 host name (one-byte length fields).
  static constexpr std::size_t MaxFieldLength = 255;

  explicit TNetSocksInfo(TComponent* AOwner = nullptr);
  ~TNetSocksInfo() override;

  TSocksAuthentication Authentication = TSocksAuthentication::saNoAuthentication;
  std::string Host;  // the proxy's host name or address
  std::string Password;
  std::int32_t Port = 1080;  // the proxy's port
  std::string Username;
  TSocksVersion Version = TSocksVersion::svNoSocks;

  // The transport whose socket the handshake uses; set by the handler that the settings
  // are attached to. Not owned; its destruction clears the reference.
  TNetIOHandler* ServedHandler() const { return FServedHandler; }
  void SetServedHandler(TNetIOHandler* AValue);

  // The handshake for a connection to Host:Port through the proxy the served handler has
  // just connected to; nothing with svNoSocks.
  void NegotiateSocks(const std::string& AHost, std::int32_t APort);
  // Raises ENetSocksError when a field is too long for the handshake of Version. Called
  // before anything is sent, so an over-long value never reaches the wire.
  void CheckFields(const std::string& AHost) const;

 protected:
  // Copies the six settings (not ServedHandler) into another TNetSocksInfo; any other
  // destination raises EConvertError.
  void AssignTo(TPersistent* Dest) const override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;

  virtual void NegotiateSocks4(const std::string& AHost, std::int32_t APort);
  virtual void NegotiateSocks5(const std::string& AHost, std::int32_t APort);

 private:
  // All of ABytes through the served handler in one send (more only when the system takes
  // fewer bytes).
  void SendRequest(const std::string& ABytes);
  // Exactly ACount bytes; raises ENetSocksServerRespondError when the proxy closes, fails
  // or, with a negotiation time-out, stays silent.
  std::string ReceiveReply(std::size_t ACount);
  // The same for SOCKS 4, where a close or socket failure passes on unchanged
  // (ENetConnClosedGracefully, ENetSocketError) and only a time-out is the proxy's silence.
  std::string ReceiveReply4(std::size_t ACount);
  TNetIOHandler& Served() const;

  TNetIOHandler* FServedHandler = nullptr;
};

#endif  // NET_CONNECTION_NETSOCKS_H
