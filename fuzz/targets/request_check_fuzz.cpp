// The relay's check of where a request comes from. The input's first line sets the relay:
// its bind address (a number picking one of a few), its port and the names allowed besides;
// the lines after it are a request's header lines (Host, Origin, Referer, Sec-Fetch-*, and a
// "Method" line). Each answer is compared with an independent reading of the same rules:
// a Host or an Origin names the relay only with one of its names and its port (the port
// read as its decimal value, leading zeros allowed); another page's request never passes
// unless it is a top-level navigation; an unsafe one only from the relay's own origin; and
// the Referer sent to the target, when links are confined, never names anything but the
// target's origin.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/FuzzWire.h"
#include "platform/SysUtils.h"
#include "relay/origin/RelayRequestCheck.h"

namespace {

bool StartsWithText(std::string_view AText, std::string_view APrefix) {
  return AText.size() >= APrefix.size() && SameText(AText.substr(0, APrefix.size()), APrefix);
}

bool IsDigits(std::string_view AText) {
  for (const char c : AText) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// The value of the decimal digits ADigits, or -1 beyond 65535 (leading zeros are nothing).
std::int32_t PortValue(std::string_view ADigits) {
  std::int32_t value = 0;
  for (const char c : ADigits) {
    value = value * 10 + (c - '0');
    if (value > 65535) {
      return -1;
    }
  }
  return value;
}

struct TRelay {
  std::vector<std::string> Names;
  std::int32_t Port = 0;
};

// Whether AAuthority ("name" or "name:port") names ARelay.
bool NamesRelay(const TRelay& ARelay, std::string_view AAuthority) {
  if (AAuthority.find_first_of("/?#\\@") != std::string_view::npos) {
    return false;
  }
  std::string_view host = AAuthority;
  std::int32_t port = 80;
  const std::size_t colon = AAuthority.rfind(':');
  const std::size_t bracket = AAuthority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = AAuthority.substr(0, colon);
    const std::string_view digits = AAuthority.substr(colon + 1);
    if (!digits.empty()) {
      if (!IsDigits(digits)) {
        return false;
      }
      port = PortValue(digits);
    }
  }
  if (port != ARelay.Port) {
    return false;
  }
  for (const std::string& name : ARelay.Names) {
    if (SameText(host, name)) {
      return true;
    }
  }
  return false;
}

// Whether AURL begins with the relay's own origin ("http://" and an authority naming it).
bool IsOwn(const TRelay& ARelay, std::string_view AURL, std::size_t* VEnd = nullptr) {
  if (!StartsWithText(AURL, "http://")) {
    return false;
  }
  std::size_t end = AURL.find_first_of("/?#\\", 7);
  end = end == std::string_view::npos ? AURL.size() : end;
  if (VEnd != nullptr) {
    *VEnd = end;
  }
  return NamesRelay(ARelay, AURL.substr(7, end - 7));
}

const char* const kBindAddresses[] = {"127.0.0.1", "0.0.0.0", "", "192.168.7.9", "[::1]"};
const char* const kSafeMethods[] = {"GET", "HEAD", "OPTIONS", "TRACE"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string input(reinterpret_cast<const char*>(Data), Size);
  const std::vector<std::string> lines = SplitOn(input, "\n");
  // The relay: "BIND PORT NAME..." (BIND a digit picking the address; PORT 1..65535).
  const std::vector<std::string> relayWords = SplitOn(lines[0], " ");
  const std::string bind =
      kBindAddresses[relayWords[0].empty() ? 0
                                           : static_cast<unsigned char>(relayWords[0][0]) %
                                                 std::size(kBindAddresses)];
  std::int32_t port = 8888;
  if (relayWords.size() > 1 && !relayWords[1].empty() && relayWords[1].size() <= 5 &&
      IsDigits(relayWords[1]) && PortValue(relayWords[1]) >= 1) {
    port = PortValue(relayWords[1]);
  }
  std::vector<std::string> allowed;
  for (std::size_t i = 2; i < relayWords.size(); ++i) {
    // Names as the command line takes them: letters, digits, "-" and ".".
    bool plain = !relayWords[i].empty();
    for (const char c : relayWords[i]) {
      plain = plain && (IsDigits(std::string_view(&c, 1)) || c == '-' || c == '.' ||
                        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    }
    if (plain) {
      allowed.push_back(relayWords[i]);
    }
  }
  const TRelayRequestCheck check(bind, port, allowed);
  TRelay relay{check.Names(), port};

  TRelayRequestCheck::TSource source;
  std::string host;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    const std::string name = line.substr(0, colon);
    const std::string value = Trim(line.substr(colon + 1));
    if (SameText(name, "Host")) {
      host = value;
    } else if (SameText(name, "Origin")) {
      source.Origin = value;
      ++source.OriginCount;
    } else if (SameText(name, "Referer")) {
      source.Referer = value;
    } else if (SameText(name, "Sec-Fetch-Site")) {
      source.FetchSite = value;
    } else if (SameText(name, "Sec-Fetch-Mode")) {
      source.FetchMode = value;
    } else if (SameText(name, "Sec-Fetch-Dest")) {
      source.FetchDest = value;
    } else if (SameText(name, "Method")) {
      source.Method = value;
    }
  }

  if (check.HostAccepted(host) != (host.empty() || NamesRelay(relay, host))) {
    FuzzFail("Host read otherwise: " + host, input);
  }
  for (const std::string& url : {source.Origin, source.Referer, host}) {
    if (check.IsOwnOrigin(url) != IsOwn(relay, url)) {
      FuzzFail("own origin read otherwise: " + url, input);
    }
  }

  bool safe = false;
  for (const char* method : kSafeMethods) {
    safe = safe || source.Method == method;
  }
  const bool originOwn = IsOwn(relay, source.Origin);
  const bool refererOwn = IsOwn(relay, source.Referer);
  const bool fromOwnPages =
      source.Origin.empty() ? source.Referer.empty() || refererOwn : originOwn;
  const bool navigation = source.FetchMode == "navigate" && source.FetchDest == "document";
  const bool sameSite = source.FetchSite == "same-origin" || source.FetchSite == "none";
  bool want = source.OriginCount <= 1 && (safe || fromOwnPages);
  if (!source.FetchSite.empty()) {
    want = want && (sameSite || navigation);
  } else {
    want = want && (source.Origin.empty() || originOwn) && (source.Referer.empty() || refererOwn);
  }
  if (check.RequestAccepted(source) != want) {
    FuzzFail(std::string("request ") + (want ? "refused" : "accepted") + " against the rules",
             input);
  }

  TRelayOrigin target;
  target.Host = "site.test";
  target.Port = 8443;
  target.Secure = true;
  for (const bool confined : {true, false}) {
    const std::string sent = check.TargetReferer(source.Referer, target, confined);
    std::size_t end = 0;
    if (IsOwn(relay, source.Referer, &end)) {
      std::string rest = source.Referer.substr(end);
      rest = rest.substr(0, rest.find('#'));
      if (sent != target.Text() + (rest.starts_with('/') ? "" : "/") + rest) {
        FuzzFail("the relay's Referer not moved onto the target: " + sent, input);
      }
    } else if (sent != (confined ? std::string() : source.Referer)) {
      FuzzFail("another page's Referer sent as " + sent, input);
    }
  }
  return 0;
}
