#ifndef TESTS_SUPPORT_PROGRAMRUN_H
#define TESTS_SUPPORT_PROGRAMRUN_H

// Runs a program of the system's packages (curl, wrk) as a peer of the code under test: its
// output is collected, its run bounded. A missing program fails the test.

#include <string>
#include <vector>

struct TProgramRun {
  bool Ran = false;    // the program was found and ended by itself
  int ExitCode = -1;   // its exit code when it ended normally
  std::string Output;  // what it wrote on its standard output
};

// Runs AArgv (AArgv[0] looked up on PATH) with no input, for at most ATimeoutMs; a run
// that goes over is killed, has Ran false and fails the test. With AWithStandardError the
// program's standard error goes into Output too (otherwise it is dropped).
TProgramRun RunProgram(const std::vector<std::string>& AArgv, int ATimeoutMs = 15000,
                       bool AWithStandardError = false);

// Fails the test loudly when the program AName is not installed; true when it is.
bool RequireProgram(const std::string& AName);

#endif  // TESTS_SUPPORT_PROGRAMRUN_H
