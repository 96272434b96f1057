#ifndef HTTP_SERVER_NETCUSTOMHTTPSERVER_H
#define HTTP_SERVER_NETCUSTOMHTTPSERVER_H

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "http/messages/NetHTTPHeaderInfo.h"
#include "http/server/NetHTTPServerException.h"
#include "http/server/NetHTTPSession.h"
#include "net/tcpserver/NetTCPServer.h"

class TNetMimeTable;

// Events of the HTTP server; all fire on the peer thread of the connection.
using TNetHTTPGetEvent =
    std::function<void(TNetPeerThread* AThread, TNetHTTPRequestInfo* ARequestInfo,
                       TNetHTTPResponseInfo* AResponseInfo)>;
using TNetHTTPOtherEvent =
    std::function<void(TNetPeerThread* Thread, const std::string& asCommand,
                       const std::string& asData, const std::string& asVersion)>;
// The stream that receives the body of a request; left empty, the server uses its own.
using TOnCreatePostStream =
    std::function<void(TNetPeerThread* ASender, std::unique_ptr<TStream>& VPostStream)>;
// The application may supply the session for a request that has none; the list takes it.
using TOnCreateSession =
    std::function<void(TNetPeerThread* ASender, TNetHTTPSession*& VHTTPSession)>;
// A request that reached OnCommandGet is done with: its reply went out whole (AComplete), or
// was cut short (the handler aborted it, or a write to the client failed: AFailure is then
// that failure's message; the failure goes on to end the connection as ever, and OnException
// does not hear of it again). The records are as the reply left them (the status,
// BodyBytesWritten, and whatever the handler left in the request's HandlerNote).
using TNetHTTPReplyDoneEvent = std::function<void(
    TNetPeerThread* AThread, TNetHTTPRequestInfo* ARequestInfo, TNetHTTPResponseInfo* AResponseInfo,
    bool AComplete, const std::string& AFailure)>;
// The server refused a request itself, before any handler saw it (a head or body over the
// caps or late, a framing it does not take, a method nobody handles, a malformed target),
// with status AStatus. Once its request line was read, ARequest holds what the server made of
// the request so far (Command and RequestPath at least, the header lines when they were
// read) and ABodyBytes the bytes of the refusal page that went out; before that (a request
// line late or too long) ARequest is nullptr and ABodyBytes -1.
using TNetHTTPRequestRefusedEvent =
    std::function<void(TNetPeerThread* AThread, const std::string& AClientIP, std::int32_t AStatus,
                       const TNetHTTPRequestInfo* ARequest, std::int64_t ABodyBytes)>;
using TNetHTTPInvalidSessionEvent = std::function<void(
    TNetPeerThread* Thread, TNetHTTPRequestInfo* ARequestInfo, TNetHTTPResponseInfo* AResponseInfo,
    bool& VContinueProcessing, const std::string& AInvalidSessionID)>;

// A deadline of a request's reading: At (a steady-clock time in ms; 0: none) and, for a
// head and the wait for one, the earlier PressedAt that holds while Server is pressed for
// connections (0: none).
struct TNetHTTPReadDeadline {
  std::int64_t At = 0;
  std::int64_t PressedAt = 0;
  TNetTCPServer* Server = nullptr;  // not owned
  // The deadline in force now.
  std::int64_t Current() const;
};

