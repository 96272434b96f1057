#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/Exception.h"

extern char** environ;

namespace {

std::string_view NameOf(std::string_view AEntry) {
  return AEntry.substr(0, AEntry.find('='));
}

bool IsExecutableFile(const std::string& APath) {
  struct stat info {};
  return ::stat(APath.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(APath.c_str(), X_OK) == 0;
}

// The spawn attributes and file actions, released however the start ends.
struct TSpawnSetup {
  posix_spawnattr_t Attributes{};
  posix_spawn_file_actions_t Actions{};
  TSpawnSetup() {
    posix_spawnattr_init(&Attributes);
    posix_spawn_file_actions_init(&Actions);
  }
  ~TSpawnSetup() {
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attributes);
  }
  TSpawnSetup(const TSpawnSetup&) = delete;
  TSpawnSetup& operator=(const TSpawnSetup&) = delete;
};

}  // namespace

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& AChanges) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  for (const std::string& change : AChanges) {
    bool replaced = false;
    for (std::string& entry : environment) {
      if (NameOf(entry) == NameOf(change)) {
        entry = change;
        replaced = true;
      }
    }
    if (!replaced) {
      environment.push_back(change);
    }
  }
  return environment;
}

std::optional<std::string> FindProgramOnPath(const std::string& AName) {
  if (AName.empty()) {
    return std::nullopt;
  }
  if (AName.find('/') != std::string::npos) {
    return IsExecutableFile(AName) ? std::optional<std::string>(AName) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) {
      end = folders.size();
    }
    const std::string folder = folders.substr(start, end - start);
    // An empty entry is not taken as the current folder: a program found there would be
    // whatever the folder the user stands in holds.
    if (!folder.empty()) {
      std::string candidate = folder;
      candidate += '/';
      candidate += AName;
      if (IsExecutableFile(candidate)) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::unique_ptr<TChildProcess> TChildProcess::Start(const std::vector<std::string>& AArguments,
                                                    const std::vector<std::string>& AEnvironment) {
  if (AArguments.empty()) {
    throw EOSError("No program to start", EINVAL);
  }
  const std::optional<std::string> program = FindProgramOnPath(AArguments[0]);
  if (!program) {
    throw EOSError("The program " + AArguments[0] + " was not found", ENOENT);
  }
  TSpawnSetup setup;
  // A group of its own, so that the helpers it starts end with it.
  posix_spawnattr_setpgroup(&setup.Attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.Attributes, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&setup.Attributes, &all);
  posix_spawnattr_setflags(&setup.Attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&setup.Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.Actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.Actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.reserve(AArguments.size() + 1);
  for (const std::string& argument : AArguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const std::vector<std::string> environment = EnvironmentWith(AEnvironment);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const std::string& entry : environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);

  pid_t id = 0;
  const int result = posix_spawn(&id, program->c_str(), &setup.Actions, &setup.Attributes,
                                 argv.data(), envp.data());
  if (result != 0) {
    throw EOSError("Cannot start " + *program + ": " + std::strerror(result), result);
  }
  return std::unique_ptr<TChildProcess>(new TChildProcess(id));
}

TChildProcess::~TChildProcess() {
  Stop();
}

bool TChildProcess::Reap(bool ABlock) {
  if (FExitStatus) {
    return true;
  }
  int status = 0;
  pid_t result = 0;
  do {
    result = ::waitpid(FId, &status, ABlock ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == FId) {
    FExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Helpers it left behind go with it, now, while the group's number is surely still
    // theirs (it cannot be given to another group while one of them lives).
    ::kill(-FId, SIGKILL);
    return true;
  }
  if (result < 0) {
    // Reaped elsewhere (a handler of SIGCHLD): it is gone, with no status to tell.
    FExitStatus = -1;
    return true;
  }
  return false;
}

bool TChildProcess::Running() {
  return !Reap(false);
}

void TChildProcess::Stop(std::chrono::milliseconds AGrace) {
  if (Reap(false)) {
    return;
  }
  ::kill(-FId, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + AGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Reap(false)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!FExitStatus) {
    ::kill(-FId, SIGKILL);
    Reap(true);
  }
}
