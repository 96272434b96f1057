// The line the headless relay prints for a row of its request log. The input gives a row: a
// kind, a status, the byte count, the time taken and the time, then the address, method,
// path and reason as lines. Whatever a browser or a failure put in them, the row prints as
// one line, without control bytes, of nine fields parted by single blanks (the reason the
// rest of the line), and the path field, once its "%XX" are undone, is the row's path.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support/FuzzWire.h"
#include "relay/assembly/RelayRequestLog.h"

namespace {

template <class T>
T Take(const std::uint8_t*& VData, std::size_t& VSize) {
  T value{};
  const std::size_t n = std::min(sizeof(T), VSize);
  std::memcpy(&value, VData, n);
  VData += n;
  VSize -= n;
  return value;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string input(reinterpret_cast<const char*>(Data), Size);
  TRelayLogRow row;
  row.Kind = static_cast<TRelayLogKind>(Take<std::uint8_t>(Data, Size) % 5);
  row.Status = Take<std::int32_t>(Data, Size);
  row.Bytes = Take<std::int64_t>(Data, Size);
  row.DurationMs = Take<std::int64_t>(Data, Size);
  // Milliseconds within about 190 years of the epoch, both sides (the clock's range).
  const std::int64_t millis = Take<std::int64_t>(Data, Size) % 6000000000000LL;
  row.Time = std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
  const std::vector<std::string> texts =
      SplitOn(std::string(reinterpret_cast<const char*>(Data), Size), "\n");
  std::string* const fields[] = {&row.ClientAddress, &row.Method, &row.Path, &row.Reason};
  for (std::size_t i = 0; i < texts.size() && i < std::size(fields); ++i) {
    *fields[i] = texts[i];
  }
  // What the log keeps of a request's path.
  row.Path = RelayLogPath(row.Path);

  const std::string line = FormatRelayLogLine(row);
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < ' ' || byte == 0x7F) {
      FuzzFail("a control byte in the log line: " + line, input);
    }
  }
  // TIME ADDRESS METHOD PATH KIND STATUS BYTES MS REASON
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (int i = 0; i < 8; ++i) {
    const std::size_t blank = line.find(' ', from);
    if (blank == std::string::npos) {
      FuzzFail("a log line of fewer than nine fields: " + line, input);
    }
    parts.push_back(line.substr(from, blank - from));
    from = blank + 1;
  }
  parts.push_back(line.substr(from));
  for (const std::string& part : parts) {
    if (part.empty()) {
      FuzzFail("an empty field in the log line: " + line, input);
    }
  }
  if (parts[4] != RelayLogKindName(row.Kind)) {
    FuzzFail("the kind is not the fifth field: " + line, input);
  }
  const std::string numbers[] = {row.Status == 0 ? "-" : std::to_string(row.Status),
                                 row.Bytes == -1 ? "-" : std::to_string(row.Bytes),
                                 row.DurationMs == -1 ? "-" : std::to_string(row.DurationMs)};
  for (std::size_t i = 0; i < 3; ++i) {
    if (parts[5 + i] != numbers[i]) {
      FuzzFail("a number field moved: " + line, input);
    }
  }
  std::string path;
  for (std::size_t i = 0; i < parts[3].size(); ++i) {
    if (parts[3][i] == '%' && i + 2 < parts[3].size() + 0 && HexValue(parts[3][i + 1]) >= 0 &&
        HexValue(parts[3][i + 2]) >= 0) {
      path += static_cast<char>(HexValue(parts[3][i + 1]) * 16 + HexValue(parts[3][i + 2]));
      i += 2;
    } else {
      path += parts[3][i];
    }
  }
  if (path != (row.Path.empty() ? "-" : row.Path)) {
    FuzzFail("the path field is not the row's path: " + line, input);
  }
  if (row.Path.find('?') != std::string::npos) {
    FuzzFail("a query in the logged path", input);
  }
  return 0;
}
