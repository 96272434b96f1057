#include "relay/assembly/tests/RelayProgram.h"

TProgramRun RunCurl(std::vector<std::string> AArgs) {
  AArgs.insert(AArgs.begin(), {"curl", "-s", "--max-time", "10"});
  return RunProgram(AArgs);
}
