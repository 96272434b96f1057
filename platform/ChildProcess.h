#ifndef PLATFORM_CHILDPROCESS_H
#define PLATFORM_CHILDPROCESS_H

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A program this process started, in a process group of its own, so that every helper
// process it starts in turn ends with it. No shell reads the arguments: each goes to the
// program as it is. The child starts with no signal blocked and every signal at its default,
// whatever this process blocks or ignores, and with its standard input, output and error on
// /dev/null.
//
// Not thread safe: one thread owns the object.
class TChildProcess {
 public:
  // Starts AArguments[0], looked up on PATH when it holds no "/", with AArguments as its
  // arguments. Each entry of AEnvironment ("NAME=value") adds a variable to this process's
  // own or replaces one of the same name. Raises EOSError when the program cannot start.
  static std::unique_ptr<TChildProcess> Start(const std::vector<std::string>& AArguments,
                                              const std::vector<std::string>& AEnvironment = {});

  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  // Stops the group (Stop) when it still runs.
  ~TChildProcess();

  pid_t Id() const { return FId; }
  // Whether the child still runs; one that ended is reaped, and its status kept.
  bool Running();
  // Asks the whole group to end (SIGTERM), waits up to AGrace for the child, then kills
  // what is left of the group (SIGKILL) and reaps the child. Does nothing once it ended.
  void Stop(std::chrono::milliseconds AGrace = std::chrono::seconds(5));
  // How the child ended: its exit status, or 128 + the signal that ended it; none while it
  // runs.
  std::optional<int> ExitStatus() const { return FExitStatus; }

 private:
  explicit TChildProcess(pid_t AId) : FId(AId) {}
  // Reaps the child when it ended (or, with ABlock, once it ends); true when it did.
  bool Reap(bool ABlock);

  pid_t FId;
  std::optional<int> FExitStatus;
};

// The environment of this process with AChanges ("NAME=value") put in: an entry of the same
// name is replaced, any other added at the end.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& AChanges);

// The full path of the program AName on PATH (or AName itself when it holds a "/" and is an
// executable file); none when there is no such program.
std::optional<std::string> FindProgramOnPath(const std::string& AName);

#endif  // PLATFORM_CHILDPROCESS_H
