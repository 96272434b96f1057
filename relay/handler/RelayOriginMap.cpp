#include "relay/handler/RelayOriginMap.h"

#include <utility>

TRelayOriginNameMap::TRelayOriginNameMap(const TRelayRequestCheck& ACheck, TRelayOrigin APage,
                                         TRelayOrigin ATarget)
    : FCheck(&ACheck), FPage(std::move(APage)), FTarget(std::move(ATarget)) {}

std::optional<std::string> TRelayOriginNameMap::Replacement(const TRelayOrigin& AOrigin) const {
  if (AOrigin.SameAs(FPage)) {
    return std::string();
  }
  if (FCheck->OriginNames() == nullptr || !FCheck->Relayed(AOrigin, FTarget)) {
    return std::nullopt;
  }
  return FCheck->OriginNames()->RelayOrigin(AOrigin);
}
