// The HTTP client against real servers started on loopback: nginx as a keep-alive target
// and Python's http.server as an HTTP/1.0 one whose bodies end when it closes.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "http/client/NetHTTP.h"
#include "tests/support/ExternalServer.h"

namespace {

// A client whose reads are bounded and that counts the connections it opens.
struct CountingClient {
  TNetHTTP http;
  int connects = 0;
  CountingClient() {
    http.ReadTimeout = 3000;
    // The callback captures this, so a CountingClient has to stay where it was constructed: a copy
    // or a move would leave the callback counting in the old object. Two requests over one kept
    // connection leave connects at 1, and a reconnect makes it 2.
    http.OnConnected = [this](TNetBaseComponent*) { ++connects; };
  }
};

// The peers of one test listen on ports taken one after another; the system may pick a port
// it just released again, and two listeners on one port make nginx refuse its configuration.
TEST(NetHTTPNginx, FreeLoopbackPortsOfOneProcessNeverRepeat) {
  std::set<std::int32_t> ports;
  for (int i = 0; i < 300; ++i) {
    const std::int32_t port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    // insert reports false in second when the port is already in the set, so a single repeat among
    // the 300 calls fails and names the port.
    EXPECT_TRUE(ports.insert(port).second) << "port " << port << " given twice";
  }
}

// Five requests reach nginx: /index.html, /old, the /a.html it redirects to, /missing.html and
// /a.html again. The count of one connection at the end holds only if each answer, the redirect's
// and the 404's included, was read exactly to its end.
TEST(NetHTTPNginx, KeepsOneConnectionThroughPagesARedirectAndA404) {
  TTempDir dir;
  const std::string page(std::size_t{10} * 1024, 'p');
  dir.WriteFile("www/index.html", page);
  dir.WriteFile("www/a.html", "page a\n");
  TNginxServer nginx(dir, dir.Path() + "/www", R"(
    location = /old { return 302 /a.html; }
  )");
  ASSERT_TRUE(nginx.Started());
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.Port());

  CountingClient client;
  client.http.HandleRedirects = true;
  EXPECT_EQ(client.http.GetString(base + "/index.html"), page);
  EXPECT_EQ(client.http.Response().ContentLength(), 10 * 1024);
  EXPECT_EQ(client.http.GetString(base + "/old"), "page a\n");
  EXPECT_EQ(client.http.Response().StatusCode(), 200);
  try {
    client.http.GetString(base + "/missing.html");
    ADD_FAILURE() << "no exception";
  } catch (const ENetHTTPProtocolException& e) {
    EXPECT_STREQ(e.what(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(e.ReplyCode(), 404);
    EXPECT_NE(e.ErrorBody().find("404 Not Found"), std::string::npos) << e.ErrorBody();
  }
  EXPECT_EQ(client.http.GetString(base + "/a.html"), "page a\n");
  EXPECT_EQ(client.connects, 1);
}

// nginx refuses a folded request head with 400: long values (20 cookies of about 60 bytes,
// a long Referer, Accept-Language and User-Agent) must reach it whole, each on one line.
TEST(NetHTTPNginx, TakesLongHeaderValuesWhole) {
  TTempDir dir;
  std::string setCookies;
  std::string cookieLine;
  for (int i = 0; i < 20; ++i) {
    std::string pair = "cookie";
    // With i from 0 to 19 the names run from cookie100 to cookie119 and the fill letters from a to
    // t. A pair such as cookie100= plus 50 letters is 60 bytes.
    pair.append(std::to_string(100 + i)).append("=").append(50, static_cast<char>('a' + i));
    setCookies.append("      add_header Set-Cookie \"").append(pair).append("; Path=/\";\n");
    if (i > 0) {
      pair.append("; ").append(cookieLine);  // the store sends the newest first
    }
    cookieLine = std::move(pair);
  }
  TNginxServer nginx(
      dir, dir.Path() + "/www",
      "    location = /set {\n" + setCookies +
          "      return 200 set;\n"
          "    }\n"
          "    location = /echo { return 200 "
          "\"$http_cookie|$http_referer|$http_accept_language|$http_user_agent\"; }\n");
  ASSERT_TRUE(nginx.Started());
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.Port());
  std::string words;
  for (int i = 0; i < 200; ++i) {
    words += "w" + std::to_string(i) + (i % 3 == 0 ? ", " : " ");
  }
  // The last word is w199, and 199 % 3 is 1, so the loop leaves a blank at the end. Blanks at the
  // end of a header value are not part of it in HTTP, and the echo could not match with one left
  // in.
  words.pop_back();

  CountingClient client;
  EXPECT_EQ(client.http.GetString(base + "/set"), "set");
  client.http.Request().Referer = base + "/search?q=" + words;
  client.http.Request().AcceptLanguage = "en-US,en;q=0.9, " + words;
  client.http.Request().UserAgent = "Mozilla/5.0 (" + words + ")";
  // nginx echoes the four values joined by bars, so one comparison shows a value that was cut,
  // folded or altered. The cookies must come back in the order cookie119 down to cookie100, as
  // cookieLine was built.
  EXPECT_EQ(client.http.GetString(base + "/echo"), cookieLine + "|" + base + "/search?q=" + words +
                                                       "|en-US,en;q=0.9, " + words +
                                                       "|Mozilla/5.0 (" + words + ")");
  EXPECT_EQ(client.connects, 1);
}

TEST(NetHTTPNginx, RedirectWithoutHandlingShowsWhereItPoints) {
  TTempDir dir;
  dir.WriteFile("www/a.html", "a");
  TNginxServer nginx(dir, dir.Path() + "/www", R"(
    location = /old { return 301 http://127.0.0.1:$server_port/a.html; }
  )");
  ASSERT_TRUE(nginx.Started());
  TNetHTTP client;
  client.ReadTimeout = 3000;
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.Port());
  try {
    client.GetString(base + "/old");
    ADD_FAILURE() << "no exception";
  } catch (const ENetHTTPProtocolException& e) {
    EXPECT_EQ(e.ReplyCode(), 301);
  }
  // The response is still readable after the exception. nginx fills $server_port with the port it
  // listens on, which makes the location equal to base plus the path.
  EXPECT_EQ(client.Response().Location, base + "/a.html");
}

// A sink that keeps the status line and the body of the answer.
class TKeptAnswer : public TNetHTTPBodySink {
 public:
  bool HeadReceived(TNetHTTPResponse& AResponse, std::int64_t ABodyLength) override {
    Status = AResponse.StatusLine;
    Length = ABodyLength;
    return true;
  }
  void BodyReceived(const char* AData, std::int64_t ASize) override {
    Body.append(AData, static_cast<std::size_t>(ASize));
  }
  std::string Status;
  std::int64_t Length = -2;
  std::string Body;
};

// nginx answers a HEAD with the length of the page and no body, and an OPTIONS with or
// without a body: all of it over one connection, so no answer was read past its end.
TEST(NetHTTPNginx, HeadAndOptionsKeepTheConnectionInStep) {
  TTempDir dir;
  const std::string page(std::size_t{3000}, 'p');
  dir.WriteFile("www/index.html", page);
  TNginxServer nginx(dir, dir.Path() + "/www", R"(
    location = /echo {
      add_header Allow "GET, HEAD, OPTIONS" always;
      return 200 "$request_method length=$http_content_length";
    }
  )");
  ASSERT_TRUE(nginx.Started());
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.Port());
  CountingClient client;

