#include "relay/handler/RelayText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct WordCase {
  const char* name;
  std::string text;
  int n;
  char separator;
  std::string want;
};

TEST(GetNthWord, ReturnsTheNthLineAfterBreakingAtTheSeparator) {
  const WordCase cases[] = {
      {"request target", "GET /index.html HTTP/1.1", 2, ' ', "/index.html"},
      {"first word", "GET /index.html HTTP/1.1", 1, ' ', "GET"},
      {"last word", "GET /index.html HTTP/1.1", 3, ' ', "HTTP/1.1"},
      {"two blanks give an empty second word", "GET  /x HTTP/1.1", 2, ' ', ""},
      {"two blanks shift the target to third", "GET  /x HTTP/1.1", 3, ' ', "/x"},
      {"N zero", "GET / HTTP/1.1", 0, ' ', ""},
      {"fewer words than N", "GET", 2, ' ', ""},
      {"empty text", "", 1, ' ', ""},
      {"trailing separator adds no empty word", "GET ", 2, ' ', ""},
      {"trailing separator keeps the word before it", "a b ", 2, ' ', "b"},
      {"a lone separator is one empty line", " ", 1, ' ', ""},
      {"CR in the text breaks a line too", "GET /a\rb HTTP/1.1", 3, ' ', "b"},
      {"LF in the text breaks a line too", "GET /a\nb HTTP/1.1", 2, ' ', "/a"},
      {"CR LF in the text is one break", "a\r\nb c", 2, ' ', "b"},
      {"NUL ends the text", std::string("GET /a\0b HTTP/1.1", 17), 2, ' ', "/a"},
      {"NUL ends the text before word N", std::string("GET\0 /a", 7), 2, ' ', ""},
      {"other separator", "a,b,,c", 4, ',', "c"},
      {"N 255", std::string(254, ' ') + "x", 255, ' ', "x"},
  };
  for (const WordCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(GetNthWord(tc.text, static_cast<std::uint8_t>(tc.n), tc.separator), tc.want);
  }
}

struct ConvertCase {
  const char* name;
  std::string utf8;
  std::string want;
};

TEST(Utf8ToWin1251, MapsEachCharacterOrGivesQuestionMark) {
  const ConvertCase cases[] = {
      {"ASCII unchanged", "Host: a<b>&\"'", "Host: a<b>&\"'"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"first and last capital", "\xD0\x90\xD0\xAF", "\xC0\xDF"},
      {"first and last small", "\xD0\xB0\xD1\x8F", "\xE0\xFF"},
      {"Io capital and small", "\xD0\x81\xD1\x91", "\xA8\xB8"},
      {"Ukrainian and Serbian letters", "\xD0\x84\xD1\x97\xD2\x90\xD0\x82\xD1\x9F",
       "\xAA\xBF\xA5\x80\x9F"},
      {"punctuation of the upper half",
       "\xE2\x80\x94\xE2\x80\xA6\xE2\x82\xAC\xE2\x84\x96\xC2\xAB\xC2\xBB",
       "\x97\x85\x88\xB9\xAB\xBB"},
      {"no-break space and soft hyphen", "\xC2\xA0\xC2\xAD", "\xA0\xAD"},
      {"Latin letter with no form", "\xC3\xA9", "?"},
      {"CJK character",
       "a\xE6\x97\xA5"
       "b",
       "a?b"},
      {"four-byte character is one mark", "\xF0\x9F\x98\x80", "?"},
      {"C1 control at the unassigned byte's place", "\xC2\x98", "?"},
      {"lone continuation byte",
       "a\x80"
       "b",
       "a?b"},
      {"lead byte without continuation",
       "\xD0"
       "a",
       "?a"},
      {"truncated at the end", "a\xD0", "a?"},
      {"overlong slash", "\xC0\xAF", "??"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"windows-1251 bytes are not UTF-8", "\xCF\xF0\xE8", "???"},
  };
  for (const ConvertCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Utf8ToWin1251(tc.utf8), tc.want);
  }
}

TEST(HTMLEscape, EscapesTheFiveMarkupCharactersOnly) {
  EXPECT_EQ(HTMLEscape("<a href=\"x\">Tom's & Jerry's</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom&#39;s &amp; Jerry&#39;s&lt;/a&gt;");
  EXPECT_EQ(HTMLEscape("&amp;"), "&amp;amp;");
  EXPECT_EQ(HTMLEscape(std::string("\xC0\xFF\0\r\n/=;", 8)), std::string("\xC0\xFF\0\r\n/=;", 8));
  EXPECT_EQ(HTMLEscape(""), "");
}

}  // namespace
