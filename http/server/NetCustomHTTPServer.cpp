#include "http/server/NetCustomHTTPServer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include "http/cookies/NetCookie.h"
#include "http/messages/NetCoder.h"
#include "http/messages/NetCoderMIME.h"
#include "http/messages/NetURI.h"
#include "net/connection/NetConnectionException.h"
#include "net/connection/NetIOHandler.h"
#include "net/sockets/NetSocketHandle.h"
#include "net/sockets/NetStack.h"
#include "platform/SysUtils.h"
#include "util/NetGlobal.h"

namespace {

constexpr const char* kSessionCookieName = "NETHTTPSESSIONID";
constexpr std::int32_t kConnectionResetByPeer = 10054;

// The request's hold on its session, given back when the request is done: until then the
// cleaner leaves the session alone and no end of it frees it.
class TSessionUse {
 public:
  TSessionUse() = default;
  ~TSessionUse() {
    if (FSession != nullptr) {
      FSession->EndUse();
    }
  }
  TSessionUse(const TSessionUse&) = delete;
  TSessionUse& operator=(const TSessionUse&) = delete;
  // Takes over a hold that the look-up already took (none for nullptr).
  void Adopt(TNetHTTPSession* ASession) { FSession = ASession; }

 private:
  TNetHTTPSession* FSession = nullptr;
};

// The peer's address as the connection's socket handle sees it.
std::string PeerAddress(TNetTCPConnection& AConnection) {
  TNetIOHandler* handler = AConnection.IOHandler();
  TNetSocketHandle* binding = handler != nullptr ? handler->SocketBinding() : nullptr;
  return binding != nullptr ? binding->RemoteIP : std::string();
}

// Cuts AText at every "&" (a trailing one gives a last empty piece; an empty text gives no
// piece) and appends each piece decoded as a line of AList.
void DecodeParams(const std::string& AText, TStringList& AList) {
  AList.Clear();
  if (AText.empty()) {
    return;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = AText.find('&', start);
    AList.Add(TNetURI::DecodeURLText(AText.substr(start, amp - start)));
    if (amp == std::string::npos) {
      break;
    }
    start = amp + 1;
  }
}

// Adds every cookie text of the "Cookie" headers (any letter case, all of them).
void ReadCookies(TNetHTTPRequestInfo& ARequest) {
  TNetServerCookies* cookies = ARequest.Cookies();
  TStringList values;
  ARequest.HeaderLines().ExtractValues("cookie", &values);
  for (const std::string& value : values.Lines()) {
    std::string rest = value;
    std::size_t semicolon;
    while ((semicolon = rest.find(';')) != std::string::npos) {
      cookies->AddFromText(rest.substr(0, semicolon));
      rest = Trim(std::string_view(rest).substr(semicolon + 1));
    }
    if (!rest.empty()) {
      cookies->AddFromText(rest);
    }
  }
}

// Basic credentials from the Authorization header. Another scheme, or a Basic value that does
// not decode, gives none: the request is served all the same, and the header stays in its
// lines for a handler that passes it on.
void ReadAuthorization(TNetHTTPRequestInfo& ARequest) {
  std::string value = ARequest.HeaderLines().GetHeader("Authorization");
  ARequest.AuthPresent = !value.empty();
  if (value.empty()) {
    return;
  }
  const std::string scheme = CutToken(value, " ");
  if (!SameText(scheme, "Basic")) {
    return;
  }
  std::string decoded;
  try {
    decoded = QuickDecode(NetDecoderClass<TNetDecoderMIME>, value);
  } catch (const ENetException&) {
    return;
  }
  const std::size_t colon = decoded.find(':');
  ARequest.AuthUserName = decoded.substr(0, colon);
  ARequest.AuthUserPassword =
      colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
}

// Deadlines are steady-clock times in ms; 0 stands for none.
std::int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t DeadlineAfter(std::int64_t AMilliseconds) {
  return AMilliseconds > 0 ? std::max<std::int64_t>(SteadyNowMs() + AMilliseconds, 1) : 0;
}

// The wait left until ADeadline, as a read time-out: NetWaitForever without a deadline, 0
// once it has passed.
std::int32_t TimeLeft(std::int64_t ADeadline) {
  if (ADeadline == 0) {
    return NetWaitForever;
  }
  const std::int64_t left = ADeadline - SteadyNowMs();
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(left, 0, std::numeric_limits<std::int32_t>::max()));
}

// A deadline with a pressed one looks at the server's pressure at least this often.
constexpr std::int32_t kPressureCheckMs = 250;

// Receives once more into the connection's InBuffer, waiting no longer than ADeadline
// allows (the pressed one while the server is pressed); false when the deadline passes
// first. A closed peer raises ENetConnClosedGracefully.
bool ReceiveBy(TNetTCPConnection& AConnection, const TNetHTTPReadDeadline& ADeadline) {
  for (;;) {
    const std::int32_t left = TimeLeft(ADeadline.Current());
    if (left == 0) {
      return false;
    }
    // With a pressed deadline the wait goes in slices, so that pressure that comes meanwhile
    // shortens it.
    const bool sliced =
        ADeadline.PressedAt != 0 && (left == NetWaitForever || left > kPressureCheckMs);
    const std::int32_t received =
        AConnection.ReceiveMore(true, sliced ? kPressureCheckMs : left, false);
    if (received == 0) {
      // The client closed the connection, between requests or inside a request.
      throw ENetConnClosedGracefully();
    }
    if (received > 0) {
      return true;
    }
    if (!sliced) {
      return false;
    }
  }
}

bool ReceiveBy(TNetTCPConnection& AConnection, std::int64_t ADeadline) {
  return ReceiveBy(AConnection, TNetHTTPReadDeadline{ADeadline});
}

// Sets the phase of the thread's connection, for the connection table.
void SetPhase(TNetPeerThread* AThread, TNetPeerPhase APhase) {
  if (TNetTCPServerConnection* connection = AThread->AcceptedConnection()) {
    connection->SetPhase(APhase);
  }
}