  TKeptAnswer head;
  client.http.RequestToSink(TNetHTTPMethod::hmHead, base + "/index.html", nullptr, head);
  EXPECT_EQ(head.Status, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.Length, 0);
  EXPECT_EQ(head.Body, "");
  EXPECT_EQ(client.http.Response().ContentLength(), 3000);

  TKeptAnswer bare;
  client.http.RequestToSink(TNetHTTPMethod::hmOptions, base + "/echo", nullptr, bare);
  EXPECT_EQ(bare.Body, "OPTIONS length=");
  EXPECT_EQ(client.http.Response().HeaderLines().GetHeader("Allow"), "GET, HEAD, OPTIONS");

  TStringStream body("abc");
  TKeptAnswer withBody;
  client.http.RequestToSink(TNetHTTPMethod::hmOptions, base + "/echo", &body, withBody);
  EXPECT_EQ(withBody.Body, "OPTIONS length=3");

  EXPECT_EQ(client.http.GetString(base + "/index.html"), page);
  EXPECT_EQ(client.connects, 1);
}

// An HTTP/1.0 handler that writes its body without a length and closes.
const char* const kCloseDelimitedServer = R"(import http.server, sys

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        body = ("path " + self.path + "\n").encode() * 500
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
)";

// The body has no stated length, so its end is the close of the connection. That leaves nothing to
// reuse, and the second page needs a second connection.
TEST(NetHTTPPythonServer, ReadsCloseDelimitedBodiesOnAFreshConnectionEachTime) {
  TTempDir dir;
  const std::string script = dir.WriteFile("server.py", kCloseDelimitedServer);
  const std::int32_t port = FreeLoopbackPort();
  TExternalServer server({"python3", script, std::to_string(port)}, port);
  ASSERT_TRUE(server.Started());
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  CountingClient client;
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    expected += "path /one\n";
  }
  EXPECT_EQ(client.http.GetString(base + "/one"), expected);
  EXPECT_FALSE(client.http.Response().ContentLengthKnown);
  EXPECT_FALSE(client.http.Response().CanKeepAlive);
  EXPECT_EQ(client.http.GetString(base + "/two").substr(0, 10), "path /two\n");
  EXPECT_EQ(client.connects, 2);
}

TEST(NetHTTPPythonServer, CountedFilesFromAnHTTP10ServerAreNotReused) {
  TTempDir dir;
  dir.WriteFile("www/f.txt", "file body");
  const std::int32_t port = FreeLoopbackPort();
  TExternalServer server({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                          dir.Path() + "/www", std::to_string(port)},
                         port);
  ASSERT_TRUE(server.Started());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/f.txt";
  CountingClient client;
  EXPECT_EQ(client.http.GetString(url), "file body");
  EXPECT_EQ(client.http.Response().ContentLength(), 9);
  EXPECT_EQ(client.http.GetString(url), "file body");
  EXPECT_EQ(client.connects, 2);
}

}  // namespace
