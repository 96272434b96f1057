/*
 * Tests a list of raw header lines that can be searched by name, changed, folded and written out
 * for sending, and the function that places the line breaks. Lines enter through Add just as
 * given, or through SetHeader, which folds long values unless FoldOnWrite is off. GetHeader joins
 * continuation lines again, while WireText gives the form for the connection, without folds. The
 * switches and FoldWidth are plain fields that act on the calls made after they are set, so the
 * tests set them first.
 */
#include "http/messages/NetHeaderList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Uses Add and not SetHeader, so the lines are stored without folding or checking and a test can
// hold malformed lines and hand-made continuation lines.
TNetHeaderList ListOf(const std::vector<std::string>& ALines) {
  TNetHeaderList list;
  for (const std::string& line : ALines) {
    list.Add(line);
  }
  return list;
}

// Takes the base class, so it serves header lists and plain string lists alike. It returns a copy,
// which lets a test keep the lines from before a change and compare them afterwards.
std::vector<std::string> LinesOf(const TStringList& AList) {
  return AList.Lines();
}

// Two headers share one name in different letter case. IndexOfHeader and GetHeader stop at the
// first of them, and ExtractValues collects the values of both in line order.
TEST(NetHeaderListLookup, FindsTheFirstHeaderWithoutRegardToCase) {
  TNetHeaderList list = ListOf({"Content-Type: text/html", "content-type: text/plain"});
  EXPECT_EQ(list.IndexOfHeader("CONTENT-TYPE"), 0);
  EXPECT_EQ(list.GetHeader("CONTENT-TYPE"), "text/html");

  TStringList values;
  list.ExtractValues("Content-type", &values);
  EXPECT_EQ(LinesOf(values), (std::vector<std::string>{"text/html", "text/plain"}));
  list.ExtractValues("Content-Type", nullptr);  // no list to fill: nothing happens

  // An absent header reads as an empty string, just like a header with an empty value. Only the
  // index of -1 tells the two apart.
  EXPECT_EQ(list.IndexOfHeader("Host"), -1);
  EXPECT_EQ(list.GetHeader("Host"), "");
}

