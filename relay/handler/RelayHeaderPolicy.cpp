#include "relay/handler/RelayHeaderPolicy.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "http/messages/NetHTTPHeaderInfo.h"
#include "http/messages/NetHeaderList.h"
#include "platform/Classes.h"
#include "platform/SysUtils.h"
#include "relay/confine/RelayConfinement.h"
#include "relay/confine/RelayContentDecoder.h"
#include "relay/confine/RelayLinkRewriter.h"
#include "util/NetGlobal.h"

namespace {

using enum TRelayHeaderRule;

// The headers of one connection (RFC 9110 7.6.1), and the framing of its body: the same in
// both directions.
constexpr std::array kConnectionRows = {
    TRelayHeaderRow{"Connection", hrHopByHop},
    TRelayHeaderRow{"Keep-Alive", hrHopByHop},
    TRelayHeaderRow{"Proxy-Connection", hrHopByHop},
    TRelayHeaderRow{"TE", hrHopByHop},
    TRelayHeaderRow{"Trailer", hrHopByHop},
    TRelayHeaderRow{"Upgrade", hrHopByHop},
    TRelayHeaderRow{"Proxy-Authenticate", hrHopByHop},
    TRelayHeaderRow{"Proxy-Authorization", hrHopByHop},
    TRelayHeaderRow{"Transfer-Encoding", hrFraming},
    TRelayHeaderRow{"Content-Length", hrFraming},
};

// AFirst's rows, then ASecond's.
template <std::size_t N, std::size_t M>
constexpr std::array<TRelayHeaderRow, N + M> Joined(const std::array<TRelayHeaderRow, N>& AFirst,
                                                    const std::array<TRelayHeaderRow, M>& ASecond) {
  std::array<TRelayHeaderRow, N + M> rows{};
  std::copy(AFirst.begin(), AFirst.end(), rows.begin());
  std::copy(ASecond.begin(), ASecond.end(), rows.begin() + N);
  return rows;
}

// Toward the target.
constexpr std::array kRequestRows = Joined(
    kConnectionRows,
    std::array{
        // The relay's own server answered it already.
        TRelayHeaderRow{"Expect", hrHopByHop},
        TRelayHeaderRow{"Host", hrByClient},
        TRelayHeaderRow{"Cookie", hrByClient},
        TRelayHeaderRow{"User-Agent", hrIdentity},
        TRelayHeaderRow{"Accept-Language", hrLanguage},
        TRelayHeaderRow{"Accept-Encoding", hrCodings},
        TRelayHeaderRow{"Referer", hrRewritten},
        TRelayHeaderRow{"Origin", hrRewritten},
        // Client hints, and what a browser or a proxy in front of the relay says of the user.
        TRelayHeaderRow{"Sec-CH-", hrIdentifying},
        TRelayHeaderRow{"DNT", hrIdentifying},
        TRelayHeaderRow{"Sec-GPC", hrIdentifying},
        TRelayHeaderRow{"X-Forwarded-", hrIdentifying},
        TRelayHeaderRow{"Forwarded", hrIdentifying},
        TRelayHeaderRow{"Via", hrIdentifying},
        TRelayHeaderRow{"X-Real-IP", hrIdentifying},
        TRelayHeaderRow{"Client-IP", hrIdentifying},
    });

// Toward the browser.
constexpr std::array kAnswerRows = Joined(
    kConnectionRows, std::array{
                         // Set to what the relay sends: the body may be decoded for its links.
                         TRelayHeaderRow{"Content-Encoding", hrFraming},
                         TRelayHeaderRow{"Set-Cookie", hrByClient},
                         TRelayHeaderRow{"Set-Cookie2", hrByClient},
                         TRelayHeaderRow{"Location", hrRelocated},
                         TRelayHeaderRow{"Content-Location", hrRelocated},
                         TRelayHeaderRow{"Link", hrRelocated},
                         TRelayHeaderRow{"Refresh", hrRelocated},
                         TRelayHeaderRow{"Content-Security-Policy", hrCombined},
                         TRelayHeaderRow{"Referrer-Policy", hrCombined},
                         TRelayHeaderRow{"Access-Control-Allow-Origin", hrAllowedOrigin},
                         // A policy that only reports: its reports would go to the site.
                         TRelayHeaderRow{"Content-Security-Policy-Report-Only", hrDirect},
                         TRelayHeaderRow{"Strict-Transport-Security", hrDirect},
                         TRelayHeaderRow{"Alt-Svc", hrDirect},
                         TRelayHeaderRow{"Public-Key-Pins", hrDirect},
                         TRelayHeaderRow{"Public-Key-Pins-Report-Only", hrDirect},
                         TRelayHeaderRow{"Report-To", hrDirect},
                         TRelayHeaderRow{"Reporting-Endpoints", hrDirect},
                         TRelayHeaderRow{"NEL", hrDirect},
                     });

bool RowMatches(const TRelayHeaderRow& ARow, std::string_view AName) {
  const std::string_view name = ARow.Name;
  if (!name.empty() && name.back() == '-') {
    return AName.size() > name.size() &&
           SameText(std::string(AName.substr(0, name.size())), std::string(name));
  }
  return SameText(std::string(AName), std::string(name));
}

// Whether the header AName speaks of the exact bytes of the body (its ranges or its digest),
// which a body that the relay rewrites no longer has.
bool SpeaksOfTheBodysBytes(std::string_view AName) {
  for (const char* name :
       {"Accept-Ranges", "Content-Range", "Content-MD5", "Digest", "Content-Digest"}) {
    if (SameText(std::string(AName), name)) {
      return true;
    }
  }
  return false;
}

// AValue with each control byte but TAB (and DEL) made a blank: what the lines' wire form
// does with CR, LF and NUL, done for the rest, so that no such byte of one side's header
// reaches the other (a terminal escape in a Location, say).
std::string WithoutControlBytes(std::string AValue) {
  for (char& c : AValue) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      c = ' ';
    }
  }
  return AValue;
}

