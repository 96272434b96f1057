#include "relay/assembly/RelayRequestLog.h"

#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>

#include "platform/SysUtils.h"

namespace {

void AppendNumberOrDash(std::string& AText, std::int64_t AValue, std::int64_t ANone) {
  AText += AValue == ANone ? std::string("-") : std::to_string(AValue);
}

// AValue as one field: "-" when empty; every byte below "!", above "~", and "%" as "%XX".
void AppendWord(std::string& AText, const std::string& AValue) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (AValue.empty()) {
    AText += '-';
  }
  for (const char c : AValue) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte > '~' || byte == '%') {
      AText += '%';
      AText += kHex[byte >> 4];
      AText += kHex[byte & 0x0F];
    } else {
      AText += c;
    }
  }
}

std::string UtcTimeText(std::chrono::system_clock::time_point ATime) {
  const auto sinceEpoch = ATime.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
  std::time_t whole = seconds.count();
  if (millis < 0) {
    millis += 1000;
    --whole;
  }
  std::tm parts{};
  gmtime_r(&whole, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
  return std::string(text) + fraction;
}

}  // namespace

const char* RelayLogKindName(TRelayLogKind AKind) {
  switch (AKind) {
    case TRelayLogKind::lkRelayed:
      return "relayed";
    case TRelayLogKind::lkInformation:
      return "information";
    case TRelayLogKind::lkRefused:
      return "refused";
    case TRelayLogKind::lkFailure:
      return "failure";
    case TRelayLogKind::lkNewIdentity:
      return "identity";
    case TRelayLogKind::lkStarted:
      return "started";
    case TRelayLogKind::lkLog:
      return "log";
  }
  return "-";
}

namespace {

constexpr const char* kMask = "\xE2\x80\xA6";  // "…"

// "a=1; b=2" as "a=…; b=…": every pair's value masked, the names kept.
std::string MaskedCookiePairs(std::string_view AValue) {
  std::string masked;
  std::size_t pos = 0;
  while (pos <= AValue.size()) {
    std::size_t end = AValue.find(';', pos);
    if (end == std::string_view::npos) {
      end = AValue.size();
    }
    const std::string_view pair = AValue.substr(pos, end - pos);
    if (pos > 0) {
      masked += ';';
    }
    const std::size_t equals = pair.find('=');
    masked.append(pair.substr(0, equals == std::string_view::npos ? pair.size() : equals + 1));
    if (equals != std::string_view::npos) {
      masked += kMask;
    }
    pos = end + 1;
  }
  return masked;
}

// A request line with its query masked as a row's path leaves it out ("GET /a?… HTTP/1.1");
// a status line as it is.
std::string MaskedStartLine(const std::string& ALine) {
  if (ALine.rfind("HTTP/", 0) == 0) {
    return ALine;
  }
  const std::size_t query = ALine.find('?');
  if (query == std::string::npos) {
    return ALine;
  }
  const std::size_t blank = ALine.find(' ', query);
  return ALine.substr(0, query + 1) + kMask +
         (blank == std::string::npos ? std::string() : ALine.substr(blank));
}

}  // namespace

std::string MaskedHeadLine(const std::string& AHeaderLine) {
  const std::size_t colon = AHeaderLine.find(':');
  if (colon == std::string::npos) {
    return AHeaderLine;
  }
  const std::string name = Trim(AHeaderLine.substr(0, colon));
  std::size_t start = colon + 1;
  while (start < AHeaderLine.size() && AHeaderLine[start] == ' ') {
    ++start;
  }
  const std::string head = AHeaderLine.substr(0, start);
  const std::string_view value = std::string_view(AHeaderLine).substr(start);
  if (SameText(name, "Cookie")) {
    return head + MaskedCookiePairs(value);
  }
  if (SameText(name, "Set-Cookie") || SameText(name, "Set-Cookie2")) {
    // The cookie is the first pair; its attributes (Path, Expires, ...) tell nothing.
    const std::size_t end = value.find(';');
    const std::string_view cookie = value.substr(0, end);
    const std::string attributes =
        end == std::string_view::npos ? std::string() : std::string(value.substr(end));
    return head + MaskedCookiePairs(cookie) + attributes;
  }
  if (SameText(name, "Authorization") || SameText(name, "Proxy-Authorization")) {
    const std::size_t blank = value.find(' ');
    if (blank == std::string_view::npos) {
      return head + kMask;
    }
    return head + std::string(value.substr(0, blank + 1)) + kMask;
  }
  return AHeaderLine;
}

