#include "relay/origin/RelayTarget.h"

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
  // A port belongs in its own field, and the connection and the Host line know IPv4
  // addresses and names only: no colon, no brackets.
  for (const char c : host) {
    if (c == '/' || c == '[' || c == ']' || c == ' ' || c == '\t' || c == ':') {
      return false;
    }
  }
  return true;
}

bool IsBracketedTargetHost(const std::string& AText) {
  const std::string host = ReadTargetHost(AText).Host;
  return !host.empty() && host.front() == '[';
}

std::string TargetOrigin(const TRelayTarget& ATarget, const std::string& APortText) {
  std::string origin = std::string(ATarget.Scheme()) + "://" + ATarget.Host;
  if (APortText != ATarget.DefaultPort()) {
    origin += ":" + APortText;
  }
  return origin;
}
