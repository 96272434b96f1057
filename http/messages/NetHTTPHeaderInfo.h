#ifndef HTTP_MESSAGES_NETHTTPHEADERINFO_H
#define HTTP_MESSAGES_NETHTTPHEADERINFO_H

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "http/cookies/NetCookie.h"
#include "http/messages/NetAuthentication.h"
#include "http/messages/NetHeaderList.h"
#include "platform/Classes.h"
#include "platform/DateTime.h"

// HTTP message records: typed fields for the well-known headers beside the raw header
// lines. The server fills a TNetHTTPRequestInfo from each request and answers through a
// TNetHTTPResponseInfo; the client sends a TNetHTTPRequest and reads into a
// TNetHTTPResponse. Strings are byte strings; dates are local TDateTime values (0 = none).
//
// A record belongs to one request of one thread; none of these classes is thread safe.
//
// Construction: a class that overrides Clear calls it at the end of its constructor, where
// the call reaches that class's own Clear. So when the most-derived constructor is done,
// the most-derived Clear has run over the finished lists, and every record starts from the
// defaults of its own class.

// The defaults of the records, each stated here once: the field initializers, Clear and the
// constructors all use these.
inline constexpr char kNetDefaultContentType[] = "text/html";
inline constexpr char kNetDefaultAccept[] = "text/html, */*";
inline constexpr char kNetDefaultUserAgent[] = "Mozilla/3.0 (compatible; Ostrel Library)";
inline constexpr char kNetDefaultServerSoftware[] = "Ostrel/1.0";
inline constexpr std::int32_t kNetDefaultStatusCode = 200;
// ContentLength when there is no length.
inline constexpr std::int64_t kNetNoContentLength = -1;

class TNetHTTPSession;    // a server session (session list)
class TNetTCPConnection;  // a buffered TCP connection (net/connection)
class TNetCustomHTTP;     // the HTTP client (http/client)

// ---------------------------------------------------------------------------------
// TNetEntityHeaderInfo: the headers common to requests and responses.

// A date field of a message record: a local TDateTime (0 = none) that reads and assigns as
// one. ParseHeaders leaves it the header's text, and the text is parsed the first time the
// value is read, so a head whose dates nobody reads costs no date parsing. Not thread safe,
// as the record it belongs to.
class TNetHeaderDate {
 public:
  TNetHeaderDate() = default;
  TNetHeaderDate& operator=(TDateTime AValue) {
    FValue = AValue;
    FText.clear();
    return *this;
  }
  operator TDateTime() const {  // NOLINT(google-explicit-constructor): reads as the value
    if (!FText.empty()) {
      FValue = Parsed(FText);
      FText.clear();
    }
    return FValue;
  }
  // The value of a date header's text, parsed when first read ("" or no date: 0).
  void SetText(std::string AText) {
    FValue = 0;
    FText = std::move(AText);
  }

 private:
  // The date of a header text as local time, or 0.
  static TDateTime Parsed(const std::string& AText);

  mutable TDateTime FValue = 0;
  mutable std::string FText;  // not yet parsed while not empty
};

class TNetEntityHeaderInfo : public TPersistent {
 public:
  // Creates HeaderLines (FoldWidth 1024) and CustomHeaders (list defaults), then Clear.
  // Neither list folds what is set in it: a message this system writes never carries a
  // folded header line, whatever a value's length (folded lines that arrive are still
  // joined when read).
  TNetEntityHeaderInfo();
  ~TNetEntityHeaderInfo() override;

  std::string CacheControl;  // not touched by Clear
  std::string Connection;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::uint32_t ContentRangeEnd = 0;
  std::uint32_t ContentRangeStart = 0;
  std::string ContentType = kNetDefaultContentType;
  std::string ContentVersion;
  TNetHeaderDate Date;
  TNetHeaderDate Expires;
  TNetHeaderDate LastModified;
  std::string Pragma;  // not touched by Clear
  // Set by the ContentLength writer and by ParseHeaders; Clear leaves it alone.
  bool ContentLengthKnown = false;
  // True when the message carried a Content-Length that is no length: a value other than
  // plain decimal digits (a sign, "0x" or "$", blanks inside, a list, above 2^63-1), or
  // several Content-Length headers that differ. ContentLength is then -1 and
  // ContentLengthKnown false, like a message without the header, but its framing cannot be
  // trusted: the HTTP server answers 400 and closes the connection, the HTTP client treats
  // the length of the reply as uncertain. Set by ParseHeaders only (false when the header is
  // absent or a valid length); Clear leaves it alone.
  bool ContentLengthMalformed = false;

