#include "relay/window/WindowLanguage.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <map>
#include <memory>
#include <string>

#include "relay/window/RelayWindow.h"
#include "relay/window/tests/WindowTestSupport.h"

namespace {

std::string Utf8(const QString& AText) {
  return AText.toUtf8().toStdString();
}

TEST(WindowLanguage, TheOptionWinsThenTheEnvironmentAsksRussianForNoLanguage) {
  using TEnvironment = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::optional<TWindowLanguage> chosen;
    TEnvironment environment;
    TWindowLanguage want;
  };
  const auto ru = TWindowLanguage::wlRussian;
  const auto en = TWindowLanguage::wlEnglish;
  const Case cases[] = {
      {"nothing set", std::nullopt, {}, ru},
      {"C", std::nullopt, {{"LANG", "C"}}, ru},
      {"POSIX", std::nullopt, {{"LC_ALL", "POSIX"}}, ru},
      {"C.UTF-8", std::nullopt, {{"LANG", "C.UTF-8"}}, ru},
      {"empty values are not set", std::nullopt, {{"LC_ALL", ""}, {"LANG", "en_GB.UTF-8"}}, en},
      {"a Russian desktop", std::nullopt, {{"LANG", "ru_RU.UTF-8"}}, ru},
      {"Russian of another country", std::nullopt, {{"LANG", "ru_UA"}}, ru},
      {"an English desktop", std::nullopt, {{"LANG", "en_US.UTF-8"}}, en},
      {"any other language", std::nullopt, {{"LANG", "de_DE.UTF-8"}}, en},
      {"a language that begins like Russian", std::nullopt, {{"LANG", "rue_UA"}}, en},
      {"LC_ALL over LANG", std::nullopt, {{"LC_ALL", "ru_RU.UTF-8"}, {"LANG", "en_US"}}, ru},
      {"LC_MESSAGES over LANG", std::nullopt, {{"LC_MESSAGES", "en_US"}, {"LANG", "ru_RU"}}, en},
      {"LC_ALL over LC_MESSAGES", std::nullopt, {{"LC_ALL", "en_US"}, {"LC_MESSAGES", "ru"}}, en},
      {"LANGUAGE over the locale",
       std::nullopt,
       {{"LANGUAGE", "ru:en"}, {"LANG", "en_US.UTF-8"}},
       ru},
      {"LANGUAGE's first entry", std::nullopt, {{"LANGUAGE", "en:ru"}, {"LANG", "ru_RU"}}, en},
      {"LANGUAGE is not read with the C locale", std::nullopt, {{"LANGUAGE", "en"}}, ru},
      {"--lang en over a Russian desktop", en, {{"LANG", "ru_RU.UTF-8"}}, en},
      {"--lang ru over an English desktop", ru, {{"LANGUAGE", "en"}, {"LANG", "en_US"}}, ru},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto variable = [&tc](const char* AName) -> const char* {
      const auto found = tc.environment.find(AName);
      return found != tc.environment.end() ? found->second.c_str() : nullptr;
    };
    EXPECT_EQ(ChooseWindowLanguage(tc.chosen, variable), tc.want);
  }
  EXPECT_EQ(ReadWindowLanguage("ru"), TWindowLanguage::wlRussian);
  EXPECT_EQ(ReadWindowLanguage("en"), TWindowLanguage::wlEnglish);
  for (const char* other : {"", "RU", "de", "en_US", "english"}) {
    EXPECT_FALSE(ReadWindowLanguage(other)) << other;
  }
}

// --lang takes ru or en, on the command line and in a settings file's "lang" alike; the
// environment decides without it.
TEST(WindowLanguage, LangTakesRuOrEn) {
  EXPECT_EQ(ParseRelayOptions({}, nullptr).Language, "");
  EXPECT_EQ(ParseRelayOptions({"--lang", "en"}, nullptr).Language, "en");
  EXPECT_EQ(ParseRelayOptions({"--lang=ru"}, nullptr).Language, "ru");
  for (const char* bad : {"", "de", "EN", "ru_RU"}) {
    SCOPED_TRACE(bad);
    try {
      ParseRelayOptions({"--lang", bad}, nullptr);
      ADD_FAILURE() << "taken";
    } catch (const EUsageError& E) {
      EXPECT_EQ(std::string(E.what()), "--lang: '" + std::string(bad) + "' is not one of ru, en");
    }
  }
  EXPECT_EQ(ReadWindowLanguage(ParseRelayOptions({"--lang", "en"}, nullptr).Language),
            TWindowLanguage::wlEnglish);
  EXPECT_NE(RelayUsage().find("--lang ru|en"), std::string::npos);
}

