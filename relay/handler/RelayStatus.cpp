#include "relay/handler/RelayStatus.h"

TRelayReply RelayReplyFor(std::int32_t ATargetStatus) {
  if (ATargetStatus < 200 || ATargetStatus > 599) {
    return {502, TRelayReplyBody::rbErrorPage};
  }
  if (ATargetStatus == 204 || ATargetStatus == 205 || ATargetStatus == 304) {
    return {ATargetStatus, TRelayReplyBody::rbNone};
  }
  return {ATargetStatus, TRelayReplyBody::rbTarget};
}

TRelayReply RelayReplyFor(TRelayFetchFailure AFailure) {
  return {AFailure == TRelayFetchFailure::ffTimedOut ? 504 : 502, TRelayReplyBody::rbErrorPage};
}
