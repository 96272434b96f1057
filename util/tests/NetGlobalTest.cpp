/*
 * Checks the general helpers of NetGlobal: searching and cutting text, searching memory, telling
 * addresses from host names, joining paths, recognising threads, measuring files and reading
 * memory as a stream. Two conventions run through the expected values: text and memory positions
 * count from 1 with 0 for not found, while IndexOfText counts from 0 with -1 for not found. Most
 * tests walk a table of cases and name the failing row with SCOPED_TRACE. The tests are
 * independent of each other; only the file counter of TempFile is shared.
 */
#include "util/NetGlobal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/NetAssert.h"

namespace {

using namespace std::string_literals;

// An empty substring and one longer than the text both count as not found.
TEST(NetGlobalTextPos, FindsTheFirstExactMatch) {
  EXPECT_EQ(TextPos("b", "abcb"), 2);
  EXPECT_EQ(TextPos("B", "abcb"), 0);
  EXPECT_EQ(TextPos("", "abc"), 0);
  EXPECT_EQ(TextPos("abcd", "abc"), 0);
  // The s suffix keeps the bytes behind a NUL, which a plain literal converted to a string would
  // lose. The match starts at the fourth byte, after "a", "b" and the first NUL.
  EXPECT_EQ(TextPos("c\0d"s, "ab\0c\0d"s), 4);
}

// Text is held as std::string, not as a character pointer, so that rows can contain NUL bytes. The
// result is what the call returns and rest is what the input must hold afterwards.
struct CutCase {
  const char* name;
  std::string input;
  std::string delimiter;
  bool deleteToken;
  bool caseSensitive;
  std::string result;
  std::string rest;
};

TEST(NetGlobalCutToken, CutsTheTextBeforeTheDelimiter) {
  // A found delimiter is removed together with the token, so "a: b" cut at ": " leaves "b". When
  // it is missing, the whole input is the token and deleting leaves nothing. Without deleteToken
  // the input stays as it was in both cases.
  const CutCase cases[] = {
      {"request line", "GET /index.html HTTP/1.0", " ", true, true, "GET", "/index.html HTTP/1.0"},
      {"missing delimiter takes all", "abc", ";", true, true, "abc", ""},
      {"without delete the input stays", "GET / HTTP/1.0", " ", false, true, "GET",
       "GET / HTTP/1.0"},
      {"missing delimiter without delete", "abc", ";", false, true, "abc", "abc"},
      {"two-character delimiter cut whole", "a: b", ": ", true, true, "a", "b"},
      {"delimiter at the start", ";abc", ";", true, true, "", "abc"},
      {"delimiter at the end", "abc;", ";", true, true, "abc", ""},
      {"only the first delimiter", "a;b;c", ";", true, true, "a", "b;c"},
      {"empty input", "", ";", true, true, "", ""},
      {"empty delimiter is never found", "abc", "", true, true, "abc", ""},
      {"case matters when case-sensitive", "Basic xyz", "BASIC ", true, true, "Basic xyz", ""},
      {"case-insensitive cut", "Basic xyz", "BASIC ", true, false, "", "xyz"},
      {"case-insensitive keeps the original bytes", "keyXvalue", "x", true, false, "key", "value"},
      {"NUL delimiter", "ab\0cd"s, "\0"s, true, true, "ab", "cd"},
      {"NUL delimiter, case-insensitive", "ab\0cd"s, "\0"s, true, false, "ab", "cd"},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    // CutToken changes its first argument, and the row itself is const.
    std::string input = c.input;
    EXPECT_EQ(CutToken(input, c.delimiter, c.deleteToken, c.caseSensitive), c.result);
    EXPECT_EQ(input, c.rest);
  }
}

TEST(NetGlobalCutToken, NoCaseFormFindsAnyLetterCase) {
  std::string input = "Basic xyz";
  EXPECT_EQ(CutTokenNoCase(input, "BASIC "), "");
  EXPECT_EQ(input, "xyz");
  input = "a=B&c";
  // The third argument turns deleting off, so the token comes back in its original letter case and
  // the input keeps its full text.
  EXPECT_EQ(CutTokenNoCase(input, "b&", false), "a=");
  EXPECT_EQ(input, "a=B&c");
}

TEST(NetGlobalTextPosFrom, SearchesFromStart) {
  struct Case {
    const char* name;
    std::string substring;
    std::string text;
    std::int32_t start;
    std::int32_t want;
  };
  // Start says where searching begins, not where counting begins: from 3 in "banana" the next "a"
  // is reported as 4. Zero is treated like 1, but a negative start finds nothing.
  const Case cases[] = {
      {"from the first position", "a", "banana", 1, 2},
      {"start 0 counts as 1", "b", "banana", 0, 1},
      {"position counts from the beginning", "a", "banana", 3, 4},
      {"match exactly at start", "na", "banana", 5, 5},
      {"no candidate left", "na", "banana", 6, 0},
      {"start past the end", "a", "banana", 99, 0},
      {"negative start", "a", "banana", -3, 0},
      {"empty substring", "", "banana", 1, 0},
      {"substring longer than text", "bananas", "banana", 1, 0},
      {"exact bytes", "A", "banana", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextPosFrom(c.substring, c.text, c.start), c.want);
  }
}

TEST(NetGlobalLastTextPos, SearchesBackwardsIgnoringCase) {
  struct Case {
    const char* name;
    std::string substring;
    std::string text;
    std::int32_t start;
    std::int32_t want;
  };
  // Start is the highest position at which a match may begin, and -1 stands for the end of the
  // text. In "xabyab" the last place where "ab" fits is 5, so a start of 6 is lowered to 5. Other
  // values below 1 give 0.
  const Case cases[] = {
      {"last slash", "/", "/a/b/c", -1, 5},
      {"not present", "X", "abc", -1, 0},
      {"start 3 searches from position 3", "/", "/a/b/c", 3, 3},
      {"start just before a match", "/", "/a/b/c", 2, 1},
      {"letter case ignored", "AB", "xabyab", -1, 5},
      {"start beyond the last fit is lowered", "ab", "xabyab", 6, 5},
      {"substring longer than text", "abcd", "abc", -1, 0},
      {"start below 1", "a", "abc", -5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LastTextPos(c.substring, c.text, c.start), c.want);
  }
}

// The last argument makes the comparison case-sensitive, which decides between "get" at 2 and
// "GET" at 0. Whole values are compared: "GE" does not match "GET".
TEST(NetGlobalIndexOfText, FindsTheFirstEqualValue) {
  const std::vector<std::string> values = {"GET", "POST", "get", "HEAD"};
  EXPECT_EQ(IndexOfText("get", values, true), 2);
  EXPECT_EQ(IndexOfText("get", values, false), 0);
  EXPECT_EQ(IndexOfText("Head", values, false), 3);
  EXPECT_EQ(IndexOfText("Head", values, true), -1);
  EXPECT_EQ(IndexOfText("GE", values, false), -1);
  EXPECT_EQ(IndexOfText("GET", std::vector<std::string>{}, false), -1);
  // A plain array is accepted as well as a vector, with its length taken from the array type.
  const char* const table[] = {"JAN", "FEB"};
  EXPECT_EQ(IndexOfText("FEB", table, true), 1);
  EXPECT_EQ(IndexOfText("feb", table, true), -1);
}

TEST(NetGlobalFindInMemory, ReturnsOneBasedOffsets) {
  // By position the bytes are a=1, b=2, NUL=3, CR=4, LF=5, CR=6, LF=7. The first CR LF is
  // therefore at 4, and LF CR LF starts at 5.
  const std::string block = "ab\0\r\n\r\n"s;  // 7 bytes, a NUL inside
  const auto size = static_cast<std::int32_t>(block.size());
  EXPECT_EQ(FindInMemory("\r\n", block.data(), size), 4);
  EXPECT_EQ(FindInMemory("\n\r\n", block.data(), size), 5);
  // A two-byte match at the very end of the block.
  EXPECT_EQ(FindInMemory("\r\n\r\n", block.data() + 2, 5), 2);
  EXPECT_EQ(FindInMemory("xy", "abxy", 4), 3);
  EXPECT_EQ(FindInMemory("b\0"s, block.data(), size), 2);
  // Only the first BlockSize bytes count.
  EXPECT_EQ(FindInMemory("xy", "abxy", 3), 0);
  // An empty pattern, a pattern longer than the block and an empty block all give 0.
  EXPECT_EQ(FindInMemory("", block.data(), size), 0);
  EXPECT_EQ(FindInMemory("abc", "ab", 2), 0);
  EXPECT_EQ(FindInMemory("a", block.data(), 0), 0);
}

TEST(NetGlobalHosts, TellsAddressesFromNames) {
  struct Case {
    const char* text;
    bool dottedQuad;
    bool namedHost;
  };
  // The two answers are not opposites: a text that starts with a dot is neither an address nor a
  // named host, while an empty text counts as named. Each number must lie within 0 to 255, and
  // leading zeros are accepted. Blanks are ignored around the address but not inside it.
  const Case cases[] = {
      {"127.0.0.1", true, false},
      {" 10.0.0.1 ", true, false},
      {"0.0.0.0", true, false},
      {"255.255.255.255", true, false},
      {"256.1.1.1", false, true},
      {"1.2.3.256", false, true},
      {"1.2.3", false, true},
      {"1.2.3.4.5", true, false},  // text after the fourth number is not examined
      {"1..3.4", false, true},
      {"-1.2.3.4", false, true},
      // Four plain decimal numbers: no hexadecimal, sign or inner blank.
      {"0x1.2.3.4", false, true},
      {"1.2.3.$ff", false, true},
      {"1. 2.3.4", false, true},
      {"+1.2.3.4", false, true},
      {"01.002.3.4", true, false},
      {"a.b.c.d", false, true},
      {"www.example.org", false, true},
      {".example.org", false, false},
      {"localhost", false, true},
      {"", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsDottedQuad(c.text), c.dottedQuad);
    EXPECT_EQ(IsNamedHost(c.text), c.namedHost);
  }
}

// The dot itself belongs to the result, and a name without any dot comes back whole.
TEST(NetGlobalHosts, DomainPartStartsAtTheFirstDot) {
  EXPECT_EQ(DomainPart("a.b.c"), ".b.c");
  EXPECT_EQ(DomainPart("www.example.org"), ".example.org");
  EXPECT_EQ(DomainPart(".example.org"), ".example.org");
  EXPECT_EQ(DomainPart("localhost"), "localhost");
  EXPECT_EQ(DomainPart(""), "");
}

TEST(NetGlobalCombinePath, JoinsAndNormalisesRelativePaths) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  // A base without a final delimiter gets one, so "/a" with an empty path becomes "/a/". A ".."
  // removes the folder before it: "/a/b/" with "../c" is "/a/c". An absolute path is returned
  // before any of this, which is why "/x/../y" keeps its "..".
  const Case cases[] = {
      {"/a/b/", "c.html", "/a/b/c.html"},
      {"/a/b/", "../c", "/a/c"},
      {"/a", "", "/a/"},
      {"/a/", "/x/../y", "/x/../y"},  // absolute paths come back unchanged
      {"", "a/./b", "a/./b"},         // no delimiter added to an empty base; single dots stay
      {"/a/b", "c", "/a/b/c"},
      {"/a/b/", "c/", "/a/b/c/"},  // a trailing delimiter in the path is kept
      {"/a/b/", "../../c", "/c"},
      {"/a//b/", "c", "/a/b/c"},  // runs of delimiters collapse
      {"/", "", "/"},
      {"", "", ""},
      {"/a/", "..", "/"},
      {"/a/b/", "..", "/a"},     // the delimiter left at the end is dropped
      {"/a/", "../../x", "/x"},  // climbing above the root stops there
      // Only ".." itself is the parent; a name that begins with two dots is a name.
      {"/a/b/", "..hidden", "/a/b/..hidden"},
      {"/a/b/", "..hidden/x", "/a/b/..hidden/x"},
      {"/a/b/", ".../c", "/a/b/.../c"},
      {"/a/b/", "../..x", "/a/..x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    EXPECT_EQ(CombinePath(c.base, c.path, "/"), c.want);
  }
}

TEST(NetGlobalThreads, KnowsTheMainAndTheCurrentThread) {
  // A thread that records what it sees of itself and of the main thread.
  class TProbe : public TThread {
   public:
    // The thread starts suspended, which gives the test time to set Other before Execute can read
    // it.
    TProbe() : TThread(true) {}
    // Ends the thread while the members that Execute uses still exist; by the time the base
    // destructor runs they are gone. It also has to work for a thread that was never resumed, as
    // with "first" below.
    ~TProbe() override { EndThread(); }
    // All three flags start with the opposite of what the test expects, so the checks fail if
    // Execute never runs.
    bool IsMain = true;
    bool IsSelf = false;
    bool SeesOther = true;
    const TThread* Other = nullptr;

   protected:
    void Execute() override {
      IsMain = IsMainThread();
      IsSelf = IsCurrentThread(this);
      SeesOther = IsCurrentThread(Other);
    }
  };
  // The test runner calls every test on the thread that started the process.
  EXPECT_TRUE(IsMainThread());
  EXPECT_EQ(CurrentThreadID(), MainThreadID());
  EXPECT_FALSE(IsCurrentThread(nullptr));
  // Declared before probe and so destroyed after it, which keeps the pointer in Other valid for as
  // long as probe can run.
  TProbe first;
  TProbe probe;
  probe.Other = &first;
  EXPECT_FALSE(IsCurrentThread(&probe));
  probe.Resume();
  // The flags have no lock; they may be read only once the thread has finished.
  probe.WaitFor();
  EXPECT_FALSE(probe.IsMain);
  EXPECT_TRUE(probe.IsSelf);
  EXPECT_FALSE(probe.SeesOther);
}

// A file in the temporary folder, removed at the end of the test.
class TempFile {
 public:
  // The process number keeps test programs that run at the same time apart, and the counter does
  // so for several files within one program.
  explicit TempFile(const std::string& AContent)
      : FPath((std::filesystem::temp_directory_path() /
               ("ostrel-netglobal-" + std::to_string(::getpid()) + "-" + std::to_string(FCount++) +
                ".bin"))
                  .string()) {
    // Binary mode writes the bytes unchanged, so the size on disk equals the size of AContent.
    std::FILE* f = std::fopen(FPath.c_str(), "wb");
    if (f != nullptr) {
      std::fwrite(AContent.data(), 1, AContent.size(), f);
      std::fclose(f);
    }
  }
  ~TempFile() { std::remove(FPath.c_str()); }
  const std::string& Path() const { return FPath; }

