#include "relay/confine/RelayLinkRewriter.h"

#include <algorithm>
#include <array>
#include <utility>

#include "http/messages/NetURI.h"
#include "platform/SysUtils.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What the host and port of a URL in a page may be made of; "@" too, so that a user name in
// front of another host is read whole and refused.
bool IsAuthorityChar(char c) {
  return IsLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
         c == '%' || c == ':' || c == '[' || c == ']' || c == '@';
}

// What may follow the host and port of a URL in a page: its path, query or fragment, or the
// end of the URL (a quote, a blank, a tag's end, the ")" of url(...), ...).
bool EndsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '\\' || c == '"' || c == '\'' || c == '`' ||
         c == '<' || c == '>' || c == ')' || c == ',' || c == ';' || IsBlank(c);
}

// What a browser would read as the second character of "//host" after a first "/" or "\".
bool ContinuesLikeAnotherHost(char c) {
  return c == '/' || c == '\\' || c == '\t' || c == '\r' || c == '\n';
}

// A path that a browser would read as the start of another host's address ("//host",
// "/\host", and the same with a tab or line break, which browsers drop, between the two).
bool StartsLikeAnotherHost(std::string_view APath) {
  return APath.size() >= 2 && (APath[0] == '/' || APath[0] == '\\') &&
         ContinuesLikeAnotherHost(APath[1]);
}

// One character of a URL as a page may write it: itself, a script's escape ("\/", "\u002F",
// "\x2F") or an HTML character reference ("&#47;", "&#x2F;", "&sol;"). The longest form read
// is kMaxUnit bytes; longer ones (more leading zeros) are read as their first character.
constexpr std::size_t kMaxUnit = 8;

struct TUnit {
  char Char = '\0';
  std::size_t Size = 0;  // 0: the text ends before the form does
  bool Escaped = false;  // a script's backslash escape
};

TUnit ReadUnit(std::string_view AText, std::size_t AAt, bool AFinal) {
  const char c = AText[AAt];
  const TUnit raw{c, 1, false};
  const std::string_view rest = AText.substr(AAt, kMaxUnit);
  const bool cut = !AFinal && rest.size() < kMaxUnit;  // a longer form may still come
  if (c == '\\') {
    if (rest.size() < 2) {
      return cut ? TUnit{} : raw;
    }
    if (rest[1] == '/' || rest[1] == '"' || rest[1] == '\'') {
      return {rest[1], 2, true};
    }
    const std::size_t digits = rest[1] == 'u' ? 4 : rest[1] == 'x' ? 2 : 0;
    if (digits == 0) {
      return raw;
    }
    int value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      if (2 + k == rest.size()) {
        return cut ? TUnit{} : raw;
      }
      const int digit = HexDigitValue(rest[2 + k]);
      if (digit < 0) {
        return raw;
      }
      value = value * 16 + digit;
    }
    return value > 0 && value < 0x80 ? TUnit{static_cast<char>(value), 2 + digits, true} : raw;
  }
  if (c != '&') {
    return raw;
  }
  const std::size_t semicolon = rest.find(';');
  if (semicolon == std::string_view::npos) {
    return cut ? TUnit{} : raw;
  }
  const std::string_view name = rest.substr(1, semicolon - 1);
  const std::size_t size = semicolon + 1;
  if (name.starts_with('#')) {
    const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    const std::string_view number = name.substr(hex ? 2 : 1);
    int value = 0;
    for (const char d : number) {
      const int digit = HexDigitValue(d);
      if (digit < 0 || (!hex && digit > 9)) {
        return raw;
      }
      value = value * (hex ? 16 : 10) + digit;
    }
    return !number.empty() && value > 0 && value < 0x80 ? TUnit{static_cast<char>(value), size}
                                                        : raw;
  }
  static constexpr std::array<std::pair<std::string_view, char>, 10> kNamed{{
      {"colon", ':'},
      {"sol", '/'},
      {"bsol", '\\'},
      {"quest", '?'},
      {"num", '#'},
      {"quot", '"'},
      {"apos", '\''},
      {"amp", '&'},
      {"commat", '@'},
      {"Tab", '\t'},
  }};
  for (const auto& [entity, value] : kNamed) {
    if (name == entity) {
      return {value, size};
    }
  }
  return raw;
}

