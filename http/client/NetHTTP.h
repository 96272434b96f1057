#ifndef HTTP_CLIENT_NETHTTP_H
#define HTTP_CLIENT_NETHTTP_H

// The blocking HTTP/1.x client: TNetCustomHTTP takes a URL, resolves it against its current
// target, connects directly or through an HTTP proxy (reusing a kept-alive connection),
// writes the request head and runs a loop over the answers that follows redirects, answers
// authentication challenges and stores cookies, and finally reads the body of the last
// answer into the caller's stream or sink. TNetHTTPProtocol is the wire side of one
// exchange: the request head, the answer's header block, the decision what the loop does
// next, and the bounded reads of the bodies that the caller does not get.
//
// Thread rule: one client serves one request at a time on the calling thread; a caller
// that shares a client between threads serialises the calls. The only operation another
// thread may call is Interrupt.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "http/messages/NetAuthentication.h"
#include "http/messages/NetHTTPHeaderInfo.h"
#include "http/messages/NetURI.h"
#include "net/connection/NetConnectionException.h"
#include "net/connection/NetTCPClient.h"
#include "net/tls/NetIOHandlerTLS.h"
#include "platform/Classes.h"

class TNetCookieManager;
class TNetCustomHTTP;

// ---------------------------------------------------------------------------------------
// Exceptions

// An answer whose status the client does not accept. The message is the status line as
// received, ReplyCode its code, ErrorBody the start of the body that came with it (at most
// TNetHTTPProtocol::MaxErrorBody bytes; the rest is never kept).
class ENetHTTPProtocolException : public ENetProtocolReplyError {
 public:
  ENetHTTPProtocolException(std::int32_t AReplyCode, const std::string& AStatusLine,
                            std::string AErrorBody)
      : ENetProtocolReplyError(AReplyCode, AStatusLine), FErrorBody(std::move(AErrorBody)) {}
  const std::string& ErrorBody() const { return FErrorBody; }

 private:
  std::string FErrorBody;
};

// A URL whose protocol has no default port known to the client.
class ENetUnknownProtocol : public ENetException {
 public:
  ENetUnknownProtocol() : ENetException("") {}
};

// The I/O handler cannot carry the request ("https" needs an encrypted transport).
class ENetIOHandlerPropInvalid : public ENetException {
 public:
  ENetIOHandlerPropInvalid() : ENetException("IOHandler value is not valid") {}
};

// The receiver of a streamed answer went away while the request waited for the answer (see
// TNetHTTPBodySink::ReceiverGone): the request was ended and its connection closed.
class ENetHTTPReceiverGone : public ENetException {
 public:
  ENetHTTPReceiverGone() : ENetException("The receiver of the answer has gone.") {}
};

// ---------------------------------------------------------------------------------------
// Types

// The receiver of a streamed answer (TNetCustomHTTP::RequestToSink). It learns the head of the
// request's final answer, whatever its status, before any byte of its body, then takes the
// body piece by piece as it arrives, so that a body of any size passes in the memory of one
// receive. The answers that the request goes past (a redirect it follows, a challenge it
// answers with credentials) never reach it; their bodies are read and dropped.
class TNetHTTPBodySink {
 public:
  TNetHTTPBodySink() = default;
  virtual ~TNetHTTPBodySink() = default;
  TNetHTTPBodySink(const TNetHTTPBodySink&) = delete;
  TNetHTTPBodySink& operator=(const TNetHTTPBodySink&) = delete;

  // The final answer's status line and headers are in AResponse (for a redirect that is
  // not followed, with the Location that the program accepted) and its cookies are stored;
  // a 3xx, 4xx or 5xx comes here as a 200 does. ABodyLength is the length of the body that
  // follows when the answer's framing states it (0 for an answer without a body), else -1
  // (chunks, or a body that ends with the close). Returning false declines the body: it is
  // not read, and the connection is not kept. A sink that wants no body of an answer and
  // would keep the connection takes it and drops the pieces.
  virtual bool HeadReceived(TNetHTTPResponse& AResponse, std::int64_t ABodyLength) = 0;
  // The next ASize bytes of the body, after any transfer coding is taken off.
  virtual void BodyReceived(const char* AData, std::int64_t ASize) = 0;
  // Asked while the request waits for its answer, from the send on, at least every
  // TNetCustomHTTP::ReceiverCheckInterval ms of the wait: true when the one the answer is for
  // has gone, which ends the request at once (ENetHTTPReceiverGone, the connection closed).
  // Here never.
  virtual bool ReceiverGone() { return false; }
};

