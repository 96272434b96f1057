#ifndef RELAY_CLI_RELAYCONFIGFILE_H
#define RELAY_CLI_RELAYCONFIGFILE_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// One line of a settings file: a long option's name (no "--") and its value ("" for a switch).
struct TRelayConfigSetting {
  std::string Name;
  std::string Value;
  std::int32_t Line = 0;
};

// Thrown with "FILE:LINE: what is wrong" (or "FILE: the system's text" when it cannot be read).
class ERelayConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads APath: one "name = value" per line, "#" starts a comment, blank lines skipped; a
// name that is no long option of the program, or a line without "=", is an error. A comment
// is a line whose first character other than a blank is "#", so that a value keeps every
// character; the blanks around the name and the value are not part of them. A switch (an
// option without a value) takes "true", "false" or nothing; "false" gives no setting.
std::vector<TRelayConfigSetting> ReadRelayConfigFile(const std::string& APath);

// Writes ASettings to APath in that form, after a comment line that names the program;
// the file is replaced whole (written to a temporary beside it, then renamed). The file is
// readable by its owner alone, since it may hold the SOCKS password. A name that is no
// setting or a value that holds a line break raises ERelayConfigError, and APath is left as
// it was.
void WriteRelayConfigFile(const std::string& APath,
                          const std::vector<TRelayConfigSetting>& ASettings);

#endif  // RELAY_CLI_RELAYCONFIGFILE_H
