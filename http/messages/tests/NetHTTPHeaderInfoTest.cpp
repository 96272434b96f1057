#include "http/messages/NetHTTPHeaderInfo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A scheme object that counts how often one of its kind is freed.
int gFreedSchemes = 0;

class TCountedAuthentication : public TNetAuthentication {
 public:
  ~TCountedAuthentication() override { ++gFreedSchemes; }
  std::string HeaderValue() override { return ""; }
  bool KeepsConnection() const override { return false; }

 protected:
  TNetAuthAction DecideNextAction() override { return TNetAuthAction::aaFail; }
};

// A cookie that reports its destruction.
class TWatchedCookie : public TNetServerCookie {
 public:
  TWatchedCookie(TCollection* ACollection, bool& AFreed)
      : TNetServerCookie(ACollection), FFreed(AFreed) {}
  ~TWatchedCookie() override { FFreed = true; }

 private:
  bool& FFreed;
};

// A stream that reports its destruction.
class TWatchedStream : public TStringStream {
 public:
  explicit TWatchedStream(bool& AFreed) : FFreed(AFreed) {}
  ~TWatchedStream() override { FFreed = true; }

 private:
  bool& FFreed;
};

void ExpectEntityDefaults(const TNetEntityHeaderInfo& AInfo) {
  EXPECT_EQ(AInfo.ContentType, "text/html");
  EXPECT_EQ(AInfo.ContentLength(), -1);
  EXPECT_FALSE(AInfo.ContentLengthKnown);
  EXPECT_EQ(AInfo.Connection, "");
  EXPECT_EQ(AInfo.ContentRangeStart, 0u);
  EXPECT_EQ(AInfo.ContentRangeEnd, 0u);
  EXPECT_EQ(AInfo.Date, 0);
  EXPECT_EQ(AInfo.Expires, 0);
  EXPECT_EQ(AInfo.LastModified, 0);
  EXPECT_TRUE(AInfo.HeaderLines().IsEmpty());
  EXPECT_EQ(AInfo.HeaderLines().FoldWidth, 1024);
  EXPECT_TRUE(AInfo.CustomHeaders().IsEmpty());
  EXPECT_EQ(AInfo.CustomHeaders().FoldWidth, 78);
  // Neither list folds what is set in it; folded lines that arrive are still joined.
  EXPECT_FALSE(AInfo.HeaderLines().FoldOnWrite);
  EXPECT_FALSE(AInfo.CustomHeaders().FoldOnWrite);
  EXPECT_TRUE(AInfo.HeaderLines().JoinFoldedLines);
}

void ExpectRequestDefaults(const TNetRequestHeaderInfo& AInfo) {
  ExpectEntityDefaults(AInfo);
  EXPECT_EQ(AInfo.Accept, "text/html, */*");
  EXPECT_EQ(AInfo.AcceptCharSet, "");
  EXPECT_EQ(AInfo.UserAgent, "Mozilla/3.0 (compatible; Ostrel Library)");
  EXPECT_FALSE(AInfo.BasicAuthentication);
  EXPECT_EQ(AInfo.Authentication, nullptr);
}

