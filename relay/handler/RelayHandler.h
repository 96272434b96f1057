#ifndef RELAY_HANDLER_RELAYHANDLER_H
#define RELAY_HANDLER_RELAYHANDLER_H

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/messages/NetHTTPHeaderInfo.h"
#include "relay/clients/RelayClient.h"
#include "relay/clients/RelayClientPool.h"
#include "relay/clients/RelayTunnel.h"
#include "relay/handler/RelayErrorText.h"
#include "relay/handler/RelayHeaderPolicy.h"
#include "relay/handler/RelaySettings.h"
#include "relay/handler/RelayStatus.h"
#include "relay/handler/RelayText.h"
#include "relay/origin/RelayOrigin.h"
#include "relay/origin/RelayRequestCheck.h"

class TNetPeerThread;  // the server's per-connection thread (net/tcpserver)
class TNetIOHandlerSocket;
class TNetHTTPRequestInfo;
class TNetHTTPResponseInfo;
class TNetHTTPResponse;

// The pages of the replies that do not come from the target, as windows-1251 bytes. The texts
// inserted into them are escaped for HTML.
// A failed fetch: the sentence that says what failed and where (FailureSentence), then as
// its technical detail the failure's message and the Location of the client's last reply.
std::string FetchErrorPage(const std::string& ASentence, const std::string& AMessage,
                           const std::string& ALocation);
// An unexpected failure while the client was taken: the system's text for its error code.
std::string UnexpectedFailurePage(const std::string& ASystemText);

// How the handler dealt with one request, for the request log.
enum class TRelayRequestMode {
  rmRelayed,      // fetched from the target (or tried to)
  rmInformation,  // answered with the information page
  rmRefused,      // refused before anything was fetched (a bad target, a busy relay, ...)
};
struct TRelayOutcome {
  TRelayRequestMode Mode = TRelayRequestMode::rmRelayed;
  std::string Reason;  // for a failure or a refusal: what its page says went wrong; else empty
  // For a WebSocket that was carried: the bytes it carried each way; -1 for any other request.
  std::int64_t WebSocketToBrowser = -1;
  std::int64_t WebSocketToTarget = -1;
  // For a request fetched from the target: the request line and the header lines as they went
  // out, without their ends (empty when nothing went out), and the status line and header
  // lines of the answer's head (empty when none came). Unmasked: the log masks them.
  std::vector<std::string> SentHead{};
  std::vector<std::string> AnswerHead{};
  // The request's number in the request log (the assembly's); 0 for none.
  std::uint64_t LogRequest = 0;
};

// Told on the peer thread, as a reply's body goes out piece by piece (after each piece), of the
// reply so far: for a log that shows requests under way.
using TRelayReplyProgress = std::function<void(const TNetHTTPResponseInfo& AReply)>;

// The handler of every request of the local HTTP server (GET, HEAD, POST, PUT, PATCH, DELETE,
// OPTIONS). A request whose Host does not name the relay gets 421 first; one for an earlier
// identity's origin name gets Clear-Site-Data, and is sent to the current identity's name (a
// navigation) or refused with 403; one that another page in the browser makes
// (TRelayRequestCheck::RequestAccepted) gets 403, in both modes. In relay mode a navigation
// to the relay's plain address is sent on to the target's origin name, and a request to an
// origin name is fetched from that origin. Else it fetches the request's target from the
// configured host through a client of
// the pool, with the browser's method, body and headers as the header policy makes them
// (RelayHeaderPolicy.h), and passes the answer on as it arrives, whatever its status: the
// target's status and headers as soon as its head is read, then the body, its links kept on
// the relay while links are confined (a fetch without an answer gets the error page with
// 502 or 504; a failure after the head cuts the browser's connection with a reset); in
// information mode it answers with a page that lists what would be sent. While links are
// confined every reply carries the policy headers (RelayConfinement.h). In relay mode a
// WebSocket handshake goes to the target over a tunnel of its own (RelayWebSocket.h), and
// the handler carries the WebSocket until it ends. The relay assembly owns one and calls it
// from the server's OnCommandGet, for the window and a front-end without a window alike.
class TRelayHandler {
 public:
  // AClients, ASettings and ATunnels are not owned; all must outlive the handler (the relay
  // assembly owns the pool and the tunnels, the window or the headless mode the settings).
  // Without tunnels a WebSocket handshake is fetched as a plain GET.
  TRelayHandler(TRelayClientPool& AClients, TRelaySettings& ASettings,
                TRelayTunnels* ATunnels = nullptr);
  TRelayHandler(const TRelayHandler&) = delete;
  TRelayHandler& operator=(const TRelayHandler&) = delete;

