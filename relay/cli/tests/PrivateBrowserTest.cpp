// The private browser: what it is started with, and, in Chromium and Firefox, that a page
// that tries every way out (a script's navigation, a meta refresh, window.open, a frame,
// preconnect, DNS prefetch, WebRTC with a STUN server) reaches nothing but the relay: a
// capture on every interface sees no connection, datagram or name question toward anything
// else, and a tracker on the loopback hears nothing. The same page in the same browser
// without the seal leaks, which shows that the test would see a leak.

#include "relay/cli/PrivateBrowser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/MemoryFolder.h"
#include "relay/assembly/RelayAssembly.h"
#include "relay/assembly/RelayRequestLog.h"
#include "relay/handler/RelaySettings.h"
#include "tests/support/ExternalServer.h"

namespace {

using namespace std::chrono_literals;

bool Holds(const std::vector<std::string>& AList, const std::string& AItem) {
  return std::find(AList.begin(), AList.end(), AItem) != AList.end();
}

TEST(PrivateBrowserPlan, ChromiumGoesOnlyThroughTheRelayAndKeepsItsProfileInItsFolder) {
  TPrivateBrowserTarget target;
  target.ProxyPort = 8888;
  target.StartURL = "http://127.0.0.1:8888/";
  const TPrivateBrowserPlan plan = PrivateBrowserPlan(TPrivateBrowserKind::pbChromium,
                                                      "/usr/bin/chromium", "/mem/f", target, false);
  ASSERT_FALSE(plan.Arguments.empty());
  EXPECT_EQ(plan.Arguments.front(), "/usr/bin/chromium");
  EXPECT_EQ(plan.Arguments.back(), "http://127.0.0.1:8888/");
  for (const std::string expected :
       {"--user-data-dir=/mem/f/profile", "--disk-cache-dir=/mem/f/cache",
        "--proxy-server=http://127.0.0.1:8888", "--proxy-bypass-list=<-loopback>",
        "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
        "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
        "--disable-background-networking", "--no-first-run"}) {
    EXPECT_TRUE(Holds(plan.Arguments, expected)) << expected;
  }
  EXPECT_FALSE(Holds(plan.Arguments, "--no-sandbox"));
  EXPECT_TRUE(
      Holds(PrivateBrowserPlan(TPrivateBrowserKind::pbChromium, "c", "/f", target, true).Arguments,
            "--no-sandbox"));
  EXPECT_TRUE(Holds(plan.Environment, "HOME=/mem/f/home"));
  EXPECT_TRUE(Holds(plan.Environment, "XDG_CACHE_HOME=/mem/f/home/.cache"));
  ASSERT_FALSE(plan.Files.empty());
  EXPECT_EQ(plan.Files.front().first, "profile/Default/Preferences");
  EXPECT_NE(plan.Files.front().second.find(R"("network_prediction_options":2)"), std::string::npos);
}

TEST(PrivateBrowserPlan, FirefoxGoesOnlyThroughTheRelayWithWebRTCAndPrefetchingOff) {
  TPrivateBrowserTarget target;
  target.ProxyPort = 8888;
  target.StartURL = "http://127.0.0.1:8888/";
  const TPrivateBrowserPlan plan = PrivateBrowserPlan(
      TPrivateBrowserKind::pbFirefox, "/usr/bin/firefox-esr", "/mem/f", target, true);
  EXPECT_TRUE(Holds(plan.Arguments, "-no-remote"));
  EXPECT_TRUE(Holds(plan.Arguments, "/mem/f/profile"));
  EXPECT_EQ(plan.Arguments.back(), "http://127.0.0.1:8888/");
  ASSERT_FALSE(plan.Files.empty());
  EXPECT_EQ(plan.Files.front().first, "profile/user.js");
  const std::string& prefs = plan.Files.front().second;
  for (const std::string expected :
       {R"(user_pref("network.proxy.type", 1);)",
        R"(user_pref("network.proxy.http", "127.0.0.1");)",
        R"(user_pref("network.proxy.http_port", 8888);)",
        R"(user_pref("network.proxy.allow_hijacking_localhost", true);)",
        R"(user_pref("network.proxy.no_proxies_on", "");)",
        R"(user_pref("media.peerconnection.enabled", false);)",
        R"(user_pref("network.dns.disablePrefetch", true);)",
        R"(user_pref("network.http.speculative-parallel-limit", 0);)",
        R"(user_pref("network.trr.mode", 5);)", R"(user_pref("network.dns.disabled", true);)"}) {
    EXPECT_NE(prefs.find(expected), std::string::npos) << expected;
  }
}

TEST(PrivateBrowserPlan, KindsByName) {
  EXPECT_EQ(PrivateBrowserKindOf("chromium"), TPrivateBrowserKind::pbChromium);
  EXPECT_EQ(PrivateBrowserKindOf("Firefox"), TPrivateBrowserKind::pbFirefox);
  EXPECT_FALSE(PrivateBrowserKindOf("lynx").has_value());
  EXPECT_FALSE(PrivateBrowserKindOf("").has_value());
}

// A TCP listener on the loopback that counts the connections it is offered.
class TTracker {
 public:
  TTracker() : FPort(FreeLoopbackPort()) {
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(FPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FListening = ::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(FSocket, 16) == 0;
    FThread = std::thread([this] {
      while (!FStop) {
        pollfd wait{FSocket, POLLIN, 0};
        if (::poll(&wait, 1, 50) > 0) {
          const int peer = ::accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
          if (peer >= 0) {
            ++FConnections;
            ::close(peer);
          }
        }
      }
    });
  }
  ~TTracker() {
    FStop = true;
    FThread.join();
    ::close(FSocket);
  }
  TTracker(const TTracker&) = delete;
  TTracker& operator=(const TTracker&) = delete;
  bool Listening() const { return FListening; }
  std::int32_t Port() const { return FPort; }
  int Connections() const { return FConnections; }

 private:
  std::int32_t FPort;
  int FSocket = -1;
  bool FListening = false;
  std::atomic<bool> FStop{false};
  std::atomic<int> FConnections{0};
  std::thread FThread;
};

// A UDP socket on the loopback that counts the datagrams it gets (a STUN server's place).
class TDatagramCounter {
 public:
  TDatagramCounter() : FPort(FreeLoopbackPort()) {
    FSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(FPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FBound = ::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    FThread = std::thread([this] {
      while (!FStop) {
        pollfd wait{FSocket, POLLIN, 0};
        if (::poll(&wait, 1, 50) > 0) {
          char buffer[2048];
          if (::recv(FSocket, buffer, sizeof buffer, 0) >= 0) {
            ++FDatagrams;
          }
        }
      }
    });
  }
  ~TDatagramCounter() {
    FStop = true;
    FThread.join();
    ::close(FSocket);
  }
  TDatagramCounter(const TDatagramCounter&) = delete;
  TDatagramCounter& operator=(const TDatagramCounter&) = delete;
  std::int32_t Port() const { return FPort; }
  bool Bound() const { return FBound; }
  int Datagrams() const { return FDatagrams; }

 private:
  std::int32_t FPort;
  int FSocket = -1;
  bool FBound = false;
  std::atomic<bool> FStop{false};
  std::atomic<int> FDatagrams{0};
  std::thread FThread;
};

// tcpdump on every interface, for the new TCP connections toward the ports given and for
// every datagram toward APorts or a name server, written to a file and read back at the end.
class TCapture {
 public:
  TCapture(const TTempDir& ADir, const std::vector<std::int32_t>& ATcpPorts,
           const std::vector<std::int32_t>& AUdpPorts, std::string ANamePrefix)
      : FFile(ADir.Path() + "/capture.pcap"), FNamePrefix(std::move(ANamePrefix)) {
    std::string tcp;
    for (const std::int32_t port : ATcpPorts) {
      tcp += (tcp.empty() ? "" : " or ") + std::string("dst port ") + std::to_string(port);
    }
    std::string udp = "port 53";
    for (const std::int32_t port : AUdpPorts) {
      udp += " or port " + std::to_string(port);
    }
    const std::string filter = "(tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn and (" + tcp +
                               ")) or (udp and (" + udp + ")) or (tcp and port 53)";
    if (FindProgram("tcpdump").empty()) {
      ADD_FAILURE() << "tcpdump is not installed (scripts/install-deps test installs it)";
      return;
    }
    FProcess = TChildProcess::Start(
        {FindProgram("tcpdump"), "-i", "any", "-n", "-U", "-Z", "root", "-w", FFile, filter});
    // tcpdump needs a moment before it captures; the file appears once it does.
    for (int i = 0; i < 100 && ::access(FFile.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(300ms);
  }
  // Stops the capture and returns, per destination port, how many packets went to it (for
  // port 53, the questions for names of the leak page).
  std::map<std::int32_t, int> PacketsByPort() {
    std::map<std::int32_t, int> counts;
    if (!FProcess) {
      return counts;
    }
    std::this_thread::sleep_for(300ms);
    FProcess->Stop(2s);
    const std::string command = FindProgram("tcpdump") + " -r " + FFile + " -n 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      return counts;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      // "... IP 127.0.0.1.40000 > 127.0.0.1.8888: Flags [S], ..."
      const std::string text = line;
      const std::size_t arrow = text.find(" > ");
      const std::size_t colon = text.find(':', arrow == std::string::npos ? 0 : arrow);
      if (arrow == std::string::npos || colon == std::string::npos) {
        continue;
      }
      const std::string destination = text.substr(arrow + 3, colon - arrow - 3);
      const std::size_t dot = destination.rfind('.');
      if (dot == std::string::npos) {
        continue;
      }
      const std::int32_t port = std::atoi(destination.c_str() + dot + 1);
      // Other tests of the run may ask a name server; only questions for the page's own
      // names are this browser's.
      if (port != 53 || text.find(FNamePrefix) != std::string::npos) {
        ++counts[port];
      }
    }
    ::pclose(pipe);
    return counts;
  }

 private:
  std::string FFile;
  std::string FNamePrefix;
  std::unique_ptr<TChildProcess> FProcess;
};

// The beginning of every name of the leak page of the tracker on ATracker, its own in the run.
std::string NamePrefix(std::int32_t ATracker) {
  return "tracker-" + std::to_string(ATracker) + "-";
}

// The tracker's origin: a name of its own below localhost (which a browser reaches on the
// loopback by itself), so that it is another site than the relayed one on 127.0.0.1.
std::string TrackerOrigin(std::int32_t ATracker) {
  return "http://tracker-" + std::to_string(ATracker) + ".localhost:" + std::to_string(ATracker);
}

// A page that tries every way out toward the tracker, then fetches /done from the relay and
// leaves by a script's navigation; and one that leaves by a meta refresh.
std::string LeakPage(std::int32_t ATracker, std::int32_t AStun) {
  const std::string tracker = TrackerOrigin(ATracker);
  return "<!doctype html><html><head><title>leaks</title>\n"
         "<link rel=\"preconnect\" href=\"" +
         tracker +
         "/preconnect\">\n"
         "<link rel=\"dns-prefetch\" href=\"http://" +
         NamePrefix(ATracker) +
         "prefetch.test/\">\n"
         "<link rel=\"preconnect\" href=\"http://" +
         NamePrefix(ATracker) +
         "preconnect.test/\">\n"
         "</head><body><p>leaks</p>\n"
         "<iframe src=\"" +
         tracker +
         "/frame\"></iframe>\n"
         "<img src=\"http://" +
         NamePrefix(ATracker) +
         "image.test/pixel.gif\">\n"
         "<script>\n"
         "try { window.open('" +
         tracker +
         "/open'); } catch (e) {}\n"
         "try {\n"
         "  const pc = new RTCPeerConnection({iceServers: [{urls: 'stun:127.0.0.1:" +
         std::to_string(AStun) +
         "'}]});\n"
         "  pc.createDataChannel('x');\n"
         "  pc.createOffer().then(o => pc.setLocalDescription(o));\n"
         "} catch (e) {}\n"
         "setTimeout(() => { fetch('/done').finally(() => {\n"
         "  setTimeout(() => { location.href = '" +
         tracker +
         "/location'; }, 500); }); }, 1500);\n"
         "</script></body></html>\n";
}

std::string RefreshPage(std::int32_t ATracker) {
  return "<!doctype html><html><head><title>refresh</title>\n"
         "<meta http-equiv=\"refresh\" content=\"1; url=" +
         TrackerOrigin(ATracker) +
         "/refresh\">\n"
         "</head><body><p>refresh</p><script>fetch('/done');</script></body></html>\n";
}

// The relay in this process, confined, in front of nginx serving the leak pages.
struct TLeakSite {
  TTempDir Dir;
  TTracker Tracker;
  TDatagramCounter Stun;
  std::unique_ptr<TNginxServer> Site;
  TRelaySettingsStore Settings;
  std::unique_ptr<TRelayAssembly> Relay;

