// The mapping between the typed fields of the message records and their raw header lines:
// ParseHeaders reads the fields from HeaderLines after a message was read, ComposeHeaders
// rebuilds HeaderLines from the fields before a message is written, and AssignTo copies
// one record into another. Header names are written exactly as below (note the lower-case
// "c" of "Cache-control"); look-ups ignore letter case.

#include <cstdint>
#include <limits>
#include <string>

#include "http/messages/NetAuthentication.h"
#include "http/messages/NetHTTPHeaderInfo.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "util/NetGlobal.h"

namespace {

// A date header as local time. An absent or empty header, or a text that is no date, gives 0
// (no date): never the local offset alone, which would compose as a date in 1899.
TDateTime DateFromText(const std::string& AText) {
  std::string text = AText;
  if (ParseInternetDate(text) == 0) {
    return 0;
  }
  return InternetDateToLocal(AText);
}

// Expires: a number of seconds from now, or (when it is not a number, or exactly -1) a date.
// Any number of seconds is taken, so a malformed lifetime never fails the message: one of a
// day or more lies that far ahead, and a negative one lies in the past (already expired).
// The seconds count from the moment the head is read; a date is parsed when first read.
void SetExpiresFromText(TNetHeaderDate& VExpires, std::string AText) {
  std::int64_t seconds = 0;
  if (!TryStrToInt64(AText, seconds) || seconds == -1) {
    VExpires.SetText(std::move(AText));
    return;
  }
  VExpires = Now() + static_cast<double>(seconds) / kSecsPerDay;
}

// A range bound in a "Range" header: 0 when it is not a number. A bound is decimal digits
// (leading blanks allowed): a sign or a hexadecimal prefix makes no number, and neither
// does a value beyond 32 bits, which the field could hold only wrapped.
std::uint32_t LenientRangeBound(const std::string& AText) {
  std::int64_t value = 0;
  const std::size_t digits = AText.find_first_not_of(' ');
  if (digits == std::string::npos ||
      !TryStrToDecimal(std::string_view(AText).substr(digits), value) ||
      value > std::numeric_limits<std::uint32_t>::max()) {
    return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// A bound of a "Content-Range" header: plain decimal digits within 32 bits unsigned.
bool TryContentRangeBound(const std::string& AText, std::uint32_t& VValue) {
  std::int64_t value = 0;
  if (!TryStrToDecimal(AText, value) || value > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  VValue = static_cast<std::uint32_t>(value);
  return true;
}

// Content-Length: every header of that name must be plain decimal digits up to 2^63-1, and
// all of them the same number. VMalformed tells a header that is there but is no length
// (a sign, a prefix, a list, a value too large, two lengths that differ) from no header.
std::int64_t ContentLengthFrom(const TNetHeaderList& ALines, bool& VMalformed) {
  TStringList values;
  ALines.ExtractValues("Content-Length", &values);
  std::int64_t length = -1;
  VMalformed = false;
  for (const std::string& text : values.Lines()) {
    std::int64_t value = 0;
    if (!TryStrToDecimal(Trim(text), value) || (length >= 0 && value != length)) {
      VMalformed = true;
      return -1;
    }
    length = value;
  }
  return length;
}

// Sets a header that the record composes. A line of that name that was already there (a
// custom one) is replaced whole: continuation lines of its old value go with it.
void PutHeader(TNetHeaderList& AHeaders, const char* AName, const std::string& AValue) {
  const std::int32_t at = AHeaders.IndexOfHeader(AName);
  if (at >= 0) {
    AHeaders.DeleteContinuations(at);
  }
  AHeaders.SetHeader(AName, AValue);
}

void SetWhenNotEmpty(TNetHeaderList& AHeaders, const char* AName, const std::string& AValue) {
  if (!AValue.empty()) {
    PutHeader(AHeaders, AName, AValue);
  }
}

// The credentials header of a request or of its proxy: the held scheme object's value, or,
// with BasicAuthentication, that of a Basic scheme made (and kept) for the given user.
void SetCredentialsHeader(TNetHeaderList& AHeaders, const char* AName,
                          std::unique_ptr<TNetAuthentication>& VAuthentication,
                          bool ABasicAuthentication, const std::string& AUsername,
                          const std::string& APassword) {
  if (!VAuthentication) {
    if (!ABasicAuthentication) {
      return;
    }
    VAuthentication = std::make_unique<TNetBasicAuthentication>();
    VAuthentication->Values().SetHeader("Username", AUsername);
    VAuthentication->Values().SetHeader("Password", APassword);
  }
  SetWhenNotEmpty(AHeaders, AName, VAuthentication->HeaderValue());
}

}  // namespace

TDateTime TNetHeaderDate::Parsed(const std::string& AText) {
  return DateFromText(AText);
}

// ---------------------------------------------------------------------------------
// ParseHeaders

void TNetEntityHeaderInfo::ParseHeaders() {
  const TNetHeaderList& lines = HeaderLines();
  Connection = lines.GetHeader("Connection");
  ContentVersion = lines.GetHeader("Content-Version");
  ContentEncoding = lines.GetHeader("Content-Encoding");
  ContentLanguage = lines.GetHeader("Content-Language");
  ContentType = lines.GetHeader("Content-Type");
  SetContentLength(ContentLengthFrom(lines, ContentLengthMalformed));
  Date.SetText(lines.GetHeader("Date"));
  LastModified.SetText(lines.GetHeader("Last-Modified"));
  SetExpiresFromText(Expires, lines.GetHeader("Expires"));
  Pragma = lines.GetHeader("Pragma");
  // "Cache-control" is not read.
}

void TNetRequestHeaderInfo::ParseHeaders() {
  const TNetHeaderList& lines = HeaderLines();
  Accept = lines.GetHeader("Accept");
  AcceptCharSet = lines.GetHeader("Accept-Charset");
  AcceptEncoding = lines.GetHeader("Accept-Encoding");
  AcceptLanguage = lines.GetHeader("Accept-Language");
  Host = lines.GetHeader("Host");
  From = lines.GetHeader("From");
  Referer = lines.GetHeader("Referer");
  UserAgent = lines.GetHeader("User-Agent");
  // "bytes=100-200"; either bound may be missing. Without the header both fields stay.
  std::string range = lines.GetHeader("Range");
  if (!range.empty()) {
    CutToken(range, "=");
    ContentRangeStart = LenientRangeBound(CutToken(range, "-"));
    ContentRangeEnd = LenientRangeBound(CutToken(range, " "));
  }
  TNetEntityHeaderInfo::ParseHeaders();
}

void TNetResponseHeaderInfo::ParseHeaders() {
  const TNetHeaderList& lines = HeaderLines();
  Location = lines.GetHeader("Location");
  Server = lines.GetHeader("Server");
  ProxyConnection = lines.GetHeader("Proxy-Connection");
  // "bytes 0-499/1234". A value without both bounds ("bytes */1234" of an unsatisfiable
  // range) or with bounds that are no numbers leaves both fields 0: it never fails the
  // message.
  std::string range = lines.GetHeader("Content-Range");
  if (!range.empty()) {
    CutToken(range, " ");
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    const bool valid = TryContentRangeBound(Trim(CutToken(range, "-")), start) &&
                       TryContentRangeBound(Trim(CutToken(range, "/")), end);
    ContentRangeStart = valid ? start : 0;
    ContentRangeEnd = valid ? end : 0;
  }
  WWWAuthenticate().Clear();
  lines.ExtractValues("WWW-Authenticate", &WWWAuthenticate());
  ProxyAuthenticate().Clear();
  lines.ExtractValues("Proxy-Authenticate", &ProxyAuthenticate());
  TNetEntityHeaderInfo::ParseHeaders();
}

// ---------------------------------------------------------------------------------
// ComposeHeaders

void TNetEntityHeaderInfo::ComposeHeaders() {
  TNetHeaderList& lines = HeaderLines();
  lines.Clear();
  SetWhenNotEmpty(lines, "Connection", Connection);
  SetWhenNotEmpty(lines, "Content-Version", ContentVersion);
  SetWhenNotEmpty(lines, "Content-Encoding", ContentEncoding);
  SetWhenNotEmpty(lines, "Content-Language", ContentLanguage);
  SetWhenNotEmpty(lines, "Content-Type", ContentType);
  if (ContentLength() >= 0) {
    PutHeader(lines, "Content-Length", IntToStr(ContentLength()));
  }
  SetWhenNotEmpty(lines, "Cache-control", CacheControl);
  if (Date > 0) {
    PutHeader(lines, "Date", FormatInternetDate(Date, false));
  }
  if (Expires > 0) {
    PutHeader(lines, "Expires", FormatInternetDate(Expires, false));
  }
  SetWhenNotEmpty(lines, "Pragma", Pragma);
  // The custom lines go in as they are, continuation lines included: each stays one line
  // (a line break inside it is no new header; the wire form writes it as a blank).
  lines.AddStrings(CustomHeaders());
}

void TNetRequestHeaderInfo::ComposeHeaders() {
  TNetEntityHeaderInfo::ComposeHeaders();
  // Each of these replaces a custom header of the same name in place.
  TNetHeaderList& lines = HeaderLines();
  SetWhenNotEmpty(lines, "Proxy-Connection", ProxyConnection);
  SetWhenNotEmpty(lines, "Host", Host);
  SetWhenNotEmpty(lines, "Accept", Accept);
  SetWhenNotEmpty(lines, "Accept-Charset", AcceptCharSet);
  SetWhenNotEmpty(lines, "Accept-Encoding", AcceptEncoding);
  SetWhenNotEmpty(lines, "Accept-Language", AcceptLanguage);
  SetWhenNotEmpty(lines, "From", From);
  SetWhenNotEmpty(lines, "Referer", Referer);
  SetWhenNotEmpty(lines, "User-Agent", UserAgent);
  if (LastModified > 0) {
    PutHeader(lines, "If-Modified-Since", FormatInternetDate(LastModified, false));
  }
  if (ContentRangeStart != 0 || ContentRangeEnd != 0) {
    std::string range = "bytes=" + std::to_string(ContentRangeStart) + "-";
    if (ContentRangeEnd != 0) {
      range += std::to_string(ContentRangeEnd);
    }
    PutHeader(lines, "Range", range);
  }
  // The password goes out only inside this encoded value.
  SetCredentialsHeader(lines, "Authorization", Authentication, BasicAuthentication, Username,
                       Password);
}

void TNetProxyConnectionInfo::ComposeProxyHeaders(TNetHeaderList& Headers) {
  SetCredentialsHeader(Headers, "Proxy-Authorization", Authentication, BasicAuthentication,
                       ProxyUsername, ProxyPassword);
}

void TNetHTTPResponseInfo::ComposeHeaders() {
  TNetResponseHeaderInfo::ComposeHeaders();
  TNetHeaderList& lines = HeaderLines();
  SetWhenNotEmpty(lines, "Server", Server);
  SetWhenNotEmpty(lines, "Content-Type", ContentType);
  SetWhenNotEmpty(lines, "Location", Location);
  if (ContentLength() >= 0) {
    PutHeader(lines, "Content-Length", IntToStr(ContentLength()));
  }
  if (LastModified > 0) {
    PutHeader(lines, "Last-Modified", FormatInternetDate(LastModified, false));
  }
  if (!Realm.empty()) {
    SetStatusCode(401);
    PutHeader(lines, "WWW-Authenticate", "Basic realm=\"" + Realm + "\"");
    BodyText =
        "<HTML><BODY><B>" + IntToStr(StatusCode()) + " " + "Unauthorized" + "</B></BODY></HTML>";
  }
}

// ---------------------------------------------------------------------------------
// Copying

void TNetEntityHeaderInfo::AssignTo(TPersistent* Dest) const {
  auto* dest = dynamic_cast<TNetEntityHeaderInfo*>(Dest);
  if (dest == nullptr) {
    TPersistent::AssignTo(Dest);
    return;
  }
  dest->HeaderLines().Assign(HeaderLines());
  dest->ContentEncoding = ContentEncoding;
  dest->ContentLanguage = ContentLanguage;
  dest->FContentLength = FContentLength;  // the field only: ContentLengthKnown stays
  dest->ContentRangeEnd = ContentRangeEnd;
  dest->ContentRangeStart = ContentRangeStart;
  dest->ContentType = ContentType;
  dest->ContentVersion = ContentVersion;
  dest->Date = Date;
  dest->Expires = Expires;
  dest->LastModified = LastModified;
}

void TNetRequestHeaderInfo::AssignTo(TPersistent* Dest) const {
  auto* dest = dynamic_cast<TNetRequestHeaderInfo*>(Dest);
  if (dest == nullptr) {
    TNetEntityHeaderInfo::AssignTo(Dest);
    return;
  }
  // Between two requests only the request fields are copied.
  dest->Accept = Accept;
  dest->AcceptCharSet = AcceptCharSet;
  dest->AcceptEncoding = AcceptEncoding;
  dest->AcceptLanguage = AcceptLanguage;
  dest->From = From;
  dest->Password = Password;
  dest->Referer = Referer;
  dest->UserAgent = UserAgent;
  dest->Username = Username;
  dest->BasicAuthentication = BasicAuthentication;
}

void TNetProxyConnectionInfo::AssignTo(TPersistent* Dest) const {
  auto* dest = dynamic_cast<TNetProxyConnectionInfo*>(Dest);
  if (dest == nullptr) {
    TPersistent::AssignTo(Dest);
    return;
  }
  // The fields themselves: the authentication object is neither copied nor freed.
  dest->ProxyPassword = ProxyPassword;
  dest->FProxyPort = FProxyPort;
  dest->FProxyServer = FProxyServer;
  dest->ProxyUsername = ProxyUsername;
  dest->BasicAuthentication = BasicAuthentication;
}
