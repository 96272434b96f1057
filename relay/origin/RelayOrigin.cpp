#include "relay/origin/RelayOrigin.h"

#include <utility>

#include "platform/SysUtils.h"
#include "relay/origin/PortText.h"

namespace {

bool StartsWithText(std::string_view AText, std::string_view APrefix) {
  return AText.size() >= APrefix.size() && SameText(AText.substr(0, APrefix.size()), APrefix);
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '%';
}

bool IsHexOrColon(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// A host name or IPv4 address, or an IPv6 address in brackets.
bool IsHostText(std::string_view AHost) {
  if (AHost.empty()) {
    return false;
  }
  if (AHost.front() == '[') {
    if (AHost.size() < 3 || AHost.back() != ']') {
      return false;
    }
    for (const char c : AHost.substr(1, AHost.size() - 2)) {
      if (!IsHexOrColon(c)) {
        return false;
      }
    }
    return true;
  }
  for (const char c : AHost) {
    if (!IsHostChar(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string TRelayOrigin::Text() const {
  return std::string(Scheme()) + "://" + Authority();
}

std::string TRelayOrigin::Authority() const {
  return Port != DefaultPort() ? Host + ":" + std::to_string(Port) : Host;
}

bool TRelayOrigin::SameAs(const TRelayOrigin& AOther) const {
  return Secure == AOther.Secure && Port == AOther.Port && SameText(Host, AOther.Host);
}

std::optional<TRelayOrigin> ReadTargetOrigin(const TRelayTarget& ATarget,
                                             const std::string& APortText) {
  TRelayOrigin origin;
  origin.Secure = ATarget.Secure;
  origin.Host = ATarget.Host;
  if (!TryPortText(APortText, origin.Port)) {
    return std::nullopt;
  }
  return origin;
}

bool ReadURLOrigin(std::string_view AURL, std::optional<bool> AProtocolRelativeSecure,
                   TRelayOrigin& VOrigin, std::size_t& VEnd) {
  TRelayOrigin origin;
  std::size_t start = 0;
  if (StartsWithText(AURL, "https://")) {
    origin.Secure = true;
    start = 8;
  } else if (StartsWithText(AURL, "http://")) {
    start = 7;
  } else if (AProtocolRelativeSecure.has_value() && AURL.starts_with("//")) {
    origin.Secure = *AProtocolRelativeSecure;
    start = 2;
  } else {
    return false;
  }
  std::size_t end = AURL.find_first_of("/?#\\", start);
  if (end == std::string_view::npos) {
    end = AURL.size();
  }
  const std::string_view authority = AURL.substr(start, end - start);
  if (authority.find('@') != std::string_view::npos) {
    return false;
  }
  // The port follows the last colon that is not inside an IPv6 address's brackets.
  std::string_view host = authority;
  origin.Port = origin.DefaultPort();
  const std::size_t colon = authority.rfind(':');
  const std::size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    const std::string port(authority.substr(colon + 1));
    if (!port.empty() && !TryPortText(port, origin.Port)) {
      return false;
    }
  }
  if (!IsHostText(host)) {
    return false;
  }
  origin.Host = std::string(host);
  VOrigin = std::move(origin);
  VEnd = end;
  return true;
}
