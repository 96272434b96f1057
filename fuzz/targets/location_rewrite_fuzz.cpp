// The relay's rewriting of the target's links: the Location of a redirect and the links of
// a page. The input's first byte picks the target, the next 4 where the body is cut into
// reads, and the rest is the body; its first line is also the path the target was asked
// for, and each line after it a Location.
//
// A browser reads a URL without its tabs and line breaks, without the control bytes and
// blanks around it, "\" as "/", a port as its decimal
// value and any run of slashes after the scheme as one "//"; this target reads links so (in a
// page, those with at most 16 such characters beyond the shortest writing of their origin,
// as far as the rewriter reads), and checks that:
// - a Location that names the target's origin becomes a path on the relay that a browser
//   cannot read as another host's address, and one that names another origin is refused;
// - in the rewritten page, no link (after a quote, "=", "(", "," or ";", as the rewriter
//   defines where links stand) names the target's origin;
// - the rewritten page is the same however the body is cut into reads, and a read holds
//   back no more than MaxHeldBytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support/FuzzWire.h"
#include "platform/SysUtils.h"
#include "relay/confine/RelayLinkRewriter.h"

namespace {

bool StartsWithText(std::string_view AText, std::string_view APrefix) {
  return AText.size() >= APrefix.size() && SameText(AText.substr(0, APrefix.size()), APrefix);
}

TRelayOrigin Origin(bool ASecure, const char* AHost, std::int32_t APort) {
  TRelayOrigin origin;
  origin.Secure = ASecure;
  origin.Host = AHost;
  origin.Port = APort;
  return origin;
}

// What the rewriter reads of a URL beyond the shortest writing of its origin.
constexpr std::size_t kRewriteBudget = 16;

const TRelayOrigin kTargets[] = {
    Origin(false, "site.test", 80),
    Origin(true, "Site.Test", 8443),
    Origin(false, "[::1]", 8080),
    Origin(true, "a.b", 443),
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// Whether AURL, as a browser reads it on a page of the relay (http), leads to ATarget's
// origin, or (AAnyHost) to any host at all. With ABudget, only a URL with at most that many
// characters beyond the shortest writing of its origin (tabs and line breaks up to the end
// of its authority, slashes after the first two, leading zeros of the port) counts.
bool LeadsTo(const TRelayOrigin& ATarget, std::string_view AURL, bool AAnyHost = false,
             std::optional<std::size_t> ABudget = std::nullopt) {
  // Control bytes and blanks around it are dropped (a NUL never comes so far: a page's
  // parser makes it another character), and tabs and line breaks anywhere.
  const auto dropped = [](char c) { return c != '\0' && static_cast<unsigned char>(c) <= ' '; };
  while (!AURL.empty() && dropped(AURL.back())) {
    AURL.remove_suffix(1);
  }
  while (!AURL.empty() && dropped(AURL.front())) {
    AURL.remove_prefix(1);
  }
  std::string url;
  std::vector<std::size_t> removedBefore;  // tabs and line breaks before each character
  std::size_t removed = 0;
  for (const char c : AURL) {
    if (c == '\t' || c == '\r' || c == '\n') {
      ++removed;
    } else {
      url += c == '\\' ? '/' : c;
      removedBefore.push_back(removed);
    }
  }
  bool secure = false;  // a protocol-relative link on the relay's page is http
  std::size_t i = 0;
  if (StartsWithText(url, "https:")) {
    secure = true;
    i = 6;
  } else if (StartsWithText(url, "http:")) {
    i = 5;
  } else if (!url.starts_with("//")) {
    return false;
  }
  if (url.compare(i, 2, "//") != 0) {
    return false;  // "http:path": relative to the page, on the relay
  }
  std::size_t extra = 0;
  const std::size_t slashes = i;
  while (i < url.size() && url[i] == '/') {
    ++i;
  }
  extra += i - slashes - 2;
  std::size_t end = std::min(url.find_first_of("/?#", i), url.size());
  if (AAnyHost) {
    return true;
  }
  extra += end < url.size() ? removedBefore[end] : removed;
  std::string_view authority = std::string_view(url).substr(i, end - i);
  std::int32_t port = secure ? 443 : 80;
  const std::size_t colon = authority.rfind(':');
  const std::size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const std::string_view digits = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
    if (!digits.empty()) {
      std::int64_t value = 0;
      for (const char c : digits) {
        if (c < '0' || c > '9') {
          return false;
        }
        extra += value == 0 && c == '0' ? 1 : 0;
        value = std::min<std::int64_t>(value * 10 + (c - '0'), 70000);
      }
      port = static_cast<std::int32_t>(value);
    }
  }
  if (ABudget.has_value() && extra > *ABudget) {
    return false;
  }
  return secure == ATarget.Secure && port == ATarget.Port && SameText(authority, ATarget.Host);
}

// Fails when a link of APage names ATarget's origin.
void CheckConfined(const TRelayOrigin& ATarget, const std::string& APage,
                   const std::string& AInput) {
  char lastSignificant = '\0';
  for (std::size_t i = 0; i < APage.size(); ++i) {
    const char c = APage[i];
    const bool linkContext = lastSignificant == '"' || lastSignificant == '\'' ||
                             lastSignificant == '`' || lastSignificant == '=' ||
                             lastSignificant == '(' || lastSignificant == ',' ||
                             lastSignificant == ';';
    if (linkContext && !IsBlank(c)) {
      // The link runs to the next quote, blank (but tabs and line breaks, which a browser
      // drops from a URL), or end of a tag or url(...).
      std::size_t end = i;
      while (end < APage.size() &&
             std::string_view("\"'` <>)").find(APage[end]) == std::string_view::npos) {
        ++end;
      }
      if (LeadsTo(ATarget, std::string_view(APage).substr(i, end - i), false, kRewriteBudget)) {
        FuzzFail("a rewritten page still names the target's origin", AInput);
      }
    }
    if (!IsBlank(c)) {
      lastSignificant = c;
    }
  }
}

std::string Rewrite(const TRelayOrigin& ATarget, const std::string& ABody,
                    const std::vector<std::size_t>& ACuts, const std::string& AInput) {
  TRelayLinkRewriter rewriter(ATarget);
  std::string out;
  std::size_t from = 0;
  for (const std::size_t cut : ACuts) {
    out += rewriter.Feed(std::string_view(ABody).substr(from, cut - from));
    from = cut;
    if (rewriter.HeldBytes() > rewriter.MaxHeldBytes()) {
      FuzzFail("the rewriter holds back " + std::to_string(rewriter.HeldBytes()) + " bytes",
               AInput);
    }
  }
  out += rewriter.Feed(std::string_view(ABody).substr(from));
  return out + rewriter.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size < 5) {
    return 0;
  }
  const std::string input(reinterpret_cast<const char*>(Data), Size);
  const TRelayOrigin& target = kTargets[Data[0] % std::size(kTargets)];
  const std::string body = input.substr(5);

