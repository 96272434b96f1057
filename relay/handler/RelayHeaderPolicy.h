#ifndef RELAY_HANDLER_RELAYHEADERPOLICY_H
#define RELAY_HANDLER_RELAYHEADERPOLICY_H

// Which headers cross the relay, in each direction, and where each value comes from: the one
// place that says what the target learns of the browser and what the browser gets of the
// target. Both directions of the handler and its information page read these tables, and the
// man page lists them.
//
// A header that a table does not name passes unchanged (end to end, as a reverse proxy passes
// it), unless the message's Connection header names it (then it is hop by hop). The rows name
// the exceptions: hop-by-hop and framing headers, which each connection has of its own; what
// the relay's identity replaces; what would tell the target who the user is or where the relay
// listens; and what would make the browser go to the site directly.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "relay/confine/RelayURLMap.h"
#include "relay/origin/RelayOrigin.h"

class TNetHTTPRequestInfo;
class TNetHTTPResponseInfo;
class TNetRequestHeaderInfo;
class TNetResponseHeaderInfo;
class TNetHeaderList;

// What the relay does with a header.
enum class TRelayHeaderRule {
  // Both directions.
  hrPass,      // passes unchanged (every header that no row names)
  hrHopByHop,  // belongs to one connection (RFC 9110 7.6.1): never passes
  hrFraming,   // the body's framing, which the relay makes for its own connection
  hrByClient,  // the relay's HTTP client deals with it: it names the target in Host, sends
               // its cookie store's Cookie, and takes Set-Cookie into that store; under an
               // origin name the browser's own cookies go along (the store's winning for a
               // name in both), and it gets the site's cookies but the HttpOnly ones
  // Toward the target.
  hrIdentity,     // the relay's identity: the configured User-Agent
  hrLanguage,     // the configured Accept-Language, or the browser's when it passes
  hrCodings,      // the browser's codings, cut to those the relay can decode while it rewrites
                  // links ("identity" when none is left)
  hrRewritten,    // a URL of the relay put onto the target's origin (Referer, Origin); a URL of
                  // another origin only when links are not confined
  hrIdentifying,  // tells the target who the user is or where the relay listens: dropped
  // Toward the browser.
  hrRelocated,      // URLs of the target's origin put onto the relay (Location, Content-Location,
                    // Link, Refresh)
  hrCombined,       // the site's policy, with the relay's own beside it while links are confined
  hrAllowedOrigin,  // an origin of a relayed site put onto its name of the relay's
                    // (Access-Control-Allow-Origin)
  hrDirect,         // would make the browser go to the site itself (HSTS, Alt-Svc, pins,
                    // reports): dropped
};

// One row of a table: a header name (a row whose name ends in "-" covers every name that
// begins with it), and what the relay does with it.
struct TRelayHeaderRow {
  const char* Name;
  TRelayHeaderRule Rule;
};

// The browser's headers on their way to the target, and the target's on their way back.
std::span<const TRelayHeaderRow> RelayRequestHeaders();
std::span<const TRelayHeaderRow> RelayAnswerHeaders();

// The values of every AName header of AHeaders (a message may carry several lines of one
// name), trimmed, the empty ones left out, joined by ", " as one list.
std::string JoinedHeaderValues(const TNetHeaderList& AHeaders, const std::string& AName);
// Whether AList, a comma-separated list (of a Connection or Upgrade header, say), holds
// AToken, letter case ignored.
bool ListHoldsToken(std::string_view AList, std::string_view AToken);

// The rule for the header AName in ATable: its row's, else hrPass. A name that AConnection
// (the message's Connection value) lists is hop by hop, whatever its row.
TRelayHeaderRule RelayHeaderRule(std::span<const TRelayHeaderRow> ATable, std::string_view AName,
                                 std::string_view AConnection);

// What the request toward the target needs besides the browser's own headers.
struct TRelayRequestValues {
  std::string UserAgent;                      // the identity, in the bytes it is sent with
  std::optional<std::string> AcceptLanguage;  // the configured one; none: the browser's
  std::string Referer;                        // the Referer for the target (see TargetReferer)
  std::string Origin;                         // the Origin for the target, "" for none
  std::string RelayHost;  // the browser's Host, which names the relay: a value that holds it
                          // would tell the target where the relay listens
  bool Confined = false;  // links are kept on the relay
};