  // Fills AResponseInfo for ARequestInfo. Called on the connection's peer thread; any
  // number of threads may call it at once. Returns normally on every path but a failure
  // to read the target host or port, which goes to the server. Says what it did, for the log;
  // AProgress, when given, hears of the body of a relayed answer as it goes out.
  TRelayOutcome CommandGet(TNetPeerThread* AThread, TNetHTTPRequestInfo* ARequestInfo,
                           TNetHTTPResponseInfo* AResponseInfo,
                           const TRelayReplyProgress& AProgress = {});

  // How long a relay request waits for a client when every client of the pool is busy:
  // MaxClientWaits times ClientWaitMs (2020 ms) in all. The wait ends as soon as any client is
  // given back.
  static constexpr std::int32_t ClientWaitMs = 20;
  static constexpr std::int32_t MaxClientWaits = 101;
  static constexpr std::chrono::milliseconds ClientWaitLimit{ClientWaitMs * MaxClientWaits};

  // The check of the Host, Origin and Referer of every request, made for the address and
  // port the server listens on (the relay assembly sets it at each start); without one (the
  // default) every Host and every source is accepted. Any thread.
  void SetRequestCheck(std::shared_ptr<const TRelayRequestCheck> ACheck);
  std::shared_ptr<const TRelayRequestCheck> RequestCheck() const;

 private:
  // Where a request goes while origin names are served: the origin its name stands for
  // (none: the target host and port fields), and the target's origin (none: no names).
  struct TRelayRoute {
    std::optional<TRelayOrigin> Origin;
    std::optional<TRelayOrigin> Target;
  };
  // What a relayed request is fetched from, read from the settings and the request line.
  struct TRelayFetchPlan {
    std::string Origin;                        // the fetch's scheme, host and port
    std::optional<TRelayOrigin> TargetOrigin;  // the same, when it is an origin
    // The target's origin for a request under an origin name (none on the plain address).
    std::optional<TRelayOrigin> SiteTarget;
    std::string Target;  // the request target, appended to Origin
    bool Form = false;   // it carries a body (a POST always), sent on
    // The browser's method, sent on as it is.
    TNetHTTPMethod Method = TNetHTTPMethod::hmGet;
  };

