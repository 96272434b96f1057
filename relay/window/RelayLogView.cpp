#include "relay/window/RelayLogView.h"

#include <QHeaderView>
#include <QKeySequence>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QTableWidget>
#include <QTime>
#include <QVBoxLayout>
#include <chrono>
#include <utility>

#include "platform/DateTime.h"
#include "relay/window/WindowLook.h"

namespace {

// The local time of day of AMs since the epoch, "HH:mm:ss", by the zone's bias that the
// platform keeps (read under its own lock): the toolkit's own local time would read the
// zone again, at the same time as the relay's threads do.
QString LocalClockText(qint64 AMs) {
  std::int32_t bias = 0;  // minutes, UTC = local + bias
  CurrentZoneBias(bias);
  constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;
  const qint64 local = AMs - static_cast<qint64>(bias) * 60 * 1000;
  return QTime::fromMSecsSinceStartOfDay(static_cast<int>(((local % kDayMs) + kDayMs) % kDayMs))
      .toString(QStringLiteral("HH:mm:ss"));
}

QString FromBytes(const std::string& AText) {
  return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}

// The columns that show a word or a number: each is as wide as its widest text. The path and
// the reason are cut instead, with the whole text on hover.
bool FitsItsText(int AColumn) {
  return AColumn != TRelayLogView::lcPath && AColumn != TRelayLogView::lcReason;
}

// The columns that the filter reads.
constexpr int kFilteredColumns[] = {TRelayLogView::lcMethod, TRelayLogView::lcPath,
                                    TRelayLogView::lcStatus, TRelayLogView::lcMode};

void SetFieldColour(QWidget* AField) {
  QPalette palette = AField->palette();
  palette.setColor(QPalette::Base, kFieldColour);
  palette.setColor(QPalette::Button, kFieldColour);
  AField->setPalette(palette);
}

}  // namespace

TRelayLogView::TRelayLogView(QWidget* AParent) : QWidget(AParent) {
  setObjectName(QStringLiteral("RequestLogView"));
  FilterEdit = new QLineEdit(this);
  FilterEdit->setObjectName(QStringLiteral("RequestLogFilter"));
  // "filter: method, path, status, kind"
  FilterEdit->setPlaceholderText(tr("фильтр: метод, путь, статус, вид"));
  // "Shows only the rows that have every word in their method, path, status or kind (Ctrl+F)."
  FilterEdit->setToolTip(
      tr("Показывать только строки, в методе, пути, статусе или виде которых есть каждое слово "
         "(Ctrl+F)."));
  FilterEdit->setClearButtonEnabled(true);
  // Tab goes from the settings to the table; the filter is one key away from anywhere.
  FilterEdit->setFocusPolicy(Qt::ClickFocus);
  auto* find = new QShortcut(QKeySequence::Find, this);
  find->setContext(Qt::WindowShortcut);
  connect(find, &QShortcut::activated, FilterEdit, [this] {
    FilterEdit->setFocus(Qt::ShortcutFocusReason);
    FilterEdit->selectAll();
  });

  Table = new QTableWidget(0, lcCount, this);
  Table->setObjectName(QStringLiteral("RequestLogTable"));
  // "time", "address", "method", "path", "kind", "status", "bytes", "ms", "reason"
  Table->setHorizontalHeaderLabels({tr("время"), tr("адрес"), tr("метод"), tr("путь"), tr("режим"),
                                    tr("статус"), tr("байт"), tr("мс"), tr("причина")});
  Table->verticalHeader()->setVisible(false);
  Table->verticalHeader()->setDefaultSectionSize(18);
  Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Table->setSelectionBehavior(QAbstractItemView::SelectRows);
  Table->setSelectionMode(QAbstractItemView::SingleSelection);
  Table->setWordWrap(false);
  Table->setTextElideMode(Qt::ElideMiddle);
  Table->setTabKeyNavigation(false);  // Tab goes on to the button, not cell by cell
  Table->horizontalHeader()->setStretchLastSection(true);
  for (int column = 0; column < lcCount; ++column) {
    const QString label = Table->horizontalHeaderItem(column)->text();
    Table->setColumnWidth(column, column == lcPath ? 120 : 0);
    FitColumn(column, label);
  }

  DetailText = new QPlainTextEdit(this);
  DetailText->setObjectName(QStringLiteral("RequestLogDetail"));
  DetailText->setReadOnly(true);
  DetailText->setLineWrapMode(QPlainTextEdit::NoWrap);
  DetailText->setFocusPolicy(Qt::ClickFocus);
  // "Pick a row to see the request as sent to the target and the head of its answer."
  DetailText->setPlaceholderText(
      tr("Выберите строку, чтобы увидеть запрос, отправленный цели, и заголовок её ответа."));
  for (QWidget* field : std::initializer_list<QWidget*>{FilterEdit, Table, DetailText}) {
    SetFieldColour(field);
  }

  Splitter = new QSplitter(Qt::Vertical, this);
  Splitter->setObjectName(QStringLiteral("RequestLogSplitter"));
  Splitter->setChildrenCollapsible(false);
  Splitter->addWidget(Table);
  Splitter->addWidget(DetailText);
  Splitter->setStretchFactor(0, 2);
  Splitter->setStretchFactor(1, 1);

  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(4);
  rows->addWidget(FilterEdit);
  rows->addWidget(Splitter, 1);

  connect(FilterEdit, &QLineEdit::textChanged, this, [this] {
    for (int row = 0; row < Table->rowCount(); ++row) {
      Filter(row);
    }
  });
  connect(Table, &QTableWidget::itemSelectionChanged, this, [this] { ShowDetail(); });
}