// An HTTP/1.x server over the TCP server: on each connection it reads requests one after
// another, fills a TNetHTTPRequestInfo for each, lets OnCommandGet answer it through a
// TNetHTTPResponseInfo, writes the reply and either reads the next request (KeepAlive) or
// closes the connection.
//
// Methods: OnCommandGet answers GET, POST and HEAD, and PUT, PATCH, DELETE and OPTIONS as
// well unless OnCommandOther is set; OnCommandOther is told of every other request (of every
// request when OnCommandGet is not set), and nothing of its head or body is read. Without
// OnCommandOther, a TRACE gets 405 with "Allow: " HandledMethods (when OnCommandGet is set)
// and any other method 501, each with a close. Every method that OnCommandGet answers has
// its body read as a POST's is (into PostStream, or FormText), under the same caps.
//
// Deadlines keep a client that never finishes its request from holding a thread: the
// request head (its line and header lines) must be complete within HeadTimeout of the
// moment the server starts waiting for it (on a new connection, from the accept; on a kept
// one, from the first byte of the request), and a body within BodyTimeout plus one second
// for every MinBodyRate bytes it announces. A new connection that has sent nothing of a
// request in HeadTimeout, and a kept one that has sent nothing of its next request in
// KeepAliveTimeout, is closed without a reply (a kept one that the client closes between
// requests ends as quietly: OnException does not hear of it); a head or body begun and not
// finished in time is answered 408 and closed. A body is taken as its bytes arrive, so it
// never costs more memory than was sent. With "Expect: 100-continue" on HTTP/1.1 and a body
// announced, "100 Continue" goes out before the body is read (an answer that refuses the
// request goes out instead); any other expectation on HTTP/1.1 gets 417 and a close; on
// HTTP/1.0 Expect is ignored.
//
// Limits that keep one client from taking the server's memory or desynchronising it with
// a front proxy: a request line over the connection's line limit (MaxLineLength) gets 414,
// a request head over MaxHeaderLines lines or MaxHeaderBytes bytes, or a header line over
// the line limit, gets 431, each with a close; a Content-Length that is not plain decimal
// digits (or is over 2^31-1) 400, a body over MaxRequestBodySize 413, each with a close and
// without the body being read; more than MaxParams parameters to decode 413 (a form body) or
// 400 (the query alone), with a close. A body comes with Content-Length or in chunks
// ("Transfer-Encoding: chunked" alone, on HTTP/1.1): chunks are taken off as they arrive
// (their trailer is read under the head's caps and dropped), so the handler gets the body's
// bytes, with ContentLength their count; the chunk that would take the body over
// MaxRequestBodySize gets 413 before it is read, a malformed chunk 400, and chunks beside a
// Content-Length or on HTTP/1.0 400, any other Transfer-Encoding 411, each with a close. A
// request without either has no body. With MaxConnections open connections, a new connection
// takes the place of the one that has waited longest on its client (see the TCP server's
// ShedAfter: each connection's phase says whether it has sent nothing, is in its head or its
// body, or is kept between requests); when none has, it gets 503 at once and is closed. From
// PressurePercent of MaxConnections on, heads have PressedHeadTimeout. A reply to HEAD carries
// its head only. Every close after a reply ends the sending side first and reads what the
// client still sends (bounded), so that unread bytes never turn the close into a reset.
//
// Authorization: Basic credentials go into AuthUserName and AuthUserPassword; another
// scheme, or a Basic value that does not decode, leaves them empty and the request is served
// as any other, the header still among its lines.
//
// With KeepAlive, a connection stays open only for a client that keeps it (HTTP/1.1 without
// "Connection: close", HTTP/1.0 with "Connection: keep-alive"), and only after a reply whose
// end the client can tell: an untouched reply says "Content-Length: 0", a reply whose body
// has no stated length goes in chunks to an HTTP/1.1 client and ends with the close for an
// HTTP/1.0 one, and a reply that has no body (to HEAD, 1xx, 204, 304) needs neither. The
// requests of a kept connection are served one after another on its peer thread, a request
// sent behind the last one (pipelined) as it comes.
//
// A handler may send the head itself (WriteHeader) and then stream the body (WriteBody);
// a chunked body gets its last chunk once the handler is done. A handler that writes to the
// connection itself after a head without a length has to say "Connection: close"
// (SetCloseAfterReply) before the head. A reply that cannot be finished after its head went
// out (the handler fails, or calls AbortReply) ends the connection with a reset and never
// with a last chunk, so the client never takes a part of a body for the whole, and the
// connection serves no further request. A handler may also keep the connection for a
// protocol of its own after its head (a 101): with CloseAfterReply set it reads and writes
// the connection itself until it returns (what the server read past the request's head
// first, from InBuffer), and the server then writes nothing more, reads no further request
// and closes the connection.
//
// Thread rule: settings and events are set while the server is inactive; the request loop
// runs on the peer threads and only reads them. Active is set on one thread.
class TNetCustomHTTPServer : public TNetTCPServer {
 public:
  // The TCP server, DefaultPort 80, the MIME table and the session list.
  explicit TNetCustomHTTPServer(TComponent* AOwner = nullptr);
  // Deactivates, then frees the MIME table and the session list.
  ~TNetCustomHTTPServer() override;

