/*
 * Converts between text and integers, formats and compares byte strings, and wraps a few system
 * services. The integer parsers all end in ParseNumber, which reports failure by its result; the
 * callers turn that into false, a default or EConvertError. Case folding and trimming work on
 * single bytes and ASCII rules, independent of the locale.
 */
#include "platform/SysUtils.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>

namespace {

// The digits of S in base ABase, nothing else and at least one, as an unsigned magnitude.
// std::from_chars takes neither blanks nor a sign for an unsigned type, nor a "0x" prefix.
template <typename U>
bool ParseMagnitude(std::string_view S, int ABase, U& AValue) {
  const char* const last = S.data() + S.size();
  const auto [end, error] = std::from_chars(S.data(), last, AValue, ABase);
  // from_chars stops quietly at the first foreign character, so end must have reached last: "12 "
  // and "12a" both fail.
  return !S.empty() && error == std::errc() && end == last;
}

// Reads S as a whole: what ASyntax allows before the digits, then the digits, within the
// range of T. With AHexAllowed a "$" or "0x" after the sign switches to base 16, whose
// value may also be the bit pattern of a negative number (a 32-bit "$FFFFFFFF" gives -1).
template <typename T>
bool ParseNumber(std::string_view S, TDecimalSyntax ASyntax, bool AHexAllowed, T& AValue) {
  using U = std::make_unsigned_t<T>;
  std::size_t i = 0;
  if (ASyntax == TDecimalSyntax::dsBlanksAndSign) {
    while (i < S.size() && S[i] == ' ') {
      ++i;
    }
  }
  bool negative = false;
  // Blanks are skipped only before the sign: " -5" passes, "- 5" fails at the digits.
  if (ASyntax != TDecimalSyntax::dsDigits && i < S.size() && (S[i] == '+' || S[i] == '-')) {
    negative = S[i] == '-';
    ++i;
  }
  int base = 10;
  if (AHexAllowed && i < S.size() && S[i] == '$') {
    base = 16;
    ++i;
  } else if (AHexAllowed && i + 1 < S.size() && S[i] == '0' &&
             (S[i + 1] == 'x' || S[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  U magnitude = 0;
  // A prefix or sign with nothing after it, such as "$" or "-", leaves an empty rest and fails
  // here.
  if (!ParseMagnitude(S.substr(i), base, magnitude)) {
    return false;
  }
  // For 32 bits, decimal text may reach 2147483647, or 2147483648 after a minus, since the
  // negative range is one longer. Hexadecimal text may fill all 32 bits, up to 4294967295.
  const U limit = base == 16 ? std::numeric_limits<U>::max()
                             : static_cast<U>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
  if (magnitude > limit) {
    return false;
  }
  // Negated while still unsigned, where wrapping is defined: 2147483648 maps to itself and becomes
  // the lowest 32-bit value in the cast below. Negating it as a signed number would overflow.
  if (negative) {
    magnitude = static_cast<U>(U(0) - magnitude);
  }
  // The only write to AValue, so a failed parse leaves the caller's variable as it was.
  AValue = static_cast<T>(magnitude);
  return true;
}

template <typename T>
bool ParseInteger(const std::string& S, T& AValue) {
  return ParseNumber(S, TDecimalSyntax::dsBlanksAndSign, true, AValue);
}

std::string NotAnInteger(const std::string& S) {
  return "'" + S + "' is not a valid integer value";
}

}  // namespace

// Decimal only: with the hexadecimal prefixes off, "0x10" stops at the x and fails.
bool TryStrToDecimal(std::string_view S, std::int32_t& AValue, TDecimalSyntax ASyntax) {
  return ParseNumber(S, ASyntax, false, AValue);
}

bool TryStrToDecimal(std::string_view S, std::int64_t& AValue, TDecimalSyntax ASyntax) {
  return ParseNumber(S, ASyntax, false, AValue);
}

bool TryStrToInt(const std::string& S, std::int32_t& AValue) {
  return ParseInteger(S, AValue);
}

std::int32_t StrToInt(const std::string& S) {
  std::int32_t value = 0;
  if (!ParseInteger(S, value)) {
    throw EConvertError(NotAnInteger(S));
  }
  return value;
}

std::int32_t StrToIntDef(const std::string& S, std::int32_t ADefault) {
  std::int32_t value = 0;
  // ADefault also covers numbers that are well formed but out of range.
  return ParseInteger(S, value) ? value : ADefault;
}

bool TryStrToInt64(const std::string& S, std::int64_t& AValue) {
  return ParseInteger(S, AValue);
}

std::int64_t StrToInt64(const std::string& S) {
  std::int64_t value = 0;
  if (!ParseInteger(S, value)) {
    throw EConvertError(NotAnInteger(S));
  }
  return value;
}

std::int64_t StrToInt64Def(const std::string& S, std::int64_t ADefault) {
  std::int64_t value = 0;
  return ParseInteger(S, value) ? value : ADefault;
}

std::string IntToStr(std::int64_t AValue) {
  return std::to_string(AValue);
}

std::string Format(const char* AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures. It walks a copy because vsnprintf uses up its va_list, and args
  // is still needed for the second pass.
  const int needed = std::vsnprintf(nullptr, 0, AFormat, copy);
  va_end(copy);
  std::string result;
  // An empty text and a formatting error (a negative count) both give an empty string.
  if (needed > 0) {
    // One byte more for the terminating zero that vsnprintf writes; the second resize cuts it off
    // again.
    result.resize(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(result.data(), result.size(), AFormat, args);
    result.resize(static_cast<std::size_t>(needed));
  }
  va_end(args);
  return result;
}

std::string UpperCase(std::string_view S) {
  std::string result(S);
  for (char& c : result) {
    // Only ASCII letters change, so the bytes of multi-byte UTF-8 characters pass through intact.
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return result;
}

std::string LowerCase(std::string_view S) {
  std::string result(S);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return result;
}

int CompareText(std::string_view S1, std::string_view S2) {
  const std::size_t n = S1.size() < S2.size() ? S1.size() : S2.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned, so that bytes from 128 up sort after ASCII whether or not char is signed.
    unsigned char a = static_cast<unsigned char>(S1[i]);
    unsigned char b = static_cast<unsigned char>(S2[i]);
    // Folding to upper case decides the order against the characters between the two alphabets:
    // "a" counts as 65 and sorts before "_" (95).
    if (a >= 'a' && a <= 'z') {
      a = static_cast<unsigned char>(a - 'a' + 'A');
    }
    if (b >= 'a' && b <= 'z') {
      b = static_cast<unsigned char>(b - 'a' + 'A');
    }
    if (a != b) {
      return a < b ? -1 : 1;
    }
  }
  // One text is a prefix of the other, or they are equal; the shorter sorts first.
  if (S1.size() == S2.size()) {
    return 0;
  }
  return S1.size() < S2.size() ? -1 : 1;
}

bool SameText(std::string_view S1, std::string_view S2) {
  // The length test settles most unequal pairs without looking at the characters.
  return S1.size() == S2.size() && CompareText(S1, S2) == 0;
}

std::string TrimLeft(std::string_view S) {
  std::size_t i = 0;
  // Control characters count as blanks too. Without the cast, a signed char would make bytes from
  // 128 up negative and trim them as well.
  while (i < S.size() && static_cast<unsigned char>(S[i]) <= 32) {
    ++i;
  }
  return std::string(S.substr(i));
}

std::string TrimRight(std::string_view S) {
  std::size_t n = S.size();
  while (n > 0 && static_cast<unsigned char>(S[n - 1]) <= 32) {
    --n;
  }
  return std::string(S.substr(0, n));
}

std::string Trim(std::string_view S) {
  // The temporary string from TrimRight lives until TrimLeft has copied its result out of it.
  return TrimLeft(TrimRight(S));
}

int GetLastOSError() {
  return errno;
}

void SetLastOSError(int AErrorCode) {
  errno = AErrorCode;
}

std::string SysErrorMessage(int AErrorCode) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in the buffer.
  const char* text = strerror_r(AErrorCode, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : std::string();
}

void Sleep(std::uint32_t AMilliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(AMilliseconds));
}