void TRelayLogView::Post(const TRelayLogRow& ARow) {
  FQueue.Push(ARow);
  // One event takes whatever has come by the time it runs.
  if (!FTakePosted.exchange(true)) {
    QMetaObject::invokeMethod(this, "TakeQueued", Qt::QueuedConnection);
  }
}

void TRelayLogView::TakeQueued() {
  // A row queued from now on posts an event of its own.
  FTakePosted = false;
  // No more than the queue holds: the rows queued while these are shown wait for that event.
  for (std::size_t taken = 0; taken <= kRowsOnTheirWay; ++taken) {
    std::optional<TRelayLogRow> row = FQueue.Pop(std::chrono::milliseconds(0));
    if (!row) {
      break;
    }
    Show(*row);
  }
}

void TRelayLogView::Show(const TRelayLogRow& ARow) {
  const char* mode = "";
  switch (ARow.Kind) {
    case TRelayLogKind::lkRelayed:
      mode = QT_TR_NOOP("ретрансляция");  // "relayed"
      break;
    case TRelayLogKind::lkInformation:
      mode = QT_TR_NOOP("информация");  // "information"
      break;
    case TRelayLogKind::lkRefused:
      mode = QT_TR_NOOP("отказ");  // "refused"
      break;
    case TRelayLogKind::lkFailure:
      mode = QT_TR_NOOP("сбой");  // "failure"
      break;
    case TRelayLogKind::lkNewIdentity:
      mode = QT_TR_NOOP("новая личность");  // "new identity"
      break;
    case TRelayLogKind::lkStarted:
      mode = QT_TR_NOOP("выполняется");  // "in progress"
      break;
    case TRelayLogKind::lkLog:
      mode = QT_TR_NOOP("журнал");  // "log"
      break;
  }
  const qint64 ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(ARow.Time.time_since_epoch()).count();
  const QString cells[lcCount] = {
      LocalClockText(ms),
      QString::fromStdString(ARow.ClientAddress),
      QString::fromStdString(ARow.Method),
      FromBytes(ARow.Path),
      tr(mode),
      ARow.Status != 0 ? QString::number(ARow.Status) : QString(),
      ARow.Bytes >= 0 ? QString::number(ARow.Bytes) : QString(),
      ARow.DurationMs >= 0 ? QString::number(ARow.DurationMs) : QString(),
      FromBytes(ARow.Reason),
  };

  QTableWidgetItem* timeCell = ARow.Request != 0 ? FRequestRows.value(ARow.Request) : nullptr;
  int row = 0;
  if (timeCell != nullptr) {
    row = Table->row(timeCell);
    for (int column = 0; column < lcCount; ++column) {
      QTableWidgetItem* item = Table->item(row, column);
      item->setText(cells[column]);
      item->setToolTip(cells[column]);
    }
  } else {
    // A view scrolled to its end follows the new rows; one scrolled back stays where it is.
    const bool atEnd = Table->verticalScrollBar()->value() == Table->verticalScrollBar()->maximum();
    while (Table->rowCount() >= kRowsShown) {
      RemoveOldest();
    }
    row = Table->rowCount();
    Table->insertRow(row);
    for (int column = 0; column < lcCount; ++column) {
      auto* item = new QTableWidgetItem(cells[column]);
      item->setToolTip(cells[column]);
      if (column == lcStatus || column == lcBytes || column == lcDuration) {
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      }
      Table->setItem(row, column, item);
    }
    timeCell = Table->item(row, lcTime);
    if (ARow.Request != 0) {
      FRequestRows.insert(ARow.Request, timeCell);
    }
    if (atEnd) {
      Table->scrollToBottom();
    }
  }
  if (ARow.Kind != TRelayLogKind::lkStarted) {
    // Its last row: nothing comes for it any more.
    FRequestRows.remove(ARow.Request);
  }
  if (ARow.Heads) {
    FHeads[timeCell] = ARow.Heads;
  }
  for (int column = 0; column < lcCount; ++column) {
    if (FitsItsText(column)) {
      FitColumn(column, cells[column]);
    }
  }
  Filter(row);
  if (Table->currentRow() == row) {
    ShowDetail();
  }
}