TEST(NetHTTPHeaderInfoDefaults, EveryRecordStartsFromItsOwnDefaults) {
  {
    SCOPED_TRACE("entity");
    TNetEntityHeaderInfo info;
    ExpectEntityDefaults(info);
  }
  {
    SCOPED_TRACE("request");
    TNetRequestHeaderInfo info;
    ExpectRequestDefaults(info);
  }
  {
    SCOPED_TRACE("server request");
    TNetHTTPRequestInfo info;
    ExpectRequestDefaults(info);
    EXPECT_TRUE(info.ParamList().IsEmpty());
    EXPECT_EQ(info.PostStream, nullptr);
    EXPECT_EQ(info.Session, nullptr);
    ASSERT_NE(info.Cookies(), nullptr);
    EXPECT_EQ(info.Cookies()->Count(), 0);
  }
  {
    SCOPED_TRACE("client request");
    int client = 0;
    auto* fakeClient = reinterpret_cast<TNetCustomHTTP*>(&client);
    TNetHTTPRequest info(fakeClient);
    ExpectRequestDefaults(info);
    EXPECT_EQ(info.Client, fakeClient);
    EXPECT_EQ(info.RequestURL, "");
    EXPECT_EQ(info.RequestMethod, TNetHTTPMethod::hmHead);
    EXPECT_EQ(info.UploadStream, nullptr);
    EXPECT_EQ(info.ConnectionKind, TNetHTTPConnectionKind::ckDirect);
  }
  {
    SCOPED_TRACE("response");
    TNetResponseHeaderInfo info;
    ExpectEntityDefaults(info);
    EXPECT_EQ(info.Location, "");
    EXPECT_EQ(info.Server, "");
    EXPECT_TRUE(info.WWWAuthenticate().IsEmpty());
    EXPECT_TRUE(info.ProxyAuthenticate().IsEmpty());
  }
  {
    SCOPED_TRACE("client response");
    TNetHTTPResponse info(nullptr);
    ExpectEntityDefaults(info);
    EXPECT_EQ(info.Client, nullptr);
    EXPECT_EQ(info.StatusLine, "");
    EXPECT_FALSE(info.CanKeepAlive);
    EXPECT_EQ(info.BodyStream, nullptr);
    EXPECT_FALSE(info.ContentLengthMalformed);
    EXPECT_EQ(info.StatusVersion, TNetHTTPProtocolVersion::pv1_0);
  }
}

TEST(NetHTTPHeaderInfoDefaults, ServerResponseStartsAsAPlainOK) {
  int connection = 0;
  auto* fakeConnection = reinterpret_cast<TNetTCPConnection*>(&connection);
  TNetHTTPResponseInfo info(fakeConnection);
  EXPECT_EQ(info.PeerConnection(), fakeConnection);
  EXPECT_EQ(info.StatusCode(), 200);
  EXPECT_EQ(info.StatusText, "OK");
  EXPECT_EQ(info.Server, "Ostrel/1.0");
  EXPECT_EQ(info.ServerSoftware, "Ostrel/1.0");
  EXPECT_EQ(info.ContentType, "text/html");
  EXPECT_EQ(info.ContentLength(), -1);
  EXPECT_FALSE(info.ContentLengthKnown);
  EXPECT_EQ(info.Connection, "");  // until the server sets CloseAfterReply
  EXPECT_FALSE(info.CloseAfterReply());
  EXPECT_FALSE(info.HeaderLines().FoldOnWrite);
  EXPECT_FALSE(info.OwnsBodyStream());
  EXPECT_FALSE(info.HeaderWritten);
  EXPECT_EQ(info.BodyStream(), nullptr);
  EXPECT_EQ(info.BodyText, "");
  EXPECT_EQ(info.Realm, "");
}

TEST(NetHTTPHeaderInfoContentLength, WriterSetsKnownAndClearKeepsIt) {
  struct Case {
    std::int32_t value;
    bool known;
  };
  for (const Case& c : {Case{0, true}, Case{-5, false}, Case{42, true}, Case{-1, false}}) {
    SCOPED_TRACE(c.value);
    TNetEntityHeaderInfo info;
    info.SetContentLength(c.value);
    EXPECT_EQ(info.ContentLength(), c.value);
    EXPECT_EQ(info.ContentLengthKnown, c.known);
  }
  TNetEntityHeaderInfo info;
  info.SetContentLength(10);
  info.Clear();
  EXPECT_EQ(info.ContentLength(), -1);
  EXPECT_TRUE(info.ContentLengthKnown);
}

