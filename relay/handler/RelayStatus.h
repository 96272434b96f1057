#ifndef RELAY_HANDLER_RELAYSTATUS_H
#define RELAY_HANDLER_RELAYSTATUS_H

#include <cstdint>
#include <optional>
#include <string>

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
  rbErrorPage,  // the relay's error page, which shows the status line and where it pointed
  rbNone,       // no body at all (204, 205, 304)
};

struct TRelayReply {
  std::int32_t StatusCode = 200;
  TRelayReplyBody Body = TRelayReplyBody::rbTarget;
  std::optional<std::string> Location;  // the Location header to send, if any
};

// The reply to an answer of the target with status ATargetStatus. ARelayLocation is the
// target's Location as a path on the relay (RelayLocation), or nothing when the answer has none
// or it points at another origin.
//   2xx: the same status with the target's body; 204 and 205 without a body.
//   304: the same status, no body.
//   other 3xx: the same status and the error page; a Location only when ARelayLocation has one,
//     so the browser follows a redirect within the target's origin through the relay and
//     stays on the page (which shows where it pointed) for any other.
//   4xx, 5xx: the same status and the error page.
//   anything else (1xx, or not an HTTP status): 502 and the error page.
TRelayReply RelayReplyFor(std::int32_t ATargetStatus,
                          const std::optional<std::string>& ARelayLocation);

// The reply when the fetch got no answer: 502 or 504, with the error page.
TRelayReply RelayReplyFor(TRelayFetchFailure AFailure);

#endif  // RELAY_HANDLER_RELAYSTATUS_H
