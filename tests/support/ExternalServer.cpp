/*
 * Starts real server programs for tests and gives them ports, scratch folders and configurations.
 * The nginx wrapper takes a port, writes its configuration into a temporary folder and hands the
 * command line to the process wrapper, which finds the program, forks, and polls the port until it
 * accepts. Problems on the way are recorded as non-fatal test failures, so a test must ask
 * Started() before it relies on the server. The set of ports already handed out is shared by the
 * whole process and guarded by a mutex.
 */
#include "tests/support/ExternalServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/LoopbackSockets.h"

namespace {

using TClock = std::chrono::steady_clock;

std::string ReadWholeFile(const std::string& AFileName) {
  std::ifstream in(AFileName, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

namespace {

// The system's pick for a port-0 bind on 127.0.0.1, released again; 0 on failure.
// The first port of the range the system takes the local ports of outgoing connections
// (and of binds to port 0) from.
std::int32_t FirstEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  std::int32_t first = 0;
  // A first port of 10000 or less would leave PickLoopbackPort an empty range, which
  // uniform_int_distribution does not allow, so it is treated like an unreadable file. The
  // smallest accepted value, 10001, still leaves the one port 10000.
  if (!(range >> first) || first <= 10000) {
    return 32768;
  }
  return first;
}

// Whether APort can be bound on the loopback address now.
bool Bindable(std::int32_t APort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(APort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No SO_REUSEADDR is set, so a port with a listener on it fails here. The probe socket is closed
  // again, so the answer holds only for this moment and reserves nothing.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return bound;
}

// A port below the system's range of local ports: one that the system picks for a binding
// to port 0 could meanwhile become the local port of some test's outgoing connection, and a
// server of a test that then listens there fails to start. Tests run in parallel processes,
// so the start is random.
std::int32_t PickLoopbackPort() {
  // The generator has no lock of its own; its one caller, FreeLoopbackPort, holds a mutex during
  // the call.
  static std::mt19937 random(std::random_device{}());
  // With the fallback of 32768 the picks run from 10000 to 32767, both included.
  const std::int32_t last = FirstEphemeralPort() - 1;
  std::uniform_int_distribution<std::int32_t> pick(10000, last);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const std::int32_t port = pick(random);
    if (Bindable(port)) {
      return port;
    }
  }
  return 0;
}

}  // namespace

std::int32_t FreeLoopbackPort() {
  static std::mutex lock;
  static std::set<std::int32_t> given;  // guarded by lock
  std::scoped_lock guard(lock);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::int32_t port = PickLoopbackPort();
    // insert().second is false for a port given before, and then another is drawn. Ports are not
    // taken out of the set when their server stops, so a long test process does not see one twice.
    if (port != 0 && given.insert(port).second) {
      return port;
    }
  }
  return 0;
}

std::string FindProgram(const std::string& AName) {
  // A name with a slash is taken as a path and checked as it stands, without a search.
  if (AName.find('/') != std::string::npos) {
    return ::access(AName.c_str(), X_OK) == 0 ? AName : std::string();
  }
  // The system's packages first (what scripts/install-deps installs), then PATH.
  std::string path = "/usr/sbin:/usr/bin:/sbin:/bin";
  if (const char* env = std::getenv("PATH"); env != nullptr) {
    path += std::string(":") + env;
  }
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty PATH element, as in "/bin::/opt", traditionally means the current folder; it is
    // skipped here.
    if (folder.empty()) {
      continue;
    }
    std::string candidate = folder.append("/").append(AName);
    struct stat info {};
    // The regular-file test is needed because X_OK also succeeds on a folder that may be searched.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// TTempDir

TTempDir::TTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so pattern holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary folder";
  }
  FPath = pattern;
}

TTempDir::~TTempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(FPath, ignored);
}

std::string TTempDir::WriteFile(const std::string& ARelativeName,
                                const std::string& AContent) const {
  // ARelativeName must really be relative: joining an absolute path would discard FPath.
  const std::filesystem::path file = std::filesystem::path(FPath) / ARelativeName;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << AContent;
  // The stream is flushed and closed on return, so the caller can pass the file to another process
  // at once.
  return file.string();
}

// ---------------------------------------------------------------------------------------
// TExternalServer

