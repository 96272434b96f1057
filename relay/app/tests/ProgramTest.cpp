// The program as a process: the headless mode's command line, its line on the standard
// output, relaying, signals and exit statuses; the desktop entry; and a real browser
// through the headless relay.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/client/tests/ScriptedTarget.h"
#include "platform/SysUtils.h"
#include "tests/support/Eventually.h"
#include "tests/support/ExternalServer.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/TestCertificates.h"

namespace {

using TClock = std::chrono::steady_clock;

// The environment of this process without the variables in ARemove, plus AAdd.
std::vector<std::string> Environment(const std::vector<std::string>& ARemove,
                                     const std::vector<std::string>& AAdd) {
  // The entries of AAdd go in after the filtering, so a caller can drop an inherited variable and
  // supply its own value in one call, as the SSL_CERT_FILE case does through HeadlessEnvironment.
  // An added name that is not in ARemove and is also inherited would appear twice.
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    // Only the whole name is compared. An entry without '=' counts as a name in full, since find
    // then gives npos and substr takes everything.
    std::string name = text.substr(0, text.find('='));
    bool removed = false;
    for (const std::string& remove : ARemove) {
      removed = removed || name == remove;
    }
    if (!removed) {
      result.push_back(text);
    }
  }
  result.insert(result.end(), AAdd.begin(), AAdd.end());
  return result;
}

