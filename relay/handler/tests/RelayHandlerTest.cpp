#include "relay/handler/RelayHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "http/messages/NetHTTPHeaderInfo.h"
#include "platform/SysUtils.h"
#include "relay/handler/RelayIdentityPresets.h"
#include "relay/handler/tests/RelayTestDoubles.h"
#include "tests/support/NetAssert.h"
#include "tests/support/ScriptedIOHandler.h"
#include "util/NetException.h"

namespace {

using namespace std::chrono_literals;

const std::string kHead =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">";

// A handler call's reply: the response record, and the browser's connection that a streamed
// answer goes out on.
struct TReply {
  std::unique_ptr<TScriptedConnection> Peer;
  std::unique_ptr<TNetHTTPResponseInfo> Record;

  TNetHTTPResponseInfo* operator->() const { return Record.get(); }
  explicit operator bool() const { return Record != nullptr; }
  // What the browser sent ahead of the record's own body: the streamed head, "" when none.
  std::string SentHead() const {
    const std::string sent = Peer->Handler.AllSent();
    return sent.substr(0, std::min(sent.size(), sent.find("\r\n\r\n") + 4));
  }
  // The body the browser gets: what was streamed after the head, then the record's text
  // (which the server writes when the handler returns).
  std::string Body() const {
    const std::string sent = Peer->Handler.AllSent();
    return sent.substr(SentHead().size()) + Record->BodyText;
  }
};

// Runs AHandler for a request with the given request line, as the server would with a
// browser's connection; ARequest may fill more of the request.
TReply CallHandler(TRelayHandler& AHandler, const std::string& ARawHTTPCommand,
                   const std::function<void(TNetHTTPRequestInfo&)>& ARequest = nullptr) {
  TNetHTTPRequestInfo request;
  request.ParseHeaders();  // the typed fields of a head without lines, as the server has them
  request.RawHTTPCommand = ARawHTTPCommand;
  request.Command = GetNthWord(ARawHTTPCommand, 1, ' ');
  request.ClientIP = "127.0.0.1";
  if (ARequest) {
    ARequest(request);
  }
  // The head lines as the server would have read them: the typed fields the test set, and
  // any line it added itself.
  std::vector<std::string> added;
  added.reserve(static_cast<std::size_t>(request.HeaderLines().Count()));
  for (std::int32_t i = 0; i < request.HeaderLines().Count(); ++i) {
    added.push_back(request.HeaderLines()[i]);
  }
  request.ComposeHeaders();
  for (const std::string& line : added) {
    const std::size_t colon = line.find(':');
    request.HeaderLines().SetHeader(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
  TReply reply;
  reply.Peer = std::make_unique<TScriptedConnection>();
  reply.Record = std::make_unique<TNetHTTPResponseInfo>(&reply.Peer->Connection);
  reply.Record->HeadOnly = request.RawHTTPCommand.starts_with("HEAD ");
  AHandler.CommandGet(nullptr, &request, reply.Record.get());
  return reply;
}

class RelayHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Client.Pool = &Pool;
    Settings.SetTargetHost("target.test");
  }

  // Runs the handler for a request with the given request line; ARequest may fill more.
  TReply Call(const std::string& ARawHTTPCommand,
              const std::function<void(TNetHTTPRequestInfo&)>& ARequest = nullptr) {
    return CallHandler(Handler, ARawHTTPCommand, ARequest);
  }

  TObservedSettings Settings;
  TFakeRelayClient Client;
  TRelayClientPool Pool{{&Client}};
  TRelayHandler Handler{Pool, Settings};
};

// A request whose fake client blocks until Finish; Finish (at the latest on destruction)
// releases it and joins its thread. Declare it after everything its thread uses.
struct TBlockedRequest {
  std::promise<void> Release;
  std::shared_future<void> Released = Release.get_future().share();
  std::thread Thread;
  bool Finished = false;
  void Finish() {
    if (!Finished) {
      Finished = true;
      Release.set_value();
    }
    if (Thread.joinable()) {
      Thread.join();
    }
  }
  ~TBlockedRequest() { Finish(); }
};

struct URLCase {
  const char* name;
  std::string host;
  std::string port;
  std::string requestLine;
  std::string wantURL;
};

TEST_F(RelayHandlerTest, BuildsTheURLFromHostPortPartAndTarget) {
  const URLCase cases[] = {
      {"port 80 gives no port part", "h", "80", "GET /index.html HTTP/1.1", "http://h/index.html"},
      {"other port", "h", "8080", "GET /index.html HTTP/1.1", "http://h:8080/index.html"},
      {"empty port field leaves a lone colon", "h", "", "GET /index.html HTTP/1.1",
       "http://h:/index.html"},
      {"080 is not 80", "h", "080", "GET / HTTP/1.1", "http://h:080/"},
      {"80 with a blank is not 80", "h", "80 ", "GET / HTTP/1.1", "http://h:80 /"},
      {"two blanks give an empty target", "h", "80", "GET  /x HTTP/1.1", "http://h"},
      {"request line of one word", "h", "8080", "GET", "http://h:8080"},
      {"query and fragment kept", "h", "80", "POST /a/b?c=d&e#f HTTP/1.0", "http://h/a/b?c=d&e#f"},
      {"target that starts with two slashes stays on the host", "h", "80", "GET //x/y HTTP/1.1",
       "http://h//x/y"},
      {"host cut to 255 characters", std::string(300, 'a'), "80", "GET / HTTP/1.1",
       "http://" + std::string(255, 'a') + "/"},
      {"port part cut to 255 characters", "h", std::string(300, '9'), "GET / HTTP/1.1",
       "http://h:" + std::string(254, '9') + "/"},
      {"host text in windows-1251", "\xD1\x85\xD0\xBE\xD1\x81\xD1\x82", "80", "GET / HTTP/1.1",
       "http://\xF5\xEE\xF1\xF2/"},
      {"https prefix with its own port", "https://h", "443", "GET /a HTTP/1.1", "https://h/a"},
      {"https prefix with port 80", "https://h", "80", "GET /a HTTP/1.1", "https://h:80/a"},
      {"http prefix", "HTTP://h/", "80", "GET /a HTTP/1.1", "http://h/a"},
      {"host cut to 255 characters after the prefix", "https://" + std::string(300, 'a'), "443",
       "GET / HTTP/1.1", "https://" + std::string(255, 'a') + "/"},
  };
  for (const URLCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Settings.SetTargetHost(tc.host);
    Settings.SetTargetPort(tc.port);
    const size_t before = Client.Calls().size();
    auto response = Call(tc.requestLine);
    ASSERT_EQ(Client.Calls().size(), before + 1);
    EXPECT_EQ(Client.Calls().back().URL, tc.wantURL);
    EXPECT_FALSE(Client.Calls().back().PoolFreeDuringCall);
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(response.Body(), "body");
    EXPECT_TRUE(Pool.AllFree());
  }
}

TEST_F(RelayHandlerTest, RefusesTargetsThatWouldLeaveTheConfiguredHost) {
  const std::string kBadRequestPage =
      kHead +
      "</head><body>Error \"<b>Bad Request</b>\" in <i>NetHTTPServer1CommandGet</i>: only a "
      "target that begins with \"/\" is relayed.</body></html>";
  const char* const requestLines[] = {
      "GET @127.0.0.1:9/ HTTP/1.1",
      "GET user:pw@127.0.0.1:9/ HTTP/1.1",
      "GET :9/ HTTP/1.1",
      "GET http://127.0.0.1:9/ HTTP/1.1",
      "GET \\@127.0.0.1:9/ HTTP/1.1",
      "GET .127.0.0.1/ HTTP/1.1",
      "OPTIONS * HTTP/1.1",
      "GET ?x=1 HTTP/1.1",
  };
  for (const bool clientFree : {true, false}) {
    // The test's own lease keeps the one client busy.
    TRelayClientLease held =
        clientFree ? TRelayClientLease() : Pool.Take(std::chrono::milliseconds(0));
    for (const char* requestLine : requestLines) {
      SCOPED_TRACE(std::string(requestLine) + (clientFree ? ", client free" : ", client busy"));
      auto response = Call(requestLine);
      EXPECT_EQ(response->StatusCode(), 400);
      EXPECT_EQ(response->StatusText, "Bad Request");
      EXPECT_EQ(response->ContentType, "text/html");
      EXPECT_EQ(response.Body(), kBadRequestPage);
      // Not taken, not waited for, not released.
      EXPECT_EQ(Pool.AllFree(), clientFree);
    }
  }
  EXPECT_TRUE(Client.Calls().empty());
}

TEST_F(RelayHandlerTest, PassesOnTheBrowserValuesAndTheConfiguredUserAgent) {
  // Values left in the client's request by an earlier relay must not survive.
  TNetHTTPRequest& stale = Client.Request();
  stale.UserAgent = stale.Accept = stale.AcceptCharSet = stale.AcceptEncoding = "stale";
  stale.AcceptLanguage = stale.Referer = stale.Host = "stale";

  Settings.SetUserAgent("\xD0\x90gent/1.0");  // Cyrillic A, sent in windows-1251
  Call("GET /a HTTP/1.1", [](TNetHTTPRequestInfo& request) {
    request.Accept = "text/html";
    request.AcceptCharSet = "";
    request.AcceptEncoding = "gzip";
    request.AcceptLanguage = "\xF0\xF3";  // bytes from the browser go on as they came
    request.Referer = "";
    request.Host = "127.0.0.1:888";
    request.UserAgent = "the browser's own";
  });
  const std::vector<TFakeRelayClient::TCall> calls = Client.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const TFakeRelayClient::TCall& sent = calls[0];
  EXPECT_EQ(sent.UserAgent, "\xC0gent/1.0");
  EXPECT_EQ(sent.Accept, "text/html");
  EXPECT_EQ(sent.AcceptCharSet, "");
  EXPECT_EQ(sent.AcceptEncoding, "gzip");
  EXPECT_EQ(sent.AcceptLanguage, "\xF0\xF3");
  EXPECT_EQ(sent.Referer, "");
  // Not the browser's Host: the client names the target itself (what reaches the wire is in
  // RelayEndToEnd.WorkedExampleReachesTheTargetAndComesBackInOrder).
  EXPECT_EQ(sent.Host, "");

  Settings.SetUserAgent("");
  Call("GET /b HTTP/1.1", [](TNetHTTPRequestInfo& request) { request.Accept = ""; });
  ASSERT_EQ(Client.Calls().size(), 2u);
  EXPECT_EQ(Client.Calls()[1].UserAgent, "");
  EXPECT_EQ(Client.Calls()[1].Accept, "");
}

struct CopyCase {
  const char* name;
  std::string body;
  std::string contentType, server, contentEncoding;
  std::int32_t contentLength;
  std::string contentLanguage, contentVersion;
};

TEST_F(RelayHandlerTest, CopiesTheBodyAndSixResponseValues) {
  const CopyCase cases[] = {
      {"all values set, binary body", std::string("\x1F\x8B\0\xFF", 4), "image/png", "Target/2",
       "gzip", 4, "ru", "1.1"},
      {"no Server and no length", "", "text/plain", "", "", -1, "", ""},
  };
  for (const CopyCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client.Body = tc.body;
    TNetHTTPResponse& target = Client.Response();
    target.ContentType = tc.contentType;
    target.Server = tc.server;
    target.ContentEncoding = tc.contentEncoding;
    target.SetContentLength(tc.contentLength);
    target.ContentLanguage = tc.contentLanguage;
    target.ContentVersion = tc.contentVersion;
    target.StatusLine = "HTTP/1.1 203 Non-Authoritative Information";

    auto response = Call("GET /x HTTP/1.1");
    EXPECT_EQ(response.Body(), tc.body);
    EXPECT_TRUE(response->HeaderWritten);  // the head went out as soon as the target's came
    EXPECT_EQ(response.SentHead().find("Content-Length:") != std::string::npos,
              tc.contentLength >= 0);
    EXPECT_EQ(response->StatusCode(), 203);  // the target's status passes on
    EXPECT_EQ(response->StatusText, "Non-authoritative Information");
    // The values as the browser reads them from the head: the target's header lines pass.
    const std::string head = response.SentHead();
    const auto sent = [&head](const std::string& AName) {
      const std::size_t at = head.find("\r\n" + AName + ": ");
      return at == std::string::npos
                 ? std::string()
                 : head.substr(at + AName.size() + 4,
                               head.find("\r\n", at + 2) - (at + AName.size() + 4));
    };
    EXPECT_EQ(sent("Content-Type"), tc.contentType);
    EXPECT_EQ(sent("Server"), tc.server);  // an empty Server replaces the default
    EXPECT_EQ(sent("Content-Encoding"), tc.contentEncoding);
    EXPECT_EQ(response->ContentLength(), tc.contentLength);
    EXPECT_EQ(response->ContentLengthKnown, tc.contentLength >= 0);
    EXPECT_EQ(sent("Content-Language"), tc.contentLanguage);
    EXPECT_EQ(sent("Content-Version"), tc.contentVersion);
    EXPECT_TRUE(Pool.AllFree());
  }
}

TEST_F(RelayHandlerTest, HeadGetsTheHeadAlone) {
  Client.Body = "a body";
  Client.Response().ContentType = "text/plain";
  Client.Response().SetContentLength(6);
  auto response = Call("HEAD /x HTTP/1.1");
  EXPECT_EQ(response.SentHead().substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(response.SentHead().find("Content-Length: 6\r\n"), std::string::npos);
  EXPECT_EQ(response.Body(), "");
  EXPECT_TRUE(Pool.AllFree());
}

TEST_F(RelayHandlerTest, FailureAfterTheHeadCutsTheReplyInsteadOfAnErrorPage) {
  Client.Response().SetContentLength(100);
  Client.OnGetToSink = [](TNetHTTPBodySink& ASink) {
    ASink.BodyReceived("part", 4);
    throw ENetConnClosedGracefully();
  };
  auto response = Call("GET /x HTTP/1.1");
  EXPECT_TRUE(response->ReplyAborted());  // the server resets the browser's connection
  EXPECT_EQ(response.Body(), "part");     // and no error page follows the part
  EXPECT_TRUE(Pool.AllFree());
}

TEST_F(RelayHandlerTest, FailedFetchGivesTheErrorPageWithTheEscapedMessageAndLocation) {
  // Left by the previous reply, which the client does not reset.
  Client.Response().ContentType = "image/png";
  Client.Response().Location = "http://target.test/next?a=1&b=<2>";
  Client.OnFetch = [](const std::string&) -> std::string {
    throw ENetException("HTTP/1.1 302 \"Found\" <here> & 'there'");
  };
  auto response = Call("GET /old HTTP/1.1");
  EXPECT_EQ(response->StatusCode(), 502);  // no answer of the target
  EXPECT_EQ(response->ContentType, "text/html");
  EXPECT_EQ(response.Body(),
            kHead +
                "</head><body><p>The page could not be fetched from the site at "
                "target.test:80.</p><p><small>Technical detail:</small></p>Error "
                "\"<b>HTTP/1.1 302 &quot;Found&quot; &lt;here&gt; &amp; "
                "&#39;there&#39;</b>\" in <i>netHTTP1.Get</i><br>(location: "
                "<code>http://target.test/next?a=1&amp;b=&lt;2&gt;</code>)</body></html>");
  EXPECT_TRUE(Pool.AllFree());

  // Any runtime failure takes this path: the platform's exceptions and the C++ runtime's.
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string message;
    std::string sentence;  // what the page says failed, from the failure's error number
  };
  const std::string notFetched = "The page could not be fetched from the site at target.test:80.";
  const Case cases[] = {
      {"system error", [] { throw EOSError("Connection refused", ECONNREFUSED); },
       "Connection refused", "The site at target.test:80 refused the connection."},
      {"heap exhausted", [] { throw std::bad_alloc(); }, std::bad_alloc().what(), notFetched},
      {"std::system_error",
       [] { throw std::system_error(ECONNRESET, std::generic_category(), "<recv> & more"); },
       std::system_error(ECONNRESET, std::generic_category(), "<recv> & more").what(),
       "The site at target.test:80 closed the connection without an answer."},
      {"std::runtime_error", [] { throw std::runtime_error("a \"quoted\" text"); },
       "a \"quoted\" text", notFetched},
  };
  Client.Response().Location = "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool boxShown = false;
    Settings.OnShowError = [&](std::int32_t, const std::string&) { boxShown = true; };
    Client.OnFetch = [&](const std::string&) -> std::string {
      c.fail();
      return "";
    };
    response = Call("GET / HTTP/1.1");
    EXPECT_EQ(response->StatusCode(), 502);
    EXPECT_EQ(response.Body(), FetchErrorPage(c.sentence, c.message, ""));
    EXPECT_NE(response.Body().find(HTMLEscape(c.message)), std::string::npos);
    EXPECT_FALSE(boxShown);  // no error box blocks the peer thread
    EXPECT_TRUE(Pool.AllFree());
  }
}

