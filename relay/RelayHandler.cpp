#include "relay/RelayHandler.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "http/client/NetHTTP.h"
#include "http/messages/NetHTTPHeaderInfo.h"
#include "net/connection/NetConnectionException.h"
#include "platform/SysUtils.h"
#include "relay/RelayBodyFilter.h"
#include "relay/RelayConfinement.h"
#include "relay/RelayContentDecoder.h"
#include "relay/RelayLinkRewriter.h"
#include "relay/RelayStatus.h"
#include "relay/RelayTarget.h"

namespace {

// The start of every page the handler composes; the pages are windows-1251 bytes.
const char kPageHead[] =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">";

// The handler's name in its error pages and error box, the one the window's form gives it.
const char kHandlerName[] = "NetHTTPServer1CommandGet";
const char kUnexpectedFailureCaption[] = "Error in NetHTTPServer1CommandGet";

}  // namespace

std::string FetchErrorPage(const std::string& AMessage, const std::string& ALocation) {
  return std::string(kPageHead) + "</head><body>Error \"<b>" + HTMLEscape(AMessage) +
         "</b>\" in <i>netHTTP1.Get</i><br>(location: <code>" + HTMLEscape(ALocation) +
         "</code>)</body></html>";
}

std::string UnexpectedFailurePage(const std::string& ASystemText) {
  return std::string(kPageHead) + "</head><body>Error \"<b>" + HTMLEscape(ASystemText) +
         "</b>\" in <i>" + kHandlerName + "</i>.</body></html>";
}

namespace {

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

// Sets AReply's status to ACode, with its reason phrase (see ReasonPhrase).
void SetReplyStatus(TNetHTTPResponseInfo& AReply, std::int32_t ACode,
                    const std::string& ATargetStatusLine) {
  AReply.SetStatusCode(ACode);
  AReply.StatusText = ReasonPhrase(ACode, ATargetStatusLine, AReply.StatusText);
}

// The most of a target's error body that the relay reads (and drops) to keep the
// connection to the target; a longer one, or one of no stated length, is left unread with
// the connection.
constexpr std::int64_t kMaxDroppedErrorBody = std::int64_t{64} * 1024;

// Passes the target's answer on to the browser as it arrives: its status (see
// RelayReplyFor), a few of its headers as soon as its head is read, then the body piece by
// piece through the body filter, so that a body of any size passes in bounded memory. A
// certain length goes on with the head unless the filter changes the body; without one the
// body ends with the close (the server closes after every reply). The browser's HEAD gets
// the head alone, and the target's body is not read. An answer that is no success gets its
// status (a redirect its Location on the relay) and the handler's error page instead of
// its body, which is never kept.
class TReplySink : public TNetHTTPBodySink {
 public:
  // ATarget: the target's origin, when it is known; ATargetPath: the path fetched from it;
  // AConfined: links are kept on the relay.
  TReplySink(TNetHTTPResponseInfo& AReply, const std::optional<TRelayOrigin>& ATarget,
             const std::string& ATargetPath, bool AConfined)
      : FReply(AReply),
        FTarget(ATarget),
        FTargetPath(ATargetPath),
        FConfined(AConfined && ATarget.has_value()) {}

  bool HeadReceived(TNetHTTPResponse& AResponse, std::int64_t ABodyLength) override {
    if (AResponse.StatusCode() / 100 != 2) {
      return FailedHead(AResponse, ABodyLength);
    }
    const TRelayReply reply = RelayReplyFor(AResponse.StatusCode(), std::nullopt);
    SetReplyStatus(FReply, reply.StatusCode, AResponse.StatusLine);
    FReply.Server = AResponse.Server;
    FReply.ContentType = AResponse.ContentType;
    FReply.ContentLanguage = AResponse.ContentLanguage;
    FReply.ContentVersion = AResponse.ContentVersion;
    if (reply.Body == TRelayReplyBody::rbNone) {  // 204, 205, 304
      FReply.ContentType.clear();
      FReply.SetContentLength(-1);
      FReply.WriteHeader();
      return false;
    }
    FFilter.emplace(FTarget.value_or(TRelayOrigin{}), AResponse.ContentType,
                    AResponse.ContentEncoding, FConfined);
    if (FFilter->Rewrites()) {
      // The body goes on decoded and rewritten: its length is known only at its end.
      FReply.ContentEncoding.clear();
      FReply.SetContentLength(-1);
    } else {
      FReply.ContentEncoding = AResponse.ContentEncoding;
      FReply.SetContentLength(ABodyLength);
    }
    FReply.WriteHeader();
    return !FReply.HeadOnly;
  }
  void BodyReceived(const char* AData, std::int64_t ASize) override {
    if (FFilter) {  // else the body of an answer that is no success: dropped
      FFilter->Feed(std::string_view(AData, static_cast<std::size_t>(ASize)), Writer());
    }
  }
  // The answer is no success: the handler gives its reason, and the error page unless the
  // status has no body (304).
  bool Failed() const { return FFailed; }
  bool ErrorPage() const { return FErrorPage; }
  // The end of the body: what the filter held back goes out.
  void Finish() {
    if (FFilter && !FReply.HeadOnly) {
      FFilter->Finish(Writer());
    }
  }

