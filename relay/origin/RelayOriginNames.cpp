#include "relay/origin/RelayOriginNames.h"

#include <utility>

#include "platform/SysUtils.h"
#include "relay/origin/PortText.h"

namespace {

constexpr std::string_view kSuffix = "localhost";
constexpr std::string_view kIPv6Mark = "i6-";
constexpr std::string_view kLongMark = "ln-";
constexpr const char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::size_t kIdentityLength = 6;
constexpr std::size_t kMaxName = 253;
constexpr std::size_t kMaxLabel = 63;
// The long hosts one identity keeps names for; a page that names more gets no more of them.
constexpr std::size_t kMaxLongHosts = 1024;

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool IsBase32(std::string_view AText) {
  for (const char c : AText) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) {
      return false;
    }
  }
  return true;
}

// Labels of one or more characters of a host name, each at most 63 bytes.
bool IsNameText(std::string_view AText) {
  if (AText.empty()) {
    return false;
  }
  std::size_t labelLength = 0;
  for (const char c : AText) {
    if (c == '.') {
      if (labelLength == 0) {
        return false;
      }
      labelLength = 0;
    } else if (!IsLabelChar(c) || ++labelLength > kMaxLabel) {
      return false;
    }
  }
  return labelLength > 0;
}

// The scheme label: "http" or "https", and "-PORT" unless the port is the scheme's own.
std::string SchemeLabel(const TRelayOrigin& AOrigin) {
  std::string label = AOrigin.Scheme();
  if (AOrigin.Port != AOrigin.DefaultPort()) {
    label += "-" + std::to_string(AOrigin.Port);
  }
  return label;
}

// Reads a scheme label (without its mark) into VOrigin's scheme and port.
bool ReadSchemeLabel(std::string_view ALabel, TRelayOrigin& VOrigin) {
  const std::size_t dash = ALabel.find('-');
  const std::string_view scheme = ALabel.substr(0, dash);
  if (scheme == "https") {
    VOrigin.Secure = true;
  } else if (scheme == "http") {
    VOrigin.Secure = false;
  } else {
    return false;
  }
  VOrigin.Port = VOrigin.DefaultPort();
  if (dash == std::string_view::npos) {
    return true;
  }
  // A port written where the scheme's own is meant would make a second name of one origin.
  std::int32_t port = 0;
  if (!TryPortText(std::string(ALabel.substr(dash + 1)), port) || port == VOrigin.DefaultPort() ||
      ALabel[dash + 1] == '0') {
    return false;
  }
  VOrigin.Port = port;
  return true;
}

// Twenty characters of a-z and 2-7 from two 64-bit FNV-1a digests of AText.
std::string DigestLabel(std::string_view AText) {
  std::uint64_t first = 14695981039346656037ULL;
  std::uint64_t second = 0x6c62272e07bb0142ULL;
  for (const char c : AText) {
    first = (first ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    second = (second ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    second ^= second >> 29;
  }
  std::string label = "h";
  for (int i = 0; i < 10; ++i) {
    label += kBase32[(first >> (i * 5)) & 31];
  }
  for (int i = 0; i < 10; ++i) {
    label += kBase32[(second >> (i * 5)) & 31];
  }
  return label;
}

}  // namespace

TRelayOriginNames::TRelayOriginNames(const std::string& AIdentity, std::int32_t APort)
    : FIdentity(LowerCase(AIdentity)), FPort(APort) {}

std::string TRelayOriginNames::IdentityLabel(std::string_view ABytes) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < ABytes.size() && i < 8; ++i) {
    bits = (bits << 8) | static_cast<unsigned char>(ABytes[i]);
  }
  std::string label;
  for (std::size_t i = 0; i < kIdentityLength; ++i) {
    label += kBase32[(bits >> (i * 5)) & 31];
  }
  return label;
}

