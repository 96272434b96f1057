// The way of a relayed body: pages and style sheets decoded and rewritten while links are
// confined to the relay, everything else byte for byte; and a gzip page of a real server on
// its way to the browser.

#include "relay/confine/RelayBodyFilter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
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
      {"a coding the relay cannot undo", "text/html", "compress", true, "\x1b\x02page",
       "\x1b\x02page", false},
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

TEST(RelayBodyFilter, TheInsertedTextGoesIntoHTMLPagesOnly) {
  TRelayOrigin target;
  target.Host = "site.test";
  const TRelaySingleOriginMap map(target);
  const std::string insert = "<script src=\"/.relay/i.js\"></script>";
  const std::string page = "<!doctype html><html><head><link href=\"http://site.test/s.css\">";
  const std::string inserted = "<!doctype html><html><head>" + insert + "<link href=\"/s.css\">";
  const std::string rewritten = "<!doctype html><html><head><link href=\"/s.css\">";
  struct TCase {
    const char* Type;
    const char* Encoding;
    std::string Body;
    std::string Want;
  };
  const TCase cases[] = {
      {"text/html; charset=utf-8", "gzip", Compress(page, kGzip), inserted},
      {"text/html", "", page, inserted},
      {"application/xhtml+xml", "", page, rewritten},
      {"text/css", "", page, rewritten},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Type);
    TRelayBodyFilter filter(map, target, c.Type, c.Encoding, true, insert);
    std::string out;
    const auto sink = [&out](std::string_view AOut) { out.append(AOut); };
    for (const std::string& piece : Split(c.Body, 3)) {
      filter.Feed(piece, sink);
    }
    filter.Finish(sink);
    EXPECT_EQ(out, c.Want);
  }
}

// APage (UTF-8) in UTF-16, little-endian or big-endian, without a byte order mark.
std::string UTF16(const std::string& APage, bool ABigEndian) {
  std::string out;
  const auto unit = [&](std::uint32_t AUnit) {
    const char high = static_cast<char>(AUnit >> 8);
    const char low = static_cast<char>(AUnit & 0xFF);
    out += ABigEndian ? std::string{high, low} : std::string{low, high};
  };
  for (std::size_t at = 0; at < APage.size();) {
    const auto lead = static_cast<unsigned char>(APage[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t point = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length; ++k) {
      point = (point << 6) | (static_cast<unsigned char>(APage[at + k]) & 0x3F);
    }
    at += length;
    if (point >= 0x10000) {
      unit(0xD800 + ((point - 0x10000) >> 10));
      unit(0xDC00 + ((point - 0x10000) & 0x3FF));
    } else {
      unit(point);
    }
  }
  return out;
}

TEST(RelayBodyFilter, APageInUTF16GoesOnInUTF8AndRewritten) {
  TRelayOrigin target;
  target.Host = "site.test";
  const std::string page =
      "<a href=\"http://site.test/a\">\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80</a>";
  const std::string rewritten = "<a href=\"/a\">\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80</a>";
  const std::string mark8 = "\xEF\xBB\xBF";
  const std::string markLE = "\xFF\xFE";
  const std::string markBE = "\xFE\xFF";
  const std::optional<std::string> asItIs;
  struct TCase {
    const char* Name;
    const char* Type;
    const char* Encoding;
    std::string Body;
    std::string Want;
    std::optional<std::string> Type8;
  };
  const TCase cases[] = {
      {"little-endian by its mark", "text/html", "", markLE + UTF16(page, false), mark8 + rewritten,
       asItIs},
      {"big-endian by its mark, whatever the header", "text/html; charset=utf-8", "",
       markBE + UTF16(page, true), mark8 + rewritten, asItIs},
      {"big-endian by the header", "text/html; charset=UTF-16BE", "", UTF16(page, true), rewritten,
       "text/html; charset=utf-8"},
      {"utf-16 without a mark is little-endian", "text/css;x=1; Charset=\"utf-16\"", "",
       UTF16(page, false), rewritten, "text/css; x=1; charset=utf-8"},
      {"the mark wins over the header", "text/html; charset=utf-16le", "",
       markBE + UTF16(page, true), mark8 + rewritten, "text/html; charset=utf-8"},
      {"a UTF-8 mark wins too", "text/html; charset=utf-16", "", mark8 + page, mark8 + rewritten,
       "text/html; charset=utf-8"},
      {"compressed", "application/json; charset=utf-16", "gzip",
       Compress(markLE + UTF16(page, false), kGzip), mark8 + rewritten,
       "application/json; charset=utf-8"},
      {"a lone surrogate and a last odd byte", "text/html; charset=utf-16le", "",
       std::string("a\0\x00\xD8"
                   "b\0c",
                   7),
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD",
       "text/html; charset=utf-8"},
      {"a short body", "text/html", "", "<", "<", asItIs},
      {"UTF-8 passes", "text/html; charset=utf-8", "", page, rewritten, asItIs},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (std::size_t at = 0; at <= c.Body.size(); ++at) {
      TRelayBodyFilter filter(target, c.Type, c.Encoding, true);
      ASSERT_TRUE(filter.Rewrites());
      ASSERT_EQ(filter.PassedContentType(), c.Type8);
      std::string out;
      const auto sink = [&out](std::string_view AOut) { out.append(AOut); };
      filter.Feed(c.Body.substr(0, at), sink);
      filter.Feed(c.Body.substr(at), sink);
      filter.Finish(sink);
      ASSERT_EQ(out, c.Want) << "split at " << at;
    }
  }
  // Not confined: the body and its type pass as they are.
  TRelayBodyFilter open(target, "text/html; charset=utf-16", "", false);
  EXPECT_FALSE(open.Rewrites());
  EXPECT_FALSE(open.PassedContentType().has_value());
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
