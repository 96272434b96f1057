#include "relay/confine/RelayLinkRewriter.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/SysUtils.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// Where a page puts a link: after a quote, a backquote, "=", "(", "," or ";".
bool IsLinkContext(char c) {
  return c == '"' || c == '\'' || c == '`' || c == '=' || c == '(' || c == ',' || c == ';';
}

// What the host and port of a URL in a page may be made of; "@" too, so that a user name in
// front of another host is read whole and refused.
bool IsAuthorityChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '%' || c == ':' || c == '[' || c == ']' ||
         c == '@';
}

// What a browser drops in front of a URL (and at its end): blanks and control characters (a NUL
// never gets so far: a page's parser makes it another character).
bool IsDroppedBeforeURL(char c) {
  return c != '\0' && static_cast<unsigned char>(c) <= ' ';
}

// What may follow the host and port of a URL in a page: its path, query or fragment, or the
// end of the URL (a quote, a blank, a tag's end, the ")" of url(...), an entity's "&", ...,
// or control characters, which browsers drop at the end of a URL).
bool EndsAuthority(char c) {
  return IsDroppedBeforeURL(c) || c == '/' || c == '?' || c == '#' || c == '\\' || c == '"' ||
         c == '\'' || c == '`' || c == '<' || c == '>' || c == ')' || c == ',' || c == ';' ||
         c == '&' || IsBlank(c);
}

// A path that a browser would read as the start of another host's address ("//host",
// "/\host", and the same with a tab or line break, which browsers drop, between the two).
bool StartsLikeAnotherHost(std::string_view APath) {
  return APath.size() >= 2 && (APath[0] == '/' || APath[0] == '\\') &&
         (APath[1] == '/' || APath[1] == '\\' || APath[1] == '\t' || APath[1] == '\r' ||
          APath[1] == '\n');
}

}  // namespace

TRelayLinkRewriter::TRelayLinkRewriter(TRelayOrigin ATarget) : FTarget(std::move(ATarget)) {}

std::string TRelayLinkRewriter::Feed(std::string_view APiece) {
  FHeld.append(APiece);
  return Rewrite(false);
}

std::string TRelayLinkRewriter::Finish() {
  return Rewrite(true);
}

std::string TRelayLinkRewriter::Rewrite(bool AFinal) {
  const std::string_view text = FHeld;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this position is in out
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if ((c == '/' || c == '\\' || c == 'h' || c == 'H') && IsLinkContext(FLastSignificant)) {
      const TMatchResult match = MatchAt(text, i, AFinal);
      if (match.Kind == TMatch::mNeedMore) {
        break;  // the next piece decides; hold from here
      }
      if (match.Kind == TMatch::mFound) {
        out.append(text.substr(copied, i - copied));
        out.append(match.Prefix);
        copied = i = match.End;
        FLastSignificant = text[i - 1];  // the host or port: no link can begin right after it
        continue;
      }
    }
    if (!IsDroppedBeforeURL(c)) {
      FLastSignificant = c;
    }
    ++i;
  }
  out.append(text.substr(copied, i - copied));
  FHeld.erase(0, i);
  return out;
}

