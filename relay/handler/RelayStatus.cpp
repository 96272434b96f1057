#include "relay/handler/RelayStatus.h"

TRelayReply RelayReplyFor(std::int32_t ATargetStatus,
                          const std::optional<std::string>& ARelayLocation) {
  if (ATargetStatus < 200 || ATargetStatus > 599) {
    return {502, TRelayReplyBody::rbErrorPage, std::nullopt};
  }
  if (ATargetStatus == 204 || ATargetStatus == 205 || ATargetStatus == 304) {
    return {ATargetStatus, TRelayReplyBody::rbNone, std::nullopt};
  }
  if (ATargetStatus < 300) {
    return {ATargetStatus, TRelayReplyBody::rbTarget, std::nullopt};
  }
  if (ATargetStatus < 400) {
    return {ATargetStatus, TRelayReplyBody::rbErrorPage, ARelayLocation};
  }
  return {ATargetStatus, TRelayReplyBody::rbErrorPage, std::nullopt};
}

TRelayReply RelayReplyFor(TRelayFetchFailure AFailure) {
  return {AFailure == TRelayFetchFailure::ffTimedOut ? 504 : 502, TRelayReplyBody::rbErrorPage,
          std::nullopt};
}
