#ifndef PLATFORM_SYSUTILS_H
#define PLATFORM_SYSUTILS_H

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Exception.h"

// Decimal numbers: the one decimal reader of every layer (over std::from_chars). The whole
// text must be the number and the value must fit; what may stand before the digits is
// chosen by ASyntax. Hexadecimal prefixes, inner or trailing blanks and an empty text fail.
enum class TDecimalSyntax {
  dsDigits,         // "42" and "0042" only: a length, a part of an address
  dsSigned,         // an optional "+" or "-" before the digits
  dsBlanksAndSign,  // leading blanks, then an optional sign (as StrToInt reads decimals)
};
bool TryStrToDecimal(std::string_view S, std::int32_t& AValue,
                     TDecimalSyntax ASyntax = TDecimalSyntax::dsDigits);
bool TryStrToDecimal(std::string_view S, std::int64_t& AValue,
                     TDecimalSyntax ASyntax = TDecimalSyntax::dsDigits);

// Integer conversion. The whole text must be a 32-bit value: leading blanks and a sign
// are allowed, hexadecimal is accepted with a "$" or "0x" prefix, an empty text fails.
// StrToInt raises EConvertError "'%s' is not a valid integer value".
std::int32_t StrToInt(const std::string& S);
std::int32_t StrToIntDef(const std::string& S, std::int32_t ADefault);
bool TryStrToInt(const std::string& S, std::int32_t& AValue);
// The same rules for 64-bit values.
std::int64_t StrToInt64(const std::string& S);
std::int64_t StrToInt64Def(const std::string& S, std::int64_t ADefault);
bool TryStrToInt64(const std::string& S, std::int64_t& AValue);

std::string IntToStr(std::int64_t AValue);

// printf-style formatting into a byte string.
std::string Format(const char* AFormat, ...) __attribute__((format(printf, 1, 2)));

// ASCII case mapping: only a-z / A-Z change.
std::string UpperCase(std::string_view S);
std::string LowerCase(std::string_view S);
// Case-insensitive comparison (ASCII letters); CompareText returns <0, 0 or >0.
int CompareText(std::string_view S1, std::string_view S2);
bool SameText(std::string_view S1, std::string_view S2);

// Remove characters with a code of 32 or less at either end.
std::string Trim(std::string_view S);
std::string TrimLeft(std::string_view S);
std::string TrimRight(std::string_view S);

// The calling thread's last system error number, and the system's text for a number.
int GetLastOSError();
void SetLastOSError(int AErrorCode);
std::string SysErrorMessage(int AErrorCode);

// Sleeps the calling thread.
void Sleep(std::uint32_t AMilliseconds);

#endif  // PLATFORM_SYSUTILS_H
