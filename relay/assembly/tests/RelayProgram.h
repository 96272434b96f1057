#ifndef RELAY_ASSEMBLY_TESTS_RELAYPROGRAM_H
#define RELAY_ASSEMBLY_TESTS_RELAYPROGRAM_H

// Runs a program of the system's packages (curl) as a browser of the relay: its output is
// collected, its run bounded. A missing program fails the test.

#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"

// curl with the given arguments, made quiet and bounded ("-s", "--max-time").
TProgramRun RunCurl(std::vector<std::string> AArgs);

#endif  // RELAY_ASSEMBLY_TESTS_RELAYPROGRAM_H
