#ifndef TESTS_SUPPORT_EXTERNALSERVER_H
#define TESTS_SUPPORT_EXTERNALSERVER_H

// Real servers from the system's packages (nginx, Python's http.server, ...) as test peers:
// started by the test on a free loopback port with a configuration written at run time,
// stopped and reaped by the destructor. A missing program fails the test loudly.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A free TCP port on 127.0.0.1 (the system's pick for a port-0 bind, released again), never
// one that this process was given before: the system may pick a released port again at
// once, and two listeners of one test on the same port would collide. 0 when none was found.
std::int32_t FreeLoopbackPort();

// The full path of a program found in the system folders (/usr/sbin, /usr/bin, /sbin, /bin)
// or else on PATH; "" when there is none.
std::string FindProgram(const std::string& AName);

// A fresh folder under the system's temporary folder; removed with everything in it by the
// destructor.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& Path() const { return FPath; }
  // Writes AContent to the file ARelativeName in the folder (folders on the way are made)
  // and returns its full path.
  std::string WriteFile(const std::string& ARelativeName, const std::string& AContent) const;

 private:
  std::string FPath;
};

// A server process. The constructor runs AArgv (AArgv[0] is looked up with FindProgram) and
// waits until 127.0.0.1:APort accepts connections, at most ATimeoutMs. Started() tells
// whether it did; when not, a test failure has been recorded with what the process wrote.
class TExternalServer {
 public:
  TExternalServer(std::vector<std::string> AArgv, std::int32_t APort, std::string ALogFile = {},
                  int ATimeoutMs = 20000);
  // Ends the process (SIGTERM, then SIGKILL after a bounded wait) and reaps it.
  ~TExternalServer();
  TExternalServer(const TExternalServer&) = delete;
  TExternalServer& operator=(const TExternalServer&) = delete;

  bool Started() const { return FStarted; }
  std::int32_t Port() const { return FPort; }

 private:
  void Stop();

  std::int32_t FPort;
  int FPid = -1;
  bool FStarted = false;
};

// The keep-alive settings of an nginx test server's http block.
struct TNginxKeepAlive {
  std::string Timeout = "30s";
  std::int64_t Requests = 1000;
};

// The text of an nginx.conf for one process in the foreground that keeps its pid, logs and
// temporary files in AFolder. AHttpBlock (server blocks, upstreams) goes inside the http
// block, after the common settings.
std::string NginxConfig(const std::string& AFolder, const std::string& AHttpBlock,
                        const TNginxKeepAlive& AKeepAlive = {});

// nginx in one process in the foreground, with its files in ADir.
class TNginxServer {
 public:
  // Serves ARoot on 127.0.0.1 at a free port. AServerBlock is added inside the server block
  // (locations, returns).
  TNginxServer(const TTempDir& ADir, const std::string& ARoot, const std::string& AServerBlock);
  // Runs the configuration NginxConfig(ADir.Path(), AHttpBlock, AKeepAlive), whose server
  // blocks choose their own ports; started once 127.0.0.1:APort (one of them) accepts.
  TNginxServer(const TTempDir& ADir, std::int32_t APort, const std::string& AHttpBlock,
               const TNginxKeepAlive& AKeepAlive = {});
  bool Started() const { return FServer != nullptr && FServer->Started(); }
  std::int32_t Port() const { return FPort; }
  ~TNginxServer();
  TNginxServer(const TNginxServer&) = delete;
  TNginxServer& operator=(const TNginxServer&) = delete;

 private:
  void Start(const TTempDir& ADir, const std::string& AHttpBlock,
             const TNginxKeepAlive& AKeepAlive);

  std::int32_t FPort;
  std::unique_ptr<TExternalServer> FServer;
};

#endif  // TESTS_SUPPORT_EXTERNALSERVER_H