  // The raw header lines of the message (owned).
  TNetHeaderList& HeaderLines() { return *FHeaderLines; }
  const TNetHeaderList& HeaderLines() const { return *FHeaderLines; }

  // The body's length in bytes (up to 2^63-1), or -1 when there is none.
  std::int64_t ContentLength() const { return FContentLength; }
  // Stores the value and sets ContentLengthKnown to (value >= 0).
  void SetContentLength(std::int64_t AValue);

  // Extra lines that ComposeHeaders appends as they are (owned).
  TNetHeaderList& CustomHeaders() { return *FCustomHeaders; }
  const TNetHeaderList& CustomHeaders() const { return *FCustomHeaders; }
  // Copies AValue's lines into the owned list; the caller keeps its own list.
  void SetCustomHeaders(const TStringList& AValue);

  // Fills the typed fields from HeaderLines.
  virtual void ParseHeaders();
  // Rebuilds HeaderLines from the typed fields.
  virtual void ComposeHeaders();
  // Back to the defaults above and HeaderLines emptied; CacheControl, Pragma, CustomHeaders
  // and ContentLengthKnown are left as they are.
  virtual void Clear();

 protected:
  void AssignTo(TPersistent* Dest) const override;

 private:
  std::unique_ptr<TNetHeaderList> FHeaderLines;  // owned
  std::int64_t FContentLength = kNetNoContentLength;
  std::unique_ptr<TNetHeaderList> FCustomHeaders;  // owned
};

// ---------------------------------------------------------------------------------
// TNetRequestHeaderInfo: the headers of a request.

class TNetRequestHeaderInfo : public TNetEntityHeaderInfo {
 public:
  TNetRequestHeaderInfo();
  ~TNetRequestHeaderInfo() override;

  std::string Accept = kNetDefaultAccept;
  std::string AcceptCharSet;
  std::string AcceptEncoding;  // not touched by Clear
  std::string AcceptLanguage;  // not touched by Clear
  std::string From;            // not touched by Clear
  std::string Password;        // not touched by Clear
  std::string Referer;         // not touched by Clear
  std::string UserAgent = kNetDefaultUserAgent;
  std::string Username;  // not touched by Clear
  std::string Host;      // not touched by Clear
  bool BasicAuthentication = false;
  std::string ProxyConnection;  // not touched by Clear

  // The scheme object that produces the "Authorization" header: made by ComposeHeaders when
  // BasicAuthentication is set, or installed by the HTTP client (which also frees it by
  // resetting it). Owned, so that a record freed while holding one frees it too.
  std::unique_ptr<TNetAuthentication> Authentication;

  void ParseHeaders() override;
  void ComposeHeaders() override;
  // Accept, AcceptCharSet, UserAgent and BasicAuthentication back to their defaults, then
  // the entity Clear.
  void Clear() override;

 protected:
  void AssignTo(TPersistent* Dest) const override;
};

// ---------------------------------------------------------------------------------
// TNetResponseHeaderInfo: the headers of a response.

class TNetResponseHeaderInfo : public TNetEntityHeaderInfo {
 public:
  TNetResponseHeaderInfo();
  ~TNetResponseHeaderInfo() override;

  std::string Location;
  std::string Server;
  std::string ProxyConnection;  // not touched by Clear

  // The values of every "Proxy-Authenticate" / "WWW-Authenticate" header (owned).
  TNetHeaderList& ProxyAuthenticate() { return *FProxyAuthenticate; }
  const TNetHeaderList& ProxyAuthenticate() const { return *FProxyAuthenticate; }
  void SetProxyAuthenticate(const TStringList& AValue);  // copies the lines
  TNetHeaderList& WWWAuthenticate() { return *FWWWAuthenticate; }
  const TNetHeaderList& WWWAuthenticate() const { return *FWWWAuthenticate; }
  void SetWWWAuthenticate(const TStringList& AValue);  // copies the lines

