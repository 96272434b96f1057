// Every method a site takes, through the relay: each reaches the target under its own word
// with its body, a HEAD as a HEAD; an unsafe one from another site's page, TRACE, CONNECT and
// a body over the cap are refused before anything is fetched; credentials of any scheme are
// served. A browser on a raw socket asks the assembly's server; a scripted target (or nginx)
// answers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "http/client/tests/ScriptedTarget.h"
#include "relay/assembly/RelayAssembly.h"
#include "relay/assembly/tests/RelayEndToEndSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/ExternalServer.h"

namespace {

using namespace std::chrono_literals;

// The value of the header AName in a message's head; "<none>" when it has none.
std::string HeaderValue(const std::string& AMessage, const std::string& AName) {
  for (const std::string& line : HeadLines(AMessage)) {
    if (line.rfind(AName + ": ", 0) == 0) {
      return line.substr(AName.size() + 2);
    }
  }
  return "<none>";
}

// A browser's request of AMethod for APath, from a page of the relay itself, with the header
// lines AExtra and the framing AFraming (its header lines, the blank line and the body); the
// reply ends with the close.
std::string BrowserRequest(const TRunningRelay& ARelay, const std::string& AMethod,
                           const std::string& APath, const std::string& AFraming,
                           const std::string& AExtra = "") {
  return RawExchange(
      ARelay.Relay.ListeningPort(),
      Closing(AMethod + " " + APath + " HTTP/1.1\r\nHost: " + ARelay.HostHeader() +
              "\r\nOrigin: http://" + ARelay.HostHeader() + "\r\n" + AExtra + AFraming));
}

// A body announced by its length.
std::string Counted(const std::string& ABody, const std::string& AType = "text/plain") {
  return "Content-Type: " + AType + "\r\nContent-Length: " + std::to_string(ABody.size()) +
         "\r\n\r\n" + ABody;
}

// The rows of the relay's log once there are ACount of them (at most 5 s).
std::vector<TRelayLogRow> RowsOf(TRelayAssembly& ARelay, std::size_t ACount) {
  EXPECT_TRUE(Eventually([&] { return ARelay.RequestLog().Rows().size() >= ACount; }, 5s));
  return ARelay.RequestLog().Rows();
}

// Each method goes to the target under its own word with the browser's body (chunks arrive
// there with their length), and the target's answer comes back; the answer to a HEAD is its
// head alone, with the length a GET would get.
TEST(RelayMethods, EachMethodReachesTheTargetWithItsBody) {
  struct TCase {
    const char* Name;
    std::string Method;
    std::string Framing;  // the browser's
    std::string Length;   // the target's Content-Length, "<none>" for none
    std::string Type;     // the target's Content-Type, "<none>" for none
    std::string Body;     // the target's body
  };
  const std::string json = "{\"name\":\"a\xD0\xB4\"}";
  const TCase cases[] = {
      {"GET", "GET", "\r\n", "<none>", "<none>", ""},
      {"HEAD", "HEAD", "\r\n", "<none>", "<none>", ""},
      {"POST of a form", "POST", Counted("a=1&b=2", "application/x-www-form-urlencoded"), "7",
       "application/x-www-form-urlencoded", "a=1&b=2"},
      {"PUT of JSON", "PUT", Counted(json, "application/json"), std::to_string(json.size()),
       "application/json", json},
      {"PUT in chunks", "PUT",
       "Content-Type: text/plain\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "5", "text/plain", "abcde"},
      {"PUT without a body", "PUT", "\r\n", "0", "<none>", ""},
      {"PATCH", "PATCH", Counted("[1,2]", "application/json-patch+json"), "5",
       "application/json-patch+json", "[1,2]"},
      {"DELETE without a body", "DELETE", "\r\n", "<none>", "<none>", ""},
      {"DELETE with a body", "DELETE", Counted("id=7"), "4", "text/plain", "id=7"},
      {"OPTIONS", "OPTIONS", "\r\n", "<none>", "<none>", ""},
      {"OPTIONS with a body", "OPTIONS", Counted("q"), "1", "text/plain", "q"},
  };
  TScriptedTarget target([](const std::string& AHead, int) {
    if (AHead.starts_with("HEAD ")) {
      return TTargetReply{
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\n"};
    }
    return Page("answer");
  });
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::size_t before = target.Requests().size();
    const std::string reply = BrowserRequest(relay, c.Method, "/res/1?v=2", c.Framing);
    EXPECT_EQ(HeadLines(reply)[0], "HTTP/1.1 200 OK") << reply;
    EXPECT_EQ(HeaderValue(reply, "Content-Length"), "6");
    EXPECT_EQ(BodyOf(reply), c.Method == "HEAD" ? "" : "answer");
    const std::vector<std::string> requests = target.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const std::string& sent = requests.back();
    EXPECT_EQ(HeadLines(sent)[0], c.Method + " /res/1?v=2 HTTP/1.1");
    EXPECT_EQ(HeaderValue(sent, "Content-Length"), c.Length);
    EXPECT_EQ(HeaderValue(sent, "Content-Type"), c.Type);
    EXPECT_EQ(HeaderValue(sent, "Transfer-Encoding"), "<none>");
    EXPECT_EQ(target.Bodies().back(), c.Body);
  }
}

// A request of an unsafe method that another site's page sends (its Origin, or its Referer
// alone, names another site) would reach the target with the user's cookies: it gets 403,
// body or none, and the target hears nothing. A safe one (a CORS preflight's OPTIONS) goes on.
TEST(RelayMethods, AnUnsafeMethodFromAnotherSitesPageIsRefused) {
  struct TCase {
    const char* Name;
    std::string Request;  // "$" stands for the relay's host and port
    std::string StatusLine;
  };
  const TCase cases[] = {
      {"PUT with another site's Origin",
       "PUT /r HTTP/1.1\r\nHost: $\r\nOrigin: http://evil.test\r\n" + Counted("x"),
       "HTTP/1.1 403 Forbidden"},
      {"PATCH with another site's Origin",
       "PATCH /r HTTP/1.1\r\nHost: $\r\nOrigin: http://evil.test\r\n" + Counted("x"),
       "HTTP/1.1 403 Forbidden"},
      {"DELETE without a body, another site's Origin",
       "DELETE /r HTTP/1.1\r\nHost: $\r\nOrigin: http://evil.test\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"DELETE with only another site's Referer",
       "DELETE /r HTTP/1.1\r\nHost: $\r\nReferer: http://evil.test/page\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"PUT in chunks from an opaque origin",
       "PUT /r HTTP/1.1\r\nHost: $\r\nOrigin: null\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      // No other page may ask the relay anything, a preflight included.
      {"OPTIONS with another site's Origin",
       "OPTIONS /r HTTP/1.1\r\nHost: $\r\nOrigin: http://evil.test\r\n"
       "Access-Control-Request-Method: PUT\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedTarget target([](const std::string&, int) { return Page("done"); });
    TRunningRelay relay(target.Port());
    ASSERT_TRUE(relay.Start());
    std::string request = c.Request;
    request.replace(request.find('$'), 1, relay.HostHeader());
    const std::string reply = RawExchange(relay.Relay.ListeningPort(), Closing(request));
    EXPECT_EQ(HeadLines(reply)[0], c.StatusLine) << reply;
    const bool refused = c.StatusLine.find("403") != std::string::npos;
    EXPECT_EQ(target.Requests().size(), refused ? 0u : 1u);
    if (refused) {
      const std::vector<TRelayLogRow> rows = RowsOf(relay.Relay, 1);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].Kind, TRelayLogKind::lkRefused);
      EXPECT_EQ(rows[0].Reason, "a request from another site's page");
    }
  }
}

// TRACE would echo the browser's cookies and credentials back to a script, and CONNECT would
// make the relay a tunnel: the server refuses both (405 with the methods it takes, and 501),
// as any method it does not know, before a byte goes to the target; the log says so.
TEST(RelayMethods, TraceConnectAndUnknownMethodsNeverReachTheTarget) {
  struct TCase {
    std::string Request;
    std::string StatusLine;
    std::string Allow;
    std::string Reason;
  };
  const TCase cases[] = {
      {"TRACE / HTTP/1.1\r\nHost: $\r\nCookie: s=1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS", "a method the relay refuses"},
      {"CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "<none>", "a method the relay does not take"},
      {"PROPFIND / HTTP/1.1\r\nHost: $\r\n\r\n", "HTTP/1.1 501 Not Implemented", "<none>",
       "a method the relay does not take"},
  };
  TScriptedTarget target([](const std::string&, int) { return Page("secret"); });
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(c.Request);
    std::string request = c.Request;
    if (const std::size_t at = request.find('$'); at != std::string::npos) {
      request.replace(at, 1, relay.HostHeader());
    }
    const std::string reply = RawExchange(relay.Relay.ListeningPort(), request);
    EXPECT_EQ(HeadLines(reply)[0], c.StatusLine) << reply;
    EXPECT_EQ(HeaderValue(reply, "Allow"), c.Allow);
    EXPECT_EQ(reply.find("s=1"), std::string::npos);
    const std::vector<TRelayLogRow> rows = RowsOf(relay.Relay, i + 1);
    ASSERT_EQ(rows.size(), i + 1);
    EXPECT_EQ(rows.back().Kind, TRelayLogKind::lkRefused);
    EXPECT_EQ(rows.back().Reason, c.Reason);
  }
  EXPECT_EQ(target.Requests().size(), 0u);
}

// The cap of a request body is a setting: at the cap a body goes on, over it the browser gets
// 413 (by its length, or at the chunk that goes over) and the target hears nothing.
TEST(RelayMethods, ABodyOverTheSetCapGets413AndNothingIsFetched) {
  TScriptedTarget target([](const std::string&, int) { return Page("stored"); });
  TRunningRelay relay(target.Port());
  EXPECT_THROW(relay.Relay.SetMaxRequestBodySize(0), ERelayAssemblyError);
  EXPECT_THROW(relay.Relay.SetMaxRequestBodySize(TRelayAssembly::MaxRequestBodyLimit + 1),
               ERelayAssemblyError);
  relay.Relay.SetMaxRequestBodySize(100);
  ASSERT_TRUE(relay.Start());
  EXPECT_EQ(relay.Relay.Server().MaxRequestBodySize, 100);
  const std::string full(100, 'f');
  const std::string over(101, 'o');

  const std::string atCap = BrowserRequest(relay, "PUT", "/f", Counted(full));
  EXPECT_EQ(HeadLines(atCap)[0], "HTTP/1.1 200 OK") << atCap;
  ASSERT_EQ(target.Bodies().size(), 1u);
  EXPECT_EQ(target.Bodies()[0], full);

  for (const std::string& framing :
       {Counted(over), "Transfer-Encoding: chunked\r\n\r\n40\r\n" + over.substr(0, 64) +
                           "\r\n40\r\n" + over.substr(0, 64) + "\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(framing.substr(0, 30));
    const std::string reply = BrowserRequest(relay, "PATCH", "/f", framing);
    EXPECT_EQ(HeadLines(reply)[0], "HTTP/1.1 413 Request Entity To Long") << reply;
  }
  EXPECT_EQ(target.Requests().size(), 1u);
  const std::vector<TRelayLogRow> rows = RowsOf(relay.Relay, 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].Reason, "the request body is too large");
}

// Credentials of a scheme the relay's server does not read (a Bearer token, Digest) or a
// Basic value that does not decode are no reason to drop the browser's connection: the
// request is relayed as any other.
TEST(RelayMethods, ARequestWithAuthorizationOfAnySchemeIsRelayed) {
  TScriptedTarget target([](const std::string&, int) { return Page("private"); });
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());
  for (const std::string value :
       {"Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig-_=", "Digest username=\"u\", nonce=\"n\"", "Basic %%%",
        "Basic dXNlcjpwYXNz"}) {
    SCOPED_TRACE(value);
    const std::size_t before = target.Requests().size();
    const std::string reply =
        BrowserRequest(relay, "GET", "/api/me", "\r\n", "Authorization: " + value + "\r\n");
    EXPECT_EQ(HeadLines(reply)[0], "HTTP/1.1 200 OK") << reply;
    EXPECT_EQ(BodyOf(reply), "private");
    ASSERT_EQ(target.Requests().size(), before + 1);
    // The credentials reach the target as the browser sent them; the relay uses none.
    EXPECT_NE(target.Requests().back().find("\r\nAuthorization: " + value + "\r\n"),
              std::string::npos)
        << target.Requests().back();
  }
}

// Against nginx: a HEAD of a file gets its head with the file's length and no body, an
// OPTIONS goes with a body or without one, and the file itself follows as it is. (A page
// whose links the relay rewrites has no length, to a GET or a HEAD alike.)
TEST(RelayMethods, HeadAndOptionsThroughTheRelayToNginx) {
  TTempDir dir;
  const std::string page(std::size_t{3000}, 'p');
  dir.WriteFile("www/notes.txt", page);
  TNginxServer nginx(dir, dir.Path() + "/www", R"(
    location = /echo { return 200 "$request_method length=$http_content_length"; }
  )");
  ASSERT_TRUE(nginx.Started());
  TRunningRelay relay(nginx.Port());
  ASSERT_TRUE(relay.Start());

  const std::string head = BrowserRequest(relay, "HEAD", "/notes.txt", "\r\n");
  EXPECT_EQ(HeadLines(head)[0], "HTTP/1.1 200 OK") << head;
  EXPECT_EQ(HeaderValue(head, "Content-Length"), "3000");
  EXPECT_EQ(BodyOf(head), "");

  EXPECT_EQ(BodyOf(BrowserRequest(relay, "OPTIONS", "/echo", "\r\n")), "OPTIONS length=");
  EXPECT_EQ(BodyOf(BrowserRequest(relay, "OPTIONS", "/echo", Counted("abc"))), "OPTIONS length=3");
  EXPECT_EQ(BodyOf(BrowserRequest(relay, "GET", "/notes.txt", "\r\n")), page);
}

}  // namespace
