#ifndef RELAY_CLIENTS_RELAYHTTPCLIENT_H
#define RELAY_CLIENTS_RELAYHTTPCLIENT_H

#include <condition_variable>
#include <mutex>
#include <string>

#include "http/client/NetHTTP.h"
#include "relay/clients/RelayClient.h"

// Lets TNetHTTP serve as the relay handler's client, without the client knowing the relay.
// A gate lets the assembly's stop keep new fetches out and end the one in progress.
// Thread rule: Request, Response and RequestToSink are used by one peer thread at a time
// (the lease of the client pool sees to that); Open and CloseAndInterrupt by the controlling
// thread.
class TRelayHTTPClient : public TRelayClient {
 public:
  // AClient is not owned and must outlive this object.
  explicit TRelayHTTPClient(TNetHTTP& AClient) : FClient(&AClient) {}

  TNetHTTPRequest& Request() override { return FClient->Request(); }
  TNetHTTPResponse& Response() override { return FClient->Response(); }
  // The client's RequestToSink; raises ENetConnClosedGracefully without fetching while the
  // gate is closed.
  void RequestToSink(TNetHTTPMethod AMethod, const std::string& AURL, TStream* ASource,
                     TNetHTTPBodySink& ASink) override;

  // Opens the gate: fetches go to the client.
  void Open();
  // Closes the gate: new fetches raise ENetConnClosedGracefully; one in progress goes on.
  void Close();
  // Closes the client's connection to the target (the holder of the lease only).
  void Disconnect() override;
  // Closes the gate, then interrupts the fetch in progress (dropping the client's
  // connection) until none is left in the client.
  void CloseAndInterrupt();
  // How many fetches are inside the client right now (one at most, as the client is leased
  // to one request at a time). Any thread.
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

#endif  // RELAY_CLIENTS_RELAYHTTPCLIENT_H