// What the request loop does after an answer. Only the answer that finishes the request
// (nsDone, nsDoneWithoutBody, nsRefused) has its body given to the caller; the loop drops
// the body of any other.
enum class TNetHTTPNextStep {
  nsFollowTarget,     // run the loop again with RequestURL as it now stands
  nsDone,             // the request is finished; the body is its result
  nsUndecided,        // no decision could be made
  nsReadAndFollow,    // read the body (and drop it), then run the loop again
  nsAuthRetry,        // repeat the caller's URL with the new credentials
  nsDoneWithoutBody,  // finished by a redirect that the program accepts without following it:
                      // GetToStream gets no body, a sink gets the answer's
  nsRefused           // finished by a status the request does not accept: GetToStream raises
                      // ENetHTTPProtocolException, a sink gets the answer as any other
};

enum class TNetHTTPOption { hoInProcessAuth, hoKeepOrigProtocol, hoForceEncodeParams };
// Only hoInProcessAuth changes behaviour; the other two are kept for callers to read.
using TNetHTTPOptions = std::set<TNetHTTPOption>;

using TNetHTTPOnRedirectEvent =
    std::function<void(TObject* Sender, std::string& dest, std::int32_t& NumRedirect, bool& Handled,
                       TNetHTTPMethod& VMethod)>;
using TNetOnSelectAuthorization = std::function<void(
    TObject* Sender, TNetAuthenticationClass& AuthenticationClass, TNetHeaderList& AuthInfo)>;
using TNetOnAuthorization =
    std::function<void(TObject* Sender, TNetAuthentication* Authentication, bool& Handled)>;

// The request-line word of a method ("GET", ...) and the text of a version ("1.1").
const char* HTTPMethodWord(TNetHTTPMethod AMethod);
const char* HTTPVersionText(TNetHTTPProtocolVersion AVersion);

// ---------------------------------------------------------------------------------------
// TNetHTTPProtocol: the request and response records of one client and the exchange of
// one request head and one answer head over the client's connection.

class TNetHTTPProtocol {
 public:
  // Creates the request record, then the response record, both pointing back at AClient.
  explicit TNetHTTPProtocol(TNetCustomHTTP* AClient);
  // Frees the request record, then the response record.
  ~TNetHTTPProtocol();
  TNetHTTPProtocol(const TNetHTTPProtocol&) = delete;
  TNetHTTPProtocol& operator=(const TNetHTTPProtocol&) = delete;

  TNetCustomHTTP* const Client;  // not owned: the client owns this object

  TNetHTTPRequest& Request() { return *FRequest; }
  TNetHTTPResponse& Response() { return *FResponse; }

  // Writes the request line, the header lines and the blank line in one send. AURL is the
  // target whose cookies go with the request; nullptr sends none.
  void SendRequest(TNetURI* AURL);
  // Reads the header block that follows the status line into Response.
  void ReadResponseHeaders();
  // Decides from the answer's status what the request loop does next (see
  // TNetHTTPNextStep), answering a challenge or taking a redirect's target on the way. Reads
  // nothing of the body and raises for no status.
  TNetHTTPNextStep DecideNextStep();

  // The most of an error body that ENetHTTPProtocolException keeps, and the most of a body
  // that the client reads only to drop it, so that the connection stays in step; a longer
  // one is left unread and the connection closed.
  static constexpr std::int64_t MaxErrorBody = std::int64_t{64} * 1024;
  static constexpr std::int64_t MaxDroppedBody = std::int64_t{256} * 1024;

  // Reads the body of Response with a 2000 ms time-out, keeping MaxErrorBody bytes of it
  // (see ReadBoundedBody), and raises ENetHTTPProtocolException with them.
  [[noreturn]] void RaiseProtocolError();
  // Reads the body of Response with a 4000 ms time-out and drops it (see ReadBoundedBody);
  // does nothing once the connection is gone, and never raises.
  void DiscardBody();

