#ifndef RELAY_CONFINE_RELAYURLMAP_H
#define RELAY_CONFINE_RELAYURLMAP_H

#include <cstddef>
#include <optional>
#include <string>

#include "relay/origin/RelayOrigin.h"

// Where the absolute URLs of relayed origins go in what the relay passes to the browser: for
// an origin a page may name, the text that replaces its "scheme://host[:port]" ("" for the
// origin the page itself is served as, so its URLs become root-relative; for another relayed
// origin its relay address, e.g. "http://static.site.test.x1.localhost:8888"); nothing for an
// origin that is not relayed (its URLs stay as written, and the policy blocks them).
class TRelayURLMap {
 public:
  // No host of the web is longer: a name has at most 253 characters, plus a root dot.
  static constexpr std::size_t MaxHostLength = 254;

  TRelayURLMap() = default;
  virtual ~TRelayURLMap() = default;
  TRelayURLMap(const TRelayURLMap&) = delete;
  TRelayURLMap& operator=(const TRelayURLMap&) = delete;

  virtual std::optional<std::string> Replacement(const TRelayOrigin& AOrigin) const = 0;

  // The length of the longest host (as a URL writes it, an IPv6 address with its brackets)
  // for which Replacement has a value. The rewriter reads no longer host, and holds back at
  // most this and a constant between two reads; a map that knows its hosts says so here.
  virtual std::size_t LongestHost() const { return MaxHostLength; }
};

// Today's map: ATarget → "" and nothing else.
class TRelaySingleOriginMap final : public TRelayURLMap {
 public:
  explicit TRelaySingleOriginMap(TRelayOrigin ATarget);

  std::optional<std::string> Replacement(const TRelayOrigin& AOrigin) const override;
  std::size_t LongestHost() const override { return FTarget.Host.size(); }

 private:
  TRelayOrigin FTarget;
};

#endif  // RELAY_CONFINE_RELAYURLMAP_H
