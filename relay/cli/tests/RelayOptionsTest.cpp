#include "relay/cli/RelayOptions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "relay/handler/RelayIdentityPresets.h"
#include "relay/origin/PortText.h"
#include "tests/support/NetAssert.h"

namespace {

TEST(PortText, OnlyDecimalNumbersFrom1To65535AreValid) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"1", true},    {"80", true},          {"8080", true},   {"65535", true}, {"080", true},
      {"0", false},   {"65536", false},      {"99999", false}, {"-80", false},  {"+80", false},
      {" 80", false}, {"80 ", false},        {"$50", false},   {"0x50", false}, {"8o", false},
      {"", false},    {"4294967377", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(IsPortText(tc.text), tc.valid);
  }
  std::int32_t port = 7;
  EXPECT_TRUE(TryPortText("65535", port));
  EXPECT_EQ(port, 65535);
  EXPECT_FALSE(TryPortText("99999", port));
  EXPECT_EQ(port, 65535);  // untouched by a refused text
}

TEST(RelayOptions, DefaultsAreTheWindowsInitialValuesOnLoopback) {
  TRelayOptions options = ParseRelayOptions({"--headless"}, nullptr);
  EXPECT_EQ(options.Action, TRelayOptions::TAction::aRun);
  EXPECT_TRUE(options.Headless);
  EXPECT_EQ(options.BindAddress, "127.0.0.1");
  EXPECT_EQ(options.Port, 8888);
  EXPECT_EQ(options.TargetHost, kDefaultTargetHost);
  EXPECT_EQ(options.TargetPort, "80");
  EXPECT_EQ(options.UserAgent, RelayIdentityPresets().front().UserAgent);
  EXPECT_TRUE(options.RelayMode);
  EXPECT_EQ(options.SocksVersion, TSocksVersion::svNoSocks);
  EXPECT_EQ(options.SocksHost, "0.0.0.0");
  EXPECT_EQ(options.SocksPort, 1080);
  EXPECT_EQ(options.SocksUser, "");
  EXPECT_EQ(options.SocksPassword, "");
  EXPECT_EQ(options.CAFile, "");
  EXPECT_FALSE(ParseRelayOptions({}, nullptr).Headless);
}