  void ParseHeaders() override;
  // The entity Clear, then Location, Server and both challenge lists emptied.
  void Clear() override;

 private:
  std::unique_ptr<TNetHeaderList> FProxyAuthenticate;  // owned
  std::unique_ptr<TNetHeaderList> FWWWAuthenticate;    // owned
};

// ---------------------------------------------------------------------------------
// TNetProxyConnectionInfo: the HTTP client's proxy settings (its ProxyParams).

class TNetProxyConnectionInfo : public TPersistent {
 public:
  TNetProxyConnectionInfo();
  ~TNetProxyConnectionInfo() override;

  // The scheme object that produces "Proxy-Authorization" (owned). Freed whenever the
  // proxy's port or server changes, since its credentials were for the other proxy.
  std::unique_ptr<TNetAuthentication> Authentication;
  std::string ProxyPassword;
  std::string ProxyUsername;
  bool BasicAuthentication = false;

  std::int32_t ProxyPort() const { return FProxyPort; }
  // A port different from the current one frees Authentication, then the value is stored.
  void SetProxyPort(std::int32_t AValue);
  const std::string& ProxyServer() const { return FProxyServer; }
  // A server name that differs other than in letter case frees Authentication, then the
  // text is stored.
  void SetProxyServer(const std::string& AValue);

  // Empties ProxyServer, ProxyUsername and ProxyPassword and sets ProxyPort to 0;
  // BasicAuthentication and Authentication stay.
  virtual void Clear();

  // Adds the proxy credentials to a request's header list as "Proxy-Authorization" (the
  // client calls it after the request's ComposeHeaders). Defined with the authentication
  // schemes (NetAuthentication), whose header value it writes.
  void ComposeProxyHeaders(TNetHeaderList& Headers);

 protected:
  void AssignTo(TPersistent* Dest) const override;

 private:
  std::int32_t FProxyPort = 0;
  std::string FProxyServer;
};

// ---------------------------------------------------------------------------------
// TNetHTTPRequestInfo: a request received by the HTTP server.

class TNetHTTPRequestInfo : public TNetRequestHeaderInfo {
 public:
  // Makes Cookies and ParamList, and writes -1 to ContentLength through its writer (so
  // ContentLengthKnown is false).
  TNetHTTPRequestInfo();
  // Frees Cookies, ParamList and PostStream.
  ~TNetHTTPRequestInfo() override;

  bool AuthPresent = false;  // an Authorization header was present
  // The stream that received the request body (owned).
  std::unique_ptr<TStream> PostStream;
  std::string RawHTTPCommand;  // the request line as received
  std::string ClientIP;        // the peer's address text
  // The request's session; not owned: the server's session list keeps it alive.
  TNetHTTPSession* Session = nullptr;
  std::string RequestPath;  // decoded path and file name of the target
  std::string Command;      // the method word in upper case
  std::string Version;      // the protocol word of the request line
  std::string AuthUserName;
  std::string AuthUserPassword;
  std::string ParamText;  // body text and query text, joined by CR LF
  std::string QueryText;  // the target's text after "?"
  std::string FormText;   // the body text
  // When the server had read the request's head in whole (its line and header lines), on
  // the steady clock; set before the body is read and before any handler runs.
  std::chrono::steady_clock::time_point HeadReadTime;
  // What the request's handler leaves here for whoever hears of the reply (the server's
  // OnReplyDone), such as how it answered. The server neither reads nor clears it; it lives
  // as long as the record, which is the one request's.
  std::any HandlerNote;

  // Cookies sent by the browser (owned, never null; the record is its owner).
  TNetServerCookies* Cookies() const { return FCookies.get(); }
  // Decoded parameters, one name=value line each (owned).
  TStringList& ParamList() { return *FParamList; }
  const TStringList& ParamList() const { return *FParamList; }

 private:
  std::unique_ptr<TNetServerCookies> FCookies;
  std::unique_ptr<TStringList> FParamList;
};

// ---------------------------------------------------------------------------------
// TNetHTTPResponseInfo: a response sent by the HTTP server.