// Calls AVisit(name, value) for each header of ALines in order; a folded value is joined, and
// its control bytes are blanks (both directions read the headers here). A line whose name is
// not a token (blanks, separators or other bytes in it) is no header and goes nowhere: passed
// on, the next hop would read it in its own way.
template <class TVisit>
void ForEachHeader(const TNetHeaderList& ALines, TVisit&& AVisit) {
  for (std::int32_t i = 0; i < ALines.Count(); ++i) {
    const std::string& line = ALines[i];
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line.find(':') == std::string::npos) {
      continue;  // a continuation line (joined to its header by LineValue), or no header
    }
    // The name as it was written (LineName gives it upper-cased).
    const std::string name = TrimRight(line.substr(0, line.find(':')));
    if (IsHTTPToken(name)) {
      AVisit(name, WithoutControlBytes(Trim(ALines.LineValue(i))));
    }
  }
}

// Clears every typed field that the request's head is composed from, so that only the
// custom lines go out (the client then adds its own).
void ClearTypedRequestFields(TNetRequestHeaderInfo& ARequest) {
  ARequest.Connection.clear();
  ARequest.ContentVersion.clear();
  ARequest.ContentEncoding.clear();
  ARequest.ContentLanguage.clear();
  ARequest.ContentType.clear();
  ARequest.CacheControl.clear();
  ARequest.Pragma.clear();
  ARequest.Date = 0;
  ARequest.Expires = 0;
  ARequest.LastModified = 0;
  ARequest.ProxyConnection.clear();
  ARequest.Host.clear();
  ARequest.Accept.clear();
  ARequest.AcceptCharSet.clear();
  ARequest.AcceptEncoding.clear();
  ARequest.AcceptLanguage.clear();
  ARequest.From.clear();
  ARequest.Referer.clear();
  ARequest.UserAgent.clear();
  ARequest.ContentRangeStart = 0;
  ARequest.ContentRangeEnd = 0;
  ARequest.BasicAuthentication = false;
  ARequest.Username.clear();
  ARequest.Password.clear();
}

}  // namespace

std::string JoinedHeaderValues(const TNetHeaderList& AHeaders, const std::string& AName) {
  TStringList values;
  AHeaders.ExtractValues(AName, &values);
  std::string joined;
  for (const std::string& value : values.Lines()) {
    const std::string trimmed = Trim(value);
    if (trimmed.empty()) {
      continue;
    }
    if (!joined.empty()) {
      joined += ", ";
    }
    joined += trimmed;
  }
  return joined;
}

bool ListHoldsToken(std::string_view AList, std::string_view AToken) {
  std::size_t start = 0;
  while (start <= AList.size()) {
    const std::size_t comma = std::min(AList.find(',', start), AList.size());
    if (SameText(Trim(AList.substr(start, comma - start)), AToken)) {
      return true;
    }
    start = comma + 1;
  }
  return false;
}

