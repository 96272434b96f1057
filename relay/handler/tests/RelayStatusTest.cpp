// The status the browser gets: the target's own, with the body and Location that go with it.

#include "relay/handler/RelayStatus.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(RelayStatus, TheTargetsStatusPassesWithItsBodyOrTheErrorPage) {
  using enum TRelayReplyBody;
  const std::optional<std::string> here = "/next";  // a Location within the target's origin
  const std::optional<std::string> away;            // none, or one of another origin
  struct TCase {
    std::int32_t Target;
    std::optional<std::string> Location;
    std::int32_t Status;
    TRelayReplyBody Body;
    std::optional<std::string> WantLocation;
  };
  const TCase cases[] = {
      {200, away, 200, rbTarget, away},
      {201, away, 201, rbTarget, away},
      {206, away, 206, rbTarget, away},
      {204, away, 204, rbNone, away},
      {205, away, 205, rbNone, away},
      {304, here, 304, rbNone, away},
      {301, here, 301, rbErrorPage, here},
      {302, here, 302, rbErrorPage, here},
      {303, here, 303, rbErrorPage, here},
      {307, here, 307, rbErrorPage, here},
      {308, here, 308, rbErrorPage, here},
      {302, away, 302, rbErrorPage, away},
      {300, away, 300, rbErrorPage, away},
      {404, here, 404, rbErrorPage, away},
      {410, away, 410, rbErrorPage, away},
      {500, away, 500, rbErrorPage, away},
      {503, away, 503, rbErrorPage, away},
      {599, away, 599, rbErrorPage, away},
      // Not a final answer the relay can pass on.
      {100, away, 502, rbErrorPage, away},
      {101, away, 502, rbErrorPage, away},
      {0, away, 502, rbErrorPage, away},
      {600, away, 502, rbErrorPage, away},
      {-1, away, 502, rbErrorPage, away},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Target);
    const TRelayReply reply = RelayReplyFor(c.Target, c.Location);
    EXPECT_EQ(reply.StatusCode, c.Status);
    EXPECT_EQ(reply.Body, c.Body);
    EXPECT_EQ(reply.Location, c.WantLocation);
  }
}

TEST(RelayStatus, AFetchWithoutAnAnswerIsABadGatewayOrATimeOut) {
  const TRelayReply noAnswer = RelayReplyFor(TRelayFetchFailure::ffNoAnswer);
  EXPECT_EQ(noAnswer.StatusCode, 502);
  EXPECT_EQ(noAnswer.Body, TRelayReplyBody::rbErrorPage);
  EXPECT_FALSE(noAnswer.Location.has_value());
  const TRelayReply timedOut = RelayReplyFor(TRelayFetchFailure::ffTimedOut);
  EXPECT_EQ(timedOut.StatusCode, 504);
  EXPECT_EQ(timedOut.Body, TRelayReplyBody::rbErrorPage);
}

}  // namespace