std::vector<std::string> MaskedHead(const std::vector<std::string>& ALines) {
  std::vector<std::string> masked;
  std::size_t bytes = 0;
  for (const std::string& line : ALines) {
    std::string kept = masked.empty() ? MaskedStartLine(line) : MaskedHeadLine(line);
    bytes += kept.size();
    if (bytes > TRelayLogHeads::kMaxHeadBytes) {
      masked.emplace_back(kMask);
      break;
    }
    masked.push_back(std::move(kept));
  }
  return masked;
}

std::string RelayLogPath(const std::string& ARequestPath) {
  const std::string path = ARequestPath.substr(0, ARequestPath.find('?'));
  // Each segment's parameters (";jsessionid=...") may carry a token as a query does.
  std::string kept;
  kept.reserve(path.size());
  bool inParameters = false;
  for (const char c : path) {
    if (c == '/') {
      inParameters = false;
    } else if (c == ';') {
      inParameters = true;
    }
    if (!inParameters) {
      kept += c;
    }
  }
  return kept;
}

std::string FormatRelayLogLine(const TRelayLogRow& ARow) {
  std::string line = UtcTimeText(ARow.Time);
  line += ' ';
  // The method and the path are the browser's bytes (the address too, were it ever odd): a
  // blank or a line end in them would make fields or lines of its own.
  AppendWord(line, ARow.ClientAddress);
  line += ' ';
  AppendWord(line, ARow.Method);
  line += ' ';
  AppendWord(line, ARow.Path);
  line += ' ';
  line += RelayLogKindName(ARow.Kind);
  line += ' ';
  AppendNumberOrDash(line, ARow.Status, 0);
  line += ' ';
  AppendNumberOrDash(line, ARow.Bytes, -1);
  line += ' ';
  AppendNumberOrDash(line, ARow.DurationMs, -1);
  line += ' ';
  if (ARow.Reason.empty()) {
    line += '-';
  }
  for (const char c : ARow.Reason) {
    const auto byte = static_cast<unsigned char>(c);
    line += byte < ' ' || byte == 0x7F ? ' ' : c;
  }
  return line;
}

void TRelayRequestLog::Add(const TRelayLogRow& ARow) {
  if (ARow.Kind != TRelayLogKind::lkStarted) {
    std::scoped_lock lock(FRowsLock);
    FRows.push_back(ARow);
    while (FRows.size() > FCapacity) {
      FRows.pop_front();
    }
  }
  std::scoped_lock lock(FListenersLock);
  for (const auto& [ticket, listener] : FListeners) {
    try {
      listener(ARow);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a listener's failure is not the relay's
    }
  }
}

std::vector<TRelayLogRow> TRelayRequestLog::Rows() const {
  std::scoped_lock lock(FRowsLock);
  return {FRows.begin(), FRows.end()};
}

std::int32_t TRelayRequestLog::Subscribe(TListener AListener) {
  std::scoped_lock lock(FListenersLock);
  const std::int32_t ticket = FNextTicket++;
  FListeners.emplace(ticket, std::move(AListener));
  return ticket;
}

void TRelayRequestLog::Unsubscribe(std::int32_t ATicket) {
  std::scoped_lock lock(FListenersLock);
  FListeners.erase(ATicket);
}

bool TRelayLogQueue::Push(TRelayLogRow ARow) {
  {
    std::scoped_lock lock(FLock);
    if (FClosed) {
      return false;
    }
    if (FRows.size() >= FCapacity) {
      ++FDropped;
      return false;
    }
    if (FDropped > 0) {
      FRows.push_back(DroppedRow(FDropped));
      FDropped = 0;
    }
    FRows.push_back(std::move(ARow));
  }
  FQueued.notify_one();
  return true;
}

std::optional<TRelayLogRow> TRelayLogQueue::Pop(std::chrono::milliseconds AWait) {
  std::unique_lock lock(FLock);
  FQueued.wait_for(lock, AWait, [this] { return !FRows.empty() || FDropped > 0 || FClosed; });
  if (!FRows.empty()) {
    TRelayLogRow row = std::move(FRows.front());
    FRows.pop_front();
    return row;
  }
  if (FDropped > 0) {
    // The output takes rows again, and nothing newer waits.
    const std::int64_t dropped = FDropped;
    FDropped = 0;
    return DroppedRow(dropped);
  }
  return std::nullopt;
}

void TRelayLogQueue::Close() {
  {
    std::scoped_lock lock(FLock);
    FClosed = true;
  }
  FQueued.notify_all();
}

TRelayLogRow TRelayLogQueue::DroppedRow(std::int64_t ACount) {
  TRelayLogRow row;
  row.Time = std::chrono::system_clock::now();
  row.Kind = TRelayLogKind::lkLog;
  row.Reason = std::to_string(ACount) + (ACount == 1 ? " row dropped" : " rows dropped");
  return row;
}