TEST(NetHTTPHeaderInfoClear, ResetsOnlyWhatItOwns) {
  TNetHTTPResponse response(nullptr);
  TNetHTTPRequest request(nullptr);
  for (TNetEntityHeaderInfo* info : std::vector<TNetEntityHeaderInfo*>{&response, &request}) {
    info->Pragma = "no-cache";
    info->CacheControl = "max-age=0";
    info->CustomHeaders().Add("X-Custom: 1");
    info->HeaderLines().Add("Host: h");
    info->Connection = "close";
    info->ContentVersion = "1";
    info->ContentEncoding = "gzip";
    info->ContentLanguage = "ru";
    info->ContentType = "text/plain";
    info->ContentRangeStart = 5;
    info->ContentRangeEnd = 9;
    info->Date = info->Expires = info->LastModified = 45000;
  }
  request.Accept = "a";
  request.AcceptCharSet = "b";
  request.UserAgent = "c";
  request.BasicAuthentication = true;
  request.AcceptEncoding = "gzip";
  request.AcceptLanguage = "ru";
  request.From = "f";
  request.Password = "p";
  request.Referer = "r";
  request.Username = "u";
  request.Host = "h";
  request.ProxyConnection = "keep-alive";
  response.Location = "/x";
  response.Server = "s";
  response.ProxyConnection = "close";
  response.WWWAuthenticate().Add("Basic realm=x");
  response.ProxyAuthenticate().Add("Basic realm=y");

  response.Clear();
  request.Clear();

  for (TNetEntityHeaderInfo* info : std::vector<TNetEntityHeaderInfo*>{&response, &request}) {
    SCOPED_TRACE(info->ClassName());
    EXPECT_EQ(info->Pragma, "no-cache");
    EXPECT_EQ(info->CacheControl, "max-age=0");
    EXPECT_EQ(info->CustomHeaders().Count(), 1);
    EXPECT_TRUE(info->HeaderLines().IsEmpty());
    EXPECT_EQ(info->Connection, "");
    EXPECT_EQ(info->ContentVersion, "");
    EXPECT_EQ(info->ContentEncoding, "");
    EXPECT_EQ(info->ContentLanguage, "");
    EXPECT_EQ(info->ContentType, "text/html");
    EXPECT_EQ(info->ContentRangeStart, 0u);
    EXPECT_EQ(info->ContentRangeEnd, 0u);
    EXPECT_EQ(info->Date, 0);
    EXPECT_EQ(info->Expires, 0);
    EXPECT_EQ(info->LastModified, 0);
  }
  EXPECT_EQ(request.Accept, "text/html, */*");
  EXPECT_EQ(request.AcceptCharSet, "");
  EXPECT_EQ(request.UserAgent, "Mozilla/3.0 (compatible; Ostrel Library)");
  EXPECT_FALSE(request.BasicAuthentication);
  for (const std::string* kept :
       {&request.AcceptEncoding, &request.AcceptLanguage, &request.From, &request.Password,
        &request.Referer, &request.Username, &request.Host, &request.ProxyConnection}) {
    EXPECT_NE(*kept, "");
  }
  EXPECT_EQ(response.Location, "");
  EXPECT_EQ(response.Server, "");
  EXPECT_EQ(response.ProxyConnection, "close");
  EXPECT_TRUE(response.WWWAuthenticate().IsEmpty());
  EXPECT_TRUE(response.ProxyAuthenticate().IsEmpty());
}

TEST(NetHTTPHeaderInfoLists, WritersCopyTheCallersLines) {
  TNetHeaderList mine;
  mine.Add("X-A: 1");
  mine.Add("X-B: 2");
  TNetHTTPResponse info(nullptr);
  info.SetCustomHeaders(mine);
  info.SetWWWAuthenticate(mine);
  info.SetProxyAuthenticate(mine);
  mine.Clear();  // the records kept copies
  EXPECT_EQ(info.CustomHeaders().Count(), 2);
  EXPECT_EQ(info.WWWAuthenticate().Count(), 2);
  EXPECT_EQ(info.ProxyAuthenticate().GetHeader("X-B"), "2");
  // The owned list keeps its own settings.
  EXPECT_EQ(info.CustomHeaders().FoldWidth, 78);
}