  // The methods that OnCommandGet answers when OnCommandOther is not set, as an Allow value.
  static constexpr const char* HandledMethods = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS";

  // Settings.
  bool AutoStartSession = false;    // start a session for a request that has none
  bool KeepAlive = false;           // keep the connection open for further requests
  bool ParseParams = true;          // decode parameters into ParamList
  std::string ServerSoftware;       // copied into each response record when not blank
  std::int32_t SessionTimeOut = 0;  // session idle time-out, ms
  // The cap of a request head: header lines and bytes (line ends counted); 0 = no cap.
  std::int32_t MaxHeaderLines = 100;
  std::int32_t MaxHeaderBytes = 65536;
  // The largest request body taken, in bytes; 0 = no cap.
  std::int32_t MaxRequestBodySize = 0;
  // The most parameters that ParseParams decodes for one request; 0 = no cap.
  std::int32_t MaxParams = 1000;
  // Deadlines of a request, in ms (0 = none): the head, and the body's base time, which
  // grows by one second for every MinBodyRate bytes (per second) the body announces.
  std::int32_t HeadTimeout = 20000;
  std::int32_t BodyTimeout = 10000;
  std::int32_t MinBodyRate = 65536;
  // The longest a kept connection waits for the first byte of its next request, in ms; then
  // it is closed without a reply. 0 = no limit.
  std::int32_t KeepAliveTimeout = 15000;
  // While the connections reach PressurePercent of MaxConnections, a head (and a kept
  // connection's wait for its next request) gets no more than this from its start, in ms:
  // a client that dawdles then gives its place up sooner. 0 = no such limit.
  std::int32_t PressedHeadTimeout = 2000;
  // The longest a send to a client may go without moving a byte, in ms; then the send
  // fails and the connection ends. 0 = no limit.
  std::int32_t SendTimeout = 0;

  // Sessions are enabled. Raises ENetHTTPCannotSwitchSessionStateWhenActive while the
  // server is active (not while it is being loaded), leaving the value unchanged.
  bool SessionState() const { return FSessionState; }
  void SetSessionState(bool AValue);

  // Events.
  TNetHTTPGetEvent OnCommandGet;
  // Both fire on the peer thread; a failure inside them is dropped, and the connection
  // goes on as it would without them.
  TNetHTTPReplyDoneEvent OnReplyDone;
  TNetHTTPRequestRefusedEvent OnRequestRefused;
  TNetHTTPOtherEvent OnCommandOther;
  TOnCreatePostStream OnCreatePostStream;
  TOnCreateSession OnCreateSession;
  TNetHTTPInvalidSessionEvent OnInvalidSession;
  TOnSessionStartEvent OnSessionStart;
  TOnSessionEndEvent OnSessionEnd;

  // Owned objects.
  TNetMimeTable& MimeTable() { return *FMimeTable; }
  TNetHTTPDefaultSessionList& SessionList() { return *FSessionList; }
  // The cleaner thread while the server is active with sessions on, else nullptr.
  TNetHTTPSessionCleanerThread* SessionCleaner() const { return FSessionCleaner.get(); }

  // Virtual operations.

