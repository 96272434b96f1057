#include "util/NetGlobal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/FileStream.h"
#include "platform/SysUtils.h"
#include "platform/Threads.h"

namespace {

// The plain byte search behind TextPos.
std::int32_t BytePos(const std::string& ASubstring, const std::string& AText) {
  if (ASubstring.empty()) {
    return 0;
  }
  const std::size_t found = AText.find(ASubstring);
  return found == std::string::npos ? 0 : static_cast<std::int32_t>(found) + 1;
}

bool IsNulDelimiter(const std::string& ADelimiter) {
  return ADelimiter.size() == 1 && ADelimiter[0] == '\0';
}

// Shared tail of both cuts: P is the 1-based position of ADelimiter in VInput, or 0.
std::string CutAt(std::string& VInput, std::int32_t P, std::size_t ADelimiterLength, bool ADelete) {
  if (P > 0) {
    const auto before = static_cast<std::size_t>(P - 1);
    std::string result = VInput.substr(0, before);
    if (ADelete) {
      VInput.erase(0, before + ADelimiterLength);
    }
    return result;
  }
  std::string result = VInput;
  if (ADelete) {
    VInput.clear();
  }
  return result;
}

}  // namespace

const TNetPosProc TextPos = &BytePos;

std::string CutToken(std::string& VInput, const std::string& ADelimiter, bool ADelete,
                     bool ACaseSensitive) {
  if (!ACaseSensitive) {
    return CutTokenNoCase(VInput, ADelimiter, ADelete);
  }
  const std::int32_t P =
      IsNulDelimiter(ADelimiter) ? BytePos(ADelimiter, VInput) : TextPos(ADelimiter, VInput);
  return CutAt(VInput, P, ADelimiter.size(), ADelete);
}

std::string CutTokenNoCase(std::string& VInput, const std::string& ADelimiter, bool ADelete) {
  // ASCII upper-casing keeps every byte in place, so the position holds for VInput itself.
  const std::int32_t P = IsNulDelimiter(ADelimiter)
                             ? BytePos(ADelimiter, VInput)
                             : TextPos(UpperCase(ADelimiter), UpperCase(VInput));
  return CutAt(VInput, P, ADelimiter.size(), ADelete);
}

std::int32_t TextPosFrom(const std::string& ASubstring, const std::string& AText,
                         std::int32_t AStart) {
  if (ASubstring.empty() || ASubstring.size() > AText.size() || AStart < 0) {
    return 0;
  }
  const std::size_t from = AStart == 0 ? 0 : static_cast<std::size_t>(AStart - 1);
  if (from > AText.size() - ASubstring.size()) {
    return 0;
  }
  const std::size_t found = AText.find(ASubstring, from);
  return found == std::string::npos ? 0 : static_cast<std::int32_t>(found) + 1;
}

std::int32_t LastTextPos(const std::string& ASubstring, const std::string& AText,
                         std::int32_t AStart) {
  const auto L = static_cast<std::int32_t>(ASubstring.size());
  const auto length = static_cast<std::int32_t>(AText.size());
  std::int32_t start = AStart == -1 ? length : AStart;
  if (start >= length - L + 1) {
    start = length - L + 1;
  }
  const std::string_view text(AText);
  for (std::int32_t I = start; I >= 1; --I) {
    if (SameText(text.substr(static_cast<std::size_t>(I - 1), ASubstring.size()), ASubstring)) {
      return I;
    }
  }
  return 0;
}

namespace {

template <typename TValues>
std::int32_t IndexOfValue(const std::string& AText, const TValues& AValues, bool ACaseSensitive) {
  std::int32_t index = 0;
  for (const auto& value : AValues) {
    const std::string_view candidate(value);
    if (ACaseSensitive ? candidate == AText : SameText(candidate, AText)) {
      return index;
    }
    ++index;
  }
  return -1;
}

}  // namespace

std::int32_t IndexOfText(const std::string& AText, std::span<const std::string> AValues,
                         bool ACaseSensitive) {
  return IndexOfValue(AText, AValues, ACaseSensitive);
}

