// A real browser through the headless relay: headless Chromium loads the information page
// and a relayed page with several images. Chromium looks up no name: every name but the
// loopback ones maps to "not found".

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ExternalServer.h"

namespace {

using TClock = std::chrono::steady_clock;

// Runs AArgv with its standard output on a pipe (standard error to /dev/null) for at most
// ATimeoutMs; returns what it wrote, and its exit status in AStatus (-1 when it was killed).
std::string RunCaptured(const std::vector<std::string>& AArgv, int ATimeoutMs, int& AStatus) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    AStatus = -1;
    return "";
  }
  std::vector<char*> argv;
  argv.reserve(AArgv.size() + 1);
  for (const std::string& arg : AArgv) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::setpgid(0, 0);  // its own group, so that its helper processes end with it
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  auto deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (TClock::now() < deadline) {
    pollfd wait{out[0], POLLIN, 100};
    if (::poll(&wait, 1, 100) > 0) {
      char buffer[8192];
      ssize_t got = ::read(out[0], buffer, sizeof buffer);
      if (got <= 0) {
        break;
      }
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(out[0]);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      AStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      ::kill(-pid, SIGKILL);
      return text;
    }
    if (i == 0 && TClock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  AStatus = -1;
  return text;
}

// The DOM of AURL after Chromium has loaded it (and run its load handlers).
std::string ChromiumDom(const TTempDir& AProfileParent, const std::string& AURL, int& AStatus) {
  const std::string chromium = "/usr/bin/chromium";
  const std::string profile = AProfileParent.Path() + "/profile-" + std::to_string(::getpid()) +
                              "-" + std::to_string(TClock::now().time_since_epoch().count());
  return RunCaptured({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                      "--no-first-run", "--disable-background-networking",
                      "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost",
                      "--virtual-time-budget=5000", "--dump-dom", AURL},
                     45000, AStatus);
}

// The headless program started on a free port with AArgs; stopped by the destructor.
class THeadlessRelay {
 public:
  explicit THeadlessRelay(std::vector<std::string> AArgs) : FPort(FreeLoopbackPort()) {
    std::vector<std::string> argv = {"ostrel-under-test", "--headless", "--port",
                                     std::to_string(FPort)};
    argv.insert(argv.end(), AArgs.begin(), AArgs.end());
    argv[0] = OSTREL_PROGRAM;
    FServer = std::make_unique<TExternalServer>(argv, FPort);
  }
  bool Started() const { return FServer->Started(); }
  std::int32_t Port() const { return FPort; }

 private:
  std::int32_t FPort;
  std::unique_ptr<TExternalServer> FServer;
};

// A 2 x 1 GIF of one colour.
std::string Gif(unsigned char ARed, unsigned char AGreen, unsigned char ABlue) {
  std::string gif = "GIF89a";
  gif += std::string("\x02\x00\x01\x00\x80\x00\x00", 7);
  gif += static_cast<char>(ARed);
  gif += static_cast<char>(AGreen);
  gif += static_cast<char>(ABlue);
  gif += std::string("\x00\x00\x00", 3);
  gif += std::string("\x2c\x00\x00\x00\x00\x02\x00\x01\x00\x00\x02\x02\x44\x0a\x00\x3b", 16);
  return gif;
}

TEST(OstrelBrowser, ChromiumLoadsTheInformationPageAndARelayedPageWithImages) {
  ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0)
      << "/usr/bin/chromium is missing (Debian package chromium)";
  TTempDir dir;
  dir.WriteFile("site/index.html",
                "<!DOCTYPE html><html><head><title>Relayed</title><script>"
                "window.addEventListener('load', function () {"
                "  var ok = 0;"
                "  for (var i = 0; i < document.images.length; i++) {"
                "    if (document.images[i].complete && document.images[i].naturalWidth == 2)"
                "      ok++;"
                "  }"
                "  document.body.setAttribute('data-images-loaded', String(ok));"
                "});"
                "</script></head><body><p>Page through the relay</p>"
                "<img src=\"/img/red.gif\"><img src=\"/img/green.gif\">"
                "<img src=\"img/blue.gif\"><img src=\"/img/red.gif?again\"></body></html>");
  dir.WriteFile("site/img/red.gif", Gif(255, 0, 0));
  dir.WriteFile("site/img/green.gif", Gif(0, 255, 0));
  dir.WriteFile("site/img/blue.gif", Gif(0, 0, 255));
  const std::int32_t targetPort = FreeLoopbackPort();
  TExternalServer target({"python3", "-m", "http.server", "--bind", "127.0.0.1",
                          std::to_string(targetPort), "--directory", dir.Path() + "/site"},
                         targetPort);
  ASSERT_TRUE(target.Started());

  {
    SCOPED_TRACE("information page");
    THeadlessRelay relay({"--info"});
    ASSERT_TRUE(relay.Started());
    int status = 0;
    std::string dom =
        ChromiumDom(dir, "http://127.0.0.1:" + std::to_string(relay.Port()) + "/info", status);
    EXPECT_EQ(status, 0);
    // The windows-1251 page, decoded by the browser.
    EXPECT_NE(dom.find("Информационная страница"), std::string::npos) << dom;
    EXPECT_NE(dom.find("RawHTTPCommand"), std::string::npos) << dom;
    EXPECT_NE(dom.find("GET /info HTTP/1.1"), std::string::npos) << dom;
    EXPECT_NE(dom.find("127.0.0.1"), std::string::npos) << dom;
  }
  {
    SCOPED_TRACE("relayed page");
    THeadlessRelay relay(
        {"--target-host", "127.0.0.1", "--target-port", std::to_string(targetPort)});
    ASSERT_TRUE(relay.Started());
    int status = 0;
    std::string dom =
        ChromiumDom(dir, "http://127.0.0.1:" + std::to_string(relay.Port()) + "/", status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(dom.find("Page through the relay"), std::string::npos) << dom;
    EXPECT_NE(dom.find("data-images-loaded=\"4\""), std::string::npos) << dom;
  }
}

}  // namespace
