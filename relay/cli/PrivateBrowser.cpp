#include "relay/cli/PrivateBrowser.h"

#include <unistd.h>

#include <cerrno>

#include "platform/Exception.h"
#include "platform/SysUtils.h"

namespace {

// The program names each kind is installed under, in the order they are looked for.
std::vector<std::string> ProgramNames(TPrivateBrowserKind AKind) {
  if (AKind == TPrivateBrowserKind::pbChromium) {
    return {"chromium", "chromium-browser"};
  }
  return {"firefox-esr", "firefox"};
}

// The browser's own home and caches, inside its folder: nothing it writes for itself lands in
// the user's home.
std::vector<std::string> HomeInside(const std::string& AFolder) {
  return {"HOME=" + AFolder + "/home",
          "XDG_CONFIG_HOME=" + AFolder + "/home/.config",
          "XDG_CACHE_HOME=" + AFolder + "/home/.cache",
          "XDG_DATA_HOME=" + AFolder + "/home/.local/share",
          "XDG_STATE_HOME=" + AFolder + "/home/.local/state",
          "TMPDIR=" + AFolder + "/tmp"};
}

std::string ProxyAddress(const TPrivateBrowserTarget& ATarget) {
  return ATarget.ProxyHost + ":" + IntToStr(ATarget.ProxyPort);
}

// Chromium's preferences of a new profile: no prediction (neither preconnecting nor
// prefetching), WebRTC only over proxied routes, and none of the services that call home.
constexpr const char* kChromiumPreferences =
    R"({"net":{"network_prediction_options":2},)"
    R"("dns_prefetching":{"enabled":false},)"
    R"("webrtc":{"ip_handling_policy":"disable_non_proxied_udp",)"
    R"("multiple_routes_enabled":false,"nonproxied_udp_enabled":false},)"
    R"("alternate_error_pages":{"enabled":false},"search":{"suggest_enabled":false},)"
    R"("safebrowsing":{"enabled":false},"translate":{"enabled":false},)"
    R"("credentials_enable_service":false,"browser":{"check_default_browser":false}})";

// The features of Chromium's that would call home or connect ahead of the page.
constexpr const char* kChromiumFeaturesOff =
    "NetworkPrediction,OptimizationHints,Translate,MediaRouter,DialMediaRouteProvider,"
    "AutofillServerCommunication,CertificateTransparencyComponentUpdater,"
    "InterestFeedContentSuggestions,NetworkTimeServiceQuerying";

TPrivateBrowserPlan ChromiumPlan(const std::string& AProgram, const std::string& AFolder,
                                 const TPrivateBrowserTarget& ATarget, bool AAsRoot) {
  TPrivateBrowserPlan plan;
  plan.Arguments = {
      AProgram,
      "--user-data-dir=" + AFolder + "/profile",
      "--disk-cache-dir=" + AFolder + "/cache",
      // The relay for every scheme, and for loopback addresses too (which a browser would
      // otherwise reach directly).
      "--proxy-server=http://" + ProxyAddress(ATarget),
      "--proxy-bypass-list=<-loopback>",
      // No name look-ups of its own: every name goes to the proxy.
      "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE " + ATarget.ProxyHost,
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--dns-prefetch-disable",
      "--no-pings",
      "--disable-quic",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-domain-reliability",
      "--disable-breakpad",
      "--disable-client-side-phishing-detection",
      std::string("--disable-features=") + kChromiumFeaturesOff,
      "--metrics-recording-only",
      "--password-store=basic",
  };
  if (AAsRoot) {
    // Chromium's sandbox does not start for root; the user's own account keeps it.
    plan.Arguments.emplace_back("--no-sandbox");
  }
  plan.Arguments.insert(plan.Arguments.end(), ATarget.ExtraArguments.begin(),
                        ATarget.ExtraArguments.end());
  plan.Arguments.push_back(ATarget.StartURL);
  plan.Environment = HomeInside(AFolder);
  plan.Files = {
      {"profile/Default/Preferences", kChromiumPreferences}, {"home/.keep", ""}, {"tmp/.keep", ""}};
  return plan;
}

std::string FirefoxPreferences(const TPrivateBrowserTarget& ATarget) {
  const std::string host = "\"" + ATarget.ProxyHost + "\"";
  const std::string port = IntToStr(ATarget.ProxyPort);
  std::string prefs;
  const auto pref = [&prefs](const std::string& AName, const std::string& AValue) {
    prefs += "user_pref(\"" + AName + "\", " + AValue + ");\n";
  };
  // The relay for every scheme (https and WebSockets go as CONNECT, which it refuses), loopback
  // addresses included, and never straight out when it does not answer.
  pref("network.proxy.type", "1");
  pref("network.proxy.http", host);
  pref("network.proxy.http_port", port);
  pref("network.proxy.ssl", host);
  pref("network.proxy.ssl_port", port);
  pref("network.proxy.share_proxy_settings", "true");
  pref("network.proxy.no_proxies_on", "\"\"");
  pref("network.proxy.allow_hijacking_localhost", "true");
  pref("network.proxy.failover_direct", "false");
  pref("network.proxy.socks_remote_dns", "true");
  // No name look-ups of its own: every name goes to the proxy, whose address is a number.
  pref("network.dns.disabled", "true");
  pref("network.trr.mode", "5");
  pref("network.dns.disablePrefetch", "true");
  pref("network.dns.disablePrefetchFromHTTPS", "true");
  pref("network.dns.native_https_query", "false");
  pref("network.dns.use_https_rr_as_altsvc", "false");
  pref("network.dns.echconfig.enabled", "false");
  pref("network.dns.http3_echconfig.enabled", "false");
  // No prediction: neither prefetching nor preconnecting.
  pref("network.prefetch-next", "false");
  pref("network.predictor.enabled", "false");
  pref("network.predictor.enable-prefetch", "false");
  pref("network.http.speculative-parallel-limit", "0");
  pref("browser.urlbar.speculativeConnect.enabled", "false");
  pref("browser.places.speculativeConnect.enabled", "false");
  pref("network.http.http3.enable", "false");
  // WebRTC off.
  pref("media.peerconnection.enabled", "false");
  pref("media.peerconnection.ice.proxy_only", "true");
  pref("media.peerconnection.ice.default_address_only", "true");
  pref("media.navigator.enabled", "false");
  // No background, update, telemetry or first-run networking.
  pref("network.captive-portal-service.enabled", "false");
  pref("network.connectivity-service.enabled", "false");
  pref("app.update.auto", "false");
  pref("app.update.enabled", "false");
  pref("app.normandy.enabled", "false");
  // The remote settings' server, which it would ask for its lists: none.
  pref("services.settings.server", "\"http://" + ATarget.ProxyHost + ":" + port + "/\"");
  pref("extensions.update.enabled", "false");
  pref("extensions.getAddons.cache.enabled", "false");
  pref("extensions.systemAddon.update.enabled", "false");
  pref("browser.safebrowsing.malware.enabled", "false");
  pref("browser.safebrowsing.phishing.enabled", "false");
  pref("browser.safebrowsing.downloads.enabled", "false");
  pref("browser.safebrowsing.downloads.remote.enabled", "false");
  pref("browser.safebrowsing.provider.google4.updateURL", "\"\"");
  pref("browser.safebrowsing.provider.google.updateURL", "\"\"");
  pref("toolkit.telemetry.enabled", "false");
  pref("toolkit.telemetry.unified", "false");
  pref("datareporting.healthreport.uploadEnabled", "false");
  pref("datareporting.policy.dataSubmissionEnabled", "false");
  pref("browser.ping-centre.telemetry", "false");
  pref("browser.newtabpage.enabled", "false");
  pref("browser.newtabpage.activity-stream.feeds.topsites", "false");
  pref("browser.newtabpage.activity-stream.feeds.section.topstories", "false");
  pref("browser.newtabpage.activity-stream.telemetry", "false");
  pref("browser.aboutwelcome.enabled", "false");
  pref("browser.shell.checkDefaultBrowser", "false");
  pref("browser.startup.homepage_override.mstone", "\"ignore\"");
  pref("startup.homepage_welcome_url", "\"\"");
  pref("startup.homepage_welcome_url.additional", "\"\"");
  pref("browser.search.update", "false");
  pref("browser.search.suggest.enabled", "false");
  pref("browser.region.update.enabled", "false");
  pref("browser.region.network.url", "\"\"");
  pref("geo.enabled", "false");
  return prefs;
}

TPrivateBrowserPlan FirefoxPlan(const std::string& AProgram, const std::string& AFolder,
                                const TPrivateBrowserTarget& ATarget) {
  TPrivateBrowserPlan plan;
  plan.Arguments = {AProgram, "-no-remote", "-new-instance", "-profile", AFolder + "/profile"};
  plan.Arguments.insert(plan.Arguments.end(), ATarget.ExtraArguments.begin(),
                        ATarget.ExtraArguments.end());
  plan.Arguments.push_back(ATarget.StartURL);
  plan.Environment = HomeInside(AFolder);
  plan.Environment.emplace_back("MOZ_CRASHREPORTER_DISABLE=1");
  plan.Files = {
      {"profile/user.js", FirefoxPreferences(ATarget)}, {"home/.keep", ""}, {"tmp/.keep", ""}};
  return plan;
}

}  // namespace

