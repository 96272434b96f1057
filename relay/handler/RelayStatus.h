#ifndef RELAY_HANDLER_RELAYSTATUS_H
#define RELAY_HANDLER_RELAYSTATUS_H

#include <cstdint>

// What the browser gets for an answer of the target, or for a fetch that got none: the
// target's status passes on, so a failure never reads as success.

// How a fetch failed before an answer came.
enum class TRelayFetchFailure {
  ffNoAnswer,  // refused, reset, closed, or a SOCKS or TLS failure: 502
  ffTimedOut,  // the target did not answer in time: 504
};

// The body that goes with the reply.
enum class TRelayReplyBody {
  rbTarget,     // the target's body, as it comes
  rbErrorPage,  // the relay's error page, which shows the failure and where the target pointed
  rbNone,       // no body at all (204, 205, 304)
};

struct TRelayReply {
  std::int32_t StatusCode = 200;
  TRelayReplyBody Body = TRelayReplyBody::rbTarget;
};

// The reply to an answer of the target with status ATargetStatus: every status passes with
// the target's own body and headers (the site's own error pages, redirects and JSON
// answers), 204, 205 and 304 without a body; anything that is no final HTTP status (1xx, or
// not a status at all): 502 and the error page.
TRelayReply RelayReplyFor(std::int32_t ATargetStatus);
// The reply when the fetch got no answer: 502 or 504, with the error page.
TRelayReply RelayReplyFor(TRelayFetchFailure AFailure);

#endif  // RELAY_HANDLER_RELAYSTATUS_H
