#ifndef RELAY_TESTS_RELAYPROGRAM_H
#define RELAY_TESTS_RELAYPROGRAM_H

// Runs a program of the system's packages (curl) as a browser of the relay: its output is
// collected, its run bounded. A missing program fails the test.

#include <string>
#include <vector>

struct TProgramRun {
  bool Ran = false;    // the program was found and ended by itself
  int ExitCode = -1;   // its exit code when it ended normally
  std::string Output;  // what it wrote on its standard output
};

// Runs AArgv (AArgv[0] looked up on PATH) with no input, for at most ATimeoutMs; a run
// that goes over is killed and has Ran false.
TProgramRun RunProgram(const std::vector<std::string>& AArgv, int ATimeoutMs = 15000);

// curl with the given arguments, made quiet and bounded ("-s", "--max-time").
TProgramRun RunCurl(std::vector<std::string> AArgs);

#endif  // RELAY_TESTS_RELAYPROGRAM_H
