// What the error page says failed, and where, for each way a fetch fails on the wire: the
// proxy or the site down, silent or refusing, a name that is found nowhere.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/sockets/NetStackPosix.h"
#include "relay/assembly/RelayAssembly.h"
#include "relay/assembly/tests/RelayEndToEndSupport.h"
#include "relay/handler/RelayText.h"
#include "tests/support/ExternalServer.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/SocketTestSupport.h"
#include "tests/support/SocksServers.h"

namespace {

// A stack whose resolver knows no name under ".invalid" and asks no name server for one;
// every other name is resolved as usual (the tests use addresses and localhost only).
class TNoInvalidNamesStack : public TNetStackPosix {
 public:
  std::string LookupHostAddress(const std::string& AHostName) override {
    if (AHostName.ends_with(".invalid")) {
      RaisePlatformError(WSAHOST_NOT_FOUND);
    }
    return TNetStackPosix::LookupHostAddress(AHostName);
  }
};

std::string At(std::int32_t APort) {
  return "127.0.0.1:" + std::to_string(APort);
}

TEST(RelayFailureSentence, EachFaultOnTheWireGetsItsSentenceAboveTheDetail) {
  TStackScope names(std::make_unique<TNoInvalidNamesStack>());
  TRefusingPort refusing;     // nothing listens: a connection to it is refused
  TLoopbackSocket silent(8);  // takes connections, never reads or answers
  TMicrosocks proxy;
  TMicrosocks loginProxy("alice", "right");
  TDanted socks4;  // SOCKS 4 takes an address: the relay looks the site's name up itself
  ASSERT_TRUE(proxy.Up());
  ASSERT_TRUE(loginProxy.Up());
  ASSERT_TRUE(socks4.Up());

  struct TCase {
    const char* Name;
    std::optional<TRelaySocksSettings> Socks;  // none: straight to the site
    std::string TargetHost;
    std::int32_t TargetPort;
    std::string Sentence;
  };
  const auto socks5 = [](std::int32_t APort, const std::string& AUser = "",
                         const std::string& APassword = "") {
    TRelaySocksSettings settings;
    settings.Version = TSocksVersion::svSocks5;
    settings.Host = "127.0.0.1";
    settings.Port = APort;
    settings.Authentication = !AUser.empty();
    settings.Username = AUser;
    settings.Password = APassword;
    return settings;
  };
  const TCase cases[] = {
      {"proxy down", socks5(refusing.Port()), "127.0.0.1", silent.Port(),
       "The SOCKS proxy at " + At(refusing.Port()) + " refused the connection."},
      {"proxy silent", socks5(silent.Port()), "127.0.0.1", refusing.Port(),
       "The SOCKS proxy at " + At(silent.Port()) + " did not answer."},
      {"proxy refusing the login", socks5(loginProxy.Port(), "alice", "wrong"), "127.0.0.1",
       refusing.Port(),
       "The SOCKS proxy at " + At(loginProxy.Port()) + " refused the credentials."},
      {"site refusing behind the proxy", socks5(proxy.Port()), "127.0.0.1", refusing.Port(),
       "The site at " + At(refusing.Port()) + " refused the connection."},
      {"site's name found nowhere, looked up for a SOCKS 4 proxy",
       [&socks4] {
         TRelaySocksSettings settings;
         settings.Version = TSocksVersion::svSocks4;
         settings.Host = "127.0.0.1";
         settings.Port = socks4.Port();
         return settings;
       }(),
       "no-such-site.invalid", 80, "The site's name no-such-site.invalid could not be found."},
      {"site refusing", std::nullopt, "127.0.0.1", refusing.Port(),
       "The site at " + At(refusing.Port()) + " refused the connection."},
      {"site silent", std::nullopt, "127.0.0.1", silent.Port(),
       "The site at " + At(silent.Port()) + " did not answer in time."},
      {"site's name found nowhere", std::nullopt, "no-such-site.invalid", 80,
       "The site's name no-such-site.invalid could not be found."},
      {"proxy's name found nowhere",
       [] {
         TRelaySocksSettings settings;
         settings.Version = TSocksVersion::svSocks5;
         settings.Host = "no-such-proxy.invalid";
         return settings;
       }(),
       "127.0.0.1", refusing.Port(),
       "The SOCKS proxy's name no-such-proxy.invalid could not be found."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRunningRelay relay(c.TargetPort);
    relay.Settings.SetTargetHost(c.TargetHost);
    relay.Relay.ReadTimeout = 500;
    relay.Relay.ConnectTimeout = 500;
    if (c.Socks) {
      relay.Relay.SetSocksSettings(*c.Socks);
    }
    ASSERT_TRUE(relay.Start());
    const std::string reply =
        RawExchange(relay.Relay.ListeningPort(),
                    Closing("GET /page HTTP/1.1\r\nHost: " + relay.HostHeader() + "\r\n\r\n"));
    const std::string body = BodyOf(reply);
    EXPECT_NE(body.find("charset=windows-1251"), std::string::npos) << body;
    EXPECT_NE(body.find("<body><p>" + HTMLEscape(c.Sentence) + "</p>"), std::string::npos) << body;
    // Today's line stays below it as the technical detail.
    EXPECT_NE(body.find("</p>Error \"<b>"), std::string::npos) << body;
    EXPECT_NE(body.find("</b>\" in <i>netHTTP1.Get</i><br>(location: <code></code>)</body>"),
              std::string::npos)
        << body;
    EXPECT_TRUE(relay.Relay.Clients().AllFree());
  }
}

// Target fields that name no site (a port in the host field, or no port in the port field)
// say what is wrong with them, instead of a conversion error on every page.
TEST(RelayFailureSentence, TargetFieldsThatNameNoSiteSayWhatIsWrong) {
  TStackScope names(std::make_unique<TNoInvalidNamesStack>());
  struct TCase {
    std::string Host;
    std::string Port;
    std::string Sentence;
  };
  const TCase cases[] = {
      {"site.invalid:24080", "24443",
       "The target host field holds a port (&quot;site.invalid:24080&quot;); the port goes in "
       "the port field alone."},
      {"site.invalid", "8o",
       "The target port field holds &quot;8o&quot;, which is no port from 1 to 65535."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Host + " " + c.Port);
    TRunningRelay relay(1);
    relay.Settings.SetTargetHost(c.Host);
    relay.Settings.SetTargetPort(c.Port);
    ASSERT_TRUE(relay.Start());
    const std::string body =
        BodyOf(RawExchange(relay.Relay.ListeningPort(),
                           Closing("GET / HTTP/1.1\r\nHost: " + relay.HostHeader() + "\r\n\r\n")));
    EXPECT_NE(body.find("<body><p>" + c.Sentence + "</p>"), std::string::npos) << body;
  }
}

}  // namespace