TRelayLinkRewriter::TMatchResult TRelayLinkRewriter::MatchAt(std::string_view AText,
                                                             std::size_t AStart,
                                                             bool AFinal) const {
  const TMatchResult none;
  const TMatchResult needMore{TMatch::mNeedMore};
  // The URL as a browser reads it: without tabs and line breaks, "\\" as "/". Each character
  // of that reading is at the position of AText beside it.
  std::string url;
  std::vector<std::size_t> at;
  std::size_t extra = 0;    // characters read beyond the shortest writing of the origin
  bool overBudget = false;  // more of them than a URL of the target's origin may have
  // Reads the next character from AFrom on into url; false at the end of AText, or when
  // overBudget.
  const auto read = [&](std::size_t AFrom) {
    for (std::size_t i = AFrom; i < AText.size(); ++i) {
      const char c = AText[i];
      if (c == '\t' || c == '\r' || c == '\n') {
        overBudget = overBudget || ++extra > kMaxExtraBytes;
        if (overBudget) {
          return false;
        }
        continue;
      }
      url += c == '\\' ? '/' : c;
      at.push_back(i);
      return true;
    }
    return false;
  };
  // The end of what a read found: the next piece decides, or nothing does.
  const auto readEnd = [&] { return overBudget || AFinal ? none : needMore; };
  // The scheme, which must be the target's, or none; then "//", and any further slashes,
  // which browsers skip.
  const std::string_view scheme = FTarget.Secure ? "https:" : "http:";
  read(AStart);
  if (url[0] != '/') {
    while (url.size() < scheme.size() && read(at.back() + 1)) {
    }
    if (!SameText(url, scheme.substr(0, url.size()))) {
      return none;
    }
    if (url.size() < scheme.size()) {
      return readEnd();
    }
    url.clear();
    if (!read(at.back() + 1)) {
      return readEnd();
    }
  }
  for (int slashes = 0;; ++slashes) {
    if (url.back() != '/') {
      if (slashes < 2) {
        return none;  // "http:path", "/path": a path on the relay
      }
      break;
    }
    if (slashes >= 2 && ++extra > kMaxExtraBytes) {
      return none;
    }
    url.clear();
    if (!read(at.back() + 1)) {
      return readEnd();
    }
  }
  // The host and port: no longer than the target's host, ":" and five digits, but for
  // leading zeros of the port, which are left out (the port is the value of its digits).
  const std::size_t limit = FTarget.Host.size() + 6;
  std::string authority;
  std::size_t end = AText.size();  // where what follows the authority begins in AText
  bool inBrackets = false;
  bool inPort = false;
  bool zeroLeftOut = false;
  while (IsAuthorityChar(url.back())) {
    const char c = url.back();
    if (inPort && c == '0' && authority.back() == ':') {
      if (++extra > kMaxExtraBytes) {
        return none;
      }
      zeroLeftOut = true;
    } else {
      if (authority.size() == limit) {
        return none;
      }
      authority += c;
      inBrackets = c == '[' || (inBrackets && c != ']');
      inPort = inPort || (c == ':' && !inBrackets);
    }
    url.clear();
    if (!read(at.back() + 1)) {
      if (overBudget || !AFinal) {
        return readEnd();
      }
      break;
    }
  }
  if (!url.empty()) {
    end = at.back();
    if (!EndsAuthority(AText[end])) {
      return none;
    }
  }
  if (zeroLeftOut && authority.back() == ':') {
    authority += '0';  // a port of zeros only is port 0: no origin
  }
  TRelayOrigin origin;
  std::size_t originEnd = 0;
  const std::string canonical = std::string(scheme) + "//" + authority;
  if (!ReadURLOrigin(canonical, FTarget.Secure, origin, originEnd) ||
      originEnd != canonical.size() || !origin.SameAs(FTarget)) {
    return none;
  }
  // "http://host" alone, or followed by a query or fragment, is the root "/".
  TMatchResult found{TMatch::mFound, end, "/"};
  if (end < AText.size() && (AText[end] == '/' || AText[end] == '\\')) {
    if (end + 1 == AText.size() && !AFinal) {
      return needMore;
    }
    found.Prefix = StartsLikeAnotherHost(AText.substr(end)) || AText[end] == '\\' ? "/." : "";
  }
  return found;
}

namespace {

// Removes the "." and ".." segments of an absolute path, as a browser resolves them.
std::string RemoveDotSegments(std::string_view APath) {
  std::string out;
  while (!APath.empty()) {
    if (APath.starts_with("../")) {
      APath.remove_prefix(3);
    } else if (APath.starts_with("./") || APath.starts_with("/./")) {
      APath.remove_prefix(2);
    } else if (APath == "/.") {
      APath = "/";
    } else if (APath.starts_with("/../") || APath == "/..") {
      APath = APath.size() == 3 ? std::string_view("/") : APath.substr(3);
      const std::size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (APath == "." || APath == "..") {
      APath = {};
    } else {
      const std::size_t next = APath.find('/', 1);
      const std::size_t take = next == std::string_view::npos ? APath.size() : next;
      out.append(APath.substr(0, take));
      APath.remove_prefix(take);
    }
  }
  return out;
}

// ARef with "\" read as "/" before its query or fragment, as browsers read http URLs.
std::string WithForwardSlashes(std::string_view ARef) {
  std::string out(ARef);
  const std::size_t stop = std::min(out.find_first_of("?#"), out.size());
  std::replace(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(stop), '\\', '/');
  return out;
}

// Whether ARef begins with a scheme ("name:" before any "/", "?" or "#").
bool HasScheme(std::string_view ARef) {
  const std::size_t colon = ARef.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return false;
  }
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = ARef[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      return false;
    }
  }
  return true;
}