std::span<const TRelayHeaderRow> RelayRequestHeaders() {
  return kRequestRows;
}

std::span<const TRelayHeaderRow> RelayAnswerHeaders() {
  return kAnswerRows;
}

TRelayHeaderRule RelayHeaderRule(std::span<const TRelayHeaderRow> ATable, std::string_view AName,
                                 std::string_view AConnection) {
  for (const TRelayHeaderRow& row : ATable) {
    if (RowMatches(row, AName)) {
      return row.Rule;
    }
  }
  return ListHoldsToken(AConnection, AName) ? hrHopByHop : hrPass;
}

void PrepareTargetRequest(const TNetHTTPRequestInfo& ABrowser, const TRelayRequestValues& AValues,
                          TNetRequestHeaderInfo& ATargetRequest) {
  ClearTypedRequestFields(ATargetRequest);
  TNetHeaderList& out = ATargetRequest.CustomHeaders();
  out.Clear();
  const TNetHeaderList& in = ABrowser.HeaderLines();
  const std::string connection = JoinedHeaderValues(in, "Connection");
  bool userAgentSent = false;
  bool codingsSent = false;
  bool languageSent = false;
  const auto add = [&out](const std::string& AName, const std::string& AValue) {
    if (!AValue.empty()) {
      out.Add(AName + ": " + AValue);
    }
  };
  ForEachHeader(in, [&](const std::string& AName, const std::string& AValue) {
    switch (RelayHeaderRule(kRequestRows, AName, connection)) {
      case hrPass:
        // A value that names where the relay listens would tell the target.
        if (AValues.RelayHost.empty() || LastTextPos(AValues.RelayHost, AValue) == 0) {
          add(AName, AValue);
        }
        break;
      case hrIdentity:
        if (!userAgentSent) {
          add(AName, AValues.UserAgent);
          userAgentSent = true;
        }
        break;
      case hrLanguage:
        if (!languageSent) {
          add(AName, AValues.AcceptLanguage.value_or(AValue));
          languageSent = true;
        }
        break;
      case hrCodings:
        if (!codingsSent) {
          // While links are kept on the relay, the target may answer only in a coding that
          // the relay can undo to read the links.
          add(AName, AValues.Confined ? DecodableAcceptEncoding(AValue) : AValue);
          codingsSent = true;
        }
        break;
      case hrRewritten:
        if (SameText(AName, "Referer")) {
          add(AName, AValues.Referer);
        } else {
          add(AName, AValues.Origin);
        }
        break;
      default:
        break;  // hop by hop, framing, the client's own, identifying
    }
  });
  // What the identity sends when the browser sent none.
  if (!userAgentSent) {
    add("User-Agent", AValues.UserAgent);
  }
  if (!languageSent && AValues.AcceptLanguage) {
    add("Accept-Language", *AValues.AcceptLanguage);
  }
  if (!codingsSent && AValues.Confined) {
    add("Accept-Encoding", DecodableAcceptEncoding(""));
  }
}

std::optional<std::string> RelocatedHeaderValue(std::string_view AName, std::string_view AValue,
                                                const TRelayOrigin& ATarget,
                                                std::string_view ARequestPath) {
  const TRelaySingleOriginMap map(ATarget);
  return RelocatedHeaderValue(AName, AValue, map, ATarget, ARequestPath);
}

