#include "relay/confine/RelayCharset.h"

#include "platform/SysUtils.h"

namespace {

// The value of AContentType's charset parameter, lower case, without quotes; "" when none.
std::string CharsetParameter(std::string_view AContentType) {
  std::size_t at = AContentType.find(';');
  while (at != std::string_view::npos) {
    const std::size_t next = AContentType.find(';', at + 1);
    const std::string_view parameter = AContentType.substr(at + 1, next - at - 1);
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        SameText(Trim(parameter.substr(0, equals)), "charset")) {
      std::string value = LowerCase(Trim(parameter.substr(equals + 1)));
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = Trim(std::string_view(value).substr(1, value.size() - 2));
      }
      return value;
    }
    at = next;
  }
  return {};
}

constexpr std::uint32_t kReplacement = 0xFFFD;

}  // namespace

std::optional<TRelayWideCharset> WideCharsetOf(std::string_view AContentType) {
  const std::string charset = CharsetParameter(AContentType);
  if (charset == "utf-16be" || charset == "unicodefffe") {
    return TRelayWideCharset::wcUTF16BE;
  }
  if (charset == "utf-16" || charset == "utf-16le" || charset == "unicode" || charset == "ucs-2" ||
      charset == "iso-10646-ucs-2" || charset == "csunicode" || charset == "unicodefeff") {
    return TRelayWideCharset::wcUTF16LE;
  }
  return std::nullopt;
}

std::string WithUTF8Charset(std::string_view AContentType) {
  std::string out = Trim(AContentType.substr(0, AContentType.find(';')));
  std::size_t at = AContentType.find(';');
  while (at != std::string_view::npos) {
    const std::size_t next = AContentType.find(';', at + 1);
    const std::string_view parameter = AContentType.substr(at + 1, next - at - 1);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        !SameText(Trim(parameter.substr(0, equals)), "charset")) {
      if (!Trim(parameter).empty()) {
        out += "; " + Trim(parameter);
      }
    }
    at = next;
  }
  return out + "; charset=utf-8";
}

TRelayTextDecoder::TRelayTextDecoder(std::optional<TRelayWideCharset> ADeclared)
    : FDeclared(ADeclared) {}

std::string TRelayTextDecoder::Decode(std::string_view APiece) {
  if (FKnown && !FCharset) {
    return std::string(APiece);
  }
  FHeld.append(APiece);
  std::string out;
  if (!FKnown) {
    // The byte order mark, when there is one, is in the first two or three bytes.
    const std::string_view start = FHeld;
    const bool utf8Mark = start.starts_with("\xEF\xBB\xBF");
    if (!utf8Mark && start.size() < 3 && std::string_view("\xEF\xBB\xBF").starts_with(start)) {
      return out;
    }
    if (start.size() < 2) {
      return out;
    }
    FKnown = true;
    if (start.starts_with("\xFF\xFE")) {
      FCharset = TRelayWideCharset::wcUTF16LE;
    } else if (start.starts_with("\xFE\xFF")) {
      FCharset = TRelayWideCharset::wcUTF16BE;
    } else {
      FCharset = utf8Mark ? std::nullopt : FDeclared;
      if (!FCharset) {
        out.swap(FHeld);
        return out;
      }
    }
    if (start[0] == '\xFF' || start[0] == '\xFE') {
      FHeld.erase(0, 2);
      out = "\xEF\xBB\xBF";  // a mark for a mark: the browser reads UTF-8 whatever the header
    }
  }
  return out + Convert(false);
}

std::string TRelayTextDecoder::Finish() {
  if (!FKnown) {
    FKnown = true;
    FCharset = FDeclared;
    if (!FCharset) {
      std::string out;
      out.swap(FHeld);
      return out;
    }
  }
  if (!FCharset) {
    return {};
  }
  return Convert(true);
}

void TRelayTextDecoder::Append(std::string& VOut, std::uint32_t ACodePoint) {
  if (ACodePoint < 0x80) {
    VOut += static_cast<char>(ACodePoint);
  } else if (ACodePoint < 0x800) {
    VOut += static_cast<char>(0xC0 | (ACodePoint >> 6));
    VOut += static_cast<char>(0x80 | (ACodePoint & 0x3F));
  } else if (ACodePoint < 0x10000) {
    VOut += static_cast<char>(0xE0 | (ACodePoint >> 12));
    VOut += static_cast<char>(0x80 | ((ACodePoint >> 6) & 0x3F));
    VOut += static_cast<char>(0x80 | (ACodePoint & 0x3F));
  } else {
    VOut += static_cast<char>(0xF0 | (ACodePoint >> 18));
    VOut += static_cast<char>(0x80 | ((ACodePoint >> 12) & 0x3F));
    VOut += static_cast<char>(0x80 | ((ACodePoint >> 6) & 0x3F));
    VOut += static_cast<char>(0x80 | (ACodePoint & 0x3F));
  }
}

std::string TRelayTextDecoder::Convert(bool AFinal) {
  const bool bigEndian = FCharset == TRelayWideCharset::wcUTF16BE;
  std::string out;
  out.reserve(FHeld.size() * 3 / 2);
  std::size_t at = 0;
  for (; at + 1 < FHeld.size(); at += 2) {
    const auto b0 = static_cast<unsigned char>(FHeld[at]);
    const auto b1 = static_cast<unsigned char>(FHeld[at + 1]);
    const std::uint32_t unit = bigEndian ? (b0 << 8) | b1 : (b1 << 8) | b0;
    if (FHighSurrogate != 0) {
      const std::uint32_t high = FHighSurrogate;
      FHighSurrogate = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        Append(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      Append(out, kReplacement);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      FHighSurrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      Append(out, kReplacement);
    } else {
      Append(out, unit);
    }
  }
  FHeld.erase(0, at);
  if (AFinal) {
    if (FHighSurrogate != 0 || !FHeld.empty()) {
      Append(out, kReplacement);  // the body ends inside a character
    }
    FHighSurrogate = 0;
    FHeld.clear();
  }
  return out;
}
