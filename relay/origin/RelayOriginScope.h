#ifndef RELAY_ORIGIN_RELAYORIGINSCOPE_H
#define RELAY_ORIGIN_RELAYORIGINSCOPE_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/origin/RelayOrigin.h"

// Which origins the relay relays besides the target: by default every origin of the target's
// site (its host's registrable domain by the Public Suffix List, any scheme and port: a page
// on app.site.test with styles on static.site.test and an API on api.site.test), plus the
// origins the user lists; or every origin. A host without a registrable domain (an IP
// address, "localhost", a name of one label, a public suffix itself) is a site of its own:
// only that host, on any port. Thread safe (nothing changes after construction).
class TRelayOriginScope {
 public:
  enum class TMode {
    omSite,  // the target's site and the listed origins
    omAll,   // every origin
  };

  explicit TRelayOriginScope(TMode AMode = TMode::omSite, std::vector<TRelayOrigin> AListed = {});

  // Whether AOrigin is relayed while ATarget is the target.
  bool Relayed(const TRelayOrigin& AOrigin, const TRelayOrigin& ATarget) const;

  TMode Mode() const { return FMode; }
  const std::vector<TRelayOrigin>& Listed() const { return FListed; }

  // The registrable domain of AHost (any letter case; a trailing dot is no part of it), in
  // lower case: "site.test" for "API.Site.Test"; nothing for a host without one (see above).
  static std::optional<std::string> RegistrableDomain(std::string_view AHost);
  // Whether AHost and AOther are of one site: the same registrable domain, or for hosts
  // without one the same host.
  static bool SameSite(std::string_view AHost, std::string_view AOther);

 private:
  TMode FMode;
  std::vector<TRelayOrigin> FListed;
};

// Reads a --relay-origin value: "http://host[:port]" or "https://host[:port]", with at most a
// "/" after it; nothing for any other text.
std::optional<TRelayOrigin> ReadListedOrigin(std::string_view AText);

#endif  // RELAY_ORIGIN_RELAYORIGINSCOPE_H
