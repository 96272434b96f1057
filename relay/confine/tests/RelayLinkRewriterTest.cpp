// The links of relayed pages: absolute URLs of the target's own origin become paths on the
// relay as the body streams, and a redirect's Location becomes a path on the relay or nothing.

#include "relay/confine/RelayLinkRewriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "relay/confine/RelayConfinement.h"

namespace {

TRelayOrigin Origin(bool ASecure, const char* AHost, std::int32_t APort) {
  TRelayOrigin origin;
  origin.Secure = ASecure;
  origin.Host = AHost;
  origin.Port = APort;
  return origin;
}

const TRelayOrigin kSite = Origin(false, "site.test", 80);
const TRelayOrigin kSecureSite = Origin(true, "site.test", 8443);
const TRelayOrigin kSecureDefault = Origin(true, "Site.Test", 443);
const TRelayOrigin kAddress = Origin(false, "127.0.0.1", 8081);
const TRelayOrigin kAddress6 = Origin(false, "[::0:1]", 80);

// Feeds ABody in the given pieces and returns everything given back. Checks that no Feed holds
// back more than the rewriter's bound.
std::string RewriteInPieces(const TRelayOrigin& AOrigin, const std::vector<std::string>& APieces) {
  TRelayLinkRewriter rewriter(AOrigin);
  std::string out;
  for (const std::string& piece : APieces) {
    out += rewriter.Feed(piece);
    EXPECT_LE(rewriter.HeldBytes(), rewriter.MaxHeldBytes());
  }
  return out + rewriter.Finish();
}

struct TRewriteCase {
  const char* Name;
  const TRelayOrigin* Target;
  const char* Body;
  const char* Want;
};

const TRewriteCase kRewriteCases[] = {
    {"absolute, default port left out", &kSite, R"(<img src="http://site.test/pic.png">)",
     R"(<img src="/pic.png">)"},
    {"absolute, default port written", &kSite, R"(<a href="http://site.test:80/a?b=1#c">)",
     R"(<a href="/a?b=1#c">)"},
    {"upper-case scheme and host", &kSite, R"(<a href='HTTP://SITE.Test/x'>)", R"(<a href='/x'>)"},
    {"protocol-relative, unquoted attribute", &kSite, R"(<img src=//site.test/pic.png>)",
     R"(<img src=/pic.png>)"},
    {"style url() with blanks", &kSite, "b{background:url( //site.test/bg.png )}",
     "b{background:url( /bg.png )}"},
    {"quoted style url()", &kSite, R"(@import url("http://site.test/a.css");)",
     R"(@import url("/a.css");)"},
    {"the origin alone is the root", &kSite, R"(<a href="http://site.test">)", R"(<a href="/">)"},
    {"a query right after the host", &kSite, R"(<a href="//site.test?x=1">)",
     R"(<a href="/?x=1">)"},
    {"refresh", &kSite, R"(<meta http-equiv="refresh" content="0; url=http://site.test/next">)",
     R"(<meta http-equiv="refresh" content="0; url=/next">)"},
    {"refresh without url=", &kSite, R"(<meta http-equiv="Refresh" content="5;http://site.test/">)",
     R"(<meta http-equiv="Refresh" content="5;/">)"},
    {"srcset list", &kSite, R"(<img srcset="http://site.test/a.png 1x, //site.test/b.png 2x">)",
     R"(<img srcset="/a.png 1x, /b.png 2x">)"},
    {"script string", &kSite, "fetch('http://site.test/api').then(f);x=`//site.test/t`",
     "fetch('/api').then(f);x=`/t`"},
    {"entity-quoted in an attribute", &kSite, R"(<div data-u="{&quot;http://site.test/a&quot;}">)",
     R"(<div data-u="{&quot;/a&quot;}">)"},
    {"several on a line", &kSite, R"(<a href="/rel"><img src="http://site.test/1"><b>http)",
     R"(<a href="/rel"><img src="/1"><b>http)"},
    {"at the very end of the body", &kSite, R"(<a href=http://site.test)", R"(<a href=/)"},
    // Not the target's origin, or not a link: left as it is.
    {"another origin", &kSite, R"(<script src="http://cdn.test/x.js"></script>)",
     R"(<script src="http://cdn.test/x.js"></script>)"},
    {"a longer host that begins like the target's", &kSite, R"(<a href="http://site.test.evil/">)",
     R"(<a href="http://site.test.evil/">)"},
    {"a host that ends like the target's", &kSite, R"(<a href="//www.site.test/">)",
     R"(<a href="//www.site.test/">)"},
    {"a user name before another host", &kSite, R"(<a href="http://site.test@evil.test/">)",
     R"(<a href="http://site.test@evil.test/">)"},
    {"another port", &kSite, R"(<a href="http://site.test:8080/">)",
     R"(<a href="http://site.test:8080/">)"},
    {"another scheme", &kSite, R"(<a href="https://site.test/">)",
     R"(<a href="https://site.test/">)"},
    {"a scheme the relay does not fetch", &kSite, R"(<a href="ftp://site.test/x">)",
     R"(<a href="ftp://site.test/x">)"},
    {"a host name with more characters", &kSite, R"(<a href="http://site.test!x/">)",
     R"(<a href="http://site.test!x/">)"},
    {"running text that the reader sees", &kSite, "<p>See http://site.test/page or //site.test</p>",
     "<p>See http://site.test/page or //site.test</p>"},
    {"a comment in a script", &kSite, "x = y //site.test/a\n", "x = y //site.test/a\n"},
    // A browser drops control characters in front of a URL as it drops blanks.
    {"control characters before the link", &kSite,
     "<a href=\"\x01//site.test/a\"><img srcset=\"/x 1x,\x1a\x1a http://site.test/b 2x\">",
     "<a href=\"\x01/a\"><img srcset=\"/x 1x,\x1a\x1a /b 2x\">"},
    // Read as a browser reads a URL: no tabs and line breaks, "\\" for "/", any run of
    // slashes after the scheme, the port the value of its digits.
    {"tabs and line breaks in the URL", &kSite, "<a href=\"ht\ttp://si\nte.test\r/a\">",
     "<a href=\"/a\">"},
    {"slashes and backslashes after the scheme", &kSite,
     R"(<a href="http:///site.test/a"><img src="\\site.test/b"><img src='http:\/\site.test'>)",
     R"(<a href="/a"><img src="/b"><img src='/'>)"},
    {"leading zeros of the port", &kSecureSite,
     R"(<a href="https://site.test:0008443/a"><a href="//site.test:00443/b">)",
     R"(<a href="/a"><a href="//site.test:00443/b">)"},
    {"control characters after the host, dropped at a URL's end", &kSite,
     "<a href=\"//site.test\r\x08\t\">", "<a href=\"/\x08\t\">"},
    {"a port of zeros is no port", &kSite, R"(<a href="http://site.test:000/a">)",
     R"(<a href="http://site.test:000/a">)"},
    {"zeros in an IPv6 address stay", &kAddress6, R"(<a href="http://[::0:1]:080/a">)",
     R"(<a href="/a">)"},
    // A path that a browser would read as the address of another host keeps a path.
    {"a path that begins with //", &kSite, R"(<a href="http://site.test//evil.test/x">)",
     R"(<a href="/.//evil.test/x">)"},
    {"a path that begins with /\\", &kSite, R"(<a href="http://site.test/\evil.test/">)",
     R"(<a href="/./\evil.test/">)"},
    {"a backslash for the slash", &kSite, R"(<a href="http://site.test\x">)", R"(<a href="/.\x">)"},
    // An https target on its own port.
    {"https with its port", &kSecureSite,
     R"(<a href="https://SITE.TEST:8443/a"><img src="//site.test:8443/b">)",
     R"(<a href="/a"><img src="/b">)"},
    {"https without its port is another origin", &kSecureSite,
     R"(<a href="https://site.test/a"><img src="//site.test/b">)",
     R"(<a href="https://site.test/a"><img src="//site.test/b">)"},
    {"http to an https target's port is another origin", &kSecureSite,
     R"(<a href="http://site.test:8443/a">)", R"(<a href="http://site.test:8443/a">)"},
    {"https on 443, written or not", &kSecureDefault,
     R"(<a href="https://site.test:443/x"><img src="//SITE.test/y">)",
     R"(<a href="/x"><img src="/y">)"},
    {"an address and a port", &kAddress,
     R"(<a href="http://127.0.0.1:8081/x"><a href="http://127.0.0.1/y">)",
     R"(<a href="/x"><a href="http://127.0.0.1/y">)"},
};

TEST(RelayLinkRewriter, RewritesTheTargetsOwnURLsHoweverTheBodyIsSplit) {
  for (const TRewriteCase& c : kRewriteCases) {
    SCOPED_TRACE(c.Name);
    const std::string body = c.Body;
    EXPECT_EQ(RewriteInPieces(*c.Target, {body}), c.Want);
    // Split in two at every position, and one byte at a time.
    for (std::size_t at = 0; at <= body.size(); ++at) {
      ASSERT_EQ(RewriteInPieces(*c.Target, {body.substr(0, at), body.substr(at)}), c.Want)
          << "split at " << at;
    }
    std::vector<std::string> bytes;
    for (const char b : body) {
      bytes.emplace_back(1, b);
    }
    EXPECT_EQ(RewriteInPieces(*c.Target, bytes), c.Want) << "byte by byte";
  }
}

TEST(RelayLinkRewriter, HoldsBackOnlyAShortTailAndStreamsTheRest) {
  // A long page fed in 1000-byte pieces: each Feed gives back all but a short tail, so the
  // body goes on to the browser as it arrives, and the rewrites are found across the seams.
  std::string body;
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    body += "<p><img src=\"http://site.test/img" + std::to_string(i) + ".png\"> text</p>\n";
    want += "<p><img src=\"/img" + std::to_string(i) + ".png\"> text</p>\n";
  }
  TRelayLinkRewriter rewriter(kSite);
  std::string out;
  std::size_t held = 0;
  for (std::size_t at = 0; at < body.size(); at += 1000) {
    out += rewriter.Feed(body.substr(at, 1000));
    EXPECT_LE(rewriter.HeldBytes(), rewriter.MaxHeldBytes());
    held = std::max(held, rewriter.HeldBytes());
  }
  EXPECT_LE(rewriter.MaxHeldBytes(), 64u);
  EXPECT_GT(held, 0u) << "no piece ended inside a URL";
  out += rewriter.Finish();
  EXPECT_EQ(out, want);
}

TEST(RelayLinkRewriter, WhereTheBodyIsSplitNeverChangesTheResult) {
  // Bodies made at random (fixed seed) of the pieces that URLs and their surroundings are made
  // of, cut at random places: the result is the one of the whole body at once.
  const char* const kTokens[] = {
      "http://", "HTTPS://", "//",    "/",  "\\", "site.test", "SITE.TEST", ":80", ":8443",
      ":",       "@",        ".evil", "?q", "#f", "\"",        "'",         "=",   "(",
      ")",       " ",        ",",     ";",  "h",  "x",         "<a href=",  "\n"};
  std::mt19937 random(20);
  for (int round = 0; round < 3000; ++round) {
    std::string body;
    const int tokens = 1 + static_cast<int>(random() % 12);
    for (int t = 0; t < tokens; ++t) {
      body += kTokens[random() % std::size(kTokens)];
    }
    for (const TRelayOrigin* target : {&kSite, &kSecureSite}) {
      const std::string whole = RewriteInPieces(*target, {body});
      std::vector<std::string> pieces;
      for (std::size_t at = 0; at < body.size();) {
        const std::size_t size = 1 + random() % 6;
        pieces.push_back(body.substr(at, size));
        at += size;
      }
      ASSERT_EQ(RewriteInPieces(*target, pieces), whole) << body;
    }
  }
}

TEST(RelayLinkRewriter, OtherBytesPassUnchanged) {
  // Bytes of any value, NUL and non-ASCII among them, and a lone "h" or "/" at the end.
  std::string body = "=h";
  for (int b = 0; b < 256; ++b) {
    body += static_cast<char>(b);
  }
  body += "\xD0\x9F\xD1\x80(/";
  TRelayLinkRewriter rewriter(kSite);
  std::string out = rewriter.Feed(body);
  out += rewriter.Finish();
  EXPECT_EQ(out, body);
}

TEST(RelayLocation, APointerToTheTargetsOriginBecomesAPathOnTheRelay) {
  struct TCase {
    const TRelayOrigin* Target;
    const char* Location;
    std::optional<std::string> Want;
  };
  const char* const kRequest = "/dir/page?x=1";
  const std::optional<std::string> none;
  const TCase cases[] = {
      {&kSite, "http://site.test/next", "/next"},
      {&kSite, "http://SITE.test:80/next?a=b#f", "/next?a=b#f"},
      {&kSite, "//site.test/n", "/n"},
      {&kSite, "http://site.test", "/"},
      {&kSite, "http://site.test?q=1", "/?q=1"},
      {&kSite, "http://site.test:/x", "/x"},
      {&kSite, "  /spaced  ", "/spaced"},
      // References relative to the page that was asked for.
      {&kSite, "/abs", "/abs"},
      {&kSite, "next", "/dir/next"},
      {&kSite, "./next", "/dir/next"},
      {&kSite, "../up/./x", "/up/x"},
      {&kSite, "../../../top", "/top"},
      {&kSite, "?page=2", "/dir/page?page=2"},
      {&kSite, "#top", "/dir/page?x=1#top"},
      {&kSite, "\\rel\\x", "/rel/x"},
      // Read as a browser reads it: any run of slashes after the scheme, a port's zeros.
      {&kSite, "http:///site.test/a", "/a"},
      {&kSite, "HTTP:\\\\/site.test/b", "/b"},
      {&kSite, "////site.test/c", "/c"},
      {&kSecureSite, "https://site.test:008443/d", "/d"},
      {&kSite, "http://site.test:000/", none},
      // Another origin, or no place at all: no Location.
      {&kSite, "http://other.test/", none},
      {&kSite, "http://site.test.evil/", none},
      {&kSite, "http://site.test:8080/", none},
      {&kSite, "https://site.test/", none},
      {&kSite, "//other.test/x", none},
      {&kSite, "http://user@site.test/", none},
      {&kSite, "mailto:someone@site.test", none},
      {&kSite, "javascript:alert(1)", none},
      {&kSite, "", none},
      {&kSite, " \t ", none},
      // Whatever a browser would read as another host's address.
      {&kSite, "\\\\evil.test/", none},
      {&kSite, "/\\evil.test/", none},
      {&kSite, "/\t/evil.test/", none},
      {&kSite, "\\\\site.test/x", "/x"},
      {&kSite, "http://site.test//evil.test/", "/.//evil.test/"},
      {&kSite, "http://site.test\\\\evil.test/", "/.//evil.test/"},
      {&kSite, ".//evil.test/", "/dir//evil.test/"},
      // An https target on its own port.
      {&kSecureSite, "https://site.test:8443/a", "/a"},
      {&kSecureSite, "//Site.Test:8443/a", "/a"},
      {&kSecureSite, "http://site.test:8443/a", none},
      {&kSecureSite, "https://site.test/a", none},
      {&kSecureDefault, "https://site.test/a", "/a"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Location);
    EXPECT_EQ(RelayLocation(*c.Target, kRequest, c.Location), c.Want);
  }
  // The root, when the page asked for had no path.
  EXPECT_EQ(RelayLocation(kSite, "", "next"), "/next");
  EXPECT_EQ(RelayLocation(kSite, "/", ".//evil.test/"), "/.//evil.test/");
}

TEST(RelayLinkRewriter, OnlyPagesAndStyleSheetsAreRewritten) {
  for (const char* type :
       {"text/html", "text/html; charset=utf-8", "TEXT/HTML", " text/css ;x=1"}) {
    EXPECT_TRUE(IsRewrittenContentType(type)) << type;
  }
  for (const char* type : {"", "text/plain", "application/javascript", "image/png",
                           "application/json", "text/htmlx", "text/css-x"}) {
    EXPECT_FALSE(IsRewrittenContentType(type)) << type;
  }
}

TEST(RelayConfinement, ThePolicyHeadersAreThese) {
  EXPECT_STREQ(kRelayContentSecurityPolicy,
               "default-src 'self' 'unsafe-inline' 'unsafe-eval' data: blob:; form-action 'self'; "
               "frame-ancestors 'self'");
  EXPECT_STREQ(kRelayReferrerPolicy, "same-origin");
}

}  // namespace