  const std::vector<std::string> lines = SplitOn(body, "\n");
  for (std::size_t i = 1; i < lines.size() && i <= 16; ++i) {
    const std::optional<std::string> moved = RelayLocation(target, lines[0], lines[i]);
    if (moved.has_value()) {
      if (!moved->starts_with('/') || LeadsTo(target, *moved, true)) {
        FuzzFail("a Location moved onto the relay leads elsewhere: " + *moved, input);
      }
    } else if (LeadsTo(target, lines[i])) {
      FuzzFail("a Location to the target's origin refused: " + lines[i], input);
    }
  }

  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < 5; ++i) {
    cuts.push_back(Data[i] * body.size() / 256);
  }
  std::sort(cuts.begin(), cuts.end());
  const std::string whole = Rewrite(target, body, {}, input);
  if (Rewrite(target, body, cuts, input) != whole) {
    FuzzFail("the rewritten page depends on where the body is cut", input);
  }
  if (body.size() <= 512) {
    std::vector<std::size_t> bytes;
    for (std::size_t i = 1; i < body.size(); ++i) {
      bytes.push_back(i);
    }
    if (Rewrite(target, body, bytes, input) != whole) {
      FuzzFail("the rewritten page read byte by byte differs", input);
    }
  }
  CheckConfined(target, whole, input);
  return 0;
}
