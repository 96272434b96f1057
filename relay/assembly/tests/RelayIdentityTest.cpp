// The identity the relay shows the target on the wire: the Accept-Language of each choice,
// and the line of the information page that says which one goes and why.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/client/tests/ScriptedTarget.h"
#include "relay/assembly/tests/RelayEndToEndSupport.h"
#include "relay/handler/RelayIdentityPresets.h"

namespace {

// The value of the header AName in a request head, or none.
std::optional<std::string> HeaderOf(const std::string& AHead, const std::string& AName) {
  const std::string key = "\r\n" + AName + ": ";
  const std::size_t at = AHead.find(key);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  const std::size_t start = at + key.size();
  return AHead.substr(start, AHead.find("\r\n", start) - start);
}

TEST(RelayIdentity, TheAcceptLanguageOfEachChoiceReachesTheTargetAndThePageSaysWhy) {
  const TRelayIdentityPreset& chrome = RelayIdentityPresets().front();
  const TRelayIdentityPreset& earlier =
      *FindIdentityPreset("Mozilla/5.0 (X11; FreeBSD i686) Firefox/3.6");
  struct TCase {
    const char* Name;
    TAcceptLanguageChoice Choice;
    std::optional<std::string> Text;
    std::string UserAgent;
    std::optional<std::string> Browsers;  // the browser's Accept-Language, if it sends one
    std::optional<std::string> Sent;      // what the target gets
    std::string Why;                      // the information page's reason, as HTML
  };
  const TCase cases[] = {
      {"preset: the default's", TAcceptLanguageChoice::alPreset, std::nullopt, chrome.UserAgent,
       "ru", chrome.AcceptLanguage, "the preset&#39;s"},
      {"preset: the earlier default's", TAcceptLanguageChoice::alPreset, std::nullopt,
       earlier.UserAgent, std::nullopt, earlier.AcceptLanguage, "the preset&#39;s"},
      {"preset: an agent of no preset", TAcceptLanguageChoice::alPreset, std::nullopt, "Own/1",
       "ru", "ru", "the browser&#39;s"},
      {"browser", TAcceptLanguageChoice::alBrowser, std::nullopt, chrome.UserAgent, "ru", "ru",
       "the browser&#39;s"},
      {"browser, which sends none", TAcceptLanguageChoice::alBrowser, std::nullopt,
       chrome.UserAgent, std::nullopt, std::nullopt, "the browser&#39;s"},
      {"set", TAcceptLanguageChoice::alSet, "da, en;q=0.5", chrome.UserAgent, "ru", "da, en;q=0.5",
       "set"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedTarget target([](const std::string&, int) { return Page("ok"); });
    TRunningRelay relay(target.Port());
    relay.Settings.SetUserAgent(c.UserAgent);
    relay.Settings.SetAcceptLanguageChoice(c.Choice, c.Text);
    ASSERT_TRUE(relay.Start());
    const std::string request = "GET /p HTTP/1.1\r\nHost: " + relay.HostHeader() + "\r\n" +
                                (c.Browsers ? "Accept-Language: " + *c.Browsers + "\r\n" : "") +
                                "\r\n";
    EXPECT_EQ(BodyOf(RawExchange(relay.Relay.ListeningPort(), Closing(request))), "ok");
    const auto requests = target.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(HeaderOf(requests[0], "Accept-Language"), c.Sent) << requests[0];
    EXPECT_EQ(HeaderOf(requests[0], "User-Agent"), c.UserAgent);

    relay.Settings.SetRelayMode(false);
    const std::string page = BodyOf(RawExchange(relay.Relay.ListeningPort(), Closing(request)));
    EXPECT_NE(page.find("<i>Accept-Language sent</i>: \"<code>" + c.Sent.value_or("") +
                        "</code>\" (" + c.Why + ")<br>"),
              std::string::npos)
        << page;
    EXPECT_EQ(target.Requests().size(), 1u);  // the page asked the target nothing
  }
}

}  // namespace