 private:
  static inline int FCount = 0;
  std::string FPath;
};

TEST(NetGlobalFileSizeByName, ReturnsTheSizeInBytes) {
  // 1234 letters plus a NUL and a line feed make 1236: the count neither stops at the NUL nor
  // treats the line end specially.
  TempFile file(std::string(1234, 'x') + "\0\n"s);
  EXPECT_EQ(FileSizeByName(file.Path()), 1236);
  TempFile empty("");
  EXPECT_EQ(FileSizeByName(empty.Path()), 0);
}

TEST(NetGlobalFileSizeByName, RaisesTheFileOpenError) {
  const std::string missing = "/nonexistent-ostrel-folder/none.txt";
  // The exception is caught by hand because its message and error code are checked as well as its
  // type.
  try {
    FileSizeByName(missing);
    // Reached only when no exception was thrown; without it the test would pass silently in that
    // case.
    ADD_FAILURE() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot open file \"/nonexistent-ostrel-folder/none.txt\". "
                 "No such file or directory");
    EXPECT_EQ(e.ErrorCode(), ENOENT);
  }
  // The folder exists, but it is not a file whose size can be given, so it raises the same
  // exception type as a missing name.
  const std::string folder = std::filesystem::temp_directory_path().string();
  EXPECT_THROW(FileSizeByName(folder), EFOpenError);
}

