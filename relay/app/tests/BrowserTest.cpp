// A real browser through the headless relay: headless Chromium loads the information page
// and a relayed page with several images, and visits a whole site (nginx, in the clear and
// over TLS, with a WebSocket echo behind it) directly and through the relay, to compare what
// it sees and what the site learns. Chromium looks up no name: every name but the loopback
// ones maps to "not found".

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/ExternalServer.h"
#include "tests/support/TestCertificates.h"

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

// The DOM of AURL after Chromium has loaded it (and run its load handlers), in a fresh
// profile (no cookies), or in the profile AProfile of AProfileParent when one is named (what
// an earlier run kept there stays); AExtra goes on Chromium's command line.
std::string ChromiumDom(const TTempDir& AProfileParent, const std::string& AURL, int& AStatus,
                        const std::vector<std::string>& AExtra = {},
                        const std::string& AProfile = {}) {
  const std::string chromium = "/usr/bin/chromium";
  const std::string profile =
      AProfileParent.Path() + "/" +
      (AProfile.empty() ? "profile-" + std::to_string(::getpid()) + "-" +
                              std::to_string(TClock::now().time_since_epoch().count())
                        : AProfile);
  std::vector<std::string> argv = {
      chromium,
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--user-data-dir=" + profile,
      std::string("--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, ") +
          "EXCLUDE localhost, EXCLUDE *.localhost",
      "--virtual-time-budget=5000"};
  argv.insert(argv.end(), AExtra.begin(), AExtra.end());
  argv.push_back("--dump-dom");
  argv.push_back(AURL);
  return RunCaptured(argv, 45000, AStatus);
}