TEST(RelayOptions, EveryOptionTakesItsValueInBothForms) {
  for (bool inlineForm : {false, true}) {
    SCOPED_TRACE(inlineForm ? "--name=value" : "--name value");
    std::vector<std::string> args = {"--headless", "--info"};
    auto add = [&](const std::string& AName, const std::string& AValue) {
      if (inlineForm) {
        args.push_back(std::string(AName).append("=").append(AValue));
      } else {
        args.push_back(AName);
        args.push_back(AValue);
      }
    };
    add("--bind", "0.0.0.0");
    add("--port", "8888");
    add("--target-host", "https://target.test");
    add("--target-port", "8080");
    add("--user-agent", "");
    add("--accept-language", "en-US,en;q=0.5");
    add("--socks", "4a");
    add("--socks-host", "proxy.test");
    add("--socks-port", "1081");
    add("--socks-user", "alice");
    add("--ca-file", "/tmp/authorities.pem");
    add("--max-connections", "100");
    add("--max-request-body", "1073741824");
    add("--allow-host", "relay.home.arpa");
    add("--allow-host", "[fd00::1]");
    args.push_back("--no-confine");
    TRelayOptions options = ParseRelayOptions(args, "s3cret");
    EXPECT_EQ(options.BindAddress, "0.0.0.0");
    EXPECT_EQ(options.Port, 8888);
    EXPECT_EQ(options.TargetHost, "https://target.test");
    EXPECT_EQ(options.TargetPort, "8080");
    EXPECT_EQ(options.UserAgent, "");
    EXPECT_EQ(options.AcceptLanguage, "en-US,en;q=0.5");
    EXPECT_FALSE(options.RelayMode);
    EXPECT_EQ(options.SocksVersion, TSocksVersion::svSocks4A);
    EXPECT_EQ(options.SocksHost, "proxy.test");
    EXPECT_EQ(options.SocksPort, 1081);
    EXPECT_EQ(options.SocksUser, "alice");
    EXPECT_EQ(options.SocksPassword, "s3cret");
    EXPECT_EQ(options.CAFile, "/tmp/authorities.pem");
    EXPECT_EQ(options.MaxConnections, 100);
    EXPECT_EQ(options.MaxRequestBody, 1073741824);
    EXPECT_EQ(options.AllowedHosts, (std::vector<std::string>{"relay.home.arpa", "[fd00::1]"}));
    EXPECT_FALSE(options.LinksConfined);
  }
  EXPECT_TRUE(ParseRelayOptions({}, nullptr).LinksConfined);
  EXPECT_FALSE(ParseRelayOptions({}, nullptr).AcceptLanguage);
  EXPECT_FALSE(ParseRelayOptions({"--accept-language", "browser"}, nullptr).AcceptLanguage);
  EXPECT_EQ(ParseRelayOptions({}, nullptr).MaxRequestBody, 1048576);
  EXPECT_EQ(ParseRelayOptions({"--max-request-body", "1"}, nullptr).MaxRequestBody, 1);
  EXPECT_TRUE(ParseRelayOptions({}, nullptr).AllowedHosts.empty());
  EXPECT_EQ(ParseRelayOptions({"--socks", "none"}, nullptr).SocksVersion, TSocksVersion::svNoSocks);
  EXPECT_EQ(ParseRelayOptions({"--socks", "4"}, nullptr).SocksVersion, TSocksVersion::svSocks4);
  EXPECT_EQ(ParseRelayOptions({"--socks", "5"}, nullptr).SocksVersion, TSocksVersion::svSocks5);
  EXPECT_EQ(ParseRelayOptions({"--help"}, nullptr).Action, TRelayOptions::TAction::aHelp);
  EXPECT_EQ(ParseRelayOptions({"-h"}, nullptr).Action, TRelayOptions::TAction::aHelp);
  EXPECT_EQ(ParseRelayOptions({"--version"}, nullptr).Action, TRelayOptions::TAction::aVersion);
}

TEST(RelayOptions, AcceptLanguageIsTheBrowsersThePresetsOrAText) {
  struct TCase {
    std::vector<std::string> Args;
    TAcceptLanguageChoice Choice;
    std::optional<std::string> Text;
  };
  const TCase cases[] = {
      {{}, TAcceptLanguageChoice::alPreset, std::nullopt},
      {{"--accept-language", "preset"}, TAcceptLanguageChoice::alPreset, std::nullopt},
      {{"--accept-language=browser"}, TAcceptLanguageChoice::alBrowser, std::nullopt},
      {{"--accept-language", "da, en;q=0.5"}, TAcceptLanguageChoice::alSet, "da, en;q=0.5"},
      // The last one given wins, and drops the text of an earlier one.
      {{"--accept-language", "da", "--accept-language", "browser"},
       TAcceptLanguageChoice::alBrowser,
       std::nullopt},
      {{"--accept-language", "browser", "--accept-language", "da"},
       TAcceptLanguageChoice::alSet,
       "da"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args.empty() ? "(none)" : c.Args.back());
    const TRelayOptions options = ParseRelayOptions(c.Args, nullptr);
    EXPECT_EQ(options.AcceptLanguageChoice, c.Choice);
    EXPECT_EQ(options.AcceptLanguage, c.Text);
  }
}

TEST(RelayOptions, AnHttpsTargetWithoutAPortIsReachedOn443) {
  EXPECT_EQ(ParseRelayOptions({"--target-host", "https://h"}, nullptr).TargetPort, "443");
  EXPECT_EQ(ParseRelayOptions({"--target-host", "HTTPS://h"}, nullptr).TargetPort, "443");
  EXPECT_EQ(
      ParseRelayOptions({"--target-port", "80", "--target-host", "https://h"}, nullptr).TargetPort,
      "80");
  EXPECT_EQ(ParseRelayOptions({"--target-host", "http://h"}, nullptr).TargetPort, "80");
  EXPECT_EQ(ParseRelayOptions({"--target-host", "h"}, nullptr).TargetPort, "80");
}