 private:
  // Reads the body of Response, keeping its first AKeep bytes and dropping the rest: a
  // counted body up to MaxDroppedBody is read whole; a longer one, or one that ends with
  // the close, only as far as the bytes kept; chunks up to MaxDroppedBody in all. A body
  // left partly unread takes the connection with it. Each receive waits at most ATimeout ms.
  std::string ReadBoundedBody(std::int64_t AKeep, std::int32_t ATimeout);

  std::unique_ptr<TNetHTTPRequest> FRequest;
  std::unique_ptr<TNetHTTPResponse> FResponse;
};

// ---------------------------------------------------------------------------------------
// TNetCustomHTTP: the client.

class TNetCustomHTTP : public TNetTCPClient {
 public:
  // Port 80, AuthRetries 3, AllowCookies, RedirectMaximum 15, HTTP/1.1, no proxy.
  explicit TNetCustomHTTP(TComponent* AOwner = nullptr);
  ~TNetCustomHTTP() override;

  // --- Settings.
  std::int32_t AuthRetries = 3;  // limit for 401 and 407 answers handled in one request
  bool AllowCookies = true;      // make a cookie store on demand when none is set
  TNetHTTPProtocolVersion ProtocolVersion = TNetHTTPProtocolVersion::pv1_1;
  std::int32_t RedirectMaximum = 15;
  bool HandleRedirects = false;
  TNetHTTPOptions HTTPOptions{TNetHTTPOption::hoForceEncodeParams};
  // The limit of a connect in ms; 0: the connect is bounded by ReadTimeout (which is no
  // limit when that is 0 as well).
  std::int32_t ConnectTimeout = 0;

  // --- State of the current request.
  std::int32_t AuthAttempts = 0;       // 401 answers handled in the current request
  std::int32_t ProxyAuthAttempts = 0;  // 407 answers handled in the current request
  std::int32_t RedirectCount = 0;      // passes of the request loop in the current request

  // --- Events.
  TNetHTTPOnRedirectEvent OnRedirect;
  TNetOnSelectAuthorization OnSelectAuthorization;
  TNetOnSelectAuthorization OnSelectProxyAuthorization;
  TNetOnAuthorization OnAuthorization;
  TNetOnAuthorization OnProxyAuthorization;

  // The cookie store, or nullptr. Not owned unless OwnsCookieManager (the client made it
  // because AllowCookies was set); otherwise whoever set it keeps it alive and its
  // destruction clears the reference. Setting another one frees an owned one.
  TNetCookieManager* CookieManager() const { return FCookieManager; }
  void SetCookieManager(TNetCookieManager* AValue);
  bool OwnsCookieManager() const { return FOwnedCookieManager != nullptr; }

  // The current target: host, port and protocol carry over to URLs that leave them out.
  TNetURI& TargetURI() { return FTargetURI; }
  TNetHTTPProtocol& ProtocolExchange() { return *FProtocolExchange; }
  TNetProxyConnectionInfo& ProxyParams() { return *FProxyParams; }

  // The request record used by every request; it keeps its values between requests.
  TNetHTTPRequest& Request() { return FProtocolExchange->Request(); }
  // Copies AValue's request fields into Request.
  void SetRequest(const TNetHTTPRequest& AValue);
  // The response record as the last answer left it.
  TNetHTTPResponse& Response() { return FProtocolExchange->Response(); }
  const std::string& StatusLine() { return Response().StatusLine; }

  // Also set the target's host and port.
  void SetHost(const std::string& AValue) override;
  void SetPort(std::int32_t AValue) override;

  // --- Requests.

