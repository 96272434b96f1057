/*
 * Checks how one protocol reply moves between its fields and its wire form, and how a table of
 * replies supplies default texts. Formatting and parsing are tested apart and then back to back,
 * so the two must agree on the same line layout. The setter and Assign tests mark out when the
 * numeric code and the text code influence one another and when they are stored independently. The
 * table tests start from a fixture that is rebuilt for each test, so a test may delete entries
 * without affecting the next.
 */
#include "net/connection/NetRFCReply.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/NetAssert.h"

namespace {

// Elements go in through Add, one item per element, so {""} gives a list with one empty line and
// {} gives an empty list. The format cases need that difference: code 250 with {""} yields "250 "
// while 220 with {} yields "220".
TStringList Lines(const std::vector<std::string>& ALines) {
  TStringList result;
  for (const std::string& line : ALines) {
    result.Add(line);
  }
  return result;
}

TEST(NetRFCReplyFormat, WritesCodeAndLinesForTheWire) {
  struct Case {
    const char* name;
    std::int32_t code;
    std::vector<std::string> lines;
    std::string wire;
    bool hasReply;
  };
  // With a positive code, each line but the last is prefixed by the code and a hyphen, and the
  // last by the code and a blank. That blank is what tells a reader the reply is complete: 211
  // with a, b, c ends in "211 c". With a code of zero or below the lines go out bare.
  const Case cases[] = {
      {"several lines", 250, {"first", "last"}, "250-first\r\n250 last\r\n", true},
      {"three lines", 211, {"a", "b", "c"}, "211-a\r\n211-b\r\n211 c\r\n", true},
      {"one line", 200, {"OK"}, "200 OK\r\n", true},
      {"code without lines", 220, {}, "220\r\n", true},
      {"lines without code", 0, {"hello"}, "hello\r\n", true},
      {"negative code counts as none", -5, {"x", "y"}, "x\r\ny\r\n", true},
      {"empty line keeps its blank", 250, {""}, "250 \r\n", true},
      {"empty reply", 0, {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNetRFCReply reply;
    reply.SetNumericCode(c.code);
    reply.SetText(Lines(c.lines));
    EXPECT_EQ(reply.FormatReply(), c.wire);
    // Either part is enough to make a reply: 220 without lines and "hello" without a code both
    // count, and only the case lacking both is false.
    EXPECT_EQ(reply.HasReply(), c.hasReply);
  }
}

// "+OK" holds no number, so SetTextCode leaves the numeric code at 0 and the formatter writes the
// line without a prefix.
TEST(NetRFCReplyFormat, UsesTheNumericCodeNotTheTextCode) {
  TNetRFCReply reply;
  reply.SetTextCode("+OK");
  reply.Text().Add("ready");
  EXPECT_EQ(reply.NumericCode(), 0);
  EXPECT_EQ(reply.FormatReply(), "ready\r\n");
}

TEST(NetRFCReplyParse, ReadsCodeAndTextFromReceivedLines) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string textCode;
    std::int32_t numericCode;
    std::vector<std::string> text;
  };
  // The first line supplies the code from its first three characters. The fourth character is the
  // separator and is dropped, so "250-first" gives "250" and "first". A line shorter than that,
  // such as "25" or "220", still adds an empty text line and is not skipped.
  const Case cases[] = {
      {"multi-line reply", {"250-first", "250 last"}, "250", 250, {"first", "last"}},
      {"single line", {"220 Service ready"}, "220", 220, {"Service ready"}},
      {"plus sign and two letters", {"+OK hello"}, "+OK", 0, {"hello"}},
      {"code alone", {"220"}, "220", 220, {""}},
      {"short continuation line", {"250-a", "25"}, "250", 250, {"a", ""}},
      {"no lines", {}, "", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNetRFCReply reply;
    reply.SetCodeAndText(999, "left over");  // parsing starts from an empty reply
    reply.ParseLines(Lines(c.lines));
    EXPECT_EQ(reply.TextCode(), c.textCode);
    EXPECT_EQ(reply.NumericCode(), c.numericCode);
    EXPECT_EQ(reply.Text().Lines(), c.text);
  }
}

TEST(NetRFCReplyParse, ReadsBackWhatItFormatted) {
  TNetRFCReply sent;
  sent.SetCodeAndText(250, "first\r\nsecond\r\nlast");
  TStringList received;
  // The wire text is "250-first", "250-second", "250 last", each ended by a line break. The final
  // break must not produce a fourth, empty line, or the comparison of the texts below would fail.
  received.SetText(sent.FormatReply());
  TNetRFCReply reply;
  reply.ParseLines(received);
  EXPECT_EQ(reply.NumericCode(), 250);
  EXPECT_EQ(reply.TextCode(), "250");
  EXPECT_EQ(reply.Text().Lines(), (std::vector<std::string>{"first", "second", "last"}));
}

// The steps share one object, and each expectation depends on the state left by the step before,
// so their order matters.
TEST(NetRFCReplySetters, KeepCodeAndTextCodeInStep) {
  TNetRFCReply reply;
  EXPECT_EQ(reply.NumericCode(), 0);
  EXPECT_EQ(reply.TextCode(), "");
  EXPECT_FALSE(reply.HasReply());

  reply.SetNumericCode(421);
  EXPECT_EQ(reply.TextCode(), "421");
  reply.SetNumericCode(0);  // no code: TextCode stays
  EXPECT_EQ(reply.NumericCode(), 0);
  EXPECT_EQ(reply.TextCode(), "421");

  reply.SetTextCode("0250");
  EXPECT_EQ(reply.NumericCode(), 250);
  EXPECT_EQ(reply.TextCode(), "0250");  // stored as given
  reply.SetTextCode("");                // empty: NumericCode stays
  EXPECT_EQ(reply.NumericCode(), 250);
  EXPECT_EQ(reply.TextCode(), "");
  // Text without a number resets the code from 250 to 0, unlike the empty text above, which left
  // it alone.
  reply.SetTextCode("+OK");
  EXPECT_EQ(reply.NumericCode(), 0);

  // SetCodeAndText stores the code as it is and splits the text at every line break.
  reply.SetTextCode("500");
  reply.SetCodeAndText(-1, "a\r\nb\nc");
  EXPECT_EQ(reply.NumericCode(), -1);
  EXPECT_EQ(reply.TextCode(), "500");
  EXPECT_EQ(reply.Text().Lines(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(reply.HasReply());

  // Unlike SetNumericCode(0), this empties the text code as well.
  reply.ClearReply();
  EXPECT_EQ(reply.NumericCode(), 0);
  EXPECT_EQ(reply.TextCode(), "");
  EXPECT_EQ(reply.Text().Count(), 0);
}

TEST(NetRFCReplyAssign, CopiesFieldsAsTheyAre) {
  // Code 250 with TextCode "+OK": a pair that neither setter would leave behind.
  TNetRFCReply source;
  // The order builds the odd pair: SetTextCode first puts the number at 0, then SetCodeAndText
  // stores 250 without touching the text code. Swapped, the number would end up as 0.
  source.SetTextCode("+OK");
  source.SetCodeAndText(250, "one\r\ntwo");

  TNetRFCReply target;
  // The target starts with more lines than the source, so lines left over or appended to would
  // show.
  target.SetCodeAndText(500, "old\r\nlines\r\nhere");
  target.SetTextCode("500");
  target.Assign(&source);
  EXPECT_EQ(target.NumericCode(), 250);
  EXPECT_EQ(target.TextCode(), "+OK");  // no setter rule ran
  EXPECT_EQ(target.Text().Lines(), (std::vector<std::string>{"one", "two"}));

  // The copy owns its own lines.
  source.Text().Add("three");
  EXPECT_EQ(target.Text().Count(), 2);

  // Copying an empty reply empties the target.
  TNetRFCReply empty;
  // Through the setters, a zero code and an empty text code would have left 250 and "+OK"
  // standing. The cleared target shows that the fields are copied directly.
  target.Assign(&empty);
  EXPECT_FALSE(target.HasReply());
  EXPECT_EQ(target.TextCode(), "");
}

// A mismatched pair compiles and is refused only at run time. The message names the source class
// first and the target class second.
TEST(NetRFCReplyAssign, OtherClassesAreRefused) {
  TNetRFCReply reply;
  TNetRFCReplies table(nullptr);
  EXPECT_NET_RAISES(reply.Assign(&table), EConvertError,
                    "Cannot assign a TNetRFCReplies to a TNetRFCReply");
  EXPECT_NET_RAISES(table.Assign(&reply), EConvertError,
                    "Cannot assign a TNetRFCReply to a TNetRFCReplies");
}

class NetRFCRepliesTest : public ::testing::Test {
 protected:
  // The tests address these entries by position, 0 to 3, so the order is part of the fixture.
  void SetUp() override {
    Add(220, "Welcome");
    Add(500, "Unknown command");
    Add(220, "Second greeting");  // a later duplicate is never found
    Add(214, "Help follows\r\nEnd of help");
  }
  void Add(std::int32_t ACode, const std::string& AText) {
    TNetRFCReply* reply = FTable.Add();
    reply->SetNumericCode(ACode);
    reply->Text().SetText(AText);
  }
  // Declared before the table, so it exists when the table takes its address and is destroyed
  // after it.
  TObject FOwner;
  TNetRFCReplies FTable{&FOwner};
};

TEST_F(NetRFCRepliesTest, FindByCodeTakesTheFirstMatch) {
  ASSERT_EQ(FTable.Count(), 4);
  EXPECT_EQ(FTable.Owner(), &FOwner);
  // Pointers are compared, so returning the second 220 entry, item 2, would fail although its code
  // matches.
  EXPECT_EQ(FTable.FindByCode(220), FTable.Items(0));
  EXPECT_EQ(FTable.FindByCode(214), FTable.Items(3));
  EXPECT_EQ(FTable.FindByCode(421), nullptr);
  EXPECT_EQ(FTable.FindByCode(0), nullptr);
}

TEST_F(NetRFCRepliesTest, FillDefaultTextOnlyFillsEmptyReplies) {
  TNetRFCReply greeting;
  greeting.SetNumericCode(220);
  FTable.FillDefaultText(greeting);
  EXPECT_EQ(greeting.FormatReply(), "220 Welcome\r\n");

  TNetRFCReply help;
  help.SetNumericCode(214);
  FTable.FillDefaultText(help);
  EXPECT_EQ(help.FormatReply(), "214-Help follows\r\n214 End of help\r\n");
  // The reply got a copy, not the table's lines.
  help.Text().Clear();
  EXPECT_EQ(FTable.Items(3)->Text().Count(), 2);

  TNetRFCReply own;
  own.SetCodeAndText(500, "Bad command");
  FTable.FillDefaultText(own);
  EXPECT_EQ(own.FormatReply(), "500 Bad command\r\n");

  // A code the table does not hold leaves the reply without lines, and it formats as the bare
  // code.
  TNetRFCReply unknown;
  unknown.SetNumericCode(421);
  FTable.FillDefaultText(unknown);
  EXPECT_EQ(unknown.FormatReply(), "421\r\n");
}

TEST_F(NetRFCRepliesTest, CopiesItemByItem) {
  TNetRFCReplies copy(nullptr);
  copy.Add()->SetCodeAndText(999, "dropped");
  copy.Assign(&FTable);
  ASSERT_EQ(copy.Count(), 4);
  for (std::int32_t i = 0; i < copy.Count(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(copy.Items(i)->FormatReply(), FTable.Items(i)->FormatReply());
    // Equal wire text at different addresses shows that the copy made its own replies.
    EXPECT_NE(copy.Items(i), FTable.Items(i));
  }
  // Freeing a reply takes it out of its table.
  delete FTable.Items(1);
  EXPECT_EQ(FTable.Count(), 3);
  EXPECT_EQ(FTable.FindByCode(500), nullptr);
}

}  // namespace
