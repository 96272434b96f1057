// Requests meant for the relay only: the Host names the relay, an unsafe request comes from
// the relay's own pages, and the Referer the target gets never names the relay.

#include "relay/origin/RelayRequestCheck.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RelayRequestCheck, ServesOnlyAHostThatNamesTheRelayWithItsPort) {
  struct TCase {
    const char* Name;
    TRelayRequestCheck Check;
    const char* Host;
    bool Want;
  };
  const TRelayRequestCheck loopback("127.0.0.1", 8888);
  const TRelayRequestCheck onPort80("127.0.0.1", 80);
  const TRelayRequestCheck everywhere("0.0.0.0", 8888, {"relay.lan"});
  const TRelayRequestCheck bound("127.0.0.2", 8888, {"Relay.Lan", "10.1.2.3"});
  const TCase cases[] = {
      {"loopback address", loopback, "127.0.0.1:8888", true},
      {"localhost", loopback, "localhost:8888", true},
      {"localhost in capitals", loopback, "LocalHost:8888", true},
      {"IPv6 loopback", loopback, "[::1]:8888", true},
      {"no Host: served as before", loopback, "", true},
      {"a rebound name", loopback, "attacker.example:8888", false},
      {"a rebound name without a port", loopback, "attacker.example", false},
      {"no port is port 80", loopback, "127.0.0.1", false},
      {"another port", loopback, "localhost:8889", false},
      {"a name that begins like localhost", loopback, "localhost.attacker.example:8888", false},
      {"a trailing dot", loopback, "localhost.:8888", false},
      {"another loopback address", loopback, "127.0.0.2:8888", false},
      {"a user name", loopback, "a@localhost:8888", false},
      {"a path", loopback, "localhost:8888/x", false},
      {"two ports", loopback, "localhost:8888:8888", false},
      {"a blank", loopback, "localhost :8888", false},
      {"on port 80 without a port", onPort80, "localhost", true},
      {"on port 80 with it", onPort80, "127.0.0.1:80", true},
      {"all addresses: loopback names", everywhere, "127.0.0.1:8888", true},
      {"all addresses: an allowed name", everywhere, "relay.lan:8888", true},
      {"all addresses: another name", everywhere, "other.lan:8888", false},
      {"a bind address", bound, "127.0.0.2:8888", true},
      {"a bind address: loopback names are not its", bound, "localhost:8888", false},
      {"a bind address: an allowed name in another case", bound, "relay.LAN:8888", true},
      {"a bind address: an allowed address", bound, "10.1.2.3:8888", true},
      {"a bind address: an allowed name on another port", bound, "relay.lan:80", false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(c.Check.HostAccepted(c.Host), c.Want) << c.Name << ": " << c.Host;
  }
}

