#ifndef RELAY_RELAYASSEMBLY_H
#define RELAY_RELAYASSEMBLY_H

// The relay's network components, made and wired once, for the window and for a front-end
// without a window alike: the local HTTP server (Server), whose every GET, POST and HEAD
// goes to the relay handler; the HTTP client (Client) that the handler fetches with, over
// the socket transport (Transport) with the SOCKS settings (SocksInfo); and, for the window
// only, the anti-freeze (AntiFreeze). The transport is the TLS one: it carries "http://"
// targets in the clear and "https://" targets over TLS, through the SOCKS proxy either way.
// Each component carries the name that the window's form gives it ("NetHTTPServer1", ...).
//
// Thread rule: the assembly is made, configured, started, stopped and destroyed on one
// thread, the controlling thread (the window's thread, or a headless program's main
// thread). The server's peer threads run the handler, which uses the client through the
// assembly's gate; IsListening may be called from any thread. The settings that the handler
// reads (TRelaySettings) are the caller's and must outlive the assembly.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "http/client/NetHTTP.h"
#include "http/server/NetHTTPServer.h"
#include "net/connection/NetIOHandlerSocket.h"
#include "net/connection/NetSocks.h"
#include "net/tcpserver/NetAntiFreeze.h"
#include "net/tls/NetIOHandlerTLS.h"
#include "relay/RelayClient.h"
#include "relay/RelayHandler.h"
#include "relay/RelaySettings.h"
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
};

// Lets TNetHTTP serve as the relay handler's client, without the client knowing the relay.
// A gate lets the assembly's stop keep new fetches out and end the one in progress.
// Thread rule: Request, Response and GetString are used by one peer thread at a time (the
// handler's busy flag sees to that); Close, Open and InterruptAndWait by the controlling
// thread.
class TRelayHTTPClient : public TRelayClient {
 public:
  // AClient is not owned and must outlive this object.
  explicit TRelayHTTPClient(TNetHTTP& AClient) : FClient(&AClient) {}

  TNetHTTPRequest& Request() override { return FClient->Request(); }
  TNetHTTPResponse& Response() override { return FClient->Response(); }
  // The client's GetString; raises ENetConnClosedGracefully without fetching while the gate is
  // closed.
  std::string GetString(const std::string& AURL) override;
  // The client's GetToSink, behind the same gate.
  void GetToSink(const std::string& AURL, TNetHTTPBodySink& ASink) override;

  // Opens the gate: fetches go to the client.
  void Open();
  // Closes the gate, then interrupts the fetch in progress (dropping the client's
  // connection) until none is left in the client.
  void CloseAndInterrupt();
  // How many fetches are inside the client right now (one at most while the busy flag
  // works). Any thread.
  int FetchesInProgress() const;

 private:
  // Runs AFetch inside the gate: counted in, and raising ENetConnClosedGracefully without
  // running it while the gate is closed.
  template <class TFetch>
  auto Gated(TFetch&& AFetch) -> decltype(AFetch());

  TNetHTTP* FClient;  // not owned, see the constructor
  mutable std::mutex FLock;
  std::condition_variable FIdle;
  bool FOpen = true;    // guarded by FLock
  int FInProgress = 0;  // fetches inside the client; guarded by FLock
};

class TRelayAssembly {
 public:
  // The relay's time-outs toward the target, in ms: a connect, and each wait for data.
  static constexpr std::int32_t DefaultConnectTimeout = 60000;
  static constexpr std::int32_t DefaultReadTimeout = 60000;
  // The largest request body the server takes; the relay never uses a body.
  static constexpr std::int32_t MaxRequestBodySize = 1024 * 1024;
  static constexpr std::int32_t DefaultPort = kDefaultLocalPort;
  static constexpr const char* DefaultBindAddress = "127.0.0.1";

