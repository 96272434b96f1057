#ifndef RELAY_CONFINE_RELAYCONFINEMENT_H
#define RELAY_CONFINE_RELAYCONFINEMENT_H

// The headers of every reply the relay makes while it keeps the browser on the relay (relayed
// pages, and the error, busy, 403 and 421 pages alike): the browser then loads nothing from
// any host but the relay, sends forms nowhere else, takes no <base> of another host, and
// never names the relay's address in a Referer to another site; and no page of another site
// may frame the relay's.
inline constexpr const char* kRelayContentSecurityPolicy =
    "default-src 'self' 'unsafe-inline' 'unsafe-eval' data: blob:; form-action 'self'; "
    "frame-ancestors 'self'; base-uri 'self'";
inline constexpr const char* kRelayReferrerPolicy = "same-origin";

#endif  // RELAY_CONFINE_RELAYCONFINEMENT_H