// Each test makes its windows in the language it installs; the window tests after it get
// the Russian texts back.
class WindowLanguageTest : public ::testing::Test {
 protected:
  void TearDown() override { InstallWindowLanguage(TWindowLanguage::wlRussian); }
};

TEST_F(WindowLanguageTest, TheWindowSpeaksTheLanguageInstalledWhenItIsMade) {
  struct Case {
    TWindowLanguage language;
    const char* socksGroup;
    const char* serverGroup;
    const char* serverSwitch;
    const char* portMessage;
    const char* title;
  };
  const Case cases[] = {
      {TWindowLanguage::wlRussian, " Настройки socks-прокси: ", " Настройки веб-сервера: ",
       "запу&стить веб-сервер на порту:", "Порт веб-сервера «8o» — не число от 1 до 65535.",
       "Пример веб-сервера анонимайзера"},
      {TWindowLanguage::wlEnglish,
       " SOCKS proxy settings: ", " Web server settings: ", "&start the web server on port:",
       "The web server port \"8o\" is not a number from 1 to 65535.",
       "Anonymizer web server example"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.title);
    ASSERT_TRUE(InstallWindowLanguage(tc.language));
    EXPECT_EQ(WindowLanguage(), tc.language);
    TRelayWindow window;
    EXPECT_EQ(Utf8(window.SocksGroup->title()), tc.socksGroup);
    EXPECT_EQ(Utf8(window.ServerGroup->title()), tc.serverGroup);
    EXPECT_EQ(Utf8(window.ServerSwitch->text()), tc.serverSwitch);
    EXPECT_EQ(Utf8(window.windowTitle()), tc.title);
    // The pages that the relay makes keep the relay's own caption in every language.
    EXPECT_EQ(window.Caption(), kDefaultCaption);

    window.LocalPortEdit->setText(QStringLiteral("8o"));
    TBoxCloser closer;
    window.ServerSwitch->setChecked(true);
    ASSERT_TRUE(closer.Box().Seen);
    EXPECT_EQ(closer.Box().Text, tc.portMessage);
    // The box's caption is the relay's error caption in either language.
    EXPECT_EQ(closer.Box().Title, kActiveErrorCaption);
  }
}

TEST_F(WindowLanguageTest, EveryTextHasItsEnglishTranslation) {
  // A text of the Russian window that the English one still shows is one that the
  // translation misses (the few that read the same in both are listed).
  TRelayWindow russian;
  ASSERT_TRUE(InstallWindowLanguage(TWindowLanguage::wlEnglish));
  TRelayWindow english;
  const auto texts = [](const TRelayWindow& AWindow) {
    std::vector<std::pair<std::string, QString>> all;
    for (const QWidget* widget : AWindow.findChildren<QWidget*>()) {
      const std::string name = Utf8(widget->objectName());
      if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        all.emplace_back(name, label->text());
      } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        all.emplace_back(name, button->text());
      } else if (const auto* group = qobject_cast<const QGroupBox*>(widget)) {
        all.emplace_back(name, group->title());
      }
      if (!widget->toolTip().isEmpty()) {
        all.emplace_back(name + " hint", widget->toolTip());
      }
      if (!widget->accessibleName().isEmpty()) {
        all.emplace_back(name + " name", widget->accessibleName());
      }
    }
    return all;
  };
  const auto before = texts(russian);
  const auto after = texts(english);
  ASSERT_EQ(before.size(), after.size());
  const std::vector<QString> same = {QStringLiteral(":"), QStringLiteral("->"),
                                     QStringLiteral("OFF"), QString()};
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i].first);
    if (std::find(same.begin(), same.end(), before[i].second) == same.end() &&
        !before[i].second.startsWith(QStringLiteral("<"))) {
      EXPECT_NE(before[i].second, after[i].second) << Utf8(before[i].second);
    }
  }
}

}  // namespace
