/*
 * Turns the command line, and the settings file it may name, into one TRelayOptions, throwing
 * EUsageError at the first bad input. ReadCommandLine splits the arguments by the table of long
 * options, and ConfigFileOf picks the settings file out of the result. ApplyOption then runs over
 * the file's settings first and the command line's options second, both on the same TParseState,
 * so a later single value overwrites an earlier one. Rules that span several options are checked
 * after both passes, when the order in which they were given no longer matters. The same table is
 * handed to the settings file code, so both sources share one set of names.
 */
#include "relay/cli/RelayOptions.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/SysUtils.h"
#include "relay/cli/RelayConfigFile.h"
#include "relay/origin/PortText.h"
#include "relay/origin/RelayTarget.h"

namespace {

// AOption goes into the message because --port, --target-port and --socks-port share this check.
std::int32_t ReadPort(const std::string& AOption, const std::string& AValue) {
  std::int32_t port = 0;
  if (!TryPortText(AValue, port)) {
    throw EUsageError(AOption + ": '" + AValue + "' is not a port number from 1 to 65535");
  }
  return port;
}

// The largest --max-connections taken.
constexpr std::int32_t kMaxConnectionsLimit = 100000;

std::int32_t ReadMaxConnections(const std::string& AOption, const std::string& AValue) {
  std::int32_t count = 0;
  // The limit has six digits, so longer text is refused before it is converted: "100000" passes,
  // "100001" fails the range check, and "0100000" fails on its length.
  if (AValue.size() > 6 || !TryStrToDecimal(AValue, count, TDecimalSyntax::dsDigits) || count < 1 ||
      count > kMaxConnectionsLimit) {
    throw EUsageError(AOption + ": '" + AValue + "' is not a number from 1 to " +
                      std::to_string(kMaxConnectionsLimit));
  }
  return count;
}

std::int32_t ReadMaxRequestBody(const std::string& AValue) {
  std::int32_t bytes = 0;
  // Ten digits are the most a 32-bit number can have, so longer text is refused before it is
  // converted.
  if (AValue.size() > 10 || !TryStrToDecimal(AValue, bytes, TDecimalSyntax::dsDigits) ||
      bytes < 1 || bytes > TRelayAssembly::MaxRequestBodyLimit) {
    throw EUsageError("--max-request-body: '" + AValue + "' is not a number of bytes from 1 to " +
                      std::to_string(TRelayAssembly::MaxRequestBodyLimit));
  }
  return bytes;
}

std::int32_t ReadClients(const std::string& AValue) {
  std::int32_t clients = 0;
  // The bounds and the message use the constants, but RelayUsage spells the range and the default
  // out as plain text, so a changed constant needs a change there too.
  if (!TryStrToDecimal(AValue, clients, TDecimalSyntax::dsDigits) || clients < kMinRelayClients ||
      clients > kMaxRelayClients) {
    throw EUsageError("--clients: '" + AValue + "' is not a number from " +
                      std::to_string(kMinRelayClients) + " to " + std::to_string(kMaxRelayClients));
  }
  return clients;
}

// A name that a browser may use for the relay besides its address: a host name (letters,
// digits, "-", "_" and "."), or an IPv6 address in brackets; no port, which is the relay's.
std::string ReadAllowedHost(const std::string& AValue) {
  // Brackets count only as a pair with something between them. "[]" and "[::1]:80" are therefore
  // read as host names and refused at their "[".
  const bool bracketed = AValue.size() > 2 && AValue.front() == '[' && AValue.back() == ']';
  const auto isNameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  };
  const auto isAddressChar = [](char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
           c == '.';
  };
  bool valid = !AValue.empty() && AValue.size() <= 255;
  // Stops at the first character that does not fit. In "[::1]" positions 0 and 4 pass as brackets
  // and "::1" is checked as address characters; "relay:8888" has no brackets and fails at the ":",
  // which keeps ports out.
  for (std::size_t i = 0; valid && i < AValue.size(); ++i) {
    const bool bracket = bracketed && (i == 0 || i + 1 == AValue.size());
    valid = bracket || (bracketed ? isAddressChar(AValue[i]) : isNameChar(AValue[i]));
  }
  if (!valid) {
    throw EUsageError("--allow-host: '" + AValue +
                      "' is not a host name (the port is always the relay's own)");
  }
  return AValue;
}

