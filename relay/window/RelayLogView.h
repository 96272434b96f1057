#ifndef RELAY_WINDOW_RELAYLOGVIEW_H
#define RELAY_WINDOW_RELAYLOGVIEW_H

// The window's request log: a table with one row per request (shown as it starts, made anew
// as its answer goes out and when it ends) and per event of the relay, a filter box above it,
// and under it a pane with what the selected request sent to the target and the head of the
// answer.

#include <QHash>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "relay/assembly/RelayRequestLog.h"

class QLineEdit;
class QPlainTextEdit;
class QSplitter;
class QTableWidget;
class QTableWidgetItem;

class TRelayLogView : public QWidget {
  Q_OBJECT
 public:
  explicit TRelayLogView(QWidget* AParent = nullptr);

  // The most rows the table shows; the oldest go first.
  static constexpr int kRowsShown = 1000;
  // The most rows on their way to the window thread; what comes beyond them is dropped, and a
  // row says how many.
  static constexpr std::size_t kRowsOnTheirWay = 2000;
  // The table's columns.
  enum TLogColumn {
    lcTime,
    lcAddress,
    lcMethod,
    lcPath,
    lcMode,
    lcStatus,
    lcBytes,
    lcDuration,
    lcReason,
    lcCount
  };

  QLineEdit* FilterEdit;       // words that every row shown has in its method, path, status or kind
  QSplitter* Splitter;         // the table over the detail pane
  QTableWidget* Table;         // one row per request or event, the newest last
  QPlainTextEdit* DetailText;  // the selected row's request as sent and its answer's head

  // Hands ARow on to the window thread, which shows it soon. Any thread; never waits: the rows
  // wait in a bounded queue, and one event at most is on its way to take them.
  void Post(const TRelayLogRow& ARow);
  // Shows ARow: a row of a request that the table shows already is made anew in its place, any
  // other row goes at the end. Window thread.
  void Show(const TRelayLogRow& ARow);

 private:
  // Shows every row that waits in the queue. Window thread.
  // Invoked by name (the event then holds nothing of the posting thread's but the toolkit's own
  // record of the call).
  Q_INVOKABLE void TakeQueued();
  void ShowDetail();
  // Hides row ARow unless it holds every word of the filter.
  void Filter(int ARow);
  // Widens AColumn so that AText fits whole.
  void FitColumn(int AColumn, const QString& AText);
  // Removes the oldest row, with what is kept for it.
  void RemoveOldest();

  TRelayLogQueue FQueue{kRowsOnTheirWay};
  std::atomic<bool> FTakePosted{false};  // an event that takes the queue is on its way
  // The time cell of the row of each request shown, by its number.
  QHash<quint64, QTableWidgetItem*> FRequestRows;
  // What went to the target and came back, by the time cell of the row.
  std::unordered_map<const QTableWidgetItem*, std::shared_ptr<const TRelayLogHeads>> FHeads;
};

#endif  // RELAY_WINDOW_RELAYLOGVIEW_H
