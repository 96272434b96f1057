#ifndef RELAY_ORIGIN_RELAYORIGIN_H
#define RELAY_ORIGIN_RELAYORIGIN_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/origin/RelayTarget.h"

// An origin of the web: a scheme (http or https), a host and a port. The relay compares the
// URLs it rewrites with the target's origin, and the Origin and Referer a browser sends with
// its own.
struct TRelayOrigin {
  bool Secure = false;     // https
  std::string Host;        // as written, letter case kept; an IPv6 address with its brackets
  std::int32_t Port = 80;  // always set, the scheme's own port included

  const char* Scheme() const { return Secure ? "https" : "http"; }
  std::int32_t DefaultPort() const { return Secure ? 443 : 80; }
  // "http://host" or "https://host:8443": the port only when it is not the scheme's own.
  std::string Text() const;
  // The same without the scheme, as a Host header names the origin: "host", "host:8443".
  std::string Authority() const;
  // The same scheme and port, and the same host in any letter case.
  bool SameAs(const TRelayOrigin& AOther) const;
};

// The origin the relay fetches from, read from the target host field and the port field;
// nothing when the port field does not hold a port.
std::optional<TRelayOrigin> ReadTargetOrigin(const TRelayTarget& ATarget,
                                             const std::string& APortText);

// Reads the origin that AURL begins with into VOrigin: "http://" or "https://" (letter case
// ignored), or, when AProtocolRelativeSecure has a value, "//" read with that scheme; then the
// host and an optional ":port" (an empty port is the scheme's own). The host part ends at the
// first "/", "?", "#" or "\" (which browsers read as "/"), or at the end of AURL; VEnd is then
// the position of that character. False, with VOrigin and VEnd left alone, when AURL begins
// otherwise, when it carries a user name ("@"), or when its host or port is malformed.
bool ReadURLOrigin(std::string_view AURL, std::optional<bool> AProtocolRelativeSecure,
                   TRelayOrigin& VOrigin, std::size_t& VEnd);

#endif  // RELAY_ORIGIN_RELAYORIGIN_H
