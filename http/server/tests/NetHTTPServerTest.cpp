// The request loop of the HTTP server on real loopback connections: what a request becomes
// in the request record, what the client receives, when the connection closes, and what
// the server reports.

#include "http/server/NetHTTPServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/cookies/NetCookie.h"
#include "http/server/tests/HTTPServerTestSupport.h"
#include "platform/SysUtils.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::string_literals;

// What the handler saw of the last request. Guarded by Lock.
struct TSeenRequest {
  // The handler fills the record while the test's own thread reads it, so both sides take this
  // lock.
  std::mutex Lock;
  std::string Command, RequestPath, Version, QueryText, FormText, ParamText, Host, Raw;
  std::string AuthUserName, AuthUserPassword, Authorization;
  bool AuthPresent = false;
  // Starts at -2 because -1 is a real answer: a request with neither a length nor chunks reports
  // -1. A record still at -2 was never filled.
  std::int64_t ContentLength = -2;
  std::vector<std::string> Params, Cookies;
  std::int32_t Count = 0;

  // Copies the values out of the request instead of keeping a pointer to it, so a test can look at
  // them after the handler has returned. Each call overwrites what the last request left, except
  // Count, which adds up over all requests.
  void Take(const TNetHTTPRequestInfo& R) {
    std::scoped_lock lock(Lock);
    Command = R.Command;
    RequestPath = R.RequestPath;
    Version = R.Version;
    QueryText = R.QueryText;
    FormText = R.FormText;
    ParamText = R.ParamText;
    Host = R.Host;
    Raw = R.RawHTTPCommand;
    AuthPresent = R.AuthPresent;
    AuthUserName = R.AuthUserName;
    AuthUserPassword = R.AuthUserPassword;
    // The header as it came, next to the user name and password read from it. With a Bearer token,
    // for example, both of those are empty while this still holds the whole value.
    Authorization = R.HeaderLines().GetHeader("Authorization");
    ContentLength = R.ContentLength();
    Params = R.ParamList().Lines();
    // The other fields are assigned, but the cookies are appended one by one, so without this the
    // cookies of earlier requests would stay in the list.
    Cookies.clear();
    // The null test stands in the loop condition, before Count() is called, so a request without a
    // cookie list leaves Cookies empty.
    for (std::int32_t i = 0; R.Cookies() != nullptr && i < R.Cookies()->Count(); ++i) {
      Cookies.push_back(R.Cookies()->CookieAt(i)->CookieName + "=" +
                        R.Cookies()->CookieAt(i)->Value);
    }
    // Lets a test tell a refused request from a served one: a refusal leaves the number as it was.
    // It changes under the same lock as the fields, so a reader never sees a new count with old
    // values.
    ++Count;
  }
};

// A server whose OnCommandGet records the request and answers "ok".
void RecordingServer(TNetHTTPServer& AServer, TSeenRequest& ASeen) {
  // The event holds a reference to ASeen, so the record has to outlive the server. The tests
  // declare it before the server, and locals are destroyed in reverse order.
  AServer.OnCommandGet = [&ASeen](TNetPeerThread*, TNetHTTPRequestInfo* R,
                                  TNetHTTPResponseInfo* S) {
    // Recorded before the body is set and the handler returns, so a client that has read the "ok"
    // finds its own request in the record.
    ASeen.Take(*R);
    S->BodyText = "ok";
  };
}

// A row of the parsing table: the raw bytes to send and the expectations to run on the record once
// the reply has come.
struct ParseCase {
  const char* name;
  std::string request;
  std::function<void(TSeenRequest&)> check;
};

// An HTTP/1.1 request names its host in exactly one Host line that is not empty: without
// one, with an empty one or with two it gets 400 and the handler never sees it; HTTP/1.0 may
// leave it out.
TEST(NetHTTPServerRequest, AnHTTP11RequestNeedsExactlyOneHost) {
  // Served says both what the client gets (200 or 400) and whether the handler's count goes up by
  // one.
  struct TCase {
    const char* Name;
    std::string Request;
    bool Served;
  };
  // The absolute form without a Host line is refused on HTTP/1.1 although its target names a host:
  // the line itself is required.
  const TCase cases[] = {
      {"HTTP/1.1 with a Host", "GET /a HTTP/1.1\r\nHost: example.org\r\n\r\n", true},
      {"HTTP/1.1 without Host", "GET /a HTTP/1.1\r\n\r\n", false},
      {"HTTP/1.1 with an empty Host", "GET /a HTTP/1.1\r\nHost: \r\n\r\n", false},
      {"HTTP/1.1 with two Host lines",
       "GET /a HTTP/1.1\r\nHost: example.org\r\nHost: other.org\r\n\r\n", false},
      {"HTTP/1.1 in absolute form without Host", "GET http://example.org/a HTTP/1.1\r\n\r\n",
       false},
      {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", true},
  };
  TSeenRequest seen;
  TTestHTTPServer server([&](TNetHTTPServer& S) { RecordingServer(S, seen); });
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A lambda called on the spot, so that the lock is released before the request goes out. Held
    // any longer, it would block the handler in Take, and the reply would not come.
    const std::int32_t before = [&] {
      std::scoped_lock lock(seen.Lock);
      return seen.Count;
    }();
    // Each case needs a connection of its own, because this server does not keep connections
    // alive.
    TRawLoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(c.Request));
    const std::string reply = client.ReadResponse();
    // The first 12 characters are the version and the status code. The reply says HTTP/1.1 to an
    // HTTP/1.0 request as well.
    EXPECT_EQ(reply.substr(0, 12), c.Served ? "HTTP/1.1 200" : "HTTP/1.1 400") << reply;
    std::scoped_lock lock(seen.Lock);
    // The record is shared by all cases, so the count is compared with its value before this
    // request, not with a fixed number.
    EXPECT_EQ(seen.Count, before + (c.Served ? 1 : 0));
  }
}