  // Sets VHTTPSession to none, then fires OnCreateSession.
  virtual void FireCreateSession(TNetPeerThread* ASender, TNetHTTPSession*& VHTTPSession);
  virtual void FireInvalidSession(TNetPeerThread* Thread, TNetHTTPRequestInfo* ARequestInfo,
                                  TNetHTTPResponseInfo* AResponseInfo, bool& VContinueProcessing,
                                  const std::string& AInvalidSessionID);
  virtual void FireCommandOther(TNetPeerThread* Thread, const std::string& asCommand,
                                const std::string& asData, const std::string& asVersion);
  virtual void FireCommandGet(TNetPeerThread* AThread, TNetHTTPRequestInfo* ARequestInfo,
                              TNetHTTPResponseInfo* AResponseInfo);
  virtual void FireCreatePostStream(TNetPeerThread* ASender, std::unique_ptr<TStream>& VPostStream);
  // Replies with the content of a file (its type from MimeTable when the record's
  // ContentType is empty); returns the bytes written.
  virtual std::int32_t SendFileReply(TNetPeerThread* AThread, TNetHTTPResponseInfo* AResponseInfo,
                                     const std::string& FileName);

  // Sessions.

  // The request's session: by its "NETHTTPSESSIONID" cookies and address, else a new one
  // with AutoStartSession. Sets the Session field of both records. The session comes with a
  // hold for the request (see TNetHTTPSession), which the caller gives back with EndUse
  // when the request is done; the request loop does so for the look-up it runs.
  TNetHTTPSession* FindRequestSession(TNetPeerThread* AThread, TNetHTTPRequestInfo* ARequestInfo,
                                      TNetHTTPResponseInfo* AResponseInfo,
                                      bool& VContinueProcessing);
  // A new session for the request, with its cookie on the reply; none with sessions off.
  // Held for the request as FindRequestSession's result is.
  TNetHTTPSession* StartSession(TNetPeerThread* AThread, TNetHTTPResponseInfo* AResponseInfo,
                                TNetHTTPRequestInfo* ARequestInfo);

  // The whole connection: requests until the connection is to be closed, then the close.
  bool ServePeer(TNetPeerThread* AThread) override;
  // Sessions on activation and deactivation, beside the TCP server's own.
  void SetActive(bool AValue) override;
  // 503 with a short page and "Connection: close", then the close; on the listener, so it
  // does not wait for the client.
  void RefuseConnection(TNetTCPServerConnection& AConnection) override;
  // OnException, except for the failed write of a reply that OnReplyDone was given already:
  // a listener hears of each failure once. Peer thread.
  void ReportPeerException(TNetPeerThread* AThread, const std::exception& AException) override;

 private:
  // Serves one request whose line has been read by AHeadDeadline (a steady-clock time in
  // ms, 0 for none); returns the new value of Close.
  bool ServeRequest(TNetPeerThread* AThread, TNetTCPConnection& AConnection,
                    const std::string& ALine, bool AClose,
                    const TNetHTTPReadDeadline& AHeadDeadline);
  // Processes a request for OnCommandGet: reads its head, checks it, reads its body, decodes
  // it, lets the handler answer and writes the reply; returns CloseAfterReply (true for a
  // request refused on the way). Raises what a step raises.
  bool ProcessRequest(TNetPeerThread* AThread, TNetTCPConnection& AConnection,
                      const std::string& ALine, const std::string& AMethod,
                      const std::string& ATarget, const std::string& AVersion,
                      const TNetHTTPReadDeadline& AHeadDeadline);

