#ifndef RELAY_HANDLER_RELAYORIGINMAP_H
#define RELAY_HANDLER_RELAYORIGINMAP_H

#include <optional>
#include <string>

#include "relay/confine/RelayURLMap.h"
#include "relay/origin/RelayOrigin.h"
#include "relay/origin/RelayRequestCheck.h"

// Where the URLs in a page of APage go while the relay serves origin names: the page's own
// origin's become paths (""), every other relayed origin's (the target's, and those of the
// check's scope) go to its name of the current identity, and an origin that is not relayed
// stays as written (the policy blocks it). ACheck must have origin names and outlive the map.
class TRelayOriginNameMap final : public TRelayURLMap {
 public:
  TRelayOriginNameMap(const TRelayRequestCheck& ACheck, TRelayOrigin APage, TRelayOrigin ATarget);

  std::optional<std::string> Replacement(const TRelayOrigin& AOrigin) const override;

 private:
  const TRelayRequestCheck* FCheck;
  TRelayOrigin FPage;
  TRelayOrigin FTarget;
};

#endif  // RELAY_HANDLER_RELAYORIGINMAP_H
