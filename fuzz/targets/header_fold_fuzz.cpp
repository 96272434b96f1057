// Header list folding: a value written with folding reads back as the same value, but for
// the blanks at its folds; reading any list of lines never fails.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/messages/NetHeaderList.h"

namespace {

// The text without blanks and control characters: reading a value trims them at its ends
// and at every fold.
std::string WithoutBlanks(const std::string& AText) {
  std::string result;
  for (char c : AText) {
    if (static_cast<unsigned char>(c) > ' ') {
      result += c;
    }
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  FuzzedDataProvider input(Data, Size);
  const int width = input.ConsumeIntegralInRange<int>(-1, 120);
  std::string name = input.ConsumeRandomLengthString(40);
  std::string value = input.ConsumeRandomLengthString(1000);
  const std::string block = input.ConsumeRemainingBytesAsString();

  // Any block of lines: every header of it can be read and rewritten.
  TNetHeaderList lines;
  lines.FoldWidth = width;
  lines.SetText(block);
  for (std::int32_t i = 0; i < lines.Count() && i < 64; ++i) {
    const std::string lineName = lines.LineName(i);
    lines.LineValue(i);
    lines.GetHeader(lineName);
  }
  TStringList values;
  lines.ExtractValues(name, &values);

  // A value without line breaks, written under a name that is a token, reads
  // back the same but for blanks and control characters (folds join with one blank; the
  // ends of every line are trimmed).
  for (char& c : name) {
    // A header name is a token: no blanks, control characters or separators.
    if (static_cast<unsigned char>(c) <= ' ' || c == ':' || c == ',' || c == '"') {
      c = 'n';
    }
  }
  for (char& c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      c = 'v';
    }
  }
  if (name.empty()) {
    return 0;
  }
  TNetHeaderList folded;
  folded.FoldWidth = width;
  folded.SetHeader(name, value);
  const std::string back = folded.GetHeader(name);
  if (WithoutBlanks(back) != WithoutBlanks(value)) {
    std::abort();
  }
  // Writing it again replaces the old lines, continuation lines included.
  folded.SetHeader(name, value);
  if (folded.GetHeader(name) != back) {
    std::abort();
  }
  folded.SetHeader(name, "");
  if (folded.Count() != 0) {
    std::abort();
  }
  return 0;
}