// Sends each row on a fresh connection, waits for the reply and then checks the record. Every row
// must get 200, including those whose credentials cannot be read, since a refused request would
// leave the values of the row before in the record.
TEST(NetHTTPServerRequest, FillsTheRequestRecord) {
  const ParseCase cases[] = {
      {"an encoded blank inside the target", "GET /a%20b HTTP/1.1\r\nHost: t\r\n\r\n",
       [](TSeenRequest& S) {
         // The escape is decoded in RequestPath only: "/a%20b" becomes "/a b", while the raw
         // request line keeps "%20".
         EXPECT_EQ(S.Command, "GET");
         EXPECT_EQ(S.RequestPath, "/a b");
         EXPECT_EQ(S.Version, "HTTP/1.1");
         EXPECT_EQ(S.Raw, "GET /a%20b HTTP/1.1");
       }},
      {"method word in upper case", "get /x HTTP/1.0\r\n\r\n",
       [](TSeenRequest& S) {
         // The method arrives as "get" and is recorded in upper case. The request has no Host
         // line, which HTTP/1.0 allows.
         EXPECT_EQ(S.Command, "GET");
         EXPECT_EQ(S.Version, "HTTP/1.0");
       }},
      {"form body",
       "POST /f HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 9\r\n\r\na=1&b=%41",
       [](TSeenRequest& S) {
         // Only Params is decoded: %41 is the letter A, so the second entry reads "b=A". FormText
         // and ParamText keep the nine bytes as they were sent, and QueryText stays empty because
         // the target has no question mark.
         EXPECT_EQ(S.Params, (std::vector<std::string>{"a=1", "b=A"}));
         EXPECT_EQ(S.FormText, "a=1&b=%41");
         EXPECT_EQ(S.ParamText, "a=1&b=%41");
         EXPECT_EQ(S.QueryText, "");
       }},
      {"form body with a charset: only the query is decoded",
       "POST /f HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded; "
       "charset=utf-8\r\n"
       "Content-Length: 9\r\n\r\na=1&b=%41",
       [](TSeenRequest& S) {
         // With a charset after the media type the body is not split into parameters. This target
         // has no query either, so nothing is left for Params, but a handler can still read the
         // body from FormText.
         EXPECT_TRUE(S.Params.empty());
         EXPECT_EQ(S.FormText, "a=1&b=%41");
       }},
      {"query", "GET /p?x=1&y=%32 HTTP/1.1\r\nHost: t\r\n\r\n",
       [](TSeenRequest& S) {
         // The question mark belongs to neither part. QueryText stays encoded, while Params has
         // %32 turned into "2".
         EXPECT_EQ(S.QueryText, "x=1&y=%32");
         EXPECT_EQ(S.RequestPath, "/p");
         EXPECT_EQ(S.Params, (std::vector<std::string>{"x=1", "y=2"}));
       }},
      {"body and query joined by CR LF",
       "POST /p?q=2 HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 3\r\n\r\nb=1",
       [](TSeenRequest& S) {
         // The body comes first, then CR LF, then the query. Parameters are split at "&" and there
         // is none here, so both pairs end up in a single entry with the line break inside it. A
         // handler that looks up "q" by name has to reckon with that.
         EXPECT_EQ(S.ParamText, "b=1\r\nq=2");
         EXPECT_EQ(S.Params, (std::vector<std::string>{"b=1\r\nq=2"}));
       }},
      {"escaped path", "GET /a%20b/c%2Fd HTTP/1.1\r\nHost: t\r\n\r\n",
       [](TSeenRequest& S) { EXPECT_EQ(S.RequestPath, "/a b/c/d"); }},
      {"asterisk", "GET * HTTP/1.1\r\nHost: t\r\n\r\n",
       [](TSeenRequest& S) { EXPECT_EQ(S.RequestPath, "*"); }},
      {"absolute form without Host (HTTP/1.0)",
       "GET http://example.org:81/d/x.htm?q=1 HTTP/1.0\r\n\r\n",
       [](TSeenRequest& S) {
         // With no Host line, the host is taken from the target, without its port 81. Path and
         // query are cut from the same target, so the handler sees them as if the short form had
         // been sent.
         EXPECT_EQ(S.Host, "example.org");
         EXPECT_EQ(S.RequestPath, "/d/x.htm");
         EXPECT_EQ(S.QueryText, "q=1");
       }},
      {"absolute form keeps a Host header",
       "GET http://example.org/ HTTP/1.1\r\nHost: other.org\r\n\r\n",
       [](TSeenRequest& S) { EXPECT_EQ(S.Host, "other.org"); }},
      {"Basic credentials with a colon in the password",
       "GET / HTTP/1.1\r\nHost: t\r\nAuthorization: basic dXNlcjpwYTpzcw==\r\n\r\n",
       [](TSeenRequest& S) {
         // The credentials are split at the first colon only, so "user:pa:ss" gives the name
         // "user" and the password "pa:ss". The scheme is matched in any case: this request writes
         // "basic".
         EXPECT_TRUE(S.AuthPresent);
         EXPECT_EQ(S.AuthUserName, "user");
         EXPECT_EQ(S.AuthUserPassword, "pa:ss");
       }},
      {"Basic credentials without a colon",
       "GET / HTTP/1.1\r\nHost: t\r\nAuthorization: Basic dXNlcg==\r\n\r\n",
       [](TSeenRequest& S) {
         // Without a colon the whole text is the name and the password is empty.
         EXPECT_EQ(S.AuthUserName, "user");
         EXPECT_EQ(S.AuthUserPassword, "");
       }},
      // Credentials the server cannot read are none of its business: the request is served,
      // and the header goes on to the handler as it came.
      {"a Bearer token: no credentials, the header kept",
       "GET / HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer eyJhbGciOi.J9x_-=\r\n\r\n",
       [](TSeenRequest& S) {
         // AuthPresent means that the request has an Authorization header, not that a name and
         // password were read from it. A handler must not take it as a login.
         EXPECT_TRUE(S.AuthPresent);
         EXPECT_EQ(S.AuthUserName, "");
         EXPECT_EQ(S.AuthUserPassword, "");
         EXPECT_EQ(S.Authorization, "Bearer eyJhbGciOi.J9x_-=");
       }},
      {"a Basic value that is no Base64: no credentials, the header kept",
       "GET / HTTP/1.1\r\nHost: t\r\nAuthorization: Basic abc\r\n\r\n",
       [](TSeenRequest& S) {
         // Three characters do not fill a Base64 group of four, so nothing is decoded and both
         // credentials stay empty.
         EXPECT_TRUE(S.AuthPresent);
         EXPECT_EQ(S.AuthUserName, "");
         EXPECT_EQ(S.Authorization, "Basic abc");
       }},
      {"cookies of every Cookie header, in order",
       "GET / HTTP/1.1\r\nHost: t\r\nCookie: a=1; b=2\r\ncookie: c=3\r\n\r\n",
       [](TSeenRequest& S) {
         // The second header is written "cookie" in lower case and still counts. Its cookie
         // follows those of the first header.
         EXPECT_FALSE(S.AuthPresent);
         EXPECT_EQ(S.Cookies, (std::vector<std::string>{"a=1", "b=2", "c=3"}));
       }},
      {"a POST without a length has no body and is answered at once",
       "POST /p HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n",
       [](TSeenRequest& S) {
         // Without a length or chunks the body is taken as empty. If the server waited for one
         // until the close, the client, which keeps its side open, would get no reply here.
         EXPECT_EQ(S.Command, "POST");
         EXPECT_EQ(S.FormText, "");
       }},
      {"chunks with extensions, sizes in either case and a trailer: the body and its length",
       "PUT /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "3 ;name=\"v\"\r\nabc\r\na\r\n0123456789\r\nA;x\r\nABCDEFGHIJ\r\n0\r\n"
       "X-Trailer: t\r\nX-Other: u\r\n\r\n",
       [](TSeenRequest& S) {
         // The sizes are 3, a (10) and A (10), 23 bytes in all. The extensions after the
         // semicolons and the trailer lines are read but do not become part of the body, and
         // ContentLength gives the decoded total although the request stated no length.
         EXPECT_EQ(S.FormText, "abc0123456789ABCDEFGHIJ");
         EXPECT_EQ(S.ContentLength, 23);
       }},
      {"chunks into a form: decoded as a form",
       "PATCH /c?q=1 HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Transfer-Encoding: chunked\r\n\r\n2\r\na=\r\n1\r\n1\r\n0\r\n\r\n",
       [](TSeenRequest& S) {
         // The chunks "a=" and "1" are put together before the form is parsed. The query is then
         // joined with CR LF as for a body with a length, which again makes one entry of the two
         // pairs.
         EXPECT_EQ(S.Command, "PATCH");
         EXPECT_EQ(S.Params, (std::vector<std::string>{"a=1\r\nq=1"}));
       }},
  };
  TSeenRequest seen;
  TTestHTTPServer server([&](TNetHTTPServer& S) { RecordingServer(S, seen); });
  for (const ParseCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TRawLoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(tc.request));
    const std::string reply = client.ReadResponse();
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
    // Runs only after the reply has been read, so the record holds this row's request and not the
    // one before.
    tc.check(seen);
  }
}

// A connection closed while bytes of the client's are still unread (a request sent behind
// one that asked for the close, a body refused unread) must not end in a reset, which would
// take the tail of the reply with it: the client reads every byte of the reply and then the
// close, although it sent more than the server read.
TEST(NetHTTPServerRequest, AReplyArrivesWholeWhenTheClientSentMoreThanWasRead) {
  // 4 MiB, so that a good part of the reply is still unsent or unread when the server comes to
  // close the connection.
  const std::string big(std::size_t{4} * 1024 * 1024, 'r');
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    S.KeepAlive = true;
    // Below the 90000 bytes that the last case announces, so the server refuses that body with 413
    // without reading it.
    S.MaxRequestBodySize = 1000;
    S.OnCommandGet = [&](TNetPeerThread*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo* R) {
      R->BodyText = big;
    };
  });
  // Ends after one header line without the blank line that would close the head, so it is never a
  // complete request. Its 96 KiB are there to lie unread on the connection when the server closes
  // it.
  const std::string more =
      "GET /next HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(std::size_t{96} * 1024, 'p') +
      "\r\n";
  struct TCase {
    const char* name;
    std::string request;
    std::string status;
    // The number of body bytes the client must receive, or 0 where the size is not checked, as for
    // the 413.
    std::size_t body;
  };
  const TCase cases[] = {
      {"a request behind one that closes",
       "GET /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n" + more, "HTTP/1.1 200 OK",
       big.size()},
      {"an HTTP/1.0 request with more behind it", "GET /big HTTP/1.0\r\n\r\n" + more,
       "HTTP/1.1 200 OK", big.size()},
      {"a body refused unread",
       "POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 90000\r\n\r\n" + more, "HTTP/1.1 413 ", 0},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TRawLoopbackClient client(server.Port(), 10000);
    ASSERT_TRUE(client.Send(tc.request));
    // The reply piles up meanwhile; the close comes while much of it is still on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string received = client.ReadUntilClose(10000);
    EXPECT_TRUE(client.Closed());
    // The check that matters: a reset can make the client's system drop bytes that had arrived but
    // were not read yet, so the reply would be cut only now and then.
    EXPECT_FALSE(client.WasReset());
    EXPECT_EQ(received.substr(0, tc.status.size()), tc.status);
    const std::size_t headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    if (tc.body > 0) {
      // The 4 is the blank line's CR LF CR LF, which find() gives the start of. What is left must
      // be the whole 4 MiB.
      EXPECT_EQ(received.size() - headEnd - 4, tc.body);
    }
  }
}