TEST(RelayPages, InsertedTextsAreEscaped) {
  EXPECT_EQ(FetchErrorPage("<site> & 'it'", "<a> & \"b\"", "/x?a=1&b='2'"),
            kHead +
                "</head><body><p>&lt;site&gt; &amp; &#39;it&#39;</p><p><small>Technical "
                "detail:</small></p>Error \"<b>&lt;a&gt; &amp; &quot;b&quot;</b>\" in "
                "<i>netHTTP1.Get</i><br>(location: <code>/x?a=1&amp;b=&#39;2&#39;</code>)"
                "</body></html>");
  EXPECT_EQ(UnexpectedFailurePage("Can't <open> \"x\" & y"),
            kHead +
                "</head><body>Error \"<b>Can&#39;t &lt;open&gt; &quot;x&quot; &amp; y</b>\" in "
                "<i>NetHTTPServer1CommandGet</i>.</body></html>");
}

struct UnexpectedCase {
  const char* name;
  // Where the failure happens, and what it does to the thread's last error first.
  bool inFetch;
  int lastErrorBefore;
  std::function<void()> fail;
  int wantCode;
};

TEST_F(RelayHandlerTest, UnexpectedFailureShowsTheRealCauseAndReleasesTheClient) {
  const UnexpectedCase cases[] = {
      {"heap exhausted while reading the User-Agent", false, EAGAIN, [] { throw std::bad_alloc(); },
       ENOMEM},
      {"system error while reading the User-Agent, stale last error", false, EAGAIN,
       [] { throw EOSError("read failed", EACCES); }, EACCES},
      {"system_error carries its number", false, 0,
       [] { throw std::system_error(ENOENT, std::generic_category()); }, ENOENT},
      {"no number of its own: the last error set by the failing call", false, 0,
       [] {
         SetLastOSError(EPIPE);
         throw std::runtime_error("write failed");
       },
       EPIPE},
      {"no number anywhere: never a success text", true, 0, [] { throw 42; }, ECANCELED},
      {"a last error left from before the relay is not the cause", false, EAGAIN,
       [] { throw std::logic_error("broken"); }, ECANCELED},
  };
  for (const UnexpectedCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::pair<std::int32_t, std::string>> boxes;
    bool clientFreeAtBox = false;
    Settings.OnShowError = [&](std::int32_t AErrorCode, const std::string& ACaption) {
      boxes.emplace_back(AErrorCode, ACaption);
      clientFreeAtBox = Pool.AllFree();
    };
    Settings.OnReadUserAgent = nullptr;
    Client.OnFetch = nullptr;
    if (tc.inFetch) {
      Client.OnFetch = [&](const std::string&) -> std::string {
        tc.fail();
        return "";
      };
    } else {
      Settings.OnReadUserAgent = tc.fail;
    }
    SetLastOSError(tc.lastErrorBefore);

    auto response = Call("GET / HTTP/1.1");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, tc.wantCode);
    EXPECT_EQ(boxes[0].second, "Error in NetHTTPServer1CommandGet");
    EXPECT_TRUE(clientFreeAtBox);  // released before the box blocks the thread
    EXPECT_TRUE(Pool.AllFree());
    EXPECT_EQ(response->StatusCode(), 500);
    EXPECT_EQ(response.Body(), kHead + "</head><body>Error \"<b>" +
                                   std::generic_category().message(tc.wantCode) +
                                   "</b>\" in <i>NetHTTPServer1CommandGet</i>.</body></html>");
  }
}

