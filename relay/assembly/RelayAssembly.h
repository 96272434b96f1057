#ifndef RELAY_ASSEMBLY_RELAYASSEMBLY_H
#define RELAY_ASSEMBLY_RELAYASSEMBLY_H

// The relay's network components, made and wired once, for the window and for a front-end
// without a window alike: the local HTTP server (Server), whose every request of the methods
// it takes (GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS) goes to the relay handler; the pool
// of relay clients (Clients) that the handler fetches with, each an HTTP client (Client) over
// its own socket transport (Transport) with its own SOCKS settings (SocksInfo), so each keeps
// its own connection (or SOCKS tunnel) to the target, and all of them with one cookie store
// (Cookies), so the target sees one user; the pool of the server's peer threads (ThreadMgr);
// the WebSockets' own connections to the target, made with the clients' settings and cookie
// store (Tunnels); and, for the window only, the anti-freeze (AntiFreeze). The transport is
// the TLS one: it carries "http://" targets in the clear and "https://" targets over TLS,
// through the SOCKS proxy either way. Each component carries the name that the window's form
// gives it ("NetHTTPServer1", "NetHTTP1", ...; the further clients count on: "NetHTTP2", ...).
//
// Thread rule: the assembly is made, configured, started, stopped and destroyed on one
// thread, the controlling thread (the window's thread, or a headless program's main
// thread). The server's peer threads run the handler, which leases a client from the pool and
// uses it through its gate; IsListening may be called from any thread. The settings that the
// handler reads (TRelaySettings) are the caller's and must outlive the assembly.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/client/NetCookieManager.h"
#include "http/client/NetHTTP.h"
#include "http/server/NetHTTPServer.h"
#include "net/connection/NetIOHandlerSocket.h"
#include "net/connection/NetSocks.h"
#include "net/tcpserver/NetAntiFreeze.h"
#include "net/tcpserver/NetThreadMgrPool.h"
#include "net/tls/NetIOHandlerTLS.h"
#include "relay/assembly/RelayRequestLog.h"
#include "relay/clients/RelayClientPool.h"
#include "relay/clients/RelayHTTPClient.h"
#include "relay/clients/RelayTunnel.h"
#include "relay/handler/RelayHandler.h"
#include "relay/handler/RelaySettings.h"
#include "util/NetException.h"

// A setting of the assembly that cannot be applied: the message names the setting and why.
class ERelayAssemblyError : public ENetException {
 public:
  using ENetException::ENetException;
};

// The SOCKS proxy between the relay's client and the target.
struct TRelaySocksSettings {
  TSocksVersion Version = TSocksVersion::svNoSocks;  // svNoSocks: connect directly
  std::string Host = "0.0.0.0";                      // the proxy's host name or address
  std::int32_t Port = 1080;                          // the proxy's port
  bool Authentication = false;                       // log in with Username and Password (SOCKS 5)
  std::string Username;                              // also the user id of SOCKS 4 and 4a
  std::string Password;
  // Each identity logs in with a user name and password of its own, made at random at the
  // first start and at each NewIdentity, so that a proxy that keeps the traffic of each login
  // apart gives each identity a route of its own. SOCKS 5 only; Username stays empty (and
  // Authentication and Password are not used).
  bool Isolate = false;
};

class TRelayAssembly {
 public:
  // The relay's time-outs toward the target, in ms: a connect, and each wait for data.
  static constexpr std::int32_t DefaultConnectTimeout = 60000;
  static constexpr std::int32_t DefaultReadTimeout = 60000;
  // The relay's wait, in ms, for the next request on a browser's kept connection: long
  // enough for the next click on a page, short enough that idle connections do not pile up
  // under the connection cap.
  static constexpr std::int32_t DefaultKeepAliveTimeout = 15000;
  // The largest request body the server takes unless told otherwise (a form, a script's PUT
  // sent on to the target), and the most that it may be set to: a body is held in memory
  // until it has gone to the target.
  static constexpr std::int32_t DefaultMaxRequestBodySize = 1024 * 1024;
  static constexpr std::int32_t MaxRequestBodyLimit = 1024 * 1024 * 1024;
  static constexpr std::int32_t DefaultPort = kDefaultLocalPort;
  static constexpr const char* DefaultBindAddress = "127.0.0.1";