TEST(NetHTTPServerRequest, KeepAliveServesSeveralRequestsOnOneConnection) {
  TSeenRequest seen;
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    RecordingServer(S, seen);
    S.KeepAlive = true;
  });
  TRawLoopbackClient client(server.Port());
  // All three requests go out in one send, so the server has to keep what it read beyond the first
  // request and use it for the next ones. The POST's two body bytes stand directly before the word
  // HEAD and must not become part of that method.
  ASSERT_TRUE(client.Send(
      "GET /1 HTTP/1.1\r\nHost: t\r\n\r\nPOST /2 HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab"
      "HEAD /3 HTTP/1.1\r\nHost: t\r\n\r\n"));
  const std::string first = client.ReadResponse();
  EXPECT_NE(first.find("Connection: keep-alive\r\n"), std::string::npos);
  EXPECT_EQ(first.substr(first.size() - 2), "ok");
  // This reply has to be read off the connection too, or the text compared below would begin with
  // it.
  EXPECT_NE(client.ReadResponse(), "");
  // HEAD: the head with the length of the body that GET would send, and no body: the next
  // bytes on the connection are nothing (the server keeps it open).
  const std::string head = client.ReadUntilClose(300);
  EXPECT_FALSE(client.Closed());
  // The whole text is compared, so the order of the header lines is fixed here too, and a body
  // after the HEAD reply would fail the test.
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\n"
            "Connection: keep-alive\r\n"
            "Content-Type: text/html\r\n"
            "Content-Length: 2\r\n"
            "Server: Ostrel/1.0\r\n"
            "\r\n");
  std::scoped_lock lock(seen.Lock);
  // HEAD goes through OnCommandGet like GET and POST, so all three are counted.
  EXPECT_EQ(seen.Count, 3);
}

TEST(NetHTTPServerRequest, WithoutKeepAliveTheConnectionClosesAfterTheReply) {
  TSeenRequest seen;
  TTestHTTPServer server([&](TNetHTTPServer& S) { RecordingServer(S, seen); });
  TRawLoopbackClient client(server.Port());
  // The second request is already there when the first reply is written. It must be dropped with
  // the connection, not answered.
  ASSERT_TRUE(client.Send("GET /1 HTTP/1.1\r\nHost: t\r\n\r\nGET /2 HTTP/1.1\r\nHost: t\r\n\r\n"));
  const std::string all = client.ReadUntilClose();
  EXPECT_TRUE(client.Closed());
  // Everything the client gets up to the close, so a second reply would show here. The head says
  // "Connection: close", which tells the client not to wait for an answer to its second request.
  EXPECT_EQ(all,
            "HTTP/1.1 200 OK\r\n"
            "Connection: close\r\n"
            "Content-Type: text/html\r\n"
            "Content-Length: 2\r\n"
            "Server: Ostrel/1.0\r\n"
            "\r\n"
            "ok");
  std::scoped_lock lock(seen.Lock);
  // The handler did not see the second request either, so it had no effect on the server that the
  // client could not know of.
  EXPECT_EQ(seen.Count, 1);
}

// With keep-alive every reply tells the client where it ends: by its length when the
// connection stays open (the next request on it is answered), else by the close.
TEST(NetHTTPServerRequest, KeepAliveFramesEveryReplyAndHonoursTheClientsClose) {
  // One request with its expected reply. An empty reply means that the exact text is not compared,
  // only the Connection line and whether the connection stays open.
  struct FramingCase {
    const char* name;
    std::string request;
    bool kept;  // the connection stays open after the reply
    std::string reply;
  };
  // 49 characters long: 15 of opening tags, 16 of "401 Unauthorized" and 18 of closing tags. The
  // expected heads below carry that number as a literal, so a change to the page means changing
  // them too.
  const std::string challenge = "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>";
  const FramingCase cases[] = {
      {"a reply the handler leaves untouched", "GET /untouched HTTP/1.1\r\nHost: t\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\n"
       "Connection: keep-alive\r\n"
       "Content-Type: text/html\r\n"
       "Content-Length: 0\r\n"
       "Server: Ostrel/1.0\r\n"
       "\r\n"},
      {"HEAD of an untouched reply", "HEAD /untouched HTTP/1.1\r\nHost: t\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\n"
       "Connection: keep-alive\r\n"
       "Content-Type: text/html\r\n"
       "Content-Length: 0\r\n"
       "Server: Ostrel/1.0\r\n"
       "\r\n"},
      {"a Realm reply", "GET /realm HTTP/1.1\r\nHost: t\r\n\r\n", true,
       "HTTP/1.1 401 Unauthorized\r\n"
       "Connection: keep-alive\r\n"
       "Content-Type: text/html\r\n"
       "Server: Ostrel/1.0\r\n"
       "WWW-Authenticate: Basic realm=\"abc\"\r\n"
       "Content-Length: 49\r\n"
       "\r\n" +
           challenge},
      {"a Realm reply over a handler's body: the length is the page's",
       "GET /realm-body HTTP/1.1\r\nHost: t\r\n\r\n", true,
       "HTTP/1.1 401 Unauthorized\r\n"
       "Connection: keep-alive\r\n"
       "Content-Type: text/html\r\n"
       "Content-Length: 49\r\n"
       "Server: Ostrel/1.0\r\n"
       "WWW-Authenticate: Basic realm=\"abc\"\r\n"
       "\r\n" +
           challenge},
      {"a head the handler sends without a length: its body goes in chunks on HTTP/1.1",
       "GET /early-head HTTP/1.1\r\nHost: t\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\n"
       "Connection: keep-alive\r\n"
       "Content-Type: text/html\r\n"
       "Server: Ostrel/1.0\r\n"
       "Transfer-Encoding: chunked\r\n"
       "\r\n"
       "4\r\nlate\r\n0\r\n\r\n"},
      {"a head the handler sends without a length ends with the close on HTTP/1.0",
       "GET /early-head HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\n"
       "Connection: close\r\n"
       "Content-Type: text/html\r\n"
       "Server: Ostrel/1.0\r\n"
       "\r\n"
       "late"},
      // A failure after the head: the reply is cut with a reset, never finished with the
      // message as if it were the body, nor with a last chunk.
      {"a second WriteHeader after a head without a length",
       "GET /second-head HTTP/1.1\r\nHost: t\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\n"
       "Connection: keep-alive\r\n"
       "Content-Type: text/html\r\n"
       "Server: Ostrel/1.0\r\n"
       "Transfer-Encoding: chunked\r\n"
       "\r\n"},
      {"a second WriteHeader after a head with a length",
       "GET /second-head-body HTTP/1.1\r\nHost: t\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\n"
       "Connection: keep-alive\r\n"
       "Content-Type: text/html\r\n"
       "Content-Length: 5\r\n"
       "Server: Ostrel/1.0\r\n"
       "\r\n"},
      {"a handler failure drops the handler's length",
       "GET /fail-with-length HTTP/1.1\r\nHost: t\r\n\r\n", true,
       "HTTP/1.1 500 Internal Server Error\r\n"
       "Connection: keep-alive\r\n"
       "Content-Type: text/html\r\n"
       "Content-Length: 5\r\n"
       "Server: Ostrel/1.0\r\n"
       "\r\n"
       "broke"},
      {"the client's Connection: close", "GET /ok HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       false,
       "HTTP/1.1 200 OK\r\n"
       "Connection: close\r\n"
       "Content-Type: text/html\r\n"
       "Content-Length: 2\r\n"
       "Server: Ostrel/1.0\r\n"
       "\r\n"
       "ok"},
      {"close among other tokens, in any case",
       "GET /ok HTTP/1.1\r\nHost: t\r\nConnection: TE\r\nconnection: Upgrade, CLOSE\r\n\r\n", false,
       ""},
      {"HTTP/1.0 without keep-alive", "GET /ok HTTP/1.0\r\n\r\n", false, ""},
      {"an unknown version", "GET /ok HTTP/x\r\n\r\n", false, ""},
      {"HTTP/1.0 with keep-alive", "GET /ok HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, ""},
      {"HTTP/1.1 with keep-alive", "GET /ok HTTP/1.1\r\nHost: t\r\nConnection: keep-alive\r\n\r\n",
       true, ""},
  };
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    S.KeepAlive = true;
    // The path picks what the handler does. "/untouched" matches no branch, which leaves the reply
    // exactly as the server prepared it.
    S.OnCommandGet = [](TNetPeerThread*, TNetHTTPRequestInfo* R, TNetHTTPResponseInfo* Reply) {
      const std::string& path = R->RequestPath;
      if (path == "/realm") {
        // Setting the realm is all it takes: the server turns the reply into a 401 with the
        // WWW-Authenticate line and its own page.
        Reply->Realm = "abc";
      } else if (path == "/realm-body") {
        Reply->Realm = "abc";
        // These five bytes are never sent. The length must be that of the page that replaces them,
        // 49 and not 5, or the next reply on the connection would be read from the wrong place.
        Reply->BodyText = "hello";
      } else if (path == "/early-head") {
        // The head leaves before the server knows of any body, so it cannot state a length. On
        // HTTP/1.1 "late" follows as a chunk of 4, while an HTTP/1.0 client gets it plain and
        // finds the end by the close, even though it asked for keep-alive.
        Reply->WriteHeader();
        Reply->WriteBody("late", 4);
      } else if (path == "/second-head") {
        Reply->WriteHeader();
        // Fails, since the head is already out. A 500 cannot be sent any more, so the connection
        // is reset.
        Reply->WriteHeader();
      } else if (path == "/second-head-body") {
        Reply->BodyText = "hello";
        // This head takes its length of 5 from the body text, but the next call fails before any
        // of the body is written. The client is promised five bytes and gets the reset instead.
        Reply->WriteHeader();
        Reply->WriteHeader();
      } else if (path == "/fail-with-length") {
        // A length for a reply that is never sent. If it stayed on the 500, the client would wait
        // for 100 bytes and get the 5 of "broke".
        Reply->SetContentLength(100);
        Reply->BodyText = "a body that is never sent";
        throw ENetException("broke");
      } else if (path == "/ok") {
        Reply->BodyText = "ok";
      }
    };
  });
  for (const FramingCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TRawLoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(tc.request));
    // A kept connection does not end, so the client has to find the end of the reply by its
    // framing. Where a close is expected, reading up to it also shows anything sent beyond the
    // reply.
    const std::string reply = tc.kept ? client.ReadResponse() : client.ReadUntilClose();
    if (!tc.reply.empty()) {
      EXPECT_EQ(reply, tc.reply);
    }
    if (tc.kept) {
      EXPECT_NE(reply.find("Connection: keep-alive\r\n"), std::string::npos) << reply;
      // The connection is still there, and nothing of the last reply is left over on it.
      ASSERT_TRUE(client.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n"));
      const std::string next = client.ReadResponse();
      // A leftover byte of the reply before would come first here and push the status line out of
      // place.
      EXPECT_EQ(next.substr(0, 17), "HTTP/1.1 200 OK\r\n") << next;
      EXPECT_EQ(next.substr(next.size() - 2), "ok");
    } else {
      EXPECT_TRUE(client.Closed());
      // The text also occurs in "/second-head-body", so both rows with a failure after the head
      // expect the reset, and every other closing row a normal close.
      EXPECT_EQ(client.WasReset(),
                std::string(tc.request).find("/second-head") != std::string::npos);
      // The rows with a reset have "Connection: keep-alive" in their heads, sent before the
      // failure, so this line can only be asked of the rows without an exact text.
      if (tc.reply.empty()) {
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
      }
    }
  }
  EXPECT_TRUE(server.WaitForNoPeers());
}

