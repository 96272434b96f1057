#include <gtest/gtest.h>

#include <string>

#include "http/messages/NetCoderMIME.h"
#include "tests/support/NetAssert.h"
#include "util/NetGlobal.h"

namespace {

std::string Encode(const std::string& AText) {
  return QuickEncode(NetEncoderClass<TNetEncoderMIME>, AText);
}

std::string Decode(const std::string& AText) {
  return QuickDecode(NetDecoderClass<TNetDecoderMIME>, AText);
}

// RFC 4648, section 10, and the short groups.
TEST(NetCoderMIME, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::string plain, coded;
  };
  const Case kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abcd", "YWJjZA=="},
      {std::string("\0\xFF\xFE\x7F", 4), "AP/+fw=="},
      {"\xFB\xFF", "+/8="},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.coded);
    EXPECT_EQ(Encode(tc.plain), tc.coded);
    EXPECT_EQ(Decode(tc.coded), tc.plain);
  }
}

TEST(NetCoderMIME, LongTextHasNoLineBreaks) {
  const std::string plain(3000, 'x');
  const std::string coded = Encode(plain);
  EXPECT_EQ(coded.size(), 4000u);
  EXPECT_EQ(coded.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(Decode(coded), plain);
}

TEST(NetCoderMIME, EncodesFromTheStreamPositionWithinTheCount) {
  const std::string text = "..abcdef";
  TNetReadMemoryStream stream;
  stream.SetPointer(text.data(), static_cast<std::int64_t>(text.size()));
  stream.SetPosition(2);
  TNetEncoderMIME encoder;
  EXPECT_EQ(encoder.EncodeFromStream(stream, 3), "YWJj");
  EXPECT_EQ(encoder.EncodeFromStream(stream, 6), "ZGVm");  // fewer bytes left than asked
  EXPECT_EQ(encoder.EncodeFromStream(stream, 3), "");
  EXPECT_NET_RAISES(encoder.EncodeFromStream(stream, 4), ENetException, "Uneven size in Encode.");
}

// Bad input: a length that is not a multiple of 4 raises; anything else decodes without an
// error, characters outside the alphabet to meaningless but fixed bytes.
TEST(NetCoderMIME, BadInput) {
  EXPECT_NET_RAISES(Decode("YWJ"), ENetException, "Uneven size in DecodeToStream.");
  EXPECT_NET_RAISES(Decode("YWJjZ"), ENetException, "Uneven size in DecodeToStream.");
  EXPECT_NET_RAISES(Decode("YW\r\nJj"), ENetException, "Uneven size in DecodeToStream.");
  // A fill character closes any group, not only the last.
  EXPECT_EQ(Decode("YQ==YQ=="), "aa");
  EXPECT_EQ(Decode("YR=="), "a");  // the dropped bits need not be zero
  // Outside the alphabet the value 255 spills into the neighbours' bits.
  EXPECT_EQ(Decode("!!!!"), "\xFF\xFF\xFF");
  EXPECT_EQ(Decode("A!AA"), std::string("\x0F\xF0\x00", 3));
  EXPECT_EQ(Decode(std::string("A\0AA", 4)), std::string("\x0F\xF0\x00", 3));
  EXPECT_EQ(Decode("A\xC3"
                   "AA"),
            std::string("\x0F\xF0\x00", 3));
  EXPECT_EQ(Decode("A=AA"), std::string("\x0F\xF0\x00", 3));  // "=" in the second place
}

TEST(NetCoderMIME, DecodeWritesToTheStreamInOneWrite) {
  TStringStream out("x");
  out.SetPosition(1);
  TNetDecoderMIME decoder;
  decoder.DecodeIntoStream("YWJj", out);
  decoder.DecodeIntoStream("", out);
  EXPECT_EQ(out.DataString(), "xabc");
}

TEST(NetCoderMIME, DecodeTableMapsTheAlphabet) {
  const TNetDecodeTable& table = NetMIMEDecodeTable();
  EXPECT_EQ(table['A' - 1], 0);
  EXPECT_EQ(table['a' - 1], 26);
  EXPECT_EQ(table['0' - 1], 52);
  EXPECT_EQ(table['+' - 1], 62);
  EXPECT_EQ(table['/' - 1], 63);
  EXPECT_EQ(table['=' - 1], 255);
  EXPECT_EQ(table[127 - 1], 255);
}

}  // namespace
