#include "relay/handler/RelayHandler.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "http/client/NetHTTP.h"
#include "http/messages/NetHTTPHeaderInfo.h"
#include "http/messages/NetHeaderList.h"
#include "http/messages/NetURI.h"
#include "net/connection/NetConnectionException.h"
#include "net/connection/NetIOHandlerSocket.h"
#include "net/tcpserver/NetTCPServer.h"
#include "platform/SysUtils.h"
#include "relay/confine/RelayBodyFilter.h"
#include "relay/confine/RelayConfinement.h"
#include "relay/confine/RelayContentDecoder.h"
#include "relay/confine/RelayLinkRewriter.h"
#include "relay/confine/RelayPageScript.h"
#include "relay/handler/RelayHeaderPolicy.h"
#include "relay/handler/RelayOriginMap.h"
#include "relay/handler/RelayStatus.h"
#include "relay/handler/RelayWebSocket.h"
#include "relay/origin/RelayTarget.h"

namespace {

// The start of every page the handler composes; the pages are windows-1251 bytes.
const char kPageHead[] =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">";

// The handler's name in its error pages and error box, the one the window's form gives it.
const char kHandlerName[] = "NetHTTPServer1CommandGet";
const char kUnexpectedFailureCaption[] = "Error in NetHTTPServer1CommandGet";

}  // namespace

std::string FetchErrorPage(const std::string& ASentence, const std::string& AMessage,
                           const std::string& ALocation) {
  return std::string(kPageHead) + "</head><body><p>" + HTMLEscape(ASentence) +
         "</p><p><small>Technical detail:</small></p>Error \"<b>" + HTMLEscape(AMessage) +
         "</b>\" in <i>netHTTP1.Get</i><br>(location: <code>" + HTMLEscape(ALocation) +
         "</code>)</body></html>";
}

std::string UnexpectedFailurePage(const std::string& ASystemText) {
  return std::string(kPageHead) + "</head><body>Error \"<b>" + HTMLEscape(ASystemText) +
         "</b>\" in <i>" + kHandlerName + "</i>.</body></html>";
}

