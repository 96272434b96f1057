#include "relay/handler/RelayIdentityPresets.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "relay/handler/RelaySettings.h"

namespace {

TEST(RelayIdentityPresets, TheDefaultComesFirstAndEachPresetIsFoundByItsUserAgent) {
  const auto presets = RelayIdentityPresets();
  ASSERT_GE(presets.size(), 4u);
  EXPECT_STREQ(presets.front().UserAgent, kDefaultUserAgent);
  std::set<std::string> names;
  std::set<std::string> agents;
  for (const TRelayIdentityPreset& preset : presets) {
    SCOPED_TRACE(preset.Name);
    EXPECT_TRUE(names.insert(preset.Name).second) << "names are told apart in the window's list";
    EXPECT_TRUE(agents.insert(preset.UserAgent).second);
    EXPECT_EQ(FindIdentityPreset(preset.UserAgent), &preset);
    // Texts that go on the wire as they are: printable ASCII, no line break.
    for (const std::string text : {preset.UserAgent, preset.AcceptLanguage}) {
      EXPECT_FALSE(text.empty());
      for (const char c : text) {
        EXPECT_TRUE(c >= ' ' && c <= '~') << text;
      }
    }
  }
  // The earlier default stays on the list, for a user who chose it.
  ASSERT_NE(FindIdentityPreset("Mozilla/5.0 (X11; FreeBSD i686) Firefox/3.6"), nullptr);
  // Only the whole text is a preset's.
  const std::string first = presets.front().UserAgent;
  EXPECT_EQ(FindIdentityPreset(first + " "), nullptr);
  EXPECT_EQ(FindIdentityPreset(first.substr(0, first.size() - 1)), nullptr);
  EXPECT_EQ(FindIdentityPreset(""), nullptr);
}

// Chrome's and Edge's presets have the reduced form those browsers send: a frozen platform
// and a major version with zeros.
TEST(RelayIdentityPresets, ChromiumPresetsHaveTheReducedForm) {
  for (const TRelayIdentityPreset& preset : RelayIdentityPresets()) {
    const std::string agent = preset.UserAgent;
    const std::size_t chrome = agent.find(" Chrome/");
    if (chrome == std::string::npos) {
      continue;
    }
    SCOPED_TRACE(preset.Name);
    EXPECT_EQ(agent.rfind("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
                          "(KHTML, like Gecko) Chrome/",
                          0),
              0u);
    const std::size_t version = chrome + 8;
    const std::size_t dot = agent.find('.', version);
    EXPECT_EQ(agent.substr(dot, 8), ".0.0.0 S");
  }
}

// The Accept-Language that reaches the target for each choice, and what the information page
// calls its source.
TEST(RelayIdentityPresets, AcceptLanguageInForceFollowsTheChoice) {
  const std::string preset = RelayIdentityPresets().front().UserAgent;
  const std::string presetLanguage = RelayIdentityPresets().front().AcceptLanguage;
  struct TCase {
    const char* Name;
    TAcceptLanguageChoice Choice;
    std::optional<std::string> Text;
    std::string UserAgent;
    std::optional<std::string> Sent;
    const char* Source;
  };
  const TCase cases[] = {
      {"preset, a preset's agent", TAcceptLanguageChoice::alPreset, std::nullopt, preset,
       presetLanguage, "the preset's"},
      {"preset, an agent of no preset", TAcceptLanguageChoice::alPreset, std::nullopt, "Own/1",
       std::nullopt, "the browser's"},
      {"browser", TAcceptLanguageChoice::alBrowser, std::nullopt, preset, std::nullopt,
       "the browser's"},
      {"set", TAcceptLanguageChoice::alSet, "da, en;q=0.1", "Own/1", "da, en;q=0.1", "set"},
      {"set over a preset", TAcceptLanguageChoice::alSet, "da", preset, "da", "set"},
      {"a text kept for set alone", TAcceptLanguageChoice::alBrowser, "da", preset, std::nullopt,
       "the browser's"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRelaySettingsStore settings;
    settings.SetUserAgent(c.UserAgent);
    settings.SetAcceptLanguageChoice(c.Choice, c.Text);
    const TAcceptLanguageInForce language = AcceptLanguageInForce(settings);
    EXPECT_EQ(language.Value, c.Sent);
    EXPECT_STREQ(AcceptLanguageSourceText(language.Source), c.Source);
  }
  // The store starts with the preset's; a text set alone makes the choice "set".
  TRelaySettingsStore settings;
  EXPECT_EQ(AcceptLanguageInForce(settings).Value, presetLanguage);
  settings.SetAcceptLanguage("da");
  EXPECT_EQ(settings.AcceptLanguageChoice(), TAcceptLanguageChoice::alSet);
  settings.SetAcceptLanguage(std::nullopt);
  EXPECT_EQ(settings.AcceptLanguageChoice(), TAcceptLanguageChoice::alPreset);
}

}  // namespace
