/*
 * Runs real SOCKS servers as child processes on loopback and builds clients that go through them.
 * A server's constructor finds its program and hands StartOnFreePort a callback that makes the
 * arguments for a given port; that starts a TServerProcess and waits until the port accepts. Each
 * process leads its own process group, so its destructor can stop and reap the helpers along with
 * it. A missing program or a failed start becomes a test failure, the latter with the server's
 * output.
 */
#include "tests/support/SocksServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "tests/support/LoopbackSockets.h"

namespace {

// A file that cannot be opened gives an empty text, so a failure message can still be built when
// no log was written.
std::string Contents(const std::string& AFileName) {
  std::ifstream in(AFileName);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TServerProcess

TServerProcess::TServerProcess(const std::vector<std::string>& AArgs, const std::string& ALogFile) {
  // Helper processes whose parent ends become ours, so that we can reap them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Built before the fork, as allocating memory in the child could deadlock on a lock another
  // thread held. The pointers refer to the strings in AArgs, which outlive the exec, and the list
  // must end with a null.
  std::vector<char*> argv;
  argv.reserve(AArgs.size() + 1);
  for (const std::string& arg : AArgs) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  FPid = ::fork();
  if (FPid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setpgid(0, 0);
    // Appending keeps what an earlier start attempt wrote to the same file.
    const int log = ::open(ALogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (FPid > 0) {
    ::setpgid(FPid, FPid);  // also here, so the group exists whoever runs first
  }
}

TServerProcess::~TServerProcess() {
  // After a failed fork FPid is -1, and the negated value below would then address process 1
  // instead of a group.
  if (FPid <= 0) {
    return;
  }
  ::kill(-FPid, SIGTERM);
  // Reap the whole group (helpers come to us as their subreaper), for up to 2 s.
  bool running = ReapGroup();
  for (int i = 0; i < 100 && running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running = ReapGroup();
  }
  if (running) {
    ::kill(-FPid, SIGKILL);
    // Blocks for one process of the group at a time until waitpid fails because none is left; an
    // interrupted wait is repeated.
    while (::waitpid(-FPid, nullptr, 0) > 0 || errno == EINTR) {
    }
  }
}

bool TServerProcess::WaitListening(std::int32_t APort) {
  // At most 250 rounds with 20 ms pauses, about 5 s plus the time of the probes; the loop ends
  // early once the process is no longer running.
  for (int i = 0; i < 250 && Running(); ++i) {
    if (PortAccepts(APort)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool TServerProcess::Reaped() {
  // A child can be reaped only once, and a later waitpid for it would fail, so the success is
  // remembered in FReaped.
  if (!FReaped && ::waitpid(FPid, nullptr, WNOHANG) == FPid) {
    FReaped = true;
  }
  return FReaped;
}

bool TServerProcess::ReapGroup() {
  for (;;) {
    // Takes every process that has already ended, without blocking. 0 means that some of the group
    // still run, so the result is true while there is something to wait for.
    const pid_t pid = ::waitpid(-FPid, nullptr, WNOHANG);
    if (pid > 0) {
      continue;
    }
    return pid == 0;  // -1: no process of the group is left
  }
}

// ---------------------------------------------------------------------------------------
// TSocksServer

void TSocksServer::StartOnFreePort(
    const std::function<std::vector<std::string>(std::int32_t)>& AArguments,
    const std::string& AOutput) {
  // Another program may take the free port before the server binds it, so each attempt picks a new
  // port and asks AArguments again for the matching arguments.
  for (int attempt = 0; attempt < 3 && !FUp; ++attempt) {
    FPort = FreeLoopbackPort();
    FProcess = std::make_unique<TServerProcess>(AArguments(FPort), AOutput);
    FUp = FProcess->WaitListening(FPort);
  }
}

// ---------------------------------------------------------------------------------------
// TMicrosocks

TMicrosocks::TMicrosocks(const std::string& AUser, const std::string& APassword) {
  const std::string program = FindProgram("microsocks");
  if (program.empty()) {
    ADD_FAILURE() << "microsocks is not installed: it comes with the Debian package "
                     "microsocks (scripts/install-deps installs it)";
    return;
  }
  const std::string log = FFolder.Path() + "/microsocks.log";
  StartOnFreePort(
      [&](std::int32_t APort) {
        std::vector<std::string> args = {program, "-i", "127.0.0.1", "-p", std::to_string(APort)};
        // An empty user name starts the server without a login, and APassword is then ignored.
        if (!AUser.empty()) {
          args.insert(args.end(), {"-u", AUser, "-P", APassword});
        }
        return args;
      },
      log);
  if (!Up()) {
    ADD_FAILURE() << "microsocks did not start: " << Contents(log);
  }
}

// ---------------------------------------------------------------------------------------
// TDanted

TDanted::TDanted() {
  const std::string program = FindProgram("danted");
  if (program.empty()) {
    ADD_FAILURE() << "danted is not installed: it comes with the Debian package "
                     "dante-server (scripts/install-deps installs it)";
    return;
  }
  const std::string config = FFolder.Path() + "/danted.conf";
  const std::string log = FFolder.Path() + "/danted.log";
  const std::string output = FFolder.Path() + "/danted.out";
  const std::string pidFile = FFolder.Path() + "/danted.pid";
  StartOnFreePort(
      [&](std::int32_t APort) {
        // Written anew for each attempt, since the port is part of it. The stream closes when the
        // lambda returns, so the file is complete before the server is started.
        std::ofstream out(config, std::ios::trunc);
        out << "logoutput: " << log << "\n"
            << "internal: 127.0.0.1 port = " << APort << "\n"
            << "external: 127.0.0.1\n"
            << "clientmethod: none\n"
            << "socksmethod: none\n";
        if (::geteuid() == 0) {
          // Started as root, it gives up its privileges for the work it does.
          out << "user.privileged: root\n"
              << "user.unprivileged: nobody\n";
        }
        // Accepts clients from loopback addresses only, and lets them do nothing but TCP connects
        // to loopback targets.
        out << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
            << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n"
            << "  command: connect\n  protocol: tcp\n}\n";
        return std::vector<std::string>{program, "-f", config, "-N", "1", "-p", pidFile};
      },
      output);
  if (!Up()) {
    // Shows both what the process wrote to its standard streams and the log file named in the
    // configuration, as the reason may be in either.
    ADD_FAILURE() << "danted did not start: " << Contents(output) << Contents(log);
  }
}

// ---------------------------------------------------------------------------------------
// The client side

TSocksRoute::TSocksRoute(TSocksVersion AVersion, TSocksAuthentication AAuthentication,
                         std::string AUsername, std::string APassword)
    : Version(AVersion),
      Authentication(AAuthentication),
      Username(std::move(AUsername)),
      Password(std::move(APassword)) {}

std::string Bytes(std::initializer_list<int> AValues) {
  std::string result;
  for (const int value : AValues) {
    // Appending single characters keeps zero bytes, at which a string made from a C literal would
    // end.
    result += static_cast<char>(value);
  }
  return result;
}

std::string PortBytes(std::int32_t APort) {
  // High byte first, the network order: port 1080 is 0x0438 and gives the bytes 04 38.
  return Bytes({(APort >> 8) & 0xFF, APort & 0xFF});
}

// Sets up the client without connecting it. AHost and APort name the final target, while the
// proxy's address goes into the SOCKS settings. VHandler stays the caller's and must live as long
// as the client uses it.
std::unique_ptr<TNetTCPClient> ClientThroughSocks(std::int32_t AProxyPort,
                                                  const TSocksRoute& ARoute,
                                                  const std::string& AHost, std::int32_t APort,
                                                  TNetIOHandlerSocket& VHandler,
                                                  std::int32_t AReadTimeout) {
  TNetSocksInfo settings;
  settings.Version = ARoute.Version;
  settings.Authentication = ARoute.Authentication;
  settings.Username = ARoute.Username;
  settings.Password = ARoute.Password;
  settings.Host = "127.0.0.1";
  settings.Port = AProxyPort;
  VHandler.SetSocksInfo(&settings);  // copied: the object has no owner
  auto client = std::make_unique<TNetTCPClient>();
  client->SetIOHandler(&VHandler);
  client->SetHost(AHost);
  client->SetPort(APort);
  client->ReadTimeout = AReadTimeout;
  return client;
}
