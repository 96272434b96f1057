/*
 * Reads files through POSIX descriptors, one descriptor per stream from constructor to destructor.
 * The constructor either leaves an open handle that is no folder or throws, so Read, Seek and Size
 * use the handle without checking it. Opening and reading start again after a signal and turn
 * failures into exceptions, while Seek reports failure by its result.
 */
#include "platform/FileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/SysCalls.h"
#include "platform/SysUtils.h"

namespace {

[[noreturn]] void RaiseOpenError(const std::string& AFileName, int AErrorCode) {
  throw EFOpenError(
      Format("Cannot open file \"%s\". %s", AFileName.c_str(), SysErrorMessage(AErrorCode).c_str()),
      AErrorCode);
}

}  // namespace

TReadFileStream::TReadFileStream(const std::string& AFileName) : FFileName(AFileName) {
  FHandle = RetryOnInterrupt([&] { return ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC); });
  if (FHandle < 0) {
    RaiseOpenError(AFileName, errno);
  }
  // Zeroed so that after a failed fstat the folder test below is false and errno is the error
  // reported.
  struct stat info {};
  if (::fstat(FHandle, &info) != 0 || S_ISDIR(info.st_mode)) {
    // A folder opens for reading here, but it is no file to read.
    const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(FHandle);
    FHandle = -1;
    RaiseOpenError(AFileName, error);
  }
}

TReadFileStream::~TReadFileStream() {
  if (FHandle >= 0) {
    ::close(FHandle);
  }
}

std::int64_t TReadFileStream::Read(void* Buffer, std::int64_t Count) {
  // Also keeps a negative Count from turning into a huge size_t.
  if (Count <= 0) {
    return 0;
  }
  const ssize_t n =
      RetryOnInterrupt([&] { return ::read(FHandle, Buffer, static_cast<std::size_t>(Count)); });
  if (n < 0) {
    // Saved first, since building the message may change errno.
    const int error = errno;
    throw EStreamError(
        Format("Cannot read file \"%s\". %s", FFileName.c_str(), SysErrorMessage(error).c_str()),
        error);
  }
  // May be less than Count; 0 means the end of the file.
  return n;
}

std::int64_t TReadFileStream::Write(const void* /*Buffer*/, std::int64_t /*Count*/) {
  return 0;
}

std::int64_t TReadFileStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
  const int whence = Origin == TSeekOrigin::soBeginning ? SEEK_SET
                     : Origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                        : SEEK_END;
  // The new position, or -1 when the descriptor cannot seek, as with a pipe.
  return ::lseek(FHandle, static_cast<off_t>(Offset), whence);
}

std::int64_t TReadFileStream::Size() {
  struct stat info {};
  if (::fstat(FHandle, &info) != 0) {
    return TStream::Size();
  }
  return static_cast<std::int64_t>(info.st_size);
}

bool RegularFileExists(const std::string& AFileName) {
  struct stat info {};
  // stat follows symbolic links, so a link whose target is gone gives false.
  return ::stat(AFileName.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}