// Whether AText begins at APos with a scheme other than http's: "name:" ("javascript:",
// "data:", the ":" in any form ReadUnit reads). Nothing when the text ends before it is known.
std::optional<bool> StartsWithScheme(std::string_view AText, std::size_t APos, bool AFinal) {
  constexpr std::size_t kLongestScheme = 32;
  std::size_t at = APos;
  while (at < AText.size() && at - APos <= kLongestScheme &&
         (IsLetter(AText[at]) ||
          (at > APos && ((AText[at] >= '0' && AText[at] <= '9') || AText[at] == '+' ||
                         AText[at] == '-' || AText[at] == '.')))) {
    ++at;
  }
  if (at == APos || at - APos > kLongestScheme) {
    return false;
  }
  if (at == AText.size()) {
    return AFinal ? std::optional<bool>(false) : std::nullopt;
  }
  const TUnit colon = ReadUnit(AText, at, AFinal);
  if (colon.Size == 0) {
    return std::nullopt;
  }
  return colon.Char == ':';
}

// The lower-case name (of a tag or attribute) that begins at APos, read up to AStop or
// kLongestName + 1 characters; nothing when the text ends before it does.
constexpr std::size_t kLongestName = 8;
std::optional<std::string> NameAt(std::string_view AText, std::size_t APos, bool AFinal,
                                  bool (*AStop)(char)) {
  std::string name;
  std::size_t at = APos;
  while (at < AText.size() && !AStop(AText[at]) && name.size() <= kLongestName) {
    name +=
        static_cast<char>(AText[at] >= 'A' && AText[at] <= 'Z' ? AText[at] - 'A' + 'a' : AText[at]);
    ++at;
  }
  if (at == AText.size() && !AFinal && name.size() <= kLongestName) {
    return std::nullopt;
  }
  return name;
}

bool EndsTagName(char c) {
  return IsBlank(c) || c == '/' || c == '>' ||
         !(IsLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == ':');
}

bool EndsAttrName(char c) {
  return IsBlank(c) || c == '/' || c == '>' || c == '=';
}

// The bytes a URL's head may take before its host, written the longest way ("https", then
// ":" and "//" as character references), and after it (":" and five digits, then two
// characters that tell how it goes on).
constexpr std::size_t kBeforeHost = 5 + 3 * kMaxUnit;
constexpr std::size_t kAfterHost = 6 + 2 * kMaxUnit;

// Whether c may begin a tag or a URL (or a character reference of one), in text between
// tags: "<", "/", "\\", "&" and the "h" of "http".
bool MayMatter(char c) {
  return c == '<' || c == '/' || c == 'h' || c == 'H' || c == '\\' || c == '&';
}

}  // namespace

std::optional<TRelayTextKind> RewrittenTextKind(std::string_view AContentType) {
  const std::string type = LowerCase(Trim(AContentType.substr(0, AContentType.find(';'))));
  using enum TRelayTextKind;
  if (type == "text/html") {
    return tkHTML;
  }
  if (type == "application/xhtml+xml" || type == "image/svg+xml") {
    return tkMarkup;
  }
  if (type == "text/css") {
    return tkStyle;
  }
  if (type == "text/javascript" || type == "application/javascript" ||
      type == "application/x-javascript" || type == "text/ecmascript" ||
      type == "application/ecmascript" || type == "application/json" || type == "text/json" ||
      (type.ends_with("+json") && type.find('/') != std::string::npos)) {
    return tkScript;
  }
  if (type == "text/xml" || type == "application/xml" ||
      (type.ends_with("+xml") && type.find('/') != std::string::npos)) {
    return tkXML;
  }
  return std::nullopt;
}

bool IsRewrittenContentType(std::string_view AContentType) {
  return RewrittenTextKind(AContentType).has_value();
}

TRelayLinkRewriter::TRelayLinkRewriter(const TRelayURLMap& AMap, bool APageSecure,
                                       TRelayTextKind AKind, std::string AInsert)
    : FMap(&AMap),
      FPageSecure(APageSecure),
      FKind(AKind),
      FInsert(AKind == TRelayTextKind::tkHTML ? std::move(AInsert) : std::string()) {}

TRelayLinkRewriter::TRelayLinkRewriter(const TRelayOrigin& ATarget)
    : FOwnedMap(std::make_unique<TRelaySingleOriginMap>(ATarget)),
      FMap(FOwnedMap.get()),
      FPageSecure(ATarget.Secure),
      FKind(TRelayTextKind::tkHTML) {}

std::size_t TRelayLinkRewriter::MaxHeldBytes() const {
  return kBeforeHost + FMap->LongestHost() + kAfterHost;
}

