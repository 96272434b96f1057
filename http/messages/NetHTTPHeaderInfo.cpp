/*
 * Sets up, resets and releases the HTTP message records, and keeps their dependent fields in step.
 * Each level's Clear resets its own fields and calls the entity Clear for the shared ones. Setters
 * carry a change further: a length updates its known flag, a status code its phrase and perhaps
 * the connection choice, a proxy address its authentication object. A response reaches its body
 * through one plain pointer, while a second, owning pointer is set only when the record must free
 * the stream.
 */
#include "http/messages/NetHTTPHeaderInfo.h"

#include <utility>

#include "platform/SysUtils.h"

// The mapping between typed fields and header lines (ParseHeaders, ComposeHeaders, AssignTo)
// is in NetHTTPHeaderMapping.cpp.

// ---------------------------------------------------------------------------------
// TNetEntityHeaderInfo

TNetEntityHeaderInfo::TNetEntityHeaderInfo()
    : FHeaderLines(std::make_unique<TNetHeaderList>()),
      FCustomHeaders(std::make_unique<TNetHeaderList>()) {
  FHeaderLines->FoldWidth = 1024;
  FHeaderLines->FoldOnWrite = false;
  FCustomHeaders->FoldOnWrite = false;
  // Both lists must exist by now, because Clear empties FHeaderLines without a null check.
  Clear();
}

TNetEntityHeaderInfo::~TNetEntityHeaderInfo() = default;

void TNetEntityHeaderInfo::SetContentLength(std::int64_t AValue) {
  FContentLength = AValue;
  // A length of 0 is known and means an empty body. Any negative value is stored as given but
  // counts as unknown.
  ContentLengthKnown = AValue >= 0;
}

void TNetEntityHeaderInfo::SetCustomHeaders(const TStringList& AValue) {
  FCustomHeaders->Assign(AValue);
}

void TNetEntityHeaderInfo::Clear() {
  Connection.clear();
  ContentVersion.clear();
  ContentEncoding.clear();
  ContentLanguage.clear();
  ContentType = kNetDefaultContentType;
  FContentLength = kNetNoContentLength;  // the field only: ContentLengthKnown stays
  ContentRangeStart = 0;
  ContentRangeEnd = 0;
  Date = 0;
  Expires = 0;
  LastModified = 0;
  // The list is emptied in place, so references obtained from HeaderLines() stay valid.
  FHeaderLines->Clear();
}

// ---------------------------------------------------------------------------------
// TNetRequestHeaderInfo

TNetRequestHeaderInfo::TNetRequestHeaderInfo() {
  Clear();
}

TNetRequestHeaderInfo::~TNetRequestHeaderInfo() = default;

void TNetRequestHeaderInfo::Clear() {
  Accept = kNetDefaultAccept;
  AcceptCharSet.clear();
  UserAgent = kNetDefaultUserAgent;
  BasicAuthentication = false;
  // The qualified name bypasses virtual dispatch; a plain Clear() would call this same method
  // again without end.
  TNetEntityHeaderInfo::Clear();
}

// ---------------------------------------------------------------------------------
// TNetResponseHeaderInfo

TNetResponseHeaderInfo::TNetResponseHeaderInfo()
    : FProxyAuthenticate(std::make_unique<TNetHeaderList>()),
      FWWWAuthenticate(std::make_unique<TNetHeaderList>()) {
  Clear();
}

TNetResponseHeaderInfo::~TNetResponseHeaderInfo() = default;

void TNetResponseHeaderInfo::SetProxyAuthenticate(const TStringList& AValue) {
  FProxyAuthenticate->Assign(AValue);
}

void TNetResponseHeaderInfo::SetWWWAuthenticate(const TStringList& AValue) {
  FWWWAuthenticate->Assign(AValue);
}

void TNetResponseHeaderInfo::Clear() {
  TNetEntityHeaderInfo::Clear();
  Location.clear();
  Server.clear();
  if (FProxyAuthenticate) {
    FProxyAuthenticate->Clear();
  }
  if (FWWWAuthenticate) {
    FWWWAuthenticate->Clear();
  }
}

// ---------------------------------------------------------------------------------
// TNetProxyConnectionInfo

TNetProxyConnectionInfo::TNetProxyConnectionInfo() {
  Clear();
}

TNetProxyConnectionInfo::~TNetProxyConnectionInfo() = default;

void TNetProxyConnectionInfo::SetProxyPort(std::int32_t AValue) {
  // The comparison needs the old port, so it comes before the store. Setting 8080 over 8080 keeps
  // the authentication object.
  if (AValue != FProxyPort) {
    Authentication.reset();
  }
  FProxyPort = AValue;
}

void TNetProxyConnectionInfo::SetProxyServer(const std::string& AValue) {
  // A change of letter case alone keeps the authentication object, yet the new spelling is still
  // stored below.
  if (!SameText(AValue, FProxyServer)) {
    Authentication.reset();
  }
  FProxyServer = AValue;
}

// The fields are written directly, not through the setters, so Authentication survives this call.
// Setting a non-empty server name afterwards does free it, even if the name is the same as before,
// because it is compared with the empty text.
void TNetProxyConnectionInfo::Clear() {
  FProxyServer.clear();
  ProxyUsername.clear();
  ProxyPassword.clear();
  FProxyPort = 0;
}