// A port in a Host, an Origin or a Referer is the decimal value of its digits, leading zeros
// and all, as a browser reads a URL's port: "localhost:08888" is the relay on 8888. Anything
// but digits, and a value beyond 65535 however written, is no port.
TEST(RelayRequestCheck, APortIsTheValueOfItsDigits) {
  const TRelayRequestCheck check("127.0.0.1", 8888);
  const TRelayRequestCheck onPort80("127.0.0.1", 80);
  const std::string manyZeros(40, '0');
  struct TCase {
    const TRelayRequestCheck* Check;
    std::string Port;
    bool Want;
  };
  const TCase cases[] = {
      {&check, "08888", true},
      {&check, manyZeros + "8888", true},
      {&check, "8888", true},
      {&check, "88880", false},
      {&check, "+8888", false},
      {&check, " 8888", false},
      {&check, "8888 ", false},
      {&check, "0x22b8", false},
      {&check, "073730", false},  // 73730 - 65536 = 8194: no wrap either
      {&check, "74424", false},   // 8888 + 65536
      {&check, manyZeros + "74424", false},
      {&onPort80, "080", true},
      {&onPort80, "", true},  // an empty port is the scheme's own
      {&onPort80, "0", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("port \"" + c.Port + "\"");
    EXPECT_EQ(c.Check->HostAccepted("localhost:" + c.Port), c.Want);
    EXPECT_EQ(c.Check->IsOwnOrigin("http://127.0.0.1:" + c.Port), c.Want);
    EXPECT_EQ(c.Check->IsOwnOrigin("http://[::1]:" + c.Port + "/page?q"), c.Want);
  }
}

TEST(RelayRequestCheck, AnUnsafeRequestMustComeFromTheRelaysOwnPages) {
  const TRelayRequestCheck check("127.0.0.1", 8888);
  struct TCase {
    const char* Method;
    const char* Origin;
    const char* Referer;
    bool Want;
  };
  const TCase cases[] = {
      {"POST", "http://127.0.0.1:8888", "", true},
      {"POST", "http://LOCALHOST:8888", "http://localhost:8888/form", true},
      {"POST", "", "http://127.0.0.1:8888/form?x=1", true},
      {"POST", "", "", true},  // neither sent: not a browser's cross-site form
      {"POST", "null", "", false},
      {"POST", "null", "http://127.0.0.1:8888/form", false},
      {"POST", "http://evil.test", "", false},
      {"POST", "http://evil.test", "http://127.0.0.1:8888/form", false},  // Origin decides
      {"POST", "http://127.0.0.1:8888", "http://evil.test/", true},
      {"POST", "https://127.0.0.1:8888", "", false},
      {"POST", "http://127.0.0.1:8889", "", false},
      {"POST", "http://127.0.0.1", "", false},
      {"POST", "http://attacker.example:8888", "", false},
      {"POST", "", "http://evil.test/page", false},
      {"POST", "", "http://127.0.0.1:8888.evil.test/", false},
      {"PUT", "http://evil.test", "", false},
      {"DELETE", "", "http://evil.test/", false},
      {"post", "http://evil.test", "", false},
      {"GET", "http://evil.test", "http://evil.test/", true},
      {"HEAD", "null", "", true},
      {"OPTIONS", "http://evil.test", "", true},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(check.SourceAccepted(c.Method, c.Origin, c.Referer), c.Want)
        << c.Method << " Origin: " << c.Origin << " Referer: " << c.Referer;
  }
}

TEST(RelayRequestCheck, TheTargetSeesItsOwnOriginInTheRefererAndNeverTheRelay) {
  const TRelayRequestCheck check("127.0.0.1", 8888);
  TRelayOrigin site;
  site.Host = "site.test";
  TRelayOrigin secure;
  secure.Secure = true;
  secure.Host = "site.test";
  secure.Port = 8443;
  struct TCase {
    const TRelayOrigin* Target;
    const char* Referer;
    const char* Confined;    // sent while links are confined to the relay
    const char* Unconfined;  // sent while they are not
  };
  const TCase cases[] = {
      {&site, "http://127.0.0.1:8888/form?a=1", "http://site.test/form?a=1",
       "http://site.test/form?a=1"},
      {&site, "http://localhost:8888/p#frag", "http://site.test/p", "http://site.test/p"},
      {&site, "http://127.0.0.1:8888", "http://site.test/", "http://site.test/"},
      {&secure, "http://[::1]:8888/a/b?c", "https://site.test:8443/a/b?c",
       "https://site.test:8443/a/b?c"},
      {&site, "https://search.test/?q=x", "", "https://search.test/?q=x"},
      {&site, "http://127.0.0.1:9999/x", "", "http://127.0.0.1:9999/x"},
      {&site, "http://attacker.example:8888/x", "", "http://attacker.example:8888/x"},
      {&site, "", "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Referer);
    EXPECT_EQ(check.TargetReferer(c.Referer, *c.Target, true), c.Confined);
    EXPECT_EQ(check.TargetReferer(c.Referer, *c.Target, false), c.Unconfined);
  }
}

// Only the relay's own pages and the user's own navigations are served: another page in the
// browser (fetch metadata "cross-site" or "same-site", or without it an Origin or Referer of
// another origin) gets nothing, whatever the method, unless it opens the relay as a page.
TEST(RelayRequestCheck, OnlyTheRelaysPagesAndTheUsersNavigationsAreServed) {
  const TRelayRequestCheck check("127.0.0.1", 8888);
  using TSource = TRelayRequestCheck::TSource;
  const auto source = [](const char* AMethod, const char* AOrigin, const char* AReferer,
                         const char* ASite, const char* AMode = "", const char* ADest = "") {
    TSource result;
    result.Method = AMethod;
    result.Origin = AOrigin;
    result.OriginCount = *AOrigin != '\0' ? 1 : 0;
    result.Referer = AReferer;
    result.FetchSite = ASite;
    result.FetchMode = AMode;
    result.FetchDest = ADest;
    return result;
  };
  struct TCase {
    const char* Name;
    TSource Source;
    bool Accepted;
  };
  const TCase cases[] = {
      {"a tool without headers", source("GET", "", "", ""), true},
      {"the relay's own page", source("GET", "", "http://127.0.0.1:8888/a", "same-origin"), true},
      {"typed or a bookmark", source("GET", "", "", "none", "navigate", "document"), true},
      {"a link from another site",
       source("GET", "", "https://news.test/", "cross-site", "navigate", "document"), true},
      {"another site's image",
       source("GET", "", "https://evil.test/", "cross-site", "no-cors", "image"), false},
      {"another site's script", source("GET", "", "", "cross-site", "no-cors", "script"), false},
      {"another site's frame", source("GET", "", "", "cross-site", "navigate", "iframe"), false},
      {"another port of localhost", source("GET", "", "", "same-site", "cors", "empty"), false},
      {"another site's fetch",
       source("GET", "https://evil.test", "", "cross-site", "cors", "empty"), false},
      {"a form posted from another site, as a navigation",
       source("POST", "https://evil.test", "", "cross-site", "navigate", "document"), false},
      {"the relay's own form",
       source("POST", "http://127.0.0.1:8888", "", "same-origin", "navigate", "document"), true},
      {"no metadata, another site's Referer", source("GET", "", "https://evil.test/p", ""), false},
      {"no metadata, another site's Origin", source("GET", "https://evil.test", "", ""), false},
      {"no metadata, the relay's Referer", source("GET", "", "http://localhost:8888/p", ""), true},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(check.RequestAccepted(c.Source), c.Accepted) << c.Name;
  }
  TSource twice = source("GET", "http://127.0.0.1:8888", "", "same-origin");
  twice.OriginCount = 2;
  EXPECT_FALSE(check.RequestAccepted(twice)) << "two Origin headers";
}

// With origin names, the current identity's name of the relayed origin names the relay as its
// plain names do; an earlier identity's name of it is told apart, and any other name is not
// the relay's.
class RelayRequestCheckNames : public ::testing::Test {
 protected:
  static TRelayOrigin Site(std::int32_t APort = 443) {
    TRelayOrigin origin;
    origin.Secure = APort != 80;
    origin.Host = "www.example.com";
    origin.Port = APort;
    return origin;
  }
  std::shared_ptr<const TRelayOriginNames> FNames =
      std::make_shared<TRelayOriginNames>("k3f7qa", 8888);
  TRelayRequestCheck FCheck{"127.0.0.1", 8888, {}, FNames};
};

TEST_F(RelayRequestCheckNames, TheHostIsReadAsAPlainNameANameOfAnIdentityOrAnothers) {
  const std::optional<TRelayOrigin> target = Site();
  struct TCase {
    const char* Host;
    TRelayHostKind Kind;
  };
  const TCase cases[] = {
      {"127.0.0.1:8888", TRelayHostKind::hkPlain},
      {"localhost:8888", TRelayHostKind::hkPlain},
      {"", TRelayHostKind::hkPlain},
      {"www.example.com.https.k3f7qa.localhost:8888", TRelayHostKind::hkName},
      {"WWW.EXAMPLE.COM.HTTPS.K3F7QA.LOCALHOST:8888", TRelayHostKind::hkName},
      {"www.example.com.https.abcdef.localhost:8888", TRelayHostKind::hkEarlier},
      {"www.example.com.https.k3f7qa.localhost:8889", TRelayHostKind::hkForeign},
      {"www.example.com.https.k3f7qa.localhost", TRelayHostKind::hkForeign},
      {"www.example.com.http.k3f7qa.localhost:8888", TRelayHostKind::hkForeign},  // not relayed
      {"www.example.com.https-8443.k3f7qa.localhost:8888", TRelayHostKind::hkForeign},
      {"static.example.com.https.k3f7qa.localhost:8888", TRelayHostKind::hkForeign},
      {"evil.test.https.abcdef.localhost:8888", TRelayHostKind::hkForeign},
      {"www.example.com:8888", TRelayHostKind::hkForeign},
      {"x.localhost:8888", TRelayHostKind::hkForeign},
  };
  for (const TCase& c : cases) {
    const TRelayHost host = FCheck.ReadHost(c.Host, target);
    EXPECT_EQ(host.Kind, c.Kind) << c.Host;
    if (c.Kind == TRelayHostKind::hkName || c.Kind == TRelayHostKind::hkEarlier) {
      EXPECT_TRUE(host.Origin.SameAs(*target)) << c.Host;
    }
    EXPECT_EQ(host.Loopback, c.Kind == TRelayHostKind::hkPlain) << c.Host;
    EXPECT_EQ(FCheck.HostAccepted(c.Host, target),
              c.Kind == TRelayHostKind::hkPlain || c.Kind == TRelayHostKind::hkName)
        << c.Host;
  }
  // Without a target no name is the relay's; without names, none ever is.
  EXPECT_FALSE(FCheck.HostAccepted("www.example.com.https.k3f7qa.localhost:8888", std::nullopt));
  const TRelayRequestCheck plain("0.0.0.0", 8888, {"relay.lan"});
  EXPECT_EQ(plain.ReadHost("www.example.com.https.k3f7qa.localhost:8888", target).Kind,
            TRelayHostKind::hkForeign);
  // A name given besides is the relay's, but no loopback name.
  const TRelayHost lan = plain.ReadHost("relay.lan:8888", target);
  EXPECT_EQ(lan.Kind, TRelayHostKind::hkPlain);
  EXPECT_FALSE(lan.Loopback);
}

TEST_F(RelayRequestCheckNames, TheIdentitysNamesAreTheRelaysOwnOriginsAndStandForTheirSites) {
  const TRelayOrigin target = Site();
  struct TCase {
    const char* URL;
    const char* Real;  // RealOrigin's text; nullptr: not an own origin
  };
  const TCase cases[] = {
      {"http://www.example.com.https.k3f7qa.localhost:8888", "https://www.example.com"},
      {"http://static.example.com.https.k3f7qa.localhost:8888/a.css", "https://static.example.com"},
      {"http://127.0.0.1.http-9001.k3f7qa.localhost:8888/", "http://127.0.0.1:9001"},
      {"http://127.0.0.1:8888/x", "https://www.example.com"},
      {"http://www.example.com.https.abcdef.localhost:8888", nullptr},  // an earlier identity
      {"https://www.example.com.https.k3f7qa.localhost:8888", nullptr},
      {"http://www.example.com.https.k3f7qa.localhost:3000", nullptr},
      {"http://www.example.com.https.k3f7qa.localhost", nullptr},
      {"null", nullptr},
  };
  for (const TCase& c : cases) {
    const std::optional<TRelayOrigin> real = FCheck.RealOrigin(c.URL, target);
    EXPECT_EQ(FCheck.IsOwnOrigin(c.URL), c.Real != nullptr) << c.URL;
    ASSERT_EQ(real.has_value(), c.Real != nullptr) << c.URL;
    if (real) {
      EXPECT_EQ(real->Text(), c.Real) << c.URL;
    }
  }
  EXPECT_EQ(FCheck.TargetReferer("http://static.example.com.https.k3f7qa.localhost:8888/p?q#f",
                                 target, true),
            "https://static.example.com/p?q");
  EXPECT_EQ(
      FCheck.TargetReferer("http://www.example.com.https.abcdef.localhost:8888/p", target, true),
      "");
}

TEST_F(RelayRequestCheckNames, ASameSiteRequestIsTheRelaysOnlyToANameFromItsOwnOrigins) {
  using TSource = TRelayRequestCheck::TSource;
  const auto source = [](const char* AMethod, const char* AOrigin, const char* AReferer,
                         const char* ASite, bool AToName) {
    TSource result;
    result.Method = AMethod;
    result.Origin = AOrigin;
    result.OriginCount = *AOrigin != '\0' ? 1 : 0;
    result.Referer = AReferer;
    result.FetchSite = ASite;
    result.FetchMode = "cors";
    result.FetchDest = "empty";
    result.ToName = AToName;
    return result;
  };
  const char* const sibling = "http://api.example.com.https.k3f7qa.localhost:8888";
  struct TCase {
    const char* Name;
    TSource Source;
    bool Accepted;
  };
  const TCase cases[] = {
      {"a sibling origin's fetch", source("GET", sibling, "", "same-site", true), true},
      {"a sibling origin's POST", source("POST", sibling, "", "same-site", true), true},
      {"a sibling's page as Referer",
       source("GET", "", "http://www.example.com.https.k3f7qa.localhost:8888/", "same-site", true),
       true},
      {"to a plain name", source("GET", sibling, "", "same-site", false), false},
      {"another port's page of the site",
       source("GET", "http://x.https.k3f7qa.localhost:3000", "", "same-site", true), false},
      {"an earlier identity's page",
       source("GET", "http://www.example.com.https.abcdef.localhost:8888", "", "cross-site", true),
       false},
      {"another localhost page", source("GET", "http://localhost:3000", "", "same-site", true),
       false},
      {"no metadata, a sibling's Origin", source("POST", sibling, "", "", true), true},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(FCheck.RequestAccepted(c.Source), c.Accepted) << c.Name;
  }
}

}  // namespace