// Compared letter for letter, so "4A" or "None" is refused.
TSocksVersion ReadSocksVersion(const std::string& AValue) {
  if (AValue == "none") {
    return TSocksVersion::svNoSocks;
  }
  if (AValue == "4") {
    return TSocksVersion::svSocks4;
  }
  if (AValue == "4a") {
    return TSocksVersion::svSocks4A;
  }
  if (AValue == "5") {
    return TSocksVersion::svSocks5;
  }
  throw EUsageError("--socks: '" + AValue + "' is not one of none, 4, 4a, 5");
}

}  // namespace

bool IsIPv4Address(const std::string& AText) {
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t end = AText.find('.', start);
    if (part == 3) {
      if (end != std::string::npos) {
        return false;
      }
      end = AText.size();
    } else if (end == std::string::npos) {
      return false;
    }
    std::string piece = AText.substr(start, end - start);
    std::int32_t value = 0;
    if (piece.size() > 3 || !TryStrToDecimal(piece, value, TDecimalSyntax::dsDigits) ||
        value > 255) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// The default target host, the connection default and the request body limits are put in from
// their constants. The other numbers, such as port 8888 or 1 to 64 clients, are part of the text
// and have to be kept in step by hand.
std::string RelayUsage() {
  return "Usage: ostrel [--headless] [--bind IP] [--port N] [--target-host H] [--target-port P]\n"
         "              [--user-agent TEXT] [--accept-language browser|preset|TEXT] [--info]\n"
         "              [--ca-file FILE] [--clients N]\n"
         "              [--socks none|4|4a|5] [--socks-host H] [--socks-port N] [--socks-user U]\n"
         "              [--socks-isolate] [--max-connections N] [--max-request-body N] [--quiet]\n"
         "              [--no-confine] [--allow-host NAME]... [--browser [chromium|firefox]]\n"
         "              [--relay-origins site|all] [--relay-origin URL]...\n"
         "              [--config FILE | --config-if-present FILE] [--lang ru|en]\n"
         "       ostrel --help | --version\n"
         "\n"
         "Relays every request a browser sends to the local port to one target web site,\n"
         "optionally through a SOCKS proxy. Without --headless it opens the settings window\n"
         "(or runs headless when there is no display).\n"
         "\n"
         "  --headless          run without the window until SIGINT, SIGTERM or SIGHUP;\n"
         "                      SIGUSR1 empties the cookies and closes the connections\n"
         "                      to the target (a new identity)\n"
         "  --quiet             headless: print no line per request\n"
         "  --lang ru|en        the window's language (default: the desktop's; Russian\n"
         "                      without one); headless messages are English\n"
         "  --bind IP           local address to listen on (default 127.0.0.1)\n"
         "  --port N            local port (default 8888)\n"
         "  --target-host H     target web site (default " +
         std::string(kDefaultTargetHost) +
         ");\n"
         "                      https://H fetches over TLS, http://H or plain H in\n"
         "                      the clear\n"
         "  --target-port P     target port (default 80, 443 for https://H)\n"
         "  --user-agent TEXT   User-Agent sent to the target (empty: none)\n"
         "  --accept-language browser|preset|TEXT\n"
         "                      Accept-Language sent to the target: preset (the default)\n"
         "                      sends the one of the browser whose User-Agent is sent,\n"
         "                      when it is one of the window's presets, else the\n"
         "                      browser's own; browser passes the browser's own; TEXT\n"
         "                      is sent as it is\n"
         "  --info              information mode: show what would be sent, fetch nothing\n"
         "  --ca-file FILE      PEM file of the authorities an https target's certificate\n"
         "                      must lead to (default: the system's trust store)\n"
         "  --clients N         how many requests may wait for the target's answer at\n"
         "                      once, each over its own connection, and how many\n"
         "                      connections to it stay open when idle (1 to 64, default 6)\n"
         "  --socks VERSION     SOCKS proxy: none (default), 4, 4a or 5\n"
         "  --socks-host H      proxy host (default 0.0.0.0)\n"
         "  --socks-port N      proxy port (default 1080)\n"
         "  --socks-user U      proxy user name; the password is read from the\n"
         "                      environment variable OSTREL_SOCKS_PASSWORD (SOCKS 5)\n"
         "  --socks-isolate     SOCKS 5: log in with a user name and password made at\n"
         "                      random for each identity, so that a proxy that keeps\n"
         "                      logins apart gives each identity its own route (not\n"
         "                      with --socks-user)\n"
         "  --max-connections N at most N browser connections open at once (default " +
         std::to_string(kDefaultMaxConnections) +
         ");\n"
         "                      with the table full, a new one takes the place of the\n"
         "                      one waiting longest; 503 only when all are at work\n"
         "  --max-request-body N\n"
         "                      the largest request body taken, in bytes (1 to " +
         std::to_string(TRelayAssembly::MaxRequestBodyLimit) +
         ",\n"
         "                      default " +
         std::to_string(TRelayAssembly::DefaultMaxRequestBodySize) +
         "); a longer one is answered 413\n"
         "  --no-confine        let relayed pages load from other hosts and link to the\n"
         "                      target directly (by default the browser stays on the relay)\n"
         "  --allow-host NAME   also answer requests whose Host is NAME with the relay's\n"
         "                      port (repeatable); others than the bind address (and on\n"
         "                      127.0.0.1, localhost and [::1]) get 421\n"
         "  --relay-origins site|all\n"
         "                      which origins the relay relays besides the target, each\n"
         "                      under a name of its own below localhost: those of the\n"
         "                      target's site (the default) or all\n"
         "  --relay-origin URL  also relay the origin URL (http:// or https://, a host\n"
         "                      and an optional port; repeatable)\n"
         "  --browser [chromium|firefox]\n"
         "                      headless: once listening, start a private browser with a\n"
         "                      new profile held in memory and the relay as its only\n"
         "                      proxy (the first one installed when no name follows);\n"
         "                      SIGUSR1 restarts it with a fresh profile\n"
         "  --config FILE       read the settings from FILE first (one \"name = value\"\n"
         "                      per line, the long options' names); the command line\n"
         "                      wins over it\n"
         "  --config-if-present FILE\n"
         "                      the same, when FILE exists\n"
         "\n"
         "Exit status: 0 after a clean stop, 1 on a failure, 2 on a usage error,\n"
         "3 when the server cannot listen.\n";
}

namespace {

// After the name, the columns say whether the option takes a value, whether the command line
// accepts it and whether a settings file accepts it. The two config options are refused in a file,
// so one settings file cannot lead to another. A new row also needs a branch in ApplyOption, since
// a name without one is accepted there and changes nothing.
constexpr TRelayLongOption kLongOptions[] = {
    {"help", false, true, false},
    {"version", false, true, false},
    {"config", true, true, false},
    {"config-if-present", true, true, false},
    {"headless", false, true, true},
    {"quiet", false, true, true},
    {"lang", true, true, true},
    {"bind", true, true, true},
    {"port", true, true, true},
    {"target-host", true, true, true},
    {"target-port", true, true, true},
    {"user-agent", true, true, true},
    {"accept-language", true, true, true},
    {"info", false, true, true},
    {"ca-file", true, true, true},
    {"clients", true, true, true},
    {"socks", true, true, true},
    {"socks-host", true, true, true},
    {"socks-port", true, true, true},
    {"socks-user", true, true, true},
    // The password never travels on the command line; the user's own file may hold it.
    {"socks-password", true, false, true},
    {"socks-isolate", false, true, true},
    {"max-connections", true, true, true},
    {"max-request-body", true, true, true},
    {"no-confine", false, true, true},
    {"allow-host", true, true, true},
    {"relay-origins", true, true, true},
    {"relay-origin", true, true, true},
    // A switch that may be followed by the browser's name (ReadCommandLine).
    {"browser", false, true, true},
};

// Takes the name without its dashes and matches it whole, so shortened names are not found. The
// pointer leads into the static table and stays valid while the program runs.
const TRelayLongOption* FindLongOption(std::string_view AName) {
  for (const TRelayLongOption& option : kLongOptions) {
    if (AName == option.Name) {
      return &option;
    }
  }
  return nullptr;
}

// One option as given: its name with "--" ("-h" stays as it is) and its value.
struct TGivenOption {
  std::string Option;
  std::string Value;
  // Tells "--user-agent=", which gives an empty value, from "--user-agent", which still has to
  // take the next argument.
  bool HasValue = false;
};

// Splits the command line into its options, each with the value it takes.
std::vector<TGivenOption> ReadCommandLine(const std::vector<std::string>& AArgs) {
  std::vector<TGivenOption> given;
  for (std::size_t i = 0; i < AArgs.size(); ++i) {
    TGivenOption item{AArgs[i], {}, false};
    // Only an argument that starts with "--" is split, and at its first "=": "--user-agent=a=b"
    // becomes "--user-agent" with the value "a=b".
    if (std::size_t equals = item.Option.find('=');
        item.Option.rfind("--", 0) == 0 && equals != std::string::npos) {
      item.Value = item.Option.substr(equals + 1);
      item.Option.resize(equals);
      item.HasValue = true;
    }
    // "-h" is the one short form. A bare word gives a null pointer here and ends as an unknown
    // argument, as does "--" alone, whose name is empty.
    const TRelayLongOption* option = item.Option == "-h" ? FindLongOption("help")
                                     : item.Option.rfind("--", 0) == 0
                                         ? FindLongOption(std::string_view(item.Option).substr(2))
                                         : nullptr;
    // An option meant for the settings file alone, such as socks-password, gets the same message
    // as an unknown one.
    if (option == nullptr || !option->OnCommandLine) {
      throw EUsageError("unknown argument '" + AArgs[i] + "'");
    }
    // Handled ahead of the general rules because the table calls it a switch, and
    // "--browser=firefox" would otherwise be refused for its value. The next argument is taken
    // only if it names a browser: in "--browser --quiet" the second stays an option of its own.
    if (std::string_view(option->Name) == "browser") {
      // "--browser", "--browser firefox" and "--browser=firefox" alike.
      if (!item.HasValue && i + 1 < AArgs.size() && PrivateBrowserKindOf(AArgs[i + 1])) {
        item.Value = AArgs[++i];
        item.HasValue = true;
      }
    } else if (option->TakesValue && !item.HasValue) {
      if (i + 1 >= AArgs.size()) {
        throw EUsageError(item.Option + " needs a value");
      }
      // The next argument is taken whatever it looks like, so "--user-agent --quiet" sends
      // "--quiet" as the User-Agent. Moving i on keeps the value from being read again as an
      // option.
      item.Value = AArgs[++i];
      item.HasValue = true;
    } else if (!option->TakesValue && item.HasValue) {
      // Stricter than the settings file: "--quiet=true" is refused here, while "quiet = true" is
      // accepted there.
      throw EUsageError(item.Option + " takes no value");
    }
    given.push_back(std::move(item));
  }
  return given;
}

// --browser's value: the browser it names, or with none the first one installed.
TPrivateBrowserKind ReadBrowser(const std::string& AValue) {
  // Empty for "--browser", for "--browser=" and for the settings file, where ReadLine lets a
  // switch carry no other text. The search for an installed browser happens during parsing, so
  // finding none is a usage error. A browser given by name is not looked for here; TPrivateBrowser
  // does that when it is made.
  if (AValue.empty()) {
    if (std::optional<TPrivateBrowserKind> kind = FirstInstalledPrivateBrowser()) {
      return *kind;
    }
    throw EUsageError("--browser: neither chromium nor firefox is installed");
  }
  if (std::optional<TPrivateBrowserKind> kind = PrivateBrowserKindOf(AValue)) {
    return *kind;
  }
  throw EUsageError("--browser: '" + AValue + "' is neither chromium nor firefox");
}

// What the options read so far leave for the checks at the end.
struct TParseState {
  TRelayOptions Options;
  // Needed because the port in Options has a default, which cannot be told from the same port
  // given on purpose.
  bool TargetPortGiven = false;
  // Kept out of Options until the end, since it counts only with a user name and when no APassword
  // came in. An empty password is still a password, unlike no value at all.
  std::optional<std::string> FilePassword;  // socks-password of the settings file
};

// Applies one option, named with "--", to VState.
void ApplyOption(const std::string& AOption, const std::string& AValue, TParseState& VState) {
  // Called for both sources, so its messages name the option but no file; ParseRelayOptions adds
  // the file and line. Single values overwrite what was there, while --allow-host and
  // --relay-origin append to their lists. --config and --config-if-present match no branch,
  // because ConfigFileOf has already dealt with them.
  TRelayOptions& options = VState.Options;
  const std::string& option = AOption;
  if (option == "--help" || option == "-h") {
    // Only the choice is noted and parsing goes on. A bad option after --help is still an error,
    // and of --help and --version the last one wins.
    options.Action = TRelayOptions::TAction::aHelp;
  } else if (option == "--version") {
    options.Action = TRelayOptions::TAction::aVersion;
  } else if (option == "--headless") {
    options.Headless = true;
  } else if (option == "--quiet") {
    options.Quiet = true;
  } else if (option == "--info") {
    options.RelayMode = false;
  } else if (option == "--no-confine") {
    options.LinksConfined = false;
  } else if (option == "--allow-host") {
    options.AllowedHosts.push_back(ReadAllowedHost(AValue));
  } else if (option == "--bind") {
    options.BindAddress = AValue;
    if (!IsIPv4Address(options.BindAddress)) {
      throw EUsageError("--bind: '" + options.BindAddress + "' is not an IPv4 address");
    }
  } else if (option == "--port") {
    options.Port = ReadPort(option, AValue);
  } else if (option == "--target-host") {
    options.TargetHost = AValue;
    // An empty host and a bracketed IPv6 address are tested before the general form, so that each
    // gets a message of its own.
    if (ReadTargetHost(options.TargetHost).Host.empty()) {
      throw EUsageError("--target-host: the host is empty");
    }
    if (IsBracketedTargetHost(options.TargetHost)) {
      throw EUsageError("--target-host: '" + options.TargetHost +
                        "' is an IPv6 address; the relay reaches IPv4 addresses and host "
                        "names only");
    }
    if (!IsTargetHostText(options.TargetHost)) {
      throw EUsageError(
          "--target-host: '" + options.TargetHost +
          "' is not a host, http://host or https://host (the port goes in --target-port)");
    }
  } else if (option == "--target-port") {
    options.TargetPort = AValue;
    // Called for its exception alone: the result is dropped and the port stays text in Options.
    ReadPort(option, options.TargetPort);
    VState.TargetPortGiven = true;
  } else if (option == "--lang") {
    if (AValue != "ru" && AValue != "en") {
      throw EUsageError("--lang: '" + AValue + "' is not one of ru, en");
    }
    options.Language = AValue;
  } else if (option == "--ca-file") {
    options.CAFile = AValue;
    if (options.CAFile.empty()) {
      throw EUsageError("--ca-file: the file name is empty");
    }
  } else if (option == "--clients") {
    options.Clients = ReadClients(AValue);
  } else if (option == "--user-agent") {
    options.UserAgent = AValue;
  } else if (option == "--accept-language") {
    if (AValue.empty()) {
      throw EUsageError("--accept-language: the value is empty (browser passes the browser's)");
    }
    // The text is sent as a header's value, and a line break would end that header early.
    if (AValue.find_first_of("\r\n") != std::string::npos) {
      throw EUsageError("--accept-language: the value holds a line break");
    }
    // Drops a text set by an earlier option. With "accept-language = de" in the file and
    // "--accept-language browser" on the command line, "de" would otherwise stay behind beside the
    // new choice.
    options.AcceptLanguage.reset();
    if (AValue == "browser") {
      options.AcceptLanguageChoice = TAcceptLanguageChoice::alBrowser;
    } else if (AValue == "preset") {
      options.AcceptLanguageChoice = TAcceptLanguageChoice::alPreset;
    } else {
      options.AcceptLanguageChoice = TAcceptLanguageChoice::alSet;
      options.AcceptLanguage = AValue;
    }
  } else if (option == "--socks") {
    options.SocksVersion = ReadSocksVersion(AValue);
  } else if (option == "--socks-host") {
    options.SocksHost = AValue;
    if (options.SocksHost.empty()) {
      throw EUsageError("--socks-host: the host is empty");
    }
  } else if (option == "--socks-port") {
    options.SocksPort = ReadPort(option, AValue);
  } else if (option == "--max-connections") {
    options.MaxConnections = ReadMaxConnections(option, AValue);
  } else if (option == "--max-request-body") {
    options.MaxRequestBody = ReadMaxRequestBody(AValue);
  } else if (option == "--socks-user") {
    options.SocksUser = AValue;
  } else if (option == "--socks-password") {
    VState.FilePassword = AValue;
  } else if (option == "--socks-isolate") {
    options.SocksIsolate = true;
  } else if (option == "--relay-origins") {
    if (AValue != "site" && AValue != "all") {
      throw EUsageError("--relay-origins: '" + AValue + "' is neither site nor all");
    }
    // Only "site" and "all" get this far, so one comparison settles it.
    options.RelayOriginMode =
        AValue == "all" ? TRelayOriginScope::TMode::omAll : TRelayOriginScope::TMode::omSite;
  } else if (option == "--relay-origin") {
    const std::optional<TRelayOrigin> origin = ReadListedOrigin(AValue);
    if (!origin) {
      throw EUsageError("--relay-origin: '" + AValue +
                        "' is not an origin (http:// or https://, a host and an optional "
                        "port)");
    }
    // Origins add up over both sources, unlike the allowed hosts, which ParseRelayOptions clears
    // when the command line names its own.
    options.RelayOrigins.push_back(*origin);
  } else if (option == "--browser") {
    options.Browser = ReadBrowser(AValue);
  }
}

// The settings file the command line names, if any: the last --config or
// --config-if-present; AIfPresent is true for the latter.
std::optional<std::pair<std::string, bool>> ConfigFileOf(const std::vector<TGivenOption>& AGiven) {
  std::optional<std::pair<std::string, bool>> file;
  for (const TGivenOption& item : AGiven) {
    if (item.Option == "--config" || item.Option == "--config-if-present") {
      if (item.Value.empty()) {
        throw EUsageError(item.Option + ": the file name is empty");
      }
      // emplace replaces an earlier choice, so with "--config a --config-if-present b" only b is
      // read and a missing b is no error. An empty name is refused even when a later option would
      // have replaced it.
      file.emplace(item.Value, item.Option == "--config-if-present");
    }
  }
  return file;
}

}  // namespace

std::span<const TRelayLongOption> RelayLongOptions() {
  // The span refers to the static table, so callers may keep pointers to its rows.
  return kLongOptions;
}

TRelayOptions ParseRelayOptions(const std::vector<std::string>& AArgs, const char* APassword) {
  // Split before anything else because it may name the settings file, yet applied after that file
  // so that it wins.
  const std::vector<TGivenOption> given = ReadCommandLine(AArgs);
  TParseState state;
  TRelayOptions& options = state.Options;
  if (const auto file = ConfigFileOf(given)) {
    const auto& [path, ifPresent] = *file;
    std::error_code error;
    // With --config the file is read without a look first, so a missing one is reported. With
    // --config-if-present a missing file is passed over, but when the system cannot tell whether
    // it exists, error is set and the read is tried, so that the reason comes out.
    if (!ifPresent || std::filesystem::exists(path, error) || error) {
      std::vector<TRelayConfigSetting> settings;
      try {
        settings = ReadRelayConfigFile(path);
      } catch (const ERelayConfigError& E) {
        // Passed on as a usage error with its text unchanged, as it already names the file and,
        // for a bad line, its number.
        throw EUsageError(E.what());
      }
      for (const TRelayConfigSetting& setting : settings) {
        try {
          // The dashes are put back because ApplyOption compares names with them.
          ApplyOption("--" + setting.Name, setting.Value, state);
        } catch (const EUsageError& E) {
          // Puts the place before the option's own message, giving "FILE:3: --port: ..." for a bad
          // port on the third line.
          throw EUsageError(path + ":" + std::to_string(setting.Line) + ": " + E.what());
        }
      }
      // Reached only when every setting was accepted; a file that was passed over is not recorded.
      options.ConfigFile = path;
    }
  }
  // The command line's list of names replaces the file's.
  if (std::any_of(given.begin(), given.end(),
                  [](const TGivenOption& AItem) { return AItem.Option == "--allow-host"; })) {
    // Has to stand between the two passes: earlier, the file's names would still be added; later,
    // the command line's own would be lost. Without --allow-host on the command line the file's
    // names stay.
    options.AllowedHosts.clear();
  }
  for (const TGivenOption& item : given) {
    ApplyOption(item.Option, item.Value, state);
  }
  // An https target without a port is reached on https's own.
  if (!state.TargetPortGiven && ReadTargetHost(options.TargetHost).Secure) {
    // Decided after both passes, since either source may set the host or the port.
    options.TargetPort = "443";
  }
  // Checked here and not in ApplyOption because "--socks-isolate --socks 5" is as good as the
  // other order, and either half may come from the file.
  if (options.SocksIsolate && options.SocksVersion != TSocksVersion::svSocks5) {
    throw EUsageError(
        "--socks-isolate needs --socks 5: only a SOCKS 5 login carries a user name and a "
        "password");
  }
  // A user name from the settings file counts too, so adding --socks-isolate on the command line
  // does not override it.
  if (options.SocksIsolate && !options.SocksUser.empty()) {
    throw EUsageError(
        "--socks-isolate makes a user name for each identity at random; it cannot be given "
        "with --socks-user");
  }
  // Without a user name a password from either source is ignored. With one, APassword wins over
  // the file's, and an empty APassword still counts as given; only a null pointer means none.
  // Having neither is an error for SOCKS 5 alone, so "--socks 4 --socks-user U" passes without a
  // password.
  if (!options.SocksUser.empty()) {
    if (APassword != nullptr) {
      options.SocksPassword = APassword;
    } else if (state.FilePassword) {
      options.SocksPassword = *state.FilePassword;
    } else if (options.SocksVersion == TSocksVersion::svSocks5) {
      throw EUsageError(std::string("--socks-user with --socks 5 needs the password in ") +
                        kSocksPasswordVariable);
    }
  }
  return options;
}