void TRelayLogView::RemoveOldest() {
  const QTableWidgetItem* timeCell = Table->item(0, lcTime);
  FHeads.erase(timeCell);
  for (auto it = FRequestRows.begin(); it != FRequestRows.end(); ++it) {
    if (it.value() == timeCell) {
      FRequestRows.erase(it);
      break;
    }
  }
  Table->removeRow(0);
}

void TRelayLogView::Filter(int ARow) {
  const QStringList words = FilterEdit->text().split(QLatin1Char(' '), Qt::SkipEmptyParts);
  bool shown = true;
  for (const QString& word : words) {
    bool found = false;
    for (const int column : kFilteredColumns) {
      const QTableWidgetItem* item = Table->item(ARow, column);
      found = found || (item != nullptr && item->text().contains(word, Qt::CaseInsensitive));
    }
    shown = shown && found;
  }
  Table->setRowHidden(ARow, !shown);
}

void TRelayLogView::FitColumn(int AColumn, const QString& AText) {
  // The room a cell's frame and margins take, beside the text.
  const int width = Table->fontMetrics().horizontalAdvance(AText) +
                    3 * Table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, Table) +
                    12;
  if (width > Table->columnWidth(AColumn)) {
    Table->setColumnWidth(AColumn, width);
  }
}

void TRelayLogView::ShowDetail() {
  const int row = Table->currentRow();
  const QTableWidgetItem* timeCell = row >= 0 ? Table->item(row, lcTime) : nullptr;
  if (timeCell == nullptr || Table->selectedItems().isEmpty()) {
    DetailText->clear();
    return;
  }
  const auto heads = FHeads.find(timeCell);
  QString text;
  if (heads == FHeads.end() || !heads->second || heads->second->Sent.empty()) {
    bool underWay = false;
    for (const QTableWidgetItem* running : FRequestRows) {
      underWay = underWay || running == timeCell;
    }
    text = underWay ? tr("Запрос ещё выполняется.")      // "The request is still under way."
                    : tr("Цели ничего не отправлено.");  // "Nothing was sent to the target."
  } else {
    text = tr("Запрос, отправленный цели:") + QLatin1Char('\n');  // "The request as sent:"
    for (const std::string& line : heads->second->Sent) {
      text += FromBytes(line) + QLatin1Char('\n');
    }
    text += QLatin1Char('\n');
    if (heads->second->Answer.empty()) {
      text += tr("Ответ цели не пришёл.");  // "No answer came from the target."
    } else {
      text += tr("Заголовок ответа цели:") + QLatin1Char('\n');  // "The head of the answer:"
      for (const std::string& line : heads->second->Answer) {
        text += FromBytes(line) + QLatin1Char('\n');
      }
    }
  }
  if (DetailText->toPlainText() != text) {
    DetailText->setPlainText(text);
  }
}
