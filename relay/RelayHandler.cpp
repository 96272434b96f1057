#include "relay/RelayHandler.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <system_error>

#include "http/client/NetHTTP.h"
#include "http/messages/NetHTTPHeaderInfo.h"
#include "platform/SysUtils.h"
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

// Passes the target's answer on to the browser as it arrives: the status line and a few of
// the target's headers as soon as its head is read, then the body piece by piece, so that a
// body of any size passes in bounded memory. A certain length goes on with the head;
// without one the body ends with the close (the server closes after every reply). The
// browser's HEAD gets the head alone, and the target's body is not read.
class TReplySink : public TNetHTTPBodySink {
 public:
  explicit TReplySink(TNetHTTPResponseInfo& AReply) : FReply(AReply) {}

  bool HeadReceived(TNetHTTPResponse& AResponse, std::int64_t ABodyLength) override {
    FReply.ContentType = AResponse.ContentType;
    FReply.Server = AResponse.Server;
    FReply.ContentEncoding = AResponse.ContentEncoding;
    FReply.SetContentLength(ABodyLength);
    FReply.ContentLanguage = AResponse.ContentLanguage;
    FReply.ContentVersion = AResponse.ContentVersion;
    FReply.WriteHeader();
    return !FReply.HeadOnly;
  }
  void BodyReceived(const char* AData, std::int64_t ASize) override {
    FReply.WriteBody(AData, ASize);
  }

 private:
  TNetHTTPResponseInfo& FReply;
};

std::string BadRequestPage() {
  return std::string(kPageHead) + "</head><body>Error \"<b>Bad Request</b>\" in <i>" +
         kHandlerName + "</i>: only a target that begins with \"/\" is relayed.</body></html>";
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

std::string TargetOriginOf(const TRelaySettings& ASettings) {
  TRelayTarget target = ReadTargetHost(Utf8ToWin1251(ASettings.TargetHost()));
  target.Host.resize(std::min<std::size_t>(target.Host.size(), 255));
  std::string port = Utf8ToWin1251(ASettings.TargetPort());
  port.resize(std::min<std::size_t>(port.size(), 254));
  return TargetOrigin(target, port);
}

TRelayHandler::TRelayHandler(TRelayClientPool& AClients, TRelaySettings& ASettings)
    : FClients(&AClients), FSettings(&ASettings) {}

TRelayOutcome TRelayHandler::CommandGet(TNetPeerThread* /*AThread*/,
                                        TNetHTTPRequestInfo* ARequestInfo,
                                        TNetHTTPResponseInfo* AResponseInfo) {
  if (FSettings->RelayMode()) {
    return Relay(ARequestInfo, AResponseInfo);
  }
  ShowInformation(ARequestInfo, AResponseInfo);
  return {TRelayRequestMode::rmInformation, {}};
}

TRelayOutcome TRelayHandler::Relay(TNetHTTPRequestInfo* ARequestInfo,
                                   TNetHTTPResponseInfo* AResponseInfo) {
  // Host and port part are read before the wait; a failure here goes to the server.
  const std::string origin = TargetOriginOf(*FSettings);

  // The target is appended to the host and port, so only an empty target or one that
  // begins with "/" keeps the fetch on the configured host: "@h:9/" or ":9/" would move it.
  const std::string target = GetNthWord(ARequestInfo->RawHTTPCommand, 2, ' ');
  if (!target.empty() && target[0] != '/') {
    AResponseInfo->SetStatusCode(400);
    AResponseInfo->ContentType = "text/html";
    AResponseInfo->BodyText = BadRequestPage();
    return {TRelayRequestMode::rmRefused, "only a target that begins with \"/\" is relayed"};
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
    request.AcceptEncoding = ARequestInfo->AcceptEncoding;
    request.AcceptLanguage = ARequestInfo->AcceptLanguage;
    request.Referer = ARequestInfo->Referer;
    request.Host = ARequestInfo->Host;

    AResponseInfo->SetStatusCode(200);
    AResponseInfo->ContentType = "text/html";
    const std::string URL = origin + target;

    try {
      TReplySink sink(*AResponseInfo);
      client.GetToSink(URL, sink);
    } catch (const std::exception& E) {
      outcome.Reason = E.what();
      if (AResponseInfo->HeaderWritten) {
        // Part of the answer is out already: the browser must see the transfer cut off,
        // never a page that looks whole.
        AResponseInfo->AbortReply();
      } else {
        // Every runtime failure of the fetch, the C++ runtime's own (an exhausted heap, a
        // system error) as well as the client's, gives the error page.
        AResponseInfo->BodyText = FetchErrorPage(E.what(), client.Response().Location);
      }
    }
    lease.Release();
  } catch (...) {
    const std::int32_t lastError = GetLastOSError();
    lease.Release();
    const std::int32_t C = FailureErrorCode(std::current_exception(), lastError);
    if (AResponseInfo->HeaderWritten) {
      AResponseInfo->AbortReply();  // no page can follow a part of the target's body
    } else {
      AResponseInfo->BodyText = UnexpectedFailurePage(Utf8ToWin1251(SysErrorMessage(C)));
    }
    outcome.Reason = SysErrorMessage(C);
    FSettings->ShowError(C, kUnexpectedFailureCaption);
  }
  return outcome;
}

void TRelayHandler::ShowInformation(TNetHTTPRequestInfo* ARequestInfo,
                                    TNetHTTPResponseInfo* AResponseInfo) {
  // Where relay mode would fetch from, so that the prefix of the host field can be checked.
  const std::string target = TargetOriginOf(*FSettings);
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
