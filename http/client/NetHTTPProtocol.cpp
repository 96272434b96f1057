// The wire side of one client exchange: the request head, the answer's header block, the
// decision what the request loop does next, and the body readers.

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "http/client/NetHTTP.h"
#include "http/messages/NetURI.h"
#include "platform/SysUtils.h"
#include "util/NetGlobal.h"

namespace {

// The request-line words in the order of TNetHTTPMethod.
constexpr std::array<const char*, 9> kMethodWords = {
    "HEAD", "GET", "POST", "OPTIONS", "TRACE", "PUT", "DELETE", "CONNECT", "PATCH"};
static_assert(kMethodWords.size() == static_cast<std::size_t>(TNetHTTPMethod::hmPatch) + 1);
constexpr std::array<const char*, 2> kVersionTexts = {"1.0", "1.1"};

// Time-outs of the body reads that end an answer the request loop does not keep.
constexpr std::int32_t kErrorBodyTimeout = 2000;
constexpr std::int32_t kDiscardBodyTimeout = 4000;

// The most that the head of one answer may hold: its header lines, in bytes (each with its
// line end) and in lines. A target's proxy buffers take a few KiB; these are generous.
constexpr std::int64_t kMaxAnswerHeadBytes = std::int64_t{64} * 1024;
constexpr std::int32_t kMaxAnswerHeadLines = 1000;

bool IsDecimalDigits(const std::string& AText) {
  if (AText.empty()) {
    return false;
  }
  for (const char c : AText) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// Whether the headers of an answer say unambiguously where its body ends: at most one
// Transfer-Encoding, and then "chunked" alone and no Content-Length; every Content-Length
// a plain decimal number, all of them equal.
bool FramingIsCertain(const TNetHeaderList& AHeaders) {
  TStringList encodings;
  AHeaders.ExtractValues("Transfer-Encoding", &encodings);
  TStringList lengths;
  AHeaders.ExtractValues("Content-Length", &lengths);
  if (encodings.Count() > 1) {
    return false;
  }
  if (encodings.Count() == 1 && (lengths.Count() > 0 || !SameText(Trim(encodings[0]), "chunked"))) {
    return false;
  }
  for (std::int32_t i = 0; i < lengths.Count(); ++i) {
    const std::string value = Trim(lengths[i]);
    if (!IsDecimalDigits(value) || value != Trim(lengths[0])) {
      return false;
    }
  }
  return true;
}

// Whether the body of AResponse comes in chunks (whatever a Content-Length says).
bool IsChunked(const TNetHTTPResponse& AResponse) {
  return TextPos("CHUNKED", UpperCase(AResponse.HeaderLines().GetHeader("Transfer-Encoding"))) > 0;
}

// Ends the read into a TBoundedBody that has reached its bound.
class EBodyBoundReached : public std::exception {
 public:
  const char* what() const noexcept override { return "Body bound reached."; }
};

// The body stream of an answer whose body nobody keeps whole: it keeps the first AKeep bytes
// written to it and drops the rest; once more than AStop bytes have come in all (AStop -1:
// no such bound) it ends the read that fills it by raising EBodyBoundReached.
class TBoundedBody : public TStream {
 public:
  TBoundedBody(std::int64_t AKeep, std::int64_t AStop) : FKeep(AKeep), FStop(AStop) {}
  std::int64_t Read(void* /*Buffer*/, std::int64_t /*Count*/) override { return 0; }
  std::int64_t Write(const void* Buffer, std::int64_t Count) override {
    if (Count <= 0) {
      return 0;
    }
    const std::int64_t room = FKeep - static_cast<std::int64_t>(FKept.size());
    if (room > 0) {
      FKept.append(static_cast<const char*>(Buffer),
                   static_cast<std::size_t>(std::min(room, Count)));
    }
    FPassed += Count;
    if (FStop >= 0 && FPassed > FStop) {
      throw EBodyBoundReached();
    }
    return Count;
  }
  // Size and position count the bytes that came; the stream takes no size ahead of them.
  std::int64_t Seek(std::int64_t /*Offset*/, TSeekOrigin /*Origin*/) override { return FPassed; }
  std::int64_t Size() override { return FPassed; }
  void SetSize(std::int64_t /*NewSize*/) override {}

  std::string TakeKept() { return std::move(FKept); }

 private:
  std::int64_t FKeep;
  std::int64_t FStop;
  std::int64_t FPassed = 0;
  std::string FKept;
};

// Swaps AStream in as the response's body stream, and ATimeout in as the client's read
// time-out, for the life of the object.
class TBodySwap {
 public:
  TBodySwap(TNetCustomHTTP& AClient, TNetHTTPResponse& AResponse, TStream& AStream,
            std::int32_t ATimeout)
      : FClient(AClient),
        FResponse(AResponse),
        FSavedStream(AResponse.BodyStream),
        FSavedTimeout(AClient.ReadTimeout) {
    FResponse.BodyStream = &AStream;
    FClient.ReadTimeout = ATimeout;
  }
  ~TBodySwap() {
    FResponse.BodyStream = FSavedStream;
    FClient.ReadTimeout = FSavedTimeout;
  }
  TBodySwap(const TBodySwap&) = delete;
  TBodySwap& operator=(const TBodySwap&) = delete;

 private:
  TNetCustomHTTP& FClient;
  TNetHTTPResponse& FResponse;
  TStream* FSavedStream;
  std::int32_t FSavedTimeout;
};

}  // namespace

const char* HTTPMethodWord(TNetHTTPMethod AMethod) {
  return kMethodWords[static_cast<std::size_t>(AMethod)];
}

const char* HTTPVersionText(TNetHTTPProtocolVersion AVersion) {
  return kVersionTexts[static_cast<std::size_t>(AVersion)];
}

namespace {

// A request target as it goes on the wire: a blank or a control byte (a CR, LF or NUL would
// end the request line early or cut it, a blank or a tab would split it into more words) is
// written percent-encoded, so the target stays one word of the line.
std::string WireTarget(const std::string& ATarget) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(ATarget.size());
  for (const char c : ATarget) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TNetHTTPProtocol

TNetHTTPProtocol::TNetHTTPProtocol(TNetCustomHTTP* AClient)
    : Client(AClient),
      FRequest(std::make_unique<TNetHTTPRequest>(AClient)),
      FResponse(std::make_unique<TNetHTTPResponse>(AClient)) {
  FRequest->ConnectionKind = TNetHTTPConnectionKind::ckDirect;
}

TNetHTTPProtocol::~TNetHTTPProtocol() {
  FRequest.reset();
  FResponse.reset();
}

void TNetHTTPProtocol::SendRequest(TNetURI* AURL) {
  TNetHTTPRequest& request = Request();
  request.ComposeHeaders();
  Client->ProxyParams().ComposeProxyHeaders(request.HeaderLines());
  if (AURL != nullptr) {
    Client->AddRequestCookies(*AURL, request);
  }
  // The whole head leaves in one send.
  Client->StartWriteBuffering(-1);
  try {
    Client->WriteLine(std::string(HTTPMethodWord(request.RequestMethod)) + " " +
                      WireTarget(request.RequestURL) + " HTTP/" +
                      HTTPVersionText(Client->ProtocolVersion));
    // The header lines in their wire form: no value can end its line or start a header.
    Client->WriteText(request.HeaderLines().WireText());
    Client->WriteLine("");
  } catch (...) {
    Client->DiscardWrites();
    Client->FinishWriteBuffering();
    throw;
  }
  Client->FinishWriteBuffering();
}

void TNetHTTPProtocol::ReadResponseHeaders() {
  TNetHTTPResponse& response = Response();
  response.HeaderLines().Clear();
  // A close during the first line is the caller's failure; later, it ends the block.
  std::string line = Client->ReadAnswerLine();
  std::int64_t headBytes = 0;
  try {
    while (!line.empty()) {
      headBytes += static_cast<std::int64_t>(line.size()) + 2;
      if (headBytes > kMaxAnswerHeadBytes) {
        Client->CloseConnection();
        throw ENetException("Response header too large.");
      }
      if (response.HeaderLines().Count() >= kMaxAnswerHeadLines) {
        Client->CloseConnection();
        throw ENetException("Too many response header lines.");
      }
      response.HeaderLines().Add(line);
      line = Client->ReadAnswerLine();
    }
  } catch (const ENetConnClosedGracefully&) {
    Client->CloseConnection();
  }
  if (!FramingIsCertain(response.HeaderLines())) {
    Client->FFramingUncertain = true;
  }
  response.ParseHeaders();
  // A transfer coding frames the body whatever a Content-Length says: the length is not
  // taken (and FramingIsCertain has already ruled the connection out for the next request).
  if (response.HeaderLines().IndexOfHeader("Transfer-Encoding") >= 0) {
    response.SetContentLength(kNetNoContentLength);
  } else if (response.ContentLengthMalformed) {
    // No telling where the body ends: reading on would hand over a wrong page or wait for
    // bytes that never come.
    Client->CloseConnection();
    throw ENetException("Invalid Content-Length.");
  }
}

TNetHTTPNextStep TNetHTTPProtocol::DecideNextStep() {
  TNetHTTPRequest& request = Request();
  TNetHTTPResponse& response = Response();
  const std::int32_t code = response.StatusCode();
  const std::int32_t codeClass = code / 100;

  // Redirects: the 3xx answers other than 304 (Not Modified, which points nowhere).
  if (codeClass == 3 && code != 304) {
    std::string location = response.Location;
    // A 303 points at another resource, to be fetched with a GET (a HEAD stays a HEAD); the
    // other redirects keep the method and its body.
    TNetHTTPMethod method = request.RequestMethod;
    if (code == 303 && method != TNetHTTPMethod::hmHead) {
      method = TNetHTTPMethod::hmGet;
    }
    if (Client->HandleRedirects && Client->RedirectCount < Client->RedirectMaximum) {
      if (!Client->AskRedirect(location, method, Client->RedirectCount)) {
        return TNetHTTPNextStep::nsRefused;
      }
      request.RequestURL = location;
      request.RequestMethod = method;
      return TNetHTTPNextStep::nsFollowTarget;
    }
    if (!Client->AskRedirect(location, method, Client->RedirectCount)) {
      return TNetHTTPNextStep::nsRefused;
    }
    response.Location = location;
    return TNetHTTPNextStep::nsDoneWithoutBody;
  }

  bool authRetry = false;
  if (codeClass != 2) {
    if (code == 401) {
      if (Client->AuthAttempts < Client->AuthRetries &&
          Client->TryAuthorization(request, response)) {
        authRetry = Client->HTTPOptions.contains(TNetHTTPOption::hoInProcessAuth);
      } else {
        if (request.Authentication != nullptr) {
          request.Authentication->ResetState();
          // A scheme object that this request's 401 made goes with the failure; otherwise
          // every later request would carry its (empty or refused) credentials.
          if (Client->FAuthMadeInRequest) {
            request.Authentication.reset();
            Client->FAuthMadeInRequest = false;
          }
        }
        return TNetHTTPNextStep::nsRefused;
      }
    } else if (code == 407) {
      TNetProxyConnectionInfo& proxy = Client->ProxyParams();
      if (Client->ProxyAuthAttempts < Client->AuthRetries &&
          Client->TryProxyAuthorization(request, response)) {
        authRetry = Client->HTTPOptions.contains(TNetHTTPOption::hoInProcessAuth);
      } else {
        if (proxy.Authentication != nullptr) {
          proxy.Authentication->ResetState();
        }
        return TNetHTTPNextStep::nsRefused;
      }
    } else {
      return TNetHTTPNextStep::nsRefused;
    }
  }

  // A success, or a challenge answered: both go on over the connection the answer came on.
  // Without it a success is in doubt, and a challenge is sent again as it stands.
  if (!Client->IsConnected()) {
    return codeClass == 2 ? TNetHTTPNextStep::nsUndecided : TNetHTTPNextStep::nsFollowTarget;
  }
  return authRetry ? TNetHTTPNextStep::nsAuthRetry : TNetHTTPNextStep::nsDone;
}

std::string TNetHTTPProtocol::ReadBoundedBody(std::int64_t AKeep, std::int32_t ATimeout) {
  TNetHTTPResponse& response = Response();
  const std::int64_t length = Client->BodyLengthOf(response);
  std::int64_t stop = AKeep;
  if (length >= 0 && length <= MaxDroppedBody) {
    stop = -1;  // read whole: the connection stays in step
  } else if (length < 0 && IsChunked(response)) {
    stop = MaxDroppedBody;
  }
  if (stop == 0) {
    // Nothing of it is wanted: it stays unread, and the connection goes with it.
    Client->FFramingUncertain = true;
    return {};
  }
  TBoundedBody body(AKeep, stop);
  {
    TBodySwap swap(*Client, response, body, ATimeout);
    try {
      Client->ReadResponseBody(response);
    } catch (const EBodyBoundReached&) {
      // The rest of the body stays on the connection, which cannot carry another request.
      Client->FFramingUncertain = true;
    }
  }
  return body.TakeKept();
}

void TNetHTTPProtocol::RaiseProtocolError() {
  std::string body = ReadBoundedBody(MaxErrorBody, kErrorBodyTimeout);
  throw ENetHTTPProtocolException(Response().StatusCode(), Response().StatusLine, std::move(body));
}

void TNetHTTPProtocol::DiscardBody() {
  if (!Client->IsConnected()) {
    return;
  }
  try {
    ReadBoundedBody(0, kDiscardBodyTimeout);
  } catch (...) {
    // Whatever the failure, the rest of this body may still be on the way.
    Client->FFramingUncertain = true;
  }
}

// ---------------------------------------------------------------------------------------
// Body reading (part of the client)

std::string TNetCustomHTTP::ReadAnswerLine() {
  std::string line = ReadLine("\n", -1, -1);
  if (LastLineIncomplete()) {
    throw ENetConnClosedGracefully();
  }
  return line;
}

std::int64_t TNetCustomHTTP::ReadChunkHeader() {
  const std::string line = ReadAnswerLine();
  // The size ends at an extension (";") or a blank.
  const std::string digits = Trim(line.substr(0, line.find_first_of("; \t")));
  std::int64_t size = 0;
  bool valid = !digits.empty();
  for (const char c : digits) {
    const std::int32_t digit = HexDigitValue(c);
    if (digit < 0) {
      valid = false;
      break;
    }
    if (size > (std::numeric_limits<std::int64_t>::max() - digit) / 16) {
      valid = false;
      break;
    }
    size = size * 16 + digit;
  }
  if (!valid) {
    throw ENetException("Invalid chunk size.");
  }
  return size;
}

std::int64_t TNetCustomHTTP::BodyLengthOf(TNetHTTPResponse& AResponse) {
  const std::int32_t code = AResponse.StatusCode();
  if (code / 100 == 1 || code == 204 || code == 304 ||
      Request().RequestMethod == TNetHTTPMethod::hmHead) {
    return 0;
  }
  if (IsChunked(AResponse)) {
    return -1;
  }
  if (AResponse.ContentLength() >= 0) {
    return AResponse.ContentLength();
  }
  return -1;
}

void TNetCustomHTTP::ReadResponseBody(TNetHTTPResponse& AResponse) {
  // Interim answers, 204, 304 and the answer to a HEAD never carry a body, whatever their
  // headers say.
  const std::int32_t code = AResponse.StatusCode();
  if (code / 100 == 1 || code == 204 || code == 304 ||
      Request().RequestMethod == TNetHTTPMethod::hmHead) {
    return;
  }
  TStream* stream = AResponse.BodyStream;
  if (stream == nullptr) {
    // The body stays unread on the connection.
    if (AResponse.ContentLength() != 0) {
      FFramingUncertain = true;
    }
    return;
  }
  // Chunked framing comes first: with it, a Content-Length is no length of the body.
  if (IsChunked(AResponse)) {
    ReportStatus(TNetStatus::hsStatusText, {"Chunk Started"});
    std::int64_t size = ReadChunkHeader();
    while (size > 0) {
      ReadToStream(*stream, size, false);
      // The data ends with a line end; anything else means the size was wrong.
      if (!ReadAnswerLine().empty()) {
        throw ENetException("Invalid chunk size.");
      }
      size = ReadChunkHeader();
    }
    // The trailer: header lines up to an empty one.
    while (!ReadAnswerLine().empty()) {
    }
  } else if (AResponse.ContentLength() >= 1) {
    // A close before the last byte raises: a short body is no success.
    ReadToStream(*stream, AResponse.ContentLength(), false);
  } else if (!AResponse.ContentLengthKnown) {
    ReadToStream(*stream, -1, true);
  }
}