TEST_F(RelayHandlerTest, FailureReadingHostOrPortGoesToTheServer) {
  for (const bool host : {true, false}) {
    SCOPED_TRACE(host ? "host" : "port");
    Settings.OnReadTargetHost = nullptr;
    Settings.OnReadTargetPort = nullptr;
    (host ? Settings.OnReadTargetHost : Settings.OnReadTargetPort) = [] {
      throw EConvertError("settings gone");
    };
    EXPECT_NET_RAISES(Call("GET / HTTP/1.1"), EConvertError, "settings gone");
    EXPECT_TRUE(Pool.AllFree());
  }
  EXPECT_TRUE(Client.Calls().empty());
}

TEST_F(RelayHandlerTest, SecondRequestGetsServiceUnavailableWhenTheClientStaysBusy) {
  std::promise<void> entered;
  TReply firstResponse;
  TBlockedRequest first;
  Client.OnFetch = [&](const std::string&) {
    entered.set_value();
    // Bounded: the guard releases it at the latest when the test ends.
    first.Released.wait_for(30s);
    return std::string("first body");
  };
  first.Thread = std::thread([&] { firstResponse = Call("GET /first HTTP/1.1"); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  const auto start = std::chrono::steady_clock::now();
  auto second = Call("GET /second HTTP/1.1");
  const auto waited = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(second->StatusCode(), 503);
  EXPECT_EQ(second->StatusText, "Service Unavailable");
  EXPECT_EQ(second->ContentType, "text/html");
  EXPECT_EQ(second.Body(),
            kHead +
                "</head><body>Error \"<b>Service Unavailable</b>\" in "
                "<i>NetHTTPServer1CommandGet</i>: the relay client stayed busy, please try "
                "again.</body></html>");
  // 101 pauses of 20 ms before giving up.
  EXPECT_GE(waited, 2020ms);
  EXPECT_FALSE(Pool.AllFree());  // still the first request's
  EXPECT_EQ(Client.Calls().size(), 1u);

  first.Finish();
  ASSERT_TRUE(firstResponse);
  EXPECT_EQ(firstResponse.Body(), "first body");
  EXPECT_TRUE(Pool.AllFree());
}

TEST_F(RelayHandlerTest, WaitingRequestReadsHostBeforeAndUserAgentAfterTheWait) {
  std::promise<void> entered;
  TBlockedRequest first;
  Client.OnFetch = [&](const std::string& AURL) {
    if (AURL == "http://target.test/first") {
      entered.set_value();
      first.Released.wait_for(30s);
    }
    return std::string("ok");
  };
  first.Thread = std::thread([&] { Call("GET /first HTTP/1.1"); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  std::promise<void> portRead;
  Settings.OnReadTargetPort = [&] { portRead.set_value(); };
  TReply secondResponse;
  std::thread second([&] { secondResponse = Call("GET /second HTTP/1.1"); });
  const bool secondReadPort = portRead.get_future().wait_for(10s) == std::future_status::ready;
  // The second request is now waiting (or about to); change the settings under it.
  Settings.SetTargetHost("changed.test");
  Settings.SetUserAgent("changed agent");
  first.Finish();
  second.join();

  ASSERT_TRUE(secondReadPort);
  ASSERT_TRUE(secondResponse);
  EXPECT_EQ(secondResponse->StatusCode(), 200);
  EXPECT_EQ(secondResponse.Body(), "ok");
  const auto calls = Client.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].URL, "http://target.test/second");
  EXPECT_EQ(calls[1].UserAgent, "changed agent");
  EXPECT_TRUE(Pool.AllFree());
}

TEST_F(RelayHandlerTest, ConcurrentRequestsNeverShareTheClient) {
  Client.OnFetch = [](const std::string&) {
    Sleep(5);  // hold the client long enough for the others to find it taken
    return std::string("ok");
  };
  constexpr int kThreads = 4;
  std::vector<TReply> responses(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        responses[i] = Call("GET /" + std::to_string(i) + " HTTP/1.1");
        if (responses[i]->StatusCode() != 200) {
          return;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(responses[i]->StatusCode(), 200);
    EXPECT_EQ(responses[i].Body(), "ok");
  }
  EXPECT_EQ(Client.Calls().size(), static_cast<size_t>(kThreads * 5));
  EXPECT_EQ(Client.MaxInFlight(), 1);
  EXPECT_TRUE(Pool.AllFree());
}

// With a pool of three clients, three requests fetch at once, each on a client of its own; a
// fourth waits only while all three are taken and goes on as soon as one is given back, and
// one that finds them taken for the whole wait gets the busy page.
TEST(RelayHandlerPool, OnlyAFullPoolMakesARequestWait) {
  TObservedSettings settings;
  settings.SetTargetHost("target.test");
  TFakeRelayClient clients[3];
  TRelayClientPool pool({&clients[0], &clients[1], &clients[2]});
  TRelayHandler handler(pool, settings);
  auto call = [&](const std::string& APath) {
    return CallHandler(handler, "GET " + APath + " HTTP/1.1");
  };

  std::promise<void> releases[3];
  std::shared_future<void> released[3];
  for (int i = 0; i < 3; ++i) {
    released[i] = releases[i].get_future().share();
  }
  std::atomic<int> entered{0};
  for (TFakeRelayClient& client : clients) {
    client.OnFetch = [&](const std::string& AURL) {
      const std::size_t at = AURL.find("/hold");
      if (at != std::string::npos) {
        ++entered;
        released[AURL[at + 5] - '0'].wait_for(30s);  // bounded: released below at the latest
      }
      return "body of " + AURL.substr(AURL.rfind('/'));
    };
  }
  std::vector<std::thread> holders;
  holders.reserve(3);
  std::vector<TReply> held(3);
  for (int i = 0; i < 3; ++i) {
    holders.emplace_back([&, i] { held[i] = call("/hold" + std::to_string(i)); });
  }
  struct TFinish {
    std::promise<void>* Releases;
    std::vector<std::thread>& Threads;
    ~TFinish() {
      for (int i = 0; i < 3; ++i) {
        try {
          Releases[i].set_value();
        } catch (const std::future_error&) {
        }
      }
      for (std::thread& thread : Threads) {
        if (thread.joinable()) {
          thread.join();
        }
      }
    }
  } finish{releases, holders};
  for (int i = 0; i < 500 && entered < 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(entered, 3) << "three requests did not fetch at once";
  EXPECT_EQ(pool.FreeCount(), 0);

  auto start = std::chrono::steady_clock::now();
  auto busy = call("/busy");
  EXPECT_GE(std::chrono::steady_clock::now() - start, TRelayHandler::ClientWaitLimit);
  EXPECT_EQ(busy->StatusCode(), 503);

  TReply waiting;
  std::chrono::steady_clock::time_point waiterDone;
  std::thread waiter([&] {
    waiting = call("/waiter");
    waiterDone = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(100ms);  // into its wait
  start = std::chrono::steady_clock::now();
  releases[1].set_value();
  waiter.join();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->StatusCode(), 200);
  EXPECT_EQ(waiting.Body(), "body of /waiter");
  EXPECT_LT(waiterDone - start, 1s) << "the waiter was not woken by the client given back";

  releases[0].set_value();
  releases[2].set_value();
  for (std::thread& thread : holders) {
    thread.join();
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(held[i]);
    EXPECT_EQ(held[i].Body(), "body of /hold" + std::to_string(i));
    EXPECT_EQ(clients[i].MaxInFlight(), 1);
  }
  EXPECT_EQ(clients[0].Calls().size() + clients[1].Calls().size() + clients[2].Calls().size(), 4u);
  EXPECT_TRUE(pool.AllFree());
}

TEST_F(RelayHandlerTest, InformationPageListsWhatWouldBeSentEscapedInWindows1251) {
  Settings.SetRelayMode(false);
  Settings.SetTargetHost("https://www.example.com");
  Settings.SetTargetPort("8443");
  Settings.SetUserAgent("\xD0\x90gent <1> & 'x'");
  Settings.SetCaption("\xD0\x9E\xD0\xBA\xD0\xBD\xD0\xBE \"<i>\"");  // Okno "<i>"
  // Information mode neither waits for nor touches the client.
  const TRelayClientLease held = Pool.Take(std::chrono::milliseconds(0));
  ASSERT_TRUE(held);

  auto response = Call("GET /?a=<x>&b=\"y\" HTTP/1.1", [](TNetHTTPRequestInfo& request) {
    request.Accept = "text/html,<b>";
    request.AcceptCharSet = "windows-1251";
    request.AcceptEncoding = "gzip";
    request.AcceptLanguage = "\xF0\xF3";
    request.Referer = "";
    request.Host = "127.0.0.1:888";
    request.ClientIP = "127.0.0.1";
  });

  const std::string caption = "\xCE\xEA\xED\xEE &quot;&lt;i&gt;&quot;";
  const std::string want =
      kHead + "<title>" + caption + "</title></head><body><h1><center>Ostrel: " + caption +
      "</center></h1><h2>"
      "\xC8\xED\xF4\xEE\xF0\xEC\xE0\xF6\xE8\xEE\xED\xED\xE0\xFF \xF1\xF2\xF0\xE0\xED\xE8\xF6\xE0 "
      "(\xF0\xE5\xE6\xE8\xEC \xE7\xE0\xEC\xE5\xED\xFB \xF5\xEE\xF1\xF2\xE0 \xE8 "
      "\xEF\xEE\xF0\xF2\xE0 \xF1\xE5\xE9\xF7\xE0\xF1 <b>\xCD\xC5</b> \xE2\xEA\xEB\xFE\xF7\xE5\xED "
      "\xE2 \xED\xE0\xF1\xF2\xF0\xEE\xE9\xEA\xE0\xF5)</h2><h3>"
      "\xCF\xE0\xF0\xE0\xEC\xE5\xF2\xF0\xFB \xEA\xEB\xE8\xE5\xED\xF2\xE0, "
      "\xEA\xEE\xF2\xEE\xF0\xFB\xE5 \xE1\xF3\xE4\xF3\xF2 "
      "\xEF\xE5\xF0\xE5\xE4\xE0\xE2\xE0\xF2\xFC\xF1\xFF \xEF\xF0\xE8 "
      "\xE7\xE0\xEF\xF0\xEE\xF1\xE5:</h3>"
      "UserAgent: \xC0gent &lt;1&gt; &amp; &#39;x&#39;<br>"
      "Accept: \"<code>text/html,&lt;b&gt;</code>\"<br>"
      "AcceptCharSet: \"<code>windows-1251</code>\"<br>"
      "AcceptEncoding: \"<code>gzip</code>\"<br>"
      "AcceptLanguage: \"<code>\xF0\xF3</code>\"<br>"
      "Referer: \"<code></code>\"<br>"
      "Host: \"<code>127.0.0.1:888</code>\"<br>"
      "RawHTTPCommand: \"<code>GET /?a=&lt;x&gt;&amp;b=&quot;y&quot; HTTP/1.1</code>\"<br>"
      "<br><i>Client IP</i>: \"<code>127.0.0.1</code>\"<br>"
      "<i>Target</i>: \"<code>https://www.example.com:8443</code>\"<br>"
      "<i>Link confinement</i>: \"<code>on</code>\"<br>"
      "<i>Referer sent</i>: \"<code></code>\"<br>"
      "<i>Accept-Language sent</i>: \"<code>\xF0\xF3</code>\" (the browser&#39;s)<br>"
      // The request as relay mode would send it (the identity's User-Agent, the target's
      // Host), beside the browser's.
      "<h3>Relay mode sends the target (besides its own cookies for the site), beside what the "
      "browser sent:</h3><table border=\"1\" cellpadding=\"4\"><tr><th>Sent to the target</th>"
      "<th>Sent by the browser</th></tr><tr><td valign=\"top\"><pre>"
      "GET /?a=&lt;x&gt;&amp;b=&quot;y&quot; HTTP/1.1\nAccept: text/html,&lt;b&gt;\n"
      "Accept-Charset: windows-1251\nAccept-Encoding: gzip\nAccept-Language: \xF0\xF3\n"
      "User-Agent: \xC0gent &lt;1&gt; &amp; &#39;x&#39;\nHost: www.example.com:8443\n</pre></td>"
      "<td valign=\"top\"><pre>GET /?a=&lt;x&gt;&amp;b=&quot;y&quot; HTTP/1.1\n"
      "Host: 127.0.0.1:888\nAccept: text/html,&lt;b&gt;\nAccept-Charset: windows-1251\n"
      "Accept-Encoding: gzip\nAccept-Language: \xF0\xF3\n</pre></td></tr></table>"
      "<center><small>Ostrel 1.0 \x97 \xF0\xE5\xF2\xF0\xE0\xED\xF1\xEB\xFF\xF2\xEE\xF0 HTTP-"
      "\xE7\xE0\xEF\xF0\xEE\xF1\xEE\xE2 \xED\xE0 C++20</body></html>";
  EXPECT_EQ(response.Body(), want);
  EXPECT_EQ(response->StatusCode(), 200);
  EXPECT_EQ(response->ContentType, "text/html");
  EXPECT_EQ(response->Server, "Ostrel/1.0");
  EXPECT_FALSE(Pool.AllFree());
  EXPECT_TRUE(Client.Calls().empty());
}

TEST(RelaySettingsStore, StartsWithTheWindowsInitialValues) {
  TRelaySettingsStore settings;
  EXPECT_TRUE(settings.RelayMode());
  EXPECT_EQ(settings.TargetPort(), "80");
  EXPECT_EQ(settings.UserAgent(), RelayIdentityPresets().front().UserAgent);
  EXPECT_EQ(settings.Caption(),
            "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80 \xD0\xB2\xD0\xB5\xD0\xB1-"
            "\xD1\x81\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80\xD0\xB0 "
            "\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xBD\xD0\xB8\xD0\xBC\xD0\xB0\xD0\xB9\xD0\xB7\xD0\xB5"
            "\xD1\x80\xD0\xB0");
  EXPECT_FALSE(settings.TargetHost().empty());
}

}  // namespace
