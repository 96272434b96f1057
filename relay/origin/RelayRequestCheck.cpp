#include "relay/origin/RelayRequestCheck.h"

#include "platform/SysUtils.h"

TRelayRequestCheck::TRelayRequestCheck(const std::string& ABindAddress, std::int32_t APort,
                                       const std::vector<std::string>& AAllowedHosts)
    : FPort(APort) {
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

bool TRelayRequestCheck::HostAccepted(std::string_view AHost) const {
  if (AHost.empty()) {
    return true;
  }
  // Read as the authority of an http URL, so that the host and port rules are those of the
  // Origin check.
  const std::string url = "http://" + std::string(AHost);
  TRelayOrigin origin;
  std::size_t end = 0;
  return ReadURLOrigin(url, std::nullopt, origin, end) && end == url.size() &&
         IsName(origin.Host) && origin.Port == FPort;
}

bool TRelayRequestCheck::ReadOwnOrigin(std::string_view AURL, std::size_t& VEnd) const {
  TRelayOrigin origin;
  return ReadURLOrigin(AURL, std::nullopt, origin, VEnd) && !origin.Secure && IsName(origin.Host) &&
         origin.Port == FPort;
}

bool TRelayRequestCheck::IsOwnOrigin(std::string_view AURL) const {
  std::size_t end = 0;
  return ReadOwnOrigin(AURL, end);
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
  if (!AReferer.empty() && ReadOwnOrigin(AReferer, end)) {
    // The path and query; a fragment never travels in a Referer.
    std::string_view rest = AReferer.substr(end);
    rest = rest.substr(0, rest.find('#'));
    return ATarget.Text() + (rest.starts_with('/') ? "" : "/") + std::string(rest);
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
    return ASource.FetchSite == "same-origin" || ASource.FetchSite == "none" || navigation;
  }
  // A browser without fetch metadata: its Origin and Referer say it.
  if (!ASource.Origin.empty() && !IsOwnOrigin(ASource.Origin)) {
    return false;
  }
  return ASource.Referer.empty() || IsOwnOrigin(ASource.Referer);
}