  // Makes and wires the components, with kDefaultRelayClients clients. ASettings is not
  // owned and must outlive the assembly.
  // AWithAntiFreeze also makes the anti-freeze (for the window; it acts only while the
  // controlling thread, which must then be the main thread, waits in a network call).
  explicit TRelayAssembly(TRelaySettings& ASettings, bool AWithAntiFreeze = false);
  // Stops the relay and waits until no peer thread is inside the handler any more, then
  // frees the components.
  ~TRelayAssembly();
  TRelayAssembly(const TRelayAssembly&) = delete;
  TRelayAssembly& operator=(const TRelayAssembly&) = delete;

  // --- Configuration, read at the next Start. Controlling thread.

  // The local address the server listens on: "127.0.0.1" (the default) for this machine
  // only, "0.0.0.0" for every local address.
  const std::string& BindAddress() const { return FBindAddress; }
  void SetBindAddress(const std::string& AValue) { FBindAddress = AValue; }
  // The local port (8888 by default); 0 lets the system choose one (see ListeningPort).
  // Raises ERelayAssemblyError outside 0..65535.
  std::int32_t Port() const { return FPort; }
  void SetPort(std::int32_t AValue);
  // How many requests wait for the target's answer at once, and how many clients keep their
  // connections to the target while the relay is idle (kDefaultRelayClients by default); the
  // pool is made anew with that many at the next Start when the number has changed, and the
  // cookie store stays. A request whose answer has come goes on at the browser's pace: for the
  // next request the pool makes another client when none is free, as these are made, up to
  // one for each browser connection that the server takes (MaxConnections as Start sets it).
  // Raises ERelayAssemblyError outside kMinRelayClients..kMaxRelayClients.
  std::int32_t ClientCount() const { return FClientCount; }
  void SetClientCount(std::int32_t AValue);
  // The largest request body the server takes, in bytes (DefaultMaxRequestBodySize by
  // default), whatever the method; a longer one is answered 413 before it is read. Raises
  // ERelayAssemblyError outside 1..MaxRequestBodyLimit.
  std::int32_t MaxRequestBodySize() const { return FMaxRequestBodySize; }
  void SetMaxRequestBodySize(std::int32_t AValue);
  // The clients' time-outs in ms (see the defaults above); 0 waits without limit.
  std::int32_t ConnectTimeout = DefaultConnectTimeout;
  std::int32_t ReadTimeout = DefaultReadTimeout;
  // How long a browser's connection is kept open for its next request, in ms; then it is
  // closed (and its peer thread freed). 0 keeps it without limit.
  std::int32_t KeepAliveTimeout = DefaultKeepAliveTimeout;
  // The most browser connections open at once; one more is answered 503 and closed. Start
  // lowers it to ConnectionCap of the process's descriptor limit when that is smaller.
  std::int32_t MaxConnections = kDefaultMaxConnections;
  // The cap that keeps AWanted connections well below a limit of ADescriptors open
  // descriptors (-1: none known): at most half of them, less a reserve for the program's
  // own, and at least 1.
  static std::int32_t ConnectionCap(std::int32_t AWanted, std::int64_t ADescriptors);
  // Names besides the bind address that a request's Host may give for the relay (see
  // TRelayRequestCheck), read at the next Start; any other Host gets 421. With the loopback
  // address (or every address) as bind address, the relay also serves the relayed origin
  // under the identity's origin name (TRelayOriginNames), made anew at each Start and each
  // NewIdentity; a browser's navigation to a loopback name is sent on to it.
  std::vector<std::string> AllowedHosts;
  // The origins relayed besides the target, each under its own origin name (the names must
  // be in force, see AllowedHosts), read at the next Start: every origin of the target's
  // site (the default, omSite) or every origin (omAll), and the origins listed.
  TRelayOriginScope::TMode RelayOriginMode = TRelayOriginScope::TMode::omSite;
  std::vector<TRelayOrigin> RelayOrigins;
  // A PEM file of the authorities that an "https://" target's certificate must lead to,
  // instead of the system's trust store; empty (the default): the system's store. Start
  // raises ERelayAssemblyError when the file cannot be read.
  std::string CAFile;

