// Another site open in the same browser: its page includes a script of the relay, frames the
// relay and shows an image of it, in Chromium and in Firefox. The relay refuses each of those
// requests (the browser marks them cross-site), and the relayed site hears of none of them,
// so the other site can neither read the user's session through the relay nor act with it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/MemoryFolder.h"
#include "relay/assembly/RelayAssembly.h"
#include "relay/assembly/RelayRequestLog.h"
#include "relay/cli/PrivateBrowser.h"
#include "relay/handler/RelaySettings.h"
#include "tests/support/ExternalServer.h"

namespace {

using namespace std::chrono_literals;

// The relayed site (nginx, with its access log) behind the relay in this process, and another
// site (nginx) whose page reaches for the relay.
struct TTwoSites {
  TTempDir Dir;
  std::unique_ptr<TNginxServer> Site;
  std::unique_ptr<TNginxServer> Other;
  TRelaySettingsStore Settings;
  std::unique_ptr<TRelayAssembly> Relay;

  TTwoSites() {
    Dir.WriteFile("site/me.js", "var session = 'secret';\n");
    Dir.WriteFile("site/frame.html", "<p>the user's account</p>\n");
    Dir.WriteFile("site/pixel.gif", "GIF89a");
    const std::int32_t sitePort = FreeLoopbackPort();
    const std::int32_t otherPort = FreeLoopbackPort();
    Site = std::make_unique<TNginxServer>(
        Dir, sitePort,
        "  server {\n    listen 127.0.0.1:" + std::to_string(sitePort) + ";\n    root " +
            Dir.Path() + "/site;\n    access_log " + Dir.Path() + "/site-access.log;\n  }\n");
    Settings.SetTargetHost("127.0.0.1");
    Settings.SetTargetPort(std::to_string(sitePort));
    Relay = std::make_unique<TRelayAssembly>(Settings);
    Relay->SetPort(0);
    Relay->Start();
    const std::string relay = "http://127.0.0.1:" + std::to_string(Relay->ListeningPort());
    Dir.WriteFile("other/index.html",
                  "<!doctype html><html><body><p>another site</p>\n"
                  "<script src=\"" +
                      relay +
                      "/me.js\"></script>\n"
                      "<iframe src=\"" +
                      relay +
                      "/frame.html\"></iframe>\n"
                      "<img src=\"" +
                      relay +
                      "/pixel.gif\">\n"
                      "</body></html>\n");
    Other = std::make_unique<TNginxServer>(
        Dir, otherPort,
        "  server {\n    listen 127.0.0.1:" + std::to_string(otherPort) + ";\n    root " +
            Dir.Path() + "/other;\n  }\n");
  }
  ~TTwoSites() {
    try {
      Relay->Stop();
    } catch (...) {
    }
  }
  TTwoSites(const TTwoSites&) = delete;
  TTwoSites& operator=(const TTwoSites&) = delete;

  // The other site's page, by a name of its own under .localhost (a site apart from the
  // relay's 127.0.0.1, which browsers resolve to the loopback themselves).
  std::string OtherURL() const {
    return "http://other-site.localhost:" + std::to_string(Other->Port()) + "/";
  }
  int Refused(const std::string& APath) const {
    int count = 0;
    for (const TRelayLogRow& row : Relay->RequestLog().Rows()) {
      count += row.Path == APath && row.Kind == TRelayLogKind::lkRefused && row.Status == 403;
    }
    return count;
  }
  std::string SiteLog() const {
    FILE* file = std::fopen((Dir.Path() + "/site-access.log").c_str(), "r");
    std::string text;
    if (file != nullptr) {
      char buffer[4096];
      std::size_t got = 0;
      while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, got);
      }
      std::fclose(file);
    }
    return text;
  }
};

void ExpectRefused(TPrivateBrowserKind AKind) {
  TTwoSites sites;
  ASSERT_TRUE(sites.Site->Started());
  ASSERT_TRUE(sites.Other->Started());
  const std::optional<std::string> program = FindPrivateBrowserProgram(AKind);
  ASSERT_TRUE(program.has_value())
      << PrivateBrowserKindName(AKind) << " is not installed (scripts/install-deps test)";

  TMemoryFolder folder("ostrel-test-browser-");
  folder.WriteFile("home/.keep", "");
  std::vector<std::string> arguments{*program};
  if (AKind == TPrivateBrowserKind::pbChromium) {
    arguments.insert(
        arguments.end(),
        {"--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--user-data-dir=" + folder.Path() + "/profile"});
    if (::geteuid() == 0) {
      arguments.emplace_back("--no-sandbox");
    }
  } else {
    folder.WriteFile("profile/user.js", "");
    arguments.insert(arguments.end(),
                     {"-headless", "-no-remote", "-profile", folder.Path() + "/profile"});
  }
  arguments.push_back(sites.OtherURL());
  auto browser = TChildProcess::Start(arguments, {"HOME=" + folder.Path() + "/home"});
  // The browser has asked for all three once each is refused (at most 25 s).
  for (int i = 0; i < 250; ++i) {
    if (sites.Refused("/me.js") > 0 && sites.Refused("/frame.html") > 0 &&
        sites.Refused("/pixel.gif") > 0) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(500ms);
  browser->Stop();

  for (const char* path : {"/me.js", "/frame.html", "/pixel.gif"}) {
    EXPECT_GT(sites.Refused(path), 0) << path << " was not asked for, or not refused";
  }
  // Nothing reached the relayed site.
  EXPECT_EQ(sites.SiteLog(), "");
  if (::testing::Test::HasFailure()) {
    for (const TRelayLogRow& row : sites.Relay->RequestLog().Rows()) {
      std::cout << FormatRelayLogLine(row) << "\n";
    }
  }
}

}  // namespace

TEST(CrossSiteBrowser, ChromiumGetsNothingOfTheRelayForAnotherSitesPage) {
  ExpectRefused(TPrivateBrowserKind::pbChromium);
}

TEST(CrossSiteBrowser, FirefoxGetsNothingOfTheRelayForAnotherSitesPage) {
  ExpectRefused(TPrivateBrowserKind::pbFirefox);
}