std::string TRelayLinkRewriter::Feed(std::string_view APiece) {
  FHeld.append(APiece);
  return Rewrite(false);
}

std::string TRelayLinkRewriter::Finish() {
  std::string out = Rewrite(true);
  out += FInsert;  // a page without any element
  FInsert.clear();
  return out;
}

bool TRelayLinkRewriter::IsLinkContext(char c) const {
  return c == '"' || c == '\'' || c == '`' || c == '=' || c == '(' || c == ',' || c == ';' ||
         (c == '>' && FKind == TRelayTextKind::tkXML);
}

TRelayLinkRewriter::TStep TRelayLinkRewriter::StartTag(std::string_view AText, std::size_t APos,
                                                       bool AFinal, std::string& VOut,
                                                       std::size_t& VCopied) {
  // APos is at "<".
  const std::string_view rest = AText.substr(APos);
  if (std::string_view("<!--").starts_with(rest.substr(0, 4))) {
    if (rest.size() < 4) {
      return AFinal ? TStep::sGo : TStep::sNeedMore;
    }
    FState = TTagState::tsComment;
    return TStep::sGo;
  }
  if (rest.size() < 2) {
    return AFinal ? TStep::sGo : TStep::sNeedMore;
  }
  if (!IsLetter(rest[1])) {
    return TStep::sGo;  // "</", "<!doctype", "<?", or text
  }
  const std::optional<std::string> name = NameAt(AText, APos + 1, AFinal, EndsTagName);
  if (!name) {
    return TStep::sNeedMore;
  }
  FTag = *name == "base" ? TTag::tBase : *name == "meta" ? TTag::tMeta : TTag::tOther;
  if (*name == "script" || *name == "style") {
    FRawTextOf = *name;
  }
  if (!FInsert.empty() && *name != "html") {
    if (*name == "head") {
      FInsertAfterTag = true;
    } else {
      VOut.append(AText.substr(VCopied, APos - VCopied));
      VOut.append(FInsert);
      VCopied = APos;
      FInsert.clear();
    }
  }
  FState = TTagState::tsTagName;
  return TStep::sGo;
}

TRelayLinkRewriter::TStep TRelayLinkRewriter::StartAttr(std::string_view AText, std::size_t APos,
                                                        bool AFinal) {
  const std::optional<std::string> name = NameAt(AText, APos, AFinal, EndsAttrName);
  if (!name) {
    return TStep::sNeedMore;
  }
  FAttr = *name == "href" ? TAttr::aHref : *name == "content" ? TAttr::aContent : TAttr::aOther;
  FState = TTagState::tsAttrName;
  return TStep::sGo;
}

void TRelayLinkRewriter::StepTag(char c) {
  using enum TTagState;
  switch (FState) {
    case tsText:
    case tsComment:
      break;  // StartTag and the comment's end move on from here
    case tsTagName:
    case tsBeforeAttr:
    case tsAttrName:
    case tsAfterAttrName:
      if (c == '>') {
        FState = tsText;
      } else if (c == '=' && (FState == tsAttrName || FState == tsAfterAttrName)) {
        FState = tsBeforeValue;
        FValueSignificant = 0;
      } else if (IsBlank(c) || c == '/') {
        FState = FState == tsAttrName || FState == tsAfterAttrName
                     ? (c == '/' ? tsBeforeAttr : tsAfterAttrName)
                     : tsBeforeAttr;
      }
      break;
    case tsBeforeValue:
      if (c == '>') {
        FState = tsText;
      } else if (c == '"' || c == '\'') {
        FQuote = c;
        FState = tsValueQuoted;
      } else if (!IsBlank(c)) {
        FState = tsValueUnquoted;
        ++FValueSignificant;
      }
      break;
    case tsValueQuoted:
      if (c == FQuote) {
        FState = tsBeforeAttr;
      } else if (!IsBlank(c)) {
        ++FValueSignificant;
      }
      break;
    case tsValueUnquoted:
      if (c == '>') {
        FState = tsText;
      } else if (IsBlank(c)) {
        FState = tsBeforeAttr;
      } else {
        ++FValueSignificant;
      }
      break;
  }
}

