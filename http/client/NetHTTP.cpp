// The request loop of the HTTP client: target resolution, route choice, connection reuse,
// redirects, authentication answers and cookies.

#include "http/client/NetHTTP.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/client/NetCookieManager.h"
#include "net/sockets/NetStack.h"
#include "platform/SysUtils.h"
#include "util/NetGlobal.h"

namespace {

// The most interim (1xx) answers taken before the final one.
constexpr std::int32_t kMaxInterimAnswers = 20;

// The Content-Length that a request of AMethod with the body ASource (may be null) states:
// a POST, PUT or PATCH always states one, 0 without a body; a DELETE or OPTIONS only with a
// body; the other methods send no body (-1: no Content-Length).
std::int64_t SentBodyLength(TNetHTTPMethod AMethod, TStream* ASource) {
  switch (AMethod) {
    case TNetHTTPMethod::hmPost:
    case TNetHTTPMethod::hmPut:
    case TNetHTTPMethod::hmPatch:
      return ASource != nullptr ? ASource->Size() : 0;
    case TNetHTTPMethod::hmDelete:
    case TNetHTTPMethod::hmOptions:
      return ASource != nullptr ? ASource->Size() : kNetNoContentLength;
    default:
      return kNetNoContentLength;
  }
}

// Whether a request of AMethod may be sent once more when the connection it went out on
// failed before any byte of the answer: its repetition changes nothing at the target.
bool MayRepeat(TNetHTTPMethod AMethod) {
  return AMethod == TNetHTTPMethod::hmGet || AMethod == TNetHTTPMethod::hmHead;
}

// The port that a URL of AProtocol leaves out ("80" for http, "443" for https, letter case
// ignored), or nullptr for another protocol.
const char* SchemePort(const std::string& AProtocol) {
  if (SameText(AProtocol, "http")) {
    return "80";
  }
  if (SameText(AProtocol, "https")) {
    return "443";
  }
  return nullptr;
}

// The first scheme of AChallenges (by the first word of each line) that is registered.
TNetAuthenticationClass FirstRegisteredScheme(const TNetHeaderList& AChallenges) {
  for (std::int32_t i = 0; i < AChallenges.Count(); ++i) {
    std::string line = AChallenges[i];
    const std::string scheme = CutToken(line, " ");
    if (const TNetAuthenticationClass found = FindAuthScheme(scheme); found != nullptr) {
      return found;
    }
  }
  return nullptr;
}

// Runs a scheme's steps: true when the request is to be sent with its credentials. VUser
// and VPassword are where the credentials come from and go back to; AAsk fires the
// program's event and answers its Handled.
template <class TAsk>
bool RunAuthSteps(TNetAuthentication& AScheme, std::string& VUser, std::string& VPassword,
                  TAsk AAsk) {
  for (;;) {
    switch (AScheme.NextAction()) {
      case TNetAuthAction::aaSendRequest:
        return true;
      case TNetAuthAction::aaFail:
        return false;
      case TNetAuthAction::aaAskProgram:
        AScheme.SetAuthUser(VUser);
        AScheme.SetAuthPassword(VPassword);
        if (!AAsk()) {
          return false;
        }
        VUser = AScheme.AuthUser();
        VPassword = AScheme.AuthPassword();
        break;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Life cycle and references

TNetCustomHTTP::TNetCustomHTTP(TComponent* AOwner)
    : TNetTCPClient(AOwner),
      FProtocolExchange(std::make_unique<TNetHTTPProtocol>(this)),
      FProxyParams(std::make_unique<TNetProxyConnectionInfo>()) {
  SetPort(80);
  FProxyParams->Clear();
}

TNetCustomHTTP::~TNetCustomHTTP() {
  // The store goes first, so that its removal notice finds this client whole.
  if (FCookieManager != nullptr && FOwnedCookieManager == nullptr) {
    FCookieManager->RemoveFreeNotification(this);
  }
  FCookieManager = nullptr;
  FOwnedCookieManager.reset();
  FProtocolExchange.reset();
  FProxyParams.reset();
}

void TNetCustomHTTP::Notification(TComponent* AComponent, TOperation AOperation) {
  TNetTCPClient::Notification(AComponent, AOperation);
  if (AOperation == TOperation::opRemove && AComponent == FCookieManager) {
    FCookieManager = nullptr;
    if (FOwnedCookieManager.get() == AComponent) {
      (void)FOwnedCookieManager.release();  // destroyed behind our back; never free it twice
    }
  }
}

void TNetCustomHTTP::SetCookieManager(TNetCookieManager* AValue) {
  if (AValue == FCookieManager) {
    return;
  }
  if (FCookieManager != nullptr) {
    FCookieManager->RemoveFreeNotification(this);
  }
  FCookieManager = nullptr;
  FOwnedCookieManager.reset();
  FCookieManager = AValue;
  if (AValue != nullptr) {
    AValue->FreeNotification(this);
  }
}

void TNetCustomHTTP::SetRequest(const TNetHTTPRequest& AValue) {
  Request().Assign(&AValue);
}

void TNetCustomHTTP::SetHost(const std::string& AValue) {
  TNetTCPClient::SetHost(AValue);
  FTargetURI.Host = AValue;
}

void TNetCustomHTTP::SetPort(std::int32_t AValue) {
  TNetTCPClient::SetPort(AValue);
  FTargetURI.Port = IntToStr(AValue);
}

void TNetCustomHTTP::NotifyDisconnected() {
  TNetTCPClient::NotifyDisconnected();
  TNetHTTPRequest& request = Request();
  if (request.Authentication != nullptr &&
      request.Authentication->StepCount() == request.Authentication->StepIndex) {
    request.Authentication.reset();
    FAuthMadeInRequest = false;
  }
  if (ProxyParams().Authentication != nullptr) {
    ProxyParams().Authentication->ResetState();
  }
}

// ---------------------------------------------------------------------------------------
// Requests

void TNetCustomHTTP::GetToStream(const std::string& AURL, TStream& AStream) {
  ExecuteRequest(TNetHTTPMethod::hmGet, AURL, &AStream, nullptr);
}

std::string TNetCustomHTTP::GetString(const std::string& AURL) {
  TStringStream stream;
  GetToStream(AURL, stream);
  return stream.DataString();
}

namespace {

// The caller's stream of a RequestToSink: every write goes on to the sink at once, and nothing
// stays behind. Its size and position count the bytes passed on.
class TSinkStream : public TStream {
 public:
  explicit TSinkStream(TNetHTTPBodySink& ASink) : FSink(ASink) {}
  std::int64_t Read(void* /*Buffer*/, std::int64_t /*Count*/) override { return 0; }
  std::int64_t Write(const void* Buffer, std::int64_t Count) override {
    if (Count > 0) {
      FSink.BodyReceived(static_cast<const char*>(Buffer), Count);
      FPassed += Count;
    }
    return Count;
  }
  std::int64_t Seek(std::int64_t /*Offset*/, TSeekOrigin /*Origin*/) override { return FPassed; }
  std::int64_t Size() override { return FPassed; }
  void SetSize(std::int64_t /*NewSize*/) override {}

 private:
  TNetHTTPBodySink& FSink;
  std::int64_t FPassed = 0;
};

}  // namespace

void TNetCustomHTTP::GetToSink(const std::string& AURL, TNetHTTPBodySink& ASink) {
  RequestToSink(TNetHTTPMethod::hmGet, AURL, nullptr, ASink);
}

void TNetCustomHTTP::PostToSink(const std::string& AURL, TStream& ASource,
                                TNetHTTPBodySink& ASink) {
  RequestToSink(TNetHTTPMethod::hmPost, AURL, &ASource, ASink);
}

void TNetCustomHTTP::RequestToSink(TNetHTTPMethod AMethod, const std::string& AURL,
                                   TStream* ASource, TNetHTTPBodySink& ASink) {
  if (AMethod == TNetHTTPMethod::hmConnect) {
    throw ENetException("CONNECT opens a tunnel; it has no answer for a sink.");
  }
  TSinkStream stream(ASink);
  FSink = &ASink;
  struct TSinkEnd {
    TNetCustomHTTP& Client;
    ~TSinkEnd() { Client.FSink = nullptr; }
  } sinkEnd{*this};
  ExecuteRequest(AMethod, AURL, &stream, ASource);
}

bool TNetCustomHTTP::OfferHead(TNetHTTPResponse& AResponse) {
  if (FSink == nullptr) {
    return true;
  }
  const std::int64_t length = BodyLengthOf(AResponse);
  AResponse.BodyBytesAtHand = InBuffer().DataSize();
  if (FSink->HeadReceived(AResponse, length)) {
    return true;
  }
  if (length != 0) {
    // The body stays unread on the connection.
    FFramingUncertain = true;
  }
  return false;
}

void TNetCustomHTTP::ReadResult(TNetHTTPResponse& AResponse) {
  if (OfferHead(AResponse)) {
    ReadResponseBody(AResponse);
  }
}

// ---------------------------------------------------------------------------------------
// Progress of an answer

void TNetCustomHTTP::StartProgress() {
  FProgressGuarded = true;
  FHeadDeadline.reset();
}

void TNetCustomHTTP::StartHead() {
  if (ReadTimeout > 0) {
    FHeadDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReadTimeout);
  } else {
    FHeadDeadline.reset();
  }
}

void TNetCustomHTTP::StopProgress() {
  FProgressGuarded = false;
  FHeadDeadline.reset();
}

std::int32_t TNetCustomHTTP::ReceiveMore(bool ARaiseIfDisconnected, std::int32_t ATimeout,
                                         bool ARaiseOnTimeout) {
  if (!FProgressGuarded) {
    return TNetTCPClient::ReceiveMore(ARaiseIfDisconnected, ATimeout, ARaiseOnTimeout);
  }
  using TClock = std::chrono::steady_clock;
  const std::int32_t wait =
      ATimeout == NetUseReadTimeout ? (ReadTimeout == 0 ? NetWaitForever : ReadTimeout) : ATimeout;
  // The wait's own end, or the head's deadline when that comes first.
  auto end = wait < 0 ? TClock::time_point::max() : TClock::now() + std::chrono::milliseconds(wait);
  bool headBound = false;
  if (FHeadDeadline && *FHeadDeadline <= end) {
    if (*FHeadDeadline <= TClock::now()) {
      throw ENetReadTimeout();
    }
    end = *FHeadDeadline;
    headBound = true;
  }
  const bool watched = FSink != nullptr && ReceiverCheckInterval > 0;
  for (;;) {
    std::int32_t slice = NetWaitForever;
    if (end != TClock::time_point::max()) {
      // Rounded up, so that the wait never ends just before the bound.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - TClock::now()).count();
      slice = static_cast<std::int32_t>(std::clamp<std::int64_t>(left, 0, 0x7FFFFFFF));
    }
    const bool last = !watched || (slice >= 0 && slice <= ReceiverCheckInterval);
    if (!last) {
      slice = ReceiverCheckInterval;
    }
    const std::int32_t n = TNetTCPClient::ReceiveMore(ARaiseIfDisconnected, slice,
                                                      ARaiseOnTimeout && last && !headBound);
    if (n >= 0) {
      return n;
    }
    if (last) {
      if (headBound) {
        // The head's whole wait is the read time-out that each of its reads had before.
        throw ENetReadTimeout();
      }
      return -1;
    }
    if (FSink->ReceiverGone()) {
      CloseConnection();
      throw ENetHTTPReceiverGone();
    }
  }
}

void TNetCustomHTTP::Interrupt() {
  std::scoped_lock lock(FInterruptLock);
  if (!FInRequest) {
    return;
  }
  // The flag first: a request that has not opened its socket yet sees it after the connect.
  FInterrupted = true;
  DropSocket();
}

void TNetCustomHTTP::CheckInterrupted() {
  if (FInterrupted) {
    CloseConnection();
    throw ENetConnClosedGracefully();
  }
}

void TNetCustomHTTP::ExecuteRequest(TNetHTTPMethod AMethod, const std::string& AURL,
                                    TStream* AResponseContent, TStream* ASource) {
  {
    std::scoped_lock lock(FInterruptLock);
    FInRequest = true;
    FInterrupted = false;
  }
  const std::int64_t P = AResponseContent != nullptr ? AResponseContent->Position() : 0;
  AuthAttempts = 0;
  ProxyAuthAttempts = 0;
  // Every request counts its own passes and shows no location of an earlier one.
  RedirectCount = 0;
  FAuthMadeInRequest = false;
  // The cookies of this request's answers go to the store as it is now, or nowhere.
  FCookieGeneration = FCookieManager != nullptr
                          ? std::optional<std::uint64_t>(FCookieManager->Generation())
                          : std::nullopt;
  TNetHTTPRequest& request = Request();
  TNetHTTPResponse& response = Response();
  response.Location.clear();
  request.RequestURL = AURL;
  request.RequestMethod = AMethod;
  request.UploadStream = ASource;
  response.BodyStream = AResponseContent;

  // Drops what an earlier pass wrote to the caller's stream.
  const auto restartBody = [&] {
    if (AResponseContent != nullptr) {
      AResponseContent->SetPosition(P);
      AResponseContent->SetSize(P);
    }
    AuthAttempts = 0;
    ProxyAuthAttempts = 0;
  };
  const auto endRequest = [&] {
    std::scoped_lock lock(FInterruptLock);
    FInRequest = false;
  };

  try {
    bool done = false;
    while (!done) {
      ++RedirectCount;
      ResolveTarget(request);
      SendAndReadAnswerHead(request, response);
      // The decision first; then the body: the caller's for the answer that finishes the
      // request, dropped for any other.
      switch (FProtocolExchange->DecideNextStep()) {
        case TNetHTTPNextStep::nsFollowTarget:
        case TNetHTTPNextStep::nsReadAndFollow:
          FProtocolExchange->DiscardBody();
          restartBody();
          break;
        case TNetHTTPNextStep::nsDone:
          ReadResult(response);
          done = true;
          break;
        case TNetHTTPNextStep::nsDoneWithoutBody:
          if (FSink != nullptr) {
            ReadResult(response);
          } else {
            FProtocolExchange->DiscardBody();
          }
          done = true;
          break;
        case TNetHTTPNextStep::nsRefused:
          // Only a caller of the whole body hears of a status as a failure; a sink gets the
          // answer as any other.
          if (FSink == nullptr) {
            FProtocolExchange->RaiseProtocolError();
          }
          ReadResult(response);
          done = true;
          break;
        case TNetHTTPNextStep::nsUndecided:
          throw ENetException("Undefined situation");
        case TNetHTTPNextStep::nsAuthRetry:
          FProtocolExchange->DiscardBody();
          --RedirectCount;  // a retry with credentials is no pass of its own
          request.RequestURL = AURL;
          break;
      }
    }
  } catch (...) {
    StopProgress();
    // An answer refused after its body was read leaves the connection in step (one whose
    // body was cut has said so); any other failure may leave part of an answer on it.
    try {
      throw;
    } catch (const ENetHTTPProtocolException&) {
    } catch (...) {
      FFramingUncertain = true;
    }
    try {
      if (!ResponseCanKeepAlive(response)) {
        CloseConnection();
      }
    } catch (...) {
      // The request's own failure is the one to report.
    }
    endRequest();
    throw;
  }
  StopProgress();
  try {
    if (!ResponseCanKeepAlive(response)) {
      CloseConnection();
    }
  } catch (...) {
    endRequest();
    throw;
  }
  RedirectCount = 0;
  endRequest();
}

void TNetCustomHTTP::SendAndReadAnswerHead(TNetHTTPRequest& ARequest, TNetHTTPResponse& AResponse) {
  // A kept connection may be closed by the target just as the request goes out. When it
  // fails before any byte of the answer arrived, a request that may be repeated goes out
  // once more on a new connection; a new connection that fails is the request's failure.
  for (bool repeated = false;; repeated = true) {
    FConnectionReused = false;
    FAnswerStarted = false;
    try {
      StopProgress();
      ConnectAndSend(ARequest, AResponse);
      StartProgress();
      ReadAnswerHead(*FProtocolExchange);
      return;
    } catch (const ENetException& E) {
      const bool connectionFailed = dynamic_cast<const ENetConnClosedGracefully*>(&E) != nullptr ||
                                    dynamic_cast<const ENetSocketError*>(&E) != nullptr;
      if (repeated || !connectionFailed || !FConnectionReused || FAnswerStarted ||
          InBuffer().DataSize() > 0 || FInterrupted || !MayRepeat(ARequest.RequestMethod)) {
        throw;
      }
    }
    CloseConnection();
  }
}

void TNetCustomHTTP::ReadAnswerHead(TNetHTTPProtocol& AExchange) {
  TNetHTTPResponse& response = AExchange.Response();
  // Interim answers (1xx) are skipped, up to a limit; the final one decides.
  std::int32_t interim = 0;
  for (;;) {
    FFramingUncertain = false;
    StartHead();
    response.StatusLine = ReadAnswerLine();
    FAnswerStarted = true;
    AExchange.ReadResponseHeaders();
    EndHead();
    StoreResponseCookies(AExchange.Request(), response);
    if (response.StatusCode() / 100 != 1) {
      return;
    }
    if (++interim > kMaxInterimAnswers) {
      CloseConnection();
      throw ENetException("Too many interim responses.");
    }
  }
}

bool TNetCustomHTTP::ResponseCanKeepAlive(TNetHTTPResponse& AResponse) {
  // Positions 6 to 8 of "HTTP/1.1 ...".
  const std::string version =
      AResponse.StatusLine.size() >= 8 ? AResponse.StatusLine.substr(5, 3) : std::string();
  if (SameText(version, "1.0")) {
    AResponse.StatusVersion = TNetHTTPProtocolVersion::pv1_0;
  } else if (SameText(version, "1.1")) {
    AResponse.StatusVersion = TNetHTTPProtocolVersion::pv1_1;
  }
  CheckDisconnected(false, false);
  bool result = IsConnected();
  if (result) {
    const std::string connection = Trim(AResponse.Connection);
    const std::string proxyConnection = Trim(AResponse.ProxyConnection);
    if (ProtocolVersion == TNetHTTPProtocolVersion::pv1_0) {
      result = SameText(connection, "KEEP-ALIVE") || SameText(proxyConnection, "KEEP-ALIVE");
    } else {
      result = !SameText(connection, "CLOSE") && !SameText(proxyConnection, "CLOSE");
    }
  }
  // An HTTP/1.0 server closes after its answer unless it promised otherwise; a doubtful
  // framing, or bytes no request asked for, leave the connection out of step.
  if (result && AResponse.StatusVersion == TNetHTTPProtocolVersion::pv1_0 &&
      !SameText(Trim(AResponse.Connection), "KEEP-ALIVE") &&
      !SameText(Trim(AResponse.ProxyConnection), "KEEP-ALIVE")) {
    result = false;
  }
  if (result && (FFramingUncertain || InBuffer().DataSize() > 0)) {
    result = false;
  }
  AResponse.CanKeepAlive = result;
  return result;
}

// ---------------------------------------------------------------------------------------
// Target and route

void TNetCustomHTTP::ResolveTarget(TNetHTTPRequest& ARequest) {
  TNetURI T(ARequest.RequestURL);
  if (!T.Username.empty()) {
    ARequest.Username = T.Username;
    ARequest.Password = T.Password;
  }
  FTargetURI.Username = ARequest.Username;
  FTargetURI.Password = ARequest.Password;
  FTargetURI.Path = CombinePath(FTargetURI.Path, T.Path, "/");
  FTargetURI.FileName = T.FileName;
  FTargetURI.Query = T.Query;
  if (!T.Host.empty()) {
    FTargetURI.Host = T.Host;
  }
  // A reference without a scheme goes on with the current target's: a relative redirect
  // on an https site stays on https.
  if (!T.Protocol.empty()) {
    FTargetURI.Protocol = T.Protocol;
  } else if (FTargetURI.Protocol.empty()) {
    FTargetURI.Protocol = "http";
  }

  // An absolute URL names its own port or means its scheme's default; only a relative
  // reference goes on with the previous target's port.
  const bool absolute = !T.Protocol.empty();
  if (!T.Port.empty()) {
    FTargetURI.Port = T.Port;
  } else {
    const std::int32_t current = StrToIntDef(FTargetURI.Port, 0);
    if (absolute || current == 0 || current == 80 || current == 443) {
      const char* schemePort = SchemePort(FTargetURI.Protocol);
      if (schemePort == nullptr) {
        throw ENetUnknownProtocol();
      }
      FTargetURI.Port = schemePort;
    }
  }

  ARequest.RequestURL = FTargetURI.Path + FTargetURI.FileName + FTargetURI.Query;
  const TNetHTTPMethod method = ARequest.RequestMethod;
  if (method == TNetHTTPMethod::hmOptions && T.FileName == "*") {
    ARequest.RequestURL = "*";
  }
  if ((method == TNetHTTPMethod::hmOptions || method == TNetHTTPMethod::hmTrace ||
       method == TNetHTTPMethod::hmPut || method == TNetHTTPMethod::hmDelete ||
       method == TNetHTTPMethod::hmPatch) &&
      ProtocolVersion != TNetHTTPProtocolVersion::pv1_1) {
    throw ENetException("This request method is supported in HTTP 1.1");
  }
  ARequest.SetContentLength(SentBodyLength(method, ARequest.UploadStream));
  // The Host line names the port unless it is the scheme's own (80 for a scheme without
  // one).
  ARequest.Host = FTargetURI.Host;
  const char* schemePort = SchemePort(FTargetURI.Protocol);
  if (FTargetURI.Port != (schemePort != nullptr ? schemePort : "80")) {
    ARequest.Host += ":" + FTargetURI.Port;
  }
}

TNetHTTPConnectionKind TNetCustomHTTP::SelectRoute() {
  TNetProxyConnectionInfo& proxy = ProxyParams();
  if (proxy.ProxyServer().empty()) {
    const std::int32_t targetPort = StrToInt(FTargetURI.Port);
    if (!SameText(Host(), FTargetURI.Host) || Port() != targetPort) {
      if (IsConnected()) {
        CloseConnection();
      }
      SetHost(FTargetURI.Host);
      SetPort(targetPort);
    }
    TNetIOHandlerTLS* tls = TLSHandler();
    if (SameText(FTargetURI.Protocol, "HTTPS")) {
      if (tls == nullptr) {
        throw ENetIOHandlerPropInvalid();
      }
      // The certificate must name the origin; a connection kept in the clear cannot turn
      // into a TLS one.
      tls->HostName = FTargetURI.Host;
      if (tls->PassThrough() && IsConnected()) {
        CloseConnection();
      }
      tls->SetPassThrough(false);
      return TNetHTTPConnectionKind::ckDirectTLS;
    }
    if (tls != nullptr) {
      tls->SetPassThrough(true);  // ends a TLS connection that was kept
    }
    return TNetHTTPConnectionKind::ckDirect;
  }
  if ((!SameText(Host(), proxy.ProxyServer()) || Port() != proxy.ProxyPort()) && IsConnected()) {
    CloseConnection();
  }
  // The connection's own host and port: the target keeps the origin's.
  TNetTCPClient::SetHost(proxy.ProxyServer());
  TNetTCPClient::SetPort(proxy.ProxyPort());
  if (SameText(FTargetURI.Protocol, "HTTPS")) {
    if (IOHandler() == nullptr) {
      return TNetHTTPConnectionKind::ckProxyTLS;
    }
    TNetIOHandlerTLS* tls = TLSHandler();
    if (tls == nullptr) {
      throw ENetIOHandlerPropInvalid();
    }
    // The tunnel is opened in the clear, to the origin, whose name the certificate must carry.
    tls->HostName = FTargetURI.Host;
    tls->SetPassThrough(true);
    return TNetHTTPConnectionKind::ckProxyTLS;
  }
  if (TNetIOHandlerTLS* tls = TLSHandler()) {
    tls->SetPassThrough(true);
  }
  return TNetHTTPConnectionKind::ckProxy;
}

void TNetCustomHTTP::ConnectAndSend(TNetHTTPRequest& ARequest, TNetHTTPResponse& AResponse) {
  ARequest.ConnectionKind = SelectRoute();
  const bool keepAliveWord =
      ProtocolVersion == TNetHTTPProtocolVersion::pv1_0 && ARequest.Connection.empty();
  switch (ARequest.ConnectionKind) {
    case TNetHTTPConnectionKind::ckDirect:
      if (keepAliveWord) {
        ARequest.Connection = "keep-alive";
      }
      break;
    case TNetHTTPConnectionKind::ckProxy:
      ARequest.RequestURL = FTargetURI.GetURIText();
      if (keepAliveWord) {
        ARequest.ProxyConnection = "keep-alive";
      }
      break;
    case TNetHTTPConnectionKind::ckDirectTLS:
    case TNetHTTPConnectionKind::ckProxyTLS:
      ARequest.Connection.clear();
      break;
  }
  if (ARequest.ConnectionKind == TNetHTTPConnectionKind::ckProxyTLS) {
    OpenProxyTunnel(ARequest);
  } else {
    EnsureConnected(AResponse);
  }
  CheckInterrupted();
  FProtocolExchange->SendRequest(&FTargetURI);
  // The whole body, from its start, whatever an earlier pass (a redirect that keeps the
  // method, a challenge answered) read of it: the Content-Length is its size.
  if (ARequest.UploadStream != nullptr && ARequest.ContentLength() > 0) {
    WriteFromStream(*ARequest.UploadStream, true, false, 0);
  }
}

void TNetCustomHTTP::EnsureConnected(TNetHTTPResponse& AResponse) {
  if (!ResponseCanKeepAlive(AResponse)) {
    CloseConnection();
  }
  // Notices a server that has closed the kept connection. The check does not wait: a wait
  // here (the connection's PollDisconnect waits 1 ms) would be paid by every request.
  // Any failure of the idle connection (a reset among them) only means that it is gone.
  try {
    ReceiveMore(false, 0, false);
  } catch (const ENetException&) {
    CloseConnection();
  }
  // Bytes that arrived while no request was open belong to no answer of ours.
  if (IsConnected() && InBuffer().DataSize() > 0) {
    CloseConnection();
  }
  FConnectionReused = IsConnected();
  if (!IsConnected()) {
    try {
      OpenConnection(ConnectTimeout > 0 ? ConnectTimeout : ReadTimeout);
    } catch (const ENetTLSError&) {
      CloseConnection();
      throw;
    }
  }
}

void TNetCustomHTTP::OpenProxyTunnel(TNetHTTPRequest& ARequest) {
  TNetHTTPProtocol tunnel(this);
  TNetHTTPRequest& connect = tunnel.Request();
  connect.UserAgent = ARequest.UserAgent;
  connect.SetContentLength(ARequest.ContentLength());
  connect.Pragma = "no-cache";
  connect.RequestURL = FTargetURI.Host + ":" + FTargetURI.Port;
  // A CONNECT names its authority with the port in the Host line too, even the scheme's
  // own, which the origin's Host line leaves out.
  connect.Host = connect.RequestURL;
  connect.RequestMethod = TNetHTTPMethod::hmConnect;
  connect.ProxyConnection = "keep-alive";
  for (;;) {
    EnsureConnected(tunnel.Response());
    CheckInterrupted();
    tunnel.SendRequest(nullptr);
    TNetHTTPResponse& answer = tunnel.Response();
    answer.StatusLine = ReadAnswerLine();
    if (!answer.StatusLine.empty()) {
      tunnel.ReadResponseHeaders();
      StoreResponseCookies(connect, answer);
    } else {
      answer.StatusLine = "HTTP/1.0 200 OK";
      answer.Connection = "close";
    }
    if (answer.StatusCode() == 200) {
      // The tunnel stands: the TLS handshake with the origin runs through it.
      TNetIOHandlerTLS* tls = TLSHandler();
      if (tls == nullptr) {
        throw ENetIOHandlerPropInvalid();
      }
      try {
        tls->SetPassThrough(false);
      } catch (const ENetTLSError&) {
        CloseConnection();
        throw;
      }
      return;
    }
    // The proxy's answer is never the request's result: a refusal raises with the start of
    // its body; after any other (a challenge answered, ...) the CONNECT goes out again.
    if (tunnel.DecideNextStep() == TNetHTTPNextStep::nsRefused) {
      tunnel.RaiseProtocolError();
    }
    tunnel.DiscardBody();
  }
}

// ---------------------------------------------------------------------------------------
// Cookies

void TNetCustomHTTP::StoreResponseCookies(TNetHTTPRequest& /*ARequest*/,
                                          TNetHTTPResponse& AResponse) {
  if (FCookieManager == nullptr && AllowCookies) {
    auto store = std::make_unique<TNetCookieManager>(this);
    SetCookieManager(store.get());
    FOwnedCookieManager = std::move(store);
  }
  if (FCookieManager == nullptr) {
    return;
  }
  TStringList cookies;
  AResponse.HeaderLines().ExtractValues("Set-cookie", &cookies);
  TStringList cookies2;
  AResponse.HeaderLines().ExtractValues("Set-cookie2", &cookies2);
  // A cookie of an answer to a request that began before the store started again (a new
  // identity) is the earlier store's: the generation the request began in goes with it.
  for (std::int32_t i = 0; i < cookies.Count(); ++i) {
    FCookieManager->TakeCookie(cookies[i], FTargetURI.Host, FTargetURI.Path, FCookieGeneration);
  }
  for (std::int32_t i = 0; i < cookies2.Count(); ++i) {
    FCookieManager->TakeCookie2(cookies2[i], FTargetURI.Host, FTargetURI.Path, FCookieGeneration);
  }
}

void TNetCustomHTTP::AddRequestCookies(TNetURI& AURL, TNetHTTPRequest& ARequest) {
  if (FCookieManager == nullptr) {
    return;
  }
  // Secure cookies go only with a request that travels encrypted: to an https URL, directly
  // or through a tunnel. The kind of transport says nothing: a TLS-capable one carries plain
  // http in the clear.
  const bool secure = ARequest.ConnectionKind == TNetHTTPConnectionKind::ckDirectTLS ||
                      ARequest.ConnectionKind == TNetHTTPConnectionKind::ckProxyTLS;
  const std::string text = FCookieManager->CookiesForURL(AURL, secure);
  if (text.empty()) {
    return;
  }
  // A Cookie line that the request's sender gave keeps its cookies of the names the store
  // has none of; for a name in both, the store's value goes.
  const std::string given = ARequest.HeaderLines().GetHeader("Cookie");
  if (given.empty()) {
    ARequest.HeaderLines().SetHeader("Cookie", text);
    return;
  }
  const auto nameOf = [](std::string_view APair) {
    const std::size_t equals = APair.find('=');
    return Trim(std::string(APair.substr(0, equals)));
  };
  std::vector<std::string> stored;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find(';', at), text.size());
    stored.push_back(nameOf(std::string_view(text).substr(at, end - at)));
    at = end + 1;
  }
  std::string merged;
  for (std::size_t at = 0; at <= given.size();) {
    const std::size_t end = std::min(given.find(';', at), given.size());
    const std::string pair = Trim(given.substr(at, end - at));
    if (!pair.empty() && std::find(stored.begin(), stored.end(), nameOf(pair)) == stored.end()) {
      merged += pair + "; ";
    }
    at = end + 1;
  }
  ARequest.HeaderLines().SetHeader("Cookie", merged + text);
}

// ---------------------------------------------------------------------------------------
// Authentication and redirects

bool TNetCustomHTTP::TryAuthorization(TNetHTTPRequest& ARequest, TNetHTTPResponse& AResponse) {
  ++AuthAttempts;
  if (ARequest.Authentication == nullptr) {
    TNetAuthenticationClass scheme = FirstRegisteredScheme(AResponse.WWWAuthenticate());
    if (scheme == nullptr) {
      return false;
    }
    if (OnSelectAuthorization) {
      OnSelectAuthorization(this, scheme, AResponse.WWWAuthenticate());
    }
    ARequest.Authentication = scheme->Create();
    FAuthMadeInRequest = true;
  }
  if (!OnAuthorization) {
    return false;
  }
  TNetAuthentication& auth = *ARequest.Authentication;
  auth.SetAuthUser(ARequest.Username);
  auth.SetAuthPassword(ARequest.Password);
  auth.Values().SetHeader("Authorization", auth.HeaderValue());
  auth.SetChallenge(AResponse.WWWAuthenticate());
  return RunAuthSteps(auth, ARequest.Username, ARequest.Password, [&] {
    bool handled = false;
    OnAuthorization(this, &auth, handled);
    if (handled) {
      ARequest.BasicAuthentication = true;
    }
    return handled;
  });
}

bool TNetCustomHTTP::TryProxyAuthorization(TNetHTTPRequest& /*ARequest*/,
                                           TNetHTTPResponse& AResponse) {
  ++ProxyAuthAttempts;
  TNetProxyConnectionInfo& proxy = ProxyParams();
  if (proxy.Authentication == nullptr) {
    TNetAuthenticationClass scheme = FirstRegisteredScheme(AResponse.ProxyAuthenticate());
    if (scheme == nullptr) {
      return false;
    }
    if (OnSelectProxyAuthorization) {
      OnSelectProxyAuthorization(this, scheme, AResponse.ProxyAuthenticate());
    }
    proxy.Authentication = scheme->Create();
  }
  proxy.ProxyPassword.clear();
  proxy.Authentication->ResetState();
  if (!OnProxyAuthorization) {
    return false;
  }
  TNetAuthentication& auth = *proxy.Authentication;
  auth.SetAuthUser(proxy.ProxyUsername);
  auth.SetAuthPassword(proxy.ProxyPassword);
  auth.SetChallenge(AResponse.ProxyAuthenticate());
  return RunAuthSteps(auth, proxy.ProxyUsername, proxy.ProxyPassword, [&] {
    bool handled = false;
    OnProxyAuthorization(this, &auth, handled);
    return handled;
  });
}

bool TNetCustomHTTP::AskRedirect(std::string& VLocation, TNetHTTPMethod& VMethod,
                                 std::int32_t ARedirectCount) {
  bool handled = HandleRedirects;
  if (OnRedirect) {
    std::int32_t numRedirect = ARedirectCount;  // a copy: the handler's changes are ignored
    OnRedirect(this, VLocation, numRedirect, handled, VMethod);
  }
  return handled;
}
