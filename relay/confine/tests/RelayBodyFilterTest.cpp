// The way of a relayed body: pages and style sheets decoded and rewritten while links are
// confined to the relay, everything else byte for byte; and a gzip page of a real server on
// its way to the browser.

#include "relay/confine/RelayBodyFilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/confine/tests/ZlibTestSupport.h"
#include "tests/support/ExternalServer.h"
#include "tests/support/RawLoopbackClient.h"

namespace {

TEST(RelayBodyFilter, RewritesPagesAndStyleSheetsOnlyAndOnlyWhileConfined) {
  TRelayOrigin target;
  target.Host = "site.test";
  const std::string page = R"(<a href="http://site.test/a">a</a><img src="//cdn.test/b">)";
  const std::string rewritten = R"(<a href="/a">a</a><img src="//cdn.test/b">)";
  const std::string css = "p{background:url(//SITE.test/bg.png)}";
  const std::string cssRewritten = "p{background:url(/bg.png)}";
  struct TCase {
    const char* Name;
    const char* Type;
    const char* Encoding;
    bool Confined;
    std::string Body;
    std::string Want;
    bool Rewrites;
  };
  const TCase cases[] = {
      {"a gzip page", "text/html; charset=utf-8", "gzip", true, Compress(page, kGzip), rewritten,
       true},
      {"a deflate style sheet", "text/css", "deflate", true, Compress(css, kRaw), cssRewritten,
       true},
      {"a plain page", "TEXT/HTML", "", true, page, rewritten, true},
      {"not confined", "text/html", "gzip", false, Compress(page, kGzip), Compress(page, kGzip),
       false},
      {"not confined, plain", "text/html", "", false, page, page, false},
      {"a script", "application/javascript", "", true, page, rewritten, true},
      {"plain text", "text/plain", "", true, page, page, false},
      {"an image", "image/png", "gzip", true, Compress(page, kGzip), Compress(page, kGzip), false},
      {"a coding the relay cannot undo", "text/html", "br", true, "\x1b\x02page", "\x1b\x02page",
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRelayBodyFilter filter(target, c.Type, c.Encoding, c.Confined);
    EXPECT_EQ(filter.Rewrites(), c.Rewrites);
    std::string out;
    const auto sink = [&out](std::string_view AOut) {
      EXPECT_FALSE(AOut.empty());
      out.append(AOut);
    };
    for (const std::string& piece : Split(c.Body, 5)) {
      filter.Feed(piece, sink);
    }
    filter.Finish(sink);
    EXPECT_EQ(out, c.Want);
  }
}

// nginx compresses a page with absolute links of its own origin; decoded and rewritten in the
// pieces in which they come, the links point at the relay.
TEST(RelayBodyFilter, AGzipPageOfNginxIsDecodedAndRewritten) {
  TTempDir dir;
  std::string page = "<html><head><link rel=stylesheet href=\"http://127.0.0.1:PORT/s.css\">";
  for (int i = 0; i < 300; ++i) {
    page += "<img src=\"//127.0.0.1:PORT/i" + std::to_string(i) + ".png\"> ";
  }
  page += "<a href=\"http://cdn.test/x\">x</a></html>\n";
  TNginxServer nginx(dir, dir.Path() + "/www", R"(
    gzip on;
    gzip_http_version 1.0;
    gzip_min_length 1;
    gzip_comp_level 9;
  )");
  ASSERT_TRUE(nginx.Started());
  const std::string port = std::to_string(nginx.Port());
  std::string served = page;
  for (std::size_t at = served.find("PORT"); at != std::string::npos; at = served.find("PORT")) {
    served.replace(at, 4, port);
  }
  dir.WriteFile("www/index.html", served);
  std::string want = page;
  for (const char* origin : {"http://127.0.0.1:PORT", "//127.0.0.1:PORT"}) {
    for (std::size_t at = want.find(origin); at != std::string::npos; at = want.find(origin)) {
      want.erase(at, std::string(origin).size());
    }
  }

  TRawLoopbackClient client(nginx.Port());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send("GET /index.html HTTP/1.0\r\nHost: 127.0.0.1:" + port +
                          "\r\nAccept-Encoding: " + DecodableAcceptEncoding("gzip, br") +
                          "\r\n\r\n"));
  const std::string reply = client.ReadUntilClose();
  ASSERT_TRUE(client.Closed());
  const std::size_t headEnd = reply.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << reply;
  const std::string head = reply.substr(0, headEnd) + "\r\n";
  ASSERT_NE(head.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << head;
  ASSERT_NE(head.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << head;
  const std::string body = reply.substr(headEnd + 4);
  ASSERT_LT(body.size(), served.size() / 4) << "not compressed";

  TRelayOrigin target;
  target.Host = "127.0.0.1";
  target.Port = nginx.Port();
  for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
    TRelayBodyFilter filter(target, "text/html", "gzip", true);
    ASSERT_TRUE(filter.Rewrites());
    std::string out;
    const auto sink = [&out](std::string_view AOut) { out.append(AOut); };
    for (const std::string& piece : Split(body, pieceSize)) {
      filter.Feed(piece, sink);
    }
    filter.Finish(sink);
    EXPECT_EQ(out, want);
  }
}

}  // namespace
