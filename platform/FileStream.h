#ifndef PLATFORM_FILESTREAM_H
#define PLATFORM_FILESTREAM_H

#include <cstdint>
#include <string>

#include "platform/Classes.h"

// A file opened for reading, as a stream. Other writers are not locked out (the platform has
// no mandatory sharing modes), so a file that grows while it is read shows its new bytes.
//
// Failures keep the system's error number: opening raises EFOpenError "Cannot open file
// \"%s\". %s" (a folder included), a failed read raises EStreamError "Cannot read file
// \"%s\". %s". A read at the end of the file gives 0 bytes, never an error.
//
// Used by one thread at a time.
class TReadFileStream : public TStream {
 public:
  explicit TReadFileStream(const std::string& AFileName);
  ~TReadFileStream() override;

  std::int64_t Read(void* Buffer, std::int64_t Count) override;
  // Nothing is written: the result is 0.
  std::int64_t Write(const void* Buffer, std::int64_t Count) override;
  std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
  // The file's size now (not its size at opening).
  std::int64_t Size() override;

  const std::string& FileName() const { return FFileName; }

 private:
  std::string FFileName;
  int FHandle = -1;
};

// True when AFileName names an existing file that is no folder.
bool RegularFileExists(const std::string& AFileName);

#endif  // PLATFORM_FILESTREAM_H