TEST(NetHTTPServerRequest, OtherMethodsGoToOnCommandOther) {
  std::mutex lock;
  std::vector<std::string> other;
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    // The event gets the method in upper case, the target as it was sent with its query ("/x?y")
    // and the version. There is no reply object among its arguments.
    S.OnCommandOther = [&](TNetPeerThread*, const std::string& asCommand, const std::string& asData,
                           const std::string& asVersion) {
      std::scoped_lock guard(lock);
      other.push_back(asCommand + "|" + asData + "|" + asVersion);
    };
  });
  // PUT, and GET too, since OnCommandGet is not set: nothing is written, the connection
  // closes.
  for (const std::string request :
       {"PUT /x?y HTTP/1.1\r\nHost: t\r\n\r\n", "get / HTTP/1.0\r\n\r\n"}) {
    TRawLoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(request));
    // Also serves as the wait: the connection closes after the event has run, so both entries are
    // in the list, in the order of the requests, when it is compared below.
    EXPECT_EQ(client.ReadUntilClose(), "");
    EXPECT_TRUE(client.Closed());
  }
  std::scoped_lock guard(lock);
  EXPECT_EQ(other, (std::vector<std::string>{"PUT|/x?y|HTTP/1.1", "GET|/|HTTP/1.0"}));
}

TEST(NetHTTPServerRequest, AMethodThatNobodyTakesGets501AndAClose) {
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    S.KeepAlive = true;
    // Set so that the server has a handler for the usual methods. BREW is not among those it takes
    // and there is no OnCommandOther, which leaves nobody to answer it.
    S.OnCommandGet = [](TNetPeerThread*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo*) {};
  });
  TRawLoopbackClient client(server.Port());
  // The text behind the head is the announced body, but it reads like a request. The server does
  // not read the body of a method it refuses, so it has to close in spite of KeepAlive, or it
  // would take that text for the next request.
  ASSERT_TRUE(client.Send(
      "BREW /x HTTP/1.1\r\nHost: t\r\nContent-Length: 20\r\n\r\nGET /smuggled HTTP/1.1"));
  const std::string page = "<HTML><BODY><B>501 Not Implemented</B></BODY></HTML>";
  EXPECT_EQ(client.ReadUntilClose(),
            "HTTP/1.1 501 Not Implemented\r\n"
            "Connection: close\r\n"
            "Content-Type: text/html\r\n"
            "Content-Length: " +
                std::to_string(page.size()) +
                "\r\n"
                "Server: Ostrel/1.0\r\n"
                "\r\n" +
                page);
  EXPECT_TRUE(client.Closed());
}

// GET, HEAD, POST, PUT, PATCH, DELETE and OPTIONS reach OnCommandGet, each with its body
// (by its length, in chunks, or none), as a POST does; the reply to a HEAD is its head alone.
TEST(NetHTTPServerRequest, EveryMethodThatTheHandlerTakesComesWithItsBody) {
  // One way to state where a body ends, together with what the handler must see of it.
  struct TFraming {
    const char* Name;
    std::string Lines;  // the framing's header lines, the blank line and the body
    std::string Body;   // what the handler gets
    // Tells a stated empty body (0) from none at all (-1). For chunks it is the decoded size, 2 +
    // 3 = 5.
    std::int64_t Length;
  };
  const TFraming framings[] = {
      {"a length", "Content-Length: 5\r\n\r\nhello", "hello", 5},
      {"chunks", "Transfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n", "hello", 5},
      {"an empty length", "Content-Length: 0\r\n\r\n", "", 0},
      {"no body", "\r\n", "", -1},
  };
  TSeenRequest seen;
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    RecordingServer(S, seen);
    // Well over the five bytes sent here, so no body is refused for its size.
    S.MaxRequestBodySize = 1000;
  });
  // Seven methods with four framings each make 28 requests, every one on its own connection.
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    for (const TFraming& framing : framings) {
      SCOPED_TRACE(std::string(method) + ", " + framing.Name);
      TRawLoopbackClient client(server.Port());
      ASSERT_TRUE(
          client.Send(std::string(method) + " /m?x=1 HTTP/1.1\r\nHost: h\r\n" + framing.Lines));
      const std::string reply = client.ReadUntilClose();
      EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n") << reply;
      // Skips the four characters of the blank line. The handler sets "ok" for HEAD too, and it is
      // the server that leaves it out.
      EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4),
                std::string(method) == "HEAD" ? "" : "ok");
      std::scoped_lock lock(seen.Lock);
      EXPECT_EQ(seen.Command, method);
      EXPECT_EQ(seen.RequestPath, "/m");
      EXPECT_EQ(seen.QueryText, "x=1");
      EXPECT_EQ(seen.FormText, framing.Body);
      // The same for every method, so a GET or DELETE with a body is read like a POST, and one
      // without a body does not wait for any.
      EXPECT_EQ(seen.ContentLength, framing.Length);
    }
  }
}

