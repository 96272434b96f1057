#ifndef RELAY_ORIGIN_RELAYREQUESTCHECK_H
#define RELAY_ORIGIN_RELAYREQUESTCHECK_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/origin/RelayOrigin.h"
#include "relay/origin/RelayOriginNames.h"
#include "relay/origin/RelayOriginScope.h"

// What a request's Host names (see TRelayRequestCheck::ReadHost).
enum class TRelayHostKind {
  hkForeign,  // not the relay: a name or port of another, or a name of an origin not relayed
  hkPlain,    // one of the relay's plain names ("127.0.0.1:8888", "localhost:8888", ...)
  hkName,     // the current identity's name of a relayed origin
  hkEarlier,  // another identity's name (an earlier one, or one of an earlier start) of a
              // relayed origin
};
struct TRelayHost {
  TRelayHostKind Kind = TRelayHostKind::hkForeign;
  TRelayOrigin Origin;    // hkName, hkEarlier: the origin the name stands for
  bool Loopback = false;  // hkPlain: "127.0.0.1", "localhost" or "[::1]", or no Host
};

// What the relay asks of a request before it serves it, and the Referer it sends on.
//
// Any page a browser shows can send requests to a relay on the loopback address: a page of a
// name that its owner points at 127.0.0.1 (DNS rebinding) could read relayed pages, and any
// site could post forms through the relay with the user's session on the target. So the relay
// serves a request only when its Host names the relay, and an unsafe request (a POST) only
// when it comes from the relay's own pages.
//
// The relay's names: with the loopback address 127.0.0.1 (or every address, 0.0.0.0) as its
// bind address, "127.0.0.1", "localhost" and "[::1]"; with any other bind address, that
// address; in both cases the names given besides (--allow-host). Any letter case. These are
// the relay's plain names. With origin names (a loopback relay's, see TRelayOriginNames), the
// current identity's name of each relayed origin names the relay too. The relay's own
// origins are http with one of its plain names, or one of the current identity's names, and
// its port; the current identity's names are one site. Thread safe (nothing changes after
// construction).
class TRelayRequestCheck {
 public:
  // ANames: the current identity's origin names with APort, or none (no origin names);
  // AScope: the origins relayed besides the target, whose names name the relay too (none:
  // the target's alone).
  TRelayRequestCheck(const std::string& ABindAddress, std::int32_t APort,
                     const std::vector<std::string>& AAllowedHosts = {},
                     std::shared_ptr<const TRelayOriginNames> ANames = nullptr,
                     std::shared_ptr<const TRelayOriginScope> AScope = nullptr);

  // What AHost, the value of a request's Host header ("name" or "name:port"; no port is port
  // 80), names, with ATarget the origin the relay relays (none: no origin name is the
  // relay's). A request without Host (AHost empty) names the relay's plain address.
  TRelayHost ReadHost(std::string_view AHost, const std::optional<TRelayOrigin>& ATarget) const;
  // Whether AHost names the relay with its port now: one of its plain names, or the current
  // identity's name of a relayed origin (ReadHost gives hkPlain or hkName).
  bool HostAccepted(std::string_view AHost,
                    const std::optional<TRelayOrigin>& ATarget = std::nullopt) const;

  // Whether AURL (an Origin value, or a URL such as a Referer) is of one of the relay's own
  // origins. "null" is not.
  bool IsOwnOrigin(std::string_view AURL) const;
  // The origin that AURL, of one of the relay's own origins, stands for: the one its name
  // stands for, or ATarget for a plain name; nothing for any other URL.
  std::optional<TRelayOrigin> RealOrigin(std::string_view AURL, const TRelayOrigin& ATarget) const;

  // The current identity's origin names; nullptr without. The scope of the origins relayed
  // besides the target; nullptr: none.
  const TRelayOriginNames* OriginNames() const { return FOriginNames.get(); }
  const TRelayOriginScope* Scope() const { return FScope.get(); }
  // Whether AOrigin is relayed while ATarget is the target: ATarget itself, or an origin of
  // the scope; none while there is no target.
  bool Relayed(const TRelayOrigin& AOrigin, const std::optional<TRelayOrigin>& ATarget) const;

  // Whether a request with the method AMethod may go on: GET, HEAD, OPTIONS and TRACE always;
  // any other method only when its Origin, or with no Origin its Referer, names the relay's
  // own origin, or when it carries neither. An empty value is a header not sent.
  bool SourceAccepted(std::string_view AMethod, std::string_view AOrigin,
                      std::string_view AReferer) const;

  // Where a request says it comes from: its method, its Origin (and how many Origin headers it
  // has), its Referer and its fetch metadata (the Sec-Fetch-Site, -Mode and -Dest values). An
  // empty value is a header not sent.
  struct TSource {
    std::string Method;
    std::string Origin;
    std::int32_t OriginCount = 0;
    std::string Referer;
    std::string FetchSite;
    std::string FetchMode;
    std::string FetchDest;
    bool ToName = false;  // the request's Host is the current identity's name of an origin
  };
  // Whether a request that ASource describes is the relay's own pages' (or the user's) and
  // may go on, whatever its method: never with more than one Origin; an unsafe one only as
  // SourceAccepted says; and any other page's request is refused unless it is a top-level
  // navigation (mode "navigate", destination "document"), which a user may make from
  // anywhere. Another page's request is one whose Sec-Fetch-Site is neither "same-origin" nor
  // "none" (the user's own: typed, a bookmark), nor "same-site" to an origin name with an
  // Origin and Referer (those sent) of the relay's own; or, from a browser that sends no
  // fetch metadata, one whose Origin or Referer names another origin than the relay's.
  bool RequestAccepted(const TSource& ASource) const;

  // The Referer to send to ATarget for a browser's Referer AReferer: one of the relay's own
  // origins becomes the origin it stands for (RealOrigin) with the same path and query; any other
  // is left out ("") when links are confined to the relay, and sent unchanged when they are not.
  std::string TargetReferer(std::string_view AReferer, const TRelayOrigin& ATarget,
                            bool AConfined) const;

  std::int32_t Port() const { return FPort; }
  const std::vector<std::string>& Names() const { return FNames; }

 private:
  bool IsName(std::string_view AHost) const;
  // The relay's origin begins AURL; VEnd is where its path begins, and VName the origin that
  // its name stands for (none for a plain name).
  bool ReadOwnOrigin(std::string_view AURL, std::size_t& VEnd,
                     std::optional<TRelayOrigin>& VName) const;
  // Whether the Origin and the Referer of ASource, those sent, are of the relay's own origins.
  bool FromOwnOrigin(const TSource& ASource) const;

  std::int32_t FPort;
  std::vector<std::string> FNames;
  std::shared_ptr<const TRelayOriginNames> FOriginNames;
  std::shared_ptr<const TRelayOriginScope> FScope;
};

#endif  // RELAY_ORIGIN_RELAYREQUESTCHECK_H
