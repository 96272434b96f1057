// The origins relayed besides the target: its site by the Public Suffix List, the listed ones,
// or all.

#include "relay/origin/RelayOriginScope.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TRelayOrigin Origin(const std::string& AURL) {
  const std::optional<TRelayOrigin> origin = ReadListedOrigin(AURL);
  EXPECT_TRUE(origin.has_value()) << AURL;
  return origin.value_or(TRelayOrigin());
}

TEST(RelayOriginScope, TheRegistrableDomainFollowsThePublicSuffixList) {
  struct TCase {
    const char* Host;
    const char* Domain;  // nullptr: none
  };
  const TCase cases[] = {
      {"www.example.com", "example.com"},
      {"API.Example.COM", "example.com"},
      {"example.com.", "example.com"},
      {"a.b.example.co.uk", "example.co.uk"},
      {"user.github.io", "user.github.io"},  // a suffix of a private registry
      {"static.site.test", "site.test"},     // an unlisted top-level name is a suffix
      {"co.uk", nullptr},
      {"com", nullptr},
      {"localhost", nullptr},
      {"127.0.0.1", nullptr},
      {"[::1]", nullptr},
  };
  for (const TCase& c : cases) {
    const std::optional<std::string> domain = TRelayOriginScope::RegistrableDomain(c.Host);
    ASSERT_EQ(domain.has_value(), c.Domain != nullptr) << c.Host;
    if (domain) {
      EXPECT_EQ(*domain, c.Domain) << c.Host;
    }
  }
}

TEST(RelayOriginScope, TheTargetsSiteTheListedOriginsOrAllAreRelayed) {
  const TRelayOrigin target = Origin("https://app.site.test");
  const TRelayOriginScope site;
  const TRelayOriginScope listed(TRelayOriginScope::TMode::omSite,
                                 {Origin("https://cdn.other.test:8443")});
  const TRelayOriginScope all(TRelayOriginScope::TMode::omAll);
  struct TCase {
    const char* URL;
    bool Site;
    bool Listed;
  };
  const TCase cases[] = {
      {"https://app.site.test", true, true},
      {"https://static.site.test", true, true},
      {"http://api.site.test:8080", true, true},  // any scheme and port of the site
      {"https://site.test", true, true},
      {"https://site.test.evil", false, false},
      {"https://evilsite.test", false, false},
      {"https://cdn.other.test:8443", false, true},
      {"https://cdn.other.test", false, false},  // another port: another origin
      {"http://cdn.other.test:8443", false, false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(site.Relayed(Origin(c.URL), target), c.Site) << c.URL;
    EXPECT_EQ(listed.Relayed(Origin(c.URL), target), c.Listed) << c.URL;
    EXPECT_TRUE(all.Relayed(Origin(c.URL), target)) << c.URL;
  }
  // A host without a registrable domain is a site of its own, on any port.
  const TRelayOrigin loopback = Origin("http://127.0.0.1:9001");
  EXPECT_TRUE(site.Relayed(Origin("http://127.0.0.1:9002"), loopback));
  EXPECT_FALSE(site.Relayed(Origin("http://127.0.0.2:9001"), loopback));
  EXPECT_FALSE(site.Relayed(Origin("http://1.0.0.127:9001"), loopback));
  EXPECT_TRUE(site.Relayed(Origin("http://LOCALHOST:3000"), Origin("http://localhost")));
  EXPECT_FALSE(site.Relayed(Origin("http://a.localhost"), Origin("http://localhost")));
}

TEST(RelayOriginScope, AListedOriginIsASchemeAHostAndAPortAlone) {
  EXPECT_EQ(Origin("https://CDN.example:8443/").Text(), "https://CDN.example:8443");
  EXPECT_EQ(Origin("http://[::1]:9001").Text(), "http://[::1]:9001");
  for (const char* text : {"cdn.example", "ftp://cdn.example", "https://cdn.example/path",
                           "https://a@cdn.example", "https://cdn.example:0", "https://", ""}) {
    EXPECT_FALSE(ReadListedOrigin(text).has_value()) << text;
  }
}

}  // namespace