// Waits for the first byte of a kept connection's next request by ADeadline: false when the
// deadline passes first or the client closes the connection, which is how a kept connection
// ends normally; neither is a failure.
bool AwaitNextRequest(TNetTCPConnection& AConnection, const TNetHTTPReadDeadline& ADeadline) {
  try {
    return ReceiveBy(AConnection, ADeadline);
  } catch (const ENetConnClosedGracefully&) {
    return false;
  }
}

enum class THeadLine { hlLine, hlTooLong, hlLate };

// Reads one line of a request head (the request line or a header line) by ADeadline:
// hlTooLong when the line is longer than the connection's line limit (whether the limit
// raises or splits), hlLate when the deadline passes first. The waits for more bytes are
// made here, each for the time that is left, so a client that trickles bytes gains none.
THeadLine ReadHeadLine(TNetTCPConnection& AConnection, std::string& VLine,
                       const TNetHTTPReadDeadline& ADeadline) {
  std::size_t searched = 0;  // bytes of InBuffer known to hold no line end
  for (;;) {
    TNetManagedBuffer& input = AConnection.InBuffer();
    const auto size = static_cast<std::size_t>(input.DataSize());
    const bool lineEnd = size > searched && std::memchr(input.DataStart() + searched, '\n',
                                                        size - searched) != nullptr;
    const std::int32_t limit = AConnection.MaxLineLength;
    if (lineEnd || (limit > 0 && size > static_cast<std::size_t>(limit))) {
      // Everything ReadLine needs is buffered: it does not wait.
      try {
        VLine = AConnection.ReadLine("\n", NetUseReadTimeout, -1);
      } catch (const ENetReadLnMaxLineLengthExceeded&) {
        return THeadLine::hlTooLong;
      }
      return AConnection.LastLineSplit() ? THeadLine::hlTooLong : THeadLine::hlLine;
    }
    searched = size;
    if (!ReceiveBy(AConnection, ADeadline)) {
      return THeadLine::hlLate;
    }
  }
}

// Reads ACount body bytes into AStream as they arrive, by ADeadline; false when the
// deadline passes first.
bool ReadBody(TNetTCPConnection& AConnection, TStream& AStream, std::int64_t ACount,
              std::int64_t ADeadline) {
  std::int64_t remaining = ACount;
  for (;;) {
    TNetManagedBuffer& input = AConnection.InBuffer();
    if (input.DataSize() > 0 && remaining > 0) {
      const std::int64_t n = std::min<std::int64_t>(input.DataSize(), remaining);
      AStream.WriteBuffer(input.DataStart(), n);
      input.RemoveBytes(n);
      remaining -= n;
    }
    if (remaining == 0) {
      return true;
    }
    if (!ReceiveBy(AConnection, ADeadline)) {
      return false;
    }
  }
}

// How a request says where its body ends, beside Content-Length: no Transfer-Encoding,
// "chunked" alone (in one header, any letter case), or any other coding.
enum class TRequestCoding { rcNone, rcChunked, rcOther };

TRequestCoding RequestCoding(const TNetHTTPRequestInfo& ARequest) {
  TStringList values;
  ARequest.HeaderLines().ExtractValues("Transfer-Encoding", &values);
  if (values.Count() == 0) {
    return TRequestCoding::rcNone;
  }
  return values.Count() == 1 && SameText(Trim(values[0]), "chunked") ? TRequestCoding::rcChunked
                                                                     : TRequestCoding::rcOther;
}

// The size of a chunk from its size line: hexadecimal digits, then nothing or, after blanks,
// an extension (";" and whatever follows, ignored). False for anything else, and for a size
// over 2^31-1, which no body read into one stream can hold.
bool ReadChunkSize(const std::string& ALine, std::int64_t& VSize) {
  VSize = 0;
  std::size_t at = 0;
  for (; at < ALine.size(); ++at) {
    const std::int32_t digit = HexDigitValue(ALine[at]);
    if (digit < 0) {
      break;
    }
    VSize = VSize * 16 + digit;
    if (VSize > std::numeric_limits<std::int32_t>::max()) {
      return false;
    }
  }
  if (at == 0) {
    return false;
  }
  while (at < ALine.size() && (ALine[at] == ' ' || ALine[at] == '\t')) {
    ++at;
  }
  return at == ALine.size() || ALine[at] == ';';
}

// "HTTP/" major "." minor, each one digit, of version 1.1 or later.
bool AtLeastHTTP11(const std::string& AVersion) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool wellFormed = AVersion.size() == 8 && AVersion.compare(0, 5, "HTTP/") == 0 &&
                          digit(AVersion[5]) && AVersion[6] == '.' && digit(AVersion[7]);
  return wellFormed && (AVersion[5] > '1' || (AVersion[5] == '1' && AVersion[7] >= '1'));
}

// The pieces that DecodeParams would make of AText.
std::int64_t CountParams(const std::string& AText) {
  return AText.empty() ? 0
                       : static_cast<std::int64_t>(std::count(AText.begin(), AText.end(), '&')) + 1;
}

// The client's wish to close after this request: a "close" among the tokens of its
// Connection headers, or a version before HTTP/1.1 (an unknown one too) without a
// "keep-alive" token.
bool ClientClosesAfterReply(TNetHTTPRequestInfo& ARequest, const std::string& AVersion) {
  TStringList values;
  ARequest.HeaderLines().ExtractValues("Connection", &values);
  bool close = false;
  bool keepAlive = false;
  for (const std::string& value : values.Lines()) {
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t comma = value.find(',', start);
      if (comma == std::string::npos) {
        comma = value.size();
      }
      const std::string token = Trim(std::string_view(value).substr(start, comma - start));
      close = close || SameText(token, "close");
      keepAlive = keepAlive || SameText(token, "keep-alive");
      start = comma + 1;
    }
  }
  return close || (!AtLeastHTTP11(AVersion) && !keepAlive);
}