  // Checks and stores the SOCKS settings; raises ERelayAssemblyError (and keeps the ones
  // stored) when a proxy is chosen and its host is empty, its port is outside 1..65535, or
  // a name or password does not fit the handshake (255 bytes), or when Isolate is set with
  // another proxy than SOCKS 5 or with a user name.
  void SetSocksSettings(const TRelaySocksSettings& AValue);
  const TRelaySocksSettings& SocksSettings() const { return FSocks; }

  // --- Running. Controlling thread.

  // Makes the pool anew when ClientCount has changed, copies the SOCKS settings into every
  // client's SocksInfo (checking them again; with Isolate, the identity's login, made now
  // unless the identity has one), applies MaxRequestBodySize and KeepAliveTimeout to the
  // server and the time-outs and CAFile to every client, closes every connection kept from
  // the last run, frees every client of the pool, then binds and listens; the handler then
  // checks every request's Host against the bind address, the listening port and
  // AllowedHosts. With origin names, also holds [::1] at the port (see HoldLoopback6).
  // Raises ERelayAssemblyError for settings that cannot be applied, or for [::1] at the port
  // held by another program, or the server's error (the port in use, ...), and then listens
  // on nothing. Does nothing while listening.
  void Start();
  // Keeps new fetches out of every client, ends every relay in progress by dropping its
  // client's connection, closes every open WebSocket (and keeps new ones out), then
  // deactivates the server (which drops every browser connection and waits for the peer
  // threads); only then, with no request left inside, is every client of the pool freed. Raises
  // ENetTerminateThreadTimeout when a peer thread outlives the server's wait; the server listens no
  // more then, the clients stay as they are, and a later Stop finishes the stop. Does nothing while
  // stopped.
  void Stop();
  // Whether the server listens. Any thread.
  bool IsListening() const { return FListening.load(); }
  // The port the server listens on, or 0 while stopped. Controlling thread.
  std::int32_t ListeningPort() const;

  // Starts over as nobody toward the target, sharing nothing with the identity before:
  // forgets the TLS sessions (TLSSessions), so that no connection resumes one of them;
  // empties the cookie store; closes every connection kept to the target (each client's own,
  // through a proxy its tunnel), so the next request opens a new one; and closes every open
  // WebSocket. With the SOCKS settings' Isolate in force, makes a new login at random, which
  // every client takes up as it is closed and every tunnel opened from now on. A free client
  // is closed at once; a fetch in progress finishes, and its client is closed when the
  // request gives it back (what that fetch gets of TLS sessions is not kept). The origin
  // names change (see AllowedHosts): the browser's stores for the names before are of no
  // later page, and a request for one of them gets Clear-Site-Data. Adds a row saying so to
  // RequestLog. Nothing else changes. Controlling thread, running or not.
  void NewIdentity();

  // The rows of what the relay did: one per request once its reply is done (for a
  // WebSocket, once it has ended: status 101, the bytes it carried both ways, its whole
  // time), one per request or connection that the server refused itself, per failure of a
  // peer thread or a listener, and per NewIdentity. In memory only. Thread safe.
  TRelayRequestLog& RequestLog() { return FLog; }

