#ifndef RELAY_CLIENTS_RELAYTUNNEL_H
#define RELAY_CLIENTS_RELAYTUNNEL_H

// The connections that carry WebSockets: one to the target for each WebSocket, opened for it
// alone beside the pool of clients (a WebSocket may stay open for hours, and on a client of
// the pool it would keep the page fetches waiting), and the carrying of its bytes both ways
// between that connection and the browser's once the handshake is done. The relay does not
// read the frames: it carries bytes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/connection/NetSocks.h"

class TNetCookieManager;
class TNetIOHandlerTLS;
class TNetTLSSessionStore;
class TNetTCPClient;
class TNetTCPConnection;

// What a tunnel is opened with: the settings of the relay's clients, so that a WebSocket
// reaches the target by the same way as the pages do.
struct TRelayTunnelSettings {
  TSocksVersion SocksVersion = TSocksVersion::svNoSocks;  // svNoSocks: connect directly
  std::string SocksHost;
  std::int32_t SocksPort = 1080;
  TSocksAuthentication SocksAuthentication = TSocksAuthentication::saNoAuthentication;
  std::string SocksUsername;
  std::string SocksPassword;
  // The trusted authorities of an "https://" target; empty: the system's store.
  std::string CAFile;
  // The TLS sessions that a tunnel resumes and leaves, shared with the clients of the same
  // identity; nullptr: none (each tunnel begins afresh).
  std::shared_ptr<TNetTLSSessionStore> TLSSessions;
  // In ms: the connect, and each wait for data of the handshake; 0 waits without limit.
  std::int32_t ConnectTimeout = 60000;
  std::int32_t ReadTimeout = 60000;
};

// Which side a tunnel ended with.
enum class TRelayTunnelEnd {
  teBrowser,  // the browser closed its connection (or a read from it or a write to it failed)
  teTarget,   // the target closed its connection (or a read from it or a write to it failed)
  teRelay,    // the relay closed the tunnel (a stop, a new identity)
};

// What a tunnel carried, once it has ended.
struct TRelayCarried {
  std::int64_t ToBrowser = 0;  // bytes from the target to the browser
  std::int64_t ToTarget = 0;   // bytes from the browser to the target
  TRelayTunnelEnd EndedBy = TRelayTunnelEnd::teRelay;
  std::string Failure;  // the failure that ended it, when it was no plain close; else empty
};

// The connection to the target of one WebSocket, over a socket transport of its own with its
// own copy of the proxy settings: in the clear for an "http://" target, over TLS for an
// "https://" one (the certificate verified against the settings' authorities, the name sent
// as SNI), through the SOCKS proxy either way when one is set.
//
// Thread rule: Open, Target and Carry run on one thread, the one that serves the WebSocket (the
// browser connection's peer thread). Close may come from any thread at any time. During Carry
// a thread of its own reads the target and writes the browser, and is joined before Carry
// returns.
class TRelayTunnel {
 public:
  explicit TRelayTunnel(const TRelayTunnelSettings& ASettings);
  ~TRelayTunnel();
  TRelayTunnel(const TRelayTunnel&) = delete;
  TRelayTunnel& operator=(const TRelayTunnel&) = delete;

  // Connects to AHost:APort, over TLS with ASecure. Raises the failure (ENetTimeout for a
  // connect that timed out, the SOCKS or TLS error, ...); ENetConnClosedGracefully when the
  // tunnel was closed before or during the connect.
  void Open(const std::string& AHost, std::int32_t APort, bool ASecure);
  // The open connection to the target, for the handshake: the serving thread writes the
  // request and reads the answer's head with it before Carry. Its reads wait up to the
  // settings' ReadTimeout.
  TNetTCPConnection& Target();

  // Carries bytes both ways between the browser's connection ABrowser and the target (what
  // either connection holds buffered already going first) until either side closes or fails,
  // or the tunnel is closed; then both connections are shut down, and what was carried is
  // returned. Memory stays bounded: each way has a buffer of kCarryBlock bytes, and a side
  // that does not read holds the other back. Call once, after Open; ABrowser must stay
  // alive until it returns, and nobody else reads it or writes it meanwhile. A tunnel closed
  // before returns at once.
  TRelayCarried Carry(TNetTCPConnection& ABrowser);

  // Ends the tunnel: shuts both connections down, so that a connect, a handshake read or the
  // carrying in progress ends at once, and a later Open or Carry does nothing. Any thread;
  // any number of times.
  void Close();
  bool Closed() const { return FClosed.load(); }