// On a connection kept open, a body in chunks is read to its very end: the next request on
// the connection is read as a request, not as a piece of the body.
TEST(NetHTTPServerRequest, ChunksEndWhereTheNextRequestBegins) {
  TSeenRequest seen;
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    RecordingServer(S, seen);
    S.KeepAlive = true;
  });
  TRawLoopbackClient client(server.Port());
  // The chunk's four bytes "GET " look like the start of a request, and the trailer line "T: x"
  // follows the last chunk. A server that stopped at the last chunk's size line would read the
  // trailer as the next request line instead of OPTIONS.
  ASSERT_TRUE(
      client.Send("DELETE /1 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nGET "
                  "\r\n0\r\nT: x\r\n\r\n"
                  "OPTIONS /2 HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab"));
  EXPECT_EQ(client.ReadResponse().substr(0, 17), "HTTP/1.1 200 OK\r\n");
  const std::string second = client.ReadResponse();
  EXPECT_EQ(second.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(second.find("Connection: keep-alive\r\n"), std::string::npos) << second;
  std::scoped_lock lock(seen.Lock);
  // Exactly two: neither the chunk's data nor the trailer was taken for a request. The fields
  // below are those of the second, as each request overwrites the record.
  EXPECT_EQ(seen.Count, 2);
  EXPECT_EQ(seen.Command, "OPTIONS");
  EXPECT_EQ(seen.FormText, "ab");
}

// Without OnCommandOther, TRACE (which would echo cookies and credentials to a script) gets
// 405 with the methods that are taken, CONNECT and any method nobody knows 501; each closes
// the connection unread.
TEST(NetHTTPServerRequest, TraceConnectAndUnknownMethodsAreRefusedWithoutOnCommandOther) {
  TSeenRequest seen;
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    RecordingServer(S, seen);
    // Switched on to show that a refusal closes the connection even on a server that would keep it
    // open.
    S.KeepAlive = true;
  });
  struct TCase {
    const char* Request;
    std::string Reply;
  };
  const std::string trace = "<HTML><BODY><B>405 Method Not Allowed</B></BODY></HTML>";
  const std::string notImplemented = "<HTML><BODY><B>501 Not Implemented</B></BODY></HTML>";
  // Builds the whole expected reply. AAllow is either a complete header line with its CR LF or
  // empty, since it is set in between the length and the Server line as it stands.
  const auto refusal = [](const std::string& AStatus, const std::string& AAllow,
                          const std::string& APage) {
    return "HTTP/1.1 " + AStatus + "\r\nConnection: close\r\nContent-Type: text/html\r\n" +
           "Content-Length: " + std::to_string(APage.size()) + "\r\n" + AAllow +
           "Server: Ostrel/1.0\r\n\r\n" + APage;
  };
  // The TRACE carries a cookie and has a second request behind it. As the full reply is compared,
  // neither an echo of the cookie nor an answer to "/smuggled" could go unnoticed.
  const TCase cases[] = {
      {"TRACE / HTTP/1.1\r\nHost: t\r\nCookie: secret=1\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: "
       "t\r\n\r\n",
       refusal("405 Method Not Allowed", "Allow: GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS\r\n",
               trace)},
      {"CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n",
       refusal("501 Not Implemented", "", notImplemented)},
      {"PROPFIND / HTTP/1.1\r\nHost: t\r\n\r\n",
       refusal("501 Not Implemented", "", notImplemented)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Request);
    TRawLoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(c.Request));
    EXPECT_EQ(client.ReadUntilClose(), c.Reply);
    EXPECT_TRUE(client.Closed());
  }
  std::scoped_lock lock(seen.Lock);
  // None of the refused methods reached the handler, nor did the GET behind the TRACE.
  EXPECT_EQ(seen.Count, 0);
}

// A server with OnCommandOther keeps telling that event of every method but GET, POST and
// HEAD, PUT, PATCH, DELETE and OPTIONS among them.
TEST(NetHTTPServerRequest, OnCommandOtherKeepsEveryMethodButGetPostAndHead) {
  std::mutex lock;
  std::vector<std::string> other;
  TSeenRequest seen;
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    RecordingServer(S, seen);
    // Setting this event changes the routing: PUT, PATCH, DELETE and OPTIONS, which otherwise go
    // to OnCommandGet, come here, and TRACE is no longer answered with 405 by the server.
    S.OnCommandOther = [&](TNetPeerThread*, const std::string& asCommand, const std::string& asData,
                           const std::string&) {
      std::scoped_lock guard(lock);
      other.push_back(asCommand + " " + asData);
    };
  });
  for (const char* method : {"PUT", "PATCH", "DELETE", "OPTIONS", "TRACE", "GET"}) {
    TRawLoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(std::string(method) + " /x HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The text is of no interest, but the read waits for the close, so the event or the handler
    // has run before the next request is sent and the order of the list is certain.
    client.ReadUntilClose();
  }
  std::scoped_lock guard(lock);
  EXPECT_EQ(other, (std::vector<std::string>{"PUT /x", "PATCH /x", "DELETE /x", "OPTIONS /x",
                                             "TRACE /x"}));
  std::scoped_lock seenLock(seen.Lock);
  // Only the GET at the end of the loop reached the handler.
  EXPECT_EQ(seen.Count, 1);
  EXPECT_EQ(seen.Command, "GET");
}

TEST(NetHTTPServerRequest, AHandlerFailureBecomes500WithItsMessage) {
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    S.OnCommandGet = [](TNetPeerThread*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo* R) {
      // Must not appear in the reply. No head has gone out when the handler throws, so the server
      // can still replace the whole reply with a 500 whose 13 bytes are the exception's message.
      R->BodyText = "partial";
      throw ENetException("handler broke");
    };
  });
  TRawLoopbackClient client(server.Port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(client.ReadUntilClose(),
            "HTTP/1.1 500 Internal Server Error\r\n"
            "Connection: close\r\n"
            "Content-Type: text/html\r\n"
            "Content-Length: 13\r\n"
            "Server: Ostrel/1.0\r\n"
            "\r\n"
            "handler broke");
  // A failure that was answered with a 500 is not reported as an exception of the server as well.
  EXPECT_TRUE(server.Exceptions().empty());
}

