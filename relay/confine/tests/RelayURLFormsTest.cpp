// Every form in which a relayed page may write a URL of a relayed origin, through a map of
// several origins: HTML attributes, srcset, inline styles, a refresh and <base>, CSS, script
// and JSON strings escaped as scripts escape them, character references, XHTML, SVG and XML;
// each one also cut into two reads at every byte, and read one byte at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "relay/confine/RelayLinkRewriter.h"
#include "relay/confine/RelayURLMap.h"

namespace {

TRelayOrigin Origin(bool ASecure, const char* AHost, std::int32_t APort) {
  TRelayOrigin origin;
  origin.Secure = ASecure;
  origin.Host = AHost;
  origin.Port = APort;
  return origin;
}

// A site of three origins, each under its own name on the relay; the page is site.test's.
class TSiteMap final : public TRelayURLMap {
 public:
  std::optional<std::string> Replacement(const TRelayOrigin& AOrigin) const override {
    for (const auto& [origin, replacement] : FOrigins) {
      if (AOrigin.SameAs(origin)) {
        return replacement;
      }
    }
    return std::nullopt;
  }
  std::size_t LongestHost() const override { return std::string("static.site.test").size(); }

 private:
  const std::vector<std::pair<TRelayOrigin, std::string>> FOrigins{
      {Origin(false, "site.test", 80), ""},
      {Origin(false, "static.site.test", 80), "http://static.site.test.x1.localhost:8888"},
      {Origin(true, "api.site.test", 443), "http://api.site.test.x1.localhost:8888"},
  };
};

const TSiteMap kMap;

struct TFormCase {
  const char* Name;
  TRelayTextKind Kind;
  const char* Body;
  const char* Want;
};

std::string Rewrite(const TFormCase& ACase, const std::vector<std::string>& APieces,
                    const std::string& AInsert = {}) {
  TRelayLinkRewriter rewriter(kMap, false, ACase.Kind, AInsert);
  std::string out;
  for (const std::string& piece : APieces) {
    out += rewriter.Feed(piece);
    EXPECT_LE(rewriter.HeldBytes(), rewriter.MaxHeldBytes());
  }
  return out + rewriter.Finish();
}

// The case read whole, then cut in two at every position, then one byte at a time: always
// the same result.
void ExpectAtEverySplit(const TFormCase& ACase, const std::string& AInsert = {}) {
  SCOPED_TRACE(ACase.Name);
  const std::string body = ACase.Body;
  EXPECT_EQ(Rewrite(ACase, {body}, AInsert), ACase.Want);
  for (std::size_t at = 0; at <= body.size(); ++at) {
    ASSERT_EQ(Rewrite(ACase, {body.substr(0, at), body.substr(at)}, AInsert), ACase.Want)
        << "split at " << at;
  }
  std::vector<std::string> bytes;
  for (const char b : body) {
    bytes.emplace_back(1, b);
  }
  EXPECT_EQ(Rewrite(ACase, bytes, AInsert), ACase.Want) << "byte by byte";
}

using enum TRelayTextKind;

const TFormCase kFormCases[] = {
    // HTML.
    {"attribute, own origin", tkHTML, R"(<a href="http://site.test/a?b#c">)",
     R"(<a href="/a?b#c">)"},
    {"attribute, another relayed origin", tkHTML, R"(<img src="http://static.site.test/i.png">)",
     R"(<img src="http://static.site.test.x1.localhost:8888/i.png">)"},
    {"https origin, default port written", tkHTML,
     R"(<script src="https://api.site.test:443/x.js">)",
     R"(<script src="http://api.site.test.x1.localhost:8888/x.js">)"},
    {"protocol-relative, the page's scheme", tkHTML, R"(<img src=//static.site.test/i.png>)",
     R"(<img src=http://static.site.test.x1.localhost:8888/i.png>)"},
    {"another origin alone", tkHTML, R"(<a href="http://static.site.test">)",
     R"(<a href="http://static.site.test.x1.localhost:8888">)"},
    {"letter case of scheme and host", tkHTML, R"(<a href='HTTP://Static.SITE.test/X'>)",
     R"(<a href='http://static.site.test.x1.localhost:8888/X'>)"},
    {"srcset of two origins", tkHTML,
     R"(<img srcset="http://site.test/a.png 1x,//static.site.test/b.png 2x">)",
     R"(<img srcset="/a.png 1x,http://static.site.test.x1.localhost:8888/b.png 2x">)"},
    {"inline style", tkHTML, R"~(<p style="background:url('http://static.site.test/b.png')">)~",
     R"~(<p style="background:url('http://static.site.test.x1.localhost:8888/b.png')">)~"},
    {"refresh to the own origin", tkHTML,
     R"(<meta http-equiv="refresh" content="0; url=http://site.test/next">)",
     R"(<meta http-equiv="refresh" content="0; url=/next">)"},
    {"refresh to another relayed origin, quoted url", tkHTML,
     R"(<meta http-equiv=refresh content="1;URL='https://api.site.test/'">)",
     R"(<meta http-equiv=refresh content="1;URL='http://api.site.test.x1.localhost:8888/'">)"},
    {"refresh to an unrelayed origin stays on the page", tkHTML,
     R"(<META CONTENT="0; url=http://evil.test/" HTTP-EQUIV="Refresh">)",
     R"(<META CONTENT="0; url=#http://evil.test/" HTTP-EQUIV="Refresh">)"},
    {"a meta's own URL is no refresh", tkHTML,
     R"(<meta property="og:image" content="http://evil.test/i.png">)",
     R"(<meta property="og:image" content="http://evil.test/i.png">)"},
    {"base of the own origin", tkHTML, R"(<base href="http://site.test/sub/">)",
     R"(<base href="/sub/">)"},
    {"base of another relayed origin", tkHTML, R"(<base target=_top href="//static.site.test/">)",
     R"(<base target=_top href="http://static.site.test.x1.localhost:8888/">)"},
    {"base of an unrelayed origin", tkHTML, R"(<base href="http://evil.test/">)",
     R"(<base href="#http://evil.test/">)"},
    {"base, unquoted, upper case, blanks", tkHTML, R"(<BASE HREF = HTTPS://EVIL.TEST/>)",
     R"(<BASE HREF = #HTTPS://EVIL.TEST/>)"},
    {"base written with a reference", tkHTML, R"(<base href="http&#58;//site.test.evil/">)",
     R"(<base href="#http&#58;//site.test.evil/">)"},
    {"base of another scheme", tkHTML, R"(<base href='data:text/html,x'>)",
     R"(<base href='#data:text/html,x'>)"},
    {"base after a script whose text looks like a tag", tkHTML,
     R"(<script>if(a<b){s="'"}</SCRIPT ><base href="http://evil.test/">)",
     R"(<script>if(a<b){s="'"}</SCRIPT ><base href="#http://evil.test/">)"},
    {"base of a path stays", tkHTML, R"(<base href="/sub/"><a href=base>)",
     R"(<base href="/sub/"><a href=base>)"},
    {"a link to an unrelayed origin stays", tkHTML, R"(<link href="http://evil.test/">)",
     R"(<link href="http://evil.test/">)"},
    // Character references in attributes.
    {"&#58; for the colon", tkHTML, R"(<a href="http&#58;//site.test/a">)", R"(<a href="/a">)"},
    {"&#x2F; for the slashes", tkHTML, R"(<a href="http:&#x2F;&#x2F;site.test&#x2F;a">)",
     R"(<a href="&#x2F;a">)"},
    {"&colon; and &sol;", tkHTML, R"(<a href="https&colon;&sol;&sol;API.site.test/x">)",
     R"(<a href="http://api.site.test.x1.localhost:8888/x">)"},
    {"&#47;&#47; protocol-relative", tkHTML, R"(<img src="&#47;&#47;site.test/i">)",
     R"(<img src="/i">)"},
    {"a reference after the host that makes another host", tkHTML,
     R"(<a href="http://site.test&#64;evil.test/">)",
     R"(<a href="http://site.test&#64;evil.test/">)"},
    {"a referenced path that a browser reads as a host", tkHTML,
     R"(<a href="http://site.test&#47;&#47;evil.test/">)", R"(<a href="/.&#47;&#47;evil.test/">)"},
    {"&quot; around a URL", tkHTML, R"(<i data-x="[&quot;//static.site.test/a&quot;]">)",
     R"(<i data-x="[&quot;http://static.site.test.x1.localhost:8888/a&quot;]">)"},
    // Script and JSON strings as scripts escape them, in a page and in a script.
    {"JSON-escaped, own origin", tkHTML,
     R"(<script>var s={"root":"http:\/\/site.test\/wp-json\/"};</script>)",
     R"(<script>var s={"root":"\/wp-json\/"};</script>)"},
    {"JSON-escaped, another origin, port", tkScript,
     R"({"u":"http:\/\/static.site.test:80\/a.js","r":"http:\/\/site.test"})",
     R"({"u":"http://static.site.test.x1.localhost:8888\/a.js","r":"/"})"},
    {"\\u002F escapes", tkScript,
     R"(x="http:\u002F\u002Fsite.test\u002Fa";y='https:\u002f\u002fapi.site.test')",
     R"(x="\u002Fa";y='http://api.site.test.x1.localhost:8888')"},
    {"\\x2F escapes", tkScript, R"(x="http:\x2F\x2Fsite.test\x2Fa")", R"(x="\x2Fa")"},
    {"escaped protocol-relative", tkScript, R"(x="\/\/static.site.test\/a")",
     R"(x="http://static.site.test.x1.localhost:8888\/a")"},
    {"escaped path that a browser reads as a host", tkScript,
     R"(x="http:\/\/site.test\/\/evil.test\/")", R"(x="/.\/\/evil.test\/")"},
    {"escaped, longer host", tkScript,
     R"(x="http:\/\/site.test.evil\/";y="http:\/\/site.test@evil\/")",
     R"(x="http:\/\/site.test.evil\/";y="http:\/\/site.test@evil\/")"},
    {"escaped quote after the host", tkScript, R"(x="{\"u\":\"http://site.test\"}")",
     R"(x="{\"u\":\"/\"}")"},
    {"script strings and template", tkScript,
     "fetch('https://api.site.test/v1', {});u=`//site.test/t`;n=\"text http://site.test\"",
     "fetch('http://api.site.test.x1.localhost:8888/v1', {});u=`/t`;n=\"text http://site.test\""},
    {"JSON", tkScript,
     R"({"start_url":"http://site.test/","icons":[{"src":"//static.site.test/i.png"}]})",
     R"({"start_url":"/","icons":[{"src":"http://static.site.test.x1.localhost:8888/i.png"}]})"},
    {"unrelayed origins stay", tkScript, R"(a="http://evil.test/";b="http://site.test:8080/")",
     R"(a="http://evil.test/";b="http://site.test:8080/")"},
    // CSS.
    {"@import string", tkStyle, R"(@import "http://site.test/a.css";)", R"(@import "/a.css";)"},
    {"image-set", tkStyle,
     R"(b{background:image-set("http://static.site.test/a.png" 1x, url(//site.test/b.png) 2x)})",
     R"(b{background:image-set("http://static.site.test.x1.localhost:8888/a.png" 1x, url(/b.png) 2x)})"},
    // XHTML, SVG, XML.
    {"XHTML", tkMarkup,
     R"(<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><a href="http://site.test/p"/>)",
     R"(<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><a href="/p"/>)"},
    {"SVG", tkMarkup,
     R"(<svg><image xlink:href="http://static.site.test/i.png"/><a href='//site.test/'/>)",
     R"(<svg><image xlink:href="http://static.site.test.x1.localhost:8888/i.png"/><a href='/'/>)"},
    {"XML element text", tkXML, "<url><loc>http://site.test/a</loc></url>",
     "<url><loc>/a</loc></url>"},
    {"HTML running text stays", tkHTML, "<p>http://site.test/a</p>", "<p>http://site.test/a</p>"},
};

TEST(RelayURLForms, EachFormOfARelayedOriginGoesWhereTheMapSays) {
  for (const TFormCase& c : kFormCases) {
    ExpectAtEverySplit(c);
  }
}

TEST(RelayURLForms, TheInsertedTextGoesFirstIntoTheDocument) {
  const std::string insert = "<script>I</script>";
  const TFormCase cases[] = {
      {"after <head>", tkHTML, "<!doctype html><html><head><title>t</title>",
       "<!doctype html><html><head><script>I</script><title>t</title>"},
      {"after <head> with attributes, a > quoted", tkHTML,
       "\xEF\xBB\xBF<!DOCTYPE html>\n<HTML lang=en>\n<Head data-x=\"a>b\" id=h>x",
       "\xEF\xBB\xBF<!DOCTYPE html>\n<HTML lang=en>\n<Head data-x=\"a>b\" "
       "id=h><script>I</script>x"},
      {"no head: before <body>", tkHTML, "<!doctype html><html><body><p>",
       "<!doctype html><html><script>I</script><body><p>"},
      {"no html nor head: before the first element", tkHTML, "<!doctype html>\n<p>x</p>",
       "<!doctype html>\n<script>I</script><p>x</p>"},
      {"a script first", tkHTML, "<html><script src=a.js></script><head>",
       "<html><script>I</script><script src=a.js></script><head>"},
      {"a <head> in a comment is none", tkHTML, "<!-- <head> --><html><head>",
       "<!-- <head> --><html><head><script>I</script>"},
      {"<header> is not <head>", tkHTML, "<!doctype html><header>",
       "<!doctype html><script>I</script><header>"},
      {"once only", tkHTML, "<head></head><head>", "<head><script>I</script></head><head>"},
      {"no element at all: at the end", tkHTML, "<!doctype html>\ntext",
       "<!doctype html>\ntext<script>I</script>"},
      {"never into XHTML", tkMarkup, "<html><head>", "<html><head>"},
  };
  for (const TFormCase& c : cases) {
    ExpectAtEverySplit(c, insert);
  }
}

TEST(RelayURLForms, TheHeldTailIsBoundedByTheLongestRelayedHost) {
  // A map whose hosts are long: the rewriter holds back no more than the longest and a
  // constant, however long the text that looks like a URL of one.
  class TLongMap final : public TRelayURLMap {
   public:
    std::optional<std::string> Replacement(const TRelayOrigin& AOrigin) const override {
      return AOrigin.Host == std::string(200, 'a') ? std::optional<std::string>("") : std::nullopt;
    }
    std::size_t LongestHost() const override { return 200; }
  };
  const TLongMap map;
  const std::string hosts[] = {std::string(200, 'a'), std::string(5000, 'a'), "site.test"};
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host.size());
    TRelayLinkRewriter rewriter(map, false, tkScript);
    const std::string body = "x=\"http:&#x2F;\\/" + host + "\\/p\"";
    std::string out;
    for (const char b : body) {
      out += rewriter.Feed(std::string(1, b));
      ASSERT_LE(rewriter.HeldBytes(), rewriter.MaxHeldBytes());
    }
    out += rewriter.Finish();
    EXPECT_EQ(out, host.size() == 200 ? "x=\"\\/p\"" : body);
    EXPECT_LE(rewriter.MaxHeldBytes(), 200u + 64u);
  }
}

TEST(RelayURLForms, ARedirectGoesWhereTheMapSays) {
  const TRelayOrigin page = Origin(false, "site.test", 80);
  const std::optional<std::string> none;
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://site.test/next", "/next"},
      {"http://static.site.test/x?y#z", "http://static.site.test.x1.localhost:8888/x?y#z"},
      {"//STATIC.site.test", "http://static.site.test.x1.localhost:8888/"},
      {"https://api.site.test:443/a", "http://api.site.test.x1.localhost:8888/a"},
      {"http://static.site.test//evil.test/",
       "http://static.site.test.x1.localhost:8888/.//evil.test/"},
      {"next", "/dir/next"},
      {"http://api.site.test/a", none},
      {"http://static.site.test.evil/", none},
      {"http://evil.test/", none},
  };
  for (const auto& [location, want] : cases) {
    EXPECT_EQ(RelayLocation(kMap, page, "/dir/page", location), want) << location;
  }
}

TEST(RelayURLForms, WhereTheBodyIsSplitNeverChangesTheResult) {
  // Bodies made at random (fixed seed) of the pieces that URLs, their escaped forms and the
  // tags around them are made of, cut at random places: the result is the one of the whole.
  const char* const kTokens[] = {"http",
                                 "s",
                                 ":",
                                 "//",
                                 "\\/",
                                 "\\u002F",
                                 "&#58;",
                                 "&#x2F;",
                                 "&sol;",
                                 "&quot;",
                                 "\\",
                                 "site.test",
                                 "static.site.test",
                                 "api.SITE.test",
                                 ":80",
                                 "@",
                                 ".evil",
                                 "/p",
                                 "?q",
                                 "\"",
                                 "'",
                                 "=",
                                 " ",
                                 ";",
                                 "(",
                                 ",",
                                 ">",
                                 "<base href=",
                                 "<meta ",
                                 "content=\"0;url=",
                                 "<head>",
                                 "<html>",
                                 "<!--",
                                 "-->",
                                 "<p>",
                                 "&",
                                 "<BASE",
                                 "href",
                                 "x"};
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string body;
    const int tokens = 1 + static_cast<int>(random() % 14);
    for (int t = 0; t < tokens; ++t) {
      body += kTokens[random() % std::size(kTokens)];
    }
    for (const TRelayTextKind kind : {tkHTML, tkScript, tkXML}) {
      const TFormCase whole{"random", kind, body.c_str(), ""};
      const std::string want = Rewrite(whole, {body}, "<s>");
      std::vector<std::string> pieces;
      for (std::size_t at = 0; at < body.size();) {
        const std::size_t size = 1 + random() % 7;
        pieces.push_back(body.substr(at, size));
        at += size;
      }
      ASSERT_EQ(Rewrite(whole, pieces, "<s>"), want) << body;
    }
  }
}

}  // namespace
