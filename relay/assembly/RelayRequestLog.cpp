#include "relay/assembly/RelayRequestLog.h"

#include <cstdio>
#include <ctime>
#include <utility>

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
  }
  return "-";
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
  {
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