  // A GET of AURL whose body goes to AStream from its current position. A final answer
  // with a status the request does not accept (one outside 2xx, unless a redirect that the
  // program accepts or a challenge that it answers) raises ENetHTTPProtocolException with
  // the start of its body; the rest of that body is read and dropped, or left unread with
  // the connection closed when it is long, and never kept whole.
  void GetToStream(const std::string& AURL, TStream& AStream);
  // A GET of AURL; returns the body's bytes unchanged ("" for an empty body). Raises for a
  // status as GetToStream does.
  std::string GetString(const std::string& AURL);
  // A request of AMethod for AURL whose final answer goes to ASink as it arrives, whatever
  // its status: its head, then its body in pieces, a 404's as a 200's. Redirects are
  // followed (when asked) and challenges answered first as for GetToStream, and their bodies
  // dropped; no status raises. A failure before the final head raises before ASink hears of
  // anything, one after it raises with part of the body given.
  //
  // The body: ASource (may be null) is sent from its start, with its size as the
  // Content-Length and Request's ContentType, by a POST, PUT or PATCH (which say
  // "Content-Length: 0" without one) and by a DELETE or OPTIONS (which send no Content-Length
  // without one); GET, HEAD and TRACE send none, whatever ASource holds. The answer to a HEAD
  // has no body, whatever its Content-Length says: ASink is offered none, and the connection
  // serves the next request. A redirect that is followed keeps the method and its body, but
  // a 303 turns it into a GET without a body (a HEAD stays a HEAD). AMethod hmConnect raises
  // ENetException: a tunnel is no request of this kind.
  void RequestToSink(TNetHTTPMethod AMethod, const std::string& AURL, TStream* ASource,
                     TNetHTTPBodySink& ASink);
  // RequestToSink with a GET.
  void GetToSink(const std::string& AURL, TNetHTTPBodySink& ASink);
  // RequestToSink with a POST of the body ASource.
  void PostToSink(const std::string& AURL, TStream& ASource, TNetHTTPBodySink& ASink);

  // A request is bounded only where it is not making progress: from the send on, each
  // answer head must be whole within ReadTimeout (when that is not 0), and each wait for
  // more of the body may last ReadTimeout; otherwise the request raises ENetReadTimeout. A
  // body that keeps arriving, however slowly (a stream of events, a long poll's heartbeat),
  // takes as long as it needs.

  // The most ms that a wait for the answer of a RequestToSink lasts before the sink is asked
  // whether its receiver has gone (TNetHTTPBodySink::ReceiverGone); 0: it is never asked.
  std::int32_t ReceiverCheckInterval = 250;

  // Ends the request in progress from another thread: drops the connection, so that a
  // blocked connect, send or read returns at once and the request raises. Does nothing
  // while no request runs. Thread safe.
  void Interrupt();

  // The connection's receive, with the waits of a head cut at its deadline while a request
  // reads its answer; a head that is not whole in time raises ENetReadTimeout. A wait of a
  // RequestToSink is cut into pieces of ReceiverCheckInterval, with the sink's ReceiverGone
  // asked after each.
  std::int32_t ReceiveMore(bool ARaiseIfDisconnected = true,
                           std::int32_t ATimeout = NetUseReadTimeout,
                           bool ARaiseOnTimeout = true) override;
  // Reads one body into AResponse.BodyStream: in chunks (whatever a Content-Length says), by
  // its Content-Length, or until the server closes. A body that ends early, or a chunk size
  // that does not parse, raises.
  void ReadResponseBody(TNetHTTPResponse& AResponse);
  // Whether the connection can carry the next request after AResponse: recomputed on every
  // call and stored in AResponse.CanKeepAlive.
  bool ResponseCanKeepAlive(TNetHTTPResponse& AResponse);

 protected:
  // A 401 answer: picks a scheme, asks the program for credentials; true when the request
  // is to be sent again with them.
  virtual bool TryAuthorization(TNetHTTPRequest& ARequest, TNetHTTPResponse& AResponse);
  // The same for a 407 answer of an HTTP proxy.
  virtual bool TryProxyAuthorization(TNetHTTPRequest& ARequest, TNetHTTPResponse& AResponse);
  // Whether to follow (or accept) a redirect to VLocation; OnRedirect may change the
  // location and the method.
  virtual bool AskRedirect(std::string& VLocation, TNetHTTPMethod& VMethod,
                           std::int32_t ARedirectCount);
  // The request loop. AResponseContent receives the body (may be null); ASource is the body
  // of a POST, PUT, PATCH, DELETE or OPTIONS (may be null; see RequestToSink).
  virtual void ExecuteRequest(TNetHTTPMethod AMethod, const std::string& AURL,
                              TStream* AResponseContent, TStream* ASource);

  void Notification(TComponent* AComponent, TOperation AOperation) override;
  // Frees a request scheme object that has run all its steps, resets the proxy's.
  void NotifyDisconnected() override;

 private:
  friend class TNetHTTPProtocol;