TEST(NetHeaderListLookup, NamesEndAtTheFirstColon) {
  struct Case {
    const char* name;
    std::string line;
    std::string lineName;
    std::string lineValue;
  };
  const Case cases[] = {
      {"upper-cased name", "Host: example.org", "HOST", "example.org"},
      {"value with colons", "Location: http://a:80/x", "LOCATION", "http://a:80/x"},
      {"no blank after colon", "X-A:1", "X-A", "1"},
      {"blanks around value", "X-A:   1 2  ", "X-A", "1 2"},
      {"empty value", "X-A:", "X-A", ""},
      {"no colon", "garbage", "", "arbage"},
      {"leading colon", ":x", "", "x"},
      {"empty line", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TNetHeaderList list = ListOf({c.line});
    EXPECT_EQ(list.LineName(0), c.lineName);
    EXPECT_EQ(list.LineValue(0), c.lineValue);
  }

  // A line without a name is never found by a name.
  const TNetHeaderList list = ListOf({"garbage", ":x", "Host: h"});
  EXPECT_EQ(list.IndexOfHeader("garbage"), -1);
  EXPECT_EQ(list.IndexOfHeader("Host"), 2);
}

TEST(NetHeaderListLookup, CaseSensitiveNamesKeepTheSpelling) {
  TNetHeaderList list = ListOf({"Host: h"});
  // The switch changes only the spelling that LineName returns; without it the result would be
  // "HOST".
  list.CaseSensitiveNames = true;
  EXPECT_EQ(list.LineName(0), "Host");
  EXPECT_EQ(list.GetHeader("HOST"), "h");  // the comparison still ignores case
}

// A line that begins with a blank or a TAB continues the header above it. Each join puts one blank
// in place of the whole leading run, so "X-B: b" and "  b2" read as "b b2".
TEST(NetHeaderListLookup, JoinsContinuationLines) {
  TNetHeaderList list =
      ListOf({"X-A: value", " more", "\tend", "X-B: b", "  b2", "", " not-b", "X-C: c"});
  EXPECT_EQ(list.GetHeader("X-A"), "value more end");
  // An empty line ends the continuation lines.
  EXPECT_EQ(list.GetHeader("X-B"), "b b2");
  EXPECT_EQ(list.GetHeader("X-C"), "c");

  // The switch is read at each look-up and the stored lines do not change, so the same list now
  // gives the first line alone.
  list.JoinFoldedLines = false;
  EXPECT_EQ(list.GetHeader("X-A"), "value");

  // An index outside the list gives an empty value and does not raise, at -1 as well as at
  // Count(). The -1 of a failed search can therefore be passed on unchecked.
  EXPECT_EQ(list.LineValue(-1), "");
  EXPECT_EQ(list.LineValue(list.Count()), "");
}

TEST(NetHeaderListSetHeader, ReplacesAppendsAndRemoves) {
  TNetHeaderList list = ListOf({"Host: a", " folded", "Accept: */*", "host: second"});

  // Replaced in place with the caller's spelling; the old continuation line goes.
  list.SetHeader("HOST", "b");
  EXPECT_EQ(LinesOf(list), (std::vector<std::string>{"HOST: b", "Accept: */*", "host: second"}));

  // A name that is not in the list yet is appended as the last line.
  list.SetHeader("From", "me@example.org");
  EXPECT_EQ(list.Strings(list.Count() - 1), "From: me@example.org");

  // Removing touches only the first header of that name.
  list.SetHeader("Host", "");
  EXPECT_EQ(LinesOf(list),
            (std::vector<std::string>{"Accept: */*", "host: second", "From: me@example.org"}));

  const std::vector<std::string> before = LinesOf(list);
  // Removing a header that is not there leaves the list as it was; no empty "Absent" line appears.
  list.SetHeader("Absent", "");
  EXPECT_EQ(LinesOf(list), before);

  // Removing takes the continuation lines along.
  TNetHeaderList folded = ListOf({"Host: a", " b", "\tc", "Accept: x"});
  folded.SetHeader("Host", "");
  EXPECT_EQ(LinesOf(folded), (std::vector<std::string>{"Accept: x"}));
}

// With FoldOnWrite off, SetHeader exchanges the header's own line and nothing else. The old "
// folded" line stays behind it, so a joining read would attach it to the new value.
TEST(NetHeaderListSetHeader, WithoutFoldOnWriteOldContinuationLinesStay) {
  TNetHeaderList list = ListOf({"Host: a", " folded"});
  list.FoldOnWrite = false;
  list.SetHeader("Host", "b");
  EXPECT_EQ(LinesOf(list), (std::vector<std::string>{"Host: b", " folded"}));

  // A long value stays on one line.
  std::string words;
  // Forty words of five bytes make 200, well over the default fold width of 78. The blank at the
  // end must survive too.
  for (int i = 0; i < 40; ++i) {
    words += "word ";
  }
  list.SetHeader("X-Long", words);
  EXPECT_EQ(list.Strings(list.Count() - 1), "X-Long: " + words);

  // Separator stands between name and value when a line is written, and reading follows it as
  // well, so "realm=x" is found under "realm".
  list.Separator = "=";
  list.SetHeader("realm", "x");
  EXPECT_EQ(list.Strings(list.Count() - 1), "realm=x");
  EXPECT_EQ(list.GetHeader("realm"), "x");
}

TEST(NetHeaderListSetHeader, FoldsLongValuesAtTheFoldWidth) {
  // 200 characters of words and blanks.
  std::string value;
  for (int i = 0; value.size() < 200; ++i) {
    value += (i % 3 == 0 ? "alpha" : i % 3 == 1 ? "be" : "gamma");
    value += ' ';
  }
  // Three words with their blanks take 15 bytes, so 13 rounds give 195 and one more "alpha " gives
  // 201. The cut to 200 removes that last blank, and the value ends in a word.
  value.resize(200);
  TNetHeaderList list;
  ASSERT_EQ(list.FoldWidth, 78);
  list.SetHeader("X-Words", value);

  ASSERT_GT(list.Count(), 1);
  const std::string& first = list.Strings(0);
  EXPECT_LE(first.size(), 78u);
  EXPECT_NE(first.back(), ' ');
  // Every further line must open with a blank, or a reader would take it for a new header. None
  // may end in one, because the blank at a break is trimmed and the join puts one back.
  for (std::int32_t i = 1; i < list.Count(); ++i) {
    SCOPED_TRACE(list.Strings(i));
    EXPECT_EQ(list.Strings(i)[0], ' ');
    EXPECT_NE(list.Strings(i).back(), ' ');
  }
  // Read back, the value has its words joined by single blanks.
  std::string expected = value;
  while (!expected.empty() && expected.back() == ' ') {
    expected.pop_back();
  }
  EXPECT_EQ(list.GetHeader("X-Words"), expected);

  // Setting it again replaces all of its lines.
  list.SetHeader("X-Words", "short");
  EXPECT_EQ(LinesOf(list), (std::vector<std::string>{"X-Words: short"}));
}

TEST(NetHeaderListSetHeader, InsertFoldedKeepsThePiecesInOrderAtTheIndex) {
  TNetHeaderList list = ListOf({"A: 1", "placeholder", "C: 3"});
  list.FoldWidth = 6;
  // The pieces take the place of the line at the index: "placeholder" is gone and "C: 3" moves
  // from index 2 to 4. At width 6 the first piece is "B: aa " with its blank as the sixth byte,
  // which is then trimmed.
  list.InsertFolded("B: aa bb cc dd", 1);
  EXPECT_EQ(LinesOf(list), (std::vector<std::string>{"A: 1", "B: aa", " bb cc", " dd", "C: 3"}));
}

TEST(NetHeaderListSplitFolded, CutsTheWrappedTextIntoTrimmedLines) {
  TNetHeaderList list;
  list.FoldWidth = 9;
  // The first nine bytes, "X: aaaa, ", make the first piece and lose their trailing blank. The
  // second blank of the value stays behind the blank that marks the continuation, so the next line
  // begins with two.
  EXPECT_EQ(LinesOf(list.SplitFolded("X: aaaa,  bbbb")),
            (std::vector<std::string>{"X: aaaa,", "  bbbb"}));
  EXPECT_EQ(LinesOf(list.SplitFolded("X: a")), (std::vector<std::string>{"X: a"}));
  EXPECT_EQ(LinesOf(list.SplitFolded("X: a  ")), (std::vector<std::string>{"X: a"}));
}

// The bytes of a text other than blanks and TABs, in order: what folding must keep.
std::string Visible(const std::string& AText) {
  std::string result;
  for (const char c : AText) {
    if (c != ' ' && c != '\t') {
      result += c;
    }
  }
  return result;
}

TEST(NetHeaderListSplitFolded, NeverWritesABlankLineAndKeepsEveryByte) {
  // These bytes are neither blank nor TAB, yet a trim that removes control characters would turn a
  // piece made only of them into an empty line.
  const std::string controls(6, '\x0b');
  const std::vector<std::string> values = {
      "aaaa " + controls + " bbbb",
      "aaaa" + controls + " bbbb",
      "aaaa " + controls + "bbbb",
      "a \x01 b \x1f c \x7f d",
      "lead " + controls + " and " + controls + controls + " trail " + controls + "x",
      "word\tword\tword\tword\tword",
      "one two three four five six seven eight nine ten",
      "\"quoted text\" and more words after it",
  };
  for (const std::string& value : values) {
    // Going through all the widths moves the break past the control runs, TABs and quotes of each
    // value, including widths too small for a single word.
    for (std::int32_t width = 1; width <= 24; ++width) {
      SCOPED_TRACE(testing::PrintToString(value) + " at width " + std::to_string(width));
      TNetHeaderList list;
      list.FoldWidth = width;
      list.SetHeader("X", value);
      std::string all;
      for (std::int32_t i = 0; i < list.Count(); ++i) {
        const std::string& line = list.Strings(i);
        // An assertion and not an expectation, so the checks that follow work on a line that has a
        // visible byte.
        ASSERT_NE(line.find_first_not_of(" \t"), std::string::npos) << "blank line " << i;
        // True for the first line when it does not begin with a blank, and for all later lines
        // when they do.
        EXPECT_EQ(i == 0, line[0] != ' ') << "line " << i;
        all += line;
      }
      // Folding may drop or add blanks, so both sides are compared without them; the blank after
      // "X:" falls away as well.
      EXPECT_EQ(Visible(all), "X:" + Visible(value));

      // Parsed and composed again, the value gives the same lines.
      TNetHeaderList again;
      again.FoldWidth = width;
      again.SetHeader("X", list.GetHeader("X"));
      EXPECT_EQ(LinesOf(again), LinesOf(list));
    }
  }

  // The example that used to end the header block: width 5, a run of control bytes.
  TNetHeaderList list;
  list.FoldWidth = 5;
  list.SetHeader("X", "aaaa " + controls + " bbbb");
  // The second line has 17 bytes at a width of 5. The width gives way here, because a break on
  // both sides of the control bytes would leave them alone on a line.
  EXPECT_EQ(LinesOf(list), (std::vector<std::string>{"X:", " aaaa " + controls + " bbbb"}));
  EXPECT_EQ(list.GetHeader("X"), "aaaa " + controls + " bbbb");
}

TEST(NetHeaderListSplitFolded, OnlyACrLfBeforeABlankIsAFold) {
  TNetHeaderList list;
  // A fold the value already holds stays a fold.
  EXPECT_EQ(LinesOf(list.SplitFolded("X: a\r\n b")), (std::vector<std::string>{"X: a", " b"}));
  EXPECT_EQ(LinesOf(list.SplitFolded("X: a\r\n\tb")), (std::vector<std::string>{"X: a", "\tb"}));
  // Any other line break stays inside the line: it never becomes a header of its own.
  EXPECT_EQ(LinesOf(list.SplitFolded("X: a\r\nEvil: 1")),
            (std::vector<std::string>{"X: a\r\nEvil: 1"}));
  // A cut at the first break would leave a line holding a single blank, so the text stays whole
  // with both breaks inside.
  EXPECT_EQ(LinesOf(list.SplitFolded("X: a\r\n \r\n b")),
            (std::vector<std::string>{"X: a\r\n \r\n b"}));
}

TEST(NetHeaderListWire, LineBreaksAndNulInNamesOrValuesBecomeBlanks) {
  TNetHeaderList list;
  // Without folding, SetHeader stores each value on one line with its line breaks, so the change
  // to blanks is seen in the wire form alone.
  list.FoldOnWrite = false;
  list.SetHeader("Referer", "http://a/\rX-Injected: 1");
  list.SetHeader("Content-Type", "text/html\nSet-Cookie: sid=evil");
  // The length is given because a plain C string would end at the NUL: eight bytes before it, the
  // NUL and the "b" make 10.
  list.Add(std::string("X-Nul: a\0b", 10));
  list.Add("X-\r\nName: v");
  EXPECT_EQ(list.WireLine(0), "Referer: http://a/ X-Injected: 1");
  EXPECT_EQ(list.WireLine(1), "Content-Type: text/html Set-Cookie: sid=evil");
  EXPECT_EQ(list.WireLine(2), "X-Nul: a b");
  EXPECT_EQ(list.WireLine(3), "X-  Name: v");
  // Each line ends in CR LF, but the empty line that closes a header block is not part of this
  // text.
  EXPECT_EQ(list.WireText(),
            "Referer: http://a/ X-Injected: 1\r\n"
            "Content-Type: text/html Set-Cookie: sid=evil\r\n"
            "X-Nul: a b\r\n"
            "X-  Name: v\r\n");
  // The lines themselves keep what they hold: a reader still sees the value as it came.
  EXPECT_EQ(list.GetHeader("Referer"), "http://a/\rX-Injected: 1");

  // A line that would end the header block is left out; a continuation line goes onto the
  // header before it, so nothing is sent folded; one that continues nothing is left out.
  TNetHeaderList gaps;
  for (const char* line : {" lost", "A: 1", "", " \t", "\r\n", " folded", "\tagain", "B: 2"}) {
    gaps.Add(line);
  }
  // The blank lines between "A: 1" and " folded" are dropped and do not end the header, so both
  // continuation lines still join it. GetHeader differs here: for it an empty line ends the
  // continuation.
  EXPECT_EQ(gaps.WireText(), "A: 1 folded again\r\nB: 2\r\n");
}

TEST(WrapHeaderText, BreaksOnlyWherePermitted) {
  struct Case {
    const char* name;
    std::string line;
    std::int32_t maxCol;
    std::string wrapped;
  };
  // The quoted text holds a blank at which a break would otherwise be allowed, and the line is far
  // longer than the limit of 10.
  const std::string quoted = "X: \"" + std::string(40, 'q') + " " + std::string(40, 'r') + "\"";
  const Case cases[] = {
      {"short line unchanged", "Host: a", 78, "Host: a"},
      {"break at the last blank before the limit", "X: aaa bbb", 6, "X: \r\n aaa bbb"},
      {"break after a comma", "X: a,bbbbbb", 5, "X: a,\r\n bbbbbb"},
      {"break after a tab", "X:\taaaa", 4, "X:\t\r\n aaaa"},
      {"skipped blank opens the next piece", "X: aaaa,  bbbb", 9, "X: aaaa, \r\n  bbbb"},
      {"never at the last character", "a, b", 2, "a, b"},
      {"no break character, no break", "X:" + std::string(20, 'z'), 5, "X:" + std::string(20, 'z')},
      {"quoted text is never broken", quoted, 10, quoted},
      {"break after a closing quote", "X: \"a b\" cc dd", 9, "X: \"a b\" \r\n cc dd"},
      {"existing break kept", "X: a\r\n b", 78, "X: a\r\n b"},
      {"existing break, then a fold", "X: a\r\n bb cc dd", 5, "X: a\r\n bb \r\n cc dd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The character at which the line breaks stays at the end of its piece, and the blank of the
    // break string opens the next one: "X: a,bbbbbb" at 5 becomes "X: a," and " bbbbbb". The limit
    // is a wish and not a bound, since text without a break character stays whole.
    EXPECT_EQ(WrapHeaderText(c.line, "\r\n ", "\t ,", c.maxCol), c.wrapped);
  }
}

TEST(WrapHeaderText, PiecesStayWithinTheWidthWhereBreaksAllow) {
  std::string line = "X-List:";
  for (int i = 0; i < 30; ++i) {
    line += " item" + std::to_string(i) + ",";
  }
  const std::string wrapped = WrapHeaderText(line, "\r\n ", "\t ,", 20);
  std::size_t start = 0;
  std::string rebuilt;
  int pieces = 0;
  while (start <= wrapped.size()) {
    // After the last break find gives npos, which min turns into the end of the text. The start
    // then moves past the size and the loop ends.
    const std::size_t end = std::min(wrapped.find("\r\n", start), wrapped.size());
    const std::string piece = wrapped.substr(start, end - start);
    SCOPED_TRACE(piece);
    EXPECT_LE(piece.size(), 22u);  // skipped blanks are not counted as columns
    // Pieces after the first begin with the blank of the break string, which is taken off so that
    // the original line comes back.
    rebuilt += pieces == 0 ? piece : piece.substr(1);
    ++pieces;
    start = end + 2;
  }
  // The line has 237 bytes, so this loose bound only makes sure that it really was wrapped.
  EXPECT_GT(pieces, 5);
  EXPECT_EQ(rebuilt, line);  // only the break strings were added
}

}  // namespace
