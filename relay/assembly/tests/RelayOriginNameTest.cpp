// A browser origin of its own for the relayed origin and each identity, on loopback: the
// relay's address sends a navigation on to the target's origin name, the name is served from
// the target, and an earlier identity's name makes the browser forget what it kept there.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "relay/assembly/tests/RelayEndToEndSupport.h"
#include "tests/support/LoopbackPeer.h"

namespace {

constexpr const char* kNavigation =
    "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
constexpr const char* kClearSiteData = "\"cache\", \"cookies\", \"storage\"";

std::string Exchange(const TRunningRelay& ARelay, const std::string& AMethod,
                     const std::string& APath, const std::string& AHost,
                     const std::string& AExtra = "") {
  std::string body;
  if (AMethod == "POST") {
    body = "a=1";
  }
  return RawExchange(
      ARelay.Relay.ListeningPort(),
      Closing(AMethod + " " + APath + " HTTP/1.1\r\nHost: " + AHost + "\r\n" + AExtra +
              (body.empty() ? ""
                            : "Content-Type: application/x-www-form-urlencoded"
                              "\r\nContent-Length: 3\r\n") +
              "\r\n" + body));
}

TEST(RelayOriginName, TheRelaysAddressSendsANavigationToTheTargetsNameAndServesAToolItself) {
  TScriptedTarget target(
      [](const std::string& AHead, int) { return Page("page of " + TargetOf(AHead)); });
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());
  const std::string name = relay.NameHost();
  const std::string port = std::to_string(relay.Relay.ListeningPort());
  ASSERT_TRUE(name.ends_with(".localhost:" + port)) << name;
  EXPECT_EQ(name.find("127.0.0.1.http-" + std::to_string(target.Port()) + "."), 0U) << name;
  struct TCase {
    const char* Name;
    std::string Method;
    std::string Host;
    std::string Extra;
    const char* Status;
  };
  const TCase cases[] = {
      {"a navigation", "GET", relay.HostHeader(), kNavigation, "HTTP/1.1 302 Moved Temporarily"},
      {"a navigation to localhost", "GET", "localhost:" + port, kNavigation,
       "HTTP/1.1 302 Moved Temporarily"},
      {"a form's navigation keeps its method", "POST", relay.HostHeader(),
       std::string(kNavigation) + "Origin: http://" + relay.HostHeader() + "\r\n",
       "HTTP/1.1 307 Temporary Redirect"},
      {"a tool", "GET", relay.HostHeader(), "", "HTTP/1.1 200 OK"},
      {"the relay's own page's image", "GET", relay.HostHeader(),
       "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n",
       "HTTP/1.1 200 OK"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::size_t before = target.Requests().size();
    const std::string reply = Exchange(relay, c.Method, "/a/b?c=d", c.Host, c.Extra);
    EXPECT_EQ(HeadLines(reply)[0], c.Status) << reply;
    if (HeadLines(reply)[0] == "HTTP/1.1 200 OK") {
      EXPECT_EQ(BodyOf(reply), "page of /a/b?c=d");
      EXPECT_EQ(target.Requests().size(), before + 1);
    } else {
      EXPECT_EQ(HeaderOf(reply, "Location"), "http://" + name + "/a/b?c=d") << reply;
      EXPECT_EQ(target.Requests().size(), before) << "a redirect fetches nothing";
    }
    EXPECT_FALSE(HasHeader(reply, "Clear-Site-Data"));
  }
}

TEST(RelayOriginName, TheNameIsServedFromItsOriginWhichItsRefererAndOriginName) {
  TScriptedTarget target(
      [](const std::string& AHead, int) { return Page("page of " + TargetOf(AHead)); });
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());
  const std::string name = relay.NameHost();
  const std::string site = "http://127.0.0.1:" + std::to_string(target.Port());
  const std::string reply =
      Exchange(relay, "POST", "/form", name,
               "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: "
               "document\r\nOrigin: http://" +
                   name + "\r\nReferer: http://" + name + "/edit?x=1\r\n");
  EXPECT_EQ(HeadLines(reply)[0], "HTTP/1.1 200 OK") << reply;
  EXPECT_EQ(BodyOf(reply), "page of /form");
  ASSERT_FALSE(target.Requests().empty());
  const std::string request = target.Requests().back();
  EXPECT_EQ(HeaderOf(request, "Origin"), site);
  EXPECT_EQ(HeaderOf(request, "Referer"), site + "/edit?x=1");
  EXPECT_EQ(request.find(".localhost"), std::string::npos) << request;

  // A name of an origin that is not relayed (another site's) is not the relay's.
  std::string other = name;
  other.replace(0, std::string("127.0.0.1").size(), "127.0.0.2");
  const std::string misdirected = Exchange(relay, "GET", "/", other, kNavigation);
  EXPECT_EQ(HeadLines(misdirected)[0], "HTTP/1.1 421 Misdirected Request") << misdirected;
}