TExternalServer::TExternalServer(std::vector<std::string> AArgv, std::int32_t APort,
                                 std::string ALogFile, int ATimeoutMs)
    : FPort(APort) {
  if (AArgv.empty()) {
    ADD_FAILURE() << "no program to start";
    return;
  }
  // The lookup happens before the fork, so a missing program is reported by the test process
  // itself.
  const std::string program = FindProgram(AArgv[0]);
  if (program.empty()) {
    ADD_FAILURE() << "the program \"" << AArgv[0]
                  << "\" is not installed; scripts/install-deps installs it";
    return;
  }
  // The process id and port keep the default logs of parallel test processes apart.
  if (ALogFile.empty()) {
    ALogFile = (std::filesystem::temp_directory_path() /
                ("ostrel-server-" + std::to_string(::getpid()) + "-" + std::to_string(APort)))
                   .string();
  }
  // The pointers refer into program and AArgv, which must stay unchanged until execv. The list is
  // built before the fork, so the child needs only plain system calls; it leaves with _exit so
  // that it does not run the test process's exit handlers.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (std::size_t i = 1; i < AArgv.size(); ++i) {
    argv.push_back(AArgv[i].data());
  }
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return;
  }
  if (pid == 0) {
    // The child: its own process group, output to the log, no input.
    ::setpgid(0, 0);
    const int log = ::open(ALogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_RDONLY);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    if (null >= 0) {
      ::dup2(null, 0);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  FPid = pid;
  const auto deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (TClock::now() < deadline) {
    if (PortAccepts(APort)) {
      FStarted = true;
      return;
    }
    int status = 0;
    // WNOHANG gives 0 while the server runs and its pid once it has exited. That ends the wait
    // early, and since the process is now reaped, FPid is cleared so that Stop() does not signal a
    // number the system may reuse.
    if (::waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << AArgv[0] << " did not start on port " << APort << ":\n"
                << ReadWholeFile(ALogFile);
  // After a time-out this ends the process that is still running; after an early exit FPid is -1
  // and it does nothing.
  Stop();
}

TExternalServer::~TExternalServer() {
  Stop();
}

void TExternalServer::Stop() {
  // kill() with 0 or -1 would signal a whole group or every process it may reach, so this guard
  // matters as well as making a second call harmless.
  if (FPid <= 0) {
    return;
  }
  ::kill(FPid, SIGTERM);
  const auto deadline = TClock::now() + std::chrono::seconds(3);
  int status = 0;
  while (TClock::now() < deadline) {
    if (::waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(FPid, SIGKILL);
  ::waitpid(FPid, &status, 0);
  FPid = -1;
}

// ---------------------------------------------------------------------------------------
// TNginxServer

std::string NginxConfig(const std::string& AFolder, const std::string& AHttpBlock,
                        const TNginxKeepAlive& AKeepAlive) {
  const std::string& d = AFolder;
  std::ostringstream config;
  // Without daemon and master process, the pid that was forked is the one that serves, so the
  // signals from Stop() reach it directly.
  config << "daemon off;\n"
         << "master_process off;\n"
         << "worker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log warn;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  client_body_temp_path " << d << "/body;\n"
         << "  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  keepalive_timeout " << AKeepAlive.Timeout << ";\n"
         << "  keepalive_requests " << AKeepAlive.Requests << ";\n"
         << "  default_type text/plain;\n"
         << AHttpBlock << "}\n";
  return config.str();
}

TNginxServer::TNginxServer(const TTempDir& ADir, const std::string& ARoot,
                           const std::string& AServerBlock)
    : FPort(FreeLoopbackPort()) {
  const std::string server = "  server {\n    listen 127.0.0.1:" + std::to_string(FPort) +
                             ";\n    root " + ARoot + ";\n" + AServerBlock + "\n  }\n";
  Start(ADir, server, {});
}

TNginxServer::TNginxServer(const TTempDir& ADir, std::int32_t APort, const std::string& AHttpBlock,
                           const TNginxKeepAlive& AKeepAlive)
    : FPort(APort) {
  Start(ADir, AHttpBlock, AKeepAlive);
}

// FPort must be set before this runs. ADir is not kept, but nginx works in its folder, so a test
// should declare the folder before the server; it is then removed only after nginx has ended.
void TNginxServer::Start(const TTempDir& ADir, const std::string& AHttpBlock,
                         const TNginxKeepAlive& AKeepAlive) {
  const std::string& d = ADir.Path();
  const std::string config = ADir.WriteFile("nginx.conf", NginxConfig(d, AHttpBlock, AKeepAlive));
  FServer = std::make_unique<TExternalServer>(
      std::vector<std::string>{"nginx", "-p", d, "-c", config}, FPort, d + "/stderr.log");
}

TNginxServer::~TNginxServer() = default;
