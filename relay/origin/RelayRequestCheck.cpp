#include "relay/origin/RelayRequestCheck.h"

#include <utility>

#include "platform/SysUtils.h"

TRelayRequestCheck::TRelayRequestCheck(const std::string& ABindAddress, std::int32_t APort,
                                       const std::vector<std::string>& AAllowedHosts,
                                       std::shared_ptr<const TRelayOriginNames> ANames,
                                       std::shared_ptr<const TRelayOriginScope> AScope)
    : FPort(APort), FOriginNames(std::move(ANames)), FScope(std::move(AScope)) {
  if (ABindAddress.empty() || ABindAddress == "127.0.0.1" || ABindAddress == "0.0.0.0") {
    FNames = {"127.0.0.1", "localhost", "[::1]"};
  } else {
    FNames = {ABindAddress};
  }
  FNames.insert(FNames.end(), AAllowedHosts.begin(), AAllowedHosts.end());
}

bool TRelayRequestCheck::IsName(std::string_view AHost) const {
  for (const std::string& name : FNames) {
    if (SameText(AHost, name)) {
      return true;
    }
  }
  return false;
}

bool TRelayRequestCheck::Relayed(const TRelayOrigin& AOrigin,
                                 const std::optional<TRelayOrigin>& ATarget) const {
  if (!ATarget) {
    return false;
  }
  return FScope ? FScope->Relayed(AOrigin, *ATarget) : AOrigin.SameAs(*ATarget);
}

TRelayHost TRelayRequestCheck::ReadHost(std::string_view AHost,
                                        const std::optional<TRelayOrigin>& ATarget) const {
  TRelayHost host;
  if (AHost.empty()) {
    host.Kind = TRelayHostKind::hkPlain;
    host.Loopback = true;
    return host;
  }
  // Read as the authority of an http URL, so that the host and port rules are those of the
  // Origin check.
  const std::string url = "http://" + std::string(AHost);
  TRelayOrigin origin;
  std::size_t end = 0;
  if (!ReadURLOrigin(url, std::nullopt, origin, end) || end != url.size() || origin.Port != FPort) {
    return host;
  }
  if (IsName(origin.Host)) {
    host.Kind = TRelayHostKind::hkPlain;
    host.Loopback = SameText(origin.Host, "127.0.0.1") || SameText(origin.Host, "localhost") ||
                    origin.Host == "[::1]";
    return host;
  }
  if (!FOriginNames) {
    return host;
  }
  std::optional<TRelayOriginNames::TDecoded> decoded = FOriginNames->Decode(origin.Host);
  if (!decoded || !Relayed(decoded->Origin, ATarget)) {
    return host;
  }
  host.Kind = decoded->Identity == FOriginNames->Identity() ? TRelayHostKind::hkName
                                                            : TRelayHostKind::hkEarlier;
  host.Origin = std::move(decoded->Origin);
  return host;
}

bool TRelayRequestCheck::HostAccepted(std::string_view AHost,
                                      const std::optional<TRelayOrigin>& ATarget) const {
  const TRelayHostKind kind = ReadHost(AHost, ATarget).Kind;
  return kind == TRelayHostKind::hkPlain || kind == TRelayHostKind::hkName;
}

bool TRelayRequestCheck::ReadOwnOrigin(std::string_view AURL, std::size_t& VEnd,
                                       std::optional<TRelayOrigin>& VName) const {
  TRelayOrigin origin;
  std::size_t end = 0;
  if (!ReadURLOrigin(AURL, std::nullopt, origin, end) || origin.Secure || origin.Port != FPort) {
    return false;
  }
  if (IsName(origin.Host)) {
    VName.reset();
    VEnd = end;
    return true;
  }
  if (!FOriginNames) {
    return false;
  }
  std::optional<TRelayOriginNames::TDecoded> decoded = FOriginNames->Decode(origin.Host);
  if (!decoded || decoded->Identity != FOriginNames->Identity()) {
    return false;
  }
  VName = std::move(decoded->Origin);
  VEnd = end;
  return true;
}

bool TRelayRequestCheck::IsOwnOrigin(std::string_view AURL) const {
  std::size_t end = 0;
  std::optional<TRelayOrigin> name;
  return ReadOwnOrigin(AURL, end, name);
}

std::optional<TRelayOrigin> TRelayRequestCheck::RealOrigin(std::string_view AURL,
                                                           const TRelayOrigin& ATarget) const {
  std::size_t end = 0;
  std::optional<TRelayOrigin> name;
  if (!ReadOwnOrigin(AURL, end, name)) {
    return std::nullopt;
  }
  return name ? *name : ATarget;
}

bool TRelayRequestCheck::SourceAccepted(std::string_view AMethod, std::string_view AOrigin,
                                        std::string_view AReferer) const {
  for (const char* safe : {"GET", "HEAD", "OPTIONS", "TRACE"}) {
    if (AMethod == safe) {
      return true;
    }
  }
  if (!AOrigin.empty()) {
    return IsOwnOrigin(AOrigin);
  }
  return AReferer.empty() || IsOwnOrigin(AReferer);
}

std::string TRelayRequestCheck::TargetReferer(std::string_view AReferer,
                                              const TRelayOrigin& ATarget, bool AConfined) const {
  std::size_t end = 0;
  std::optional<TRelayOrigin> name;
  if (!AReferer.empty() && ReadOwnOrigin(AReferer, end, name)) {
    // The path and query; a fragment never travels in a Referer.
    std::string_view rest = AReferer.substr(end);
    rest = rest.substr(0, rest.find('#'));
    return (name ? *name : ATarget).Text() + (rest.starts_with('/') ? "" : "/") + std::string(rest);
  }
  return AConfined ? std::string() : std::string(AReferer);
}

bool TRelayRequestCheck::RequestAccepted(const TSource& ASource) const {
  if (ASource.OriginCount > 1) {
    return false;  // which of them is the truth, no one can tell
  }
  if (!SourceAccepted(ASource.Method, ASource.Origin, ASource.Referer)) {
    return false;
  }
  const bool navigation = ASource.FetchMode == "navigate" && ASource.FetchDest == "document";
  if (!ASource.FetchSite.empty()) {
    if (ASource.FetchSite == "same-origin" || ASource.FetchSite == "none" || navigation) {
      return true;
    }
    // Another origin of the identity's site: one of the relay's only when it says so. Any
    // server on this machine can serve a page under a name of that site on another port.
    return ASource.FetchSite == "same-site" && ASource.ToName && FromOwnOrigin(ASource);
  }
  // A browser without fetch metadata: its Origin and Referer say it.
  return FromOwnOrigin(ASource);
}

bool TRelayRequestCheck::FromOwnOrigin(const TSource& ASource) const {
  if (!ASource.Origin.empty() && !IsOwnOrigin(ASource.Origin)) {
    return false;
  }
  return ASource.Referer.empty() || IsOwnOrigin(ASource.Referer);
}