// The headless program started with AArgs on APort (0: a free port); stopped by the
// destructor.
class THeadlessRelay {
 public:
  explicit THeadlessRelay(std::vector<std::string> AArgs, std::int32_t APort = 0)
      : FPort(APort != 0 ? APort : FreeLoopbackPort()) {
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

// ---------------------------------------------------------------------------------------
// A site of the test's own, visited directly and through the relay

// The 20 MiB download of the site, and the sum of its bytes (modulo 2^32) that the page's
// script computes.
std::string BigDownload() {
  std::string data(std::size_t{20} * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>((i * 7) % 251);
  }
  return data;
}

std::uint32_t ByteSum(const std::string& AData) {
  std::uint32_t sum = 0;
  for (const char c : AData) {
    sum += static_cast<unsigned char>(c);
  }
  return sum;
}

std::string Substituted(std::string AText, const std::map<std::string, std::string>& AValues) {
  for (const auto& [key, value] : AValues) {
    for (std::size_t at; (at = AText.find(key)) != std::string::npos;) {
      AText.replace(at, key.size(), value);
    }
  }
  return AText;
}

// The WebSocket echo behind the site (python3 echo.py PORT): it answers every text message
// with "echo: " and the text, and a plain GET of /ws/wait after 50 ms (see the index page).
constexpr const char* kWebSocketEcho = R"(import asyncio, http, sys
import websockets

async def echo(socket, path=None):
    async for message in socket:
        await socket.send("echo: " + message)

async def wait(path, headers):
    if path != "/ws/wait":
        return None
    await asyncio.sleep(0.05)
    return http.HTTPStatus.OK, [("Content-Type", "text/plain")], b"waited\n"

async def main():
    async with websockets.serve(echo, "127.0.0.1", int(sys.argv[1]), process_request=wait):
        await asyncio.Future()

asyncio.run(main())
)";

// nginx serving the site at one origin (http://127.0.0.1:PORT or https://localhost:PORT) and
// one image at a second origin of another site (http://localhost or https://127.0.0.1 on
// another port), each logging every request it serves with
// its User-Agent, Referer, Origin and status. The site: an index with a style sheet, a script
// and images by relative, absolute and protocol-relative URLs and one on the second origin,
// whose script then fetches the other pages and writes what it got into <pre id="results">;
// a page that sets a cookie and one that shows the cookies it got; a 302 within the origin
// and one to the second origin; a gzip-compressed page with absolute links; a 20 MiB
// download; a form posted with POST, answered 303 to a result page that shows what was
// posted; a 404 page of the site's own; a text file fetched once and then again with a
// validator (answered 304), and by a range (206); a place that answers PUT and DELETE with
// the method and the body's length; and a WebSocket echo (Python's websockets) behind /ws/.
class TComparedSite {
 public:
  explicit TComparedSite(bool ASecure)
      : Secure(ASecure), Port(FreeLoopbackPort()), SecondPort(FreeLoopbackPort()) {
    Dir.WriteFile("echo.py", kWebSocketEcho);
    Echo = std::make_unique<TExternalServer>(
        std::vector<std::string>{"python3", Dir.Path() + "/echo.py", std::to_string(EchoPort)},
        EchoPort);
    const std::string scheme = Secure ? "https://" : "http://";
    const std::string hostPort = (Secure ? "localhost:" : "127.0.0.1:") + std::to_string(Port);
    const std::map<std::string, std::string> values = {
        {"@ORIGIN@", scheme + hostPort},
        {"@HOSTPORT@", hostPort},
        // Another site than the target's (whose origins the relay relays): in the clear,
        // localhost beside the target's 127.0.0.1.
        {"@SECOND@", scheme + (Secure ? "127.0.0.1:" : "localhost:") + std::to_string(SecondPort)}};
    WriteSite(values);
    const std::string d = Dir.Path();
    const auto listen = [&](std::int32_t APort) -> std::string {
      return Secure ? Certificates.NginxTLSListen(APort)
                    : "    listen 127.0.0.1:" + std::to_string(APort) + ";\n";
    };
    const std::string types =
        "    types { text/html html; text/css css; application/javascript js; image/gif gif; "
        "application/octet-stream bin; }\n";
    const std::string http =
        "  log_format site "
        "'$server_port|$request|$http_user_agent|$http_referer|$http_origin|$status';\n"
        "  map $request_body $posted { \"~^who=(?<who>[a-z0-9]+)$\" $who; default none; }\n"
        "  map $content_length $sent { \"\" 0; default $content_length; }\n"
        "  server {\n" +
        listen(Port) + "    root " + d + "/www;\n" + types + "    access_log " + d +
        "/site.log site;\n    ssi on;\n    error_page 404 /notfound.html;\n"
        "    location = /method { return 200 \"$request_method done, $sent bytes\"; }\n"
        "    location /ws/ {\n      proxy_pass http://127.0.0.1:" +
        std::to_string(EchoPort) +
        ";\n      proxy_http_version 1.1;\n"
        "      proxy_set_header Upgrade $http_upgrade;\n"
        "      proxy_set_header Connection \"upgrade\";\n    }\n"
        "    location = /setcookie.html { add_header Set-Cookie \"visit=yes; Path=/\"; }\n"
        "    location = /moved { return 302 " +
        values.at("@ORIGIN@") + "/second.html; }\n    location = /away { return 302 " +
        values.at("@SECOND@") + "/; }\n" +
        "    location = /gz.html { gzip on; gzip_min_length 1; gzip_types text/html; }\n"
        "    location = /submit {\n      proxy_pass http://127.0.0.1:" +
        std::to_string(AnswerPort) +
        "/answer;\n"
        "      add_header Set-Cookie \"posted=$posted; Path=/\";\n    }\n  }\n"
        "  server {\n" +
        listen(SecondPort) + "    root " + d + "/second;\n" + types + "    access_log " + d +
        "/second.log site;\n  }\n"
        "  server {\n    listen 127.0.0.1:" +
        std::to_string(AnswerPort) +
        ";\n    access_log off;\n"
        "    location = /answer { return 303 " +
        values.at("@ORIGIN@") + "/result.html; }\n  }\n";
    Nginx = std::make_unique<TNginxServer>(Dir, AnswerPort, http);
  }
  bool Started() const { return Certificates.Made() && Echo->Started() && Nginx->Started(); }
  std::string Authorities() const { return Certificates.Certificate("ca"); }
  // The relay's target fields.
  std::string TargetHost() const { return Secure ? "https://localhost" : "127.0.0.1"; }
  std::string DirectURL(const std::string& APath) const {
    return (Secure ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(Port) + APath;
  }
  // The lines that each log holds now.
  std::vector<std::string> SiteLog() const { return Lines(Dir.Path() + "/site.log"); }
  std::vector<std::string> SecondLog() const { return Lines(Dir.Path() + "/second.log"); }

  TTempDir Dir;
  TTestCertificates Certificates{Dir};
  bool Secure;
  std::int32_t Port;
  std::int32_t SecondPort;
  std::int32_t AnswerPort = FreeLoopbackPort();  // the form's 303, behind the site
  std::int32_t EchoPort = FreeLoopbackPort();    // the WebSocket echo, behind the site
  std::unique_ptr<TExternalServer> Echo;
  std::unique_ptr<TNginxServer> Nginx;

 private:
  static std::vector<std::string> Lines(const std::string& AFile) {
    std::ifstream in(AFile);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  void WriteSite(const std::map<std::string, std::string>& AValues) const {
    const auto page = [&](const std::string& AName, const std::string& AText) {
      Dir.WriteFile("www/" + AName, Substituted(AText, AValues));
    };
    page("index.html", R"(<!DOCTYPE html><html><head><title>Site</title>
<link rel="stylesheet" href="@ORIGIN@/style.css"><script src="//@HOSTPORT@/app.js"></script>
</head><body><h1 id="title">Welcome</h1>
<img id="relative" src="img/red.gif"><img id="absolute" src="@ORIGIN@/img/green.gif">
<img id="protocolRelative" src="//@HOSTPORT@/img/blue.gif"><img id="second" src="@SECOND@/cdn.gif">
<iframe id="form" src="/form.html"></iframe>
<pre id="results"></pre><script>
async function text(path, options) {
  try {
    const reply = await fetch(path, options);
    const doc = new DOMParser().parseFromString(await reply.text(), 'text/html');
    return reply.status + ':' + doc.body.textContent.replace(/\s+/g, ' ').trim().slice(0, 60);
  } catch (e) { return 'failed'; }
}
window.addEventListener('load', async () => {
  const r = [];
  for (const id of ['relative', 'absolute', 'protocolRelative', 'second']) {
    const image = document.getElementById(id);
    r.push(id + '=' + (image.complete && image.naturalWidth == 2 ? 'shown' : 'missing'));
  }
  r.push('style=' + getComputedStyle(document.getElementById('title')).color);
  r.push('script=' + (window.appRan ? 'ran' : 'no'));
  r.push('setcookie=' + await text('/setcookie.html'));
  r.push('showcookies=' + await text('/showcookies.html'));
  r.push('moved=' + await text('/moved'));
  r.push('away=' + await text('/away'));
  r.push('missing=' + (await text('/missing.html')).slice(0, 3));
  r.push('gz=' + await text('/gz.html'));
  r.push('notfound=' + await text('/nothing-here.html'));
  // Once into the cache, then again with the cache's validators: the site answers 304, and
  // the script sees the cached text.
  await text('/cached.txt');
  r.push('revalidated=' + await text('/cached.txt', {cache: 'no-cache'}));
  try {
    const reply = await fetch('/range.txt', {headers: {Range: 'bytes=0-9'}});
    r.push('range=' + reply.status + ':' + await reply.text() + ':' +
           reply.headers.get('Content-Range'));
  } catch (e) { r.push('range=failed'); }
  r.push('put=' + await text('/method', {method: 'PUT', body: 'put body'}));
  r.push('delete=' + await text('/method', {method: 'DELETE'}));
  try {
    const bytes = new Uint8Array(await (await fetch('/big.bin')).arrayBuffer());
    let sum = 0;
    for (let i = 0; i < bytes.length; i++) sum = (sum + bytes[i]) >>> 0;
    r.push('big=' + bytes.length + '/' + sum);
  } catch (e) { r.push('big=failed'); }
  // The form in the frame posts itself; its answer is a 303 to the result page.
  let posted = 'none';
  for (let i = 0; i < 50 && posted == 'none'; i++) {
    const shown = document.getElementById('form').contentDocument.body.textContent;
    if (shown.includes('posted:')) posted = shown.trim();
    else await new Promise((done) => setTimeout(done, 100));
  }
  r.push('form=' + posted);
  // Shown before the echo too, so that a socket which never opens loses its row alone.
  document.getElementById('results').textContent = r.join('\n');
  // The browser's clock runs ahead while nothing is being fetched, and the socket's events
  // wait for it: short fetches on the way (5 s at most) keep the page alive in real time
  // until the echo is in.
  let echoed = false;
  const waited = (async () => {
    for (let i = 0; i < 100 && !echoed; i++) {
      try { await (await fetch('/ws/wait')).text(); } catch (e) { }
    }
  })();
  r.push('websocket=' + await new Promise((done) => {
    try {
      const socket = new WebSocket((location.protocol == 'https:' ? 'wss://' : 'ws://') +
                                   location.host + '/ws/');
      socket.onopen = () => socket.send('hello through the socket');
      socket.onmessage = (message) => { done(message.data); socket.close(); };
      socket.onerror = () => done('failed');
      socket.onclose = () => done('closed');
    } catch (e) { done('failed'); }
  }));
  echoed = true;
  await waited;
  document.getElementById('results').textContent = r.join('\n');
});
</script></body></html>)");
    page("style.css", "h1 { color: rgb(0, 128, 0); }\n");
    page("app.js", "window.appRan = true;\n");
    page("setcookie.html", "<p>Cookie set</p>");
    page("showcookies.html",
         "<p>visit cookie: <!--# echo var=\"cookie_visit\" default=\"none\" --></p>");
    page("second.html", "<p>Second page</p>");
    std::string compressed =
        "<p>Compressed page with links</p><a href=\"@ORIGIN@/index.html\">home</a>";
    for (int i = 0; i < 50; ++i) {
      compressed += "<!-- @ORIGIN@/padding -->";
    }
    page("gz.html", compressed);
    page("form.html",
         "<form id=\"f\" method=\"post\" action=\"/submit\"><input name=\"who\" value=\"ostrel42\">"
         "</form><script>window.addEventListener('load', () => "
         "document.getElementById('f').submit());</script>");
    page("result.html", "<p>posted: <!--# echo var=\"cookie_posted\" default=\"none\" --></p>");
    page("notfound.html", "<p>Nothing here, says the site</p>");
    page("cached.txt", "Cached text");
    page("range.txt", "0123456789abcdefghijklmnopqrstuvwxyz");
    Dir.WriteFile("www/img/red.gif", Gif(255, 0, 0));
    Dir.WriteFile("www/img/green.gif", Gif(0, 255, 0));
    Dir.WriteFile("www/img/blue.gif", Gif(0, 0, 255));
    Dir.WriteFile("www/big.bin", BigDownload());
    Dir.WriteFile("second/cdn.gif", Gif(9, 9, 9));
  }
};

// The "key=value" lines of the results the index page's script wrote.
std::map<std::string, std::string> Results(const std::string& ADom) {
  std::map<std::string, std::string> results;
  const std::size_t start = ADom.find("<pre id=\"results\">");
  const std::size_t end = ADom.find("</pre>", start);
  if (start == std::string::npos || end == std::string::npos) {
    return results;
  }
  std::istringstream lines(ADom.substr(start + 18, end - start - 18));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      results[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return results;
}

// Whether a line of ALines (the site's log) shows a request whose line starts with ARequest
// ("PUT /method ") and that ends with ATail (its Origin and status: "-|404").
bool Logged(const std::vector<std::string>& ALines, const std::string& ARequest,
            const std::string& ATail) {
  const std::string end = "|" + ATail;
  for (const std::string& line : ALines) {
    if (line.find("|" + ARequest) != std::string::npos && line.size() > end.size() &&
        line.compare(line.size() - end.size(), end.size(), end) == 0) {
      return true;
    }
  }
  return false;
}

void CompareSite(bool ASecure) {
  ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0)
      << "/usr/bin/chromium is missing (Debian package chromium)";
  TComparedSite site(ASecure);
  ASSERT_TRUE(site.Started());
  const std::string agent = "OstrelSite/1";
  std::map<std::string, std::string> relayed;
  std::int32_t relayPort = 0;
  {
    SCOPED_TRACE("through the relay");
    THeadlessRelay relay({"--target-host", site.TargetHost(), "--target-port",
                          std::to_string(site.Port), "--ca-file", site.Authorities(),
                          "--user-agent", agent});
    ASSERT_TRUE(relay.Started());
    relayPort = relay.Port();
    const std::string base = "http://127.0.0.1:" + std::to_string(relay.Port());
    int status = 0;
    const std::string dom = ChromiumDom(site.Dir, base + "/index.html", status);
    EXPECT_EQ(status, 0);
    relayed = Results(dom);
    EXPECT_FALSE(relayed.empty()) << dom;
  }
  // What the site learnt of the visit through the relay: the relay's User-Agent on every
  // request, no Referer naming the relay, and nothing at all on the second origin.
  const std::vector<std::string> relayLog = site.SiteLog();
  EXPECT_GE(relayLog.size(), 12u);
  for (const std::string& line : relayLog) {
    EXPECT_NE(line.find("|" + agent + "|"), std::string::npos) << line;
    EXPECT_EQ(line.find("Chrome"), std::string::npos) << line;
    EXPECT_EQ(line.find(":" + std::to_string(relayPort)), std::string::npos) << line;
  }
  EXPECT_TRUE(site.SecondLog().empty());

  std::map<std::string, std::string> direct;
  {
    SCOPED_TRACE("directly");
    // The site's certificate is trusted by its key (not by ignoring errors: the browser keeps
    // nothing in its cache from a site whose certificate has them).
    int hashed = 0;
    const std::string key =
        RunCaptured({"/bin/sh", "-c",
                     "openssl x509 -in '" + site.Certificates.Certificate("good") +
                         "' -pubkey -noout | openssl pkey -pubin -outform der | "
                         "openssl dgst -sha256 -binary | base64"},
                    10000, hashed);
    ASSERT_EQ(hashed, 0);
    const std::vector<std::string> trust = {"--ignore-certificate-errors-spki-list=" +
                                            key.substr(0, key.find('\n'))};
    int status = 0;
    const std::string dom = ChromiumDom(site.Dir, site.DirectURL("/index.html"), status, trust);
    EXPECT_EQ(status, 0);
    direct = Results(dom);
    EXPECT_FALSE(direct.empty()) << dom;
  }
  // The direct visit does reach the second origin, so its log would have shown a leak.
  EXPECT_FALSE(site.SecondLog().empty());
  const std::vector<std::string> all = site.SiteLog();
  const std::vector<std::string> directLog(
      all.begin() + static_cast<std::ptrdiff_t>(std::min(relayLog.size(), all.size())), all.end());

  // The requests that reached the site as the browser asked for them, through the relay as
  // directly: the validators of the cache came along (304), and so did the range (206), the
  // methods and the WebSocket handshake (101), each with the site's own Origin when the
  // browser sent one.
  const std::string origin = site.DirectURL("");
  const std::vector<std::pair<std::string, std::string>> logged = {
      {"GET /nothing-here.html ", "-|404"}, {"GET /cached.txt ", "-|304"},
      {"GET /range.txt ", "-|206"},         {"PUT /method ", origin + "|200"},
      {"DELETE /method ", origin + "|200"}, {"GET /ws/ ", origin + "|101"},
  };
  for (const auto& [request, tail] : logged) {
    SCOPED_TRACE(request + tail);
    EXPECT_TRUE(Logged(relayLog, request, tail));
    EXPECT_TRUE(Logged(directLog, request, tail));
  }

  const std::string big = BigDownload();
  const std::map<std::string, std::string> expected = {
      {"relative", "shown"},
      {"absolute", "shown"},
      {"protocolRelative", "shown"},
      {"style", "rgb(0, 128, 0)"},
      {"script", "ran"},
      {"setcookie", "200:Cookie set"},
      {"showcookies", "200:visit cookie: yes"},
      {"form", "posted: ostrel42"},
      {"moved", "200:Second page"},
      {"missing", "404"},
      {"gz", "200:Compressed page with linkshome"},
      {"big", std::to_string(big.size()) + "/" + std::to_string(ByteSum(big))},
      {"notfound", "404:Nothing here, says the site"},
      {"revalidated", "200:Cached text"},
      {"range", "206:0123456789:bytes 0-9/36"},
      {"put", "200:PUT done, 8 bytes"},
      {"delete", "200:DELETE done, 0 bytes"},
      {"websocket", "echo: hello through the socket"},
  };
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    EXPECT_EQ(direct[key], value);
    EXPECT_EQ(relayed[key], value);
  }
  // Where the two differ by design: the second origin's image, which the relay's policy
  // blocks, and the redirect to the second origin, which the relay does not follow (the page
  // says where it pointed) while the browser's own fetch is refused by the second origin.
  EXPECT_EQ(direct["second"], "shown");
  EXPECT_EQ(relayed["second"], "missing");
  EXPECT_EQ(direct["away"], "failed");
  EXPECT_EQ(relayed["away"].substr(0, 4), "302:") << relayed["away"];
  std::ostringstream table;
  for (const auto& [key, value] : relayed) {
    table << key << ": direct \"" << direct[key] << "\", relay \"" << value << "\"\n";
  }
  std::cout << table.str();
}

TEST(OstrelBrowser, ASiteInTheClearLooksTheSameThroughTheRelayAndLearnsNothingOfTheBrowser) {
  CompareSite(false);
}

TEST(OstrelBrowser, ASiteOverTLSLooksTheSameThroughTheRelayAndLearnsNothingOfTheBrowser) {
  CompareSite(true);
}

// ---------------------------------------------------------------------------------------
// A site of three origins, visited directly and through the relay

// The page of the site's first origin (127.0.0.1:@APP@): a style sheet, a script, a font and
// an image from its CDN (127.0.0.1:@CDN@), then, from a script that builds their URLs at run
// time, a CORS request to its API (127.0.0.1:@API@) with a double-submit CSRF token read from
// document.cookie, a WebSocket to the API, an image, and a request that needs the cookie the
// script itself set.
constexpr const char* kThreeOriginsPage = R"(<!DOCTYPE html><html><head>
<link rel="stylesheet" href="http://127.0.0.1:@CDN@/site.css">
<script src="http://127.0.0.1:@CDN@/site.js"></script>
</head><body><img id="logo" src="http://127.0.0.1:@CDN@/logo.gif"><pre id="results"></pre>
<script>
var out = {};
// (Pieces that no reader of the page's text takes for a URL.)
function built(scheme, port, path) { return [scheme, ":/", "/127.0.0.1", ":", port, path].join(""); }
function within(ms, promise) {
  return Promise.race([promise, new Promise(function (done) {
    setTimeout(function () { done("timeout"); }, ms);
  })]);
}
function loaded(img) {
  return new Promise(function (done) {
    if (img.complete) { done(); return; }
    img.onload = img.onerror = function () { done(); };
  });
}
window.addEventListener("load", async function () {
  try {
    out.style = getComputedStyle(document.body).color;
    out.script = window.cdnScript || "missing";
    out.image = document.getElementById("logo").naturalWidth === 2 ? "shown" : "missing";
    var faces = await within(3000, document.fonts.load("16px CdnFont"));
    out.font = faces !== "timeout" && faces.length > 0 ? "loaded" : "missing";
    await fetch("/setup");
    var token = (document.cookie.match(/(?:^|; )csrftoken=([^;]*)/) || [])[1] || "none";
    out.token = token;
    out.httponly = document.cookie.indexOf("sessionid") >= 0 ? "readable" : "hidden";
    var api = await fetch(built("http", @API@, "/api/data"), {
      method: "POST", credentials: "include", headers: { "X-CSRFToken": token } });
    out.api = api.status + ":" + await api.text();
    document.cookie = "consent=yes; path=/";
    var consent = await fetch("/consent");
    out.consent = consent.status + ":" + await consent.text();
    // (No timer: under the browser's virtual time one would fire before the echo comes;
    // requests that the echo answers late, 50 ms each, hold the time back until it does.)
    var answered = false;
    var holding = (async function () {
      for (var i = 0; i < 100 && !answered; i++) {
        await fetch(built("http", @API@, "/ws/wait"), { mode: "no-cors" }).catch(function () {});
      }
    })();
    out.websocket = await new Promise(function (done) {
      var socket = new WebSocket(built("ws", @API@, "/ws/"));
      socket.onopen = function () { socket.send("across origins"); };
      socket.onmessage = function (e) { done(e.data); socket.close(); };
      socket.onerror = function () { done("error"); };
      socket.onclose = function () { done("closed"); };
    });
    answered = true;
    await holding;
    var picture = new Image();
    picture.src = built("http", @CDN@, "/logo.gif?built");
    await within(3000, loaded(picture));
    out.builtimage = picture.naturalWidth === 2 ? "shown" : "missing";
  } catch (e) {
    out.error = String(e);
  }
  document.getElementById("results").textContent =
      Object.keys(out).sort().map(function (k) { return k + "=" + out[k]; }).join("\n");
});
</script></body></html>
)";

// The page above makes a dozen requests one after the other: more virtual time than the
// default, so that a busy machine does not cut it short (the last value of the switch holds).
constexpr const char* kLongerBudget = "--virtual-time-budget=15000";

TEST(OstrelBrowser, ASiteOfThreeOriginsWorksThroughTheRelayAsDirectly) {
  ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0)
      << "/usr/bin/chromium is missing (Debian package chromium)";
  const char* const font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  ASSERT_EQ(::access(font, R_OK), 0) << font << " is missing (Debian package fonts-dejavu-core)";
  TTempDir dir;
  const std::int32_t app = FreeLoopbackPort();
  const std::int32_t cdn = FreeLoopbackPort();
  const std::int32_t api = FreeLoopbackPort();
  const std::int32_t echoPort = FreeLoopbackPort();
  const std::map<std::string, std::string> ports = {{"@APP@", std::to_string(app)},
                                                    {"@CDN@", std::to_string(cdn)},
                                                    {"@API@", std::to_string(api)}};
  dir.WriteFile("app/index.html", Substituted(kThreeOriginsPage, ports));
  dir.WriteFile("cdn/site.css",
                Substituted("body { color: rgb(0, 128, 0); }\n@font-face { font-family: CdnFont; "
                            "src: url(http://127.0.0.1:@CDN@/cdn.ttf); }\n",
                            ports));
  dir.WriteFile("cdn/site.js", "window.cdnScript = 'ran';\n");
  dir.WriteFile("cdn/logo.gif", Gif(1, 2, 3));
  {
    std::ifstream in(font, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    dir.WriteFile("cdn/cdn.ttf", bytes.str());
  }
  dir.WriteFile("echo.py", kWebSocketEcho);
  TExternalServer echo({"python3", dir.Path() + "/echo.py", std::to_string(echoPort)}, echoPort);
  ASSERT_TRUE(echo.Started());
  const std::string& d = dir.Path();
  const std::string appOrigin = "http://127.0.0.1:" + std::to_string(app);
  const std::string http =
      "  log_format site '$server_port|$request|$http_user_agent|$http_origin|$status';\n"
      "  map \"$http_x_csrftoken|$cookie_csrftoken|$cookie_sessionid\" $csrf {\n"
      "    \"tok42|tok42|s1\" yes; default no; }\n"
      "  types { text/html html; text/css css; application/javascript js; image/gif gif; "
      "font/ttf ttf; }\n"
      "  server {\n    listen 127.0.0.1:" +
      std::to_string(app) + ";\n    root " + d + "/app;\n    access_log " + d +
      "/site.log site;\n"
      "    location = /setup {\n      add_header Set-Cookie \"csrftoken=tok42; Path=/\";\n"
      "      add_header Set-Cookie \"sessionid=s1; Path=/; HttpOnly\";\n"
      "      return 200 \"set\";\n    }\n"
      "    location = /consent {\n      if ($cookie_consent != \"yes\") { return 403 \"no "
      "consent\"; }\n      return 200 \"consent seen\";\n    }\n  }\n"
      "  server {\n    listen 127.0.0.1:" +
      std::to_string(cdn) + ";\n    root " + d + "/cdn;\n    access_log " + d +
      "/site.log site;\n"
      "    add_header Access-Control-Allow-Origin \"*\";\n  }\n"
      "  server {\n    listen 127.0.0.1:" +
      std::to_string(api) + ";\n    access_log " + d +
      "/site.log site;\n"
      "    location = /api/data {\n"
      "      add_header Access-Control-Allow-Origin $http_origin always;\n"
      "      add_header Access-Control-Allow-Credentials true always;\n"
      "      add_header Access-Control-Allow-Headers X-CSRFToken always;\n"
      "      add_header Access-Control-Allow-Methods POST always;\n"
      "      add_header Vary Origin always;\n"
      "      if ($request_method = OPTIONS) { return 204; }\n"
      "      if ($csrf = no) { return 403 \"csrf refused\"; }\n"
      "      return 200 \"api data for $http_origin\";\n    }\n"
      "    location /ws/ {\n      proxy_pass http://127.0.0.1:" +
      std::to_string(echoPort) +
      ";\n      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
      "      proxy_set_header Connection \"upgrade\";\n    }\n  }\n";
  TNginxServer nginx(dir, app, http);
  ASSERT_TRUE(nginx.Started());
  const auto siteLog = [&] {
    std::vector<std::string> lines;
    std::ifstream in(d + "/site.log");
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  };

  const std::string agent = "OstrelThreeOrigins/1";
  std::map<std::string, std::string> relayed;
  {
    SCOPED_TRACE("through the relay");
    THeadlessRelay relay({"--target-host", "127.0.0.1", "--target-port", std::to_string(app),
                          "--user-agent", agent});
    ASSERT_TRUE(relay.Started());
    int status = 0;
    const std::string dom =
        ChromiumDom(dir, "http://127.0.0.1:" + std::to_string(relay.Port()) + "/index.html", status,
                    {kLongerBudget});
    EXPECT_EQ(status, 0);
    relayed = Results(dom);
    EXPECT_FALSE(relayed.empty()) << dom;
  }
  // Every origin heard of the visit through the relay with the relay's User-Agent alone.
  const std::vector<std::string> relayLog = siteLog();
  EXPECT_GE(relayLog.size(), 8u);
  for (const std::string& line : relayLog) {
    EXPECT_NE(line.find("|" + agent + "|"), std::string::npos) << line;
    EXPECT_EQ(line.find("localhost"), std::string::npos) << line;
  }
  // The API heard the page's own origin in its CORS request and its WebSocket, as directly.
  EXPECT_TRUE(Logged(relayLog, "POST /api/data ", appOrigin + "|200"));
  EXPECT_TRUE(Logged(relayLog, "GET /ws/ ", appOrigin + "|101"));
  std::map<std::string, std::string> direct;
  {
    SCOPED_TRACE("directly");
    int status = 0;
    const std::string dom = ChromiumDom(dir, appOrigin + "/index.html", status, {kLongerBudget});
    EXPECT_EQ(status, 0);
    direct = Results(dom);
    EXPECT_FALSE(direct.empty()) << dom;
  }
  const std::map<std::string, std::string> expected = {
      {"style", "rgb(0, 128, 0)"},
      {"script", "ran"},
      {"image", "shown"},
      {"font", "loaded"},
      {"token", "tok42"},
      {"httponly", "hidden"},
      {"api", "200:api data for " + appOrigin},
      {"consent", "200:consent seen"},
      {"websocket", "echo: across origins"},
      {"builtimage", "shown"},
  };
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    EXPECT_EQ(direct[key], value);
    EXPECT_EQ(relayed[key], value);
  }
  EXPECT_EQ(relayed.count("error"), 0u) << relayed["error"];
  std::ostringstream table;
  for (const auto& [key, value] : relayed) {
    table << key << ": direct \"" << direct[key] << "\", relay \"" << value << "\"\n";
  }
  std::cout << table.str();
}