  // --- The components, for reading their state. Change none of them while listening.
  // AIndex picks a client of the pool, 0 to ClientsMade() - 1.
  TNetHTTPServer& Server() { return *FServer; }  // the local HTTP server
  // The identity's TLS sessions: the store of every client's transport and of every tunnel.
  const std::shared_ptr<TNetTLSSessionStore>& TLSSessions() const { return FTLSSessions; }
  TNetHTTP& Client(std::int32_t AIndex = 0) { return *Parts(AIndex).Client; }
  TNetIOHandlerTLS& Transport(std::int32_t AIndex = 0) { return *Parts(AIndex).Transport; }
  TNetSocksInfo& SocksInfo(std::int32_t AIndex = 0) { return *Parts(AIndex).SocksInfo; }
  TRelayHTTPClient& RelayClient(std::int32_t AIndex = 0) { return *Parts(AIndex).RelayClient; }
  // How many clients the pool was set with (ClientCount from the next Start on); those it makes
  // on demand besides are not counted here (see Clients().Count()).
  std::int32_t ClientsMade() const { return static_cast<std::int32_t>(FClientParts.size()); }
  TRelayClientPool& Clients() { return FPool; }       // the handler's clients
  TRelayTunnels& Tunnels() { return FTunnels; }       // the WebSockets' connections to the target
  TNetCookieManager& Cookies() { return *FCookies; }  // the store all clients share
  TNetThreadMgrPool& ThreadMgr() { return *FThreadMgr; }      // the server's peer threads
  TNetAntiFreeze* AntiFreeze() { return FAntiFreeze.get(); }  // nullptr without one
  TRelayHandler& Handler() { return *FHandler; }
  // The identity's origin names (for the port the server listens on); nullptr before the
  // first Start and for a bind address off the loopback. Any thread.
  std::shared_ptr<const TRelayOriginNames> OriginNames() const;

 private:
  // A client of the pool that takes up the identity's SOCKS login each time it is
  // disconnected, while the pool keeps it from every request.
  class TIdentityClient;

  // Raises ERelayAssemblyError when AValue cannot be applied.
  static void CheckSocks(const TRelaySocksSettings& AValue);
  // Under FLoginLock: a new login for the identity, made at random.
  void MakeLoginLocked();
  // Copies the identity's login into AInfo while Isolate is in force; AInfo's client is the
  // caller's alone meanwhile.
  void TakeUpLogin(TNetSocksInfo& AInfo) const;
  // Raises ERelayAssemblyError when AFileName is set and cannot be opened for reading.
  static void CheckCAFile(const std::string& AFileName);
  void ApplySocksSettings();
  // The WebSockets' connections reach the target as the clients do: the same proxy,
  // authorities and time-outs.
  void ApplyTunnelSettings();
  // The components of one client: an HTTP client over its own transport with its own SOCKS
  // settings, and the gate the handler uses it through.
  struct TClientParts {
    std::unique_ptr<TNetSocksInfo> SocksInfo;
    std::unique_ptr<TNetIOHandlerTLS> Transport;
    std::unique_ptr<TNetHTTP> Client;
    std::unique_ptr<TRelayHTTPClient> RelayClient;
  };
  TClientParts& Parts(std::int32_t AIndex) {
    return FClientParts.at(static_cast<std::size_t>(AIndex));
  }
  // What a client is made with besides the shared parts: a copy of the settings in force,
  // taken at each Start, so that a client made on demand by a peer thread reads nothing that
  // the controlling thread may change.
  struct TClientSettings {
    TRelaySocksSettings Socks;
    std::string CAFile;
    std::int32_t ReadTimeout = DefaultReadTimeout;
    std::int32_t ConnectTimeout = DefaultConnectTimeout;
  };
  TClientSettings CurrentClientSettings() const;
  // Makes the components of one client, numbered ANumber, placed on AOwner.
  void MakeClientParts(TClientParts& AParts, const std::string& ANumber, TComponent* AOwner,
                       const TClientSettings& ASettings);
  // Copies the SOCKS settings ASocks into AInfo, with the identity's login in force.
  void CopySocks(const TRelaySocksSettings& ASocks, TNetSocksInfo& AInfo) const;
  // Frees the clients and makes ACount new ones for the pool. Only while no request is inside
  // the handler.
  void MakeClients(std::int32_t ACount);
  // The pool's maker: a client more, as the others are made, with the settings of the last
  // Start; its gate closed while the relay stops. Any peer thread.
  TRelayClient* MakeOnDemandClient();
  // Frees the clients made on demand, and sets the pool back to the others. Only while no
  // request is inside the handler.
  void DropOnDemandClients();
  // Keeps new fetches out of every client and ends every fetch in progress.
  void CloseAndInterruptClients();
  // The server's OnCommandGet: the handler, counted so the destructor can wait for it; what
  // it says of the request (a TRelayOutcome) goes into the request's HandlerNote.
  void CommandGet(TNetPeerThread* AThread, TNetHTTPRequestInfo* ARequestInfo,
                  TNetHTTPResponseInfo* AResponseInfo);
  // The server's events that become rows of the log; a row's time taken runs from the
  // request's HeadReadTime.
  void ReplyDone(TNetPeerThread* AThread, TNetHTTPRequestInfo* ARequestInfo,
                 TNetHTTPResponseInfo* AResponseInfo, bool AComplete, const std::string& AFailure);
  void PeerFailed(TNetPeerThread* AThread, const std::exception& AException);
  // A browser connects to a name below localhost at [::1] first, and to 127.0.0.1 only when
  // that is refused: the relay holds [::1]:APort (bound, not listening, so every connection
  // there is refused at once) while the names are in force, so that no other program can
  // listen there and take the names' requests. False when another program holds it; true
  // when the system has no IPv6 loopback address.
  bool HoldLoopback6(std::int32_t APort);
  void ReleaseLoopback6();
  // Gives the handler the check of every request for the bind address and APort, with
  // origin names of a new identity when the bind address is the loopback's.
  void RenewRequestCheck(std::int32_t APort);