  void ResolveTarget(TNetHTTPRequest& ARequest);
  TNetHTTPConnectionKind SelectRoute();
  void ConnectAndSend(TNetHTTPRequest& ARequest, TNetHTTPResponse& AResponse);
  void EnsureConnected(TNetHTTPResponse& AResponse);
  // CONNECT through the proxy before an encrypted exchange.
  void OpenProxyTunnel(TNetHTTPRequest& ARequest);
  // ConnectAndSend, then ReadAnswerHead; sends a GET or HEAD once more on a new connection
  // when a kept one failed before any byte of the answer arrived.
  void SendAndReadAnswerHead(TNetHTTPRequest& ARequest, TNetHTTPResponse& AResponse);
  // Reads the status line, the header block and the cookies of one answer, skipping up to
  // 20 interim (1xx) answers before the final one.
  void ReadAnswerHead(TNetHTTPProtocol& AExchange);
  void StoreResponseCookies(TNetHTTPRequest& ARequest, TNetHTTPResponse& AResponse);
  void AddRequestCookies(TNetURI& AURL, TNetHTTPRequest& ARequest);
  // A line of the answer; the peer's close before its end raises ENetConnClosedGracefully.
  std::string ReadAnswerLine();
  std::int64_t ReadChunkHeader();
  // The length of the body that follows AResponse's head: 0 for an answer without one, -1
  // when the body ends with its last chunk or with the close.
  std::int64_t BodyLengthOf(TNetHTTPResponse& AResponse);
  // Hands the final answer's head to the sink of RequestToSink, when there is one; false when
  // the sink declines the body.
  bool OfferHead(TNetHTTPResponse& AResponse);
  // Reads the final answer's body for the caller: after its head to the sink that takes
  // it, else into AResponse.BodyStream.
  void ReadResult(TNetHTTPResponse& AResponse);
  // The bounds of one answer: StartProgress when its request has gone out, StartHead as each
  // answer head begins, EndHead once the final head is read; StopProgress when the request
  // ends.
  void StartProgress();
  void StartHead();
  void EndHead() { FHeadDeadline.reset(); }
  void StopProgress();
  // The transport seen as the TLS one, or nullptr for any other kind.
  TNetIOHandlerTLS* TLSHandler() const { return dynamic_cast<TNetIOHandlerTLS*>(IOHandler()); }
  // Raises ENetConnClosedGracefully when Interrupt was called during this request.
  void CheckInterrupted();

  TNetCookieManager* FCookieManager = nullptr;             // see CookieManager()
  std::unique_ptr<TNetCookieManager> FOwnedCookieManager;  // set only when we made it
  // The cookie store's generation when the request in progress began; none without a store.
  std::optional<std::uint64_t> FCookieGeneration;
  TNetURI FTargetURI;
  std::unique_ptr<TNetHTTPProtocol> FProtocolExchange;
  std::unique_ptr<TNetProxyConnectionInfo> FProxyParams;

  // The framing of the answer being read is in doubt (conflicting or unusual length
  // headers, a body read that failed or was not done): the connection must not carry
  // another request, or the rest of this answer would be read as the next one.
  bool FFramingUncertain = false;
  // The request went out on a connection kept from an earlier one (set by EnsureConnected),
  // and a byte of its answer has arrived (set once the status line is read).
  bool FConnectionReused = false;
  bool FAnswerStarted = false;
  // The request's scheme object was made by a 401 answer of the current request.
  bool FAuthMadeInRequest = false;

  // The sink of the RequestToSink in progress.
  TNetHTTPBodySink* FSink = nullptr;

  // The answer being read: whether its bounds apply, and when the head being read must be
  // whole.
  bool FProgressGuarded = false;
  std::optional<std::chrono::steady_clock::time_point> FHeadDeadline;

  // Interrupt: FInterruptLock guards FInRequest and orders the flag with the drop.
  std::mutex FInterruptLock;
  bool FInRequest = false;
  std::atomic<bool> FInterrupted{false};
};

// ---------------------------------------------------------------------------------------
// TNetHTTP: the client as the window places it; no behaviour of its own.

class TNetHTTP : public TNetCustomHTTP {
 public:
  using TNetCustomHTTP::TNetCustomHTTP;
};

#endif  // HTTP_CLIENT_NETHTTP_H
