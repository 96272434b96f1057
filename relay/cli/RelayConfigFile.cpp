/*
 * Reads and writes the settings file, whose lines carry the program's long options without their
 * dashes. Reading takes the file line by line through ReadLine, which checks each name against the
 * table from RelayLongOptions and stops at the first bad line with an ERelayConfigError. Writing
 * checks names against that same table and builds the whole text in memory before it touches the
 * disk. The text then goes to a temporary file that is synced, closed and renamed over the target,
 * in that order.
 */
#include "relay/cli/RelayConfigFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "platform/SysUtils.h"
#include "relay/cli/RelayOptions.h"

namespace {

const TRelayLongOption* FindSetting(const std::string& AName) {
  for (const TRelayLongOption& option : RelayLongOptions()) {
    if (AName == option.Name) {
      return &option;
    }
  }
  return nullptr;
}

// "FILE:LINE: AWhat".
ERelayConfigError LineError(const std::string& APath, std::int32_t ALine,
                            const std::string& AWhat) {
  return ERelayConfigError(APath + ":" + std::to_string(ALine) + ": " + AWhat);
}

// Reads one line into VSetting; false for a blank line or a comment.
bool ReadLine(const std::string& APath, std::int32_t ALine, const std::string& AText,
              TRelayConfigSetting& VSetting) {
  const std::string text = Trim(AText);
  if (text.empty() || text[0] == '#') {
    return false;
  }
  // The first "=" splits the line, so "user-agent = a=b" gives the name "user-agent" and the value
  // "a=b".
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) {
    throw LineError(APath, ALine, "'" + text + "' is no \"name = value\" line");
  }
  VSetting.Name = Trim(std::string_view(text).substr(0, equals));
  VSetting.Value = Trim(std::string_view(text).substr(equals + 1));
  VSetting.Line = ALine;
  const TRelayLongOption* option = FindSetting(VSetting.Name);
  if (option == nullptr) {
    throw LineError(APath, ALine, "'" + VSetting.Name + "' is no setting of the program");
  }
  if (!option->InFile) {
    throw LineError(APath, ALine, "'" + VSetting.Name + "' cannot be given in a settings file");
  }
  if (!option->TakesValue) {
    // "false" drops the line after its name was checked, so a misspelt switch is still reported.
    // "quiet =" and "quiet = true" both end as an empty value, the form ApplyOption gets from a
    // bare "--quiet".
    if (VSetting.Value == "false") {
      return false;
    }
    if (!VSetting.Value.empty() && VSetting.Value != "true") {
      throw LineError(APath, ALine,
                      VSetting.Name + " is a switch: it takes true, false or nothing, not '" +
                          VSetting.Value + "'");
    }
    VSetting.Value.clear();
  }
  return true;
}

// Closes a descriptor when the scope ends, unless it was closed.
struct TFileCloser {
  explicit TFileCloser(int AHandle) : Handle(AHandle) {}
  TFileCloser(const TFileCloser&) = delete;
  TFileCloser& operator=(const TFileCloser&) = delete;
  ~TFileCloser() {
    if (Handle >= 0) {
      ::close(Handle);
    }
  }
  int Handle;
};

}  // namespace

std::vector<TRelayConfigSetting> ReadRelayConfigFile(const std::string& APath) {
  std::ifstream file(APath, std::ios::binary);
  if (!file) {
    throw ERelayConfigError(APath + ": " + SysErrorMessage(errno));
  }
  std::vector<TRelayConfigSetting> settings;
  std::string text;
  std::int32_t line = 0;
  while (std::getline(file, text)) {
    ++line;
    // getline splits at "\n" alone and the stream is binary, so a file with CRLF line ends leaves
    // "\r" on each line.
    if (!text.empty() && text.back() == '\r') {
      text.pop_back();
    }
    TRelayConfigSetting setting;
    if (ReadLine(APath, line, text, setting)) {
      settings.push_back(std::move(setting));
    }
  }
  // The loop ends at the end of the file and on a read error alike; only bad() tells them apart.
  if (file.bad()) {
    throw ERelayConfigError(APath + ": " + SysErrorMessage(errno));
  }
  return settings;
}

void WriteRelayConfigFile(const std::string& APath,
                          const std::vector<TRelayConfigSetting>& ASettings) {
  std::string text = std::string("# Settings of Ostrel ") + kOstrelVersion +
                     ": one \"name = value\" per line, as the long options (ostrel(1)).\n";
  for (const TRelayConfigSetting& setting : ASettings) {
    const TRelayLongOption* option = FindSetting(setting.Name);
    if (option == nullptr || !option->InFile) {
      throw ERelayConfigError(APath + ": '" + setting.Name + "' is no setting of the program");
    }
    if (setting.Value.find_first_of("\r\n") != std::string::npos) {
      throw ERelayConfigError(APath + ": the value of " + setting.Name + " holds a line break");
    }
    text += setting.Name + " = " + setting.Value + "\n";
  }
  const std::string temporary = APath + ".new";
  TFileCloser file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.Handle < 0) {
    throw ERelayConfigError(temporary + ": " + SysErrorMessage(errno));
  }
  // The error number is passed in because unlink may change errno before the message is made.
  const auto fail = [&](int AError) {
    ::unlink(temporary.c_str());
    return ERelayConfigError(temporary + ": " + SysErrorMessage(AError));
  };
  std::size_t written = 0;
  // write may take only a part of the text, so the loop goes on from what was written. A signal's
  // interruption is retried, and a result of 0 counts as EIO instead of looping for ever.
  while (written < text.size()) {
    const ssize_t n = ::write(file.Handle, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw fail(n < 0 ? errno : EIO);
    }
    written += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that a crash cannot leave the final name on text that never
  // reached the disk.
  if (::fsync(file.Handle) != 0) {
    throw fail(errno);
  }
  const int handle = file.Handle;
  // Cleared before close is called, so the destructor does not close the same number a second
  // time, even when close reports an error.
  file.Handle = -1;
  if (::close(handle) != 0) {
    throw fail(errno);
  }
  if (::rename(temporary.c_str(), APath.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw ERelayConfigError(APath + ": " + SysErrorMessage(error));
  }
}
