#include "relay/cli/RelayConfigFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "relay/cli/RelayOptions.h"
#include "tests/support/ExternalServer.h"
#include "tests/support/NetAssert.h"

namespace {

std::string ReadWhole(const std::string& APath) {
  std::ifstream file(APath, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Each kind of line: what it gives, or the error it raises, with the file's line number.
TEST(RelayConfigFile, EachLineGivesItsSettingOrNamesItsFault) {
  TTempDir dir;
  struct TCase {
    const char* Name;
    std::string Text;
    std::vector<TRelayConfigSetting> Settings;
    std::string Error;  // "" when the file is good; else after "FILE:"
  };
  const TCase cases[] = {
      {"name = value, blanks around both", "  port   =  8080  \n", {{"port", "8080", 1}}, ""},
      {"no blanks, CR LF",
       "port=8080\r\ntarget-host=a.test\r\n",
       {{"port", "8080", 1}, {"target-host", "a.test", 2}},
       ""},
      {"comments and blank lines",
       "# a comment\n\n   # an indented one\n\t\nport = 1\n",
       {{"port", "1", 5}},
       ""},
      {"a value keeps its = and #",
       "user-agent = A/1 (x=1; #2)\n",
       {{"user-agent", "A/1 (x=1; #2)", 1}},
       ""},
      {"an empty value", "user-agent =\n", {{"user-agent", "", 1}}, ""},
      {"a switch: nothing, true, false",
       "headless =\ninfo = true\nquiet = false\n",
       {{"headless", "", 1}, {"info", "", 2}},
       ""},
      {"the file's own password",
       "socks-password = s3cret\n",
       {{"socks-password", "s3cret", 1}},
       ""},
      {"a name of no option",
       "port = 1\nfrobnicate = 2\n",
       {},
       "2: 'frobnicate' is no setting of the program"},
      {"a name given with its dashes",
       "--port = 1\n",
       {},
       "1: '--port' is no setting of the program"},
      {"a line without =", "\nport 8080\n", {}, "2: 'port 8080' is no \"name = value\" line"},
      {"a switch with another value",
       "quiet = yes\n",
       {},
       "1: quiet is a switch: it takes true, false or nothing, not 'yes'"},
      {"an option of the command line alone",
       "config = other.conf\n",
       {},
       "1: 'config' cannot be given in a settings file"},
      {"help", "help =\n", {}, "1: 'help' cannot be given in a settings file"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir.WriteFile("case.conf", c.Text);
    if (c.Error.empty()) {
      const std::vector<TRelayConfigSetting> got = ReadRelayConfigFile(path);
      ASSERT_EQ(got.size(), c.Settings.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].Name, c.Settings[i].Name);
        EXPECT_EQ(got[i].Value, c.Settings[i].Value);
        EXPECT_EQ(got[i].Line, c.Settings[i].Line);
      }
    } else {
      EXPECT_NET_RAISES(ReadRelayConfigFile(path), ERelayConfigError, path + ":" + c.Error);
    }
  }
  EXPECT_NET_RAISES(ReadRelayConfigFile(dir.Path() + "/absent.conf"), ERelayConfigError,
                    dir.Path() + "/absent.conf: No such file or directory");
}

// What is written reads back the same, the file is its owner's alone, and a bad setting
// leaves the file as it was.
TEST(RelayConfigFile, WrittenSettingsReadBackAndReplaceTheFileWhole) {
  TTempDir dir;
  const std::string path = dir.Path() + "/ostrel.conf";
  const std::vector<TRelayConfigSetting> settings = {
      {"target-host", "https://a.test", 0},
      {"user-agent", "A/1 (x=1; #2)", 0},
      {"headless", "", 0},
      {"socks-password", "s3cret", 0},
  };
  WriteRelayConfigFile(path, settings);
  const std::string text = ReadWhole(path);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "# Settings of Ostrel 1.0: one \"name = value\" per line, as the long options "
            "(ostrel(1)).");
  const std::vector<TRelayConfigSetting> back = ReadRelayConfigFile(path);
  ASSERT_EQ(back.size(), settings.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].Name, settings[i].Name);
    EXPECT_EQ(back[i].Value, settings[i].Value);
    EXPECT_EQ(back[i].Line, static_cast<std::int32_t>(i) + 2);
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_NET_RAISES(WriteRelayConfigFile(path, {{"port", "1\n2", 0}}), ERelayConfigError,
                    path + ": the value of port holds a line break");
  EXPECT_NET_RAISES(WriteRelayConfigFile(path, {{"frobnicate", "1", 0}}), ERelayConfigError,
                    path + ": 'frobnicate' is no setting of the program");
  EXPECT_EQ(ReadWhole(path), text);
  WriteRelayConfigFile(path, {{"port", "9000", 0}});
  ASSERT_EQ(ReadRelayConfigFile(path).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
}

// The file's settings come first and the command line wins; a bad line is a usage error
// with the file's line.
TEST(RelayConfigFile, TheCommandLineWinsOverTheFile) {
  TTempDir dir;
  const std::string path = dir.WriteFile("ostrel.conf",
                                         "port = 9000\n"
                                         "target-host = https://from-file.test\n"
                                         "accept-language = browser\n"
                                         "allow-host = a.test\n"
                                         "quiet = true\n"
                                         "socks = 5\n"
                                         "socks-user = alice\n"
                                         "socks-password = from-file\n");
  const TRelayOptions fileOnly = ParseRelayOptions({"--config", path}, nullptr);
  EXPECT_EQ(fileOnly.Port, 9000);
  EXPECT_EQ(fileOnly.TargetHost, "https://from-file.test");
  EXPECT_EQ(fileOnly.TargetPort, "443");
  EXPECT_EQ(fileOnly.AcceptLanguageChoice, TAcceptLanguageChoice::alBrowser);
  EXPECT_EQ(fileOnly.AllowedHosts, (std::vector<std::string>{"a.test"}));
  EXPECT_TRUE(fileOnly.Quiet);
  EXPECT_EQ(fileOnly.SocksPassword, "from-file");
  EXPECT_EQ(fileOnly.ConfigFile, path);

  const TRelayOptions both =
      ParseRelayOptions({"--port", "9001", "--config=" + path, "--target-port", "8443",
                         "--allow-host", "b.test", "--accept-language", "da"},
                        "from-environment");
  EXPECT_EQ(both.Port, 9001);
  EXPECT_EQ(both.TargetHost, "https://from-file.test");
  EXPECT_EQ(both.TargetPort, "8443");
  EXPECT_EQ(both.AcceptLanguageChoice, TAcceptLanguageChoice::alSet);
  EXPECT_EQ(both.AcceptLanguage, "da");
  EXPECT_EQ(both.AllowedHosts, (std::vector<std::string>{"b.test"}));
  EXPECT_EQ(both.SocksPassword, "from-environment");

  // --config-if-present reads a file that is there and passes over one that is not.
  EXPECT_EQ(ParseRelayOptions({"--config-if-present", path}, nullptr).Port, 9000);
  const TRelayOptions absent =
      ParseRelayOptions({"--config-if-present", dir.Path() + "/absent.conf"}, nullptr);
  EXPECT_EQ(absent.Port, kDefaultLocalPort);
  EXPECT_EQ(absent.ConfigFile, "");

  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    std::string Error;
  };
  const std::string bad = dir.WriteFile("bad.conf", "# ports\nport = 99999\n");
  const std::string wrong = dir.WriteFile("wrong.conf", "port: 1\n");
  const TCase cases[] = {
      {"a value the option refuses",
       {"--config", bad},
       bad + ":2: --port: '99999' is not a port number from 1 to 65535"},
      {"a line of no setting",
       {"--config", wrong},
       wrong + ":1: 'port: 1' is no \"name = value\" line"},
      {"a file that is not there",
       {"--config", dir.Path() + "/absent.conf"},
       dir.Path() + "/absent.conf: No such file or directory"},
      {"no file name", {"--config="}, "--config: the file name is empty"},
      {"no value", {"--config"}, "--config needs a value"},
      {"the password on the command line",
       {"--socks-password", "pw"},
       "unknown argument '--socks-password'"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_NET_RAISES(ParseRelayOptions(c.Args, nullptr), EUsageError, c.Error);
  }
}

}  // namespace