 private:
  // The head of an answer that is no success: its status, for a redirect the Location on
  // the relay; the body is read and dropped when short, else declined.
  bool FailedHead(TNetHTTPResponse& AResponse, std::int64_t ABodyLength) {
    const TRelayReply reply = RelayReplyFor(
        AResponse.StatusCode(),
        FTarget ? RelayLocation(*FTarget, FTargetPath, AResponse.Location) : std::nullopt);
    SetReplyStatus(FReply, reply.StatusCode, AResponse.StatusLine);
    if (reply.Location) {
      FReply.Location = *reply.Location;
    }
    if (reply.Body == TRelayReplyBody::rbNone) {
      FReply.ContentType.clear();
    }
    FFailed = true;
    FErrorPage = reply.Body != TRelayReplyBody::rbNone;
    return ABodyLength >= 0 && ABodyLength <= kMaxDroppedErrorBody;
  }

  TRelayBodyFilter::TSink Writer() {
    return [this](std::string_view APiece) {
      FReply.WriteBody(APiece.data(), static_cast<std::int64_t>(APiece.size()));
    };
  }

  TNetHTTPResponseInfo& FReply;
  std::optional<TRelayOrigin> FTarget;
  std::string FTargetPath;
  bool FConfined;
  std::optional<TRelayBodyFilter> FFilter;  // made with the head of a success
  bool FFailed = false;
  bool FErrorPage = false;
};

// A fetch that failed with AMessage: when part of the answer is out already, the browser
// must see the transfer cut off, never a page that looks whole; else the error page, with
// 502, or 504 for AFailure ffTimedOut. ALocation: the Location of the client's last reply.
void FetchFailed(TNetHTTPResponseInfo& AReply, const std::string& AMessage,
                 TRelayFetchFailure AFailure, const std::string& ALocation) {
  if (AReply.HeaderWritten) {
    AReply.AbortReply();
    return;
  }
  const TRelayReply reply = RelayReplyFor(AFailure);
  SetReplyStatus(AReply, reply.StatusCode, std::string());
  AReply.BodyText = FetchErrorPage(AMessage, ALocation);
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

std::string BusyPage() {
  return std::string(kPageHead) + "</head><body>Error \"<b>Service Unavailable</b>\" in <i>" +
         kHandlerName + "</i>: the relay client stayed busy, please try again.</body></html>";
}

// The fixed parts of the information page, in windows-1251.
const std::string& InformationHeading() {
  static const std::string heading = Utf8ToWin1251(
      "</center></h1><h2>Информационная страница (режим замены хоста и порта сейчас <b>НЕ</b> "
      "включен в настройках)</h2><h3>Параметры клиента, которые будут передаваться при "
      "запросе:</h3>");
  return heading;
}

const std::string& CreditText() {
  static const std::string credit = Utf8ToWin1251(kCreditText);
  return credit;
}

}  // namespace

std::int32_t FailureErrorNumber(const std::exception_ptr& AFailure) {
  if (!AFailure) {
    return 0;
  }
  try {
    std::rethrow_exception(AFailure);
  } catch (const EOSError& E) {
    return E.ErrorCode();
  } catch (const EFOpenError& E) {
    return E.ErrorCode();
  } catch (const std::system_error& E) {
    const std::error_category& category = E.code().category();
    if (category == std::generic_category() || category == std::system_category()) {
      return E.code().value();
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (...) {
  }
  return 0;
}

std::int32_t FailureErrorCode(const std::exception_ptr& AFailure, std::int32_t ALastError) {
  // The failure's own number names the cause; the last error only stands in when the
  // failure carries none, and a code of 0 would read as success.
  std::int32_t code = FailureErrorNumber(AFailure);
  if (code == 0) {
    code = ALastError;
  }
  if (code == 0) {
    code = ECANCELED;
  }
  return code;
}

namespace {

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

}  // namespace

std::string TargetOriginOf(const TRelaySettings& ASettings) {
  const auto [target, port] = TargetFields(ASettings);
  return TargetOrigin(target, port);
}

TRelayHandler::TRelayHandler(TRelayClientPool& AClients, TRelaySettings& ASettings)
    : FClients(&AClients), FSettings(&ASettings) {}

void TRelayHandler::SetRequestCheck(std::shared_ptr<const TRelayRequestCheck> ACheck) {
  std::scoped_lock lock(FCheckLock);
  FRequestCheck = std::move(ACheck);
}

std::shared_ptr<const TRelayRequestCheck> TRelayHandler::RequestCheck() const {
  std::scoped_lock lock(FCheckLock);
  return FRequestCheck;
}

TRelayOutcome TRelayHandler::CommandGet(TNetPeerThread* /*AThread*/,
                                        TNetHTTPRequestInfo* ARequestInfo,
                                        TNetHTTPResponseInfo* AResponseInfo) {
  const bool confined = FSettings->LinksConfined();
  if (confined) {
    // Every reply, the relay's own pages included, keeps the browser on the relay.
    AResponseInfo->CustomHeaders().SetHeader("Content-Security-Policy",
                                             kRelayContentSecurityPolicy);
    AResponseInfo->CustomHeaders().SetHeader("Referrer-Policy", kRelayReferrerPolicy);
  }
  // A request that names another host than the relay's (a page of another name pointed at
  // this address) is answered first, in both modes, and nothing is fetched for it.
  const std::shared_ptr<const TRelayRequestCheck> check = RequestCheck();
  if (check && !check->HostAccepted(ARequestInfo->Host)) {
    AResponseInfo->SetStatusCode(421);
    AResponseInfo->StatusText = "Misdirected Request";
    AResponseInfo->ContentType = "text/html";
    AResponseInfo->BodyText = MisdirectedPage(ARequestInfo->Host);
    return {TRelayRequestMode::rmRefused, "the Host header does not name the relay"};
  }
  if (FSettings->RelayMode()) {
    return Relay(ARequestInfo, AResponseInfo, check.get(), confined);
  }
  ShowInformation(ARequestInfo, AResponseInfo, check.get(), confined);
  return {TRelayRequestMode::rmInformation, {}};
}

TRelayOutcome TRelayHandler::Relay(TNetHTTPRequestInfo* ARequestInfo,
                                   TNetHTTPResponseInfo* AResponseInfo,
                                   const TRelayRequestCheck* ACheck, bool AConfined) {
  // Host and port part are read before the wait; a failure here goes to the server. The
  // target's origin is compared with the URLs of its pages; it is not known when the port
  // field holds no port (the fetch then fails, and no URL is rewritten).
  const auto [targetFields, portText] = TargetFields(*FSettings);
  const std::string origin = TargetOrigin(targetFields, portText);
  const std::optional<TRelayOrigin> targetOrigin = ReadTargetOrigin(targetFields, portText);

  // The target is appended to the host and port, so only an empty target or one that
  // begins with "/" keeps the fetch on the configured host: "@h:9/" or ":9/" would move it.
  const std::string target = GetNthWord(ARequestInfo->RawHTTPCommand, 2, ' ');
  if (!target.empty() && target[0] != '/') {
    AResponseInfo->SetStatusCode(400);
    AResponseInfo->ContentType = "text/html";
    AResponseInfo->BodyText = BadRequestPage();
    return {TRelayRequestMode::rmRefused, "only a target that begins with \"/\" is relayed"};
  }

  // A form that another site's page sends would go to the target with the user's session.
  const bool post = ARequestInfo->Command == "POST";
  const TNetHeaderList& browserHeaders = ARequestInfo->HeaderLines();
  if (ACheck != nullptr && post &&
      !ACheck->SourceAccepted(ARequestInfo->Command, browserHeaders.GetHeader("Origin"),
                              ARequestInfo->Referer)) {
    AResponseInfo->SetStatusCode(403);
    AResponseInfo->ContentType = "text/html";
    AResponseInfo->BodyText = ForeignFormPage();
    return {TRelayRequestMode::rmRefused, "a request from another site's page"};
  }

  TRelayClientLease lease = FClients->Take(ClientWaitLimit);
  if (!lease) {
    AResponseInfo->SetStatusCode(503);
    AResponseInfo->ContentType = "text/html";
    AResponseInfo->BodyText = BusyPage();
    return {TRelayRequestMode::rmRefused, "the relay client stayed busy"};
  }

  TRelayClient& client = lease.Client();
  TRelayOutcome outcome;
  try {
    // Whatever error number an earlier call left behind has nothing to do with this attempt.
    SetLastOSError(0);
    TNetHTTPRequest& request = client.Request();
    request.UserAgent = Utf8ToWin1251(FSettings->UserAgent());
    request.Accept = ARequestInfo->Accept;
    request.AcceptCharSet = ARequestInfo->AcceptCharSet;
    // While links are kept on the relay, the target may answer only in a coding that the
    // relay can undo to read the links.
    request.AcceptEncoding = AConfined ? DecodableAcceptEncoding(ARequestInfo->AcceptEncoding)
                                       : ARequestInfo->AcceptEncoding;
    request.AcceptLanguage = ARequestInfo->AcceptLanguage;
    request.Referer = TargetReferer(ACheck, ARequestInfo->Referer, targetOrigin, AConfined);
    request.Host = ARequestInfo->Host;
    request.ContentType =
        post ? browserHeaders.GetHeader("Content-Type") : std::string(kNetDefaultContentType);

    AResponseInfo->SetStatusCode(200);
    AResponseInfo->ContentType = "text/html";
    const std::string URL = origin + target;

    try {
      TReplySink sink(*AResponseInfo, targetOrigin, target, AConfined);
      if (post) {
        // The server keeps the body as text unless a stream of the program's took it.
        TStringStream formBody(ARequestInfo->FormText);
        TStream* body = ARequestInfo->PostStream ? ARequestInfo->PostStream.get() : &formBody;
        client.PostToSink(URL, *body, sink);
      } else {
        client.GetToSink(URL, sink);
      }
      sink.Finish();
      if (sink.Failed()) {
        const TNetHTTPResponse& response = client.Response();
        if (sink.ErrorPage()) {
          AResponseInfo->ContentType = "text/html";
          AResponseInfo->BodyText = FetchErrorPage(response.StatusLine, response.Location);
        }
        outcome.Reason = response.StatusLine;
      }
    } catch (const ENetTimeout& E) {
      outcome.Reason = E.what();
      FetchFailed(*AResponseInfo, E.what(), TRelayFetchFailure::ffTimedOut,
                  client.Response().Location);
    } catch (const std::exception& E) {
      // Every runtime failure of the fetch, the C++ runtime's own (an exhausted heap, a
      // system error) as well as the client's.
      outcome.Reason = E.what();
      FetchFailed(*AResponseInfo, E.what(), TRelayFetchFailure::ffNoAnswer,
                  client.Response().Location);
    }
    lease.Release();
  } catch (...) {
    const std::int32_t lastError = GetLastOSError();
    lease.Release();
    const std::int32_t C = FailureErrorCode(std::current_exception(), lastError);
    if (AResponseInfo->HeaderWritten) {
      AResponseInfo->AbortReply();  // no page can follow a part of the target's body
    } else {
      AResponseInfo->SetStatusCode(500);
      AResponseInfo->BodyText = UnexpectedFailurePage(Utf8ToWin1251(SysErrorMessage(C)));
    }
    outcome.Reason = SysErrorMessage(C);
    FSettings->ShowError(C, kUnexpectedFailureCaption);
  }
  return outcome;
}

void TRelayHandler::ShowInformation(TNetHTTPRequestInfo* ARequestInfo,
                                    TNetHTTPResponseInfo* AResponseInfo,
                                    const TRelayRequestCheck* ACheck, bool AConfined) {
  // Where relay mode would fetch from, so that the prefix of the host field can be checked,
  // and what relay mode would do with this request.
  const auto [targetFields, portText] = TargetFields(*FSettings);
  const std::string target = TargetOrigin(targetFields, portText);
  const std::string confinement = AConfined ? "on" : "off";
  const std::string referer = TargetReferer(ACheck, ARequestInfo->Referer,
                                            ReadTargetOrigin(targetFields, portText), AConfined);
  struct TLine {
    const char* Label;
    const std::string& Value;
  };
  const TLine lines[] = {
      {"Accept: \"<code>", ARequestInfo->Accept},
      {"AcceptCharSet: \"<code>", ARequestInfo->AcceptCharSet},
      {"AcceptEncoding: \"<code>", ARequestInfo->AcceptEncoding},
      {"AcceptLanguage: \"<code>", ARequestInfo->AcceptLanguage},
      {"Referer: \"<code>", ARequestInfo->Referer},
      {"Host: \"<code>", ARequestInfo->Host},
      {"RawHTTPCommand: \"<code>", ARequestInfo->RawHTTPCommand},
      {"<br><i>Client IP</i>: \"<code>", ARequestInfo->ClientIP},
      {"<i>Target</i>: \"<code>", target},
      {"<i>Link confinement</i>: \"<code>", confinement},
      {"<i>Referer sent</i>: \"<code>", referer},
  };
  std::string L = "UserAgent: " + HTMLEscape(Utf8ToWin1251(FSettings->UserAgent())) + "<br>";
  for (const TLine& line : lines) {
    L += line.Label;
    L += HTMLEscape(line.Value);
    L += "</code>\"<br>";
  }

  AResponseInfo->SetStatusCode(200);
  const std::string caption = HTMLEscape(Utf8ToWin1251(FSettings->Caption()));
  AResponseInfo->BodyText = std::string(kPageHead) + "<title>" + caption +
                            "</title></head><body><h1><center>Ostrel: " + caption +
                            InformationHeading() + L + "<center><small>" + CreditText() +
                            "</body></html>";
}
