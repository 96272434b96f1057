// The names each relayed origin is served under: one name per origin and identity, read back
// to the same origin, and nothing read from a name of another form.

#include "relay/origin/RelayOriginNames.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// A host of AParts labels of 50 letters: 4 of them are too long for a name with the rest.
std::string LongHost(int AParts, char ALetter) {
  std::string host;
  for (int i = 0; i < AParts; ++i) {
    host += (i > 0 ? "." : "") + std::string(50, ALetter);
  }
  return host;
}

TRelayOrigin Origin(bool ASecure, const std::string& AHost, std::int32_t APort) {
  TRelayOrigin origin;
  origin.Secure = ASecure;
  origin.Host = AHost;
  origin.Port = APort;
  return origin;
}

TEST(RelayOriginNames, EachOriginHasANameThatReadsBackToIt) {
  const TRelayOriginNames names("k3f7qa", 8888);
  struct TCase {
    TRelayOrigin Origin;
    const char* Name;
  };
  const TCase cases[] = {
      {Origin(true, "www.example.com", 443), "www.example.com.https.k3f7qa.localhost"},
      {Origin(false, "www.example.com", 80), "www.example.com.http.k3f7qa.localhost"},
      {Origin(true, "WWW.Example.COM", 8443), "www.example.com.https-8443.k3f7qa.localhost"},
      {Origin(false, "www.example.com", 443), "www.example.com.http-443.k3f7qa.localhost"},
      {Origin(true, "www.example.com", 80), "www.example.com.https-80.k3f7qa.localhost"},
      {Origin(false, "127.0.0.1", 9001), "127.0.0.1.http-9001.k3f7qa.localhost"},
      {Origin(false, "[::1]", 9001), "--1.i6-http-9001.k3f7qa.localhost"},
      {Origin(true, "[2001:DB8::5]", 443), "2001-db8--5.i6-https.k3f7qa.localhost"},
      {Origin(false, "intranet", 80), "intranet.http.k3f7qa.localhost"},
      {Origin(false, "a_b.example", 80), "a_b.example.http.k3f7qa.localhost"},
      // A name of the relay's own form is a host like any other: read from the right.
      {Origin(false, "x.https.aaaaaa.localhost", 80),
       "x.https.aaaaaa.localhost.http.k3f7qa.localhost"},
      {Origin(true, LongHost(4, 'a'), 443), nullptr},  // a digest label, see below
  };
  for (const TCase& c : cases) {
    const std::optional<std::string> name = names.Name(c.Origin);
    ASSERT_TRUE(name.has_value()) << c.Origin.Text();
    if (c.Name != nullptr) {
      EXPECT_EQ(*name, c.Name);
    }
    EXPECT_LE(name->size(), 253U) << *name;
    const std::optional<TRelayOriginNames::TDecoded> decoded = names.Decode(*name);
    ASSERT_TRUE(decoded.has_value()) << *name;
    EXPECT_TRUE(decoded->Origin.SameAs(c.Origin)) << *name << " -> " << decoded->Origin.Text();
    EXPECT_EQ(decoded->Identity, "k3f7qa");
  }
  // Browsers send the name in lower case; any other case reads the same.
  ASSERT_TRUE(names.Decode("WWW.Example.COM.HTTPS.K3F7QA.LOCALHOST").has_value());
  EXPECT_EQ(*names.RelayOrigin(Origin(true, "www.example.com", 443)),
            "http://www.example.com.https.k3f7qa.localhost:8888");
  EXPECT_EQ(*TRelayOriginNames("k3f7qa", 80).RelayOrigin(Origin(false, "a.test", 80)),
            "http://a.test.http.k3f7qa.localhost");
}