TEST(RelayOptions, TheSocksPasswordComesOnlyFromTheEnvironment) {
  // SOCKS 4 sends the user name alone.
  EXPECT_EQ(ParseRelayOptions({"--socks", "4", "--socks-user", "bob"}, nullptr).SocksPassword, "");
  // SOCKS 5 with a user name and the password set (even empty) in the environment.
  EXPECT_EQ(ParseRelayOptions({"--socks", "5", "--socks-user", "bob"}, "pw").SocksPassword, "pw");
  EXPECT_EQ(ParseRelayOptions({"--socks", "5", "--socks-user", "bob"}, "").SocksPassword, "");
  // The password without a user name is not used.
  EXPECT_EQ(ParseRelayOptions({"--socks", "5"}, "pw").SocksPassword, "");
  EXPECT_NET_RAISES(ParseRelayOptions({"--socks", "5", "--socks-user", "bob"}, nullptr),
                    EUsageError,
                    "--socks-user with --socks 5 needs the password in OSTREL_SOCKS_PASSWORD");
  EXPECT_NET_RAISES(ParseRelayOptions({"--socks-password", "pw"}, nullptr), EUsageError,
                    "unknown argument '--socks-password'");
}

// --socks-isolate makes the login of each identity, so it takes SOCKS 5 alone and no user
// name; the password of the environment is not used with it.
TEST(RelayOptions, SocksIsolateTakesSocks5WithoutAUserName) {
  EXPECT_FALSE(ParseRelayOptions({"--socks", "5"}, nullptr).SocksIsolate);
  const TRelayOptions isolated = ParseRelayOptions({"--socks-isolate", "--socks", "5"}, "pw");
  EXPECT_TRUE(isolated.SocksIsolate);
  EXPECT_EQ(isolated.SocksUser, "");
  EXPECT_EQ(isolated.SocksPassword, "");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::string needsSocks5 =
      "--socks-isolate needs --socks 5: only a SOCKS 5 login carries a user name and a password";
  const std::string noUser =
      "--socks-isolate makes a user name for each identity at random; it cannot be given with "
      "--socks-user";
  const Case cases[] = {
      {{"--socks-isolate"}, needsSocks5.c_str()},
      {{"--socks", "4a", "--socks-isolate"}, needsSocks5.c_str()},
      {{"--socks", "5", "--socks-isolate", "--socks-user", "bob"}, noUser.c_str()},
      {{"--socks-user=bob", "--socks-isolate", "--socks=5"}, noUser.c_str()},
      {{"--socks", "5", "--socks-isolate=yes"}, "--socks-isolate takes no value"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.message);
    EXPECT_NET_RAISES(ParseRelayOptions(tc.args, "pw"), EUsageError, tc.message);
  }
  // Without the password a user name is the fault that is named.
  EXPECT_NET_RAISES(
      ParseRelayOptions({"--socks", "5", "--socks-isolate", "--socks-user", "bob"}, nullptr),
      EUsageError, noUser);
}

