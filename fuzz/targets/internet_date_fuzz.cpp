// Internet dates: any text parses (to 0 when it is no date) without a failure, and a date
// after 1900 that parses can be written and read back.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/NetGlobal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  std::string rest = text;
  const TDateTime parsed = ParseInternetDate(rest);
  if (rest.size() > text.size()) {
    std::abort();
  }
  ParseZoneOffset(text);
  const TDateTime local = InternetDateToLocal(text);
  if (!std::isfinite(local)) {
    std::abort();
  }
  // 367: 1 January 1901. A year that is not a number is read as 1900, and a year written
  // as 1900 is read as the asctime layout, so dates of 1900 do not come back as written.
  if (parsed > 0 && local >= 367) {
    // Written with the local offset and read back into local time: the same second.
    const std::string written = FormatInternetDate(local, false);
    const TDateTime again = InternetDateToLocal(written);
    if (std::fabs(again - local) > 1.5 / 86400.0) {
      std::abort();
    }
  }
  return 0;
}
