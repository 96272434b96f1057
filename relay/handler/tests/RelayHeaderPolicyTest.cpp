#include "relay/handler/RelayHeaderPolicy.h"

#include <gtest/gtest.h>

#include <string>

#include "http/client/NetHTTP.h"
#include "http/messages/NetHTTPHeaderInfo.h"

namespace {

// Each row that names a record field names the one whose header line the record writes under
// the row's name: a row pointing at another field would send or pass the wrong value.
TEST(RelayHeaderPolicy, EachRowsFieldIsTheHeaderOfItsName) {
  for (const TRelayRequestHeader& header : RelayRequestHeaders()) {
    if (header.Field == nullptr) {
      continue;
    }
    TNetHTTPRequest request;
    request.*header.Field = "probe-value";
    request.ComposeHeaders();
    EXPECT_EQ(request.HeaderLines().GetHeader(header.Name), "probe-value") << header.Name;
  }
  for (const TRelayAnswerHeader& header : RelayAnswerHeaders()) {
    if (header.Field == nullptr) {
      continue;
    }
    TNetHTTPResponseInfo answer(nullptr);
    answer.*header.Field = "probe-value";
    answer.ComposeHeaders();
    EXPECT_EQ(answer.HeaderLines().GetHeader(header.Name), "probe-value") << header.Name;
  }
}

TEST(RelayHeaderPolicy, TheTargetRequestTakesOnlyWhatTheTableSays) {
  TNetHTTPRequestInfo browser;
  browser.Accept = "text/html";
  browser.AcceptEncoding = "gzip, br";
  browser.AcceptLanguage = "ru";
  browser.Referer = "http://127.0.0.1:8888/page";
  browser.Host = "127.0.0.1:8888";
  browser.UserAgent = "the browser's own";
  browser.HeaderLines().SetHeader("Content-Type", "application/x-www-form-urlencoded");

  TNetHTTPRequest sent;
  sent.Host = sent.ContentType = sent.AcceptCharSet = "stale";
  TRelayRequestValues values{"Identity/1", "http://target.test/page", true, false};
  PrepareTargetRequest(browser, values, sent);
  EXPECT_EQ(sent.UserAgent, "Identity/1");
  EXPECT_EQ(sent.Accept, "text/html");
  EXPECT_EQ(sent.AcceptCharSet, "");
  EXPECT_EQ(sent.AcceptEncoding, "gzip");  // what the relay can decode, while confined
  EXPECT_EQ(sent.AcceptLanguage, "ru");
  EXPECT_EQ(sent.Referer, "http://target.test/page");
  EXPECT_EQ(sent.Host, "");         // the client names the target
  EXPECT_EQ(sent.ContentType, "");  // a GET carries none

  values.Confined = false;
  values.Form = true;
  PrepareTargetRequest(browser, values, sent);
  EXPECT_EQ(sent.AcceptEncoding, "gzip, br");
  EXPECT_EQ(sent.ContentType, "application/x-www-form-urlencoded");
}

TEST(RelayHeaderPolicy, TheAnswerKeepsItsCodingAndLengthOnlyWhenItsBodyPassesUnchanged) {
  TNetHTTPResponse target;
  target.Server = "site/1";
  target.ContentType = "text/html";
  target.ContentEncoding = "gzip";
  target.Location = "http://target.test/elsewhere";
  struct TCase {
    const char* Name;
    TRelayAnswerValues Values;
    std::string ContentType, ContentEncoding;
    std::int64_t ContentLength;
  };
  const TCase cases[] = {
      {"unchanged", {false, true, 120, ""}, "text/html", "gzip", 120},
      {"rewritten", {true, true, 120, ""}, "text/html", "", -1},
      {"without body", {false, false, 120, ""}, "", "", -1},
  };
  for (const TCase& c : cases) {
    TNetHTTPResponseInfo reply(nullptr);
    PassAnswerHeaders(target, c.Values, reply);
    EXPECT_EQ(reply.Server, "site/1") << c.Name;
    EXPECT_EQ(reply.ContentType, c.ContentType) << c.Name;
    EXPECT_EQ(reply.ContentEncoding, c.ContentEncoding) << c.Name;
    EXPECT_EQ(reply.ContentLength(), c.ContentLength) << c.Name;
    EXPECT_EQ(reply.Location, "") << c.Name;  // only the Location put onto the relay
  }
}

}  // namespace
