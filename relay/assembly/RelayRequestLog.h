#ifndef RELAY_ASSEMBLY_RELAYREQUESTLOG_H
#define RELAY_ASSEMBLY_RELAYREQUESTLOG_H

// What the relay did, one row per request and per event of its own, kept in memory only (never
// written anywhere by the log itself) and handed to the listeners (the window, the headless
// output) as each row is made.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// What a row tells of.
enum class TRelayLogKind {
  lkRelayed,      // a request fetched from the target (or tried)
  lkInformation,  // a request answered with the information page
  lkRefused,      // a request or connection refused before anything was fetched
  lkFailure,      // a failure of the server itself (a peer thread, a listener)
  lkNewIdentity,  // the cookies were emptied and the connections to the target closed
};

// The word for AKind in the headless output: "relayed", "information", "refused", "failure",
// "identity".
const char* RelayLogKindName(TRelayLogKind AKind);

struct TRelayLogRow {
  std::chrono::system_clock::time_point Time;  // when the reply was done (or the event came)
  TRelayLogKind Kind = TRelayLogKind::lkRelayed;
  std::string ClientAddress;     // the browser's address; empty when unknown
  std::string Method;            // empty for a row that is no request
  std::string Path;              // the request's path, never its query; empty as Method
  std::int32_t Status = 0;       // the reply's status; 0 when none went out
  std::int64_t Bytes = -1;       // body bytes sent to the browser; -1 for no request
  std::int64_t DurationMs = -1;  // from the handler's start to the reply's end; -1 as Bytes
  std::string Reason;            // what went wrong, or what happened; empty on success
};

// The path of ARequestPath as a row keeps it: without a query ("?" and what follows) and
// without the parameters of its segments (";" up to the next "/").
std::string RelayLogPath(const std::string& ARequestPath);

// ARow as one line of the headless output, without the line end: nine fields parted by single
// blanks, the last one the rest of the line:
//   TIME ADDRESS METHOD PATH KIND STATUS BYTES MS REASON
// TIME is UTC, "2026-01-31T12:34:56.789Z"; a field that does not apply is "-"; ADDRESS,
// METHOD and PATH have every byte below "!", above "~" and "%" written as "%XX"; REASON has
// its control characters made blanks, and is "-" when empty.
std::string FormatRelayLogLine(const TRelayLogRow& ARow);

// A thread-safe ring of the last Capacity rows.
//
// Thread rule: every operation may be called from any thread. The listeners are called on the
// thread that adds the row, one row at a time across all threads (so their output never
// interleaves), outside the ring's lock; a listener must not add rows or (un)subscribe.
class TRelayRequestLog {
 public:
  static constexpr std::size_t kDefaultCapacity = 4000;
  using TListener = std::function<void(const TRelayLogRow& ARow)>;

  explicit TRelayRequestLog(std::size_t ACapacity = kDefaultCapacity) : FCapacity(ACapacity) {}

  // Keeps ARow (dropping the oldest row beyond Capacity) and hands it to every listener.
  void Add(const TRelayLogRow& ARow);
  // The rows kept, oldest first.
  std::vector<TRelayLogRow> Rows() const;
  std::size_t Capacity() const { return FCapacity; }

  // Adds a listener for the rows from now on; returns its ticket for Unsubscribe.
  std::int32_t Subscribe(TListener AListener);
  // Removes the listener; once it returns, the listener is not running and is never called
  // again.
  void Unsubscribe(std::int32_t ATicket);

 private:
  const std::size_t FCapacity;
  mutable std::mutex FRowsLock;
  std::deque<TRelayLogRow> FRows;  // guarded by FRowsLock
  // Held while listeners run and while they change: one row at a time reaches them.
  std::mutex FListenersLock;
  std::map<std::int32_t, TListener> FListeners;  // guarded by FListenersLock
  std::int32_t FNextTicket = 1;                  // guarded by FListenersLock
};

#endif  // RELAY_ASSEMBLY_RELAYREQUESTLOG_H