// Closes the connection so that the reply survives bytes of the client's that were never
// read (a body nobody took, a request sent behind the last one, one that crossed the close
// of a kept connection): a close with unread bytes makes the system answer with a reset,
// which can destroy the reply before the client has read it. So the sending direction ends
// first (the client reads the whole reply and then its end), and what the client still
// sends is read and dropped until it closes too or goes quiet for kQuietMs, for at most
// kDrainBytes and kDrainMs.
void CloseGently(TNetTCPConnection& AConnection) {
  constexpr std::int64_t kDrainBytes = std::int64_t{256} * 1024;
  constexpr std::int64_t kDrainMs = 1000;
  constexpr std::int32_t kQuietMs = 250;
  TNetIOHandler* handler = AConnection.IOHandler();
  TNetSocketHandle* binding = handler != nullptr ? handler->SocketBinding() : nullptr;
  if (binding != nullptr && AConnection.IsConnected() && binding->ShutdownSending()) {
    const std::int64_t deadline = SteadyNowMs() + kDrainMs;
    std::int64_t drained = 0;
    try {
      while (drained < kDrainBytes) {
        AConnection.InBuffer().Clear();
        const std::int32_t left = TimeLeft(deadline);
        if (left == 0) {
          break;
        }
        const std::int32_t got = AConnection.ReceiveMore(true, std::min(left, kQuietMs), false);
        if (got <= 0) {
          break;  // the client's end, or it has nothing more to send
        }
        drained += got;
      }
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the close follows anyway
    }
  }
  AConnection.InBuffer().Clear();
  AConnection.CloseConnection();
}

// Writes the server's own short page for ACode (with AStatusText, or the code's own text,
// and an Allow header of AAllow when it is not empty) as a reply after which the connection
// closes, in one piece, and returns the bytes of the page; a failed write drops what was
// buffered and raises.
std::int64_t WriteRefusal(TNetTCPConnection& AConnection, std::int32_t ACode,
                          const std::string& AStatusText, const std::string& AAllow = "") {
  TNetHTTPResponseInfo response(&AConnection);
  response.SetStatusCode(ACode);
  if (!AStatusText.empty()) {
    response.StatusText = AStatusText;
  }
  if (!AAllow.empty()) {
    response.CustomHeaders().SetHeader("Allow", AAllow);
  }
  response.SetCloseAfterReply(true);
  response.BodyText =
      "<HTML><BODY><B>" + IntToStr(ACode) + " " + response.StatusText + "</B></BODY></HTML>";
  AConnection.StartWriteBuffering(-1);
  try {
    response.WriteContent();
  } catch (...) {
    AConnection.DiscardWrites();
    AConnection.FinishWriteBuffering();
    throw;
  }
  AConnection.FinishWriteBuffering();
  return response.BodyBytesWritten();
}

// Whether ATarget is one word of a request line: not empty, and no blank, no control byte
// and no DEL in it. A target with a blank or a NUL would otherwise be taken as the part
// before it, and a request for one path would be served as another.
bool TargetIsOneWord(std::string_view ATarget) {
  return !ATarget.empty() && std::none_of(ATarget.begin(), ATarget.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

// The path that ATarget asks for, as RequestPath holds it: without its query, decoded ("*"
// stays as it is); AHost gets the host of a target in absolute form.
std::string TargetPath(const std::string& ATarget, std::string* AHost = nullptr) {
  std::string target = ATarget.substr(0, ATarget.find('?'));
  if (target == "*") {
    return target;
  }
  TNetURI uri(target);
  if (AHost != nullptr) {
    *AHost = uri.Host;
  }
  return TNetURI::DecodeURLText(uri.Path) + TNetURI::DecodeURLText(uri.FileName) + uri.Query;
}

// The failure of a reply's write that OnReplyDone was given, remembered on the peer thread
// that met it until the thread reports its exception (ReportPeerException), which then
// passes it by: the failure goes on to end the connection as ever, but is told of once.
// Held, so that no other exception can be made at its address while it is remembered.
struct TToldFailure {
  std::exception_ptr Held;
  const std::exception* Object = nullptr;
};
thread_local TToldFailure tToldFailure;

// Tells OnReplyDone, when it goes out of scope, how a request that reached the handler
// ended: whole when Completed was called, else cut short (with the failure of the write
// when WriteFailed was). A listener's failure is dropped.
class TReplyDoneNotice {
 public:
  TReplyDoneNotice(TNetCustomHTTPServer& AServer, TNetPeerThread* AThread,
                   TNetHTTPRequestInfo& ARequest, TNetHTTPResponseInfo& AResponse)
      : FServer(&AServer), FThread(AThread), FRequest(&ARequest), FResponse(&AResponse) {}
  ~TReplyDoneNotice() {
    if (FServer->OnReplyDone) {
      try {
        FServer->OnReplyDone(FThread, FRequest, FResponse, FComplete, FFailure);
      } catch (...) {  // NOLINT(bugprone-empty-catch): a listener's failure is not the client's
      }
    }
  }
  TReplyDoneNotice(const TReplyDoneNotice&) = delete;
  TReplyDoneNotice& operator=(const TReplyDoneNotice&) = delete;

  void Completed() { FComplete = true; }
  // The reply's write raised AFailure, which is being handled now. With a listener to tell,
  // the peer thread's report of that same failure is passed by.
  void WriteFailed(const std::exception& AFailure) {
    FFailure = AFailure.what();
    if (FServer->OnReplyDone) {
      tToldFailure = {std::current_exception(), &AFailure};
    }
  }

 private:
  // None owned: the server and the request's own records, which outlive the notice.
  TNetCustomHTTPServer* FServer;
  TNetPeerThread* FThread;
  TNetHTTPRequestInfo* FRequest;
  TNetHTTPResponseInfo* FResponse;
  bool FComplete = false;
  std::string FFailure;
};

}  // namespace

// ---------------------------------------------------------------------------------
// Deadlines

std::int64_t TNetHTTPReadDeadline::Current() const {
  if (PressedAt == 0 || Server == nullptr || !Server->UnderPressure()) {
    return At;
  }
  return At == 0 ? PressedAt : std::min(At, PressedAt);
}

// ---------------------------------------------------------------------------------
// Construction

TNetCustomHTTPServer::TNetCustomHTTPServer(TComponent* AOwner)
    : TNetTCPServer(AOwner),
      FMimeTable(std::make_unique<TNetMimeTable>(true)),
      FSessionList(std::make_unique<TNetHTTPDefaultSessionList>()) {
  SetDefaultPort(80);
}

TNetCustomHTTPServer::~TNetCustomHTTPServer() {
  // The virtual setter of this class, so that the session part runs too.
  try {
    SetActive(false);
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): a destructor must not throw
  }
  FMimeTable.reset();
  FSessionList.reset();
}

