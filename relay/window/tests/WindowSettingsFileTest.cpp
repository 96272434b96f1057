// The User-Agent's presets and the settings files that the window opens and saves.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>
#include <string>
#include <utility>
#include <vector>

#include "relay/cli/RelayConfigFile.h"
#include "relay/handler/RelayIdentityPresets.h"
#include "relay/window/RelayWindow.h"
#include "relay/window/tests/WindowTestSupport.h"
#include "tests/support/ExternalServer.h"

namespace {

std::string Utf8(const QString& AText) {
  return AText.toUtf8().toStdString();
}

QString Q(const std::string& AText) {
  return QString::fromStdString(AText);
}

using TPairs = std::vector<std::pair<std::string, std::string>>;

TPairs NamesAndValues(const std::vector<TRelayConfigSetting>& ASettings) {
  TPairs pairs;
  for (const TRelayConfigSetting& setting : ASettings) {
    pairs.emplace_back(setting.Name, setting.Value);
  }
  return pairs;
}

// The list shows each preset by name, the default first; choosing one sends its User-Agent
// (and, by default, its Accept-Language); a text typed is sent as typed.
TEST(WindowPresets, TheListNamesThePresetsAndAChoiceSendsItsUserAgent) {
  TRelayWindow window;
  const auto presets = RelayIdentityPresets();
  ASSERT_EQ(window.UserAgentCombo->count(), static_cast<int>(presets.size()));
  ASSERT_GE(presets.size(), 2u);
  for (int i = 0; i < window.UserAgentCombo->count(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Utf8(window.UserAgentCombo->itemText(i)), presets[i].Name);
    EXPECT_EQ(Utf8(window.UserAgentCombo->itemData(i).toString()), presets[i].UserAgent);
  }
  EXPECT_TRUE(window.UserAgentCombo->isEditable());
  EXPECT_EQ(window.UserAgent(), presets[0].UserAgent);

  // Down in the list chooses the next preset, as the user would.
  window.UserAgentCombo->setCurrentIndex(0);
  window.UserAgentCombo->setFocus();
  for (std::size_t i = 1; i < presets.size(); ++i) {
    SCOPED_TRACE(presets[i].Name);
    QTest::keyClick(window.UserAgentCombo, Qt::Key_Down);
    EXPECT_EQ(Utf8(window.UserAgentEdit->text()), presets[i].UserAgent);
    EXPECT_EQ(window.UserAgent(), presets[i].UserAgent);
    const TAcceptLanguageInForce language = AcceptLanguageInForce(window);
    EXPECT_EQ(language.Value, std::optional<std::string>(presets[i].AcceptLanguage));
  }
  // A preset's name typed and confirmed chooses that preset; any other text is sent as
  // typed, never completed to a preset's name (which "Chr" begins), and the list keeps its
  // presets.
  const std::pair<std::string, std::string> typed[] = {
      {presets[1].Name, presets[1].UserAgent},
      {"Chrome/1.0", "Chrome/1.0"},
      {"Custom-Agent/1.0", "Custom-Agent/1.0"},
  };
  for (const auto& [text, sent] : typed) {
    SCOPED_TRACE(text);
    window.UserAgentEdit->clear();
    QTest::keyClicks(window.UserAgentEdit, QString::fromStdString(text));
    QTest::keyClick(window.UserAgentEdit, Qt::Key_Return);
    EXPECT_EQ(window.UserAgent(), sent);
    EXPECT_EQ(window.UserAgentCombo->count(), static_cast<int>(presets.size()));
  }
  // A User-Agent of no preset: the browser's Accept-Language passes.
  EXPECT_EQ(AcceptLanguageInForce(window).Source, TAcceptLanguageChoice::alBrowser);
}

class WindowSettingsFileTest : public ::testing::Test {
 protected:
  TTempDir Folder;
  TRelayWindow Window;
};

// A file opened puts every setting in its field (what it leaves out gets its initial value),
// and the settings that have no field go to the relay; saved, the fields make the same file.
TEST_F(WindowSettingsFileTest, OpenPutsTheSettingsInTheFieldsAndSaveWritesThemBack) {
  const std::string authorities = Folder.WriteFile("ca.pem", "authorities\n");
  const TPairs wanted = {
      {"target-host", "https://site.test"},
      {"target-port", "8443"},
      {"info", ""},
      {"user-agent", "Custom-Agent/2 (= # kept)"},
      {"accept-language", "de-DE,de;q=0.8"},
      {"port", "18080"},
      {"clients", "9"},
      {"ca-file", authorities},
      {"no-confine", ""},
      {"socks", "5"},
      {"socks-host", "127.0.0.9"},
      {"socks-port", "1085"},
      {"socks-user", "alice"},
      {"socks-password", "secret"},
      {"bind", "127.0.0.2"},
      {"max-connections", "77"},
      {"allow-host", "relay.test"},
      {"allow-host", "relay2.test"},
  };
  std::string text = "# settings\n";
  for (const auto& [name, value] : wanted) {
    text.append(name).append(" = ").append(value).append("\n");
  }
  const std::string path = Folder.WriteFile("in.conf", text);
  Window.TargetHostEdit->setText(QStringLiteral("typed.test"));
  ASSERT_EQ(Utf8(Window.OpenSettingsFile(Q(path))), "");

  struct Field {
    const char* name;
    QString shown;
    const char* want;
  };
  const Field fields[] = {
      {"target host", Window.TargetHostEdit->text(), "https://site.test"},
      {"target port", Window.TargetPortEdit->text(), "8443"},
      {"user agent", Window.UserAgentEdit->text(), "Custom-Agent/2 (= # kept)"},
      {"local port", Window.LocalPortEdit->text(), "18080"},
      {"ca file", Window.CAFileEdit->text(), authorities.c_str()},
      {"proxy", Window.SocksVersionCombo->currentText(), "socks 5"},
      {"proxy host", Window.SocksHostEdit->text(), "127.0.0.9"},
      {"proxy port", Window.SocksPortEdit->text(), "1085"},
      {"proxy user", Window.SocksUserEdit->text(), "alice"},
      {"proxy password", Window.SocksPasswordEdit->text(), "secret"},
  };
  for (const Field& field : fields) {
    SCOPED_TRACE(field.name);
    EXPECT_EQ(Utf8(field.shown), field.want);
  }
  EXPECT_FALSE(Window.RelayModeCheck->isChecked());
  EXPECT_FALSE(Window.ConfineLinksCheck->isChecked());
  EXPECT_TRUE(Window.SocksAuthCheck->isChecked());
  EXPECT_EQ(Window.ClientCountSpin->value(), 9);
  EXPECT_EQ(Window.TargetHost(), "https://site.test");
  EXPECT_EQ(Window.AcceptLanguage(), std::optional<std::string>("de-DE,de;q=0.8"));
  EXPECT_EQ(Window.AcceptLanguageChoice(), TAcceptLanguageChoice::alSet);
  EXPECT_EQ(Window.Assembly().BindAddress(), "127.0.0.2");
  EXPECT_EQ(Window.Assembly().MaxConnections, 77);
  EXPECT_EQ(Window.Assembly().AllowedHosts,
            (std::vector<std::string>{"relay.test", "relay2.test"}));

  const std::string saved = Folder.Path() + "/out.conf";
  ASSERT_EQ(Utf8(Window.SaveSettingsFile(Q(saved))), "");
  EXPECT_EQ(NamesAndValues(ReadRelayConfigFile(saved)), wanted);
  // Readable by its owner alone: it holds the proxy's password.
  EXPECT_EQ(QFileInfo(Q(saved)).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

  // A file that gives little: the rest of the fields get their initial values.
  const std::string little = Folder.WriteFile("little.conf", "port = 18081\n");
  ASSERT_EQ(Utf8(Window.OpenSettingsFile(Q(little))), "");
  const TRelayOptions initial;
  EXPECT_EQ(Utf8(Window.LocalPortEdit->text()), "18081");
  EXPECT_EQ(Utf8(Window.TargetHostEdit->text()), initial.TargetHost);
  EXPECT_EQ(Utf8(Window.UserAgentEdit->text()), initial.UserAgent);
  EXPECT_TRUE(Window.RelayModeCheck->isChecked());
  EXPECT_TRUE(Window.ConfineLinksCheck->isChecked());
  EXPECT_EQ(Window.SocksVersionCombo->currentIndex(), 0);
  EXPECT_TRUE(Window.CAFileEdit->text().isEmpty());
  EXPECT_EQ(Window.Assembly().BindAddress(), "127.0.0.1");
  EXPECT_EQ(Window.AcceptLanguageChoice(), TAcceptLanguageChoice::alPreset);
  ASSERT_EQ(Utf8(Window.SaveSettingsFile(Q(saved))), "");
  EXPECT_EQ(NamesAndValues(ReadRelayConfigFile(saved)),
            (TPairs{{"target-host", initial.TargetHost},
                    {"target-port", initial.TargetPort},
                    {"user-agent", initial.UserAgent},
                    {"port", "18081"},
                    {"clients", std::to_string(initial.Clients)}}));
}

// A file that cannot be used changes no field; a field that holds a bad value writes no file.
TEST_F(WindowSettingsFileTest, AFaultyFileOrFieldChangesNothingAndSaysWhy) {
  Window.TargetHostEdit->setText(QStringLiteral("kept.test"));
  struct Case {
    const char* name;
    std::string content;
    std::string says;  // what the message begins with, after the file's path
  };
  const Case cases[] = {
      {"no such setting", "port = 18080\ncolour = red\n", ":2: 'colour' is no setting"},
      {"a line without =", "port\n", ":1: 'port' is no \"name = value\" line"},
      {"a bad value", "port = 8o\n", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = Folder.WriteFile(std::string(tc.name) + ".conf", tc.content);
    const std::string failure = Utf8(Window.OpenSettingsFile(Q(path)));
    EXPECT_FALSE(failure.empty());
    if (!tc.says.empty()) {
      EXPECT_EQ(failure.rfind(path + tc.says, 0), 0u) << failure;
    }
    EXPECT_EQ(Utf8(Window.TargetHostEdit->text()), "kept.test");
    EXPECT_EQ(Window.LocalPortEdit->text(), QStringLiteral("8888"));
  }
  EXPECT_FALSE(Window.OpenSettingsFile(Q(Folder.Path() + "/missing.conf")).isEmpty());

  // Saving: a field with a bad value, or a folder that is not there, writes nothing.
  const std::string saved = Folder.Path() + "/out.conf";
  Window.TargetPortEdit->setText(QStringLiteral("80000"));
  EXPECT_EQ(Utf8(Window.SaveSettingsFile(Q(saved))), "Порт цели «80000» — не число от 1 до 65535.");
  EXPECT_EQ(FieldColour(Window.TargetPortEdit), QColor(255, 0, 0));
  EXPECT_FALSE(QFileInfo::exists(Q(saved)));
  Window.TargetPortEdit->setText(QStringLiteral("80"));
  Window.SocksVersionCombo->setCurrentIndex(1);
  Window.SocksPortEdit->setText(QStringLiteral("x"));
  EXPECT_EQ(Utf8(Window.SaveSettingsFile(Q(saved))), "Порт прокси «x» — не число от 1 до 65535.");
  EXPECT_FALSE(QFileInfo::exists(Q(saved)));
  Window.SocksVersionCombo->setCurrentIndex(0);
  EXPECT_FALSE(Window.SaveSettingsFile(Q(Folder.Path() + "/no/such/folder.conf")).isEmpty());
  ASSERT_EQ(Utf8(Window.SaveSettingsFile(Q(saved))), "");
  EXPECT_TRUE(QFileInfo::exists(Q(saved)));
}

// While the server runs, a file would change what it uses: opening waits for the stop.
TEST_F(WindowSettingsFileTest, NoFileOpensWhileTheServerRuns) {
  const std::string path = Folder.WriteFile("in.conf", "target-host = other.test\n");
  Window.RelayModeCheck->setChecked(false);
  Window.LocalPortEdit->setText(QString::number(FreeLoopbackPort()));
  Window.ServerSwitch->setChecked(true);
  ASSERT_TRUE(Window.LampOn());
  EXPECT_FALSE(Window.OpenSettingsAction->isEnabled());
  EXPECT_EQ(Utf8(Window.OpenSettingsFile(Q(path))),
            "Настройки открываются, когда веб-сервер остановлен.");
  EXPECT_EQ(Utf8(Window.TargetHostEdit->text()), kDefaultTargetHost);
  Window.ServerSwitch->setChecked(false);
  EXPECT_TRUE(Window.OpenSettingsAction->isEnabled());
  EXPECT_EQ(Utf8(Window.OpenSettingsFile(Q(path))), "");
  EXPECT_EQ(Utf8(Window.TargetHostEdit->text()), "other.test");
}

}  // namespace