// What a page keeps in the browser stays with its identity: a second visit under the same
// identity finds its localStorage and cookie, and one after a new start of the relay (a new
// identity, as after "new identity") finds neither, in the same browser profile.
TEST(OstrelBrowser, ANewIdentityFindsNothingThatThePageKeptBefore) {
  ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0)
      << "/usr/bin/chromium is missing (Debian package chromium)";
  TTempDir dir;
  dir.WriteFile("site/index.html",
                "<!DOCTYPE html><html><body><pre id=\"results\"></pre><script>"
                "var kept = localStorage.getItem('visit') || 'none';"
                "var cookie = (document.cookie.match(/(?:^|; )mark=([^;]*)/) || [])[1] || 'none';"
                "localStorage.setItem('visit', 'before');"
                "document.cookie = 'mark=before; path=/; max-age=3600';"
                "document.getElementById('results').textContent ="
                "    'storage=' + kept + '\\ncookie=' + cookie + '\\nhost=' + location.host;"
                "</script></body></html>");
  const std::int32_t targetPort = FreeLoopbackPort();
  TExternalServer target({"python3", "-m", "http.server", "--bind", "127.0.0.1",
                          std::to_string(targetPort), "--directory", dir.Path() + "/site"},
                         targetPort);
  ASSERT_TRUE(target.Started());
  const std::vector<std::string> args = {"--target-host", "127.0.0.1", "--target-port",
                                         std::to_string(targetPort)};
  const std::int32_t port = FreeLoopbackPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/index.html";
  const auto visit = [&] {
    int status = 0;
    const std::string dom = ChromiumDom(dir, url, status, {}, "kept-profile");
    EXPECT_EQ(status, 0);
    return Results(dom);
  };
  std::string firstHost;
  {
    THeadlessRelay relay(args, port);
    ASSERT_TRUE(relay.Started());
    const std::map<std::string, std::string> first = visit();
    EXPECT_EQ(first.count("storage") ? first.at("storage") : "", "none");
    EXPECT_EQ(first.count("cookie") ? first.at("cookie") : "", "none");
    firstHost = first.count("host") ? first.at("host") : "";
    EXPECT_NE(firstHost.find(".localhost:" + std::to_string(port)), std::string::npos) << firstHost;
    const std::map<std::string, std::string> again = visit();
    EXPECT_EQ(again.count("storage") ? again.at("storage") : "", "before");
    EXPECT_EQ(again.count("cookie") ? again.at("cookie") : "", "before");
    EXPECT_EQ(again.count("host") ? again.at("host") : "", firstHost);
  }
  THeadlessRelay relay(args, port);
  ASSERT_TRUE(relay.Started());
  const std::map<std::string, std::string> after = visit();
  EXPECT_EQ(after.count("storage") ? after.at("storage") : "", "none");
  EXPECT_EQ(after.count("cookie") ? after.at("cookie") : "", "none");
  EXPECT_NE(after.count("host") ? after.at("host") : firstHost, firstHost);
}

}  // namespace