  // The relay mode, in steps: plan, check, take a client, fetch and reply. ACheck may be null
  // (no check); AConfined: links are kept on the relay; ARoute: where the request goes (see
  // TRelayRoute); ABrowser: the browser's connection, whose close ends the fetch while it
  // waits for the target (may be null: not watched).
  TRelayOutcome Relay(TNetHTTPRequestInfo* ARequestInfo, TNetHTTPResponseInfo* AResponseInfo,
                      const TRelayRequestCheck* ACheck, bool AConfined, const TRelayRoute& ARoute,
                      const TRelayReplyProgress& AProgress, TNetIOHandlerSocket* ABrowser);
  // The plan for ARoute's origin, or without one the target host and port fields as they are
  // typed; a failure to read them raises, for the server.
  TRelayFetchPlan PlanFetch(const TNetHTTPRequestInfo& ARequestInfo,
                            const TRelayRoute& ARoute) const;
  // The refusal of a request that is not sent on (a target that would leave the configured
  // host: 400), with its page in AReply; else nothing. (A request of another page in the
  // browser was refused before, by CommandGet.)
  static std::optional<TRelayOutcome> CheckRelayable(const TRelayFetchPlan& APlan,
                                                     TNetHTTPResponseInfo& AReply);
  // Sends the request through the leased client and passes the answer on; every failure
  // ends in AReply (the error page, or a cut reply once part of the answer is out), and the
  // lease is given back before the handler returns. Once the target's head is in, the lease
  // no longer counts among the fetches that wait for the target; a browser that closes its
  // connection while the fetch waits for the target ends the fetch (its reply is cut).
  TRelayOutcome Fetch(TRelayClientLease& ALease, const TRelayFetchPlan& APlan,
                      TNetHTTPRequestInfo& ARequestInfo, const TRelayRequestCheck* ACheck,
                      bool AConfined, TNetIOHandlerSocket* ABrowser, TNetHTTPResponseInfo& AReply,
                      const TRelayReplyProgress& AProgress);
  // The reply for a fetch that got no answer (AFailure, with the failure's sentence ASentence
  // and message AMessage): the error page with 502 or 504, or a cut reply once part of an
  // answer is out. AResponse is the client's last answer.
  static void ReplyForFailure(TRelayFetchFailure AFailure, const std::string& ASentence,
                              const std::string& AMessage, const TNetHTTPResponse& AResponse,
                              TNetHTTPResponseInfo& AReply);
  // The reply APlan with the error page, which shows ASentence, AMessage and the target's
  // Location.
  static void ReplyWithErrorPage(const TRelayReply& APlan, const std::string& ATargetStatusLine,
                                 const std::string& ASentence, const std::string& AMessage,
                                 const std::string& ATargetLocation, TNetHTTPResponseInfo& AReply);
  // The sentence of the error page for AFailure of a fetch by APlan (FailureSentence, or for
  // target fields that name no origin, what is wrong with them).
  std::string FetchFailureSentence(const TRelayFetchPlan& APlan,
                                   const std::exception_ptr& AFailure) const;
  void ShowInformation(TNetHTTPRequestInfo* ARequestInfo, TNetHTTPResponseInfo* AResponseInfo,
                       const TRelayRequestCheck* ACheck, bool AConfined);
  // What the request toward the target takes besides the browser's headers (see
  // PrepareTargetRequest).
  TRelayRequestValues RequestValues(const TNetHTTPRequestInfo& ARequestInfo,
                                    const TRelayRequestCheck* ACheck,
                                    const std::optional<TRelayOrigin>& ATarget,
                                    bool AConfined) const;
  // The information page's table: the request as relay mode would send it, line by line,
  // beside the request as the browser sent it.
  std::string SentRequestTable(const TNetHTTPRequestInfo& ARequestInfo,
                               const TRelayRequestCheck* ACheck,
                               const std::optional<TRelayOrigin>& ATarget, bool AConfined) const;
  // The relay mode for a WebSocket handshake: the checks of a fetch and the Origin's (403),
  // then the handshake with the target and the carrying (RelayWebSocketExchange); an answer
  // of the target that is no WebSocket passes on with its status, a failure gets the error
  // page with 502 or 504.
  TRelayOutcome RelayWebSocket(TNetHTTPRequestInfo* ARequestInfo,
                               TNetHTTPResponseInfo* AResponseInfo,
                               const TRelayRequestCheck* ACheck, const TRelayRoute& ARoute);

  TRelayClientPool* FClients;  // not owned, see the constructor
  TRelaySettings* FSettings;   // not owned, see the constructor
  TRelayTunnels* FTunnels;     // not owned, see the constructor; nullptr: none
  mutable std::mutex FCheckLock;
  std::shared_ptr<const TRelayRequestCheck> FRequestCheck;  // guarded by FCheckLock
};

#endif  // RELAY_HANDLER_RELAYHANDLER_H