std::optional<TPrivateBrowserKind> PrivateBrowserKindOf(std::string_view AName) {
  const std::string name = LowerCase(std::string(AName));
  if (name == "chromium") {
    return TPrivateBrowserKind::pbChromium;
  }
  if (name == "firefox") {
    return TPrivateBrowserKind::pbFirefox;
  }
  return std::nullopt;
}

const char* PrivateBrowserKindName(TPrivateBrowserKind AKind) {
  return AKind == TPrivateBrowserKind::pbChromium ? "chromium" : "firefox";
}

std::optional<std::string> FindPrivateBrowserProgram(TPrivateBrowserKind AKind) {
  for (const std::string& name : ProgramNames(AKind)) {
    if (std::optional<std::string> program = FindProgramOnPath(name)) {
      return program;
    }
  }
  return std::nullopt;
}

std::optional<TPrivateBrowserKind> FirstInstalledPrivateBrowser() {
  for (const TPrivateBrowserKind kind :
       {TPrivateBrowserKind::pbChromium, TPrivateBrowserKind::pbFirefox}) {
    if (FindPrivateBrowserProgram(kind)) {
      return kind;
    }
  }
  return std::nullopt;
}

TPrivateBrowserPlan PrivateBrowserPlan(TPrivateBrowserKind AKind, const std::string& AProgram,
                                       const std::string& AFolder,
                                       const TPrivateBrowserTarget& ATarget, bool AAsRoot) {
  return AKind == TPrivateBrowserKind::pbChromium
             ? ChromiumPlan(AProgram, AFolder, ATarget, AAsRoot)
             : FirefoxPlan(AProgram, AFolder, ATarget);
}