  TRelaySettings* FSettings;  // not owned, see the constructor
  std::string FBindAddress = DefaultBindAddress;
  std::int32_t FPort = DefaultPort;
  TRelaySocksSettings FSocks;
  std::int32_t FClientCount = kDefaultRelayClients;
  std::int32_t FMaxRequestBodySize = DefaultMaxRequestBodySize;
  std::atomic<bool> FListening{false};
  int FLoopback6 = -1;  // the socket that holds [::1] at the port (see HoldLoopback6); -1: none

  // The SOCKS login of the identity while Isolate is in force (from the start that applied
  // it on); made at random. Guarded by FLoginLock: a client takes it up on the thread that
  // disconnects it.
  mutable std::mutex FLoginLock;
  bool FLoginInForce = false;
  std::string FLoginUsername;
  std::string FLoginPassword;
  // The identity's TLS sessions; NewIdentity forgets them.
  std::shared_ptr<TNetTLSSessionStore> FTLSSessions = std::make_shared<TNetTLSSessionStore>();

  // The log outlives every component that adds to it.
  TRelayRequestLog FLog;
  // Peer threads inside the handler; the destructor waits for none.
  std::mutex FCallsLock;
  std::condition_variable FCallsDone;
  int FCalls = 0;  // guarded by FCallsLock

  // The components own nothing of each other: all are freed here, the server first.
  TComponent FOwner;  // the owner the components are placed on
  std::unique_ptr<TNetAntiFreeze> FAntiFreeze;
  std::unique_ptr<TNetCookieManager> FCookies;
  std::vector<TClientParts> FClientParts;
  // The clients the pool made on demand since the last Start, their settings and whether
  // their gates are open; guarded by FOnDemandLock. Each keeps its place until they are
  // dropped.
  std::mutex FOnDemandLock;
  std::vector<std::unique_ptr<TClientParts>> FOnDemandParts;
  TClientSettings FOnDemandSettings;
  bool FOnDemandOpen = false;
  TRelayClientPool FPool;  // the clients of FClientParts, and of FOnDemandParts
  // The WebSockets' own connections to the target, with the clients' settings and cookies.
  TRelayTunnels FTunnels;
  std::unique_ptr<TRelayHandler> FHandler;
  std::unique_ptr<TNetThreadMgrPool> FThreadMgr;
  std::unique_ptr<TNetHTTPServer> FServer;
};

#endif  // RELAY_ASSEMBLY_RELAYASSEMBLY_H
