#ifndef RELAY_ASSEMBLY_RELAYREQUESTLOG_H
#define RELAY_ASSEMBLY_RELAYREQUESTLOG_H

// What the relay did, one row per request and per event of its own, kept in memory only (never
// written anywhere by the log itself) and handed to the listeners (the window, the headless
// output) as each row is made.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What a row tells of.
enum class TRelayLogKind {
  lkRelayed,      // a request fetched from the target (or tried)
  lkInformation,  // a request answered with the information page
  lkRefused,      // a request or connection refused before anything was fetched
  lkFailure,      // a failure of the server itself (a peer thread, a listener)
  lkNewIdentity,  // the cookies were emptied and the connections to the target closed
  lkStarted,      // a request under way: made as it starts, made anew as its reply goes out
  lkLog,          // of the log itself: rows that a listener's output did not take
};

// The word for AKind in the headless output: "relayed", "information", "refused", "failure",
// "identity", "started", "log".
const char* RelayLogKindName(TRelayLogKind AKind);

// What went to the target for one request and the head of what came back, as lines without
// their ends; secrets masked (MaskedHeadLine), each at most kMaxHeadBytes.
struct TRelayLogHeads {
  static constexpr std::size_t kMaxHeadBytes = 8192;
  std::vector<std::string> Sent;    // the request line, then the header lines
  std::vector<std::string> Answer;  // the status line, then the header lines; empty: none came
};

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
  // The request's number in the log: its started rows and its last row share it; 0 for a row
  // that is no request.
  std::uint64_t Request = 0;
  // What went to the target and came back; null when nothing was sent. Shared: the copies of
  // a row (the ring, the listeners' queues) keep one.
  std::shared_ptr<const TRelayLogHeads> Heads{};
};

// AHeaderLine ("Name: value") with what it may carry of the user's secrets replaced by "…":
// every cookie value of Cookie, the value of Set-Cookie's cookie (its attributes kept), the
// credentials of Authorization and Proxy-Authorization (their scheme kept). Any other line
// comes back as it is.
std::string MaskedHeadLine(const std::string& AHeaderLine);
// ALines (a start line, then header lines) masked line by line (a request line's query as
// "?…") and cut to at most TRelayLogHeads::kMaxHeadBytes (a last line "…" says that lines were
// cut).
std::vector<std::string> MaskedHead(const std::vector<std::string>& ALines);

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

// A thread-safe ring of the last Capacity rows (of finished requests and events: a row of
// kind lkStarted goes to the listeners alone).
//
// Thread rule: every operation may be called from any thread. The listeners are called on the
// thread that adds the row, one row at a time across all threads (so their output never
// interleaves), outside the ring's lock; a listener must not add rows or (un)subscribe, and
// must not wait for anything: the relay's threads wait for it (TRelayLogQueue hands rows on to
// an output of its own pace).
class TRelayRequestLog {
 public:
  static constexpr std::size_t kDefaultCapacity = 4000;
  using TListener = std::function<void(const TRelayLogRow& ARow)>;

  explicit TRelayRequestLog(std::size_t ACapacity = kDefaultCapacity) : FCapacity(ACapacity) {}

  // Keeps ARow (dropping the oldest row beyond Capacity) unless it is of kind lkStarted, and
  // hands it to every listener.
  void Add(const TRelayLogRow& ARow);
  // A number for a new request's rows (TRelayLogRow::Request): 1, 2, ...
  std::uint64_t NextRequest() { return ++FLastRequest; }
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
  std::atomic<std::uint64_t> FLastRequest{0};
};

// A bounded hand-off of rows from the threads that make them to the one thread that takes
// them out (an output, the window): Push never waits, and what does not fit is counted and
// dropped. Once rows were dropped, a row of kind lkLog that says how many ("N rows dropped")
// comes out in their place, after the rows queued before them and before any queued after
// them.
//
// Thread rule: Push and Close from any thread; Pop from one thread at a time.
class TRelayLogQueue {
 public:
  explicit TRelayLogQueue(std::size_t ACapacity) : FCapacity(ACapacity) {}

  // Queues ARow; drops it (and counts it) when Capacity rows wait already; once closed, drops
  // it uncounted.
  // Returns whether it was queued. Never waits.
  bool Push(TRelayLogRow ARow);
  // The next row, waiting up to AWait for one; none when none came (or the queue is closed
  // and empty).
  std::optional<TRelayLogRow> Pop(std::chrono::milliseconds AWait);
  // No row is queued from now on; a Pop that waits returns as soon as the queue is empty.
  void Close();
  std::size_t Capacity() const { return FCapacity; }

  // The row that says ACount rows were dropped.
  static TRelayLogRow DroppedRow(std::int64_t ACount);

 private:
  const std::size_t FCapacity;
  std::mutex FLock;
  std::condition_variable FQueued;
  std::deque<TRelayLogRow> FRows;  // guarded by FLock; at most Capacity, and one DroppedRow
  std::int64_t FDropped = 0;       // guarded by FLock: dropped since the last DroppedRow
  bool FClosed = false;            // guarded by FLock
};

#endif  // RELAY_ASSEMBLY_RELAYREQUESTLOG_H
