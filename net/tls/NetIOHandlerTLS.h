#ifndef NET_TLS_NETIOHANDLERTLS_H
#define NET_TLS_NETIOHANDLERTLS_H

#include <cstdint>
#include <memory>
#include <string>

#include "net/connection/NetIOHandlerSocket.h"
#include "util/NetException.h"

// A TLS handshake or a TLS record failed; the message says what failed, with the TLS
// library's own reason.
class ENetTLSError : public ENetException {
 public:
  using ENetException::ENetException;
};

// The handshake failed before the server was verified (protocol error, no common version or
// cipher, the server closed or did not answer).
class ENetTLSHandshakeError : public ENetTLSError {
 public:
  using ENetTLSError::ENetTLSError;
};

// The server's certificate was refused: its chain does not lead to a trusted authority, it
// has expired or is not yet valid, or it does not name the host.
class ENetTLSCertificateError : public ENetTLSHandshakeError {
 public:
  using ENetTLSHandshakeError::ENetTLSHandshakeError;
};

// The socket transport with TLS on top. In pass-through (the default) it is the plain socket
// transport. Switched to encrypt, it runs a TLS client handshake over the connected socket
// (after the SOCKS negotiation when a proxy carries the connection) and then carries every
// read and write through TLS.
//
// Safe by default and with no switch to make it otherwise: the server's chain is verified
// against the trusted authorities (the system's trust store, or CAFile when set), the
// certificate must name the host, the name is sent as SNI, and the library's default
// versions and ciphers are used with TLS 1.2 as the lowest version.
//
// Thread rule: as the socket transport. CloseHandler from another thread only closes the
// socket; the TLS state is freed by the owning thread (next OpenHandler, a switch to
// pass-through, destruction).
class TNetIOHandlerTLS : public TNetIOHandlerSocket {
 public:
  explicit TNetIOHandlerTLS(TComponent* AOwner = nullptr);
  ~TNetIOHandlerTLS() override;

  // The name that the server's certificate must carry, also sent as SNI; empty: the host
  // given to ConnectTo. A client that tunnels through an HTTP proxy sets it to the origin
  // host, since it connects to the proxy.
  std::string HostName;
  // A PEM file of trusted authorities used instead of the system's trust store; empty: the
  // system's store (the TLS library's default locations, which SSL_CERT_FILE and
  // SSL_CERT_DIR override).
  std::string CAFile;
  // The longest wait in ms of each receive of the TLS handshake; 0 waits without limit.
  // Defaults to NegotiationTimeout when that is set.
  std::int32_t HandshakeTimeout = 0;

  bool PassThrough() const { return FPassThrough; }
  // false while connected in the clear starts the handshake at once (a tunnel that has just
  // been opened); false before a connect makes ConnectTo run it. true while a TLS session
  // carries the connection closes the connection, which cannot go on in the clear.
  void SetPassThrough(bool AValue);

  // True while a TLS session carries the open connection.
  bool Encrypted() const;
  // The session's protocol ("TLSv1.3") and cipher, or "" without a session.
  std::string SessionProtocol() const;
  std::string SessionCipher() const;
  // True while the open connection resumed the session of the last connection to the same
  // server (the name verified, the host and port connected to, the same trusted
  // authorities), which saves the certificate exchange. Only a connection that ended without
  // a failure leaves its session, and only the last one is kept.
  bool SessionResumed() const;

  void ConnectTo(const std::string& Host, std::int32_t Port, const std::string& BoundIP,
                 std::int32_t BoundPort, std::int32_t BoundPortLow, std::int32_t BoundPortHigh,
                 std::int32_t Timeout) override;
  void OpenHandler() override;
  bool ReadableWithin(std::int32_t Timeout) override;
  std::int32_t ReceiveInto(void* Buffer, std::int32_t Length) override;
  std::int32_t SendFrom(const void* Buffer, std::int32_t Length) override;
  // No socket under an encrypted connection: a whole-file send would bypass TLS.
  TNetSocketHandle* SocketBinding() override;

  struct TSession;  // the TLS library's objects of one connection

 private:
  // Runs the handshake for AHost on the connected socket; on failure the socket is closed
  // and the failure raised.
  void StartTLS(const std::string& AHost);
  void EndSession();
  [[noreturn]] void RaiseRecordError(const char* AWhat);
  // What a read that moved nothing (the library's error AError) gives: 0 for the server's
  // close, -1 with the socket error set, or the failure raised.
  std::int32_t FailedReadResult(int AError);

  bool FPassThrough = true;
  std::string FConnectHost;       // the host of the last ConnectTo
  std::int32_t FConnectPort = 0;  // its port
  std::unique_ptr<TSession> FSession;
};

#endif  // NET_TLS_NETIOHANDLERTLS_H