  // The most bytes one read moves, each way.
  static constexpr std::int32_t kCarryBlock = 32 * 1024;
  // The longest single wait for data while carrying, in ms (the carrying itself has no idle
  // limit: a WebSocket may be quiet for a long time); between two waits the carrying looks
  // whether the tunnel was closed.
  static constexpr std::int32_t kWaitSliceMs = 500;

 private:
  // One way of the carrying: reads from the target and writes to the browser, or the
  // other way round.
  void CarryToBrowser(TNetTCPConnection& ABrowser, TRelayCarried& VCarried);
  void CarryToTarget(TNetTCPConnection& ABrowser, TRelayCarried& VCarried);
  // Up to ASize bytes from the target; 0 when it closed or the tunnel was closed.
  std::int32_t ReceiveFromTarget(char* ABuffer, std::int32_t ASize);
  // All ASize bytes to the target; false when they cannot go (VFailure then says why, unless
  // the connection was closed).
  bool SendToTarget(const char* AData, std::int32_t ASize, std::string& VFailure);
  // The first end of the carrying, by either way; the ways that follow are not recorded.
  void Ended(TRelayTunnelEnd AEnd, const std::string& AFailure);
  // Shuts both connections down (the browser's while it is carried).
  void ShutBoth();

  TRelayTunnelSettings FSettings;
  // The transport's proxy settings are a copy of FSettings' (the transport keeps its own).
  std::unique_ptr<TNetIOHandlerTLS> FTransport;
  std::unique_ptr<TNetTCPClient> FClient;
  bool FSecure = false;
  // A TLS connection is one state for reading and writing alike: the two ways take turns
  // on it (a plain socket needs no turns). The wait for data is made outside.
  std::mutex FTLSLock;

  std::atomic<bool> FClosed{false};
  std::atomic<bool> FClosedByRelay{false};
  // Guards FBrowser and the first end.
  std::mutex FLock;
  TNetTCPConnection* FBrowser = nullptr;  // not owned: the carried browser connection
  bool FEnded = false;
  TRelayTunnelEnd FEnd = TRelayTunnelEnd::teRelay;
  std::string FFailure;
};

class TRelayTunnels;

// Gives a tunnel back to the registry that opened it (see TRelayTunnels::Open).
struct TRelayTunnelRelease {
  TRelayTunnels* Owner = nullptr;
  void operator()(TRelayTunnel* ATunnel) const;
};
using TRelayTunnelPtr = std::unique_ptr<TRelayTunnel, TRelayTunnelRelease>;

// What the relay handler opens WebSockets with: tunnels made with the settings of the relay's
// clients and the cookie store they share, and the registry of the tunnels open now, so that
// a stop and a new identity close every WebSocket. The relay assembly owns one and sets it up
// at each start.
//
// Thread rule: SetCookies on the controlling thread, while no request is served; Open on the
// threads that serve WebSockets; SetSettings (which the tunnels opened from then on take up),
// Settings, SetAccepting, CloseAll, OpenCount and Cookies on any thread.
class TRelayTunnels {
 public:
  TRelayTunnels() = default;
  TRelayTunnels(const TRelayTunnels&) = delete;
  TRelayTunnels& operator=(const TRelayTunnels&) = delete;

  void SetSettings(const TRelayTunnelSettings& ASettings);
  TRelayTunnelSettings Settings() const;
  // The cookie store of the handshakes (not owned; it must outlive every tunnel); nullptr for
  // none.
  TNetCookieManager* Cookies() const { return FCookies.load(); }
  void SetCookies(TNetCookieManager* ACookies) { FCookies = ACookies; }

  // Opens a tunnel to AHost:APort (see TRelayTunnel::Open), counted among the open ones from
  // before its connect until the returned pointer lets it go. Raises the connect's failure;
  // ENetConnClosedGracefully while the registry does not accept new tunnels.
  TRelayTunnelPtr Open(const std::string& AHost, std::int32_t APort, bool ASecure);
  // While false (a stop), Open raises without connecting. True from the start.
  void SetAccepting(bool AValue);
  // Closes every tunnel open now (TRelayTunnel::Close); later ones are not touched.
  void CloseAll();
  std::size_t OpenCount() const;

 private:
  friend struct TRelayTunnelRelease;
  void Forget(TRelayTunnel* ATunnel);

  mutable std::mutex FLock;
  TRelayTunnelSettings FSettings;    // guarded by FLock
  bool FAccepting = true;            // guarded by FLock
  std::vector<TRelayTunnel*> FOpen;  // guarded by FLock; not owned: their pointers own them
  std::atomic<TNetCookieManager*> FCookies{nullptr};
};

#endif  // RELAY_CLIENTS_RELAYTUNNEL_H
