/*
 * Runs an installed program to its end and collects its output and exit code for a test.
 * RunProgram forks, reads a pipe until the program closes it or time runs out, then reaps the
 * child on each path after a successful fork, so no zombie stays behind.
 */
#include "tests/support/ProgramRun.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/ExternalServer.h"

TProgramRun RunProgram(const std::vector<std::string>& AArgv, int ATimeoutMs,
                       bool AWithStandardError) {
  TProgramRun run;
  const std::string program = AArgv.empty() ? std::string() : FindProgram(AArgv[0]);
  if (program.empty()) {
    ADD_FAILURE() << "the program \"" << (AArgv.empty() ? "" : AArgv[0])
                  << "\" is not installed; scripts/install-deps installs it";
    return run;
  }
  // Built before the fork, so the child has nothing to allocate; the pointers borrow from program
  // and AArgv, which outlive the call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (std::size_t i = 1; i < AArgv.size(); ++i) {
    argv.push_back(const_cast<char*>(AArgv[i].c_str()));
  }
  argv.push_back(nullptr);
  int out[2];
  // The close-on-exec flag drops both pipe ends in the new program, while the dup2 copies on 1 and
  // 2 stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(AWithStandardError ? out[1] : null, 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    ADD_FAILURE() << "fork failed";
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  bool open = true;
  // End of file can only arrive because the parent has closed its own write end above.
  while (open && std::chrono::steady_clock::now() < deadline) {
    pollfd item{out[0], POLLIN, 0};
    if (::poll(&item, 1, 50) > 0) {
      char buffer[65536];
      const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
      if (n > 0) {
        run.Output.append(buffer, static_cast<std::size_t>(n));
      } else {
        open = false;
      }
    }
  }
  ::close(out[0]);
  if (open) {
    ::kill(pid, SIGKILL);  // over its time: the run failed
  }
  // A program may close its output before it exits, so it gets up to 100 checks 20 ms apart, about
  // 2 seconds, before it is killed.
  int status = 0;
  bool reaped = false;
  for (int i = 0; i < 100 && !reaped; ++i) {
    reaped = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!reaped) {
      ::usleep(20000);
    }
  }
  if (!reaped) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // Death by a signal does not count as a run. A failed execv does, with exit code 127.
  if (!open && reaped && WIFEXITED(status)) {
    run.Ran = true;
    run.ExitCode = WEXITSTATUS(status);
  } else {
    ADD_FAILURE() << AArgv[0] << " did not end in time";
  }
  return run;
}

bool RequireProgram(const std::string& AName) {
  if (FindProgram(AName).empty()) {
    ADD_FAILURE() << AName << " is not installed (scripts/install-deps installs it)";
    return false;
  }
  return true;
}