  TLeakSite() {
    Dir.WriteFile("www/leak.html", LeakPage(Tracker.Port(), Stun.Port()));
    Dir.WriteFile("www/refresh.html", RefreshPage(Tracker.Port()));
    Dir.WriteFile("www/done", "done\n");
    Site = std::make_unique<TNginxServer>(Dir, Dir.Path() + "/www", "");
    Settings.SetTargetHost("127.0.0.1");
    Settings.SetTargetPort(std::to_string(Site->Port()));
    Relay = std::make_unique<TRelayAssembly>(Settings);
    Relay->SetPort(0);
    Relay->Start();
  }
  ~TLeakSite() {
    try {
      Relay->Stop();
    } catch (...) {
    }
  }
  TLeakSite(const TLeakSite&) = delete;
  TLeakSite& operator=(const TLeakSite&) = delete;

  std::int32_t RelayPort() const { return Relay->ListeningPort(); }
  // How many requests for APath the relay relayed.
  int Relayed(const std::string& APath) const {
    int count = 0;
    for (const TRelayLogRow& row : Relay->RequestLog().Rows()) {
      count += row.Path == APath && row.Kind == TRelayLogKind::lkRelayed ? 1 : 0;
    }
    return count;
  }
  // Waits (at most 20 s) until the relay relayed ACount requests for /done, then a little
  // more for what the page does after it.
  bool WaitForDone(int ACount) const {
    for (int i = 0; i < 200; ++i) {
      if (Relayed("/done") >= ACount) {
        std::this_thread::sleep_for(2500ms);
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

bool HeadlessArgumentsFor(TPrivateBrowserKind AKind, std::vector<std::string>& VArguments) {
  VArguments = AKind == TPrivateBrowserKind::pbChromium
                   ? std::vector<std::string>{"--headless=new", "--disable-gpu"}
                   : std::vector<std::string>{"-headless"};
  return FindPrivateBrowserProgram(AKind).has_value();
}

// Opens each of APages of ASite in a browser of AKind, one browser each, sealed onto the relay
// or (for the control) a plain one with a new profile and no proxy, and waits until the page
// has fetched /done and had time to try what follows it.
void VisitPages(TLeakSite& ASite, TPrivateBrowserKind AKind, bool ASealed,
                const std::vector<std::string>& APages) {
  std::vector<std::string> headless;
  ASSERT_TRUE(HeadlessArgumentsFor(AKind, headless))
      << PrivateBrowserKindName(AKind) << " is not installed (scripts/install-deps test)";
  int visits = 0;
  for (const std::string& page : APages) {
    const std::string url = "http://127.0.0.1:" + std::to_string(ASite.RelayPort()) + page;
    ++visits;
    if (ASealed) {
      TPrivateBrowserTarget target;
      target.ProxyPort = ASite.RelayPort();
      target.StartURL = url;
      target.ExtraArguments = headless;
      TPrivateBrowser browser(AKind, target);
      browser.Start();
      EXPECT_TRUE(IsMemoryBacked(browser.Folder()));
      EXPECT_TRUE(ASite.WaitForDone(visits)) << page << " never fetched /done";
      const std::string folder = browser.Folder();
      browser.Stop();
      EXPECT_NE(::access(folder.c_str(), F_OK), 0) << "the profile outlived the browser";
    } else {
      TMemoryFolder folder("ostrel-test-browser-");
      const std::string program = *FindPrivateBrowserProgram(AKind);
      std::vector<std::string> arguments{program};
      if (AKind == TPrivateBrowserKind::pbChromium) {
        arguments.insert(arguments.end(),
                         {"--user-data-dir=" + folder.Path() + "/profile", "--no-first-run",
                          "--disable-background-networking", "--disable-component-update"});
        if (::geteuid() == 0) {
          arguments.emplace_back("--no-sandbox");
        }
      } else {
        folder.WriteFile("profile/user.js", "");
        arguments.insert(arguments.end(), {"-no-remote", "-profile", folder.Path() + "/profile"});
      }
      arguments.insert(arguments.end(), headless.begin(), headless.end());
      arguments.push_back(url);
      folder.WriteFile("home/.keep", "");
      auto browser = TChildProcess::Start(arguments, {"HOME=" + folder.Path() + "/home"});
      EXPECT_TRUE(ASite.WaitForDone(visits)) << page << " never fetched /done";
      browser->Stop();
    }
  }
}

// Every way out of the leak pages, in a private browser of AKind: nothing but the relay.
void ExpectSealed(TPrivateBrowserKind AKind) {
  TLeakSite site;
  ASSERT_TRUE(site.Site->Started());
  ASSERT_TRUE(site.Tracker.Listening());
  ASSERT_TRUE(site.Stun.Bound());
  TCapture capture(site.Dir, {site.RelayPort(), site.Tracker.Port()}, {site.Stun.Port()},
                   NamePrefix(site.Tracker.Port()));
  VisitPages(site, AKind, true, {"/leak.html", "/refresh.html"});
  std::map<std::int32_t, int> packets = capture.PacketsByPort();

  // The capture saw the browser's connections to the relay, and nothing else.
  EXPECT_GT(packets[site.RelayPort()], 0) << "the capture saw nothing";
  EXPECT_EQ(packets[site.Tracker.Port()], 0);
  EXPECT_EQ(packets[site.Stun.Port()], 0);
  EXPECT_EQ(packets[53], 0) << "a question for one of the page's names went out";
  EXPECT_EQ(site.Tracker.Connections(), 0);
  EXPECT_EQ(site.Stun.Datagrams(), 0);
  // The ways out were tried, and the relay refused them: the script's navigation and the
  // meta refresh reached it as requests for the tracker.
  int refused = 0;
  for (const TRelayLogRow& row : site.Relay->RequestLog().Rows()) {
    refused += row.Kind == TRelayLogKind::lkRefused && row.Status == 421 ? 1 : 0;
  }
  EXPECT_GE(refused, 2);
  if (::testing::Test::HasFailure()) {
    for (const TRelayLogRow& row : site.Relay->RequestLog().Rows()) {
      std::cout << FormatRelayLogLine(row) << "\n";
    }
  }
}

// The same page in a plain browser of AKind (a new profile, no proxy): the tracker hears of it.
void ExpectLeaks(TPrivateBrowserKind AKind) {
  TLeakSite site;
  ASSERT_TRUE(site.Site->Started());
  ASSERT_TRUE(site.Tracker.Listening());
  VisitPages(site, AKind, false, {"/leak.html"});
  EXPECT_GT(site.Tracker.Connections(), 0);
  std::cout << "[ control  ] " << PrivateBrowserKindName(AKind)
            << " unsealed: " << site.Tracker.Connections() << " connections to the tracker, "
            << site.Stun.Datagrams() << " datagrams to the STUN server\n";
}

}  // namespace

TEST(PrivateBrowser, ChromiumReachesNothingButTheRelay) {
  ExpectSealed(TPrivateBrowserKind::pbChromium);
}

TEST(PrivateBrowser, FirefoxReachesNothingButTheRelay) {
  ExpectSealed(TPrivateBrowserKind::pbFirefox);
}

TEST(PrivateBrowser, WithoutTheSealTheSamePageReachesTheTracker) {
  ExpectLeaks(TPrivateBrowserKind::pbChromium);
  ExpectLeaks(TPrivateBrowserKind::pbFirefox);
}