// APath (a path, query and fragment, possibly empty) as a path on the relay.
std::string RootRelative(std::string APath) {
  if (APath.empty() || APath[0] == '?' || APath[0] == '#') {
    APath.insert(0, "/");
  }
  if (StartsLikeAnotherHost(APath)) {
    APath.insert(0, "/.");
  }
  return APath;
}

// The reference ARef (no scheme, no host) resolved against ABase, the path and query of the
// page it came with.
std::string ResolveReference(std::string_view ABase, std::string_view ARef) {
  const std::size_t baseQuery = std::min(ABase.find_first_of("?#"), ABase.size());
  std::string_view basePath = ABase.substr(0, baseQuery);
  if (!basePath.starts_with('/')) {
    basePath = "/";
  }
  const std::size_t refQuery = std::min(ARef.find_first_of("?#"), ARef.size());
  const std::string_view refPath = ARef.substr(0, refQuery);
  const std::string_view refRest = ARef.substr(refQuery);
  if (refPath.empty()) {
    // "?q" replaces the query; "#f" keeps it.
    std::string_view query = ABase.substr(baseQuery);
    query = query.substr(0, std::min(query.find('#'), query.size()));
    return std::string(basePath) + (refRest.starts_with('#') ? std::string(query) : "") +
           std::string(refRest);
  }
  std::string merged;
  if (refPath.starts_with('/')) {
    merged = refPath;
  } else {
    merged = std::string(basePath.substr(0, basePath.rfind('/') + 1)) + std::string(refPath);
  }
  return RemoveDotSegments(merged) + std::string(refRest);
}

}  // namespace

std::optional<std::string> RelayLocation(const TRelayOrigin& ATarget, std::string_view ARequestPath,
                                         std::string_view ALocation) {
  // Browsers drop tabs and line breaks anywhere in a URL, and blanks around it.
  std::string location;
  for (const char c : ALocation) {
    if (c != '\t' && c != '\r' && c != '\n') {
      location += c;
    }
  }
  location = Trim(location);
  if (location.empty()) {
    return std::nullopt;
  }
  if (HasScheme(location) || StartsLikeAnotherHost(location)) {
    // Absolute or protocol-relative ("\\host" and "/\host" included, as browsers read them).
    if (!HasScheme(location)) {
      location.replace(0, 2, "//");
    }
    // Browsers read any run of slashes (or backslashes) after an http or https scheme, or
    // at the start of a protocol-relative URL, as "//".
    std::size_t from = 0;  // where that run begins
    if (HasScheme(location)) {
      const std::size_t colon = location.find(':');
      const std::string name = location.substr(0, colon);
      from = SameText(name, "http") || SameText(name, "https") ? colon + 1 : std::string::npos;
    }
    if (from != std::string::npos) {
      std::size_t run = from;
      while (run < location.size() && (location[run] == '/' || location[run] == '\\')) {
        ++run;
      }
      if (run - from >= 2) {
        location.replace(from, run - from, "//");
      }
    }
    TRelayOrigin origin;
    std::size_t end = 0;
    if (!ReadURLOrigin(location, ATarget.Secure, origin, end) || !origin.SameAs(ATarget)) {
      return std::nullopt;
    }
    return RootRelative(WithForwardSlashes(std::string_view(location).substr(end)));
  }
  return RootRelative(ResolveReference(ARequestPath, WithForwardSlashes(location)));
}

bool IsRewrittenContentType(std::string_view AContentType) {
  const std::string mediaType = Trim(AContentType.substr(0, AContentType.find(';')));
  return SameText(mediaType, "text/html") || SameText(mediaType, "text/css");
}
