#ifndef RELAY_ORIGIN_RELAYTARGET_H
#define RELAY_ORIGIN_RELAYTARGET_H

#include <string>

// The target host field as the relay reads it: the host name or address, optionally with
// "http://" or "https://" before it (letter case ignored). "https://" has the relay fetch
// over TLS; no prefix, or "http://", fetches in the clear as before. A "/" right after a
// prefixed host (a URL pasted from a browser's address bar) is left out.
struct TRelayTarget {
  bool Secure = false;  // "https://" was given
  std::string Host;     // the field without the prefix

  // "http" or "https".
  const char* Scheme() const { return Secure ? "https" : "http"; }
  // The port that a URL of this scheme leaves out: "80" or "443".
  const char* DefaultPort() const { return Secure ? "443" : "80"; }
};

// Splits the field's text. Any other text, "ftp://host" included, is the host itself, as it
// always was; IsTargetHostText tells whether the relay can reach it.
TRelayTarget ReadTargetHost(const std::string& AText);

// Whether AText names a host the relay can fetch from: a host name or an IPv4 address is left
// after the optional prefix, with no other scheme ("name://") before it, no path, no blank
// and no port. Addresses are IPv4 here: a bracketed IPv6 address such as "[::1]" is refused.
bool IsTargetHostText(const std::string& AText);

// Whether the host of AText is written as a bracketed IPv6 address ("[::1]"), which the relay
// cannot reach; the caller can then say so instead of giving a general refusal.
bool IsBracketedTargetHost(const std::string& AText);

// The start of every URL the relay fetches from ATarget: scheme, "://", host, and ":" with
// APortText unless that is the scheme's own port. APortText is used as it is typed.
std::string TargetOrigin(const TRelayTarget& ATarget, const std::string& APortText);

#endif  // RELAY_ORIGIN_RELAYTARGET_H