// A handler streams its body after the head; a reply that cannot be finished is cut with a
// reset, with a length (over 2^32 here) or without one, so no client takes it for whole.
TEST(NetHTTPServerRequest, AStreamedBodyGoesOutAsWrittenAndACutOneEndsWithAReset) {
  struct TCase {
    const char* name;
    std::string request;
    std::string reply;  // everything the client gets
    bool reset;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n";
  const TCase cases[] = {
      {"whole, with a length", "GET /whole HTTP/1.1\r\nHost: t\r\n\r\n",
       head + "Content-Length: 10\r\nServer: Ostrel/1.0\r\n\r\nhelloworld", false},
      {"HEAD", "HEAD /whole HTTP/1.1\r\nHost: t\r\n\r\n",
       head + "Content-Length: 10\r\nServer: Ostrel/1.0\r\n\r\n", false},
      {"cut by a failure, length over 2^32", "GET /fail HTTP/1.1\r\nHost: t\r\n\r\n",
       head + "Content-Length: 4294967301\r\nServer: Ostrel/1.0\r\n\r\nfew", true},
      {"cut by AbortReply, no length", "GET /abort HTTP/1.1\r\nHost: t\r\n\r\n",
       head + "Server: Ostrel/1.0\r\n\r\nfew", true},
  };
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    S.OnCommandGet = [](TNetPeerThread*, TNetHTTPRequestInfo* R, TNetHTTPResponseInfo* Reply) {
      if (R->RequestPath == "/whole") {
        // The sum of the two pieces written below. The client gets them as plain bytes behind this
        // length, without any framing in between.
        Reply->SetContentLength(10);
        Reply->WriteHeader();
        // Under HEAD the handler runs the same calls, but the body is not written, so it needs no
        // branch for that method.
        Reply->WriteBody("hello", 5);
        Reply->WriteBody("world", 5);
      } else if (R->RequestPath == "/fail") {
        // 4294967301 is 2^32 + 5. Kept in 32 bits it would come out as 5, so the expected head
        // shows that the length stays whole on its way to the client.
        Reply->SetContentLength(4294967301LL);
        // There is no WriteHeader before it: the first piece of the body sends the head.
        Reply->WriteBody("few", 3);
        // The head has promised far more than the three bytes sent. A 500 is no longer possible,
        // so only the reset tells the client that the reply is incomplete.
        throw ENetException("the source broke");
      } else {
        // This server does not keep connections, so the body goes without a length and without
        // chunks, and its end is the close. An ordinary close after "few" would look like a
        // complete reply, which is why AbortReply has to end it with a reset.
        Reply->WriteBody("few", 3);
        Reply->AbortReply();
      }
    };
  });
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TRawLoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(tc.request));
    EXPECT_EQ(client.ReadUntilClose(), tc.reply);
    EXPECT_TRUE(client.Closed());
    EXPECT_EQ(client.WasReset(), tc.reset);
  }
  // curl, which reads a body without a length to the close, sees the cut as a failure.
  const TProgramRun run =
      RunProgram({"curl", "-s", "--max-time", "5", "-o", "/dev/null", server.URL("/abort")});
  ASSERT_TRUE(run.Ran);
  EXPECT_EQ(run.ExitCode, 56);  // "Failure in receiving network data"
  EXPECT_TRUE(server.Exceptions().empty());
}

// On a kept HTTP/1.1 connection a body of no stated length goes in chunks, each WriteBody
// one, and ends with the last chunk, so the next request on the connection is served; a
// reply without a body needs no framing at all. A reply cut after its head ends with a
// reset and no last chunk, and the request sent behind it is never answered.
TEST(NetHTTPServerRequest, AKeptConnectionGetsABodyWithoutALengthInChunksAndACutOneReset) {
  // 102400 bytes, which is 19000 in hexadecimal, the chunk size the expected reply states.
  const std::string big(std::size_t{100} * 1024, 'b');
  struct TCase {
    const char* name;
    std::string request;
    std::string reply;  // everything the client gets for it
    bool cut;           // then the connection ends with a reset
  };
  const std::string head =
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html\r\n"
      "Server: Ostrel/1.0\r\n";
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  // The reply to "/pieces", used twice: for its own row and for the request that each row sends
  // behind its own. "hel" and "lo" make chunks of 3 and 2, and the chunk of size 0 ends the body.
  const std::string pieces = chunked + "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n";
  const TCase cases[] = {
      {"pieces, an empty one among them", "GET /pieces HTTP/1.1\r\nHost: t\r\n\r\n", pieces, false},
      {"a text body after the head", "GET /text-after-head HTTP/1.1\r\nHost: t\r\n\r\n",
       chunked + "9\r\nlate text\r\n0\r\n\r\n", false},
      {"a stream after the head", "GET /stream-after-head HTTP/1.1\r\nHost: t\r\n\r\n",
       chunked + "d\r\nfrom a stream\r\n0\r\n\r\n", false},
      {"a piece larger than one send", "GET /big HTTP/1.1\r\nHost: t\r\n\r\n",
       chunked + "19000\r\n" + big + "\r\n0\r\n\r\n", false},
      {"a head and no body", "GET /head-alone HTTP/1.1\r\nHost: t\r\n\r\n", chunked + "0\r\n\r\n",
       false},
      {"HEAD: no chunks, no length", "HEAD /pieces HTTP/1.1\r\nHost: t\r\n\r\n", head + "\r\n",
       false},
      {"204: no length either", "GET /204 HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\nServer: Ostrel/1.0\r\n\r\n", false},
      {"304, its head alone", "GET /304 HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nConnection: keep-alive\r\nServer: Ostrel/1.0\r\n\r\n", false},
      {"cut by AbortReply", "GET /abort HTTP/1.1\r\nHost: t\r\n\r\n", chunked + "3\r\nfew\r\n",
       true},
      {"cut by a failure", "GET /fail HTTP/1.1\r\nHost: t\r\n\r\n", chunked + "3\r\nfew\r\n", true},
  };
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    S.KeepAlive = true;
    S.OnCommandGet = [&big](TNetPeerThread*, TNetHTTPRequestInfo* R, TNetHTTPResponseInfo* Reply) {
      const std::string& path = R->RequestPath;
      if (path == "/pieces") {
        Reply->WriteBody("hel", 3);
        // Must write nothing at all. A chunk of size 0 is the end of the body, so the client would
        // stop after "hel" and take the rest for the next reply.
        Reply->WriteBody("", 0);
        Reply->WriteBody("lo", 2);
      } else if (path == "/text-after-head") {
        Reply->WriteHeader();
        // Set after the head is out. The server sends it once the handler has returned, as one
        // chunk of 9 bytes followed by the last chunk.
        Reply->BodyText = "late text";
      } else if (path == "/stream-after-head") {
        Reply->WriteHeader();
        // Like the text above, but from a stream the reply takes over from the handler. Its 13
        // bytes give the chunk size d.
        Reply->SetOwnedBodyStream(std::make_unique<TStringStream>("from a stream"));
      } else if (path == "/big") {
        // One call makes one chunk, however many sends the bytes take.
        Reply->WriteBody(big.data(), static_cast<std::int64_t>(big.size()));
      } else if (path == "/head-alone") {
        // The head has announced chunks, so the last chunk must follow even without a body.
        // Without it the client would go on waiting.
        Reply->WriteHeader();
      } else if (path == "/204" || path == "/304") {
        // The server's head, and the handler's own.
        Reply->SetStatusCode(path == "/204" ? 204 : 304);
        // Otherwise a reply that has no body would still name a content type. The expected heads
        // of both statuses have no such line.
        Reply->ContentType.clear();
        // The 304 sends its head from the handler and the 204 leaves it to the server, so both
        // ways are shown to add neither a length nor chunks.
        if (path == "/304") {
          Reply->WriteHeader();
        }
      } else {
        // Reached by "/abort" and "/fail". They differ only in how the reply breaks off, by the
        // call or by the exception, and the client must see the same bytes and the same reset.
        Reply->WriteBody("few", 3);
        if (path == "/fail") {
          throw ENetException("the source broke");
        }
        Reply->AbortReply();
      }
    };
  });
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TRawLoopbackClient client(server.Port());
    // The second request is sent along with the first, so it is already waiting when the first
    // reply ends or is cut.
    ASSERT_TRUE(client.Send(tc.request + "GET /pieces HTTP/1.1\r\nHost: t\r\n\r\n"));
    if (tc.cut) {
      // The text stops after the chunk with "few". There is no chunk of size 0, which would have
      // made the reply look complete, and no reply to "/pieces".
      EXPECT_EQ(client.ReadUntilClose(), tc.reply);
      EXPECT_TRUE(client.Closed());
      EXPECT_TRUE(client.WasReset());
      continue;
    }
    EXPECT_EQ(client.ReadResponse(), tc.reply);
    // Comes out right only if the first reply ended exactly where its framing said. A missing or
    // surplus byte would shift this one.
    EXPECT_EQ(client.ReadResponse(), pieces);
    // Nothing more, and the connection still open.
    EXPECT_EQ(client.ReadUntilClose(100), "");
    EXPECT_FALSE(client.Closed());
  }
  // curl takes the chunks for the body, and a cut chunked body for a failure.
  const TProgramRun whole = RunProgram(
      {"curl", "-s", "--max-time", "5", server.URL("/pieces"), server.URL("/text-after-head")});
  ASSERT_TRUE(whole.Ran);
  EXPECT_EQ(whole.ExitCode, 0);
  // The two bodies, "hello" and "late text", one after the other, with none of the chunk sizes in
  // between.
  EXPECT_EQ(whole.Output, "hellolate text");
  const TProgramRun cut =
      RunProgram({"curl", "-s", "--max-time", "5", "-o", "/dev/null", server.URL("/abort")});
  ASSERT_TRUE(cut.Ran);
  EXPECT_EQ(cut.ExitCode, 56);  // "Failure in receiving network data"
  EXPECT_TRUE(server.Exceptions().empty()) << ::testing::PrintToString(server.Exceptions());
}