std::int32_t IndexOfText(const std::string& AText, std::span<const char* const> AValues,
                         bool ACaseSensitive) {
  return IndexOfValue(AText, AValues, ACaseSensitive);
}

std::int32_t FindInMemory(const std::string& ASubstring, const void* ABlock,
                          std::int32_t ABlockSize) {
  if (ASubstring.empty() || ABlock == nullptr || ABlockSize < 0 ||
      static_cast<std::size_t>(ABlockSize) < ASubstring.size()) {
    return 0;
  }
  const std::string_view block(static_cast<const char*>(ABlock),
                               static_cast<std::size_t>(ABlockSize));
  const std::size_t found = block.find(ASubstring);
  return found == std::string_view::npos ? 0 : static_cast<std::int32_t>(found) + 1;
}

bool IsDottedQuad(const std::string& AText) {
  std::string rest = Trim(AText);
  for (int part = 0; part < 4; ++part) {
    // Plain decimal digits only: no sign, blank or hexadecimal prefix.
    std::int32_t value = 0;
    if (!TryStrToDecimal(CutToken(rest, "."), value) || value > 255) {
      return false;
    }
  }
  return true;
}

bool IsNamedHost(const std::string& AText) {
  if (!AText.empty() && AText[0] == '.') {
    return false;
  }
  return !IsDottedQuad(AText);
}

std::string DomainPart(const std::string& AHostName) {
  const std::int32_t P = TextPos(".", AHostName);
  return P > 0 ? AHostName.substr(static_cast<std::size_t>(P - 1)) : AHostName;
}

std::string CombinePath(const std::string& ABasePath, const std::string& APath,
                        const std::string& ADelimiter) {
  if (APath.starts_with(ADelimiter)) {
    return APath;
  }
  // Single-character comparisons with the delimiter, as the joining works character-wise.
  const auto isDelimiter = [&ADelimiter](char C) {
    return ADelimiter.size() == 1 && C == ADelimiter[0];
  };
  const bool KeepTrailing = APath.empty() || isDelimiter(APath.back());

  std::string Work = ABasePath;
  if (!Work.empty() && !isDelimiter(Work.back())) {
    Work += ADelimiter;
  }
  Work += APath;

  std::string result;
  // I is 0-based here: the first character is I = 0.
  for (std::size_t I = 0; I < Work.size(); ++I) {
    const char C = Work[I];
    if (isDelimiter(C)) {
      if (I == 0) {
        result = ADelimiter;
      } else if (result.empty() || !isDelimiter(result.back())) {
        result += C;
      }
    } else if (C == '.' && !result.empty() && isDelimiter(result.back()) &&
               Work.compare(I, 2, "..") == 0 &&
               (I + 2 == Work.size() || isDelimiter(Work[I + 2]))) {
      // Only ".." itself is the parent: "..hidden" is a name like any other.
      result.pop_back();
      while (!result.empty() && !isDelimiter(result.back())) {
        result.pop_back();
      }
      ++I;  // the second "."
    } else {
      result += C;
    }
  }

  if (result != ADelimiter && !result.empty() && isDelimiter(result.back()) && !KeepTrailing) {
    result.pop_back();
  }
  return result;
}

bool IsMainThread() {
  return CurrentThreadID() == MainThreadID();
}

bool IsCurrentThread(const TThread* AThread) {
  return AThread != nullptr && CurrentThreadID() == AThread->ThreadID();
}

std::int64_t FileSizeByName(const std::string& AFileName) {
  TReadFileStream file(AFileName);
  return file.Size();
}

void TNetReadMemoryStream::SetPointer(const void* APtr, std::int64_t ASize) {
  TCustomMemoryStream::SetPointer(static_cast<const char*>(APtr), ASize);
  FPosition = 0;
}

std::int64_t TNetReadMemoryStream::Write(const void* /*Buffer*/, std::int64_t /*Count*/) {
  return 0;
}

// ---------------------------------------------------------------------------------------
// Internet dates