void TNetCustomHTTPServer::SetSessionState(bool AValue) {
  if (Active() && !IsLoading()) {
    throw ENetHTTPCannotSwitchSessionStateWhenActive();
  }
  FSessionState = AValue;
}

// ---------------------------------------------------------------------------------
// Events

void TNetCustomHTTPServer::FireCreateSession(TNetPeerThread* ASender,
                                             TNetHTTPSession*& VHTTPSession) {
  VHTTPSession = nullptr;
  if (OnCreateSession) {
    OnCreateSession(ASender, VHTTPSession);
  }
}

void TNetCustomHTTPServer::FireInvalidSession(TNetPeerThread* Thread,
                                              TNetHTTPRequestInfo* ARequestInfo,
                                              TNetHTTPResponseInfo* AResponseInfo,
                                              bool& VContinueProcessing,
                                              const std::string& AInvalidSessionID) {
  if (OnInvalidSession) {
    OnInvalidSession(Thread, ARequestInfo, AResponseInfo, VContinueProcessing, AInvalidSessionID);
  }
}

void TNetCustomHTTPServer::FireCommandOther(TNetPeerThread* Thread, const std::string& asCommand,
                                            const std::string& asData,
                                            const std::string& asVersion) {
  if (OnCommandOther) {
    OnCommandOther(Thread, asCommand, asData, asVersion);
  }
}

void TNetCustomHTTPServer::FireCommandGet(TNetPeerThread* AThread,
                                          TNetHTTPRequestInfo* ARequestInfo,
                                          TNetHTTPResponseInfo* AResponseInfo) {
  if (OnCommandGet) {
    OnCommandGet(AThread, ARequestInfo, AResponseInfo);
  }
}

void TNetCustomHTTPServer::FireCreatePostStream(TNetPeerThread* ASender,
                                                std::unique_ptr<TStream>& VPostStream) {
  if (OnCreatePostStream) {
    OnCreatePostStream(ASender, VPostStream);
  }
}

std::int32_t TNetCustomHTTPServer::SendFileReply(TNetPeerThread* /*AThread*/,
                                                 TNetHTTPResponseInfo* AResponseInfo,
                                                 const std::string& FileName) {
  if (AResponseInfo->ContentType.empty()) {
    AResponseInfo->ContentType = FMimeTable->MimeTypeOf(FileName);
  }
  AResponseInfo->SetContentLength(FileSizeByName(FileName));
  AResponseInfo->WriteHeader();
  return AResponseInfo->PeerConnection()->WriteFileContents(FileName, false);
}

// ---------------------------------------------------------------------------------
// Sessions

TNetHTTPSession* TNetCustomHTTPServer::FindRequestSession(TNetPeerThread* AThread,
                                                          TNetHTTPRequestInfo* ARequestInfo,
                                                          TNetHTTPResponseInfo* AResponseInfo,
                                                          bool& VContinueProcessing) {
  VContinueProcessing = true;
  TNetHTTPSession* result = nullptr;
  if (FSessionState) {
    TNetServerCookies* cookies = ARequestInfo->Cookies();
    std::int32_t index = cookies->FindCookieIndex(0, kSessionCookieName);
    while (result == nullptr && index >= 0) {
      const std::string id = cookies->CookieAt(index)->Value;
      {
        // Found and held at one go: no purge can end it in between.
        const auto listLock = FSessionList->LockList();
        result = FSessionList->FindSession(id, ARequestInfo->ClientIP);
        if (result != nullptr) {
          result->BeginUse();
        }
      }
      if (result == nullptr) {
        FireInvalidSession(AThread, ARequestInfo, AResponseInfo, VContinueProcessing, id);
        index = cookies->FindCookieIndex(index + 1, kSessionCookieName);
      }
    }
    if (result == nullptr && AutoStartSession && VContinueProcessing) {
      result = StartSession(AThread, AResponseInfo, ARequestInfo);
    }
  }
  ARequestInfo->Session = result;
  AResponseInfo->Session = result;
  return result;
}

TNetHTTPSession* TNetCustomHTTPServer::StartSession(TNetPeerThread* AThread,
                                                    TNetHTTPResponseInfo* AResponseInfo,
                                                    TNetHTTPRequestInfo* ARequestInfo) {
  if (!FSessionState) {
    return nullptr;
  }
  TNetHTTPSession* session = nullptr;
  FireCreateSession(AThread, session);
  {
    // Added and held at one go: no purge can end it in between.
    const auto listLock = FSessionList->LockList();
    if (session != nullptr) {
      FSessionList->AttachSession(session);
    } else {
      session = FSessionList->NewUniqueSession(ARequestInfo->ClientIP);
    }
    session->BeginUse();
  }
  TNetServerCookie* cookie = AResponseInfo->Cookies()->NewServerCookie();
  cookie->CookieName = kSessionCookieName;
  cookie->Value = session->SessionID;
  cookie->Path = "/";
  cookie->MaxAge = -1;
  ARequestInfo->Session = session;
  AResponseInfo->Session = session;
  return session;
}

