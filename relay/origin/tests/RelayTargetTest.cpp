// The target host field: the optional scheme prefix, what the relay can reach, and the
// origin that the relayed URLs begin with.

#include "relay/origin/RelayTarget.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RelayTarget, ThePrefixChoosesTheSchemeAndThePortOfTheSchemeIsLeftOut) {
  struct TCase {
    const char* Field;
    const char* Port;
    bool Secure;
    const char* Host;
    const char* Origin;
  };
  const TCase cases[] = {
      {"www.example.com", "80", false, "www.example.com", "http://www.example.com"},
      {"www.example.com", "443", false, "www.example.com", "http://www.example.com:443"},
      {"http://www.example.com", "8080", false, "www.example.com", "http://www.example.com:8080"},
      {"https://www.example.com", "443", true, "www.example.com", "https://www.example.com"},
      {"https://www.example.com", "80", true, "www.example.com", "https://www.example.com:80"},
      {"HTTPS://Example.COM/", "8443", true, "Example.COM", "https://Example.COM:8443"},
      {"Http://127.0.0.1/", "80", false, "127.0.0.1", "http://127.0.0.1"},
      // As typed, as always: an empty or odd port field is passed on for the fetch to refuse.
      {"https://h", "", true, "h", "https://h:"},
      {"https://h", "08o", true, "h", "https://h:08o"},
      // No prefix: the text is the host, a slash included.
      {"h/", "80", false, "h/", "http://h/"},
      {"ftp://h", "80", false, "ftp://h", "http://ftp://h"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Field) + " " + c.Port);
    const TRelayTarget target = ReadTargetHost(c.Field);
    EXPECT_EQ(target.Secure, c.Secure);
    EXPECT_EQ(target.Host, c.Host);
    EXPECT_EQ(TargetOrigin(target, c.Port), c.Origin);
  }
}

TEST(RelayTarget, OnlyAHostWithAtMostTheTwoKnownPrefixesCanBeReached) {
  for (const char* good : {"www.example.com", "127.0.0.1", "http://h", "https://h", "HTTPS://h/"}) {
    EXPECT_TRUE(IsTargetHostText(good)) << good;
    EXPECT_FALSE(IsBracketedTargetHost(good)) << good;
  }
  for (const char* bad :
       {"", "http://", "https://", "https:///", "ftp://h", "https://http://h", "h/path",
        "https://h/path", "h:8080", "https://h:443", "::1", "[]", "[::1", "ex ample.com"}) {
    EXPECT_FALSE(IsTargetHostText(bad)) << bad;
  }
  // Addresses are IPv4: a bracketed IPv6 address, which the URL, the connection and the Host
  // line would each cut at its first colon, is refused and recognised as such.
  for (const char* ipv6 : {"[::1]", "https://[::1]", "http://[fe80::1]/", "[::1]:8080", "[]"}) {
    EXPECT_FALSE(IsTargetHostText(ipv6)) << ipv6;
    EXPECT_TRUE(IsBracketedTargetHost(ipv6)) << ipv6;
  }
}

}  // namespace
