#include "relay/origin/RelayOriginScope.h"

#include <libpsl.h>

#include <utility>

#include "platform/SysUtils.h"

namespace {

// The list as the system keeps it (Debian's publicsuffix, newer than the library's own
// copy), read once.
const psl_ctx_t* SuffixList() {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list;
}

bool IsIPv4(std::string_view AHost) {
  int dots = 0;
  for (const char c : AHost) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

TRelayOriginScope::TRelayOriginScope(TMode AMode, std::vector<TRelayOrigin> AListed)
    : FMode(AMode), FListed(std::move(AListed)) {}

std::optional<std::string> TRelayOriginScope::RegistrableDomain(std::string_view AHost) {
  std::string host = LowerCase(AHost);
  if (!host.empty() && host.back() == '.') {
    host.pop_back();
  }
  if (host.empty() || host.front() == '[' || IsIPv4(host) || SuffixList() == nullptr) {
    return std::nullopt;
  }
  const char* domain = psl_registrable_domain(SuffixList(), host.c_str());
  if (domain == nullptr) {
    return std::nullopt;
  }
  return std::string(domain);
}

bool TRelayOriginScope::SameSite(std::string_view AHost, std::string_view AOther) {
  const std::optional<std::string> domain = RegistrableDomain(AHost);
  if (!domain) {
    return SameText(AHost, AOther);
  }
  return RegistrableDomain(AOther) == domain;
}

bool TRelayOriginScope::Relayed(const TRelayOrigin& AOrigin, const TRelayOrigin& ATarget) const {
  if (FMode == TMode::omAll || AOrigin.SameAs(ATarget)) {
    return true;
  }
  for (const TRelayOrigin& listed : FListed) {
    if (AOrigin.SameAs(listed)) {
      return true;
    }
  }
  return SameSite(AOrigin.Host, ATarget.Host);
}

std::optional<TRelayOrigin> ReadListedOrigin(std::string_view AText) {
  TRelayOrigin origin;
  std::size_t end = 0;
  if (!ReadURLOrigin(AText, std::nullopt, origin, end)) {
    return std::nullopt;
  }
  const std::string_view rest = AText.substr(end);
  if (!rest.empty() && rest != "/") {
    return std::nullopt;
  }
  return origin;
}