// After a new identity (or a new start) the names change: the earlier ones get
// Clear-Site-Data, a navigation to one comes to the current name, anything else is refused,
// and nothing of theirs reaches the target.
TEST(RelayOriginName, AnEarlierIdentitysNameClearsTheBrowsersStoresAndLeadsToTheCurrentOne) {
  TScriptedTarget target(
      [](const std::string& AHead, int) { return Page("page of " + TargetOf(AHead)); });
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());
  const std::string first = relay.NameHost();
  relay.Relay.NewIdentity();
  const std::string second = relay.NameHost();
  ASSERT_NE(first, second);
  relay.Relay.Stop();
  ASSERT_TRUE(relay.Start());
  const std::string current = relay.NameHost();
  ASSERT_NE(current, second);
  ASSERT_NE(current, first);
  // (The port that the system chose may differ after the start: the earlier names are
  // written for the current one.)
  const std::string port = ":" + std::to_string(relay.Relay.ListeningPort());
  const auto onPort = [&](const std::string& AHost) {
    return AHost.substr(0, AHost.rfind(':')) + port;
  };
  for (const std::string& earlier : {onPort(first), onPort(second)}) {
    SCOPED_TRACE(earlier);
    const std::size_t before = target.Requests().size();
    const std::string navigation = Exchange(relay, "GET", "/p?q=1", earlier, kNavigation);
    EXPECT_EQ(HeadLines(navigation)[0], "HTTP/1.1 302 Moved Temporarily") << navigation;
    EXPECT_EQ(HeaderOf(navigation, "Location"), "http://" + current + "/p?q=1");
    EXPECT_EQ(HeaderOf(navigation, "Clear-Site-Data"), kClearSiteData);
    for (const std::string& extra :
         {std::string(), std::string("Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n"
                                     "Sec-Fetch-Dest: empty\r\n")}) {
      const std::string refused = Exchange(relay, "GET", "/api", earlier, extra);
      EXPECT_EQ(HeadLines(refused)[0], "HTTP/1.1 403 Forbidden") << refused;
      EXPECT_EQ(HeaderOf(refused, "Clear-Site-Data"), kClearSiteData);
    }
    EXPECT_EQ(target.Requests().size(), before);
  }
  const std::string served = Exchange(relay, "GET", "/p", current, kNavigation);
  EXPECT_EQ(HeadLines(served)[0], "HTTP/1.1 200 OK") << served;
  EXPECT_FALSE(HasHeader(served, "Clear-Site-Data"));
}

// Off the loopback the names would lead a browser to its own machine: a relay bound to
// another address has none, and a name given besides (--allow-host) is served as before, a
// navigation included.
TEST(RelayOriginName, ANameGivenBesidesAndABindAddressOffTheLoopbackKeepTheirAddress) {
  TScriptedTarget target([](const std::string&, int) { return Page("page"); });
  {
    TRunningRelay bound(target.Port());
    bound.Relay.SetBindAddress("127.0.0.2");
    ASSERT_TRUE(bound.Start());
    EXPECT_EQ(bound.Relay.OriginNames(), nullptr);
  }
  TRunningRelay relay(target.Port());
  relay.Relay.SetBindAddress("0.0.0.0");
  relay.Relay.AllowedHosts = {"relay.lan"};
  ASSERT_TRUE(relay.Start());
  ASSERT_NE(relay.Relay.OriginNames(), nullptr);
  const std::string port = std::to_string(relay.Relay.ListeningPort());
  const std::string lan = Exchange(relay, "GET", "/", "relay.lan:" + port, kNavigation);
  EXPECT_EQ(HeadLines(lan)[0], "HTTP/1.1 200 OK") << lan;
  const std::string local = Exchange(relay, "GET", "/", "127.0.0.1:" + port, kNavigation);
  EXPECT_EQ(HeadLines(local)[0], "HTTP/1.1 302 Moved Temporarily") << local;
}

// A socket of [::1] at APort: bound (and listening when AListen); -1 with errno when that
// fails.
int Loopback6(std::int32_t APort, bool AListen) {
  const int handle = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) {
    return -1;
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(static_cast<std::uint16_t>(APort));
  if (::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      (AListen && ::listen(handle, 4) != 0)) {
    const int error = errno;
    ::close(handle);
    errno = error;
    return -1;
  }
  return handle;
}

// A browser tries a name below localhost at [::1] first: while the names are in force no other
// program may listen there, and the browser is refused at once and comes to 127.0.0.1.
TEST(RelayOriginName, TheRelayHoldsTheIPv6LoopbackAtItsPort) {
  const int probe = Loopback6(0, false);
  if (probe < 0) {
    GTEST_SKIP() << "no IPv6 loopback address here";
  }
  ::close(probe);
  TScriptedTarget target([](const std::string&, int) { return Page("page"); });
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());
  const std::int32_t port = relay.Relay.ListeningPort();
  EXPECT_EQ(Loopback6(port, true), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  // A connection there is refused, not left waiting.
  const int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_NE(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(client);
  // Stopped, the relay lets it go.
  relay.Relay.Stop();
  const int after = Loopback6(port, true);
  EXPECT_GE(after, 0);
  // With another program there, the relay does not start.
  relay.Relay.SetPort(port);
  EXPECT_THROW(relay.Relay.Start(), ERelayAssemblyError);
  EXPECT_FALSE(relay.Relay.IsListening());
  ::close(after);
  ASSERT_TRUE(relay.Start());
}

}  // namespace
