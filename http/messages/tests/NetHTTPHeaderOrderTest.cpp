// The order of the lines that ComposeHeaders writes, for every record class, with every
// field that it writes set.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/messages/NetHTTPHeaderInfo.h"

namespace {

void FillEntity(TNetEntityHeaderInfo& AInfo) {
  AInfo.Pragma = "no-cache";
  AInfo.CacheControl = "no-store";
  AInfo.SetContentLength(7);
  AInfo.ContentType = "text/plain";
  AInfo.ContentLanguage = "ru";
  AInfo.ContentEncoding = "gzip";
  AInfo.ContentVersion = "1";
  AInfo.Connection = "close";
  AInfo.CustomHeaders().Add("X-Custom: c");
}

void FillRequest(TNetRequestHeaderInfo& AInfo) {
  FillEntity(AInfo);
  // The flag and the two credentials give one line: "u:p" in Base64 is "dTpw", so the record
  // writes "Authorization: Basic dTpw".
  AInfo.BasicAuthentication = true;
  AInfo.Username = "u";
  AInfo.Password = "p";
  // The two ends are joined into one line, "Range: bytes=1-9".
  AInfo.ContentRangeEnd = 9;
  AInfo.ContentRangeStart = 1;
  AInfo.UserAgent = "ua";
  AInfo.Referer = "r";
  AInfo.From = "f";
  AInfo.AcceptLanguage = "al";
  AInfo.AcceptEncoding = "ae";
  AInfo.AcceptCharSet = "ac";
  AInfo.Accept = "a";
  AInfo.Host = "h";
  AInfo.ProxyConnection = "pc";
}

void FillResponse(TNetResponseHeaderInfo& AInfo) {
  FillEntity(AInfo);
  AInfo.Location = "/l";  // written only by the server's reply
  // Like Location, this line is expected only from the server's reply. The two other response
  // records are filled the same way and must give the entity lines alone.
  AInfo.Server = "s";
}

// The block that opens the expected output in every case of the table. The custom header closes
// this block, so the lines that a derived record adds come after "X-Custom: c" and not before it.
const std::vector<std::string> kEntityLines = {
    "Connection: close",       "Content-Version: 1",       "Content-Encoding: gzip",
    "Content-Language: ru",    "Content-Type: text/plain", "Content-Length: 7",
    "Cache-control: no-store", "Pragma: no-cache",         "X-Custom: c"};

// AFirst is taken by value, so the insertion grows a copy and the shared constants stay as they
// are for the next case.
std::vector<std::string> Plus(std::vector<std::string> AFirst,
                              const std::vector<std::string>& AThen) {
  AFirst.insert(AFirst.end(), AThen.begin(), AThen.end());
  return AFirst;
}

const std::vector<std::string> kRequestLines = {"Proxy-Connection: pc",
                                                "Host: h",
                                                "Accept: a",
                                                "Accept-Charset: ac",
                                                "Accept-Encoding: ae",
                                                "Accept-Language: al",
                                                "From: f",
                                                "Referer: r",
                                                "User-Agent: ua",
                                                "Range: bytes=1-9",
                                                "Authorization: Basic dTpw"};

// Each record is composed through a pointer to the base class, as a caller that knows only the
// entity type would do it. The extra lines of a derived record can appear only if that call
// reaches the derived class's own code.
TEST(NetHTTPHeaderCompose, EveryRecordClassWritesItsHeadersInOrder) {
  struct Case {
    const char* name;
    // A factory and not a ready object, because the records differ in type and in constructor
    // arguments. The unique_ptr to the derived class converts to one to the base when the function
    // returns.
    std::function<std::unique_ptr<TNetEntityHeaderInfo>()> make;
    std::vector<std::string> lines;
  };
  const Case kCases[] = {
      {"entity",
       [] {
         auto info = std::make_unique<TNetEntityHeaderInfo>();
         FillEntity(*info);
         return info;
       },
       kEntityLines},
      {"request",
       [] {
         auto info = std::make_unique<TNetRequestHeaderInfo>();
         FillRequest(*info);
         return info;
       },
       Plus(kEntityLines, kRequestLines)},
      {"server's request",
       [] {
         auto info = std::make_unique<TNetHTTPRequestInfo>();
         FillRequest(*info);
         return info;
       },
       Plus(kEntityLines, kRequestLines)},
      {"client's request",
       [] {
         auto info = std::make_unique<TNetHTTPRequest>(nullptr);
         FillRequest(*info);
         return info;
       },
       Plus(kEntityLines, kRequestLines)},
      {"response",
       [] {
         auto info = std::make_unique<TNetResponseHeaderInfo>();
         FillResponse(*info);
         return info;
       },
       kEntityLines},
      {"client's response",
       [] {
         auto info = std::make_unique<TNetHTTPResponse>(nullptr);
         FillResponse(*info);
         return info;
       },
       kEntityLines},
      {"server's reply",
       [] {
         auto info = std::make_unique<TNetHTTPResponseInfo>(nullptr);
         FillResponse(*info);
         // The closing flag is set to agree with the "Connection: close" that FillEntity stored.
         // The reply then adds Server before Location, the reverse of the order in which
         // FillResponse sets them.
         info->SetCloseAfterReply(true);
         return info;
       },
       Plus(kEntityLines, {"Server: s", "Location: /l"})},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<TNetEntityHeaderInfo> info = tc.make();
    info->ComposeHeaders();
    // Compares the complete vector, so a missing, additional or swapped line fails, and the trace
    // names the record.
    EXPECT_EQ(info->HeaderLines().Lines(), tc.lines);
  }
}

// The relayed request of a browser's GET with Host, Accept, Accept-Language and
// Accept-Encoding, as the relay fills the client's request.
TEST(NetHTTPHeaderCompose, RelayedRequestOrder) {
  // The test never sets ContentType, yet "Content-Type: text/html" is expected as the first line,
  // so the client's request brings that value itself.
  TNetHTTPRequest request(nullptr);
  request.Host = "target.example";
  request.Accept = "text/html";
  // An empty field writes no line at all: neither Accept-Charset nor Referer is in the expected
  // list.
  request.AcceptCharSet = "";
  request.AcceptEncoding = "gzip";
  request.AcceptLanguage = "ru";
  request.Referer = "";
  request.UserAgent = "Mozilla/5.0 (X11; FreeBSD i686) Firefox/3.6";
  request.ComposeHeaders();
  EXPECT_EQ(
      request.HeaderLines().Lines(),
      (std::vector<std::string>{"Content-Type: text/html", "Host: target.example",
                                "Accept: text/html", "Accept-Encoding: gzip", "Accept-Language: ru",
                                "User-Agent: Mozilla/5.0 (X11; FreeBSD i686) Firefox/3.6"}));
}

}  // namespace