void TNetCustomHTTPServer::SetActive(bool AValue) {
  if (IsLoading() || AValue == Active()) {
    TNetTCPServer::SetActive(AValue);
    return;
  }
  if (AValue) {
    if (SessionTimeOut != 0) {
      FSessionList->SessionTimeout = SessionTimeOut;
    } else {
      FSessionState = false;
    }
    FSessionList->OnSessionStart = OnSessionStart;
    FSessionList->OnSessionEnd = OnSessionEnd;
    if (FSessionState) {
      FSessionCleaner = std::make_unique<TNetHTTPSessionCleanerThread>(FSessionList.get());
    }
    try {
      TNetTCPServer::SetActive(true);
    } catch (...) {
      if (FSessionCleaner != nullptr) {
        FSessionCleaner->TerminateAndWaitFor();
        FSessionCleaner.reset();
      }
      throw;
    }
    return;
  }
  // The peers go first, so that the sessions normally end after their last request. A
  // request that outlives the stop's wait still holds its session: the session ends here
  // all the same, and that request's release frees it.
  std::exception_ptr failure;
  try {
    TNetTCPServer::SetActive(false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (FSessionCleaner != nullptr) {
    FSessionCleaner->SetPriority(TThreadPriority::tpNormal);
    FSessionCleaner->TerminateAndWaitFor();
    FSessionCleaner.reset();
  }
  FSessionList->EndAllSessions();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

// ---------------------------------------------------------------------------------
// The request loop

bool TNetCustomHTTPServer::ServePeer(TNetPeerThread* AThread) {
  // A failure told of on this thread before and never reported after (ended quietly).
  tToldFailure = {};
  TNetTCPConnection& connection = *AThread->AcceptedConnection();
  TNetSocketHandle* binding =
      connection.IOHandler() != nullptr ? connection.IOHandler()->SocketBinding() : nullptr;
  if (binding != nullptr) {
    if (SendTimeout > 0) {
      // Without the bound a client that stops reading holds this thread for good.
      binding->SetSendTimeout(SendTimeout);
    }
    if (KeepAlive) {
      // A reply that leaves in several sends (a head, then a streamed body, then the last
      // chunk) must not wait for the client's acknowledgement of the one before: on a
      // connection that stays open no close pushes the last piece out.
      const std::int32_t on = 1;
      binding->TrySetOption(NetProtocolTCP, NetOptionNoDelay, &on, sizeof(on));
    }
  }
  SetPhase(AThread, TNetPeerPhase::ppWaiting);
  try {
    bool close = !KeepAlive;
    bool first = true;
    do {
      // A kept connection waits for its next request no longer than KeepAliveTimeout, and
      // then just ends; a request that has begun by then has its head's own time. A request
      // sent behind the last one is there already.
      if (!first && connection.InBuffer().DataSize() == 0) {
        SetPhase(AThread, TNetPeerPhase::ppIdle);
        if (!AwaitNextRequest(connection, PressedDeadline(KeepAliveTimeout))) {
          break;
        }
      }
      const TNetHTTPReadDeadline headDeadline = PressedDeadline(HeadTimeout);
      if (first && connection.InBuffer().DataSize() == 0 && !ReceiveBy(connection, headDeadline)) {
        break;  // nothing of a request arrived: the connection just ends
      }
      first = false;
      SetPhase(AThread, TNetPeerPhase::ppHead);
      std::string line;
      const THeadLine read = ReadHeadLine(connection, line, headDeadline);
      if (read == THeadLine::hlLate) {
        // Nothing of a request arrived: the connection just ends. A request begun gets
        // its answer.
        if (connection.InBuffer().DataSize() > 0) {
          RefuseRequest(AThread, connection, 408, nullptr);
        }
        break;
      }
      if (read == THeadLine::hlTooLong) {
        RefuseRequest(AThread, connection, 414, nullptr);
        break;
      }
      close = ServeRequest(AThread, connection, line, close, headDeadline);
    } while (!close);
  } catch (const ENetSocketError& E) {
    connection.CloseConnection();
    if (E.ErrorNumber() != kConnectionResetByPeer) {
      throw;
    }
    return true;
  } catch (const ENetClosedSocket&) {
    connection.CloseConnection();
    return true;
  } catch (...) {
    connection.CloseConnection();
    throw;
  }
  // Waiting on the client again: under a full table it may go sooner than the drain's bound.
  SetPhase(AThread, TNetPeerPhase::ppIdle);
  CloseGently(connection);
  return true;
}

bool TNetCustomHTTPServer::ServeRequest(TNetPeerThread* AThread, TNetTCPConnection& AConnection,
                                        const std::string& ALine, bool AClose,
                                        const TNetHTTPReadDeadline& AHeadDeadline) {
  const std::size_t lastBlank = ALine.rfind(' ');
  if (lastBlank == std::string::npos) {
    throw ENetHTTPErrorParsingCommand();
  }
  const std::string version = ALine.substr(lastBlank + 1);
  const std::string rest = ALine.substr(0, lastBlank);
  const std::size_t firstBlank = rest.find(' ');
  const std::string method = UpperCase(rest.substr(0, firstBlank));
  const std::string target =
      firstBlank == std::string::npos ? std::string() : rest.substr(firstBlank + 1);
  // What a refusal made here tells of the request.
  const auto refused = [&](const std::string& APath) {
    auto request = std::make_unique<TNetHTTPRequestInfo>();
    request->RawHTTPCommand = ALine;
    request->ClientIP = PeerAddress(AConnection);
    request->Command = method;
    request->RequestPath = APath;
    return request;
  };
  // A method that someone takes, for a target whose words cannot be told apart: refused, with
  // the path as it came, up to its query.
  const auto malformed = [&] {
    if (TargetIsOneWord(target)) {
      return false;
    }
    RefuseRequest(AThread, AConnection, 400, refused(target.substr(0, target.find('?'))).get());
    return true;
  };

  // GET, POST and HEAD go to OnCommandGet; PUT, PATCH, DELETE and OPTIONS too, unless
  // OnCommandOther takes them.
  const bool always = method == "GET" || method == "POST" || method == "HEAD";
  const bool withoutOther =
      method == "PUT" || method == "PATCH" || method == "DELETE" || method == "OPTIONS";
  if (OnCommandGet && (always || (withoutOther && !OnCommandOther))) {
    return malformed() ||
           ProcessRequest(AThread, AConnection, ALine, method, target, version, AHeadDeadline);
  }
  SetPhase(AThread, TNetPeerPhase::ppServing);
  if (OnCommandOther) {
    if (malformed()) {
      return true;
    }
    FireCommandOther(AThread, method, target, version);
    return AClose;
  }
  // Nobody takes this method: its head and body would otherwise be read as requests. TRACE
  // would echo the request, credentials and cookies included, to whatever script asked.
  if (OnCommandGet && method == "TRACE") {
    RefuseRequest(AThread, AConnection, 405, refused(TargetPath(target)).get(),
                  "Method Not Allowed", HandledMethods);
  } else {
    RefuseRequest(AThread, AConnection, 501, refused(TargetPath(target)).get());
  }
  return true;
}

std::int32_t TNetCustomHTTPServer::ReadHead(TNetTCPConnection& AConnection, TNetHeaderList& ALines,
                                            const TNetHTTPReadDeadline& AHeadDeadline) const {
  std::int64_t bytes = 0;
  std::int32_t count = 0;
  for (;;) {
    std::string line;
    const THeadLine read = ReadHeadLine(AConnection, line, AHeadDeadline);
    if (read == THeadLine::hlLate) {
      return 408;
    }
    if (read == THeadLine::hlTooLong) {
      return 431;
    }
    if (line.empty()) {
      return 0;
    }
    if (line.size() >= 2 && line[0] == '.' && line[1] == '.') {
      line.erase(0, 1);
    }
    ++count;
    bytes += static_cast<std::int64_t>(line.size()) + 2;
    if ((MaxHeaderLines > 0 && count > MaxHeaderLines) ||
        (MaxHeaderBytes > 0 && bytes > MaxHeaderBytes)) {
      return 431;
    }
    ALines.Add(line);
  }
}

TNetHTTPReadDeadline TNetCustomHTTPServer::PressedDeadline(std::int32_t ATimeout) {
  // Without a cap there is no pressure, and no wait needs to look for it.
  return TNetHTTPReadDeadline{DeadlineAfter(ATimeout),
                              MaxConnections > 0 ? DeadlineAfter(PressedHeadTimeout) : 0, this};
}

std::int64_t TNetCustomHTTPServer::BodyDeadline(std::int64_t ALength, std::int64_t AStart) const {
  if (BodyTimeout <= 0) {
    return 0;
  }
  const std::int64_t extra = MinBodyRate > 0 ? ALength * 1000 / MinBodyRate : 0;
  return std::max<std::int64_t>((AStart != 0 ? AStart : SteadyNowMs()) + BodyTimeout + extra, 1);
}

std::int32_t TNetCustomHTTPServer::FramingStatus(TNetHTTPRequestInfo& ARequest,
                                                 const std::string& AVersion) const {
  switch (RequestCoding(ARequest)) {
    case TRequestCoding::rcOther:
      return 411;
    case TRequestCoding::rcChunked:
      // Chunks beside a length, or from a client before HTTP/1.1, leave it in doubt where
      // the body ends.
      return ARequest.ContentLengthKnown || ARequest.ContentLengthMalformed ||
                     !AtLeastHTTP11(AVersion)
                 ? 400
                 : 0;
    case TRequestCoding::rcNone:
      break;
  }
  // A body is read into one stream of at most 2^31-1 bytes: a longer one is no length here.
  if (ARequest.ContentLengthMalformed ||
      ARequest.ContentLength() > std::numeric_limits<std::int32_t>::max()) {
    return 400;
  }
  if (MaxRequestBodySize > 0 && ARequest.ContentLength() > MaxRequestBodySize) {
    return 413;
  }
  return 0;
}

void TNetCustomHTTPServer::RefuseConnection(TNetTCPServerConnection& AConnection) {
  WriteRefusal(AConnection, 503, "");
  // What the client has sent so far is read without waiting: a close with unread bytes
  // would reset the connection and could take the reply with it.
  for (std::int32_t round = 0; round < 4; ++round) {
    AConnection.InBuffer().Clear();
    if (AConnection.ReceiveMore(false, 0, false) <= 0) {
      break;
    }
  }
  AConnection.CloseConnection();
}

void TNetCustomHTTPServer::RefuseRequest(TNetPeerThread* AThread, TNetTCPConnection& AConnection,
                                         std::int32_t ACode, const TNetHTTPRequestInfo* ARequest,
                                         const std::string& AStatusText,
                                         const std::string& AAllow) {
  const std::string client = PeerAddress(AConnection);
  // The connection closes gently after it (the end of ServePeer).
  const std::int64_t bytes = WriteRefusal(AConnection, ACode, AStatusText, AAllow);
  if (OnRequestRefused) {
    try {
      OnRequestRefused(AThread, client, ACode, ARequest, ARequest != nullptr ? bytes : -1);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a listener's failure is not the client's
    }
  }
}

void TNetCustomHTTPServer::ReportPeerException(TNetPeerThread* AThread,
                                               const std::exception& AException) {
  const bool told = tToldFailure.Object == &AException;
  tToldFailure = {};
  if (!told) {
    TNetTCPServer::ReportPeerException(AThread, AException);
  }
}

bool TNetCustomHTTPServer::ProcessRequest(TNetPeerThread* AThread, TNetTCPConnection& AConnection,
                                          const std::string& ALine, const std::string& AMethod,
                                          const std::string& ATarget, const std::string& AVersion,
                                          const TNetHTTPReadDeadline& AHeadDeadline) {
  auto request = std::make_unique<TNetHTTPRequestInfo>();
  request->RawHTTPCommand = ALine;
  request->ClientIP = PeerAddress(AConnection);
  request->Command = AMethod;
  // Known from the line already, for a refusal on the way.
  request->RequestPath = TargetPath(ATarget);
  if (!ReadRequestHead(AThread, AConnection, *request, AHeadDeadline) ||
      !CheckRequestHead(AThread, AConnection, *request, AVersion) ||
      !ReadRequestBody(AThread, AConnection, *request) ||
      !DecodeRequest(AThread, AConnection, *request, ATarget, AVersion)) {
    return true;  // refused: the answer is out, and the connection closes
  }

  auto response = std::make_unique<TNetHTTPResponseInfo>(&AConnection);
  response->SetCloseAfterReply(!KeepAlive || ClientClosesAfterReply(*request, AVersion));
  response->HeadOnly = AMethod == "HEAD";
  response->ChunkedAllowed = AtLeastHTTP11(AVersion);
  // However the request ends from here on, OnReplyDone hears of it once.
  TReplyDoneNotice replyDone(*this, AThread, *request, *response);
  // The session is held until the request is done.
  TSessionUse sessionUse;
  bool continueProcessing = true;
  if (FSessionState) {
    sessionUse.Adopt(
        FindRequestSession(AThread, request.get(), response.get(), continueProcessing));
  }
  if (!Trim(ServerSoftware).empty()) {
    response->ServerSoftware = ServerSoftware;
  }
  if (continueProcessing) {
    DispatchRequest(AThread, *request, *response);
  }
  if (response->ReplyAborted()) {
    AConnection.AbortConnection();
    return true;
  }
  try {
    WriteReply(AConnection, *response, AMethod == "HEAD");
  } catch (const std::exception& E) {
    replyDone.WriteFailed(E);
    throw;
  }
  replyDone.Completed();
  return response->CloseAfterReply();
}

bool TNetCustomHTTPServer::ReadRequestHead(TNetPeerThread* AThread, TNetTCPConnection& AConnection,
                                           TNetHTTPRequestInfo& ARequest,
                                           const TNetHTTPReadDeadline& AHeadDeadline) {
  ARequest.HeaderLines().Clear();
  if (const std::int32_t status = ReadHead(AConnection, ARequest.HeaderLines(), AHeadDeadline);
      status != 0) {
    RefuseRequest(AThread, AConnection, status, &ARequest,
                  status == 431 ? "Request Header Fields Too Large" : std::string());
    return false;
  }
  ARequest.HeadReadTime = std::chrono::steady_clock::now();
  SetPhase(AThread, TNetPeerPhase::ppServing);
  ARequest.ParseHeaders();
  return true;
}

bool TNetCustomHTTPServer::CheckRequestHead(TNetPeerThread* AThread, TNetTCPConnection& AConnection,
                                            TNetHTTPRequestInfo& ARequest,
                                            const std::string& AVersion) {
  // A body is framed by Content-Length or by chunks (a request with neither has none).
  if (const std::int32_t status = FramingStatus(ARequest, AVersion); status != 0) {
    RefuseRequest(AThread, AConnection, status, &ARequest);
    return false;
  }
  if (AtLeastHTTP11(AVersion)) {
    // An HTTP/1.1 request names its host in exactly one Host line that is not empty (an
    // HTTP/1.0 one may leave it out): two could be read as two hosts by two readers.
    TStringList hosts;
    ARequest.HeaderLines().ExtractValues("Host", &hosts);
    if (hosts.Count() != 1 || Trim(hosts[0]).empty()) {
      RefuseRequest(AThread, AConnection, 400, &ARequest);
      return false;
    }
    const std::string expect = Trim(ARequest.HeaderLines().GetHeader("Expect"));
    if (!expect.empty() && !SameText(expect, "100-continue")) {
      RefuseRequest(AThread, AConnection, 417, &ARequest, "Expectation Failed");
      return false;
    }
    const bool body =
        ARequest.ContentLength() > 0 || RequestCoding(ARequest) == TRequestCoding::rcChunked;
    if (!expect.empty() && body && AConnection.InBuffer().DataSize() == 0) {
      // The client waits for this before it sends the body.
      AConnection.WriteText("HTTP/1.1 100 Continue\r\n\r\n");
    }
  }
  return true;
}

bool TNetCustomHTTPServer::ReadRequestBody(TNetPeerThread* AThread, TNetTCPConnection& AConnection,
                                           TNetHTTPRequestInfo& ARequest) {
  ARequest.PostStream.reset();
  FireCreatePostStream(AThread, ARequest.PostStream);
  std::unique_ptr<TStream> ownStream;
  TStream* stream = ARequest.PostStream.get();
  if (stream == nullptr) {
    ownStream = std::make_unique<TStringStream>();
    stream = ownStream.get();
  }
  const bool chunked = RequestCoding(ARequest) == TRequestCoding::rcChunked;
  if (chunked || ARequest.ContentLength() > 0) {
    SetPhase(AThread, TNetPeerPhase::ppBody);
  }
  if (chunked) {
    std::int64_t length = 0;
    if (const std::int32_t status = ReadChunkedBody(AConnection, *stream, length); status != 0) {
      RefuseRequest(AThread, AConnection, status, &ARequest,
                    status == 431 ? "Request Header Fields Too Large" : std::string());
      return false;
    }
    // The handler sees the body as if its length had been given.
    ARequest.SetContentLength(length);
  } else if (ARequest.ContentLength() > 0 &&
             !ReadBody(AConnection, *stream, ARequest.ContentLength(),
                       BodyDeadline(ARequest.ContentLength()))) {
    RefuseRequest(AThread, AConnection, 408, &ARequest);
    return false;
  }
  SetPhase(AThread, TNetPeerPhase::ppServing);
  if (auto* text = dynamic_cast<TStringStream*>(stream)) {
    ARequest.FormText = text->DataString();
    ARequest.ParamText = ARequest.FormText;
  }
  return true;
}

std::int32_t TNetCustomHTTPServer::ReadChunkedBody(TNetTCPConnection& AConnection, TStream& AStream,
                                                   std::int64_t& VLength) const {
  const std::int64_t start = SteadyNowMs();
  const std::int64_t cap =
      MaxRequestBodySize > 0 ? MaxRequestBodySize : std::numeric_limits<std::int32_t>::max();
  VLength = 0;
  // A line of the chunked framing by ADeadline: 0, or the status of its refusal.
  const auto readLine = [&AConnection](std::string& VLine, std::int64_t ADeadline) {
    switch (ReadHeadLine(AConnection, VLine, TNetHTTPReadDeadline{ADeadline})) {
      case THeadLine::hlLate:
        return 408;
      case THeadLine::hlTooLong:
        return 400;
      case THeadLine::hlLine:
        break;
    }
    return 0;
  };
  for (;;) {
    // Each size line by the deadline of the bytes announced before it.
    std::string line;
    if (const std::int32_t status = readLine(line, BodyDeadline(VLength, start)); status != 0) {
      return status;
    }
    std::int64_t size = 0;
    if (!ReadChunkSize(line, size)) {
      return 400;
    }
    if (size == 0) {
      break;
    }
    // Refused before a byte of the chunk that goes over the cap is read.
    if (size > cap - VLength) {
      return 413;
    }
    VLength += size;
    const std::int64_t deadline = BodyDeadline(VLength, start);
    if (!ReadBody(AConnection, AStream, size, deadline)) {
      return 408;
    }
    // The chunk's data ends with a line end; anything else means its size was wrong.
    if (const std::int32_t status = readLine(line, deadline); status != 0) {
      return status;
    }
    if (!line.empty()) {
      return 400;
    }
  }
  // The trailer: header lines up to an empty one, under the caps of a head; none is taken.
  TNetHeaderList trailer;
  return ReadHead(AConnection, trailer, TNetHTTPReadDeadline{BodyDeadline(VLength, start)});
}

bool TNetCustomHTTPServer::DecodeRequest(TNetPeerThread* AThread, TNetTCPConnection& AConnection,
                                         TNetHTTPRequestInfo& ARequest, const std::string& ATarget,
                                         const std::string& AVersion) {
  // Query.
  std::string target = ATarget;
  const std::size_t question = target.find('?');
  if (question != std::string::npos) {
    ARequest.QueryText = target.substr(question + 1);
    target.resize(question);
  }
  if (!ARequest.QueryText.empty()) {
    ARequest.ParamText = ARequest.ParamText.empty()
                             ? ARequest.QueryText
                             : ARequest.ParamText + "\r\n" + ARequest.QueryText;
  }

  // Parameters.
  if (ParseParams) {
    const bool form = LowerCase(ARequest.ContentType) == "application/x-www-form-urlencoded";
    const std::string& params = form ? ARequest.ParamText : ARequest.QueryText;
    if (MaxParams > 0 && CountParams(params) > MaxParams) {
      RefuseRequest(AThread, AConnection, form && !ARequest.FormText.empty() ? 413 : 400,
                    &ARequest);
      return false;
    }
    DecodeParams(params, ARequest.ParamList());
  }

  ReadCookies(ARequest);
  ARequest.Version = AVersion;

  // Path.
  std::string host;
  ARequest.RequestPath = TargetPath(target, &host);
  if (!host.empty() && ARequest.Host.empty()) {
    ARequest.Host = host;
  }

  ReadAuthorization(ARequest);
  return true;
}

void TNetCustomHTTPServer::DispatchRequest(TNetPeerThread* AThread, TNetHTTPRequestInfo& ARequest,
                                           TNetHTTPResponseInfo& AResponse) {
  try {
    FireCommandGet(AThread, &ARequest, &AResponse);
  } catch (const std::exception& E) {
    if (AResponse.HeaderWritten) {
      // The head is out, and whatever followed it may be any part of the body it
      // announced: nothing written now could end that body truthfully.
      AResponse.AbortReply();
    } else {
      // The message replaces whatever the handler meant to send, and so does its length.
      AResponse.SetStatusCode(500);
      AResponse.BodyText = E.what();
      AResponse.ReleaseBodyStream();
      AResponse.SetContentLength(-1);
    }
  }
}

void TNetCustomHTTPServer::WriteReply(TNetTCPConnection& AConnection,
                                      TNetHTTPResponseInfo& AResponse, bool AHeadOnly) {
  // The reply leaves in as few sends as its size allows.
  AConnection.StartWriteBuffering(AConnection.SendBufferSize);
  try {
    if (!AResponse.HeaderWritten) {
      const std::int32_t code = AResponse.StatusCode();
      if (!AResponse.CloseAfterReply() && AResponse.ContentLength() == -1 &&
          AResponse.BodyText.empty() && AResponse.BodyStream() == nullptr &&
          AResponse.Realm.empty() && code / 100 != 1 && code != 204 && code != 304) {
        // Nothing follows the head: on a connection that stays open it says so (a status
        // that never has a body says so itself).
        AResponse.SetContentLength(0);
      }
      AResponse.WriteHeader();
    }
    if (AHeadOnly) {
      // The head only; Content-Length keeps the length that GET would have sent.
      AResponse.BodyText.clear();
      AResponse.ReleaseBodyStream();
    } else if (!AResponse.BodyText.empty() || AResponse.BodyStream() != nullptr) {
      AResponse.WriteContent();
    }
    AResponse.FinishBody();
  } catch (...) {
    AConnection.DiscardWrites();
    AConnection.FinishWriteBuffering();
    throw;
  }
  AConnection.FinishWriteBuffering();
}