// A child process with its standard output and error on pipes; killed and reaped by the
// destructor when it still runs. AInChild, when given, runs in the child just before the
// program starts (to close a descriptor, to drop rights).
class TChild {
 public:
  TChild(const std::vector<std::string>& AArgv, const std::vector<std::string>& AEnvironment,
         const std::function<void()>& AInChild = {}) {
    int out[2];
    int err[2];
    // O_CLOEXEC closes the four original descriptors in the child at execve. Without it the child
    // would keep a read end of its own output pipe, and CloseOutput could never leave that pipe
    // without a reader.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    // Both pointer arrays are built before the fork, so the child need not allocate them: a copy
    // of a process with several threads may have inherited a locked heap. The pointers refer to
    // the caller's strings, which outlive the execve.
    std::vector<char*> argv;
    argv.reserve(AArgv.size() + 1);
    for (const std::string& arg : AArgv) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(AEnvironment.size() + 1);
    for (const std::string& entry : AEnvironment) {
      envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    FPid = ::fork();
    // In the child, dup2 makes copies without the close-on-exec flag, so the standard output and
    // error survive execve. execve does not search PATH, hence argv[0] must be a path. If it
    // fails, _exit gives 127 without running the exit handlers or flushing the buffers copied from
    // the test process.
    if (FPid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      // This runs after the dup2 calls, so the hook sees the descriptors as the program will get
      // them; closing STDOUT_FILENO here really leaves the program without a standard output.
      if (AInChild) {
        AInChild();
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps just the read ends. Its copies of the write ends are closed by now,
    // otherwise ReadSome would never meet the end of the stream after the child has gone.
    FOut = out[0];
    FErr = err[0];
  }

  ~TChild() {
    // Both conditions matter: kill with a pid of -1 would signal every process this user may
    // signal, and a pid that was already reaped may belong to another process by now.
    if (FPid > 0 && !FReaped) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    for (int fd : {FOut, FErr}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }

  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  // The first line of the standard output (without its end), or "" when none came within
  // ATimeoutMs.
  std::string ReadLine(int ATimeoutMs) {
    // Text is collected in slices of at most 50 ms until a line end shows up, the stream ends or
    // the deadline passes. A line already buffered by an earlier read is returned without waiting.
    auto deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (FOutText.find('\n') == std::string::npos && TClock::now() < deadline) {
      if (!ReadSome(FOut, FOutText, 50)) {
        break;
      }
    }
    std::size_t end = FOutText.find('\n');
    // An incomplete line stays in FOutText, where a later ReadLine can complete it and Out can
    // show it. An empty line from the child also returns "", so the result alone does not tell the
    // two apart.
    if (end == std::string::npos) {
      return "";
    }
    std::string line = FOutText.substr(0, end);
    // The line is taken out of the buffer: with "a\nb" buffered, the call returns "a" and leaves
    // "b". Out therefore shows only what ReadLine has not consumed.
    FOutText.erase(0, end + 1);
    return line;
  }

  void Signal(int ASignal) { ::kill(FPid, ASignal); }
  pid_t Pid() const { return FPid; }

  // Closes our end of the standard output's pipe: the child's writes to it find no reader.
  void CloseOutput() {
    ::close(FOut);
    // The -1 keeps the destructor from closing a descriptor number that may have been reused, and
    // makes ReadSome skip this stream.
    FOut = -1;
  }

  // The exit status, or -1 when the process did not end normally within ATimeoutMs. The
  // output is read meanwhile unless AReadOutput is false (a reader that is stuck).
  int Wait(int ATimeoutMs, bool AReadOutput = true) {
    auto deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
    int status = 0;
    while (TClock::now() < deadline) {
      pid_t done = ::waitpid(FPid, &status, WNOHANG);
      if (done == FPid) {
        FReaped = true;
        Drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ReadSome(FErr, FErrText, 0);
      if (AReadOutput) {
        ReadSome(FOut, FOutText, 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  std::string Err() {
    // One read without waiting, so text the child writes a moment later is missed. After a
    // successful Wait the text is already complete, because Drain has run.
    ReadSome(FErr, FErrText, 0);
    return FErrText;
  }
  std::string Out() const { return FOutText; }

 private:
  // Reads what is there (waiting at most ATimeoutMs); false at the end of the stream.
  static bool ReadSome(int AFd, std::string& ATo, int ATimeoutMs) {
    pollfd wait{AFd, POLLIN, 0};
    // True here means only that the stream has not ended; nothing was added to ATo. This covers a
    // timeout, a failed poll and a descriptor that is closed on our side.
    if (AFd < 0 || ::poll(&wait, 1, ATimeoutMs) <= 0) {
      return true;
    }
    char buffer[4096];
    ssize_t got = ::read(AFd, buffer, sizeof buffer);
    // A read error is treated like the end of the stream, so the loops of the callers stop on
    // both.
    if (got <= 0) {
      return false;
    }
    ATo.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  // Collects what is left in the pipes after the child has ended. The poll with no timeout stops
  // each loop when nothing is waiting, even if another process still holds the write end open; the
  // 1000 rounds of 4096 bytes cap a stream at about 4 MB.
  void Drain() {
    for (int i = 0; i < 1000 && ReadSome(FErr, FErrText, 0); ++i) {
      pollfd wait{FErr, POLLIN, 0};
      if (::poll(&wait, 1, 0) <= 0) {
        break;
      }
    }
    for (int i = 0; i < 1000 && ReadSome(FOut, FOutText, 0); ++i) {
      pollfd wait{FOut, POLLIN, 0};
      if (::poll(&wait, 1, 0) <= 0) {
        break;
      }
    }
  }

  pid_t FPid = -1;
  // True once Wait has collected the exit status; from then on FPid no longer names our child.
  bool FReaped = false;
  int FOut = -1;
  int FErr = -1;
  // Output read but not yet taken by ReadLine. FErrText, in contrast, is never shortened and holds
  // the error text read since the start.
  std::string FOutText;
  std::string FErrText;
};

// Puts the program in front of the arguments, because TChild runs the first element and hands the
// whole list on as argv.
std::vector<std::string> Ostrel(std::vector<std::string> AArgs) {
  AArgs.insert(AArgs.begin(), OSTREL_PROGRAM);
  return AArgs;
}

// The environment of a headless run: no display, no SOCKS password, the system's trusted
// authorities.
std::vector<std::string> HeadlessEnvironment(const std::vector<std::string>& AAdd = {}) {
  // Dropping these variables keeps the results independent of the shell that runs the tests: a
  // display would change the mode, and an inherited password or certificate file would turn an
  // expected failure into a success.
  return Environment(
      {"DISPLAY", "WAYLAND_DISPLAY", "OSTREL_SOCKS_PASSWORD", "SSL_CERT_FILE", "SSL_CERT_DIR"},
      AAdd);
}

// A request on 127.0.0.1:APort with "Connection: close" after its request line (the relay
// keeps a browser's connection otherwise), and everything the server sends until it closes
// (at most 10 s); "" when nothing listens there.
std::string LoopbackRequest(std::int32_t APort, std::string ARequest) {
  ARequest.insert(ARequest.find("\r\n") + 2, "Connection: close\r\n");
  return LoopbackExchange(APort, ARequest);
}

// A target that answers one request with a small page.
TLoopbackPeer::TScript PageTarget(const std::string& ABody) {
  // The body is captured by value, since the script runs after this function has returned. The
  // reply waits for the blank line that ends the request's header.
  return [ABody](TLoopbackPeer::TSession& ASession) {
    ASession.ReceiveUntil("\r\n\r\n");
    ASession.Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                  std::to_string(ABody.size()) + "\r\n\r\n" + ABody);
  };
}

TEST(OstrelProgram, HelpAndVersion) {
  TChild help(Ostrel({"--help"}), HeadlessEnvironment());
  EXPECT_EQ(help.Wait(10000), 0);
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The other tests use the same idiom for status lines.
  EXPECT_EQ(help.Out().rfind("Usage: ostrel", 0), 0u) << help.Out();
  EXPECT_NE(help.Out().find("OSTREL_SOCKS_PASSWORD"), std::string::npos);
  TChild version(Ostrel({"--version"}), HeadlessEnvironment());
  EXPECT_EQ(version.Wait(10000), 0);
  EXPECT_EQ(version.Out(), "ostrel 1.0\n");
}

TEST(OstrelProgram, EachUsageErrorGivesStatus2AndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    // Part of the expected error text: it is searched for, not compared whole, so the '99999' case
    // can leave out the range that the '0' case spells out.
    const char* message;
  };
  // The number cases sit just outside the limits, such as 0 and 65 for 1 to 64. "-1" must be taken
  // as the value of --socks-port, not as another option. The case with --socks-user relies on
  // HeadlessEnvironment removing the password variable.
  const Case cases[] = {
      {{"--headless", "--bogus"}, "unknown argument '--bogus'"},
      {{"--headless", "--port"}, "--port needs a value"},
      {{"--headless", "--port", "0"}, "--port: '0' is not a port number from 1 to 65535"},
      {{"--headless", "--port", "99999"}, "--port: '99999' is not a port number"},
      {{"--headless", "--target-port", "x"}, "--target-port: 'x' is not a port number"},
      {{"--headless", "--socks-port", "-1"}, "--socks-port: '-1' is not a port number"},
      {{"--headless", "--socks", "6"}, "--socks: '6' is not one of none, 4, 4a, 5"},
      {{"--headless", "--clients", "0"}, "--clients: '0' is not a number from 1 to 64"},
      {{"--headless", "--clients", "65"}, "--clients: '65' is not a number from 1 to 64"},
      {{"--headless", "--bind", "localhost"}, "--bind: 'localhost' is not an IPv4 address"},
      {{"--headless", "--target-host", "ftp://h"},
       "--target-host: 'ftp://h' is not a host, http://host or https://host (the port goes in "
       "--target-port)"},
      {{"--headless", "--socks", "5", "--socks-user", "alice"},
       "--socks-user with --socks 5 needs the password in OSTREL_SOCKS_PASSWORD"},
      {{"--headless", "--socks-password", "pw"}, "unknown argument '--socks-password'"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.message);
    TChild child(Ostrel(tc.args), HeadlessEnvironment());
    EXPECT_EQ(child.Wait(10000), 2);
    const std::string err = child.Err();
    EXPECT_NE(err.find(tc.message), std::string::npos) << err;
    EXPECT_NE(err.find("Usage: ostrel"), std::string::npos) << err;
    // Usage errors belong on the standard error alone; a script that reads the standard output
    // gets nothing.
    EXPECT_EQ(child.Out(), "");
  }
}

TEST(OstrelProgram, ListensRelaysAndStopsCleanlyOnEachSignal) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    TLoopbackPeer target(PageTarget("relayed body"));
    const std::int32_t port = FreeLoopbackPort();
    TChild child(Ostrel({"--headless", "--port", std::to_string(port), "--target-host", "127.0.0.1",
                         "--target-port", std::to_string(target.Port()), "--user-agent",
                         "Headless-Agent/1"}),
                 HeadlessEnvironment());
    // Reading this line also synchronises the test: the request is sent only after the relay says
    // it listens.
    const std::string line = child.ReadLine(20000);
    EXPECT_NE(line.find("listening"), std::string::npos) << line << child.Err();
    EXPECT_NE(line.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << line;

    std::string reply = LoopbackRequest(
        port, "GET /a/b?c=d HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    // "relayed body" has 12 characters, so this compares exactly the end of the reply.
    EXPECT_EQ(reply.substr(reply.size() - 12), "relayed body");
    EXPECT_EQ(target.Received().rfind("GET /a/b?c=d HTTP/1.1\r\n", 0), 0u) << target.Received();
    EXPECT_NE(target.Received().find("User-Agent: Headless-Agent/1\r\n"), std::string::npos);

    auto sent = TClock::now();
    child.Signal(signal);
    EXPECT_EQ(child.Wait(5000), 0) << child.Err();
    // Wait allows 5 s so that a slow stop is still seen as an exit with its status, while this
    // check separately demands less than 2 s.
    EXPECT_LT(TClock::now() - sent, std::chrono::milliseconds(2000));
    // The port is free again.
    EXPECT_EQ(LoopbackRequest(port, "GET / HTTP/1.0\r\n\r\n"), "");
  }
}

// Waits (at most 10 s) until something listens on 127.0.0.1:APort.
bool WaitUntilListening(std::int32_t APort) {
  return Eventually([APort] { return PortAccepts(APort); }, std::chrono::seconds(10));
}

// Nobody reads the standard output (it is closed, or a pipe whose reader has gone): the line
// that says the relay listens cannot be written, and the relay serves all the same, until
// SIGHUP (the terminal went away) stops it as cleanly as SIGTERM does.
TEST(OstrelProgram, RelaysWithoutAReaderOfItsOutputAndStopsCleanlyOnSIGHUP) {
  // Closed takes the descriptor away in the child. ReaderGone leaves it open but makes a write
  // raise SIGPIPE, whose default action would kill the relay. Read is the ordinary case for
  // comparison.
  enum class TOutput { Closed, ReaderGone, Read };
  for (const TOutput output : {TOutput::Closed, TOutput::ReaderGone, TOutput::Read}) {
    SCOPED_TRACE(output == TOutput::Closed       ? "closed"
                 : output == TOutput::ReaderGone ? "reader gone"
                                                 : "read");
    TLoopbackPeer target(PageTarget("relayed body"));
    const std::int32_t port = FreeLoopbackPort();
    std::function<void()> inChild;
    if (output == TOutput::Closed) {
      inChild = [] { ::close(STDOUT_FILENO); };
    }
    TChild child(Ostrel({"--headless", "--port", std::to_string(port), "--target-host", "127.0.0.1",
                         "--target-port", std::to_string(target.Port())}),
                 HeadlessEnvironment(), inChild);
    if (output == TOutput::ReaderGone) {
      child.CloseOutput();
    }
    // The port is probed instead of waiting for the listening line, which two of the three cases
    // cannot deliver.
    ASSERT_TRUE(WaitUntilListening(port)) << child.Err();
    const std::string reply = LoopbackRequest(
        port, "GET /a HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply << child.Err();
    EXPECT_NE(reply.find("relayed body"), std::string::npos) << reply;

    const auto sent = TClock::now();
    child.Signal(SIGHUP);
    EXPECT_EQ(child.Wait(5000), 0) << child.Err();
    EXPECT_LT(TClock::now() - sent, std::chrono::milliseconds(2000));
    EXPECT_EQ(LoopbackRequest(port, "GET / HTTP/1.0\r\n\r\n"), "");
    if (output == TOutput::Read) {
      // Out does not read by itself; the text is there because Wait has drained the pipe.
      EXPECT_NE(child.Out().find("listening"), std::string::npos) << child.Out();
    }
  }
}

// After the listening line, one line per request in the documented format (the path without
// its query), and none with --quiet; SIGUSR1 gives a new identity: its own line, and the
// target sees the next request without the cookie and on a new connection.
TEST(OstrelProgram, PrintsOneLinePerRequestAndTakesSIGUSR1AsANewIdentity) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "--quiet" : "rows");
    // Each reply carries its index, which shows which request it answers, and sets a cookie, so
    // that a second request under the old identity would have one to send back.
    TScriptedTarget target([](const std::string&, int AIndex) {
      const std::string body = "page " + std::to_string(AIndex);
      return TTargetReply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nSet-Cookie: sid=jar-secret; Path=/\r\n\r\n" + body};
    });
    const std::int32_t port = FreeLoopbackPort();
    std::vector<std::string> args{
        "--headless", "--port",        std::to_string(port),          "--target-host",
        "127.0.0.1",  "--target-port", std::to_string(target.Port()), "--clients",
        "1"};
    if (quiet) {
      args.emplace_back("--quiet");
    }
    TChild child(Ostrel(args), HeadlessEnvironment());
    const std::string listening = child.ReadLine(20000);
    EXPECT_EQ(listening, "ostrel: listening on 127.0.0.1:" + std::to_string(port)) << child.Err();

    const std::string first =
        LoopbackRequest(port, "GET /a/page.html?token=query-secret HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(port) + "\r\n\r\n");
    EXPECT_NE(first.find("page 0"), std::string::npos) << first;
    child.Signal(SIGUSR1);
    if (!quiet) {
      // The 6 is the length of the body "page 0", and the path must appear without
      // "?token=query-secret". regex_match covers the whole line, so extra text at either end
      // fails too.
      const std::regex request(
          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1 GET /a/page\.html relayed 200 6 \d+ -)");
      const std::string row = child.ReadLine(5000);
      EXPECT_TRUE(std::regex_match(row, request)) << row;
      // Waiting for this line ensures that the new identity is in place before the second request
      // goes out.
      const std::string identity = child.ReadLine(5000);
      EXPECT_NE(identity.find(" - - - identity - - - "), std::string::npos) << identity;
    } else {
      // The signal is taken before the next request, whose line would say so.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const std::string second = LoopbackRequest(
        port, "GET /b HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_NE(second.find("page 1"), std::string::npos) << second;
    if (!quiet) {
      EXPECT_NE(child.ReadLine(5000).find(" GET /b relayed 200 "), std::string::npos);
    }
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(5000), 0) << child.Err();
    if (quiet) {
      EXPECT_EQ(child.Out(), "") << "nothing after the listening line";
    } else {
      // The query's token and the cookie's value both contain "secret", so one search looks for
      // either in the output that is left.
      EXPECT_EQ(child.Out().find("secret"), std::string::npos) << child.Out();
    }

    const auto requests = target.Requests();
    const auto connections = target.RequestConnections();
    // An assertion rather than an expectation, because the lines below index the second element.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].find("Cookie:"), std::string::npos) << requests[1];
    EXPECT_NE(connections[1], connections[0]);
  }
}

// A reader of the output that stops reading never holds the relay up: 5,000 requests are
// served promptly while the pipe stays full, the rows that found no room are dropped and
// counted, and once the reader reads again it gets the rows that waited and then one line with
// the number dropped, so that every request is a line or counted. A stop while the reader is
// stuck still ends the program at once and cleanly.
TEST(OstrelProgram, AnOutputThatIsNotReadNeverHoldsTheRelayUp) {
  constexpr int kRequests = 5000;
  constexpr int kBrowsers = 4;
  for (const bool readAgain : {true, false}) {
    SCOPED_TRACE(readAgain ? "the reader reads again" : "the reader stays stuck");
    TScriptedTarget target(
        [](const std::string&, int) {
          return TTargetReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
        },
        /*AConcurrent=*/true);
    const std::int32_t port = FreeLoopbackPort();
    TChild child(Ostrel({"--headless", "--port", std::to_string(port), "--target-host", "127.0.0.1",
                         "--target-port", std::to_string(target.Port()), "--clients",
                         std::to_string(kBrowsers)}),
                 HeadlessEnvironment());
    ASSERT_NE(child.ReadLine(20000).find("listening"), std::string::npos) << child.Err();

    // From now on nobody reads the output until the requests are done.
    std::atomic<int> served{0};
    std::atomic<std::int64_t> slowestMs{0};
    const auto start = TClock::now();
    std::vector<std::thread> browsers;
    browsers.reserve(kBrowsers);
    for (int b = 0; b < kBrowsers; ++b) {
      browsers.emplace_back([&, b] {
        for (int i = b; i < kRequests; i += kBrowsers) {
          const auto sent = TClock::now();
          const std::string reply = LoopbackRequest(
              port, "GET /r" + std::to_string(i) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
          const auto ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - sent).count();
          std::int64_t slowest = slowestMs.load();
          while (ms > slowest && !slowestMs.compare_exchange_weak(slowest, ms)) {
          }
          if (reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) {
            ++served;
          }
        }
      });
    }
    for (std::thread& browser : browsers) {
      browser.join();
    }
    EXPECT_EQ(served.load(), kRequests);
    EXPECT_LT(slowestMs.load(), 2000) << "the slowest request, in ms";
    EXPECT_LT(TClock::now() - start, std::chrono::seconds(60));

    if (readAgain) {
      const std::regex dropped(R"(\S+Z - - - log - - - (\d+) rows dropped)");
      const std::regex request(R"(\S+Z 127\.0\.0\.1 GET /r\d+ relayed 200 2 \d+ -)");
      int requestLines = 0;
      long droppedRows = -1;
      for (int i = 0; i <= kRequests && droppedRows < 0; ++i) {
        const std::string line = child.ReadLine(5000);
        if (line.empty()) {
          break;
        }
        std::smatch match;
        if (std::regex_match(line, match, dropped)) {
          droppedRows = std::stol(match[1]);
        } else {
          EXPECT_TRUE(std::regex_match(line, request)) << line;
          ++requestLines;
        }
      }
      EXPECT_GT(droppedRows, 0) << requestLines << " request lines before it";
      EXPECT_EQ(requestLines + droppedRows, kRequests);
    }
    const auto stopped = TClock::now();
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(5000, /*AReadOutput=*/readAgain), 0) << child.Err();
    EXPECT_LT(TClock::now() - stopped, std::chrono::milliseconds(2000));
    EXPECT_EQ(child.Err().find("Terminate Thread Timeout"), std::string::npos) << child.Err();
  }
}

// --max-request-body caps every method's body: at the cap a PUT is relayed, one byte over it
// the browser gets 413 and the log a row that says why.
TEST(OstrelProgram, TheCommandLineSetsTheCapOfARequestBody) {
  TScriptedTarget target([](const std::string&, int) {
    return TTargetReply{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstored"};
  });
  const std::int32_t port = FreeLoopbackPort();
  TChild child(Ostrel({"--headless", "--port", std::to_string(port), "--target-host", "127.0.0.1",
                       "--target-port", std::to_string(target.Port()), "--max-request-body", "10"}),
               HeadlessEnvironment());
  ASSERT_NE(child.ReadLine(20000).find("listening"), std::string::npos) << child.Err();
  const auto put = [port](const std::string& ABody) {
    return LoopbackRequest(port, "PUT /f HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                     "\r\nContent-Length: " + std::to_string(ABody.size()) +
                                     "\r\n\r\n" + ABody);
  };
  EXPECT_EQ(put(std::string(10, 'a')).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(put(std::string(11, 'b')).rfind("HTTP/1.1 413 ", 0), 0u);
  EXPECT_NE(child.ReadLine(5000).find(" PUT /f relayed 200 "), std::string::npos);
  // The refusal's row names the request's method and path and the bytes of its page.
  const std::string refused = child.ReadLine(5000);
  EXPECT_NE(refused.find(" PUT /f refused 413 "), std::string::npos) << refused;
  EXPECT_NE(refused.find("the request body is too large"), std::string::npos) << refused;
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(5000), 0) << child.Err();
  EXPECT_EQ(target.Bodies(), (std::vector<std::string>{std::string(10, 'a')}));
}

// A port below 1024 that the system refuses to a user without administrator rights: the
// system's own text for the error, and the way out. The test drops its rights in the child
// when it has them.
TEST(OstrelProgram, ALowPortRefusedForWantOfRightsNamesTheWayOut) {
  // The value stays 1024 when the file cannot be opened, as extraction from a failed stream leaves
  // the variable untouched.
  int unprivilegedStart = 1024;
  std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> unprivilegedStart;
  if (unprivilegedStart <= 1) {
    GTEST_SKIP() << "this system lets every user listen on every port";
  }
  // Picks a port under the limit: 1024 gives 999, and 80 gives 79. A limit of 1 would give port 0,
  // which the skip above rules out.
  const std::int32_t port = unprivilegedStart > 1000 ? 999 : unprivilegedStart - 1;
  TChild child(Ostrel({"--headless", "--port", std::to_string(port)}), HeadlessEnvironment(), [] {
    // The group goes first, because after setuid the process may no longer change it. A failed
    // drop exits with 126, which cannot be mistaken for the expected 3.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(126);
    }
  });
  EXPECT_EQ(child.Wait(15000), 3) << child.Err();
  EXPECT_NE(child.Err().find("ostrel: Error in netHTTPServer1.Active: Permission denied. Ports "
                             "below 1024 need administrator rights on this system; choose a "
                             "port from 1024 up, such as 8888."),
            std::string::npos)
      << child.Err();
  EXPECT_EQ(child.Err().find("Unknown error"), std::string::npos) << child.Err();
}

TEST(OstrelProgram, PortInUseGivesStatus3AndTheErrorText) {
  auto holder = std::make_unique<TLoopbackSocket>(1);  // the port in use
  const std::int32_t port = holder->Port();
  ASSERT_NE(port, 0);

  TChild child(Ostrel({"--headless", "--port", std::to_string(port)}), HeadlessEnvironment());
  EXPECT_EQ(child.Wait(15000), 3);
  holder.reset();
  EXPECT_NE(child.Err().find("Error in netHTTPServer1.Active: Port " + std::to_string(port) +
                             " is already in use; choose another local port, such as " +
                             std::to_string(port + 1) + ". (" + SysErrorMessage(EADDRINUSE) + ")"),
            std::string::npos)
      << child.Err();
  EXPECT_EQ(child.Out().find("listening"), std::string::npos);
}

TEST(OstrelProgram, WithoutADisplayTheWindowModeRunsHeadless) {
  const std::int32_t port = FreeLoopbackPort();
  // No --headless here: the missing display variables alone must lead to the same behaviour. No
  // target host is given either, and the reply is a page that quotes the request line.
  TChild child(Ostrel({"--port", std::to_string(port), "--info"}), HeadlessEnvironment());
  const std::string line = child.ReadLine(20000);
  EXPECT_NE(line.find("listening"), std::string::npos) << line << child.Err();
  EXPECT_NE(child.Err().find("no display"), std::string::npos) << child.Err();
  std::string page = LoopbackRequest(
      port, "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_NE(page.find("RawHTTPCommand: \"<code>GET /x HTTP/1.1</code>"), std::string::npos) << page;
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(5000), 0);
}

// A settings file read with --config: its values serve unless the command line gives its
// own, and a bad line stops the program with a usage error that names the file's line.
TEST(OstrelProgram, ASettingsFileGivesTheValuesTheCommandLineLeavesOut) {
  TTempDir dir;
  const std::int32_t port = FreeLoopbackPort();
  const std::string file =
      dir.WriteFile("ostrel.conf", "# the relay's settings\nport = " + std::to_string(port) +
                                       "\ninfo = true\nuser-agent = Agent from the file (x=1)\n"
                                       "target-host = file.test\nheadless =\n");
  TChild child(Ostrel({"--config", file, "--target-host", "line.test"}), HeadlessEnvironment());
  const std::string line = child.ReadLine(20000);
  EXPECT_NE(line.find("listening on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << line << child.Err();
  const std::string page = LoopbackRequest(
      port, "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_NE(page.find("UserAgent: Agent from the file (x=1)<br>"), std::string::npos) << page;
  EXPECT_NE(page.find("<i>Target</i>: \"<code>http://line.test</code>\""), std::string::npos)
      << page;
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(5000), 0);

  const std::string bad = dir.WriteFile("bad.conf", "port = 8080\n\nfrobnicate = 1\n");
  TChild refused(Ostrel({"--headless", "--config", bad}), HeadlessEnvironment());
  EXPECT_EQ(refused.Wait(10000), 2);
  EXPECT_NE(refused.Err().find(bad + ":3: 'frobnicate' is no setting of the program"),
            std::string::npos)
      << refused.Err();
}

#ifdef OSTREL_WITH_WINDOW
// The signals that process APid catches (the SigCgt mask of /proc/PID/status), or 0.
unsigned long long CaughtSignals(pid_t APid) {
  std::ifstream status("/proc/" + std::to_string(APid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      return std::stoull(line.substr(7), nullptr, 16);
    }
  }
  return 0;
}

// The window stops on the signals that stop the headless relay, as cleanly: exit 0.
TEST(OstrelProgram, TheWindowStopsCleanlyOnEachStopSignal) {
#if defined(OSTREL_SANITIZE_THREAD)
  // The window's toolkit starts threads of its own (its thread pool, its image work), whose
  // hand-offs inside the uninstrumented toolkit ThreadSanitizer cannot see: the program it
  // builds reports them and exits with its own status. The other builds run the test whole.
  GTEST_SKIP() << "the toolkit's own threads are invisible to ThreadSanitizer";
#endif
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    // A display is named, but the offscreen platform chosen: the window runs without one.
    TChild child(Ostrel({"--port", std::to_string(FreeLoopbackPort())}),
                 Environment({"WAYLAND_DISPLAY", "OSTREL_SOCKS_PASSWORD"},
                             {"DISPLAY=:ostrel-test", "QT_QPA_PLATFORM=offscreen"}));
    // Sent before the program catches it, the signal would end the process by itself; a
    // program that never catches it ends by it all the same, and fails below.
    const unsigned long long stops =
        (1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1)) | (1ULL << (SIGHUP - 1));
    EXPECT_TRUE(Eventually([&] { return (CaughtSignals(child.Pid()) & stops) == stops; },
                           std::chrono::seconds(10)))
        << child.Err();
    // Once while the window starts, once when its event loop runs.
    if (signal == SIGINT) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const auto sent = TClock::now();
    child.Signal(signal);
    EXPECT_EQ(child.Wait(5000), 0) << child.Err();
    EXPECT_LT(TClock::now() - sent, std::chrono::milliseconds(3000));
    EXPECT_EQ(child.Err().find("headless"), std::string::npos) << child.Err();
  }
}
#endif

TEST(OstrelProgram, RelaysThroughASocks5ProxyWithThePasswordFromTheEnvironment) {
  TLoopbackPeer target(PageTarget("via socks"));
  const std::int32_t proxyPort = FreeLoopbackPort();
  // The proxy demands the user and password that the child gets by two routes, the name on the
  // command line and the password in the environment; the body arrives only if both reach the
  // proxy correctly.
  TExternalServer proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxyPort), "-u",
                         "alice", "-P", "s3cret"},
                        proxyPort);
  ASSERT_TRUE(proxy.Started());
  const std::int32_t port = FreeLoopbackPort();
  TChild child(
      Ostrel({"--headless", "--port", std::to_string(port), "--target-host", "127.0.0.1",
              "--target-port", std::to_string(target.Port()), "--socks", "5", "--socks-host",
              "127.0.0.1", "--socks-port", std::to_string(proxyPort), "--socks-user", "alice"}),
      HeadlessEnvironment({"OSTREL_SOCKS_PASSWORD=s3cret"}));
  ASSERT_NE(child.ReadLine(20000).find("listening"), std::string::npos) << child.Err();
  std::string reply = LoopbackRequest(
      port, "GET /p HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_EQ(reply.substr(reply.size() - 9), "via socks") << reply;
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(5000), 0);
}

TEST(OstrelProgram, RelaysAnHttpsTargetTrustingCaFileOrSslCertFile) {
  TSecureNginx site;
  ASSERT_TRUE(site.Started());
  site.Dir().WriteFile("www/page.html", "secure page");
  const std::string authorities = site.Authorities();
  struct TCase {
    const char* Name;
    std::vector<std::string> Extra;
    std::vector<std::string> Environment;
    std::string Body;  // what the page ends with
    const char* StatusLine;
  };
  // The first two cases name the site's authorities by option and by variable. The third names
  // none, so the certificate cannot be verified and the relay must answer 502 with the reason
  // instead of passing the page on.
  const TCase cases[] = {
      {"--ca-file", {"--ca-file", authorities}, {}, "secure page", "HTTP/1.1 200 OK\r\n"},
      {"SSL_CERT_FILE", {}, {"SSL_CERT_FILE=" + authorities}, "secure page", "HTTP/1.1 200 OK\r\n"},
      {"the system's authorities",
       {},
       {},
       "unable to get local issuer certificate",
       "HTTP/1.1 502 Bad Gateway\r\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::int32_t port = FreeLoopbackPort();
    std::vector<std::string> args = {"--headless",
                                     "--port",
                                     std::to_string(port),
                                     "--target-host",
                                     "https://localhost",
                                     "--target-port",
                                     std::to_string(site.SecurePort())};
    args.insert(args.end(), c.Extra.begin(), c.Extra.end());
    TChild child(Ostrel(args), HeadlessEnvironment(c.Environment));
    ASSERT_NE(child.ReadLine(20000).find("listening"), std::string::npos) << child.Err();
    const std::string reply = LoopbackRequest(
        port, "GET /page.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(reply.rfind(c.StatusLine, 0), 0u) << reply;
    EXPECT_NE(reply.find(c.Body), std::string::npos) << reply;
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(5000), 0);
  }

  // An authorities file that cannot be read stops the program before it listens.
  TChild missing(
      Ostrel({"--headless", "--port", std::to_string(FreeLoopbackPort()), "--target-host",
              "https://localhost", "--ca-file", site.Dir().Path() + "/missing.pem"}),
      HeadlessEnvironment());
  // Status 1 sets this apart from a usage error, which gives 2, and from a port that cannot be
  // opened, which gives 3.
  EXPECT_EQ(missing.Wait(10000), 1);
  EXPECT_NE(missing.Err().find("The trusted authorities file \"" + site.Dir().Path() +
                               "/missing.pem\" cannot be read: No such file or directory"),
            std::string::npos)
      << missing.Err();
}

// The peak resident memory of process APid in KiB (VmHWM), or -1 when it cannot be read.
std::int64_t PeakResidentKiB(pid_t APid) {
  std::ifstream status("/proc/" + std::to_string(APid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stoll(line.substr(6));
    }
  }
  return -1;
}

// A browser's GET of APath from 127.0.0.1:APort: the reply's status line, with the bytes of
// the whole reply counted in VBytes (not kept); "" when the reply did not end with the close
// within ATimeoutMs.
std::string CountingGet(std::int32_t APort, const std::string& APath, std::int64_t& VBytes,
                        int ATimeoutMs) {
  VBytes = 0;
  const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(APort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET " + APath +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(APort) +
                              "\r\nConnection: close\r\n\r\n";
  if (handle < 0 || ::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(handle, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    if (handle >= 0) {
      ::close(handle);
    }
    return "";
  }
  const auto deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  std::string head;
  bool closed = false;
  std::vector<char> buffer(1 << 16);
  while (!closed && TClock::now() < deadline) {
    pollfd wait{handle, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) {
      continue;
    }
    const ssize_t got = ::recv(handle, buffer.data(), buffer.size(), 0);
    if (got <= 0) {
      closed = true;
      break;
    }
    if (head.size() < 256) {
      head.append(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(got), 256));
    }
    VBytes += got;
  }
  ::close(handle);
  return closed ? head.substr(0, head.find("\r\n")) : "";
}

// A target's answer with AStatusLine and a counted body of 64 MiB costs the relay no more
// memory than the same body as a 200 does, although the one is passed on and the other
// dropped: neither is ever held whole. Each body runs through a fresh process, whose peak
// resident memory is read once the browser has the whole reply.
TEST(OstrelProgram, ALargeErrorBodyTakesNoMoreMemoryThanTheSameBodyAsA200) {
  constexpr std::int64_t kBodyBytes = std::int64_t{64} << 20;
  constexpr std::int64_t kAllowanceKiB = std::int64_t{8} * 1024;
  struct TRun {
    std::string StatusLine;
    std::int64_t Bytes = 0;
    std::int64_t PeakKiB = -1;
  };
  const auto run = [&](const std::string& AStatus) {
    TRun result;
    TLoopbackPeer target([&](TLoopbackPeer::TSession& ASession) {
      ASession.ReceiveUntil("\r\n\r\n");
      const std::string piece(std::size_t{1} << 20, 'x');
      if (!ASession.TrySend("HTTP/1.1 " + AStatus +
                            "\r\nContent-Type: text/plain\r\n"
                            "Content-Length: " +
                            std::to_string(kBodyBytes) + "\r\n\r\n")) {
        return;
      }
      // The relay may close before the end: a body that it does not pass on stays unread.
      for (std::int64_t sent = 0; sent < kBodyBytes && ASession.TrySend(piece);) {
        sent += static_cast<std::int64_t>(piece.size());
      }
    });
    const std::int32_t port = FreeLoopbackPort();
    TChild child(Ostrel({"--headless", "--port", std::to_string(port), "--target-host", "127.0.0.1",
                         "--target-port", std::to_string(target.Port()), "--quiet"}),
                 HeadlessEnvironment());
    EXPECT_NE(child.ReadLine(20000).find("listening"), std::string::npos) << child.Err();
    result.StatusLine = CountingGet(port, "/big", result.Bytes, 10000);
    result.PeakKiB = PeakResidentKiB(child.Pid());
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(5000), 0) << child.Err();
    return result;
  };
  const TRun success = run("200 OK");
  const TRun missing = run("404 Not Found");
  EXPECT_EQ(success.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_GT(success.Bytes, kBodyBytes);
  EXPECT_EQ(missing.StatusLine, "HTTP/1.1 404 Not Found");
  EXPECT_GT(missing.Bytes, kBodyBytes);  // the site's own 404 page, streamed as a 200's
  ASSERT_GT(success.PeakKiB, 0);
  ASSERT_GT(missing.PeakKiB, 0);
  EXPECT_LE(missing.PeakKiB, success.PeakKiB + kAllowanceKiB)
      << "peak resident memory: " << missing.PeakKiB << " KiB for the 404, " << success.PeakKiB
      << " KiB for the 200";
  RecordProperty("PeakKiB200", std::to_string(success.PeakKiB));
  RecordProperty("PeakKiB404", std::to_string(missing.PeakKiB));
}

TEST(OstrelProgram, DesktopEntryIsValid) {
  const std::string validator = FindProgram("desktop-file-validate");
  ASSERT_FALSE(validator.empty()) << "desktop-file-validate is missing (desktop-file-utils)";
  // FindProgram supplies the path that execve needs, and the environment is passed on unchanged.
  TChild child({validator, OSTREL_DESKTOP_ENTRY}, Environment({}, {}));
  EXPECT_EQ(child.Wait(20000), 0) << child.Out() << child.Err();
  // A status of 0 is not enough: a warning that leaves the status at 0 fails the test through this
  // check.
  EXPECT_EQ(child.Out() + child.Err(), "");
}

}  // namespace