std::optional<std::string> RelocatedHeaderValue(std::string_view AName, std::string_view AValue,
                                                const TRelayURLMap& AMap, const TRelayOrigin& APage,
                                                std::string_view ARequestPath) {
  if (SameText(std::string(AName), "Link")) {
    // <URL>; params, <URL>; params: each URL of the target's origin goes onto the relay; one
    // of another origin stays (while links are confined, the browser loads nothing from it).
    std::string result;
    std::size_t pos = 0;
    while (pos < AValue.size()) {
      const std::size_t open = AValue.find('<', pos);
      const std::size_t close =
          open == std::string_view::npos ? std::string_view::npos : AValue.find('>', open);
      if (close == std::string_view::npos) {
        result.append(AValue.substr(pos));
        break;
      }
      result.append(AValue.substr(pos, open + 1 - pos));
      const std::string_view url = AValue.substr(open + 1, close - open - 1);
      const std::optional<std::string> relayed = RelayLocation(AMap, APage, ARequestPath, url);
      result.append(relayed ? std::string_view(*relayed) : url);
      pos = close;
    }
    return result;
  }
  if (SameText(std::string(AName), "Refresh")) {
    // "5; url=next": the delay stays, the URL goes onto the relay.
    const std::string lower = LowerCase(std::string(AValue));
    const std::size_t at = lower.find("url=");
    if (at == std::string::npos) {
      return std::string(AValue);  // a reload of the same page
    }
    std::string_view url = AValue.substr(at + 4);
    if (!url.empty() && (url.front() == '\'' || url.front() == '"')) {
      url.remove_prefix(1);
      if (!url.empty() && (url.back() == '\'' || url.back() == '"')) {
        url.remove_suffix(1);
      }
    }
    const std::optional<std::string> relayed = RelayLocation(AMap, APage, ARequestPath, url);
    if (!relayed) {
      return std::nullopt;
    }
    return std::string(AValue.substr(0, at + 4)) + *relayed;
  }
  // Location, Content-Location: one URL.
  return RelayLocation(AMap, APage, ARequestPath, AValue);
}

std::string RelayedSitePolicy(std::string_view APolicy, const TRelayOrigin& ATarget) {
  const TRelaySingleOriginMap map(ATarget);
  return RelayedSitePolicy(APolicy, map);
}

std::string RelayedSitePolicy(std::string_view APolicy, const TRelayURLMap& AMap) {
  std::string result;
  std::size_t pos = 0;
  while (pos <= APolicy.size()) {
    const std::size_t end = std::min(APolicy.find(';', pos), APolicy.size());
    std::string directive = Trim(std::string(APolicy.substr(pos, end - pos)));
    const std::string name = LowerCase(directive.substr(0, directive.find(' ')));
    if (!directive.empty() && name != "report-uri" && name != "report-to") {
      // Each source that is the page's origin (with or without its default port, any letter
      // case) is the relay's: 'self'; one of another relayed origin is its relay address.
      std::string rewritten;
      std::size_t at = 0;
      while (at < directive.size()) {
        const std::size_t space = std::min(directive.find(' ', at), directive.size());
        const std::string source = directive.substr(at, space - at);
        TRelayOrigin origin;
        std::size_t originEnd = 0;
        std::optional<std::string> replacement;
        if (at > 0 && ReadURLOrigin(source, std::nullopt, origin, originEnd) &&
            (originEnd == source.size() || source.substr(originEnd) == "/")) {
          replacement = AMap.Replacement(origin);
        }
        if (!rewritten.empty()) {
          rewritten += ' ';
        }
        if (!replacement) {
          rewritten += source;
        } else {
          rewritten += replacement->empty() ? std::string("'self'") : *replacement;
        }
        at = space + 1;
      }
      if (!result.empty()) {
        result += "; ";
      }
      result += rewritten;
    }
    pos = end + 1;
  }
  return result;
}

std::optional<std::string> PageCookie(std::string_view ASetCookie, bool AFromSecureOrigin) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= ASetCookie.size();) {
    const std::size_t end = std::min(ASetCookie.find(';', at), ASetCookie.size());
    parts.push_back(Trim(std::string(ASetCookie.substr(at, end - at))));
    at = end + 1;
  }
  const std::size_t equals = parts.front().find('=');
  if (equals == std::string::npos || Trim(parts.front().substr(0, equals)).empty()) {
    return std::nullopt;  // no cookie the store takes either
  }
  std::string cookie = parts.front();
  const std::string lowerName = LowerCase(cookie.substr(0, equals));
  if (!AFromSecureOrigin &&
      (lowerName.starts_with("__secure-") || lowerName.starts_with("__host-"))) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string name = LowerCase(Trim(parts[i].substr(0, parts[i].find('='))));
    if (name == "httponly") {
      return std::nullopt;  // the store's alone: no script may read it
    }
    if (name == "secure" && !AFromSecureOrigin) {
      return std::nullopt;  // a browser takes none from a site in the clear
    }
    // The name is the origin's own (no Domain); what else the browser needs of the cookie
    // stays, and nothing it does not know.
    if (name == "path" || name == "expires" || name == "max-age" || name == "samesite" ||
        name == "secure") {
      cookie += "; " + parts[i];
    }
  }
  return cookie;
}