// OnReplyDone tells of every request that reached the handler, with the body bytes written
// and whether the reply went out whole; OnRequestRefused of one the server refused itself.
TEST(NetHTTPServerRequest, TellsWhenEachReplyIsDoneAndWhatItsBodyWas) {
  // What the event reported for one reply, copied out of the request and the reply while the
  // handler's objects are at hand.
  struct TDone {
    std::string Path;
    std::int32_t Status;
    std::int64_t Bytes;
    bool Complete;
  };
  std::mutex lock;
  std::vector<TDone> done;
  std::vector<std::int32_t> refused;
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    S.OnCommandGet = [](TNetPeerThread*, TNetHTTPRequestInfo* R, TNetHTTPResponseInfo* Reply) {
      if (R->RequestPath == "/text") {
        Reply->BodyText = "hello";
      } else if (R->RequestPath == "/stream") {
        Reply->WriteBody("hello", 5);
        Reply->WriteBody("world", 5);
      } else if (R->RequestPath == "/abort") {
        Reply->WriteBody("few", 3);
        Reply->AbortReply();
      } else {
        // Taken by "/broken", and by the "/" of the last request too if that ever got as far as
        // the handler.
        throw ENetException("handler broke");
      }
    };
    S.OnReplyDone = [&](TNetPeerThread*, TNetHTTPRequestInfo* R, TNetHTTPResponseInfo* Reply,
                        bool AComplete, const std::string&) {
      std::scoped_lock guard(lock);
      // The status is read when the reply is done, so a handler that threw is listed with the 500
      // the client got, not with the 200 it started from.
      done.push_back({R->Command + " " + R->RequestPath, Reply->StatusCode(),
                      Reply->BodyBytesWritten(), AComplete});
    };
    S.OnRequestRefused = [&](TNetPeerThread*, const std::string& AClientIP, std::int32_t AStatus,
                             const TNetHTTPRequestInfo*, std::int64_t) {
      std::scoped_lock guard(lock);
      EXPECT_EQ(AClientIP, "127.0.0.1");
      refused.push_back(AStatus);
    };
  });
  struct TCase {
    const char* request;
    std::string path;
    std::int32_t status;
    std::int64_t bytes;
    bool complete;
  };
  // Bytes counts what was written of the body: 5 + 5 for the stream, 0 for its HEAD, 3 for the one
  // cut short. The failed handler counts as complete with 13 bytes, since its 500 with "handler
  // broke" went out whole.
  const TCase cases[] = {
      {"GET /text HTTP/1.1\r\nHost: t\r\n\r\n", "GET /text", 200, 5, true},
      {"GET /stream HTTP/1.1\r\nHost: t\r\n\r\n", "GET /stream", 200, 10, true},
      {"HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n", "HEAD /stream", 200, 0, true},
      {"GET /abort HTTP/1.1\r\nHost: t\r\n\r\n", "GET /abort", 200, 3, false},
      {"GET /broken HTTP/1.1\r\nHost: t\r\n\r\n", "GET /broken", 500, 13, true},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.request);
    TRawLoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(tc.request));
    client.ReadUntilClose();
    // An aborted reply is cut before the server is done with the request.
    ASSERT_TRUE(Eventually([&] {
      // Taken anew for each look and released in between, so the event can get in to add its
      // entry.
      std::scoped_lock guard(lock);
      return !done.empty();
    }));
    std::scoped_lock guard(lock);
    // One request gives one event, also when the reply was cut or the handler threw.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].Path, tc.path);
    EXPECT_EQ(done[0].Status, tc.status);
    EXPECT_EQ(done[0].Bytes, tc.bytes);
    EXPECT_EQ(done[0].Complete, tc.complete);
    // Emptied for the next row, whose wait would otherwise end at once on this row's entry.
    done.clear();
  }
  TRawLoopbackClient client(server.Port());
  // "1x" is no valid length, so the server answers 400 itself and the handler is not called.
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\n"));
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(client.ReadUntilClose().rfind("HTTP/1.1 400 ", 0), 0u);
  ASSERT_TRUE(Eventually([&] {
    std::scoped_lock guard(lock);
    return !refused.empty();
  }));
  std::scoped_lock guard(lock);
  EXPECT_EQ(refused, std::vector<std::int32_t>{400});
  EXPECT_TRUE(done.empty()) << "a refused request never reached the handler";
}

// One row of the failure and malformed-request tables: what the client sends, what it
// receives before the close ("" for a close without reply), and what the server reports
// ("" for nothing).
struct FailureCase {
  const char* name;
  std::string request;
  bool closeSend;  // the client ends its sending side after the request
  std::string replyStart;
  std::string reported;
};

