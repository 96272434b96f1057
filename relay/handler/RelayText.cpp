#include "relay/handler/RelayText.h"

#include <array>

#include "platform/Classes.h"

std::string GetNthWord(const std::string& Text, std::uint8_t N, char Separator) {
  std::string broken;
  broken.reserve(Text.size() + 8);
  for (const char c : Text) {
    if (c == Separator) {
      broken += "\r\n";
    } else {
      broken += c;
    }
  }
  TStringList lines;
  lines.SetText(broken);
  if (N == 0 || N > lines.Count()) {
    return std::string();
  }
  return lines[N - 1];
}

namespace {

// The characters of windows-1251 bytes 0x80 to 0xBF; 0 marks the one unassigned byte (0x98).
// Bytes 0xC0 to 0xFF are U+0410 to U+044F in order, bytes below 0x80 are ASCII.
constexpr std::array<char16_t, 64> kWin1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

char Win1251Of(char32_t ACode) {
  if (ACode < 0x80) {
    return static_cast<char>(ACode);
  }
  if (ACode >= 0x0410 && ACode <= 0x044F) {
    return static_cast<char>(0xC0 + (ACode - 0x0410));
  }
  for (std::size_t i = 0; i < kWin1251High.size(); ++i) {
    if (kWin1251High[i] != 0 && kWin1251High[i] == ACode) {
      return static_cast<char>(0x80 + i);
    }
  }
  return '?';
}

// Decodes one well-formed UTF-8 sequence at AText[pos]; returns its length, or 0 when the
// bytes there do not start one (bad lead byte, bad or missing continuation, overlong form,
// surrogate, or a value above U+10FFFF).
std::size_t DecodeUtf8(std::string_view AText, std::size_t pos, char32_t& VCode) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(AText[i]); };
  const unsigned char lead = byteAt(pos);
  std::size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte, which rule out the bad forms
  unsigned char high = 0xBF;
  if (lead < 0x80) {
    VCode = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    VCode = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    VCode = lead & 0x0F;
    if (lead == 0xE0) {
      low = 0xA0;
    } else if (lead == 0xED) {
      high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    VCode = lead & 0x07;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;
    }
  } else {
    return 0;
  }
  if (pos + length > AText.size()) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byteAt(pos + i);
    const unsigned char min = i == 1 ? low : 0x80;
    const unsigned char max = i == 1 ? high : 0xBF;
    if (b < min || b > max) {
      return 0;
    }
    VCode = (VCode << 6) | (b & 0x3F);
  }
  return length;
}

}  // namespace

std::string Utf8ToWin1251(std::string_view AText) {
  std::string result;
  result.reserve(AText.size());
  std::size_t pos = 0;
  while (pos < AText.size()) {
    char32_t code = 0;
    const std::size_t length = DecodeUtf8(AText, pos, code);
    if (length == 0) {
      result += '?';
      ++pos;
    } else {
      result += Win1251Of(code);
      pos += length;
    }
  }
  return result;
}

std::string HTMLEscape(std::string_view AText) {
  std::string result;
  result.reserve(AText.size());
  for (const char c : AText) {
    switch (c) {
      case '&':
        result += "&amp;";
        break;
      case '<':
        result += "&lt;";
        break;
      case '>':
        result += "&gt;";
        break;
      case '"':
        result += "&quot;";
        break;
      case '\'':
        result += "&#39;";
        break;
      default:
        result += c;
    }
  }
  return result;
}