TEST(RelayOptions, UsageErrorsNameTheFault) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--frobnicate"}, "unknown argument '--frobnicate'"},
      {{"--accept-language", ""},
       "--accept-language: the value is empty (browser passes the browser's)"},
      {{"extra"}, "unknown argument 'extra'"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "0"}, "--port: '0' is not a port number from 1 to 65535"},
      {{"--port", "99999"}, "--port: '99999' is not a port number from 1 to 65535"},
      {{"--port=-1"}, "--port: '-1' is not a port number from 1 to 65535"},
      {{"--port", "0x50"}, "--port: '0x50' is not a port number from 1 to 65535"},
      {{"--target-port", "8o"}, "--target-port: '8o' is not a port number from 1 to 65535"},
      {{"--socks-port", ""}, "--socks-port: '' is not a port number from 1 to 65535"},
      {{"--socks", "6"}, "--socks: '6' is not one of none, 4, 4a, 5"},
      {{"--max-connections"}, "--max-connections needs a value"},
      {{"--max-connections", "0"}, "--max-connections: '0' is not a number from 1 to 100000"},
      {{"--max-connections=100001"},
       "--max-connections: '100001' is not a number from 1 to 100000"},
      {{"--max-connections", "-5"}, "--max-connections: '-5' is not a number from 1 to 100000"},
      {{"--max-connections", "1e3"}, "--max-connections: '1e3' is not a number from 1 to 100000"},
      {{"--max-connections", "99999999999"},
       "--max-connections: '99999999999' is not a number from 1 to 100000"},
      {{"--max-request-body"}, "--max-request-body needs a value"},
      {{"--max-request-body", "0"},
       "--max-request-body: '0' is not a number of bytes from 1 to 1073741824"},
      {{"--max-request-body=1073741825"},
       "--max-request-body: '1073741825' is not a number of bytes from 1 to 1073741824"},
      {{"--max-request-body", "1M"},
       "--max-request-body: '1M' is not a number of bytes from 1 to 1073741824"},
      {{"--max-request-body", "-1"},
       "--max-request-body: '-1' is not a number of bytes from 1 to 1073741824"},
      {{"--max-request-body", "99999999999"},
       "--max-request-body: '99999999999' is not a number of bytes from 1 to 1073741824"},
      {{"--bind", "localhost"}, "--bind: 'localhost' is not an IPv4 address"},
      {{"--bind", "127.0.0.256"}, "--bind: '127.0.0.256' is not an IPv4 address"},
      {{"--bind", "127.0.0"}, "--bind: '127.0.0' is not an IPv4 address"},
      {{"--bind", "1.2.3.4.5"}, "--bind: '1.2.3.4.5' is not an IPv4 address"},
      {{"--target-host", ""}, "--target-host: the host is empty"},
      {{"--target-host", "https://"}, "--target-host: the host is empty"},
      {{"--target-host", "ftp://h"},
       "--target-host: 'ftp://h' is not a host, http://host or https://host (the port goes in "
       "--target-port)"},
      {{"--target-host", "https://h/path"},
       "--target-host: 'https://h/path' is not a host, http://host or https://host (the port goes "
       "in --target-port)"},
      {{"--target-host", "h:8080"},
       "--target-host: 'h:8080' is not a host, http://host or https://host (the port goes in "
       "--target-port)"},
      {{"--target-host", "[::1]"},
       "--target-host: '[::1]' is an IPv6 address; the relay reaches IPv4 addresses and host "
       "names only"},
      {{"--target-host", "https://[::1]/"},
       "--target-host: 'https://[::1]/' is an IPv6 address; the relay reaches IPv4 addresses and "
       "host names only"},
      {{"--ca-file="}, "--ca-file: the file name is empty"},
      {{"--socks-host="}, "--socks-host: the host is empty"},
      {{"--headless=yes"}, "--headless takes no value"},
      {{"--info=1"}, "--info takes no value"},
      {{"--no-confine=yes"}, "--no-confine takes no value"},
      {{"--allow-host"}, "--allow-host needs a value"},
      {{"--allow-host="},
       "--allow-host: '' is not a host name (the port is always the relay's own)"},
      {{"--allow-host", "relay.test:8888"},
       "--allow-host: 'relay.test:8888' is not a host name (the port is always the relay's own)"},
      {{"--allow-host", "http://relay.test"},
       "--allow-host: 'http://relay.test' is not a host name (the port is always the relay's "
       "own)"},
      {{"--allow-host", "[::1]:80"},
       "--allow-host: '[::1]:80' is not a host name (the port is always the relay's own)"},
      {{"--allow-host", "a b"},
       "--allow-host: 'a b' is not a host name (the port is always the relay's own)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.message);
    EXPECT_NET_RAISES(ParseRelayOptions(tc.args, nullptr), EUsageError, tc.message);
  }
}