std::optional<std::string> TRelayOriginNames::Name(const TRelayOrigin& AOrigin) const {
  const std::string host = LowerCase(AOrigin.Host);
  const std::string tail = SchemeLabel(AOrigin) + "." + FIdentity + "." + std::string(kSuffix);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string label = host.substr(1, host.size() - 2);
    for (char& c : label) {
      if (c == ':') {
        c = '-';
      } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.')) {
        return std::nullopt;
      }
    }
    // An IPv4 tail ("::ffff:1.2.3.4") keeps its dots: the label is one only without them.
    if (label.find('.') != std::string::npos) {
      return std::nullopt;
    }
    return label + "." + std::string(kIPv6Mark) + tail;
  }
  if (!IsNameText(host)) {
    return std::nullopt;
  }
  if (host.size() + 1 + tail.size() <= kMaxName) {
    return host + "." + tail;
  }
  TRelayOrigin kept = AOrigin;
  kept.Host = host;
  const std::string label = DigestLabel(kept.Text());
  {
    std::scoped_lock lock(FLongLock);
    if (FLongHosts.find(label) == FLongHosts.end()) {
      if (FLongHosts.size() >= kMaxLongHosts) {
        return std::nullopt;
      }
      FLongHosts.emplace(label, std::move(kept));
    }
  }
  return label + "." + std::string(kLongMark) + tail;
}

std::optional<std::string> TRelayOriginNames::RelayOrigin(const TRelayOrigin& AOrigin) const {
  std::optional<std::string> name = Name(AOrigin);
  if (!name) {
    return std::nullopt;
  }
  return "http://" + *name + (FPort != 80 ? ":" + std::to_string(FPort) : std::string());
}

std::string TRelayOriginNames::SiteSource(std::string_view AScheme) const {
  return std::string(AScheme) + "://*." + FIdentity + "." + std::string(kSuffix) +
         (FPort != 80 ? ":" + std::to_string(FPort) : std::string());
}

std::optional<TRelayOriginNames::TDecoded> TRelayOriginNames::Decode(std::string_view AHost) const {
  const std::string host = LowerCase(std::string(AHost));
  if (host.size() > kMaxName || !IsNameText(host)) {
    return std::nullopt;
  }
  // From the right: the suffix, the identity, the scheme label, and the host.
  const std::size_t suffixDot = host.size() - kSuffix.size() - 1;
  if (host.size() <= kSuffix.size() + 1 ||
      host.compare(suffixDot + 1, kSuffix.size(), kSuffix) != 0 || host[suffixDot] != '.') {
    return std::nullopt;
  }
  const std::size_t identityDot = host.rfind('.', suffixDot - 1);
  if (identityDot == std::string::npos || identityDot == 0) {
    return std::nullopt;
  }
  const std::string identity = host.substr(identityDot + 1, suffixDot - identityDot - 1);
  const std::size_t schemeDot = host.rfind('.', identityDot - 1);
  if (identity.size() != kIdentityLength || !IsBase32(identity) || schemeDot == std::string::npos ||
      schemeDot == 0) {
    return std::nullopt;
  }
  std::string_view schemeLabel =
      std::string_view(host).substr(schemeDot + 1, identityDot - schemeDot - 1);
  const std::string origin = host.substr(0, schemeDot);
  TDecoded decoded;
  decoded.Identity = identity;
  if (schemeLabel.starts_with(kIPv6Mark)) {
    schemeLabel.remove_prefix(kIPv6Mark.size());
    if (origin.find('.') != std::string::npos || origin.find('_') != std::string::npos ||
        origin.find_first_of("ghijklmnopqrstuvwxyz") != std::string::npos) {
      return std::nullopt;
    }
    std::string address = origin;
    for (char& c : address) {
      if (c == '-') {
        c = ':';
      }
    }
    decoded.Origin.Host = "[" + address + "]";
  } else if (schemeLabel.starts_with(kLongMark)) {
    schemeLabel.remove_prefix(kLongMark.size());
    std::scoped_lock lock(FLongLock);
    const auto found = FLongHosts.find(origin);
    if (identity != FIdentity || found == FLongHosts.end() ||
        SchemeLabel(found->second) != schemeLabel) {
      return std::nullopt;
    }
    decoded.Origin = found->second;
    return decoded;
  } else {
    decoded.Origin.Host = origin;
  }
  if (!ReadSchemeLabel(schemeLabel, decoded.Origin)) {
    return std::nullopt;
  }
  return decoded;
}