  // Makes and wires the components. ASettings is not owned and must outlive the assembly.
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
  // The client's time-outs in ms (see the defaults above); 0 waits without limit.
  std::int32_t ConnectTimeout = DefaultConnectTimeout;
  std::int32_t ReadTimeout = DefaultReadTimeout;
  // A PEM file of the authorities that an "https://" target's certificate must lead to,
  // instead of the system's trust store; empty (the default): the system's store. Start
  // raises ERelayAssemblyError when the file cannot be read.
  std::string CAFile;

  // Checks and stores the SOCKS settings; raises ERelayAssemblyError (and keeps the ones
  // stored) when a proxy is chosen and its host is empty, its port is outside 1..65535, or
  // a name or password does not fit the handshake (255 bytes).
  void SetSocksSettings(const TRelaySocksSettings& AValue);
  const TRelaySocksSettings& SocksSettings() const { return FSocks; }

  // --- Running. Controlling thread.

  // Copies the SOCKS settings into SocksInfo (checking them again), applies the
  // time-outs and CAFile, then binds and listens. Raises ERelayAssemblyError for settings that
  // cannot be applied, or the server's error (the port in use, ...), and then listens on nothing.
  // Does nothing while listening.
  void Start();
  // Keeps new fetches out, ends a relay in progress by dropping the client's connection,
  // then deactivates the server (which drops every browser connection and waits for the
  // peer threads). Raises ENetTerminateThreadTimeout when a peer thread outlives the
  // server's wait; the server listens no more then, and a later Stop finishes the stop.
  // Does nothing while stopped.
  void Stop();
  // Whether the server listens. Any thread.
  bool IsListening() const { return FListening.load(); }
  // The port the server listens on, or 0 while stopped. Controlling thread.
  std::int32_t ListeningPort() const;

  // --- The components, for reading their state. Change none of them while listening.
  TNetHTTPServer& Server() { return *FServer; }               // the local HTTP server
  TNetHTTP& Client() { return *FClient; }                     // the HTTP client toward the target
  TNetIOHandlerTLS& Transport() { return *FIOHandler; }       // the client's socket transport
  TNetSocksInfo& SocksInfo() { return *FSocksInfo; }          // the transport's SOCKS settings
  TNetAntiFreeze* AntiFreeze() { return FAntiFreeze.get(); }  // nullptr without one
  TRelayHandler& Handler() { return *FHandler; }
  TRelayHTTPClient& RelayClient() { return *FRelayClient; }  // the handler's client

 private:
  // Raises ERelayAssemblyError when AValue cannot be applied.
  static void CheckSocks(const TRelaySocksSettings& AValue);
  // Raises ERelayAssemblyError when AFileName is set and cannot be opened for reading.
  static void CheckCAFile(const std::string& AFileName);
  void ApplySocksSettings();
  // The server's OnCommandGet: the handler, counted so the destructor can wait for it.
  void CommandGet(TNetPeerThread* AThread, TNetHTTPRequestInfo* ARequestInfo,
                  TNetHTTPResponseInfo* AResponseInfo);

  TRelaySettings* FSettings;  // not owned, see the constructor
  std::string FBindAddress = DefaultBindAddress;
  std::int32_t FPort = DefaultPort;
  TRelaySocksSettings FSocks;
  std::atomic<bool> FListening{false};

  // Peer threads inside the handler; the destructor waits for none.
  std::mutex FCallsLock;
  std::condition_variable FCallsDone;
  int FCalls = 0;  // guarded by FCallsLock

  // The components own nothing of each other: all are freed here, the server first.
  TComponent FOwner;  // the owner the components are placed on
  std::unique_ptr<TNetAntiFreeze> FAntiFreeze;
  std::unique_ptr<TNetSocksInfo> FSocksInfo;
  std::unique_ptr<TNetIOHandlerTLS> FIOHandler;
  std::unique_ptr<TNetHTTP> FClient;
  std::unique_ptr<TRelayHTTPClient> FRelayClient;
  std::unique_ptr<TRelayHandler> FHandler;
  std::unique_ptr<TNetHTTPServer> FServer;
};

#endif  // RELAY_RELAYASSEMBLY_H
