#include "relay/RelayTarget.h"

#include <string_view>

#include "platform/SysUtils.h"

namespace {

constexpr std::string_view kSecurePrefix = "https://";
constexpr std::string_view kPlainPrefix = "http://";

bool StartsWithText(const std::string& AText, std::string_view APrefix) {
  return AText.size() >= APrefix.size() &&
         SameText(std::string_view(AText).substr(0, APrefix.size()), APrefix);
}

}  // namespace

TRelayTarget ReadTargetHost(const std::string& AText) {
  TRelayTarget target;
  std::size_t prefix = 0;
  if (StartsWithText(AText, kSecurePrefix)) {
    target.Secure = true;
    prefix = kSecurePrefix.size();
  } else if (StartsWithText(AText, kPlainPrefix)) {
    prefix = kPlainPrefix.size();
  }
  target.Host = AText.substr(prefix);
  if (prefix > 0 && !target.Host.empty() && target.Host.back() == '/') {
    target.Host.pop_back();
  }
  return target;
}

bool IsTargetHostText(const std::string& AText) {
  const std::string host = ReadTargetHost(AText).Host;
  if (host.empty()) {
    return false;
  }
  // A bracketed IPv6 address is the only place for a colon: a port belongs in its own field.
  const bool bracketed = host.front() == '[' && host.back() == ']';
  const std::string_view name =
      bracketed ? std::string_view(host).substr(1, host.size() - 2) : std::string_view(host);
  if (name.empty()) {
    return false;
  }
  for (const char c : name) {
    if (c == '/' || c == '[' || c == ']' || c == ' ' || c == '\t' || (c == ':' && !bracketed)) {
      return false;
    }
  }
  return true;
}

std::string TargetOrigin(const TRelayTarget& ATarget, const std::string& APortText) {
  std::string origin = std::string(ATarget.Scheme()) + "://" + ATarget.Host;
  // Compared as text, so with https "443" is left out but "0443" stays.
  if (APortText != ATarget.DefaultPort()) {
    origin += ":" + APortText;
  }
  return origin;
}
