// The status the browser gets: the target's own, with the body that goes with it.

#include "relay/handler/RelayStatus.h"

#include <gtest/gtest.h>

namespace {

TEST(RelayStatus, TheTargetsStatusPassesWithItsOwnBody) {
  using enum TRelayReplyBody;
  struct TCase {
    std::int32_t Target;
    std::int32_t Status;
    TRelayReplyBody Body;
  };
  const TCase cases[] = {
      {200, 200, rbTarget},
      {201, 201, rbTarget},
      {206, 206, rbTarget},
      {204, 204, rbNone},
      {205, 205, rbNone},
      {304, 304, rbNone},
      // The site's own redirects and error pages.
      {301, 301, rbTarget},
      {302, 302, rbTarget},
      {303, 303, rbTarget},
      {307, 307, rbTarget},
      {308, 308, rbTarget},
      {300, 300, rbTarget},
      {401, 401, rbTarget},
      {404, 404, rbTarget},
      {410, 410, rbTarget},
      {500, 500, rbTarget},
      {503, 503, rbTarget},
      {599, 599, rbTarget},
      // Not a final answer the relay can pass on.
      {100, 502, rbErrorPage},
      {101, 502, rbErrorPage},
      {0, 502, rbErrorPage},
      {600, 502, rbErrorPage},
      {-1, 502, rbErrorPage},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Target);
    const TRelayReply reply = RelayReplyFor(c.Target);
    EXPECT_EQ(reply.StatusCode, c.Status);
    EXPECT_EQ(reply.Body, c.Body);
  }
}

TEST(RelayStatus, AFetchWithoutAnAnswerIsABadGatewayOrATimeOut) {
  const TRelayReply noAnswer = RelayReplyFor(TRelayFetchFailure::ffNoAnswer);
  EXPECT_EQ(noAnswer.StatusCode, 502);
  EXPECT_EQ(noAnswer.Body, TRelayReplyBody::rbErrorPage);
  const TRelayReply timedOut = RelayReplyFor(TRelayFetchFailure::ffTimedOut);
  EXPECT_EQ(timedOut.StatusCode, 504);
  EXPECT_EQ(timedOut.Body, TRelayReplyBody::rbErrorPage);
}

}  // namespace