// Sets ATargetRequest's headers from the browser's (ABrowser) as the request table says:
// every header that passes, in the browser's order, with the replaced ones in their places
// and the identity's added where the browser had none. Nothing an earlier request left in
// ATargetRequest survives; the client adds Host, Cookie and the framing when it sends it.
void PrepareTargetRequest(const TNetHTTPRequestInfo& ABrowser, const TRelayRequestValues& AValues,
                          TNetRequestHeaderInfo& ATargetRequest);

// What the answer toward the browser needs besides the target's own headers.
struct TRelayAnswerValues {
  std::optional<TRelayOrigin> Target;  // the page's origin (the target's), when known
  // Where the URLs of the relayed origins go (see TRelayURLMap), for a page of Target; none:
  // Target is the only relayed origin. Not owned.
  const TRelayURLMap* Map = nullptr;
  // With Map: the relay's origin for Target itself ("http://NAME:PORT"), for a header that
  // names the page's own origin absolutely.
  std::string PageRelayOrigin;
  std::string RequestPath;       // the path the target was asked for (relative URLs)
  bool BodyRewritten = false;    // the body goes through the link rewriter
  bool WithBody = true;          // the status carries a body (not 204, 205, 304, HEAD)
  std::int64_t BodyLength = -1;  // the target's framed length, -1 when none
  bool Confined = false;         // links are kept on the relay
};

// Sets AReply's headers from the target's answer ATargetAnswer as the answer table says.
// The relay's own policy headers, when links are confined, are set by SetRelayPolicyHeaders,
// which every reply of the handler gets first.
void PassAnswerHeaders(const TNetResponseHeaderInfo& ATargetAnswer,
                       const TRelayAnswerValues& AValues, TNetHTTPResponseInfo& AReply);

// The cookie that a page served under an origin name gets of the site's Set-Cookie
// ASetCookie, besides the relay's store: the same cookie for the name alone (no Domain), with
// its Path, Expires, Max-Age, SameSite and Secure (Chromium and Firefox take a secure cookie
// from http://*.localhost, a secure context); nothing for an HttpOnly one, which stays in the
// store, for a value that is no cookie, and, when AFromSecureOrigin is false (an http
// origin), for a secure one (Secure, or a __Secure- or __Host- name), which a browser would
// not take from that site directly.
std::optional<std::string> PageCookie(std::string_view ASetCookie, bool AFromSecureOrigin);

// The relay's own headers of every reply, its own pages included, while links are confined.
void SetRelayPolicyHeaders(TNetHTTPResponseInfo& AReply);

// A URL header's value (Location, Content-Location, Link, Refresh) with every URL of ATarget's
// origin put onto the relay as a path (RelayLocation); nothing for a Location,
// Content-Location or Refresh that leads to another origin, as the browser would leave the
// relay for it (a Link to another origin stays).
std::optional<std::string> RelocatedHeaderValue(std::string_view AName, std::string_view AValue,
                                                const TRelayOrigin& ATarget,
                                                std::string_view ARequestPath);
// The same for a page of APage, with every URL of a relayed origin as AMap puts it.
std::optional<std::string> RelocatedHeaderValue(std::string_view AName, std::string_view AValue,
                                                const TRelayURLMap& AMap, const TRelayOrigin& APage,
                                                std::string_view ARequestPath);

// The site's Content-Security-Policy as the browser gets it through the relay: the target's
// origin reads as 'self' (its pages come from the relay), and the directives that send
// reports to the site (report-uri, report-to) are left out.
std::string RelayedSitePolicy(std::string_view APolicy, const TRelayOrigin& ATarget);
// The same with each source of a relayed origin as AMap puts it: the page's own 'self', any
// other its relay address.
std::string RelayedSitePolicy(std::string_view APolicy, const TRelayURLMap& AMap);

#endif  // RELAY_HANDLER_RELAYHEADERPOLICY_H