namespace {

// The Access-Control-Allow-Origin the browser gets for the site's AValue: an origin that the
// map relays becomes its name (the page's own its relay origin); "*", "null" and any other
// value pass as they came.
std::string AllowedOriginValue(const std::string& AValue, const TRelayAnswerValues& AValues) {
  const std::string value = Trim(AValue);
  TRelayOrigin origin;
  std::size_t end = 0;
  if (AValues.Map == nullptr || !ReadURLOrigin(value, std::nullopt, origin, end) ||
      end != value.size()) {
    return AValue;
  }
  const std::optional<std::string> replacement = AValues.Map->Replacement(origin);
  if (!replacement) {
    return AValue;
  }
  return replacement->empty() ? AValues.PageRelayOrigin : *replacement;
}

}  // namespace

void PassAnswerHeaders(const TNetResponseHeaderInfo& ATargetAnswer,
                       const TRelayAnswerValues& AValues, TNetHTTPResponseInfo& AReply) {
  TNetResponseHeaderInfo& reply = AReply;
  // The typed fields the reply's head is composed from: those the target's headers set are
  // passed as the target's lines instead, so that each goes out once and as it came.
  reply.Server.clear();
  reply.ContentType.clear();
  reply.ContentLanguage.clear();
  reply.ContentVersion.clear();
  reply.ContentEncoding.clear();
  reply.Location.clear();
  const bool bodyAsItCame = AValues.WithBody && !AValues.BodyRewritten;
  AReply.SetContentLength(bodyAsItCame ? AValues.BodyLength : -1);
  if (bodyAsItCame) {
    reply.ContentEncoding = ATargetAnswer.ContentEncoding;
  }

  TNetHeaderList& out = AReply.CustomHeaders();
  const TNetHeaderList& in = ATargetAnswer.HeaderLines();
  const std::string connection = JoinedHeaderValues(in, "Connection");
  ForEachHeader(in, [&](const std::string& AName, const std::string& AValue) {
    switch (RelayHeaderRule(kAnswerRows, AName, connection)) {
      case hrPass:
        if (!AValues.WithBody && SameText(AName, "Content-Type")) {
          break;  // no body, no type
        }
        if (AValues.BodyRewritten && SpeaksOfTheBodysBytes(AName)) {
          break;  // the browser gets other bytes than the target's
        }
        out.Add(AName + ": " + AValue);
        break;
      case hrRelocated: {
        if (!AValues.Target) {
          break;
        }
        const std::optional<std::string> value =
            AValues.Map != nullptr
                ? RelocatedHeaderValue(AName, AValue, *AValues.Map, *AValues.Target,
                                       AValues.RequestPath)
                : RelocatedHeaderValue(AName, AValue, *AValues.Target, AValues.RequestPath);
        if (value && !value->empty()) {
          out.Add(AName + ": " + *value);
        }
        break;
      }
      case hrAllowedOrigin:
        out.Add(AName + ": " + AllowedOriginValue(AValue, AValues));
        break;
      case hrByClient:
        // The store keeps every cookie; under an origin name the page gets its own too.
        if (AValues.Map != nullptr && SameText(AName, "Set-Cookie")) {
          if (std::optional<std::string> cookie =
                  PageCookie(AValue, AValues.Target.has_value() && AValues.Target->Secure)) {
            out.Add(AName + ": " + *cookie);
          }
        }
        break;
      case hrCombined:
        if (SameText(AName, "Content-Security-Policy")) {
          // The site's policy holds beside the relay's: the browser enforces both.
          std::string policy = AValue;
          if (AValues.Map != nullptr) {
            policy = RelayedSitePolicy(AValue, *AValues.Map);
          } else if (AValues.Target) {
            policy = RelayedSitePolicy(AValue, *AValues.Target);
          }
          if (!policy.empty()) {
            out.Add(AName + ": " + policy);
          }
        } else if (!AValues.Confined) {
          out.Add(AName + ": " + AValue);  // the site's Referrer-Policy, unless the relay's
        }
        break;
      default:
        break;  // hop by hop, framing, the cookie store's, or one that leads to the site
    }
  });
}

void SetRelayPolicyHeaders(TNetHTTPResponseInfo& AReply) {
  AReply.CustomHeaders().SetHeader("Content-Security-Policy", kRelayContentSecurityPolicy);
  AReply.CustomHeaders().SetHeader("Referrer-Policy", kRelayReferrerPolicy);
}