TEST(RelayOriginNames, ALongHostGetsADigestLabelOnlyItsIdentityReads) {
  const TRelayOriginNames names("k3f7qa", 8888);
  const TRelayOrigin origin = Origin(true, LongHost(5, 'b'), 443);
  const std::string name = *names.Name(origin);
  EXPECT_EQ(name.find("bb"), std::string::npos) << name;  // "h" and the digest, not the host
  EXPECT_TRUE(name.ends_with(".ln-https.k3f7qa.localhost")) << name;
  EXPECT_EQ(names.Name(origin), name);  // the same label each time
  // Another scheme label, another identity, or a label never made: no origin.
  std::string otherScheme = name;
  otherScheme.replace(otherScheme.find("ln-https"), 8, "ln-http");
  EXPECT_FALSE(names.Decode(otherScheme).has_value());
  EXPECT_FALSE(TRelayOriginNames("zzzzzz", 8888).Decode(name).has_value());
  EXPECT_FALSE(names.Decode("haaaaaaaaaaaaaaaaaaaa.ln-https.k3f7qa.localhost").has_value());
}

TEST(RelayOriginNames, ANameOfAnotherFormReadsAsNothing) {
  const TRelayOriginNames names("k3f7qa", 8888);
  const char* const hosts[] = {
      "",
      "localhost",
      "127.0.0.1",
      "k3f7qa.localhost",
      "https.k3f7qa.localhost",                       // no host
      ".https.k3f7qa.localhost",                      // an empty host
      "www.example.com.https.k3f7qa.localhost.",      // a trailing dot
      "www.example.com.https.k3f7qa.localhost.evil",  // not below localhost
      "www.example.com.https.k3f7qa.notlocalhost",    //
      "www.example.com.ftp.k3f7qa.localhost",         // another scheme
      "www.example.com.https-.k3f7qa.localhost",      // an empty port
      "www.example.com.https-443.k3f7qa.localhost",   // the scheme's own port written
      "www.example.com.http-80.k3f7qa.localhost",     //
      "www.example.com.http-08080.k3f7qa.localhost",  // a second spelling of a port
      "www.example.com.http-65536.k3f7qa.localhost",  // no port
      "www.example.com.http-0.k3f7qa.localhost",      //
      "www.example.com.https.k3f7q.localhost",        // an identity of another length
      "www.example.com.https.k3f7q1.localhost",       // a character of no identity
      "www..example.com.https.k3f7qa.localhost",      // an empty label
      "www.exa%6dple.com.https.k3f7qa.localhost",     // a character of no host name
      "1-2.x.i6-http.k3f7qa.localhost",               // an IPv6 address of two labels
      "fe80-zz.i6-http.k3f7qa.localhost",             // no IPv6 address
  };
  for (const char* host : hosts) {
    EXPECT_FALSE(names.Decode(host).has_value()) << host;
  }
  EXPECT_FALSE(names.Decode(std::string(64, 'a') + ".https.k3f7qa.localhost").has_value());
  // Hosts that no name can carry.
  EXPECT_FALSE(names.Name(Origin(false, "a..b", 80)).has_value());
  EXPECT_FALSE(names.Name(Origin(false, "a%20b", 80)).has_value());
  EXPECT_FALSE(names.Name(Origin(false, "[::ffff:1.2.3.4]", 80)).has_value());
  EXPECT_FALSE(names.Name(Origin(false, std::string(64, 'a') + ".test", 80)).has_value());
}

TEST(RelayOriginNames, AnotherIdentitysNameReadsWithItsIdentity) {
  const TRelayOriginNames now("k3f7qa", 8888);
  const TRelayOriginNames before("abcdef", 8888);
  const std::string name = *before.Name(Origin(true, "www.example.com", 443));
  const std::optional<TRelayOriginNames::TDecoded> decoded = now.Decode(name);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->Identity, "abcdef");
  EXPECT_NE(*now.Name(decoded->Origin), name);
}

TEST(RelayOriginNames, IdentityLabelsAreSixBase32CharactersThatVaryWithTheBytes) {
  std::set<std::string> labels;
  for (int i = 0; i < 64; ++i) {
    const std::string bytes = {static_cast<char>(i * 37), static_cast<char>(i), '\x5a',
                               static_cast<char>(255 - i)};
    const std::string label = TRelayOriginNames::IdentityLabel(bytes);
    EXPECT_EQ(label.size(), 6U);
    EXPECT_EQ(label.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos)
        << label;
    labels.insert(label);
  }
  EXPECT_EQ(labels.size(), 64U);
}

}  // namespace
