// Folding cases found by fuzzing the header list.

#include <gtest/gtest.h>

#include <string>

#include "http/messages/NetHeaderList.h"

namespace {

// A fold that leaves a piece of nothing but blanks and control characters must not write
// an empty line: that line would end the header block, and the rest of the value would be
// read as the body.
TEST(NetHeaderListFolding, NeverWritesAnEmptyLine) {
  struct Case {
    const char* name;
    std::int32_t width;
    std::string value;
  };
  const Case kCases[] = {
      {"control character and blank after the name", 15,
       "\x19 \"quoted\" and some more words, to fold"},
      {"fuzz finding", 15,
       std::string("\x19 \"qu\xFFm\xFF\xFFvNX-N\xFE\xFE\xFF\xFF"
                   "a, bhe vN\xAF-Nawid,\x19\x19\x19 "
                   "\"qu\xFFm\xFF\xFF\xFF\xFF\xFE\xFF\xFF"
                   "e\xFF\xFF\xFF\xFE\xFF\xFF"
                   "e\xFF")},
      {"runs of blanks and tabs", 10, "a ,\t \t , b \t\t c"},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    TNetHeaderList lines;
    lines.FoldWidth = tc.width;
    lines.SetHeader("X-Some-Long-Name", tc.value);
    ASSERT_GT(lines.Count(), 1);  // it did fold
    for (const std::string& line : lines.Lines()) {
      EXPECT_FALSE(line.empty());
    }
    // Every printable byte comes back (blanks and control characters may not).
    std::string want;
    for (char c : tc.value) {
      if (static_cast<unsigned char>(c) > ' ') {
        want += c;
      }
    }
    std::string got;
    for (char c : lines.GetHeader("x-some-long-name")) {
      if (static_cast<unsigned char>(c) > ' ') {
        got += c;
      }
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