TPrivateBrowser::TPrivateBrowser(TPrivateBrowserKind AKind, TPrivateBrowserTarget ATarget)
    : FKind(AKind), FTarget(std::move(ATarget)) {
  const std::optional<std::string> program = FindPrivateBrowserProgram(AKind);
  if (!program) {
    throw EOSError(std::string("No ") + PrivateBrowserKindName(AKind) +
                       " browser is installed (looked for it on PATH)",
                   ENOENT);
  }
  FProgram = *program;
}

TPrivateBrowser::~TPrivateBrowser() {
  Stop();
}

void TPrivateBrowser::Start() {
  Stop();
  auto folder = std::make_unique<TMemoryFolder>("ostrel-browser-");
  const TPrivateBrowserPlan plan =
      PrivateBrowserPlan(FKind, FProgram, folder->Path(), FTarget, ::geteuid() == 0);
  for (const auto& [path, text] : plan.Files) {
    folder->WriteFile(path, text);
  }
  FProcess = TChildProcess::Start(plan.Arguments, plan.Environment);
  FFolder = std::move(folder);
}

void TPrivateBrowser::Restart() {
  Start();
}

void TPrivateBrowser::Stop() {
  if (FProcess) {
    FProcess->Stop();
    FProcess.reset();
  }
  FFolder.reset();
}

bool TPrivateBrowser::Running() {
  if (FProcess && !FProcess->Running()) {
    FProcess.reset();
    FFolder.reset();
  }
  return FProcess != nullptr;
}

std::string TPrivateBrowser::Folder() const {
  return FFolder ? FFolder->Path() : std::string();
}