namespace {

// Written dates use these fixed English names, whatever the locale.
const char* const kOutDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kOutMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Read names are compared upper-cased.
const char* const kInDayNames[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
const char* const kInMonthNames[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Minutes as a day fraction, computed exactly as the time encoding does, so an offset read
// from a text and the local offset cancel out exactly when they are equal.
TDateTime MinutesToDays(std::int32_t AMinutes) {
  return (static_cast<double>(AMinutes) * 60.0) * 1000.0 / kMSecsPerDay;
}

bool InRange(std::int32_t AValue, std::int32_t ALow, std::int32_t AHigh) {
  return AValue >= ALow && AValue <= AHigh;
}

}  // namespace

std::int32_t DayNameToNumber(const std::string& AText) {
  return IndexOfText(UpperCase(AText), kInDayNames, true) + 1;
}

std::int32_t MonthNameToNumber(const std::string& AText) {
  return IndexOfText(UpperCase(AText), kInMonthNames, true) + 1;
}

TDateTime LocalOffsetFromUTC() {
  std::int32_t bias = 0;
  if (!CurrentZoneBias(bias)) {
    throw ENetFailedToRetreiveTimeZoneInfo();
  }
  // West of Greenwich the bias is positive and local time lies behind UTC.
  const TDateTime magnitude = MinutesToDays(bias < 0 ? -bias : bias);
  return bias > 0 ? -magnitude : magnitude;
}

TDateTime LocalTimeZoneBias() {
  std::int32_t bias = 0;
  if (!CurrentZoneBias(bias)) {
    const int error = GetLastOSError();
    throw ENetException(error != 0 ? SysErrorMessage(error)
                                   : "Failed attempting to retrieve time zone information.");
  }
  return static_cast<double>(bias) / kMinsPerDay;
}

std::string FormatZoneOffset(TDateTime AOffset, bool ASubstituteGMT) {
  if (AOffset == 0 && ASubstituteGMT) {
    return "GMT";
  }
  std::uint16_t hours = 0;
  std::uint16_t minutes = 0;
  std::uint16_t seconds = 0;
  std::uint16_t millis = 0;
  DecodeTime(AOffset < 0 ? -AOffset : AOffset, hours, minutes, seconds, millis);
  std::string result = Format(" %.2d%.2d", hours, minutes);
  result[0] = AOffset >= 0 ? '+' : '-';
  return result;
}

TDateTime ParseZoneOffset(const std::string& AText) {
  const std::string zone = Trim(AText).substr(0, 5);
  if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) {
    return 0;
  }
  std::int32_t hours = 0;
  std::int32_t minutes = 0;
  // Characters 2-3 and 4-5; a shorter text gives shorter (possibly empty) parts.
  const auto part = [&zone](std::size_t AFrom) {
    return AFrom < zone.size() ? zone.substr(AFrom, 2) : std::string();
  };
  if (!TryStrToDecimal(part(1), hours) || !TryStrToDecimal(part(3), minutes) ||
      !InRange(hours, 0, 23) || !InRange(minutes, 0, 59)) {
    return 0;
  }
  const TDateTime offset = MinutesToDays(hours * 60 + minutes);
  return zone[0] == '-' ? -offset : offset;
}

std::string FormatInternetDate(TDateTime AValue, bool AIsGMT) {
  std::uint16_t year = 0;
  std::uint16_t month = 0;
  std::uint16_t day = 0;
  DecodeDate(AValue, year, month, day);
  std::uint16_t hours = 0;
  std::uint16_t minutes = 0;
  std::uint16_t seconds = 0;
  std::uint16_t millis = 0;
  DecodeTime(AValue, hours, minutes, seconds, millis);
  const std::string time = Format("%.2d:%.2d:%.2d", hours, minutes, seconds);
  const std::string zone = FormatZoneOffset(LocalOffsetFromUTC(), AIsGMT);
  // A value outside the calendar decodes to month 0; keep the name look-up in range.
  const char* monthName = InRange(month, 1, 12) ? kOutMonthNames[month - 1] : "";
  // Four digits for the year: a year of one or two digits would read back as 19xx or 20xx.
  return Format("%s, %d %s %.4d %s %s", kOutDayNames[DayOfWeek(AValue) - 1], day, monthName, year,
                time.c_str(), zone.c_str());
}

TDateTime ParseInternetDate(std::string& VText) {
  VText = Trim(VText);
  if (VText.empty()) {
    return 0;
  }
  // From here on any invalid part makes the whole result 0; VText keeps what was left.

  // A leading day name, long or short, with its comma.
  if (DayNameToNumber(VText.substr(0, 3)) != 0) {
    CutToken(VText, " ");
    VText = Trim(VText);
  }

  // Day and month are separated by "-" (RFC 850) or by blanks.
  // The dash counts only when it stands after the first character and before the first
  // blank (a text without blanks uses blanks).
  const std::int32_t dashPos = TextPos("-", VText);
  const bool dashSeparates = dashPos > 1 && dashPos < TextPos(" ", VText);
  const std::string D = dashSeparates ? "-" : " ";

  std::int32_t day = 1;
  std::int32_t month = 0;
  const auto readDay = [&] {
    day = StrToIntDef(CutToken(VText, D), 1);
    VText = Trim(VText);
  };
  const auto readMonth = [&] {
    month = MonthNameToNumber(CutToken(VText, D));
    VText = Trim(VText);
  };
  std::string first = VText;
  if (MonthNameToNumber(CutToken(first, D, false)) != 0) {
    readMonth();  // asctime: "Nov  6 08:49:37 1994"
    readDay();
  } else {
    readDay();
    readMonth();
  }

  // The year. In the asctime layout the time stands before it ("08:49:37 1994", perhaps
  // followed by a zone): the time goes back in front of whatever follows the year.
  std::string yearText = CutToken(VText, " ");
  std::int32_t year = 0;
  if (!TryStrToInt(yearText, year)) {
    const std::string time = yearText;
    yearText = CutToken(VText, " ");
    if (!TryStrToInt(yearText, year)) {
      return 0;  // no year at all
    }
    VText = VText.empty() ? time : time + " " + VText;
  }
  // Only a year of one or two digits is a short year; "0005" is the year 5.
  if (Trim(yearText).size() <= 2) {
    if (InRange(year, 0, 79)) {
      year += 2000;
    } else if (InRange(year, 80, 99)) {
      year += 1900;
    }
  }

  TDateTime result = 0;
  if (!InRange(year, 1, 9999) || !InRange(month, 1, 12) || !InRange(day, 1, 31) ||
      !TryEncodeDate(static_cast<std::uint16_t>(year), static_cast<std::uint16_t>(month),
                     static_cast<std::uint16_t>(day), result)) {
    return 0;
  }

  if (TextPos(":", VText) > 0) {
    std::string time = CutToken(VText, " ");
    const std::int32_t hours = StrToIntDef(CutToken(time, ":"), 0);
    const std::int32_t minutes = StrToIntDef(CutToken(time, ":"), 0);
    const std::int32_t seconds = StrToIntDef(CutToken(time, " "), 0);
    TDateTime timeOfDay = 0;
    if (!InRange(hours, 0, 23) || !InRange(minutes, 0, 59) || !InRange(seconds, 0, 59) ||
        !TryEncodeTime(static_cast<std::uint16_t>(hours), static_cast<std::uint16_t>(minutes),
                       static_cast<std::uint16_t>(seconds), 0, timeOfDay)) {
      return 0;
    }
    // Before 30 December 1899 the day count is negative, and the time of day is the size of
    // the fraction all the same.
    result = result < 0 ? result - timeOfDay : result + timeOfDay;
  }

  // What is left is normally the zone: "GMT", "+0200", or nothing.
  VText = Trim(VText);
  return result;
}

TDateTime InternetDateToLocal(const std::string& AText) {
  std::string rest = AText;
  const TDateTime value = ParseInternetDate(rest);
  const TDateTime zone = rest.size() >= 5 ? ParseZoneOffset(rest) : 0;
  return value - zone + LocalOffsetFromUTC();
}