TEST(NetHTTPServerFailures, AnswersOrClosesAndReports) {
  // Each over the connection's 16 KiB line limit, the whole head well under its 64 KiB cap.
  const std::string longLine = "GET /" + std::string(17000, 'x') + " HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string longHeader =
      "GET / HTTP/1.1\r\nHost: a\r\nCookie: " + std::string(17000, 'c') + "\r\n\r\n";
  // Has neither a Host line nor the blank line at the end, so the refusal must come as soon as
  // there are too many lines. A server that first read the head to its end would wait here.
  std::string manyLines = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) {
    manyLines += "X-Line-" + std::to_string(i) + ": 1\r\n";
  }
  // Five lines of 15009 bytes make 75045, over the 65536 of the head's cap, while each line stays
  // under the line limit. This head has no end either.
  std::string bigHead = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 5; ++i) {
    bigHead += "X-Big: " + std::string(15000, 'b') + "\r\n";
  }
  // The rows with a NUL need the "s" suffix, since a plain literal would be cut at the NUL when it
  // becomes a string. Where a report is expected, the client gets no reply, and the rows that get
  // one report nothing.
  const FailureCase cases[] = {
      {"request line without a blank", "GARBAGE\r\n\r\n", false, "", "Error in parsing command."},
      {"empty request line", "\r\n", false, "", "Error in parsing command."},
      {"only blanks: no method anyone takes", "   \r\n\r\n", false, "HTTP/1.1 501 Not Implemented",
       ""},
      {"NUL bytes in a header value are only bytes",
       "GET /a HTTP/1.1\r\nHost: t\r\nX: a\0b\r\n\r\n"s, false, "HTTP/1.1 200 OK", ""},
      // A target is one word: a blank or a control byte in it is no part of a path.
      {"a blank inside the target", "GET /a b HTTP/1.1\r\nHost: t\r\n\r\n", false,
       "HTTP/1.1 400 Bad Request", ""},
      {"a NUL inside the target", "GET /a\0b HTTP/1.1\r\nHost: t\r\n\r\n"s, false,
       "HTTP/1.1 400 Bad Request", ""},
      {"a tab inside the target", "GET /a\tb HTTP/1.1\r\nHost: t\r\n\r\n", false,
       "HTTP/1.1 400 Bad Request", ""},
      {"a control byte in the query", "GET /a?q=\x01 HTTP/1.1\r\nHost: t\r\n\r\n", false,
       "HTTP/1.1 400 Bad Request", ""},
      {"an escape inside the target", "GET /a\x1b[31m HTTP/1.1\r\nHost: t\r\n\r\n", false,
       "HTTP/1.1 400 Bad Request", ""},
      {"a DEL inside the target", "POST /a\x7f HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab",
       false, "HTTP/1.1 400 Bad Request", ""},
      {"another authorization scheme",
       "GET / HTTP/1.1\r\nHost: t\r\nAuthorization: Digest x=1\r\n\r\n", false, "HTTP/1.1 200 OK",
       ""},
      {"bad Base64 in Basic credentials",
       "GET / HTTP/1.1\r\nHost: t\r\nAuthorization: Basic abc\r\n\r\n", false, "HTTP/1.1 200 OK",
       ""},
      {"a request line over the line limit", longLine, false, "HTTP/1.1 414 Request-URI Too Long",
       ""},
      {"a header line over the line limit", longHeader, false,
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"more header lines than the cap", manyLines, false,
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"a head bigger than the cap", bigHead, false, "HTTP/1.1 431 Request Header Fields Too Large",
       ""},
      {"a length in hexadecimal", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 0x10\r\n\r\n",
       false, "HTTP/1.1 400 Bad Request", ""},
      {"a length with a sign", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: +5\r\n\r\nhello",
       false, "HTTP/1.1 400 Bad Request", ""},
      {"a length too big for the field",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999\r\n\r\n", false,
       "HTTP/1.1 400 Bad Request", ""},
      {"two different lengths",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
       "HTTP/1.1 400 Bad Request", ""},
      {"a transfer coding besides chunks",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, "
       "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       false, "HTTP/1.1 411 Length Required", ""},
      {"chunks twice over",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       false, "HTTP/1.1 411 Length Required", ""},
      {"chunks beside a length",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       false, "HTTP/1.1 400 Bad Request", ""},
      {"chunks on HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
       "HTTP/1.1 400 Bad Request", ""},
      {"a chunk size that is no number",
       "PUT / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5x\r\nhello\r\n0\r\n\r\n",
       false, "HTTP/1.1 400 Bad Request", ""},
      {"a chunk size with a sign",
       "PUT / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n",
       false, "HTTP/1.1 400 Bad Request", ""},
      {"a chunk size over 2^31-1",
       "PUT / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\nhello", false,
       "HTTP/1.1 400 Bad Request", ""},
      {"a chunk longer than its size",
       "PUT / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n",
       false, "HTTP/1.1 400 Bad Request", ""},
      {"a chunk over the cap, unread",
       "PUT / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n", false,
       "HTTP/1.1 413 Request Entity To Long", ""},
      {"chunks that add up to over the cap",
       "PUT / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1f4\r\n" +
           std::string(500, 'a') + "\r\n1f4\r\n" + std::string(500, 'b') + "\r\n1\r\n",
       false, "HTTP/1.1 413 Request Entity To Long", ""},
      {"chunks that end with the close",
       "PUT / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true, "",
       "Connection Closed Gracefully."},
      {"a body over the cap", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n", false,
       "HTTP/1.1 413 Request Entity To Long", ""},
      {"a body shorter than its length",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", true, "",
       "Connection Closed Gracefully."},
      {"a close in the middle of the head", "GET / HTTP/1.1\r\nHost: a", true, "",
       "Connection Closed Gracefully."},
      {"a close in the middle of the request line", "GET / HT", true, "",
       "Connection Closed Gracefully."},
  };
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    // The chunk rows are built around this number: 3e9 is 1001, one byte over, and is refused
    // before any data comes, while 1f4 + 1f4 is 1000 and only the last chunk of 1 takes the sum
    // over it.
    S.MaxRequestBodySize = 1000;
    S.OnCommandGet = [](TNetPeerThread*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo* R) {
      R->BodyText = "ok";
    };
  });
  for (const FailureCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Keeps the reports of one row from counting for the next. Nothing of the row before can come
    // in late, because each row ends by waiting until no connection is left.
    server.ClearExceptions();
    TRawLoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(tc.request));
    if (tc.closeSend) {
      // Ends only the sending direction, so the server meets the end of the data in the middle of
      // a request while the client can still receive.
      client.ShutdownSend();
    }
    // Another client is served meanwhile.
    TRawLoopbackClient other(server.Port());
    // Sent before the first client's reply is read, so a broken request that held up the whole
    // server would show here.
    ASSERT_TRUE(other.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_NE(other.ReadResponse(), "");

    const std::string received = client.ReadUntilClose();
    EXPECT_TRUE(client.Closed());
    if (tc.replyStart.empty()) {
      EXPECT_EQ(received, "");
    } else {
      EXPECT_EQ(received.substr(0, tc.replyStart.size()), tc.replyStart);
      // The rows answered with 200 close as well, since this server does not keep connections
      // alive.
      EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos);
    }
    // Has to come before the reports are looked at: once no connection is left, whatever this row
    // had to report is in the list.
    EXPECT_TRUE(server.WaitForNoPeers());
    if (tc.reported.empty()) {
      EXPECT_TRUE(server.Exceptions().empty());
    } else {
      // Exactly one report with this text, so neither a second report for the same failure nor one
      // from the other client goes unnoticed.
      EXPECT_EQ(server.Exceptions(), (std::vector<std::string>{tc.reported}));
    }
  }
}

TEST(NetHTTPServerFailures, AResetByTheClientEndsTheConnectionQuietly) {
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    S.OnCommandGet = [](TNetPeerThread*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo*) {};
  });
  {
    TRawLoopbackClient client(server.Port());
    // The blank line is missing, so the server is still reading the head when the connection
    // breaks.
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\n"));
    // Gives the server time to accept the connection and read the first lines, so that the reset
    // meets it while it waits for more.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.Reset();
  }
  EXPECT_TRUE(server.WaitForNoPeers());
  // Unlike a client that ends its sending in the middle of the head, which is reported as
  // "Connection Closed Gracefully.", a reset is not reported.
  EXPECT_TRUE(server.Exceptions().empty());
}

TEST(NetHTTPServerFailures, AStalledClientHoldsUpNobody) {
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    S.OnCommandGet = [](TNetPeerThread*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo* R) {
      R->BodyText = "ok";
    };
  });
  TRawLoopbackClient stalled(server.Port());
  // A head without its end on a connection that stays open: the server goes on waiting for the
  // rest during the whole loop.
  ASSERT_TRUE(stalled.Send("GET / HTTP/1.1\r\nHost: a"));
  for (int i = 0; i < 10; ++i) {
    TRawLoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The short limit is the point of the test. A client that had to wait for the stalled one
    // would get nothing in this time.
    EXPECT_NE(client.ReadResponse(1000), "");
  }
  // Deactivation (the fixture's destructor) drops the stalled connection.
}

// A handler that copies what the client sent into the reply: CR, LF and NUL in those
// values never start a header line of their own.
TEST(NetHTTPServerReply, ValuesCopiedFromTheRequestAddNoHeaderLine) {
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    S.OnCommandGet = [](TNetPeerThread*, TNetHTTPRequestInfo* R, TNetHTTPResponseInfo* Reply) {
      // Gives "a", CR LF, "X-Injected: 1" and a NUL. It goes into the Location, the status text
      // and a cookie's value below, so the status line and the cookie lines are tried as well as
      // plain headers.
      const std::string decoded = R->ParamList().Values("v");  // %0D%0A decoded
      // Brings a lone CR, which some readers take for the end of a line.
      Reply->ContentType = R->Referer;
      Reply->Location = decoded;
      // Brings a NUL in the middle of the value, through a header that the handler names itself.
      Reply->CustomHeaders().SetHeader("X-Echo", R->UserAgent);
      Reply->StatusText = "OK" + decoded;
      if (Reply->Cookies() != nullptr) {
        TNetServerCookie* cookie = Reply->Cookies()->NewServerCookie();
        cookie->CookieName = "c";
        cookie->Value = decoded;
      }
      Reply->BodyText = "ok";
    };
  });
  TRawLoopbackClient client(server.Port());
  // The "s" suffix keeps the literal whole. Without it the request would end at the NUL in the
  // User-Agent line and its head would never be finished.
  ASSERT_TRUE(
      client.Send("GET /?v=a%0D%0AX-Injected:%201%00 HTTP/1.1\r\nHost: t\r\n"
                  "Referer: text/html\rX-Injected: 2\r\n"
                  "User-Agent: x\0X-Injected: 3\r\n\r\n"s));
  const std::string reply = client.ReadUntilClose();
  // Keeps the CR LF of the last header line and leaves out the blank line and the body, so the
  // checks below look at the head alone.
  const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
  // Looks for the name at the start of a line only. The copied text may still stand inside a
  // value, where it does no more than make that value longer.
  EXPECT_EQ(head.find("\nX-Injected"), std::string::npos) << head;
  EXPECT_EQ(head.find("\rX-Injected"), std::string::npos) << head;
  EXPECT_EQ(head.find('\0'), std::string::npos);
  // The body still follows the head in the right place, so the copied values did not end the head
  // early.
  EXPECT_EQ(reply.substr(reply.size() - 2), "ok");
}

}  // namespace