std::string TRelayLinkRewriter::Rewrite(bool AFinal) {
  const std::string_view text = FHeld;
  std::string out;
  out.reserve(text.size() + FInsert.size());
  std::size_t copied = 0;  // text before this position is in out
  std::size_t i = 0;
  const bool markup = Markup();
  while (i < text.size()) {
    // Plain text between tags (or any text that is no markup) changes nothing until a "<" or
    // a character that may begin a URL: a run of other characters is copied as it is, and
    // only its last character that is not a blank is kept (the context of what follows).
    if (!markup || FState == TTagState::tsText) {
      std::size_t run = i;
      while (run < text.size() && !MayMatter(text[run])) {
        ++run;
      }
      if (run > i) {
        for (std::size_t k = run; k > i; --k) {
          if (!IsBlank(text[k - 1])) {
            FLastSignificant = text[k - 1];
            break;
          }
        }
        i = run;
        continue;
      }
    }
    const char c = text[i];
    using enum TTagState;
    if (markup) {
      // Where a tag, an attribute or a comment's end begins, the name decides how to read on.
      TStep step = TStep::sGo;
      if (FState == tsText && c == '<' && !FRawText.empty()) {
        // In a script or style only its end tag is one.
        const std::string_view rest = text.substr(i, FRawText.size() + 2);
        const std::string end = "</" + FRawText;
        if (rest.size() < end.size() && !AFinal && SameText(rest, end.substr(0, rest.size()))) {
          step = TStep::sNeedMore;
        } else if (SameText(rest, end)) {
          FRawText.clear();
        }
      } else if (FState == tsText && c == '<') {
        step = StartTag(text, i, AFinal, out, copied);
      } else if (FState == tsComment && c == '-') {
        const std::string_view rest = text.substr(i, 3);
        if (rest == "-->") {
          FState = tsText;
        } else if (!AFinal && std::string_view("-->").starts_with(rest)) {
          step = TStep::sNeedMore;
        }
      } else if ((FState == tsBeforeAttr || FState == tsAfterAttrName) && !IsBlank(c) && c != '/' &&
                 c != '>' && c != '=') {
        step = StartAttr(text, i, AFinal);
      }
      if (step == TStep::sNeedMore) {
        break;
      }
    }
    const bool inValue =
        FState == tsValueQuoted || FState == tsValueUnquoted ||
        (FState == tsBeforeValue && !IsBlank(c) && c != '"' && c != '\'' && c != '>');
    // A <base href> or a refresh that would take the page to an origin that is not relayed.
    const bool baseValue =
        markup && inValue && FTag == TTag::tBase && FAttr == TAttr::aHref && FValueSignificant == 0;
    const bool refreshURL =
        markup && inValue && FTag == TTag::tMeta && FAttr == TAttr::aContent &&
        FValueSignificant > 0 &&
        (FLastSignificant == '=' || FLastSignificant == ';' || FLastSignificant == ',');
    bool neutralise = false;
    if ((c == '/' || c == 'h' || c == 'H' || c == '\\' || c == '&') &&
        IsLinkContext(FLastSignificant)) {
      TMatchResult match = MatchAt(text, i, AFinal);
      if (match.Kind == TMatch::mNeedMore) {
        break;  // the next piece decides; hold from here
      }
      if (match.Kind == TMatch::mFound) {
        out.append(text.substr(copied, i - copied));
        out.append(match.Replacement);
        if (markup) {
          StepTag(c);  // the rest of the scheme and host changes nothing there
        }
        copied = i = match.End;
        FLastSignificant = 'a';  // the host or port: no link can begin right after it
        continue;
      }
      neutralise = match.Kind == TMatch::mForeign && (baseValue || refreshURL);
    }
    if (!neutralise && baseValue && IsLetter(c)) {
      const std::optional<bool> scheme = StartsWithScheme(text, i, AFinal);
      if (!scheme) {
        break;
      }
      neutralise = *scheme;
    }
    if (neutralise) {
      out.append(text.substr(copied, i - copied));
      out.append("#");
      copied = i;
    }
    if (markup) {
      const TTagState before = FState;
      StepTag(c);
      if (before != tsText && FState == tsText) {
        FRawText = std::move(FRawTextOf);
        FRawTextOf.clear();
      }
      if (FInsertAfterTag && before != tsText && FState == tsText) {
        out.append(text.substr(copied, i + 1 - copied));
        out.append(FInsert);
        copied = i + 1;
        FInsert.clear();
        FInsertAfterTag = false;
      }
    }
    if (!IsBlank(c)) {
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
  const auto none = [] { return TMatchResult{TMatch::mNone, 0, {}}; };
  const auto needMore = [] { return TMatchResult{TMatch::mNeedMore, 0, {}}; };
  const auto foreign = [] { return TMatchResult{TMatch::mForeign, 0, {}}; };
  // The scheme, "http" or "https" in any letter case, and ":"; or nothing, for "//".
  std::size_t at = AStart;
  bool secure = FPageSecure;
  if (AText[at] == 'h' || AText[at] == 'H') {
    const std::string_view http = "http";
    const std::size_t available = std::min(http.size(), AText.size() - at);
    if (!SameText(AText.substr(at, available), http.substr(0, available))) {
      return none();
    }
    if (available < http.size()) {
      return AFinal ? none() : needMore();
    }
    at += http.size();
    if (at == AText.size()) {
      return AFinal ? none() : needMore();
    }
    secure = AText[at] == 's' || AText[at] == 'S';
    at += secure ? 1 : 0;
    if (at == AText.size()) {
      return AFinal ? none() : needMore();
    }
    const TUnit colon = ReadUnit(AText, at, AFinal);
    if (colon.Size == 0) {
      return needMore();
    }
    if (colon.Char != ':') {
      return none();
    }
    at += colon.Size;
  }
  // "//", each "/" in any of its forms ("\" too, as browsers read it).
  for (int slash = 0; slash < 2; ++slash) {
    if (at == AText.size()) {
      return AFinal ? none() : needMore();
    }
    const TUnit unit = ReadUnit(AText, at, AFinal);
    if (unit.Size == 0) {
      return needMore();
    }
    if (unit.Char != '/' && unit.Char != '\\') {
      return none();
    }
    at += unit.Size;
  }
  // The host and port: no longer than the longest relayed host, ":" and five digits.
  const std::size_t authority = at;
  const std::size_t limit = FMap->LongestHost() + 6;
  std::size_t end = authority;
  while (end < AText.size() && IsAuthorityChar(AText[end])) {
    if (end - authority == limit) {
      return foreign();
    }
    ++end;
  }
  if (end == AText.size() && !AFinal) {
    return needMore();
  }
  TUnit after;
  if (end < AText.size()) {
    after = ReadUnit(AText, end, AFinal);
    if (after.Size == 0) {
      return needMore();
    }
    if (!EndsAuthority(after.Char)) {
      return IsAuthorityChar(after.Char) ? foreign() : none();
    }
  }
  TRelayOrigin origin;
  std::size_t originEnd = 0;
  const std::string url = std::string(secure ? "https://" : "http://") +
                          std::string(AText.substr(authority, end - authority));
  if (!ReadURLOrigin(url, std::nullopt, origin, originEnd) || originEnd != url.size()) {
    return foreign();
  }
  std::optional<std::string> replacement = FMap->Replacement(origin);
  if (!replacement) {
    return foreign();
  }
  TMatchResult found{TMatch::mFound, end, std::move(*replacement)};
  if (!found.Replacement.empty()) {
    return found;  // another relayed origin: its path stays as written
  }
  // The page's own origin: a path. "http://host" alone, or followed by a query or fragment,
  // is the root "/".
  if (after.Size == 0 || (after.Char != '/' && after.Char != '\\')) {
    found.Replacement = "/";
    return found;
  }
  if (after.Char == '\\' && !after.Escaped) {
    found.Replacement = "/.";  // a browser reads "\" as "/"; the path must not begin with it
    return found;
  }
  // A path that a browser would read as the address of another host keeps a path.
  const std::size_t second = end + after.Size;
  if (second == AText.size()) {
    if (!AFinal) {
      return needMore();
    }
    return found;
  }
  const TUnit next = ReadUnit(AText, second, AFinal);
  if (next.Size == 0) {
    return needMore();
  }
  if (ContinuesLikeAnotherHost(next.Char)) {
    found.Replacement = "/.";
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

std::optional<std::string> RelayLocation(const TRelayURLMap& AMap, const TRelayOrigin& APage,
                                         std::string_view ARequestPath,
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
    TRelayOrigin origin;
    std::size_t end = 0;
    if (!ReadURLOrigin(location, APage.Secure, origin, end)) {
      return std::nullopt;
    }
    const std::optional<std::string> replacement = AMap.Replacement(origin);
    if (!replacement) {
      return std::nullopt;
    }
    return *replacement + RootRelative(WithForwardSlashes(std::string_view(location).substr(end)));
  }
  return RootRelative(ResolveReference(ARequestPath, WithForwardSlashes(location)));
}

std::optional<std::string> RelayLocation(const TRelayOrigin& ATarget, std::string_view ARequestPath,
                                         std::string_view ALocation) {
  return RelayLocation(TRelaySingleOriginMap(ATarget), ATarget, ARequestPath, ALocation);
}