class TNetHTTPResponseInfo : public TNetResponseHeaderInfo {
 public:
  // APeerConnection is the connection the reply goes to (not owned: the server's peer
  // thread keeps it open while the record lives). Status 200 "OK", ContentType
  // "text/html", Server "Ostrel/1.0", HeaderLines without folding.
  explicit TNetHTTPResponseInfo(TNetTCPConnection* APeerConnection);
  // Frees Cookies, then releases BodyStream.
  ~TNetHTTPResponseInfo() override;

  // When not empty, the reply becomes a Basic authentication challenge.
  std::string Realm;
  std::string BodyText;        // the body to send as text
  bool HeaderWritten = false;  // status line and headers were sent
  std::string StatusText;      // the reason phrase; SetStatusCode fills it
  // The request's session; not owned: the server's session list keeps it alive.
  TNetHTTPSession* Session = nullptr;
  std::string ServerSoftware = kNetDefaultServerSoftware;

  // The body to send as a stream, or null. Whether the record owns it is fixed by the setter
  // that gave it: a borrowed stream is only dropped, an owned one is freed with the record.
  TStream* BodyStream() const { return FBodyStream; }
  // A stream that the caller keeps alive until the reply is written (and frees itself).
  void SetBodyStream(TStream* AStream);
  // A stream that the record frees: on release, when another stream is set, or with itself.
  void SetOwnedBodyStream(std::unique_ptr<TStream> AStream);
  // True while the record holds a stream of its own.
  bool OwnsBodyStream() const { return FOwnedBodyStream != nullptr; }
  // Drops BodyStream, freeing it when the record owns it.
  void ReleaseBodyStream();

  TNetTCPConnection* PeerConnection() const { return FPeerConnection; }

  std::int32_t StatusCode() const { return FStatusCode; }
  // Stores the code and sets StatusText from the status table; 404 also sets
  // CloseAfterReply.
  void SetStatusCode(std::int32_t AValue);

  bool CloseAfterReply() const { return FCloseAfterReply; }
  // Stores the flag and sets Connection to "close" (true) or "keep-alive" (false).
  void SetCloseAfterReply(bool AValue);

  // Cookies to set (owned, never null; the record is its owner).
  TNetServerCookies* Cookies() const { return FCookies.get(); }

  // The entity headers, then Server, Content-Type, Location, Content-Length and
  // Last-Modified, and the Basic challenge when Realm is set.
  void ComposeHeaders() override;

  // Writing the reply to PeerConnection. Defined with the HTTP server (http/server), which
  // alone writes replies; a program that calls them links that layer.
  //
  // Sends the status line, the headers, a "Set-Cookie" line per cookie and the empty line,
  // as one send. Raises ENetHTTPHeaderAlreadyWritten the second time.
  //
  // A reply that may carry a body must say where it ends. Without a ContentLength (after
  // BodyText or BodyStream gave none) it goes in chunks ("Transfer-Encoding: chunked") when
  // ChunkedAllowed and the connection is to stay open; else it ends with the close, and
  // CloseAfterReply is set. A reply to HEAD, an interim one (1xx), a 204 and a 304 carry no
  // body: neither chunks nor a close are needed for them.
  void WriteHeader();
  // Sends the body (BodyText, else BodyStream from its start, else a default page), writing
  // the header first when it was not written yet (as a chunk when the head chose chunks);
  // then empties BodyText and releases BodyStream.
  void WriteContent();
  // A streamed body: sends the next ASize bytes of it, writing the header first when it was
  // not written yet (then the head and these bytes go in one send); as one chunk when the
  // head chose chunks (nothing for ASize 0), else as they are. Sends nothing of the body when
  // HeadOnly. BodyText and BodyStream are not used.
  void WriteBody(const void* AData, std::int64_t ASize);
  // Ends a chunked body with its last chunk; nothing for any other reply, and nothing the
  // second time. The server calls it once the handler is done with a reply that went out
  // whole; a reply cut short (AbortReply) never gets it, so the client cannot take it for
  // complete.
  void FinishBody();

  // Set by the server for a request whose answer carries no body (HEAD): the reply goes
  // without its body, whatever the handler gives or writes.
  bool HeadOnly = false;
  // Set by the server for a client that takes a chunked body (HTTP/1.1 and later).
  bool ChunkedAllowed = false;
  // The head went out with "Transfer-Encoding: chunked": WriteBody and WriteContent frame
  // what they send as chunks, and FinishBody ends the body.
  bool ChunkedBody() const { return FChunkedBody; }

