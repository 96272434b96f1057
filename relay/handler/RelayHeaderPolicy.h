#ifndef RELAY_HANDLER_RELAYHEADERPOLICY_H
#define RELAY_HANDLER_RELAYHEADERPOLICY_H

// Which headers cross the relay, in each direction, and where each value comes from: the one
// place that says what the target learns of the browser and what the browser gets of the
// target. Both directions of the handler and its information page read these tables.
//
// Toward the target, a header of the browser that the table does not name is not sent; the
// HTTP client adds what it makes itself (Host, the cookie store's Cookie). Toward the
// browser, a header of the target's answer that the table does not name is not passed on.

#include <cstdint>
#include <span>
#include <string>

#include "http/messages/NetHTTPHeaderInfo.h"

class TNetHTTPRequestInfo;
class TNetHTTPResponseInfo;
class TNetHTTPResponse;

// Where the relay takes a header's value from.
enum class TRelayHeaderRule {
  hrBrowser,     // the browser's value, as it came
  hrIdentity,    // the relay's identity toward the target (the configured User-Agent)
  hrCodings,     // the browser's codings, cut to those the relay can decode while it
                 // rewrites links (DecodableAcceptEncoding; "identity" when none is left)
  hrReferer,     // the browser's Referer put onto the target's origin (TargetReferer)
  hrFormOnly,    // the browser's value for a request with a body (a form), else none
  hrByClient,    // not from the other side: the relay's HTTP client deals with it (it names
                 // the target in Host, sends its cookie store's Cookie, and takes
                 // Set-Cookie into that store)
  hrTarget,      // the target's value, as it came
  hrBodyCoding,  // the target's, unless the relay rewrites the body (then none)
  hrRelocated,   // the target's, put onto the relay (the Location of a redirect)
  hrRelayOwn,    // the relay's own value while links are confined (the policy headers)
};

// One header of a table: its name, where its value comes from, and the record field that
// holds it (none for the headers the records do not type).
struct TRelayRequestHeader {
  const char* Name;
  TRelayHeaderRule Rule;
  std::string TNetRequestHeaderInfo::*Field;
  // The label of the browser's value on the information page (nullptr: not shown there).
  const char* InformationLabel;
};

struct TRelayAnswerHeader {
  const char* Name;
  TRelayHeaderRule Rule;
  std::string TNetResponseHeaderInfo::*Field;  // nullptr for Content-Length and the policy
};

// The browser's headers that reach the target, in the order the information page lists them.
std::span<const TRelayRequestHeader> RelayRequestHeaders();
// The target's headers that reach the browser.
std::span<const TRelayAnswerHeader> RelayAnswerHeaders();

// What the request toward the target needs besides the browser's own values.
struct TRelayRequestValues {
  std::string UserAgent;  // the identity, in the bytes it is sent with
  std::string Referer;    // the Referer for the target (see TargetReferer)
  bool Confined = false;  // links are kept on the relay
  bool Form = false;      // the request carries a body (a POST)
};

// Sets every header of ATargetRequest that the request table names from ABrowser and
// AValues; the values an earlier request left there do not survive.
void PrepareTargetRequest(const TNetHTTPRequestInfo& ABrowser, const TRelayRequestValues& AValues,
                          TNetRequestHeaderInfo& ATargetRequest);

// What the answer toward the browser needs besides the target's own values.
struct TRelayAnswerValues {
  bool BodyRewritten = false;    // the body goes through the link rewriter (length unknown)
  bool WithBody = true;          // the status carries a body (not 204, 205, 304)
  std::int64_t BodyLength = -1;  // the target's framed length, -1 when none
  std::string Location;          // the Location on the relay, empty for none
};

// Sets every header of AReply that the answer table names from ATargetAnswer and AValues.
// The policy headers are not set here (every reply of the handler carries them, see
// SetRelayPolicyHeaders).
void PassAnswerHeaders(const TNetResponseHeaderInfo& ATargetAnswer,
                       const TRelayAnswerValues& AValues, TNetHTTPResponseInfo& AReply);

// The relay's own headers of every reply, its own pages included, while links are confined.
void SetRelayPolicyHeaders(TNetHTTPResponseInfo& AReply);

#endif  // RELAY_HANDLER_RELAYHEADERPOLICY_H