// ---------------------------------------------------------------------------------
// TNetHTTPRequestInfo

// ContentLength is -1 and ContentLengthKnown false from the entity record on.
TNetHTTPRequestInfo::TNetHTTPRequestInfo()
    : FCookies(std::make_unique<TNetServerCookies>(this)),
      FParamList(std::make_unique<TStringList>()) {}

TNetHTTPRequestInfo::~TNetHTTPRequestInfo() {
  // The cookies were given this record as their owner, so they go first, while the other members
  // still exist.
  FCookies.reset();
  FParamList.reset();
  PostStream.reset();
}

// ---------------------------------------------------------------------------------
// TNetHTTPResponseInfo

namespace {

// The reason phrase of a status code.
const char* StatusTextOf(std::int32_t ACode) {
  switch (ACode) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Moved Temporarily";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method not allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity To Long";
    case 414:
      return "Request-URI Too Long. 256 Chars max";
    case 415:
      return "Unsupported Media Type";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway timeout";
    case 505:
      return "HTTP version not supported";
    default:
      // Codes without a case, such as 307 or 402, end here. A caller that wants another phrase
      // must set StatusText after SetStatusCode, which overwrites it on each call.
      return "Unknown Response Code";
  }
}

}  // namespace

// ContentLength (-1, not known) and ContentType come from the entity record, ServerSoftware
// from its initializer.
TNetHTTPResponseInfo::TNetHTTPResponseInfo(TNetTCPConnection* APeerConnection)
    : FPeerConnection(APeerConnection), FCookies(std::make_unique<TNetServerCookies>(this)) {
  HeaderLines().FoldOnWrite = false;
  // The base constructor's Clear left Server empty, while ServerSoftware already holds its
  // initializer text here.
  Server = ServerSoftware;
  // The setter is used because the initializer of FStatusCode alone would leave StatusText empty.
  // With 200, Connection stays empty until SetCloseAfterReply is called.
  SetStatusCode(kNetDefaultStatusCode);
}

TNetHTTPResponseInfo::~TNetHTTPResponseInfo() {
  FCookies.reset();
  ReleaseBodyStream();
}

void TNetHTTPResponseInfo::SetStatusCode(std::int32_t AValue) {
  FStatusCode = AValue;
  StatusText = StatusTextOf(AValue);
  // This works one way only: a later change from 404 to 200 leaves the flag set. To keep the
  // connection open with a 404, call SetCloseAfterReply(false) after setting the status.
  if (AValue == 404) {
    SetCloseAfterReply(true);
  }
}

void TNetHTTPResponseInfo::SetCloseAfterReply(bool AValue) {
  FCloseAfterReply = AValue;
  // Replaces whatever text Connection held. Writing to Connection directly does not change the
  // flag.
  Connection = AValue ? "close" : "keep-alive";
}

void TNetHTTPResponseInfo::SetBodyStream(TStream* AStream) {
  // An owned stream is freed here before the new pointer is stored, so AStream must be a different
  // object. Null just leaves the record without a stream.
  ReleaseBodyStream();
  FBodyStream = AStream;
}

void TNetHTTPResponseInfo::SetOwnedBodyStream(std::unique_ptr<TStream> AStream) {
  ReleaseBodyStream();
  FOwnedBodyStream = std::move(AStream);
  // Taken from the member, since AStream is null after the move.
  FBodyStream = FOwnedBodyStream.get();
}

void TNetHTTPResponseInfo::ReleaseBodyStream() {
  // Cleared first, so that BodyStream() gives null rather than a dying object while an owned
  // stream is destroyed. For a borrowed stream the reset below does nothing.
  FBodyStream = nullptr;
  FOwnedBodyStream.reset();
}

// ---------------------------------------------------------------------------------
// TNetHTTPRequest, TNetHTTPResponse

TNetHTTPRequest::TNetHTTPRequest(TNetCustomHTTP* AClient) : Client(AClient) {}

TNetHTTPRequest::~TNetHTTPRequest() = default;

TNetHTTPResponse::TNetHTTPResponse(TNetCustomHTTP* AClient) : Client(AClient) {}

TNetHTTPResponse::~TNetHTTPResponse() = default;

std::int32_t TNetHTTPResponse::StatusCode() {
  std::int32_t code = -1;
  // In "HTTP/1.1 404 Not Found" the first blank is at index 8; the rest is "404 Not Found", and
  // cutting it at its next blank leaves "404".
  const std::size_t blank = StatusLine.find(' ');
  if (blank != std::string::npos) {
    std::string rest = Trim(std::string_view(StatusLine).substr(blank + 1));
    // Without a reason phrase there is no second blank, and find then returns npos, which keeps
    // the whole text.
    rest = rest.substr(0, rest.find(' '));
    // A decimal number, perhaps with a sign, and nothing else.
    std::int32_t value = 0;
    // Parsing into a separate variable keeps code at -1 when the text is no number, as with "2x0".
    if (TryStrToDecimal(rest, value, TDecimalSyntax::dsSigned)) {
      code = value;
    }
  }
  FStatusCode = code;
  return code;
}