  // The reply cannot be finished as its head promised (a streamed body failed after the
  // head went out): the server then ends the connection with a reset instead of an orderly
  // close, so that the client sees an incomplete transfer, never a complete-looking one.
  void AbortReply() { FReplyAborted = true; }
  bool ReplyAborted() const { return FReplyAborted; }

  // The bytes of the body written to the peer so far, by WriteContent and WriteBody alike
  // (none for a head-only reply): a count for the server's record of the reply.
  std::int64_t BodyBytesWritten() const { return FBodyBytesWritten; }

 private:
  // ASize bytes of a streamed body, as WriteBody sends them (no head).
  void WriteBodyPart(TNetTCPConnection& AConnection, const char* AData, std::int64_t ASize);

  TNetTCPConnection* FPeerConnection;  // not owned, see the constructor
  std::int32_t FStatusCode = kNetDefaultStatusCode;
  // The stream in use: FOwnedBodyStream's, or a borrowed one (see SetBodyStream).
  TStream* FBodyStream = nullptr;
  std::unique_ptr<TStream> FOwnedBodyStream;  // set only while the record owns its stream
  std::unique_ptr<TNetServerCookies> FCookies;
  bool FCloseAfterReply = false;
  bool FReplyAborted = false;
  bool FChunkedBody = false;
  bool FBodyFinished = false;  // FinishBody wrote the last chunk
  std::int64_t FBodyBytesWritten = 0;
};

// ---------------------------------------------------------------------------------
// The HTTP client's records.

// The methods of the client's requests; a new one goes at the end, so the others keep their
// places in the table of request-line words.
enum class TNetHTTPMethod {
  hmHead,
  hmGet,
  hmPost,
  hmOptions,
  hmTrace,
  hmPut,
  hmDelete,
  hmConnect,
  hmPatch
};
enum class TNetHTTPConnectionKind { ckDirect, ckDirectTLS, ckProxy, ckProxyTLS };
enum class TNetHTTPProtocolVersion { pv1_0, pv1_1 };

// A request sent by the HTTP client.
class TNetHTTPRequest : public TNetRequestHeaderInfo {
 public:
  // AClient: the owning client (not owned; the client owns this record).
  explicit TNetHTTPRequest(TNetCustomHTTP* AClient = nullptr);
  ~TNetHTTPRequest() override;

  TNetCustomHTTP* Client = nullptr;  // not owned: the client that owns this record
  std::string RequestURL;
  TNetHTTPMethod RequestMethod = TNetHTTPMethod::hmHead;
  // The body of a POST, PUT, PATCH, DELETE or OPTIONS (none for another method); not owned:
  // the caller of the request keeps it.
  TStream* UploadStream = nullptr;
  TNetHTTPConnectionKind ConnectionKind = TNetHTTPConnectionKind::ckDirect;
};

// A response received by the HTTP client.
class TNetHTTPResponse : public TNetResponseHeaderInfo {
 public:
  // AClient: the owning client (not owned; the client owns this record).
  explicit TNetHTTPResponse(TNetCustomHTTP* AClient = nullptr);
  ~TNetHTTPResponse() override;

  TNetCustomHTTP* Client = nullptr;  // not owned: the client that owns this record
  std::string StatusLine;            // the first line of the answer, without its line end
  // The last keep-alive decision of the client.
  bool CanKeepAlive = false;
  // The bytes already received beyond the head when the head was offered to a body sink:
  // more than 0 means the body's first part is at hand, and reading it waits for nothing.
  std::int64_t BodyBytesAtHand = 0;
  // Receives the body; not owned: the caller of the request keeps it.
  TStream* BodyStream = nullptr;
  TNetHTTPProtocolVersion StatusVersion = TNetHTTPProtocolVersion::pv1_0;

  // Parses StatusLine anew on every read and stores the result: the number after the
  // first blank, up to the next blank; -1 when there is none.
  std::int32_t StatusCode();

 private:
  std::int32_t FStatusCode = 0;
};

#endif  // HTTP_MESSAGES_NETHTTPHEADERINFO_H