TEST(NetGlobalReadMemoryStream, ReadsTheCallersMemoryInPlace) {
  const std::string data = "Hello, world";
  TNetReadMemoryStream stream;
  // The stream keeps the pointer and does not copy, so data has to outlive its use here.
  stream.SetPointer(data.data(), static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(stream.Memory(), data.data());  // no copy
  EXPECT_EQ(stream.Size(), 12);

  char buffer[8] = {};
  EXPECT_EQ(stream.Read(buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "Hello");
  EXPECT_EQ(stream.Position(), 5);

  // Writing stores nothing and moves nothing.
  EXPECT_EQ(stream.Write("XXXX", 4), 0);
  EXPECT_EQ(data, "Hello, world");
  EXPECT_EQ(stream.Position(), 5);
  // Write reports the refusal as 0 bytes written; WriteBuffer demands the full count and turns the
  // shortfall into an exception.
  EXPECT_NET_RAISES(stream.WriteBuffer("X", 1), EStreamError, "Stream write error");

  // Five bytes back from the end of 12 is position 7. The next read asks for 8 bytes but gets the
  // 5 that remain, and the one after it gets 0.
  EXPECT_EQ(stream.Seek(-5, TSeekOrigin::soEnd), 7);
  EXPECT_EQ(stream.Read(buffer, 8), 5);
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_EQ(stream.Read(buffer, 8), 0);

  // Setting another block starts over at position 0.
  const char other[] = {'a', 'b', 'c'};
  // The array has no terminating NUL, so the length passed here is the only thing that limits
  // reading.
  stream.SetPointer(other, 3);
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_EQ(stream.Read(buffer, 8), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
}

}  // namespace