TEST(NetHTTPResponseInfoStatus, SetStatusCodeTakesTheReasonPhrase) {
  struct Case {
    std::int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {203, "Non-authoritative Information"},
      {206, "Partial Content"},
      {302, "Moved Temporarily"},
      {305, "Use Proxy"},
      {401, "Unauthorized"},
      {402, "Unknown Response Code"},
      {405, "Method not allowed"},
      {407, "Proxy Authentication Required"},
      {413, "Request Entity To Long"},
      {414, "Request-URI Too Long. 256 Chars max"},
      {415, "Unsupported Media Type"},
      {416, "Unknown Response Code"},
      {500, "Internal Server Error"},
      {504, "Gateway timeout"},
      {505, "HTTP version not supported"},
      {0, "Unknown Response Code"},
      {-1, "Unknown Response Code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    TNetHTTPResponseInfo info(nullptr);
    info.SetStatusCode(c.code);
    EXPECT_EQ(info.StatusCode(), c.code);
    EXPECT_EQ(info.StatusText, c.text);
    EXPECT_FALSE(info.CloseAfterReply());
    EXPECT_EQ(info.Connection, "");
  }
}

TEST(NetHTTPResponseInfoStatus, NotFoundAndCloseAfterReplySetTheConnectionValue) {
  TNetHTTPResponseInfo info(nullptr);
  info.SetStatusCode(404);
  EXPECT_EQ(info.StatusText, "Not Found");
  EXPECT_TRUE(info.CloseAfterReply());
  EXPECT_EQ(info.Connection, "close");

  info.SetCloseAfterReply(false);
  EXPECT_EQ(info.Connection, "keep-alive");
  info.SetCloseAfterReply(true);
  EXPECT_EQ(info.Connection, "close");
}

TEST(NetHTTPResponseStatusCode, ParsesTheStatusLineOnEveryRead) {
  struct Case {
    const char* line;
    std::int32_t code;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found", 404},
      {"HTTP/1.0 200 OK", 200},
      {"HTTP/1.1 200", 200},
      {"HTTP/1.1    301   Moved", 301},
      {"", -1},
      {"HTTP/1.1", -1},
      {"HTTP/1.1 ", -1},
      {"HTTP/1.1 OK", -1},
      {"HTTP/1.1 20x OK", -1},
      {"HTTP/1.1 99999999999 Big", -1},
  };
  TNetHTTPResponse response(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    response.StatusLine = c.line;
    EXPECT_EQ(response.StatusCode(), c.code);
  }
}

TEST(NetHTTPResponseInfoOwnership, TheSetterDecidesWhoFreesTheBodyStream) {
  bool freed = false;
  {
    TNetHTTPResponseInfo info(nullptr);
    auto stream = std::make_unique<TWatchedStream>(freed);
    TStream* raw = stream.get();
    info.SetOwnedBodyStream(std::move(stream));
    EXPECT_EQ(info.BodyStream(), raw);
    EXPECT_TRUE(info.OwnsBodyStream());
  }
  EXPECT_TRUE(freed);

  freed = false;
  TWatchedStream callers(freed);
  {
    TNetHTTPResponseInfo info(nullptr);
    info.SetBodyStream(&callers);
    EXPECT_EQ(info.BodyStream(), &callers);
    EXPECT_FALSE(info.OwnsBodyStream());
  }
  EXPECT_FALSE(freed);

  // Releasing by hand frees it once and forgets it.
  bool freedByHand = false;
  TNetHTTPResponseInfo info(nullptr);
  info.SetOwnedBodyStream(std::make_unique<TWatchedStream>(freedByHand));
  info.ReleaseBodyStream();
  EXPECT_TRUE(freedByHand);
  EXPECT_EQ(info.BodyStream(), nullptr);
  EXPECT_FALSE(info.OwnsBodyStream());

  // A new stream replaces the old one: an owned one is freed, a borrowed one only dropped.
  bool replaced = false;
  info.SetOwnedBodyStream(std::make_unique<TWatchedStream>(replaced));
  info.SetBodyStream(&callers);
  EXPECT_TRUE(replaced);
  EXPECT_FALSE(info.OwnsBodyStream());
  bool last = false;
  info.SetOwnedBodyStream(std::make_unique<TWatchedStream>(last));
  EXPECT_FALSE(freed);  // the caller's stream was only dropped
  EXPECT_TRUE(info.OwnsBodyStream());
}

TEST(NetHTTPRequestInfoOwnership, PostStreamGoesWithTheRecord) {
  bool freed = false;
  {
    TNetHTTPRequestInfo info;
    info.PostStream = std::make_unique<TWatchedStream>(freed);
    info.ParamList().Add("a=1");
  }
  EXPECT_TRUE(freed);
}

TEST(NetHTTPHeaderInfoOwnership, ServerRecordsMakeAndFreeTheirCookies) {
  bool requestCookieFreed = false;
  bool responseCookieFreed = false;
  {
    TNetHTTPRequestInfo request;
    TNetHTTPResponseInfo response(nullptr);
    ASSERT_NE(request.Cookies(), nullptr);
    ASSERT_NE(response.Cookies(), nullptr);
    EXPECT_NE(request.Cookies(), response.Cookies());
    EXPECT_EQ(response.Cookies()->Owner(), &response);
    new TWatchedCookie(request.Cookies(), requestCookieFreed);
    new TWatchedCookie(response.Cookies(), responseCookieFreed);
    EXPECT_FALSE(requestCookieFreed);
    EXPECT_FALSE(responseCookieFreed);
  }
  // Each record freed its collection, and the collection its cookies.
  EXPECT_TRUE(requestCookieFreed);
  EXPECT_TRUE(responseCookieFreed);
}

// Every server record carries its own cookie collection.
TEST(NetServerCookies, ServerRecordsCarryCookies) {
  TNetHTTPRequestInfo request;
  ASSERT_NE(request.Cookies(), nullptr);
  request.Cookies()->AddFromText("a=1");
  EXPECT_EQ(request.Cookies()->Owner(), &request);
  TNetHTTPResponseInfo response(nullptr);
  ASSERT_NE(response.Cookies(), nullptr);
  response.Cookies()->NewServerCookie()->CookieName = "s";
  EXPECT_EQ(response.Cookies()->Count(), 1);
}

TEST(NetHTTPHeaderInfoOwnership, RequestFreesItsAuthentication) {
  gFreedSchemes = 0;
  {
    TNetHTTPRequest request(nullptr);
    request.Authentication = std::make_unique<TCountedAuthentication>();
    request.Clear();  // Clear leaves the scheme object alone
    EXPECT_NE(request.Authentication, nullptr);
  }
  EXPECT_EQ(gFreedSchemes, 1);
}

TEST(NetProxyConnectionInfo, CredentialsGoWhenTheProxyChanges) {
  struct Case {
    const char* name;
    void (*change)(TNetProxyConnectionInfo&);
    bool kept;
  };
  const Case cases[] = {
      {"same port", [](TNetProxyConnectionInfo& p) { p.SetProxyPort(8080); }, true},
      {"other port", [](TNetProxyConnectionInfo& p) { p.SetProxyPort(3128); }, false},
      {"server in other letter case",
       [](TNetProxyConnectionInfo& p) { p.SetProxyServer("PROXY.Example.org"); }, true},
      {"other server", [](TNetProxyConnectionInfo& p) { p.SetProxyServer("other.org"); }, false},
      {"Clear", [](TNetProxyConnectionInfo& p) { p.Clear(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gFreedSchemes = 0;
    TNetProxyConnectionInfo proxy;
    proxy.SetProxyPort(8080);
    proxy.SetProxyServer("proxy.example.org");
    proxy.Authentication = std::make_unique<TCountedAuthentication>();
    c.change(proxy);
    EXPECT_EQ(proxy.Authentication != nullptr, c.kept);
    EXPECT_EQ(gFreedSchemes, c.kept ? 0 : 1);
    proxy.Authentication.reset();
  }
}

TEST(NetProxyConnectionInfo, ClearEmptiesTheSettingsButNotTheFlag) {
  TNetProxyConnectionInfo proxy;
  EXPECT_EQ(proxy.ProxyPort(), 0);
  EXPECT_EQ(proxy.ProxyServer(), "");
  EXPECT_FALSE(proxy.BasicAuthentication);
  proxy.SetProxyPort(8080);
  proxy.SetProxyServer("p");
  proxy.ProxyUsername = "u";
  proxy.ProxyPassword = "pw";
  proxy.BasicAuthentication = true;
  proxy.Clear();
  EXPECT_EQ(proxy.ProxyPort(), 0);
  EXPECT_EQ(proxy.ProxyServer(), "");
  EXPECT_EQ(proxy.ProxyUsername, "");
  EXPECT_EQ(proxy.ProxyPassword, "");
  EXPECT_TRUE(proxy.BasicAuthentication);
}

}  // namespace