namespace {

// AFirstLine and AHeaders in their wire form, one line each, without the line ends.
std::vector<std::string> HeadLines(const std::string& AFirstLine, const TNetHeaderList& AHeaders) {
  std::vector<std::string> lines{AFirstLine};
  const std::string wire = AHeaders.WireText();
  std::size_t pos = 0;
  while (pos < wire.size()) {
    std::size_t end = wire.find("\r\n", pos);
    if (end == std::string::npos) {
      end = wire.size();
    }
    lines.push_back(wire.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// The reason phrase to send with ACode: the server's own, or for a code it has none for, the
// one in the target's status line AStatusLine when that is plain text.
std::string ReasonPhrase(std::int32_t ACode, const std::string& AStatusLine,
                         const std::string& AOwnText) {
  if (AOwnText != "Unknown Response Code") {
    return AOwnText;
  }
  const std::size_t codeStart = AStatusLine.find(' ');
  const std::size_t reasonStart =
      codeStart == std::string::npos ? std::string::npos : AStatusLine.find(' ', codeStart + 1);
  if (reasonStart == std::string::npos ||
      StrToIntDef(AStatusLine.substr(codeStart + 1, reasonStart - codeStart - 1), -1) != ACode) {
    return AOwnText;
  }
  std::string reason = AStatusLine.substr(reasonStart + 1);
  const bool plain =
      !reason.empty() && reason.size() <= 64 &&
      std::all_of(reason.begin(), reason.end(), [](char c) { return c >= ' ' && c != '\x7f'; });
  return plain ? reason : AOwnText;
}

// Sets AReply's status to ACode, with its reason phrase (see ReasonPhrase). Whether the
// browser's connection stays open after the reply stays as it was: a 404 of the site's is a
// page as any other, framed as any other.
void SetReplyStatus(TNetHTTPResponseInfo& AReply, std::int32_t ACode,
                    const std::string& ATargetStatusLine) {
  const bool close = AReply.CloseAfterReply();
  AReply.SetStatusCode(ACode);
  AReply.SetCloseAfterReply(close);
  AReply.StatusText = ReasonPhrase(ACode, ATargetStatusLine, AReply.StatusText);
}

// The most of a target's answer body that the relay reads (and drops) to keep the
// connection to the target when the browser gets the error page instead.
constexpr std::int64_t kMaxDroppedBody = std::int64_t{64} * 1024;

// Passes the target's answer on to the browser as it arrives, whatever its status (see
// RelayReplyFor): the status and the headers of the header policy as soon as its head is
// read, then the body piece by piece through the body filter, so that a body of any size
// passes in bounded memory. A certain length goes on with the head unless the filter changes
// the body; without one the server frames the body (in chunks to an HTTP/1.1 browser, else
// up to the close). The browser's HEAD gets the head alone, and the target's body is not
// read. An answer that is no final HTTP answer gets the relay's error page from the handler
// instead. A body that breaks off (the target's failure, or the filter's) makes the handler
// abort the reply, so the browser's connection ends with a reset and no last chunk.
class TReplySink : public TNetHTTPBodySink {
 public:
  // ATarget: the target's origin, when it is known; ARequestPath: the path the browser asked
  // for (a relative URL in a header is read against it); AConfined: links are kept on the
  // relay.
  // AProgress (may be empty) hears of each piece of the body that goes out. ALease: the
  // client's lease, told when the answer has come; ABrowser: the browser's connection,
  // watched while the client waits for the target (nullptr: not watched). AMap, when given,
  // says where the URLs of every relayed origin go in a page of ATarget (which is then known),
  // whose own relay origin is APageRelayOrigin; it outlives the sink.
  TReplySink(TNetHTTPResponseInfo& AReply, const std::optional<TRelayOrigin>& ATarget,
             std::string ARequestPath, bool AConfined, const TRelayReplyProgress& AProgress,
             TRelayClientLease& ALease, TNetIOHandlerSocket* ABrowser,
             const TRelayURLMap* AMap = nullptr, std::string APageRelayOrigin = {},
             std::string AInsert = {})
      : FReply(AReply),
        FTarget(ATarget),
        FRequestPath(std::move(ARequestPath)),
        FConfined(AConfined && ATarget.has_value()),
        FProgress(AProgress),
        FLease(ALease),
        FBrowser(ABrowser),
        FMap(ATarget.has_value() ? AMap : nullptr),
        FPageRelayOrigin(std::move(APageRelayOrigin)),
        FInsert(std::move(AInsert)) {}

  bool HeadReceived(TNetHTTPResponse& AResponse, std::int64_t ABodyLength) override {
    // From here on the fetch goes at the browser's pace (or the body's): it no longer keeps
    // another request from the target.
    FLease.AnswerArrived();
    FAnswerHead = HeadLines(AResponse.StatusLine, AResponse.HeaderLines());
    FPlan = RelayReplyFor(AResponse.StatusCode());
    if (FPlan->Body == TRelayReplyBody::rbErrorPage) {
      // The handler writes the page. A short body is read and dropped, so that the
      // connection to the target serves the next request; a longer one, or one of no stated
      // length, is left unread with the connection.
      return ABodyLength >= 0 && ABodyLength <= kMaxDroppedBody;
    }
    SetReplyStatus(FReply, FPlan->StatusCode, AResponse.StatusLine);
    TRelayAnswerValues values;
    values.Target = FTarget;
    values.RequestPath = FRequestPath;
    values.Confined = FConfined;
    values.Map = FMap;
    values.PageRelayOrigin = FPageRelayOrigin;
    values.WithBody = FPlan->Body == TRelayReplyBody::rbTarget;
    // The answer to a HEAD has no body of its own, but states the length of the one a GET
    // would get.
    values.BodyLength = FReply.HeadOnly ? AResponse.ContentLength() : ABodyLength;
    if (values.WithBody && FMap != nullptr) {
      FFilter.emplace(*FMap, *FTarget, AResponse.ContentType, AResponse.ContentEncoding, FConfined,
                      FInsert);
      values.BodyRewritten = FFilter->Rewrites();
    } else if (values.WithBody) {
      FFilter.emplace(FTarget.value_or(TRelayOrigin{}), AResponse.ContentType,
                      AResponse.ContentEncoding, FConfined);
      values.BodyRewritten = FFilter->Rewrites();
    }
    PassAnswerHeaders(AResponse, values, FReply);
    if (FFilter && FFilter->PassedContentType()) {  // the body goes on in another charset
      FReply.CustomHeaders().SetHeader("Content-Type", *FFilter->PassedContentType());
    }
    const bool body = values.WithBody && !FReply.HeadOnly;
    // When the body's first part is at hand, the head waits for it and both leave in one
    // send (the first write of the body writes the head); otherwise the head goes now,
    // whatever the body then takes to come.
    if (!body || AResponse.BodyBytesAtHand == 0) {
      FReply.WriteHeader();
    }
    return body;
  }
  void BodyReceived(const char* AData, std::int64_t ASize) override {
    if (FFilter) {  // else the body of an answer that gets the error page: dropped
      FFilter->Feed(std::string_view(AData, static_cast<std::size_t>(ASize)), Writer());
      // A first part that the filter held back whole: the head goes now, before the next
      // part is waited for.
      if (!FReply.HeaderWritten) {
        FReply.WriteHeader();
      }
    }
  }
  // A browser that has closed its connection (or whose connection failed) waits for nothing:
  // the fetch ends, and its client is free for the next request.
  bool ReceiverGone() override { return FBrowser != nullptr && FBrowser->PeerEnded(); }
  // The reply the answer got, when its head came; with rbErrorPage, the handler's to write.
  const std::optional<TRelayReply>& Plan() const { return FPlan; }
  // The answer's status line and header lines, when its head came.
  std::vector<std::string>& AnswerHead() { return FAnswerHead; }
  // The end of the body: what the filter held back goes out.
  void Finish() {
    if (FFilter && !FReply.HeadOnly) {
      FFilter->Finish(Writer());
    }
    if (FFilter && !FReply.HeaderWritten) {  // an empty body
      FReply.WriteHeader();
    }
  }

 private:
  TRelayBodyFilter::TSink Writer() {
    return [this](std::string_view APiece) {
      FReply.WriteBody(APiece.data(), static_cast<std::int64_t>(APiece.size()));
      if (FProgress) {
        FProgress(FReply);
      }
    };
  }

  TNetHTTPResponseInfo& FReply;
  std::optional<TRelayOrigin> FTarget;
  std::string FRequestPath;
  bool FConfined;
  const TRelayReplyProgress& FProgress;
  TRelayClientLease& FLease;
  TNetIOHandlerSocket* FBrowser;            // nullptr: not watched
  const TRelayURLMap* FMap;                 // not owned; nullptr: the target alone is relayed
  std::string FPageRelayOrigin;             // with FMap: the relay's origin for FTarget
  std::string FInsert;                      // with FMap: what goes first into an HTML page
  std::optional<TRelayReply> FPlan;         // made with the head
  std::optional<TRelayBodyFilter> FFilter;  // made with the head of an answer with a body
  std::vector<std::string> FAnswerHead;
};

// Where ARequest says it comes from, for the request check.
TRelayRequestCheck::TSource SourceOf(const TNetHTTPRequestInfo& ARequest) {
  const TNetHeaderList& lines = ARequest.HeaderLines();
  TRelayRequestCheck::TSource source;
  source.Method = ARequest.Command;
  TStringList origins;
  lines.ExtractValues("Origin", &origins);
  source.OriginCount = origins.Count();
  if (source.OriginCount > 0) {
    source.Origin = Trim(origins[0]);
  }
  source.Referer = ARequest.Referer;
  source.FetchSite = LowerCase(Trim(lines.GetHeader("Sec-Fetch-Site")));
  source.FetchMode = LowerCase(Trim(lines.GetHeader("Sec-Fetch-Mode")));
  source.FetchDest = LowerCase(Trim(lines.GetHeader("Sec-Fetch-Dest")));
  return source;
}

std::string BadRequestPage() {
  return std::string(kPageHead) + "</head><body>Error \"<b>Bad Request</b>\" in <i>" +
         kHandlerName + "</i>: only a target that begins with \"/\" is relayed.</body></html>";
}

std::string MisdirectedPage(const std::string& AHost) {
  return std::string(kPageHead) + "</head><body>Error \"<b>Misdirected Request</b>\" in <i>" +
         kHandlerName + "</i>: the host \"<code>" + HTMLEscape(AHost) +
         "</code>\" is not this relay's.</body></html>";
}

std::string ForeignFormPage() {
  return std::string(kPageHead) + "</head><body>Error \"<b>Forbidden</b>\" in <i>" + kHandlerName +
         "</i>: a request that another site's page makes is not sent on.</body></html>";
}

std::string EarlierNamePage() {
  return std::string(kPageHead) + "</head><body>Error \"<b>Forbidden</b>\" in <i>" + kHandlerName +
         "</i>: this name belongs to an earlier identity of the relay.</body></html>";
}

std::string BusyPage() {
  return std::string(kPageHead) + "</head><body>Error \"<b>Service Unavailable</b>\" in <i>" +
         kHandlerName + "</i>: the relay client stayed busy, please try again.</body></html>";
}

// The error page's sentence for an answer of the target that is no final answer.
std::string InterimAnswerSentence(const std::optional<TRelayOrigin>& ATarget) {
  return "The site at " + (ATarget ? ATarget->Host + ":" + std::to_string(ATarget->Port) : "") +
         " sent no final answer.";
}

// The fixed parts of the information page, in windows-1251.
const std::string& InformationHeading() {
  static const std::string heading = Utf8ToWin1251(
      "</center></h1><h2>Информационная страница (режим замены хоста и порта сейчас <b>НЕ</b> "
      "включен в настройках)</h2><h3>Параметры клиента, которые будут передаваться при "
      "запросе:</h3>");
  return heading;
}

// AWireText's lines (each ending in CR LF) as lines of the page, each ending in LF.
std::string PageLines(std::string AWireText) {
  std::erase(AWireText, '\r');
  return AWireText;
}

const std::string& CreditText() {
  static const std::string credit = Utf8ToWin1251(kCreditText);
  return credit;
}

}  // namespace

namespace {

// The client's method for the browser's ACommand (its request-line word in upper case). The
// server hands the handler no other method than these; an empty word (a record that names
// none) is a GET.
TNetHTTPMethod RelayedMethod(const std::string& ACommand) {
  for (const TNetHTTPMethod method :
       {TNetHTTPMethod::hmHead, TNetHTTPMethod::hmPost, TNetHTTPMethod::hmPut,
        TNetHTTPMethod::hmPatch, TNetHTTPMethod::hmDelete, TNetHTTPMethod::hmOptions}) {
    if (ACommand == HTTPMethodWord(method)) {
      return method;
    }
  }
  return TNetHTTPMethod::hmGet;
}

// Whether the request of AMethod goes on with a body: a POST always (an empty one without a
// length); a PUT, PATCH, DELETE or OPTIONS when the browser sent one (a length, or chunks
// that the server has taken off); never a GET or HEAD.
bool CarriesBody(TNetHTTPMethod AMethod, const TNetHTTPRequestInfo& ARequestInfo) {
  switch (AMethod) {
    case TNetHTTPMethod::hmPost:
      return true;
    case TNetHTTPMethod::hmPut:
    case TNetHTTPMethod::hmPatch:
    case TNetHTTPMethod::hmDelete:
    case TNetHTTPMethod::hmOptions:
      return ARequestInfo.ContentLengthKnown;
    default:
      return false;
  }
}

// The target host and port fields as the relay reads them (windows-1251, cut to their
// largest lengths).
std::pair<TRelayTarget, std::string> TargetFields(const TRelaySettings& ASettings) {
  TRelayTarget target = ReadTargetHost(Utf8ToWin1251(ASettings.TargetHost()));
  target.Host.resize(std::min<std::size_t>(target.Host.size(), 255));
  std::string port = Utf8ToWin1251(ASettings.TargetPort());
  port.resize(std::min<std::size_t>(port.size(), 254));
  return {std::move(target), std::move(port)};
}

// The Referer to send to the target for the browser's ARefererText (see
// TRelayRequestCheck::TargetReferer); without a check or a target origin, none while links
// are confined and the browser's otherwise.
std::string TargetReferer(const TRelayRequestCheck* ACheck, const std::string& ARefererText,
                          const std::optional<TRelayOrigin>& ATarget, bool AConfined) {
  if (ACheck == nullptr || !ATarget) {
    return AConfined ? std::string() : ARefererText;
  }
  return ACheck->TargetReferer(ARefererText, *ATarget, AConfined);
}

// The Origin to send to the target for the browser's AOrigin: the relay's own becomes the
// target's origin; "null" (an opaque origin) stays; any other is left out while links are
// confined and sent unchanged when they are not.
std::string TargetOriginHeader(const TRelayRequestCheck* ACheck, const std::string& AOrigin,
                               const std::optional<TRelayOrigin>& ATarget, bool AConfined) {
  if (AOrigin.empty() || AOrigin == "null") {
    return AOrigin;
  }
  if (ACheck != nullptr && ATarget) {
    if (std::optional<TRelayOrigin> real = ACheck->RealOrigin(AOrigin, *ATarget)) {
      return real->Text();
    }
  }
  return AConfined ? std::string() : AOrigin;
}

// The socket of the browser's connection that AThread serves, to watch while a fetch waits
// for the target; nullptr when there is none to watch.
TNetIOHandlerSocket* BrowserSocket(TNetPeerThread* AThread) {
  if (AThread == nullptr) {
    return nullptr;
  }
  TNetTCPServerConnection* connection = AThread->AcceptedConnection();
  TNetIOHandler* handler = connection != nullptr ? connection->IOHandler() : nullptr;
  return handler != nullptr ? handler->AsSocketHandler() : nullptr;
}

// The request target of ARequestInfo in origin form: a target in absolute form (a browser
// that has the relay as its proxy) loses its scheme and host; any other stays as it came.
std::string OriginFormOf(const TNetHTTPRequestInfo& ARequestInfo) {
  std::string target = GetNthWord(ARequestInfo.RawHTTPCommand, 2, ' ');
  if (std::optional<TNetAbsoluteTarget> absolute = ReadAbsoluteTarget(target)) {
    target = absolute->OriginForm;
  }
  return target;
}

// What every name of the relay's of an earlier identity gets: the browser forgets what it
// keeps for that origin, so that no later identity's page can come upon it.
constexpr const char* kClearSiteData = "\"cache\", \"cookies\", \"storage\"";

// The value of the string member AName in AJSON, its escapes of "/" and "\"" read; "" when
// there is none. The report is small and flat, so the first member of that name is its.
std::string JSONStringMember(std::string_view AJSON, std::string_view AName) {
  const std::string key = "\"" + std::string(AName) + "\"";
  std::size_t at = AJSON.find(key);
  if (at == std::string_view::npos) {
    return {};
  }
  at = AJSON.find_first_not_of(" \t\r\n", at + key.size());
  if (at == std::string_view::npos || AJSON[at] != ':') {
    return {};
  }
  at = AJSON.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string_view::npos || AJSON[at] != '"') {
    return {};
  }
  std::string value;
  for (std::size_t i = at + 1; i < AJSON.size() && value.size() < 2048; ++i) {
    const char c = AJSON[i];
    if (c == '"') {
      return value;
    }
    if (c == '\\' && i + 1 < AJSON.size()) {
      value += AJSON[++i];
    } else {
      value += c;
    }
  }
  return {};  // unterminated
}

// What the log says of a blocked load reported as AReport: "blocked: ORIGIN" (never the
// path or query, which may carry tokens), or for a load of no URL ("inline", "eval") that
// word.
std::string BlockedReason(std::string_view AReport) {
  std::string blocked = JSONStringMember(AReport, "blocked-uri");
  if (blocked.empty()) {
    blocked = JSONStringMember(AReport, "blockedURL");  // the newer report's member
  }
  TRelayOrigin origin;
  std::size_t end = 0;
  if (ReadURLOrigin(blocked, std::nullopt, origin, end)) {
    return "blocked: " + origin.Text();
  }
  const std::size_t colon = blocked.find(':');
  const std::string word = LowerCase(blocked.substr(0, std::min<std::size_t>(colon, 16)));
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  return "blocked: " + (plain ? word : std::string("a load of no origin"));
}

// Whether a fetch is for a page under an origin name (its origin known, AHasOrigin, and the
// target's, AHasTarget): its URLs go to the names, and the page has cookies of its own.
bool ServesAName(const TRelayRequestCheck* ACheck, bool AHasOrigin, bool AHasTarget) {
  return ACheck != nullptr && ACheck->OriginNames() != nullptr && AHasOrigin && AHasTarget;
}

// The script that goes first into a page of APage under its name while ATarget is the
// target (see RelayPageScript.h): the origins it maps are those the check relays.
std::string PageScriptFor(const TRelayRequestCheck& ACheck, const TRelayOrigin& APage,
                          const TRelayOrigin& ATarget) {
  TRelayPageScriptValues values;
  values.Identity = ACheck.OriginNames()->Identity();
  values.Port = ACheck.OriginNames()->Port();
  values.Secure = APage.Secure;
  const TRelayOriginScope* scope = ACheck.Scope();
  values.All = scope != nullptr && scope->Mode() == TRelayOriginScope::TMode::omAll;
  values.Origins.push_back(LowerCase(ATarget.Text()));
  if (scope != nullptr) {
    for (const TRelayOrigin& listed : scope->Listed()) {
      values.Origins.push_back(LowerCase(listed.Text()));
    }
    if (std::optional<std::string> site = TRelayOriginScope::RegistrableDomain(ATarget.Host)) {
      values.Sites.push_back(*site);
    } else {
      values.Hosts.push_back(LowerCase(ATarget.Host));
    }
  }
  return RelayPageScript(values);
}

// The answer to a report of the browser's that the policy blocked a load: 204, and the log
// row says what was blocked.
TRelayOutcome TakeBlockedReport(const TNetHTTPRequestInfo& ARequestInfo,
                                TNetHTTPResponseInfo& AReply) {
  AReply.SetStatusCode(204);
  AReply.ContentType.clear();
  return {TRelayRequestMode::rmRefused, BlockedReason(ARequestInfo.FormText)};
}

// Sends the browser to AOrigin's name of the current identity with the request's path and
// query: 302 for a GET or HEAD, 307 (the method and body kept) for any other. False when the
// origin has no name or the request target is no path.
bool RedirectToName(const TRelayRequestCheck& ACheck, const TRelayOrigin& AOrigin,
                    const TNetHTTPRequestInfo& ARequestInfo, TNetHTTPResponseInfo& AReply) {
  const TRelayOriginNames* names = ACheck.OriginNames();
  const std::string target = OriginFormOf(ARequestInfo);
  std::optional<std::string> relayOrigin;
  if (names == nullptr || !target.starts_with('/') || target.starts_with("//") ||
      !(relayOrigin = names->RelayOrigin(AOrigin))) {
    return false;
  }
  const bool safe = ARequestInfo.Command == "GET" || ARequestInfo.Command == "HEAD";
  AReply.SetStatusCode(safe ? 302 : 307);
  if (!safe) {
    AReply.StatusText = "Temporary Redirect";  // the server has no text of its own for it
  }
  AReply.Location = *relayOrigin + target;
  AReply.ContentType.clear();
  return true;
}

}  // namespace

TRelayHandler::TRelayHandler(TRelayClientPool& AClients, TRelaySettings& ASettings,
                             TRelayTunnels* ATunnels)
    : FClients(&AClients), FSettings(&ASettings), FTunnels(ATunnels) {}

void TRelayHandler::SetRequestCheck(std::shared_ptr<const TRelayRequestCheck> ACheck) {
  std::scoped_lock lock(FCheckLock);
  FRequestCheck = std::move(ACheck);
}

std::shared_ptr<const TRelayRequestCheck> TRelayHandler::RequestCheck() const {
  std::scoped_lock lock(FCheckLock);
  return FRequestCheck;
}

TRelayOutcome TRelayHandler::CommandGet(TNetPeerThread* AThread, TNetHTTPRequestInfo* ARequestInfo,
                                        TNetHTTPResponseInfo* AResponseInfo,
                                        const TRelayReplyProgress& AProgress) {
  const bool confined = FSettings->LinksConfined();
  if (confined) {
    // Every reply, the relay's own pages included, keeps the browser on the relay.
    SetRelayPolicyHeaders(*AResponseInfo);
  }
  // A request that names another host than the relay's (a page of another name pointed at
  // this address) is answered first, in both modes, and nothing is fetched for it.
  // A browser that has the relay as its proxy names the host in the target itself
  // ("GET http://host:port/path"): that host must name the relay as the Host line must.
  const std::shared_ptr<const TRelayRequestCheck> check = RequestCheck();
  const std::optional<TNetAbsoluteTarget> absolute =
      ReadAbsoluteTarget(GetNthWord(ARequestInfo->RawHTTPCommand, 2, ' '));
  // The target is the origin whose names the relay serves (read here only when it has
  // names: the fetch reads the fields again).
  std::optional<TRelayOrigin> target;
  if (check && check->OriginNames() != nullptr) {
    const auto [targetFields, portText] = TargetFields(*FSettings);
    target = ReadTargetOrigin(targetFields, portText);
  }
  // A target in absolute form names the host itself, in place of the Host line (as a proxy
  // reads a request).
  const std::string& hostText = absolute ? absolute->Authority : ARequestInfo->Host;
  TRelayHost host;
  host.Kind = TRelayHostKind::hkPlain;
  if (check) {
    host = check->ReadHost(hostText, target);
  }
  if (host.Kind == TRelayHostKind::hkForeign && absolute && check && target &&
      check->Scope() != nullptr &&
      LowerCase(Trim(ARequestInfo->HeaderLines().GetHeader("Sec-Fetch-Mode"))) == "navigate") {
    // A browser that has the relay as its proxy, sent to a relayed origin by its own name
    // (typed, or a link the rewriter did not see): on to that origin's name.
    TRelayOrigin origin;
    std::size_t end = 0;
    const std::string rawTarget = GetNthWord(ARequestInfo->RawHTTPCommand, 2, ' ');
    if (ReadURLOrigin(rawTarget, std::nullopt, origin, end) &&
        check->Scope()->Relayed(origin, *target) &&
        RedirectToName(*check, origin, *ARequestInfo, *AResponseInfo)) {
      return {TRelayRequestMode::rmRelayed, {}};
    }
  }
  if (host.Kind == TRelayHostKind::hkForeign) {
    AResponseInfo->SetStatusCode(421);
    AResponseInfo->StatusText = "Misdirected Request";
    AResponseInfo->ContentType = "text/html";
    AResponseInfo->BodyText = MisdirectedPage(hostText);
    return {TRelayRequestMode::rmRefused, "the Host header does not name the relay"};
  }
  TRelayRequestCheck::TSource source = SourceOf(*ARequestInfo);
  source.ToName = host.Kind == TRelayHostKind::hkName;
  const bool navigation = source.FetchMode == "navigate";
  if (host.Kind == TRelayHostKind::hkEarlier) {
    // The origin's storage in the browser is the earlier identity's: it goes, and the user
    // who opens the page comes to the current identity's name of it.
    AResponseInfo->CustomHeaders().SetHeader("Clear-Site-Data", kClearSiteData);
    if (!navigation || !RedirectToName(*check, host.Origin, *ARequestInfo, *AResponseInfo)) {
      AResponseInfo->SetStatusCode(403);
      AResponseInfo->ContentType = "text/html";
      AResponseInfo->BodyText = EarlierNamePage();
    }
    if (IsWebSocketUpgrade(*ARequestInfo)) {
      AResponseInfo->SetCloseAfterReply(true);
    }
    return {TRelayRequestMode::rmRefused, "a name of an earlier identity"};
  }
  // A request that another page in the browser makes would go to the target with the user's
  // session, or read the relay's pages: only the relay's own pages, and the user's own
  // navigations, are served.
  if (check && !check->RequestAccepted(source)) {
    AResponseInfo->SetStatusCode(403);
    AResponseInfo->ContentType = "text/html";
    AResponseInfo->BodyText = ForeignFormPage();
    if (IsWebSocketUpgrade(*ARequestInfo)) {
      // No request follows a handshake on its connection, whatever the answer.
      AResponseInfo->SetCloseAfterReply(true);
    }
    return {TRelayRequestMode::rmRefused, IsWebSocketUpgrade(*ARequestInfo)
                                              ? "a WebSocket from another site's page"
                                              : "a request from another site's page"};
  }
  // The address the user opens: a browser's navigation goes on to the target's own name, so
  // that what the browser keeps for the site is kept apart from every other site and
  // identity. A request without fetch metadata (a tool, a script) is served where it asks.
  // (A name that the relay is given besides is left alone: a browser on another machine
  // would look for an origin name on its own loopback address.)
  if (host.Kind == TRelayHostKind::hkPlain && host.Loopback && navigation && check && target &&
      FSettings->RelayMode() && RedirectToName(*check, *target, *ARequestInfo, *AResponseInfo)) {
    return {TRelayRequestMode::rmRelayed, {}};
  }
  if (host.Kind == TRelayHostKind::hkName && confined) {
    // The other relayed origins' names are the page's too, and every load the policy blocks
    // is reported to the relay.
    const TRelayOriginNames& names = *check->OriginNames();
    AResponseInfo->CustomHeaders().SetHeader(
        "Content-Security-Policy",
        RelayNamesContentSecurityPolicy(names.SiteSource("http") + " " + names.SiteSource("ws")));
  }
  if (check && check->OriginNames() != nullptr && ARequestInfo->Command == "POST" &&
      OriginFormOf(*ARequestInfo) == kRelayReportPath) {
    return TakeBlockedReport(*ARequestInfo, *AResponseInfo);
  }
  // What is fetched: the origin the request's name stands for, or the target's fields.
  TRelayRoute route;
  if (host.Kind == TRelayHostKind::hkName) {
    route.Origin = host.Origin;
  }
  route.Target = target;
  if (FSettings->RelayMode()) {
    if (FTunnels != nullptr && IsWebSocketUpgrade(*ARequestInfo)) {
      return RelayWebSocket(ARequestInfo, AResponseInfo, check.get(), route);
    }
    return Relay(ARequestInfo, AResponseInfo, check.get(), confined, route, AProgress,
                 BrowserSocket(AThread));
  }
  ShowInformation(ARequestInfo, AResponseInfo, check.get(), confined);
  return {TRelayRequestMode::rmInformation, {}};
}

TRelayOutcome TRelayHandler::Relay(TNetHTTPRequestInfo* ARequestInfo,
                                   TNetHTTPResponseInfo* AResponseInfo,
                                   const TRelayRequestCheck* ACheck, bool AConfined,
                                   const TRelayRoute& ARoute, const TRelayReplyProgress& AProgress,
                                   TNetIOHandlerSocket* ABrowser) {
  // Read before the wait; a failure here goes to the server.
  const TRelayFetchPlan plan = PlanFetch(*ARequestInfo, ARoute);
  if (std::optional<TRelayOutcome> refusal = CheckRelayable(plan, *AResponseInfo)) {
    return *refusal;
  }
  TRelayClientLease lease = FClients->Take(ClientWaitLimit);
  if (!lease) {
    AResponseInfo->SetStatusCode(503);
    AResponseInfo->ContentType = "text/html";
    AResponseInfo->BodyText = BusyPage();
    return {TRelayRequestMode::rmRefused, "the relay client stayed busy"};
  }
  if (ABrowser != nullptr && ABrowser->PeerEnded()) {
    // The browser left while the request waited for a client: nothing is fetched for it.
    lease.Release();
    AResponseInfo->AbortReply();
    return {TRelayRequestMode::rmRefused, "the browser closed its connection"};
  }
  return Fetch(lease, plan, *ARequestInfo, ACheck, AConfined, ABrowser, *AResponseInfo, AProgress);
}

TRelayHandler::TRelayFetchPlan TRelayHandler::PlanFetch(const TNetHTTPRequestInfo& ARequestInfo,
                                                        const TRelayRoute& ARoute) const {
  // The origin is compared with the URLs of its pages; the target's is not known when the
  // port field holds no port (the fetch then fails, and no URL is rewritten).
  TRelayFetchPlan plan;
  if (ARoute.Origin) {
    plan.SiteTarget = ARoute.Target;
    plan.Origin = ARoute.Origin->Text();
    plan.TargetOrigin = ARoute.Origin;
  } else {
    const auto [targetFields, portText] = TargetFields(*FSettings);
    plan.Origin = TargetOrigin(targetFields, portText);
    plan.TargetOrigin = ReadTargetOrigin(targetFields, portText);
  }
  // A target in absolute form whose host the request check accepted as the relay's (a
  // browser that has the relay as its proxy) is the relay's path; without a check it stays,
  // and is refused below.
  plan.Target = RequestCheck() != nullptr ? OriginFormOf(ARequestInfo)
                                          : GetNthWord(ARequestInfo.RawHTTPCommand, 2, ' ');
  plan.Method = RelayedMethod(ARequestInfo.Command);
  plan.Form = CarriesBody(plan.Method, ARequestInfo);
  return plan;
}

std::optional<TRelayOutcome> TRelayHandler::CheckRelayable(const TRelayFetchPlan& APlan,
                                                           TNetHTTPResponseInfo& AReply) {
  // The target is appended to the host and port, so only an empty target or one that
  // begins with "/" keeps the fetch on the configured host: "@h:9/" or ":9/" would move it.
  if (!APlan.Target.empty() && APlan.Target[0] != '/') {
    AReply.SetStatusCode(400);
    AReply.ContentType = "text/html";
    AReply.BodyText = BadRequestPage();
    return TRelayOutcome{TRelayRequestMode::rmRefused,
                         "only a target that begins with \"/\" is relayed"};
  }
  return std::nullopt;
}

TRelayOutcome TRelayHandler::Fetch(TRelayClientLease& ALease, const TRelayFetchPlan& APlan,
                                   TNetHTTPRequestInfo& ARequestInfo,
                                   const TRelayRequestCheck* ACheck, bool AConfined,
                                   TNetIOHandlerSocket* ABrowser, TNetHTTPResponseInfo& AReply,
                                   const TRelayReplyProgress& AProgress) {
  TRelayClient& client = ALease.Client();
  TRelayOutcome outcome;
  try {
    // Whatever error number an earlier call left behind has nothing to do with this attempt.
    SetLastOSError(0);
    PrepareTargetRequest(ARequestInfo,
                         RequestValues(ARequestInfo, ACheck, APlan.TargetOrigin, AConfined),
                         client.Request());
    // The client writes the lines anew as the request goes out: what is there afterwards
    // went out (with the client's own Host and Cookie), and nothing went when it stays empty.
    client.Request().HeaderLines().Clear();
    if (ServesAName(ACheck, APlan.TargetOrigin.has_value(), APlan.SiteTarget.has_value())) {
      // The page's own cookies (those it got of the site, those its scripts set) go along;
      // the client adds the store's, which win for a name in both.
      TStringList cookies;
      ARequestInfo.HeaderLines().ExtractValues("Cookie", &cookies);
      std::string line;
      for (std::int32_t i = 0; i < cookies.Count(); ++i) {
        const std::string value = Trim(cookies[i]);
        if (!value.empty()) {
          line += (line.empty() ? "" : "; ") + value;
        }
      }
      if (!line.empty()) {
        client.Request().CustomHeaders().SetHeader("Cookie", line);
      }
    }

    AReply.SetStatusCode(200);
    AReply.ContentType = "text/html";
    const std::string URL = APlan.Origin + APlan.Target;
    // With origin names, the URLs of every relayed origin go to its name.
    std::optional<TRelayOriginNameMap> map;
    if (ServesAName(ACheck, APlan.TargetOrigin.has_value(), APlan.SiteTarget.has_value())) {
      map.emplace(*ACheck, *APlan.TargetOrigin, *APlan.SiteTarget);
    }
    TReplySink sink(
        AReply, APlan.TargetOrigin, APlan.Target, AConfined, AProgress, ALease, ABrowser,
        map ? &*map : nullptr,
        map ? ACheck->OriginNames()->RelayOrigin(*APlan.TargetOrigin).value_or("") : std::string(),
        map && AConfined ? PageScriptFor(*ACheck, *APlan.TargetOrigin, *APlan.SiteTarget)
                         : std::string());
    try {
      // The server keeps the body as text unless a stream of the program's took it.
      TStringStream formBody(ARequestInfo.FormText);
      TStream* body = nullptr;
      if (APlan.Form) {
        body = ARequestInfo.PostStream ? ARequestInfo.PostStream.get() : &formBody;
      }
      client.RequestToSink(APlan.Method, URL, body, sink);
      sink.Finish();
      if (sink.Plan() && sink.Plan()->Body == TRelayReplyBody::rbErrorPage) {
        const TNetHTTPResponse& response = client.Response();
        ReplyWithErrorPage(*sink.Plan(), response.StatusLine,
                           InterimAnswerSentence(APlan.TargetOrigin), response.StatusLine,
                           response.Location, AReply);
        outcome.Reason = response.StatusLine;
      }
    } catch (const ENetHTTPReceiverGone&) {
      // Nobody reads a reply any more: the connection ends without one.
      outcome.Reason = "the browser closed its connection";
      AReply.AbortReply();
    } catch (const ENetTimeout& E) {
      outcome.Reason = E.what();
      ReplyForFailure(TRelayFetchFailure::ffTimedOut,
                      FetchFailureSentence(APlan, std::current_exception()), E.what(),
                      client.Response(), AReply);
    } catch (const std::exception& E) {
      // Every runtime failure of the fetch, the C++ runtime's own (an exhausted heap, a
      // system error) as well as the client's.
      outcome.Reason = E.what();
      ReplyForFailure(TRelayFetchFailure::ffNoAnswer,
                      FetchFailureSentence(APlan, std::current_exception()), E.what(),
                      client.Response(), AReply);
    }
    if (client.Request().HeaderLines().Count() > 0) {
      outcome.SentHead = HeadLines(ARequestInfo.Command + " " + APlan.Target + " HTTP/1.1",
                                   client.Request().HeaderLines());
    }
    outcome.AnswerHead = std::move(sink.AnswerHead());
    ALease.Release();
  } catch (...) {
    const std::int32_t lastError = GetLastOSError();
    ALease.Release();
    const std::int32_t C = FailureErrorCode(std::current_exception(), lastError);
    if (AReply.HeaderWritten) {
      AReply.AbortReply();  // no page can follow a part of the target's body
    } else {
      AReply.SetStatusCode(500);
      AReply.BodyText = UnexpectedFailurePage(Utf8ToWin1251(SysErrorMessage(C)));
    }
    outcome.Reason = SysErrorMessage(C);
    FSettings->ShowError(C, kUnexpectedFailureCaption);
  }
  return outcome;
}

void TRelayHandler::ReplyForFailure(TRelayFetchFailure AFailure, const std::string& ASentence,
                                    const std::string& AMessage, const TNetHTTPResponse& AResponse,
                                    TNetHTTPResponseInfo& AReply) {
  if (AReply.HeaderWritten) {
    // Part of the answer is out already: the browser must see the transfer cut off, never a
    // page that looks whole.
    AReply.AbortReply();
    return;
  }
  ReplyWithErrorPage(RelayReplyFor(AFailure), std::string(), ASentence, AMessage,
                     AResponse.Location, AReply);
}

std::string TRelayHandler::FetchFailureSentence(const TRelayFetchPlan& APlan,
                                                const std::exception_ptr& AFailure) const {
  const auto [targetFields, portText] = TargetFields(*FSettings);
  const std::string& host = targetFields.Host;
  if (!host.empty() && host.front() != '[' && host.find(':') != std::string::npos) {
    return "The target host field holds a port (\"" + host +
           "\"); the port goes in the port field alone.";
  }
  if (!APlan.TargetOrigin) {
    return "The target port field holds \"" + portText + "\", which is no port from 1 to 65535.";
  }
  return FailureSentence(AFailure, APlan.TargetOrigin->Host, APlan.TargetOrigin->Port);
}

void TRelayHandler::ReplyWithErrorPage(const TRelayReply& APlan,
                                       const std::string& ATargetStatusLine,
                                       const std::string& ASentence, const std::string& AMessage,
                                       const std::string& ATargetLocation,
                                       TNetHTTPResponseInfo& AReply) {
  SetReplyStatus(AReply, APlan.StatusCode, ATargetStatusLine);
  if (APlan.Body == TRelayReplyBody::rbNone) {
    AReply.ContentType.clear();
  } else {
    AReply.ContentType = "text/html";
    AReply.BodyText = FetchErrorPage(ASentence, AMessage, ATargetLocation);
  }
}

TRelayRequestValues TRelayHandler::RequestValues(const TNetHTTPRequestInfo& ARequestInfo,
                                                 const TRelayRequestCheck* ACheck,
                                                 const std::optional<TRelayOrigin>& ATarget,
                                                 bool AConfined) const {
  TRelayRequestValues values;
  values.UserAgent = Utf8ToWin1251(FSettings->UserAgent());
  if (std::optional<std::string> language = AcceptLanguageInForce(*FSettings).Value) {
    values.AcceptLanguage = Utf8ToWin1251(*language);
  }
  values.Referer = TargetReferer(ACheck, ARequestInfo.Referer, ATarget, AConfined);
  values.Origin = TargetOriginHeader(ACheck, ARequestInfo.HeaderLines().GetHeader("Origin"),
                                     ATarget, AConfined);
  values.RelayHost = ARequestInfo.Host;
  values.Confined = AConfined;
  return values;
}

void TRelayHandler::ShowInformation(TNetHTTPRequestInfo* ARequestInfo,
                                    TNetHTTPResponseInfo* AResponseInfo,
                                    const TRelayRequestCheck* ACheck, bool AConfined) {
  // Where relay mode would fetch from, so that the prefix of the host field can be checked,
  // and what relay mode would do with this request.
  const auto [targetFields, portText] = TargetFields(*FSettings);
  const std::string target = TargetOrigin(targetFields, portText);
  const std::string confinement = AConfined ? "on" : "off";
  const std::optional<TRelayOrigin> targetOrigin = ReadTargetOrigin(targetFields, portText);
  const std::string referer = TargetReferer(ACheck, ARequestInfo->Referer, targetOrigin, AConfined);
  std::string L = "UserAgent: " + HTMLEscape(Utf8ToWin1251(FSettings->UserAgent())) + "<br>";
  const auto addLine = [&L](const std::string& ALabel, const std::string& AValue) {
    L += ALabel + ": \"<code>" + HTMLEscape(AValue) + "</code>\"<br>";
  };
  addLine("Accept", ARequestInfo->Accept);
  addLine("AcceptCharSet", ARequestInfo->AcceptCharSet);
  addLine("AcceptEncoding", ARequestInfo->AcceptEncoding);
  addLine("AcceptLanguage", ARequestInfo->AcceptLanguage);
  addLine("Referer", ARequestInfo->Referer);
  addLine("Host", ARequestInfo->Host);
  addLine("RawHTTPCommand", ARequestInfo->RawHTTPCommand);
  addLine("<br><i>Client IP</i>", ARequestInfo->ClientIP);
  addLine("<i>Target</i>", target);
  addLine("<i>Link confinement</i>", confinement);
  addLine("<i>Referer sent</i>", referer);
  // Which Accept-Language goes to the target, and why: the one set, the preset's or the
  // browser's own.
  const TAcceptLanguageInForce language = AcceptLanguageInForce(*FSettings);
  L += "<i>Accept-Language sent</i>: \"<code>" +
       HTMLEscape(language.Value ? Utf8ToWin1251(*language.Value) : ARequestInfo->AcceptLanguage) +
       "</code>\" (" + HTMLEscape(AcceptLanguageSourceText(language.Source)) + ")<br>";
  L += SentRequestTable(*ARequestInfo, ACheck, targetOrigin, AConfined);

  AResponseInfo->SetStatusCode(200);
  const std::string caption = HTMLEscape(Utf8ToWin1251(FSettings->Caption()));
  AResponseInfo->BodyText = std::string(kPageHead) + "<title>" + caption +
                            "</title></head><body><h1><center>Ostrel: " + caption +
                            InformationHeading() + L + "<center><small>" + CreditText() +
                            "</body></html>";
}

std::string TRelayHandler::SentRequestTable(const TNetHTTPRequestInfo& ARequestInfo,
                                            const TRelayRequestCheck* ACheck,
                                            const std::optional<TRelayOrigin>& ATarget,
                                            bool AConfined) const {
  // The request as relay mode would send it: the header policy's lines, with the Host the
  // client names the target with.
  TNetHTTPRequest sent;
  PrepareTargetRequest(ARequestInfo, RequestValues(ARequestInfo, ACheck, ATarget, AConfined), sent);
  if (ATarget) {
    sent.Host = ATarget->Authority();
  }
  sent.ComposeHeaders();
  std::string relayed = HTMLEscape(GetNthWord(ARequestInfo.RawHTTPCommand, 1, ' ') + " " +
                                   GetNthWord(ARequestInfo.RawHTTPCommand, 2, ' ') + " HTTP/1.1");
  relayed += "\n" + HTMLEscape(PageLines(sent.HeaderLines().WireText()));
  std::string browser = HTMLEscape(ARequestInfo.RawHTTPCommand) + "\n" +
                        HTMLEscape(PageLines(ARequestInfo.HeaderLines().WireText()));
  return "<h3>Relay mode sends the target (besides its own cookies for the site), beside what "
         "the browser sent:</h3><table border=\"1\" cellpadding=\"4\"><tr><th>Sent to the "
         "target</th><th>Sent by the browser</th></tr><tr><td valign=\"top\"><pre>" +
         relayed + "</pre></td><td valign=\"top\"><pre>" + browser + "</pre></td></tr></table>";
}

namespace {

// The log's note of a WebSocket that was carried: the bytes each way, and what ended it.
std::string WebSocketEndText(const TRelayCarried& ACarried) {
  std::string text = "WebSocket: " + std::to_string(ACarried.ToBrowser) +
                     " bytes to the browser, " + std::to_string(ACarried.ToTarget) +
                     " to the target; closed by ";
  switch (ACarried.EndedBy) {
    case TRelayTunnelEnd::teBrowser:
      text += "the browser";
      break;
    case TRelayTunnelEnd::teTarget:
      text += "the target";
      break;
    case TRelayTunnelEnd::teRelay:
      text += "the relay";
      break;
  }
  return ACarried.Failure.empty() ? text : text + ": " + ACarried.Failure;
}

}  // namespace

TRelayOutcome TRelayHandler::RelayWebSocket(TNetHTTPRequestInfo* ARequestInfo,
                                            TNetHTTPResponseInfo* AResponseInfo,
                                            const TRelayRequestCheck* ACheck,
                                            const TRelayRoute& ARoute) {
  TNetHTTPResponseInfo& reply = *AResponseInfo;
  // The connection serves no request after a handshake, whatever its answer: a refusal too
  // ends it, as the browser gives the socket up.
  reply.SetCloseAfterReply(true);
  // A socket that another site's page opens would carry the user's session on the target to
  // that page: only the relay's own pages may open one (a browser always names the page's
  // origin in a WebSocket handshake).
  const std::string origin = Trim(ARequestInfo->HeaderLines().GetHeader("Origin"));
  if (ACheck != nullptr && !origin.empty() && !ACheck->IsOwnOrigin(origin)) {
    reply.SetStatusCode(403);
    reply.ContentType = "text/html";
    reply.BodyText = ForeignFormPage();
    return {TRelayRequestMode::rmRefused, "a WebSocket from another site's page"};
  }
  // Read before anything is opened; a failure here goes to the server.
  const TRelayFetchPlan plan = PlanFetch(*ARequestInfo, ARoute);
  if (std::optional<TRelayOutcome> refusal = CheckRelayable(plan, reply)) {
    return *refusal;
  }
  TRelayOutcome outcome;
  if (!plan.TargetOrigin) {
    outcome.Reason = "the target port field holds no port";
    ReplyForFailure(TRelayFetchFailure::ffNoAnswer, FetchFailureSentence(plan, nullptr),
                    outcome.Reason, TNetHTTPResponse(), reply);
    return outcome;
  }
  TRelayWebSocketValues values;
  values.Target = *plan.TargetOrigin;
  values.RequestTarget = plan.Target;
  values.UserAgent = Utf8ToWin1251(FSettings->UserAgent());
  values.WithOrigin = !origin.empty();
  if (ACheck != nullptr && values.WithOrigin) {
    if (std::optional<TRelayOrigin> real = ACheck->RealOrigin(origin, values.Target)) {
      values.Origin = real->Text();
    }
  }
  const TRelayWebSocketResult result =
      RelayWebSocketExchange(*FTunnels, values, *ARequestInfo, reply);
  switch (result.Step) {
    case TRelayWebSocketStep::wsCarried:
      outcome.WebSocketToBrowser = result.Carried.ToBrowser;
      outcome.WebSocketToTarget = result.Carried.ToTarget;
      // A failure here is the browser's, under the 101 head: nothing was carried.
      outcome.Reason = result.Failure.empty() ? WebSocketEndText(result.Carried)
                                              : "WebSocket: " + result.Failure;
      break;
    case TRelayWebSocketStep::wsAnswered:
      // The target's own answer, as far as it goes: its status and a short body.
      outcome.Reason = "the target took no WebSocket: " + result.StatusLine;
      if (result.StatusCode < 200) {
        ReplyWithErrorPage(RelayReplyFor(result.StatusCode), result.StatusLine,
                           InterimAnswerSentence(plan.TargetOrigin), result.StatusLine,
                           std::string(), reply);
        break;
      }
      SetReplyStatus(reply, result.StatusCode, result.StatusLine);
      reply.ContentType = result.ContentType;
      reply.BodyText = result.Body;
      break;
    case TRelayWebSocketStep::wsTimedOut:
    case TRelayWebSocketStep::wsNoAnswer:
      outcome.Reason = result.Failure;
      ReplyForFailure(result.Step == TRelayWebSocketStep::wsTimedOut
                          ? TRelayFetchFailure::ffTimedOut
                          : TRelayFetchFailure::ffNoAnswer,
                      FetchFailureSentence(plan, result.FailureCause), result.Failure,
                      TNetHTTPResponse(), reply);
      break;
  }
  return outcome;
}
