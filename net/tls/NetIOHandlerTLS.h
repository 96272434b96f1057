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
// has expired or is not yet valid, it does not name the host, or the status that the server
// stapled to it says that it was revoked (or cannot be trusted itself).
class ENetTLSCertificateError : public ENetTLSHandshakeError {
 public:
  using ENetTLSHandshakeError::ENetTLSHandshakeError;
};

// The TLS sessions that connections resume, kept for one identity toward the servers: the
// last session that a server gave, with the server it is for (the name verified, the host
// and port connected to, the trusted authorities). A resumed session saves the certificate
// exchange, but it also shows the server that the new connection comes from the client of
// the old one: whoever must not be linked to what came before forgets them (Forget).
//
// Thread safe: the transports that share a store may run on any threads.
class TNetTLSSessionStore {
 public:
  TNetTLSSessionStore();
  ~TNetTLSSessionStore();
  TNetTLSSessionStore(const TNetTLSSessionStore&) = delete;
  TNetTLSSessionStore& operator=(const TNetTLSSessionStore&) = delete;

  // Drops the session kept; a session that a connection opened before the call gives later
  // (a ticket that comes after the handshake) is dropped as it comes. Nothing from before is
  // resumed after it.
  void Forget();
  // Whether a session is kept.
  bool Empty() const;

  struct TState;  // the TLS library's sessions, guarded by a lock

 private:
  friend class TNetIOHandlerTLS;
  std::unique_ptr<TState> FState;
};

// The socket transport with TLS on top. In pass-through (the default) it is the plain socket
// transport. Switched to encrypt, it runs a TLS client handshake over the connected socket
// (after the SOCKS negotiation when a proxy carries the connection) and then carries every
// read and write through TLS.
//
// Safe by default and with no switch to make it otherwise: the server's chain is verified
// against the trusted authorities (the system's trust store, or CAFile when set), the
// certificate must name the host, the name is sent as SNI, and the library's default
// versions and ciphers are used with TLS 1.2 as the lowest version. The host must be among the
// certificate's subject alternative names: a subject's common name alone is not taken, as
// browsers do not take it. The handshake asks the server for the certificate's status from
// its authority (OCSP stapling): a status that the server staples must be signed for the
// certificate's authority and say "good", while a server that staples none is taken as
// before. The transport never asks an authority itself, which would tell it the site.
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
  // True while the open connection resumed the session kept in the session store for the
  // same server (the name verified, the host and port connected to, the same trusted
  // authorities), which saves the certificate exchange. A connection leaves each session
  // that its server gives in the store (only the last one is kept); one that fails takes it
  // out again.
  bool SessionResumed() const;

  // The sessions that connections resume and leave: the transport's own unless set.
  // Transports given one store resume each other's sessions; nullptr gives the transport a
  // store of its own again. Set it only while no other thread uses the transport.
  const std::shared_ptr<TNetTLSSessionStore>& SessionStore() const { return FSessionStore; }
  void SetSessionStore(std::shared_ptr<TNetTLSSessionStore> AValue);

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
  std::shared_ptr<TNetTLSSessionStore> FSessionStore;
  std::unique_ptr<TSession> FSession;
};

#endif  // NET_TLS_NETIOHANDLERTLS_H
