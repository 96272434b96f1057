#include "relay/confine/RelayURLMap.h"

#include <utility>

TRelaySingleOriginMap::TRelaySingleOriginMap(TRelayOrigin ATarget) : FTarget(std::move(ATarget)) {}

std::optional<std::string> TRelaySingleOriginMap::Replacement(const TRelayOrigin& AOrigin) const {
  if (AOrigin.SameAs(FTarget)) {
    return std::string();
  }
  return std::nullopt;
}
