#ifndef RELAY_CONFINE_RELAYCONFINEMENT_H
#define RELAY_CONFINE_RELAYCONFINEMENT_H

#include <string>
#include <string_view>

// The headers of every reply the relay makes while it keeps the browser on the relay (relayed
// pages, and the error, busy, 403 and 421 pages alike): the browser then loads nothing from
// any host but the relay, sends forms nowhere else, takes no <base> of another host, and
// never names the relay's address in a Referer to another site; and no page of another site
// may frame the relay's.
inline constexpr const char* kRelayContentSecurityPolicy =
    "default-src 'self' 'unsafe-inline' 'unsafe-eval' data: blob:; form-action 'self'; "
    "frame-ancestors 'self'; base-uri 'self'";
inline constexpr const char* kRelayReferrerPolicy = "same-origin";

// The relay's own path that the browser reports each load the policy blocked to (a POST of
// the report in JSON); it is never sent on to the target.
inline constexpr const char* kRelayReportPath = "/.ostrel/csp-report";

// The policy of a page that the relay serves under an origin name: the same, with the other
// relayed origins' names (ASources, such as "http://*.k3f7qa.localhost:8888
// ws://*.k3f7qa.localhost:8888") allowed beside 'self', and every blocked load reported to
// the relay.
inline std::string RelayNamesContentSecurityPolicy(std::string_view ASources) {
  const std::string sources(ASources);
  return "default-src 'self' " + sources +
         " 'unsafe-inline' 'unsafe-eval' data: blob:; form-action 'self' " + sources +
         "; frame-ancestors 'self'; base-uri 'self'; report-uri " + kRelayReportPath;
}

#endif  // RELAY_CONFINE_RELAYCONFINEMENT_H
