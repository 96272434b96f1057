#include "util/NetGlobal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/SysUtils.h"
#include "platform/Threads.h"

namespace {

// The plain byte search behind TextPos.
std::int32_t BytePos(const std::string& ASubstring, const std::string& AText) {
  if (ASubstring.empty()) {
    return 0;
  }
  const std::size_t found = AText.find(ASubstring);
  return found == std::string::npos ? 0 : static_cast<std::int32_t>(found) + 1;
}

bool IsNulDelimiter(const std::string& ADelimiter) {
  return ADelimiter.size() == 1 && ADelimiter[0] == '\0';
}

// Shared tail of both cuts: P is the 1-based position of ADelimiter in VInput, or 0.
std::string CutAt(std::string& VInput, std::int32_t P, std::size_t ADelimiterLength,
                  bool ADelete) {
  if (P > 0) {
    const auto before = static_cast<std::size_t>(P - 1);
    std::string result = VInput.substr(0, before);
    if (ADelete) {
      VInput.erase(0, before + ADelimiterLength);
    }
    return result;
  }
  std::string result = VInput;
  if (ADelete) {
    VInput.clear();
  }
  return result;
}

}  // namespace

const TNetPosProc TextPos = &BytePos;

std::string CutToken(std::string& VInput, const std::string& ADelimiter, bool ADelete,
                     bool ACaseSensitive) {
  if (!ACaseSensitive) {
    return CutTokenNoCase(VInput, ADelimiter, ADelete);
  }
  const std::int32_t P =
      IsNulDelimiter(ADelimiter) ? BytePos(ADelimiter, VInput) : TextPos(ADelimiter, VInput);
  return CutAt(VInput, P, ADelimiter.size(), ADelete);
}

std::string CutTokenNoCase(std::string& VInput, const std::string& ADelimiter, bool ADelete) {
  // ASCII upper-casing keeps every byte in place, so the position holds for VInput itself.
  const std::int32_t P = IsNulDelimiter(ADelimiter)
                             ? BytePos(ADelimiter, VInput)
                             : TextPos(UpperCase(ADelimiter), UpperCase(VInput));
  return CutAt(VInput, P, ADelimiter.size(), ADelete);
}

std::int32_t TextPosFrom(const std::string& ASubstring, const std::string& AText,
                         std::int32_t AStart) {
  if (ASubstring.empty() || ASubstring.size() > AText.size() || AStart < 0) {
    return 0;
  }
  const std::size_t from = AStart == 0 ? 0 : static_cast<std::size_t>(AStart - 1);
  if (from > AText.size() - ASubstring.size()) {
    return 0;
  }
  const std::size_t found = AText.find(ASubstring, from);
  return found == std::string::npos ? 0 : static_cast<std::int32_t>(found) + 1;
}

std::int32_t LastTextPos(const std::string& ASubstring, const std::string& AText,
                         std::int32_t AStart) {
  const auto L = static_cast<std::int32_t>(ASubstring.size());
  const auto length = static_cast<std::int32_t>(AText.size());
  std::int32_t start = AStart == -1 ? length : AStart;
  if (start >= length - L + 1) {
    start = length - L + 1;
  }
  const std::string_view text(AText);
  for (std::int32_t I = start; I >= 1; --I) {
    if (SameText(text.substr(static_cast<std::size_t>(I - 1), ASubstring.size()), ASubstring)) {
      return I;
    }
  }
  return 0;
}

namespace {

template <typename TValues>
std::int32_t IndexOfValue(const std::string& AText, const TValues& AValues, bool ACaseSensitive) {
  std::int32_t index = 0;
  for (const auto& value : AValues) {
    const std::string_view candidate(value);
    if (ACaseSensitive ? candidate == AText : SameText(candidate, AText)) {
      return index;
    }
    ++index;
  }
  return -1;
}

}  // namespace

std::int32_t IndexOfText(const std::string& AText, std::span<const std::string> AValues,
                         bool ACaseSensitive) {
  return IndexOfValue(AText, AValues, ACaseSensitive);
}

std::int32_t IndexOfText(const std::string& AText, std::span<const char* const> AValues,
                         bool ACaseSensitive) {
  return IndexOfValue(AText, AValues, ACaseSensitive);
}

