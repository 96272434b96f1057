#ifndef RELAY_CLI_RELAYOPTIONS_H
#define RELAY_CLI_RELAYOPTIONS_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/connection/NetSocks.h"
#include "platform/Exception.h"
#include "relay/assembly/RelayAssembly.h"
#include "relay/cli/PrivateBrowser.h"
#include "relay/clients/RelayClientPool.h"
#include "relay/handler/RelaySettings.h"

// The program's version, as --version prints it.
inline constexpr const char* kOstrelVersion = "1.0";
// The environment variable that holds the SOCKS password; it never travels on the
// command line, where other users of the machine could read it.
inline constexpr const char* kSocksPasswordVariable = "OSTREL_SOCKS_PASSWORD";

// The caption of the error box (and headless error line) of a server that cannot start.
inline constexpr const char* kActiveErrorCaption = "Error in netHTTPServer1.Active";

// Exit statuses of the program.
enum TExitStatus : int {
  esCleanStop = 0,     // stopped by a signal after serving, or --help / --version
  esFailure = 1,       // any other failure
  esUsage = 2,         // a usage error; the usage text went to the standard error
  esCannotListen = 3,  // the server could not start listening
};

// A command line that the program does not accept; the message says what is wrong.
class EUsageError : public Exception {
 public:
  using Exception::Exception;
};

// What the command line asks for. Every value left out keeps the window's initial value,
// except the bind address: the loopback address, as the window's server uses too.
struct TRelayOptions {
  enum class TAction { aRun, aHelp, aVersion };
  TAction Action = TAction::aRun;
  bool Headless = false;  // --headless given
  bool Quiet = false;     // --quiet: headless prints no request rows
  std::string Language;   // --lang: the window's, "ru" or "en"; empty: the desktop's

  std::string BindAddress = "127.0.0.1";
  std::int32_t Port = kDefaultLocalPort;
  std::string TargetHost = kDefaultTargetHost;  // may begin with "http://" or "https://"
  std::string TargetPort = kDefaultTargetPort;  // as the relay reads it: text; "443" when
                                                // left out with an https TargetHost
  std::string UserAgent = kDefaultUserAgent;
  // --accept-language: where the Accept-Language sent to the target comes from: browser,
  // preset (the default: the identity preset's when the User-Agent is a preset's, else the
  // browser's) or a text (alSet, the text in AcceptLanguage).
  TAcceptLanguageChoice AcceptLanguageChoice = TAcceptLanguageChoice::alPreset;
  std::optional<std::string> AcceptLanguage;  // the text set; none unless alSet
  bool RelayMode = true;                      // false with --info
  bool LinksConfined = true;                  // false with --no-confine
  std::vector<std::string> AllowedHosts;      // --allow-host, each a host name without a port
  // --relay-origins site|all: which origins are relayed besides the target (the target's
  // site by default); --relay-origin URL: one more, each time it is given.
  TRelayOriginScope::TMode RelayOriginMode = TRelayOriginScope::TMode::omSite;
  std::vector<TRelayOrigin> RelayOrigins;
  std::string CAFile;  // --ca-file: the authorities of https targets; empty: the system's
  std::int32_t MaxConnections = kDefaultMaxConnections;  // --max-connections
  std::int32_t Clients = kDefaultRelayClients;           // --clients: how many fetches run at once
  // --max-request-body: the largest request body taken, in bytes.
  std::int32_t MaxRequestBody = TRelayAssembly::DefaultMaxRequestBodySize;

  TSocksVersion SocksVersion = TSocksVersion::svNoSocks;
  std::string SocksHost = "0.0.0.0";
  std::int32_t SocksPort = 1080;
  std::string SocksUser;      // empty: no authentication
  std::string SocksPassword;  // from the environment only
  // --socks-isolate (SOCKS 5 only, not with --socks-user): each identity logs in with a user
  // name and password of its own, made at random.
  bool SocksIsolate = false;
  // --browser [chromium|firefox]: once listening, a private browser sealed onto the relay
  // (the first one installed when no name follows).
  std::optional<TPrivateBrowserKind> Browser;

  // The settings file that was read (--config, or a --config-if-present that exists); empty:
  // none.
  std::string ConfigFile;
};

// A long option of the program, as the command line (after "--") and a settings file
// (RelayConfigFile.h) name it.
struct TRelayLongOption {
  const char* Name;
  bool TakesValue;     // false: a switch
  bool OnCommandLine;  // given on the command line
  bool InFile;         // given in a settings file
};

// Every long option, in the usage text's order.
std::span<const TRelayLongOption> RelayLongOptions();

// Reads the arguments after the program name. APassword is the value of
// OSTREL_SOCKS_PASSWORD, or nullptr when it is not set. With --config FILE (or
// --config-if-present FILE, when FILE exists) the file's settings are read first and the
// command line wins over them: a value given in both is the command line's, and an
// --allow-host of the command line replaces the file's list; the environment's password wins
// over the file's socks-password. Raises EUsageError, for a bad line of the file with
// "FILE:LINE: ".
TRelayOptions ParseRelayOptions(const std::vector<std::string>& AArgs, const char* APassword);

// The usage text of --help and of every usage error.
std::string RelayUsage();

// True for exactly a dotted-decimal IPv4 address such as 127.0.0.1 (nothing before or after).
bool IsIPv4Address(const std::string& AText);

#endif  // RELAY_CLI_RELAYOPTIONS_H