  // The steps of ProcessRequest, in their order. A step that returns false has refused the
  // request (RefuseRequest: the answer is out, the connection closes, OnRequestRefused has
  // fired). Each may raise the failure of a socket call (a refusal's write among them) and,
  // while it reads, ENetConnClosedGracefully when the client closes.
  //
  // The header lines by AHeadDeadline (431 or 408 when over the caps or late), then
  // HeadReadTime and the fields that the lines give.
  bool ReadRequestHead(TNetPeerThread* AThread, TNetTCPConnection& AConnection,
                       TNetHTTPRequestInfo& ARequest, const TNetHTTPReadDeadline& AHeadDeadline);
  // Whether a body may be read: its framing (411, 400, 413) and, on HTTP/1.1, Expect (417
  // for anything but 100-continue; "100 Continue" goes out when the client waits for it).
  bool CheckRequestHead(TNetPeerThread* AThread, TNetTCPConnection& AConnection,
                        TNetHTTPRequestInfo& ARequest, const std::string& AVersion);
  // The body, by its deadline (408), into the stream of OnCreatePostStream or into FormText
  // and ParamText; chunks as ReadChunkedBody reads them. Raises what the event and the
  // stream raise.
  bool ReadRequestBody(TNetPeerThread* AThread, TNetTCPConnection& AConnection,
                       TNetHTTPRequestInfo& ARequest);
  // The query, the parameters (over MaxParams: 413 for a form body, else 400), the cookies,
  // the version, the path and Host of ATarget, and the Basic credentials (none for another
  // scheme or a value that does not decode). Reads no more of the request.
  bool DecodeRequest(TNetPeerThread* AThread, TNetTCPConnection& AConnection,
                     TNetHTTPRequestInfo& ARequest, const std::string& ATarget,
                     const std::string& AVersion);
  // Lets OnCommandGet answer. A handler's std::exception becomes a 500 with its message, or,
  // once the head is out, an aborted reply; anything else passes through.
  void DispatchRequest(TNetPeerThread* AThread, TNetHTTPRequestInfo& ARequest,
                       TNetHTTPResponseInfo& AResponse);
  // Writes what the handler left of the reply: the head unless it went out already (saying
  // "Content-Length: 0" for an empty reply on a connection that stays open), then the body
  // unless AHeadOnly, and the last chunk of a chunked one. A failed write drops what was
  // buffered and raises.
  void WriteReply(TNetTCPConnection& AConnection, TNetHTTPResponseInfo& AResponse, bool AHeadOnly);

  // Reads the header lines into ALines by AHeadDeadline; 431 or 408 when the head or one
  // of its lines goes over the caps or the deadline passes first, else 0.
  std::int32_t ReadHead(TNetTCPConnection& AConnection, TNetHeaderList& ALines,
                        const TNetHTTPReadDeadline& AHeadDeadline) const;
  // ATimeout from now, and PressedHeadTimeout from now while the server is pressed.
  TNetHTTPReadDeadline PressedDeadline(std::int32_t ATimeout);
  // The deadline of a body of ALength bytes that started at AStart (a steady-clock time in
  // ms; 0: now).
  std::int64_t BodyDeadline(std::int64_t ALength, std::int64_t AStart = 0) const;
  // The status that the request's framing asks for before any body is read (411, 400,
  // 413), or 0 when the body may be read.
  std::int32_t FramingStatus(TNetHTTPRequestInfo& ARequest, const std::string& AVersion) const;
  // Reads a chunked body into AStream, its bytes only, and drops its trailer; VLength gets the
  // bytes of the body. The deadline grows with the bytes that the chunks announce, as a
  // Content-Length's does. 0 when the body is whole; else the status to refuse it with: 408
  // late, 413 over MaxRequestBodySize (before the chunk that goes over is read), 400 for a
  // size line or a chunk end that is malformed, 431 for a trailer over the head's caps.
  std::int32_t ReadChunkedBody(TNetTCPConnection& AConnection, TStream& AStream,
                               std::int64_t& VLength) const;
  // Sends the error reply ACode with its default page (and "Allow: " AAllow when it is not
  // empty), after which the request loop ends and closes the connection gently; then fires
  // OnRequestRefused with ARequest (what
  // was parsed of the request; nullptr before its line was).
  void RefuseRequest(TNetPeerThread* AThread, TNetTCPConnection& AConnection, std::int32_t ACode,
                     const TNetHTTPRequestInfo* ARequest, const std::string& AStatusText = "",
                     const std::string& AAllow = "");

  bool FSessionState = false;
  std::unique_ptr<TNetMimeTable> FMimeTable;
  std::unique_ptr<TNetHTTPDefaultSessionList> FSessionList;
  std::unique_ptr<TNetHTTPSessionCleanerThread> FSessionCleaner;
};

#endif  // HTTP_SERVER_NETCUSTOMHTTPSERVER_H