std::int32_t FindInMemory(const std::string& ASubstring, const void* ABlock,
                          std::int32_t ABlockSize) {
  if (ASubstring.empty() || ABlock == nullptr || ABlockSize < 0 ||
      static_cast<std::size_t>(ABlockSize) < ASubstring.size()) {
    return 0;
  }
  const std::string_view block(static_cast<const char*>(ABlock),
                               static_cast<std::size_t>(ABlockSize));
  const std::size_t found = block.find(ASubstring);
  return found == std::string_view::npos ? 0 : static_cast<std::int32_t>(found) + 1;
}

bool IsDottedQuad(const std::string& AText) {
  std::string rest = Trim(AText);
  for (int part = 0; part < 4; ++part) {
    const std::int32_t value = StrToIntDef(CutToken(rest, "."), -1);
    if (value < 0 || value > 255) {
      return false;
    }
  }
  return true;
}

bool IsNamedHost(const std::string& AText) {
  if (!AText.empty() && AText[0] == '.') {
    return false;
  }
  return !IsDottedQuad(AText);
}

std::string DomainPart(const std::string& AHostName) {
  const std::int32_t P = TextPos(".", AHostName);
  return P > 0 ? AHostName.substr(static_cast<std::size_t>(P - 1)) : AHostName;
}

std::string CombinePath(const std::string& ABasePath, const std::string& APath,
                        const std::string& ADelimiter) {
  if (APath.starts_with(ADelimiter)) {
    return APath;
  }
  // Single-character comparisons with the delimiter, as the joining works character-wise.
  const auto isDelimiter = [&ADelimiter](char C) {
    return ADelimiter.size() == 1 && C == ADelimiter[0];
  };
  const bool KeepTrailing = APath.empty() || isDelimiter(APath.back());

  std::string Work = ABasePath;
  if (!Work.empty() && !isDelimiter(Work.back())) {
    Work += ADelimiter;
  }
  Work += APath;

  std::string result;
  // I is 0-based here: the first character is I = 0.
  for (std::size_t I = 0; I < Work.size(); ++I) {
    const char C = Work[I];
    if (isDelimiter(C)) {
      if (I == 0) {
        result = ADelimiter;
      } else if (result.empty() || !isDelimiter(result.back())) {
        result += C;
      }
    } else if (C == '.' && !result.empty() && isDelimiter(result.back()) &&
               Work.compare(I, 2, "..") == 0) {
      // Drop the segment before ".." together with its trailing delimiter.
      result.pop_back();
      while (!result.empty() && !isDelimiter(result.back())) {
        result.pop_back();
      }
      ++I;  // the second "."
    } else {
      result += C;
    }
  }

  if (result != ADelimiter && !result.empty() && isDelimiter(result.back()) && !KeepTrailing) {
    result.pop_back();
  }
  return result;
}

bool IsMainThread() { return CurrentThreadID() == MainThreadID(); }

bool IsCurrentThread(std::thread::id AThread) { return CurrentThreadID() == AThread; }

std::int64_t FileSizeByName(const std::string& AFileName) {
  const auto raise = [&AFileName](int AErrorCode) {
    throw EFOpenError(Format("Cannot open file \"%s\". %s", AFileName.c_str(),
                             SysErrorMessage(AErrorCode).c_str()),
                      AErrorCode);
  };
  const int fd = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    raise(errno);
  }
  struct stat info {};
  const int statResult = ::fstat(fd, &info);
  const int statError = errno;
  ::close(fd);
  if (statResult != 0) {
    raise(statError);
  }
  // A folder opens for reading here, but it is no file to take the size of.
  if (S_ISDIR(info.st_mode)) {
    raise(EISDIR);
  }
  return static_cast<std::int64_t>(info.st_size);
}

void TNetReadMemoryStream::SetPointer(const void* APtr, std::int64_t ASize) {
  TCustomMemoryStream::SetPointer(static_cast<const char*>(APtr), ASize);
  FPosition = 0;
}

std::int64_t TNetReadMemoryStream::Write(const void* /*Buffer*/, std::int64_t /*Count*/) {
  return 0;
}
