/*
 * Exercises read-only file access on real paths: a temporary file read to its end, then paths that
 * cannot be opened or read. The failure cases check the error number as well as the text, since
 * callers build their own messages from that number.
 */
#include "platform/FileStream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/SysUtils.h"
#include "tests/support/NetAssert.h"

namespace {

TEST(TReadFileStream, ReadsAFileAndReportsItsSize) {
  char path[] = "/tmp/ostrel-filestream-XXXXXX";
  // Creates the file and fills in the X's, so the array must be writable.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  ::close(fd);
  {
    TReadFileStream file(path);
    EXPECT_EQ(file.Size(), 5);
    // Larger than the file: the first read comes back short with 5 bytes.
    char buffer[8] = {};
    EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 0);  // the end is no error
    EXPECT_EQ(file.Write("x", 1), 0);
    EXPECT_TRUE(RegularFileExists(path));
  }
  ::unlink(path);
  EXPECT_FALSE(RegularFileExists(path));
  EXPECT_FALSE(RegularFileExists("/tmp"));
}

TEST(TReadFileStream, FailuresKeepTheSystemErrorNumber) {
  struct Case {
    const char* name;
    const char* path;
    int error;
  };
  const Case cases[] = {
      {"missing file", "/nonexistent/ostrel-file", ENOENT},
      {"a folder", "/tmp", EISDIR},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_NET_RAISES(
        TReadFileStream file(tc.path), EFOpenError,
        Format("Cannot open file \"%s\". %s", tc.path, SysErrorMessage(tc.error).c_str()));
    try {
      // Opened again to catch the exception itself and reach its error number.
      TReadFileStream file(tc.path);
    } catch (const EFOpenError& e) {
      EXPECT_EQ(e.ErrorCode(), tc.error);
    }
  }
  // A read that fails (not the end of the file) raises with its error.
  TReadFileStream memory("/proc/self/mem");
  char buffer[4];
  try {
    // Address 0 is not mapped, so the open succeeds and the read gives EIO.
    memory.Read(buffer, sizeof(buffer));
    ADD_FAILURE() << "no exception";
  } catch (const EStreamError& e) {
    EXPECT_EQ(e.ErrorCode(), EIO);
    EXPECT_EQ(std::string(e.what()),
              "Cannot read file \"/proc/self/mem\". " + SysErrorMessage(EIO));
  }
}

}  // namespace