// --clients takes a decimal number from 1 to 64 and nothing else; left out it is 6.
TEST(RelayOptions, ClientsAreANumberFrom1To64) {
  struct Case {
    std::vector<std::string> args;
    std::int32_t clients;  // 0: a usage error with Message
    const char* message;
  };
  const Case cases[] = {
      {{}, 6, ""},
      {{"--clients", "1"}, 1, ""},
      {{"--clients=64"}, 64, ""},
      {{"--clients", "06"}, 6, ""},
      {{"--clients", "0"}, 0, "--clients: '0' is not a number from 1 to 64"},
      {{"--clients", "65"}, 0, "--clients: '65' is not a number from 1 to 64"},
      {{"--clients=-1"}, 0, "--clients: '-1' is not a number from 1 to 64"},
      {{"--clients", "+2"}, 0, "--clients: '+2' is not a number from 1 to 64"},
      {{"--clients", "abc"}, 0, "--clients: 'abc' is not a number from 1 to 64"},
      {{"--clients", " 2"}, 0, "--clients: ' 2' is not a number from 1 to 64"},
      {{"--clients", "4294967297"}, 0, "--clients: '4294967297' is not a number from 1 to 64"},
      {{"--clients="}, 0, "--clients: '' is not a number from 1 to 64"},
      {{"--clients", ""}, 0, "--clients: '' is not a number from 1 to 64"},
      {{"--clients"}, 0, "--clients needs a value"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args.empty() ? "left out" : tc.args.back());
    std::vector<std::string> args = {"--headless"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    if (tc.clients == 0) {
      EXPECT_NET_RAISES(ParseRelayOptions(args, nullptr), EUsageError, tc.message);
    } else {
      EXPECT_EQ(ParseRelayOptions(args, nullptr).Clients, tc.clients);
    }
  }
}

TEST(RelayOptions, IPv4Addresses) {
  for (const char* good : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "010.1.1.1"}) {
    EXPECT_TRUE(IsIPv4Address(good)) << good;
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.", ".1.2.3", "1..2.3", "1.2.3.4 ", "a.b.c.d",
                          "1.2.3.-4", "1.2.3.0004", "::1"}) {
    EXPECT_FALSE(IsIPv4Address(bad)) << bad;
  }
}

}  // namespace

namespace {

TEST(RelayOptions, TheRelayedOriginsAreTheTargetsSiteAllOrTheListedOnesBeside) {
  EXPECT_EQ(ParseRelayOptions({}, nullptr).RelayOriginMode, TRelayOriginScope::TMode::omSite);
  EXPECT_TRUE(ParseRelayOptions({}, nullptr).RelayOrigins.empty());
  EXPECT_EQ(ParseRelayOptions({"--relay-origins", "all"}, nullptr).RelayOriginMode,
            TRelayOriginScope::TMode::omAll);
  EXPECT_EQ(ParseRelayOptions({"--relay-origins=site"}, nullptr).RelayOriginMode,
            TRelayOriginScope::TMode::omSite);
  const TRelayOptions listed = ParseRelayOptions(
      {"--relay-origin", "https://cdn.example.net", "--relay-origin=http://127.0.0.1:9001/"},
      nullptr);
  ASSERT_EQ(listed.RelayOrigins.size(), 2U);
  EXPECT_EQ(listed.RelayOrigins[0].Text(), "https://cdn.example.net");
  EXPECT_EQ(listed.RelayOrigins[1].Text(), "http://127.0.0.1:9001");
  const char* const notOrigins[] = {"cdn.example.net", "https://cdn.example.net/lib.js",
                                    "ftp://cdn.example.net", "https://cdn.example.net:0", ""};
  for (const char* url : notOrigins) {
    try {
      ParseRelayOptions({"--relay-origin", url}, nullptr);
      ADD_FAILURE() << url;
    } catch (const EUsageError& E) {
      EXPECT_EQ(std::string(E.what()),
                "--relay-origin: '" + std::string(url) +
                    "' is not an origin (http:// or https://, a host and an optional port)");
    }
  }
  EXPECT_THROW(ParseRelayOptions({"--relay-origins", "none"}, nullptr), EUsageError);
  EXPECT_THROW(ParseRelayOptions({"--relay-origin"}, nullptr), EUsageError);
}

}  // namespace
