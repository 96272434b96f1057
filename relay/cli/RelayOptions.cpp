#include "relay/cli/RelayOptions.h"

#include <cstddef>

#include "platform/SysUtils.h"
#include "relay/origin/PortText.h"
#include "relay/origin/RelayTarget.h"

namespace {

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
  if (AValue.size() > 6 || !TryStrToDecimal(AValue, count, TDecimalSyntax::dsDigits) || count < 1 ||
      count > kMaxConnectionsLimit) {
    throw EUsageError(AOption + ": '" + AValue + "' is not a number from 1 to " +
                      std::to_string(kMaxConnectionsLimit));
  }
  return count;
}

std::int32_t ReadMaxRequestBody(const std::string& AValue) {
  std::int32_t bytes = 0;
  if (AValue.size() > 10 || !TryStrToDecimal(AValue, bytes, TDecimalSyntax::dsDigits) ||
      bytes < 1 || bytes > TRelayAssembly::MaxRequestBodyLimit) {
    throw EUsageError("--max-request-body: '" + AValue + "' is not a number of bytes from 1 to " +
                      std::to_string(TRelayAssembly::MaxRequestBodyLimit));
  }
  return bytes;
}

std::int32_t ReadClients(const std::string& AValue) {
  std::int32_t clients = 0;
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

std::string RelayUsage() {
  return "Usage: ostrel [--headless] [--bind IP] [--port N] [--target-host H] [--target-port P]\n"
         "              [--user-agent TEXT] [--accept-language TEXT|browser] [--info]\n"
         "              [--ca-file FILE] [--clients N]\n"
         "              [--socks none|4|4a|5] [--socks-host H] [--socks-port N] [--socks-user U]\n"
         "              [--socks-isolate] [--max-connections N] [--max-request-body N] [--quiet]\n"
         "              [--no-confine] [--allow-host NAME]...\n"
         "              [--relay-origins site|all] [--relay-origin URL]...\n"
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
         "  --bind IP           local address to listen on (default 127.0.0.1)\n"
         "  --port N            local port (default 8888)\n"
         "  --target-host H     target web site (default " +
         std::string(kDefaultTargetHost) +
         ");\n"
         "                      https://H fetches over TLS, http://H or plain H in\n"
         "                      the clear\n"
         "  --target-port P     target port (default 80, 443 for https://H)\n"
         "  --user-agent TEXT   User-Agent sent to the target (empty: none)\n"
         "  --accept-language TEXT|browser\n"
         "                      Accept-Language sent to the target; browser (the default)\n"
         "                      passes the browser's own\n"
         "  --info              information mode: show what would be sent, fetch nothing\n"
         "  --ca-file FILE      PEM file of the authorities an https target's certificate\n"
         "                      must lead to (default: the system's trust store)\n"
         "  --clients N         how many requests are fetched from the target at once,\n"
         "                      each over its own connection (1 to 64, default 6)\n"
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
         "                      one more is answered 503 and closed\n"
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
         "\n"
         "Exit status: 0 after a clean stop, 1 on a failure, 2 on a usage error,\n"
         "3 when the server cannot listen.\n";
}

TRelayOptions ParseRelayOptions(const std::vector<std::string>& AArgs, const char* APassword) {
  TRelayOptions options;
  bool targetPortGiven = false;
  for (std::size_t i = 0; i < AArgs.size(); ++i) {
    std::string option = AArgs[i];
    std::string value;
    bool hasInlineValue = false;
    if (std::size_t equals = option.find('=');
        option.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = option.substr(equals + 1);
      option.resize(equals);
      hasInlineValue = true;
    }
    auto takeValue = [&]() -> std::string {
      if (hasInlineValue) {
        return value;
      }
      if (i + 1 >= AArgs.size()) {
        throw EUsageError(option + " needs a value");
      }
      return AArgs[++i];
    };
    auto noValue = [&]() {
      if (hasInlineValue) {
        throw EUsageError(option + " takes no value");
      }
    };

    if (option == "--help" || option == "-h") {
      noValue();
      options.Action = TRelayOptions::TAction::aHelp;
    } else if (option == "--version") {
      noValue();
      options.Action = TRelayOptions::TAction::aVersion;
    } else if (option == "--headless") {
      noValue();
      options.Headless = true;
    } else if (option == "--quiet") {
      noValue();
      options.Quiet = true;
    } else if (option == "--info") {
      noValue();
      options.RelayMode = false;
    } else if (option == "--no-confine") {
      noValue();
      options.LinksConfined = false;
    } else if (option == "--allow-host") {
      options.AllowedHosts.push_back(ReadAllowedHost(takeValue()));
    } else if (option == "--relay-origins") {
      const std::string mode = takeValue();
      if (mode != "site" && mode != "all") {
        throw EUsageError("--relay-origins: '" + mode + "' is neither site nor all");
      }
      options.RelayOriginMode =
          mode == "all" ? TRelayOriginScope::TMode::omAll : TRelayOriginScope::TMode::omSite;
    } else if (option == "--relay-origin") {
      const std::string url = takeValue();
      const std::optional<TRelayOrigin> origin = ReadListedOrigin(url);
      if (!origin) {
        throw EUsageError("--relay-origin: '" + url +
                          "' is not an origin (http:// or https://, a host and an optional "
                          "port)");
      }
      options.RelayOrigins.push_back(*origin);
    } else if (option == "--bind") {
      options.BindAddress = takeValue();
      if (!IsIPv4Address(options.BindAddress)) {
        throw EUsageError("--bind: '" + options.BindAddress + "' is not an IPv4 address");
      }
    } else if (option == "--port") {
      options.Port = ReadPort(option, takeValue());
    } else if (option == "--target-host") {
      options.TargetHost = takeValue();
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
      options.TargetPort = takeValue();
      ReadPort(option, options.TargetPort);
      targetPortGiven = true;
    } else if (option == "--ca-file") {
      options.CAFile = takeValue();
      if (options.CAFile.empty()) {
        throw EUsageError("--ca-file: the file name is empty");
      }
    } else if (option == "--clients") {
      options.Clients = ReadClients(takeValue());
    } else if (option == "--user-agent") {
      options.UserAgent = takeValue();
    } else if (option == "--accept-language") {
      const std::string language = takeValue();
      if (language.empty()) {
        throw EUsageError("--accept-language: the value is empty (browser passes the browser's)");
      }
      if (language.find_first_of("\r\n") != std::string::npos) {
        throw EUsageError("--accept-language: the value holds a line break");
      }
      options.AcceptLanguage =
          language == "browser" ? std::nullopt : std::optional<std::string>(language);
    } else if (option == "--socks") {
      options.SocksVersion = ReadSocksVersion(takeValue());
    } else if (option == "--socks-host") {
      options.SocksHost = takeValue();
      if (options.SocksHost.empty()) {
        throw EUsageError("--socks-host: the host is empty");
      }
    } else if (option == "--socks-port") {
      options.SocksPort = ReadPort(option, takeValue());
    } else if (option == "--max-connections") {
      options.MaxConnections = ReadMaxConnections(option, takeValue());
    } else if (option == "--max-request-body") {
      options.MaxRequestBody = ReadMaxRequestBody(takeValue());
    } else if (option == "--socks-user") {
      options.SocksUser = takeValue();
    } else if (option == "--socks-isolate") {
      noValue();
      options.SocksIsolate = true;
    } else {
      throw EUsageError("unknown argument '" + AArgs[i] + "'");
    }
  }
  // An https target without a port is reached on https's own.
  if (!targetPortGiven && ReadTargetHost(options.TargetHost).Secure) {
    options.TargetPort = "443";
  }
  if (options.SocksIsolate && options.SocksVersion != TSocksVersion::svSocks5) {
    throw EUsageError(
        "--socks-isolate needs --socks 5: only a SOCKS 5 login carries a user name and a "
        "password");
  }
  if (options.SocksIsolate && !options.SocksUser.empty()) {
    throw EUsageError(
        "--socks-isolate makes a user name for each identity at random; it cannot be given "
        "with --socks-user");
  }
  if (!options.SocksUser.empty()) {
    if (APassword != nullptr) {
      options.SocksPassword = APassword;
    } else if (options.SocksVersion == TSocksVersion::svSocks5) {
      throw EUsageError(std::string("--socks-user with --socks 5 needs the password in ") +
                        kSocksPasswordVariable);
    }
  }
  return options;
}
