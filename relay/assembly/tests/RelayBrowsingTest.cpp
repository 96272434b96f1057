// Browsing a site through the relay as directly: the target's statuses and redirects, forms,
// the links of its pages and the Referer, and the refusal of requests that are not meant for
// the relay. A browser on a raw socket asks the assembly's server; a scripted target answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "http/client/tests/ScriptedTarget.h"
#include "relay/assembly/RelayAssembly.h"
#include "relay/assembly/tests/RelayEndToEndSupport.h"
#include "relay/confine/tests/CodingTestSupport.h"
#include "relay/confine/tests/ZlibTestSupport.h"
#include "relay/handler/RelayHandler.h"
#include "tests/support/ExternalServer.h"

namespace {

// A browser's GET of APath from the relay, with AExtra header lines (each ending in CR LF),
// with AHost as Host (by default the relay's address); the reply ends with the close.
std::string BrowserGet(const TRunningRelay& ARelay, const std::string& APath,
                       const std::string& AExtra = "", std::string AHost = "") {
  // A default argument can't refer to another parameter, so an empty AHost stands for the relay's
  // own address and is filled in here.
  if (AHost.empty()) {
    AHost = ARelay.HostHeader();
  }
  // The blank line that ends the head follows AExtra directly. An AExtra whose last line lacked
  // its CR LF would use up that line end, and the head would never be complete.
  return RawExchange(
      ARelay.Relay.ListeningPort(),
      Closing("GET " + APath + " HTTP/1.1\r\nHost: " + AHost + "\r\n" + AExtra + "\r\n"));
}

// Each case gets a target and a relay of its own. The target sends the case's answer to whatever
// it is asked, and the checks compare what the browser then sees: status line, Location and body.
TEST(RelayBrowsing, TheTargetsStatusAndItsRedirectsReachTheBrowser) {
  std::int32_t targetPort = 0;  // set once the target listens; its answers name it
  struct TCase {
    const char* Name;
    std::string Path;
    std::string Answer;      // the target's, "$" standing for 127.0.0.1:port
    std::string StatusLine;  // the browser's
    std::string Location;    // the browser's Location; "" for none
    std::string Body;        // the browser's: the site's own
  };
  const TCase cases[] = {
      {"404", "/missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!",
       "HTTP/1.1 404 Not Found", "", "no!"},
      {"500", "/broken", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error", "", ""},
      {"401 with JSON", "/api",
       "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
       "WWW-Authenticate: Bearer\r\nContent-Length: 16\r\n\r\n{\"code\":\"login\"}",
       "HTTP/1.1 401 Unauthorized", "", "{\"code\":\"login\"}"},
      {"302 within the origin", "/a/b",
       "HTTP/1.1 302 Found\r\nLocation: http://$/next?x=1\r\nContent-Length: 5\r\n\r\nmoved",
       "HTTP/1.1 302 Moved Temporarily", "/next?x=1", "moved"},
      {"301 relative", "/dir/page",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: other\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently", "/dir/other", ""},
      {"307 protocol-relative, the target's own reason", "/p",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: //$/q\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect", "/q", ""},
      {"302 to another origin", "/away",
       "HTTP/1.1 302 Found\r\nLocation: http://elsewhere.test/\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 302 Moved Temporarily", "", ""},
      {"204", "/empty", "HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 204 No Content", "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The lambda holds targetPort by reference and reads it when a request arrives, because the
    // port is known only after the target has been constructed with this very lambda.
    TScriptedTarget target([&](const std::string&, int) {
      std::string answer = c.Answer;
      // One replacement is enough, as no answer in the table holds more than one "$".
      if (const std::size_t at = answer.find('$'); at != std::string::npos) {
        answer.replace(at, 1, "127.0.0.1:" + std::to_string(targetPort));
      }
      return TTargetReply{answer};
    });
    targetPort = target.Port();
    TRunningRelay relay(target.Port());
    ASSERT_TRUE(relay.Start());
    const std::string reply = BrowserGet(relay, c.Path);
    EXPECT_EQ(HeadLines(reply)[0], c.StatusLine) << reply;
    EXPECT_EQ(HeaderOf(reply, "Location"), c.Location) << reply;
    EXPECT_EQ(BodyOf(reply), c.Body) << reply;
    // Expected in every case, so errors, redirects and the empty 204 must carry the policy as well
    // as pages.
    EXPECT_EQ(HeaderOf(reply, "Referrer-Policy"), "same-origin");
  }
}

// The body of the target's error answer reaches the browser as it came, however long, and
// the connection to the target serves the next request as after a 200.
TEST(RelayBrowsing, AnErrorAnswersBodyPassesWholeAndTheConnectionIsKept) {
  std::int32_t targetPort = 0;
  // 1 << 20 is 1048576, the number written out as Content-Length in the two long cases below.
  // Change both together, or the target's answers no longer match their announced length.
  const std::string filler(std::size_t{1} << 20, 'E');
  struct TCase {
    const char* Name;
    std::string Answer;  // "$" stands for 127.0.0.1:port
    std::string StatusLine;
    std::string Location;  // the browser's
    // The connection that each request reached the target on, in order. {1, 1} says that the
    // second request came over the same connection as the first; a relay that closed it after the
    // error would give a different second number.
    std::vector<int> Connections;
  };
  const TCase cases[] = {
      {"a short 404",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nEEEE",
       "HTTP/1.1 404 Not Found",
       "",
       {1, 1}},
      {"a long 404",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 1048576\r\n\r\n" + filler,
       "HTTP/1.1 404 Not Found",
       "",
       {1, 1}},
      {"a 500 in chunks",
       "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nEEEE\r\n0\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error",
       "",
       {1, 1}},
      {"a long 302 within the origin",
       "HTTP/1.1 302 Found\r\nLocation: http://$/next\r\nContent-Length: 1048576\r\n\r\n" + filler,
       "HTTP/1.1 302 Moved Temporarily",
       "/next",
       {1, 1}},
  };
  // Used twice: by the target for the answer it sends, and below for the body expected of it, so
  // that both come from the same text.
  const auto withPort = [&](std::string AText) {
    if (const std::size_t at = AText.find('$'); at != std::string::npos) {
      AText.replace(at, 1, "127.0.0.1:" + std::to_string(targetPort));
    }
    return AText;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The first request gets the case's answer and later ones a plain page, so the second fetch
    // shows whether the connection is still in step after the error body.
    TScriptedTarget target([&](const std::string&, int AIndex) {
      return AIndex == 0 ? TTargetReply{withPort(c.Answer)} : Page("next");
    });
    targetPort = target.Port();
    TRunningRelay relay(target.Port());
    ASSERT_TRUE(relay.Start());
    const std::string reply = BrowserGet(relay, "/a");
    EXPECT_EQ(HeadLines(reply)[0], c.StatusLine) << reply.substr(0, 300);
    EXPECT_EQ(HeaderOf(reply, "Location"), c.Location);
    const std::string answer = withPort(c.Answer);
    // The expected body is what follows the blank line of the raw answer; 4 is the length of CR LF
    // CR LF.
    std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    // In the chunked case the text after the head is the chunk framing, "4", "EEEE", "0" and their
    // line ends. The browser's body is the payload alone, four bytes.
    if (answer.find("chunked") != std::string::npos) {
      body = "EEEE";
    }
    // Compared inside EXPECT_TRUE, so a mismatch prints only the size received. EXPECT_EQ would
    // print both texts, a megabyte each in the long cases.
    EXPECT_TRUE(BodyOf(reply) == body) << BodyOf(reply).size();
    // If bytes of the first answer were left unread on the kept connection, they would be taken
    // for the start of this answer, and the body would not be "next".
    EXPECT_EQ(BodyOf(BrowserGet(relay, "/next")), "next");
    EXPECT_EQ(target.RequestConnections(), c.Connections);
  }
}

// The two ways a fetch can end without an answer must stay apart: a connection that is refused
// gives 502, a target that accepts the request and stays silent gives 504.
TEST(RelayBrowsing, AFetchWithoutAnAnswerIsABadGatewayAndOneTooSlowAGatewayTimeout) {
  {
    SCOPED_TRACE("refused");
    TRunningRelay relay(FreeLoopbackPort());  // nothing listens there
    ASSERT_TRUE(relay.Start());
    const std::string reply = BrowserGet(relay, "/");
    EXPECT_EQ(HeadLines(reply)[0], "HTTP/1.1 502 Bad Gateway") << reply;
    // The opening of the error page's text; it shows that the browser got a page that explains the
    // failure and not a bare status.
    EXPECT_NE(BodyOf(reply).find("Error \"<b>"), std::string::npos);
  }
  {
    SCOPED_TRACE("silent");
    TScriptedTarget target([](const std::string&, int) {
      TTargetReply silence;
      silence.Hang = true;
      return silence;
    });
    TRunningRelay relay(target.Port());
    // Set before Start and kept short, because the test waits for this timeout to run out before
    // it has its reply.
    relay.Relay.ReadTimeout = 300;
    ASSERT_TRUE(relay.Start());
    const std::string reply = BrowserGet(relay, "/");
    EXPECT_EQ(HeadLines(reply)[0], "HTTP/1.1 504 Gateway timeout") << reply;
  }
}

// The form goes through in two steps, as in a browser: the POST is answered with a 303 whose
// Location is a path on the relay, then a separate GET fetches that path.
TEST(RelayBrowsing, AFormIsPostedOnWithItsBodyAndItsRedirectIsFollowedThroughTheRelay) {
  std::int32_t targetPort = 0;
  TScriptedTarget target([&](const std::string& AHead, int) {
    // rfind with position 0 looks at the start of the text only, so this is a prefix test. The
    // blank after "/submit" keeps longer paths that begin alike from matching.
    if (AHead.rfind("POST /submit ", 0) == 0) {
      return TTargetReply{"HTTP/1.1 303 See Other\r\nLocation: http://127.0.0.1:" +
                          std::to_string(targetPort) + "/result\r\nContent-Length: 0\r\n\r\n"};
    }
    return Page("result");
  });
  targetPort = target.Port();
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());

  // The body holds an escaped "&" and two raw bytes above 0x7F, 18 bytes in all. Decoding,
  // escaping anew or recoding it on the way would change either the bytes or the length checked
  // below.
  const std::string form = "name=a%26b&note=\xD0\xB4";
  // The Origin names the relay itself. A POST whose Origin or Referer names another site is
  // answered with 403, as RequestsNotMeantForTheRelayAreRefusedBeforeAnythingIsFetched shows.
  const std::string reply = RawExchange(
      relay.Relay.ListeningPort(),
      Closing("POST /submit HTTP/1.1\r\nHost: " + relay.HostHeader() + "\r\nOrigin: http://" +
              relay.HostHeader() + "\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
              "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form));
  EXPECT_EQ(HeadLines(reply)[0], "HTTP/1.1 303 See Other") << reply;
  EXPECT_EQ(HeaderOf(reply, "Location"), "/result");

  const auto requests = target.Requests();
  // Exactly one request: the relay hands the 303 to the browser and doesn't follow it itself. The
  // assertion also guards the indexing below, since requests[0] of an empty list would be
  // undefined.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(HeadLines(requests[0])[0], "POST /submit HTTP/1.1");
  EXPECT_EQ(HeaderOf(requests[0], "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(HeaderOf(requests[0], "Content-Length"), std::to_string(form.size()));
  EXPECT_EQ(target.Bodies()[0], form);

  // The next GET carries no trace of the form.
  const std::string result = BrowserGet(relay, "/result");
  EXPECT_EQ(BodyOf(result), "result");
  ASSERT_EQ(target.Requests().size(), 2u);
  EXPECT_EQ(HeaderOf(target.Requests()[1], "Content-Length"), "");
  EXPECT_EQ(target.Bodies()[1], "");
}

// Every case must fail on its own ground, with a relay that is otherwise ready to serve. A Host
// that isn't the relay's gives 421; a right Host with a form from elsewhere gives 403.
TEST(RelayBrowsing, RequestsNotMeantForTheRelayAreRefusedBeforeAnythingIsFetched) {
  struct TCase {
    const char* Name;
    bool RelayMode;
    std::string Request;  // "$" stands for the relay's host and port
    std::string StatusLine;
  };
  // The tail shared by the form cases: the last header lines, the blank line and the three body
  // bytes. A case must therefore put its own header lines before it.
  const std::string form =
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 3\r\n\r\na=1";
  // In the form cases Host is right, so only the origin decides. "null" counts as foreign, a
  // Referer is judged when there is no Origin, and the same host and port under https is another
  // origin than under http.
  const TCase cases[] = {
      {"a rebound name", true, "GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n",
       "HTTP/1.1 421 Misdirected Request"},
      {"a rebound name with the relay's port", true,
       "GET / HTTP/1.1\r\nHost: attacker.example:$PORT\r\n\r\n",
       "HTTP/1.1 421 Misdirected Request"},
      {"a rebound name, information mode", false,
       "GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n", "HTTP/1.1 421 Misdirected Request"},
      {"another port", true, "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n",
       "HTTP/1.1 421 Misdirected Request"},
      {"a form of another site", true,
       "POST /f HTTP/1.1\r\nHost: $\r\nOrigin: http://evil.test\r\n" + form,
       "HTTP/1.1 403 Forbidden"},
      {"a form of an opaque origin", true, "POST /f HTTP/1.1\r\nHost: $\r\nOrigin: null\r\n" + form,
       "HTTP/1.1 403 Forbidden"},
      {"a form with only another site's Referer", true,
       "POST /f HTTP/1.1\r\nHost: $\r\nReferer: http://evil.test/page\r\n" + form,
       "HTTP/1.1 403 Forbidden"},
      {"a form sent from the relay's https twin", true,
       "POST /f HTTP/1.1\r\nHost: $\r\nOrigin: https://$\r\n" + form, "HTTP/1.1 403 Forbidden"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedTarget target([](const std::string&, int) { return Page("secret"); });
    TRunningRelay relay(target.Port());
    relay.Settings.SetRelayMode(c.RelayMode);
    ASSERT_TRUE(relay.Start());
    std::string request = c.Request;
    // "$PORT" has to go first. The loop below replaces every bare "$" and would turn "$PORT" into
    // the relay's host and port followed by the letters PORT. 5 is the length of "$PORT".
    for (std::size_t at; (at = request.find("$PORT")) != std::string::npos;) {
      request.replace(at, 5, std::to_string(relay.Relay.ListeningPort()));
    }
    // A loop, since a request may hold two: the https case has one "$" in Host and one in Origin.
    // It ends because the text put in has no "$" of its own.
    for (std::size_t at; (at = request.find('$')) != std::string::npos;) {
      request.replace(at, 1, relay.HostHeader());
    }
    const std::string reply = RawExchange(relay.Relay.ListeningPort(), Closing(request));
    EXPECT_EQ(HeadLines(reply)[0], c.StatusLine) << reply;
    // "secret" is the target's page. Finding it in a refusal would mean that the request was
    // relayed after all.
    EXPECT_EQ(reply.find("secret"), std::string::npos);
    EXPECT_TRUE(HasHeader(reply, "Content-Security-Policy")) << reply;
    // The status alone wouldn't show this: a relay could fetch first and refuse afterwards. The
    // target's own count proves that nothing reached it.
    EXPECT_EQ(target.Requests().size(), 0u);
  }
}

// The counterpart of the refusals: a loopback address in IPv4 or IPv6 form, localhost in any case
// of letters, and a name from AllowedHosts are all accepted, each with the relay's port.
TEST(RelayBrowsing, TheRelaysOwnNamesAndTheAllowedOnesAreServed) {
  TScriptedTarget target([](const std::string&, int) { return Page("page"); });
  TRunningRelay relay(target.Port());
  // The entry is a name without a port, while the request below names it with the relay's port.
  relay.Relay.AllowedHosts = {"relay.home.arpa"};
  ASSERT_TRUE(relay.Start());
  const std::string port = std::to_string(relay.Relay.ListeningPort());
  for (const std::string& host :
       {"127.0.0.1:" + port, "LOCALHOST:" + port, "[::1]:" + port, "relay.home.arpa:" + port}) {
    SCOPED_TRACE(host);
    const std::string reply = RawExchange(relay.Relay.ListeningPort(),
                                          Closing("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    EXPECT_EQ(HeadLines(reply)[0], "HTTP/1.1 200 OK") << reply;
  }
  // A request without Host is served as before.
  const std::string bare = RawExchange(relay.Relay.ListeningPort(), "GET / HTTP/1.0\r\n\r\n");
  // HTTP/1.0 requires no Host and closes after the reply by default, so the request is sent
  // without Closing. The reply's status line still says HTTP/1.1.
  EXPECT_EQ(HeadLines(bare)[0], "HTTP/1.1 200 OK") << bare;
}

// One page is served plain, gzipped, in zstd and in UTF-16, and must reach the browser as the same
// rewritten text each time. A picture must pass untouched, and with confinement off the page must
// too.
TEST(RelayBrowsing, PagesKeepTheBrowserOnTheRelayUnlessConfinementIsOff) {
  std::int32_t targetPort = 0;
  // Builds the page at each call, so it must not be called before targetPort is set. The third
  // link only begins like the target's address; its host goes on with ".evil", so a rewriter that
  // compared prefixes alone would wrongly shorten it.
  const auto page = [&] {
    const std::string self = "127.0.0.1:" + std::to_string(targetPort);
    return "<a href=\"http://" + self + "/next\">next</a><img src=\"//" + self +
           "/pic.png\"><img src=\"http://" + self + ".evil/x.png\">";
  };
  // Text that looks like a link inside an image: a rewriter that ignored the content type might
  // touch it. The escape \x89 ends at "P", which is no hexadecimal digit.
  const std::string picture = "\x89PNG http://127.0.0.1/raw";
  TScriptedTarget target([&](const std::string& AHead, int) {
    const std::string path = TargetOf(AHead);
    std::string type = "text/html";
    std::string encoding;
    std::string body = page();
    if (path == "/gz.html") {
      encoding = "Content-Encoding: gzip\r\n";
      body = Compress(body, kGzip);
    } else if (path == "/zstd.html") {
      encoding = "Content-Encoding: zstd\r\n";
      body = ZstdCompress(body);
    } else if (path == "/utf16.html") {
      type = "text/html; charset=UTF-16BE";
      std::string wide;
      // The page is plain ASCII, so UTF-16BE is each byte with a zero byte before it: "a" becomes
      // 00 61. Text beyond ASCII would need a real conversion here.
      for (const char c : body) {
        wide += std::string{'\0', c};
      }
      body = wide;
    } else if (path == "/pic.png") {
      type = "image/png";
      body = picture;
    }
    // The length is taken after the branches above, so it counts the compressed or widened bytes
    // that are really sent.
    return TTargetReply{"HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n" + encoding +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
  });
  targetPort = target.Port();
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());
  const std::string self = "127.0.0.1:" + std::to_string(targetPort);
  const std::string rewritten =
      "<a href=\"/next\">next</a><img src=\"/pic.png\"><img src=\"http://" + self +
      ".evil/x.png\">";

  const std::string own = "Referer: http://" + relay.HostHeader() + "/form?q=1\r\n";
  // A link followed from another site: a navigation, the one request another page may make.
  const std::string foreign =
      "Referer: http://elsewhere.test/\r\nSec-Fetch-Site: cross-site\r\n"
      "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
  // The browser doesn't list zstd, yet the target answers "/zstd.html" with it. The relay has to
  // decode what comes, whatever was asked for, and passes the browser's own list on unchanged.
  const std::string codings = "Accept-Encoding: gzip, br\r\n";
  for (const char* path : {"/page.html", "/gz.html", "/zstd.html", "/utf16.html"}) {
    SCOPED_TRACE(path);
    const std::string reply = BrowserGet(relay, path, own + codings);
    // The same expected text for all four paths: the relay undoes the coding and the charset
    // before it looks for links, and sends the result uncompressed, hence no Content-Encoding
    // below.
    EXPECT_EQ(BodyOf(reply), rewritten);
    EXPECT_FALSE(HasHeader(reply, "Content-Length")) << reply;  // known only at the end
    EXPECT_FALSE(HasHeader(reply, "Content-Encoding")) << reply;
    const std::string request = target.Requests().back();
    // The Referer is translated and not dropped: the relay's host and port give way to the
    // target's, while path and query stay.
    EXPECT_EQ(HeaderOf(request, "Referer"), "http://" + self + "/form?q=1");
    EXPECT_EQ(HeaderOf(request, "Accept-Encoding"), "gzip, br");
    // The UTF-16 page leaves the relay as UTF-8, so its charset has to be renamed, or the browser
    // would misread it. The other pages keep the target's type as it is.
    EXPECT_EQ(HeaderOf(reply, "Content-Type"),
              std::string(path) == "/utf16.html" ? "text/html; charset=utf-8" : "text/html");
  }
  // (A navigation comes to the target's origin name.)
  const std::string image = BrowserGet(relay, "/pic.png", foreign, relay.NameHost());
  EXPECT_EQ(BodyOf(image), picture);
  // A body that isn't rewritten has a length known from the start, so unlike the pages above it
  // keeps its Content-Length.
  EXPECT_EQ(HeaderOf(image, "Content-Length"), std::to_string(picture.size()));
  // With confinement on, the target doesn't learn of the foreign page that the link was followed
  // from. With it off, the same Referer passes, as checked below.
  EXPECT_FALSE(HasHeader(target.Requests().back(), "Referer"));

  // Changed while the relay runs; the next request must already follow the new setting, without a
  // restart.
  relay.Settings.SetLinksConfined(false);
  const std::string open = BrowserGet(relay, "/page.html", foreign + codings, relay.NameHost());
  EXPECT_EQ(BodyOf(open), page());
  EXPECT_FALSE(HasHeader(open, "Content-Security-Policy")) << open;
  EXPECT_EQ(HeaderOf(target.Requests().back(), "Referer"), "http://elsewhere.test/");
  EXPECT_EQ(HeaderOf(target.Requests().back(), "Accept-Encoding"), "gzip, br");
}

// Both settings of confinement are tried with relay mode off. The page must name the Referer that
// relaying would send: the relay's own address translated to the target's, or a foreign one passed
// on when confinement is off.
TEST(RelayBrowsing, TheInformationPageSaysWhatRelayModeWouldDo) {
  TScriptedTarget target([](const std::string&, int) { return Page("page"); });
  TRunningRelay relay(target.Port());
  relay.Settings.SetRelayMode(false);
  ASSERT_TRUE(relay.Start());
  const std::string referer = "Referer: http://" + relay.HostHeader() + "/form\r\n";
  const std::string confined = BrowserGet(relay, "/", referer);
  EXPECT_NE(confined.find("<i>Link confinement</i>: \"<code>on</code>\"<br><i>Referer sent</i>: "
                          "\"<code>http://127.0.0.1:" +
                          std::to_string(target.Port()) + "/form</code>\""),
            std::string::npos)
      << confined;
  relay.Settings.SetLinksConfined(false);
  const std::string open = BrowserGet(relay, "/",
                                      "Referer: http://elsewhere.test/\r\nSec-Fetch-Site: "
                                      "cross-site\r\nSec-Fetch-Mode: navigate\r\n"
                                      "Sec-Fetch-Dest: document\r\n");
  EXPECT_NE(open.find("<i>Link confinement</i>: \"<code>off</code>\"<br><i>Referer sent</i>: "
                      "\"<code>http://elsewhere.test/</code>\""),
            std::string::npos)
      << open;
  // After two requests the target still has none: the page is made from the settings and the
  // browser's request alone.
  EXPECT_EQ(target.Requests().size(), 0u);
}

}  // namespace

namespace {

// The header policy on the wire, both ways: what reaches the target of a browser's request
// full of headers, and what reaches the browser of a target's answer full of them.
TEST(RelayBrowsing, TheHeaderPolicyHoldsOnTheWire) {
  TScriptedTarget target([](const std::string&, int) {
    return TTargetReply{
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "ETag: \"v7\"\r\nCache-Control: private, max-age=60\r\nX-WP-Total: 12\r\n"
        "Content-Disposition: attachment; filename=\"report.json\"\r\n"
        "Set-Cookie: session=kept-by-the-relay\r\nStrict-Transport-Security: max-age=600\r\n"
        "Alt-Svc: h3=\":443\"\r\nNEL: {}\r\nReport-To: {}\r\n"
        "Keep-Alive: timeout=5\r\n\r\n{}"};
  });
  TRunningRelay relay(target.Port());
  // Both values are set apart from those the browser sends below, "Browser/9" and "ru-RU", so the
  // check shows which of the two the target received.
  relay.Settings.SetUserAgent("Identity/1");
  relay.Settings.SetAcceptLanguage("en-US,en;q=0.5");
  ASSERT_TRUE(relay.Start());
  const std::string own = "http://" + relay.HostHeader();
  // The browser's own Connection header names a header of its hop, and ends the connection
  // after the reply.
  const std::string reply = RawExchange(
      relay.Relay.ListeningPort(),
      "GET /api/items HTTP/1.1\r\nHost: " + relay.HostHeader() +
          "\r\nUser-Agent: Browser/9\r\nAccept: application/json\r\nAccept-Language: ru-RU\r\n"
          "Authorization: Bearer token-1\r\nX-CSRF-Token: c5rf\r\nIf-None-Match: \"v6\"\r\n"
          "Cache-Control: no-cache\r\nRange: bytes=0-1\r\nOrigin: " +
          own + "\r\nReferer: " + own +
          "/app\r\nDNT: 1\r\nSec-GPC: 1\r\nSec-CH-UA: \"Chromium\"\r\n"
          "X-Forwarded-For: 10.1.2.3\r\nVia: 1.1 corp\r\nForwarded: for=10.1.2.3\r\n"
          "X-Back-Link: " +
          own + "/x\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\n\r\n");
  const auto requests = target.Requests();
  // Guards the reference taken next; it points into the local copy of the list, which lives to the
  // end of the test.
  ASSERT_EQ(requests.size(), 1u);
  const std::string& sent = requests[0];
  const std::string targetOrigin = "http://127.0.0.1:" + std::to_string(target.Port());
  struct TSent {
    const char* Name;
    std::string Value;  // "" for a header that must not reach the target
  };
  // HeaderOf gives "" for a header that isn't there. X-Hop must go because the browser's
  // Connection line names it as one for that hop only, and X-Back-Link carries the relay's own
  // address in its value.
  const TSent wantSent[] = {
      {"User-Agent", "Identity/1"},
      {"Accept", "application/json"},
      {"Accept-Language", "en-US,en;q=0.5"},

      {"Authorization", "Bearer token-1"},
      {"X-CSRF-Token", "c5rf"},
      {"If-None-Match", "\"v6\""},
      {"Cache-Control", "no-cache"},
      {"Range", "bytes=0-1"},
      {"Origin", targetOrigin},
      {"Referer", targetOrigin + "/app"},
      {"Host", "127.0.0.1:" + std::to_string(target.Port())},
      {"DNT", ""},
      {"Sec-GPC", ""},
      {"Sec-CH-UA", ""},
      {"X-Forwarded-For", ""},
      {"Via", ""},
      {"Forwarded", ""},
      {"X-Back-Link", ""},
      {"X-Hop", ""},
  };
  for (const TSent& want : wantSent) {
    EXPECT_EQ(HeaderOf(sent, want.Name), want.Value) << want.Name << "\n" << sent;
  }
  // Covers what the table doesn't list: the relay's host and port must not appear anywhere in the
  // request, whichever header might carry them.
  EXPECT_EQ(sent.find(relay.HostHeader()), std::string::npos) << sent;

  EXPECT_EQ(HeadLines(reply)[0], "HTTP/1.1 200 OK") << reply;
  struct TGot {
    const char* Name;
    std::string Value;  // "" for a header that must not reach the browser
  };
  // What describes the content or its caching passes. Set-Cookie stops at the relay, and so do
  // headers that would bind the browser to rules or services of the target's host, and Keep-Alive,
  // which concerns one connection only.
  const TGot wantGot[] = {
      {"Content-Type", "application/json"},
      {"ETag", "\"v7\""},
      {"Cache-Control", "private, max-age=60"},
      {"X-WP-Total", "12"},
      {"Content-Disposition", "attachment; filename=\"report.json\""},
      {"Set-Cookie", ""},
      {"Strict-Transport-Security", ""},
      {"Alt-Svc", ""},
      {"NEL", ""},
      {"Report-To", ""},
      {"Keep-Alive", ""},
  };
  for (const TGot& want : wantGot) {
    EXPECT_EQ(HeaderOf(reply, want.Name), want.Value) << want.Name << "\n" << reply;
  }
  EXPECT_EQ(BodyOf(reply), "{}");
}

// The browser's cache and range requests work through the relay as directly: nginx answers a
// revalidation with 304 and a range with 206.
TEST(RelayBrowsing, ConditionalAndRangeRequestsPassBothWays) {
  // Declared before nginx, so it is destroyed after it: the directory is there for as long as the
  // server runs.
  TTempDir dir;
  std::string file;
  // Numbered rows make each stretch of the file different, so a range from the wrong place shows.
  // The loop stops at the first size of 4000 or more: 60 bytes for rows 0 to 9, 630 for 10 to 99,
  // then 414 rows of 8, which makes 4002.
  for (int i = 0; file.size() < 4000; ++i) {
    file += "row " + std::to_string(i) + "\n";
  }
  dir.WriteFile("www/data.txt", file);
  TNginxServer nginx(dir, dir.Path() + "/www", "");
  ASSERT_TRUE(nginx.Started());
  TRunningRelay relay(nginx.Port());
  relay.Settings.SetTargetHost("127.0.0.1");
  ASSERT_TRUE(relay.Start());

  const std::string first = BrowserGet(relay, "/data.txt");
  ASSERT_EQ(HeadLines(first)[0], "HTTP/1.1 200 OK") << first;
  const std::string etag = HeaderOf(first, "ETag");
  const std::string modified = HeaderOf(first, "Last-Modified");
  // The cases below are built from these two values. Were one empty, its conditional request would
  // carry no validator and would test nothing.
  ASSERT_FALSE(etag.empty()) << first;
  ASSERT_FALSE(modified.empty()) << first;
  EXPECT_EQ(HeaderOf(first, "Accept-Ranges"), "bytes");
  EXPECT_TRUE(BodyOf(first) == file);

  struct TCase {
    const char* Name;
    std::string Extra;
    std::string StatusLine;
    std::string Body;
    std::string ContentRange;
  };
  // Range ends are inclusive: bytes=0-9 is ten bytes, answered with "bytes 0-9/4002". A stale ETag
  // brings the whole file with 200, and If-Range with the current ETag lets the range be honoured.
  const TCase cases[] = {
      {"If-None-Match", "If-None-Match: " + etag + "\r\n", "HTTP/1.1 304 Not Modified", "", ""},
      {"If-Modified-Since", "If-Modified-Since: " + modified + "\r\n", "HTTP/1.1 304 Not Modified",
       "", ""},
      {"a stale ETag", "If-None-Match: \"stale\"\r\n", "HTTP/1.1 200 OK", file, ""},
      {"Range", "Range: bytes=0-9\r\n", "HTTP/1.1 206 Partial Content", file.substr(0, 10),
       "bytes 0-9/" + std::to_string(file.size())},
      {"If-Range with the ETag", "Range: bytes=10-19\r\nIf-Range: " + etag + "\r\n",
       "HTTP/1.1 206 Partial Content", file.substr(10, 10),
       "bytes 10-19/" + std::to_string(file.size())},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string reply = BrowserGet(relay, "/data.txt", c.Extra);
    EXPECT_EQ(HeadLines(reply)[0], c.StatusLine) << reply;
    EXPECT_TRUE(BodyOf(reply) == c.Body) << BodyOf(reply).substr(0, 80);
    EXPECT_EQ(HeaderOf(reply, "Content-Range"), c.ContentRange) << reply;
    // A 304 has no body but must still carry the ETag, so that the browser can match it to its
    // stored copy.
    if (c.StatusLine.find("304") != std::string::npos) {
      EXPECT_EQ(HeaderOf(reply, "ETag"), etag) << reply;
      EXPECT_FALSE(HasHeader(reply, "Content-Length")) << reply;
    }
  }
}

}  // namespace

namespace {

// Another page in the browser gets nothing of the relay, in both modes, and the target hears
// of none of its requests; the relay's own pages, the user's navigations and tools without
// fetch metadata are served.
TEST(RelayBrowsing, AnotherPagesRequestsAreRefusedAndNothingIsFetched) {
  // One target and one relay serve all the cases, so requests pile up in the target's list and
  // each case is judged by how much the list grows.
  TScriptedTarget target([](const std::string&, int) { return Page("session data"); });
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());
  const std::string own = "http://" + relay.HostHeader();
  struct TCase {
    const char* Name;
    std::string Extra;
    bool Served;
    bool ToName = false;  // sent to the target's origin name, where a navigation comes
  };
  // A foreign navigation is served only as a whole document at the origin name: the frame also
  // says "navigate" but its destination is an iframe, and the script fails at the origin name too.
  // Of two Origin headers, the relay's own doesn't outweigh the foreign one. A request without
  // such headers, as a tool sends, is served.
  const TCase cases[] = {
      {"another site's script include",
       "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: script\r\n"
       "Referer: https://evil.test/\r\n",
       false},
      {"another site's frame",
       "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n",
       false},
      {"another site's image, without fetch metadata", "Referer: https://evil.test/\r\n", false},
      {"two Origin headers", "Origin: " + own + "\r\nOrigin: https://evil.test\r\n", false},
      {"the relay's own page's image",
       "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n"
       "Referer: " +
           own + "/\r\n",
       true},
      {"a link followed from another site",
       "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n",
       true, true},
      {"another site's script include, at the origin name",
       "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: script\r\n", false,
       true},
      {"a tool", "", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::size_t before = target.Requests().size();
    const std::string reply =
        BrowserGet(relay, "/me.js", c.Extra, c.ToName ? relay.NameHost() : std::string());
    EXPECT_EQ(HeadLines(reply)[0], c.Served ? "HTTP/1.1 200 OK" : "HTTP/1.1 403 Forbidden")
        << reply;
    // The list grows by one for a served request and stays as it was for a refused one.
    EXPECT_EQ(target.Requests().size(), before + (c.Served ? 1 : 0));
    EXPECT_EQ(BodyOf(reply).find("session data") != std::string::npos, c.Served);
    // No page of another site may frame the relay's.
    EXPECT_NE(HeaderOf(reply, "Content-Security-Policy").find("frame-ancestors 'self'"),
              std::string::npos);
  }
}

}  // namespace

// A browser that has the relay as its proxy names the host in the request target itself: a
// target in absolute form that names the relay is relayed as its path; one that names any
// other host is refused whatever the Host line says, and nothing is fetched.
TEST(RelayBrowsing, ATargetInAbsoluteFormIsServedOnlyWhenItNamesTheRelay) {
  // The Host line names the relay in every case of the table, so the outcome depends only on the
  // host and port in the request target.
  TScriptedTarget target([](const std::string&, int) { return Page("page"); });
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());
  struct TCase {
    const char* Name;
    std::string Target;
    const char* Status;
    const char* PathAtTarget;
  };
  // The target is sent a path, never the absolute form. An address without a path becomes "/", and
  // "?q" straight after the port becomes "/?q". The scheme may be in capitals. A null PathAtTarget
  // marks a case in which nothing may be fetched.
  const TCase cases[] = {
      {"the relay's own address", "http://" + relay.HostHeader() + "/a/b?x=1", "200", "/a/b?x=1"},
      {"no path", "http://" + relay.HostHeader(), "200", "/"},
      {"a query straight after the authority", "HTTP://" + relay.HostHeader() + "?q", "200", "/?q"},
      {"another host", "http://tracker.test/pixel", "421", nullptr},
      {"another port of the same address", "http://127.0.0.1:9/x", "421", nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::size_t before = target.Requests().size();
    const std::string reply =
        RawExchange(relay.Relay.ListeningPort(), "GET " + c.Target +
                                                     " HTTP/1.1\r\nHost: " + relay.HostHeader() +
                                                     "\r\nConnection: close\r\n\r\n");
    // "HTTP/1.1 " is nine characters long, so the three from position 9 are the status.
    EXPECT_EQ(HeadLines(reply)[0].substr(9, 3), c.Status) << reply;
    if (c.PathAtTarget != nullptr) {
      // Asserted and not just expected, because back() on an empty list would be undefined.
      ASSERT_EQ(target.Requests().size(), before + 1);
      EXPECT_EQ(
          target.Requests().back().rfind(std::string("GET ") + c.PathAtTarget + " HTTP/1.1", 0), 0u)
          << target.Requests().back();
    } else {
      EXPECT_EQ(target.Requests().size(), before);
    }
  }
  // A navigation to the relayed site by its own address, as a browser sends it to its proxy:
  // on to the site's name on the relay, and nothing fetched.
  const std::size_t before = target.Requests().size();
  const std::string reply =
      RawExchange(relay.Relay.ListeningPort(),
                  "GET http://127.0.0.1:" + std::to_string(target.Port()) +
                      "/a/b?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.Port()) +
                      "\r\nSec-Fetch-Mode: navigate\r\nConnection: close\r\n\r\n");
  // Here the address is the target's own, in both the request target and Host. Unlike the other
  // foreign hosts above it isn't refused with 421 but sent on with a 302.
  EXPECT_EQ(HeadLines(reply)[0].substr(9, 3), "302") << reply;
  const std::string location = HeaderOf(reply, "Location");
  // The site's name on the relay ends in ".localhost" and is followed by the relay's port; path
  // and query are carried over, so the browser lands on the page it asked for.
  EXPECT_NE(location.find(".localhost:" + std::to_string(relay.Relay.ListeningPort()) + "/a/b?x=1"),
            std::string::npos)
      << location;
  EXPECT_EQ(target.Requests().size(), before);
}

// A status outside 200 to 599 is no answer the browser could take: it gets the relay's error
// page with 502, whole, never the target's head or body (nor a head that the relay wrote for
// a body it then did not send).
TEST(RelayBrowsing, AStatusOutsideTheRangeGetsTheErrorPage) {
  // The answer is well formed apart from its status: Content-Length 7 matches "secrets". Only the
  // 600 can be the ground for refusing it.
  TScriptedTarget target([](const std::string&, int) {
    return TTargetReply{"HTTP/1.1 600 Odd\r\nContent-Length: 7\r\n\r\nsecrets", false};
  });
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());
  const std::string reply = BrowserGet(relay, "/odd", "");
  EXPECT_EQ(HeadLines(reply)[0], "HTTP/1.1 502 Bad Gateway") << reply;
  EXPECT_EQ(BodyOf(reply).find("secrets"), std::string::npos) << reply;
  // The page names the status that the target sent, so the user can see why the answer wasn't
  // passed on.
  EXPECT_NE(BodyOf(reply).find("600"), std::string::npos) << reply;
  // One head only: no status line of another head at the start of a line.
  EXPECT_EQ(reply.find("\nHTTP/1.1 "), std::string::npos) << reply;
  // Catches a success head written before the relay turned to the error page, wherever in the
  // reply it might stand.
  EXPECT_EQ(reply.find("200 OK"), std::string::npos) << reply;
}
