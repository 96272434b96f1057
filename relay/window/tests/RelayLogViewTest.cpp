// The window's request log: rows from a request's start, made anew with its bytes, the detail
// pane with what went to the target, the filter, and the bounded hand-off from other threads.

#include "relay/window/RelayLogView.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/client/tests/ScriptedTarget.h"
#include "relay/window/RelayWindow.h"
#include "relay/window/tests/WindowTestSupport.h"
#include "tests/support/ExternalServer.h"
#include "tests/support/LoopbackPeer.h"

namespace {

std::string Utf8(const QString& AText) {
  return AText.toUtf8().toStdString();
}

std::string Cell(const QTableWidget& ATable, int ARow, int AColumn) {
  const QTableWidgetItem* item = ATable.item(ARow, AColumn);
  return item != nullptr ? Utf8(item->text()) : std::string("(none)");
}

// A window whose server relays to ATargetPort on a free loopback port.
class TRelayingWindow {
 public:
  explicit TRelayingWindow(std::int32_t ATargetPort) : Port(FreeLoopbackPort()) {
    Window.LocalPortEdit->setText(QString::number(Port));
    Window.TargetHostEdit->setText(QStringLiteral("127.0.0.1"));
    Window.TargetPortEdit->setText(QString::number(ATargetPort));
    Window.ServerSwitch->setChecked(true);
  }
  // A GET of APath on another thread; the reply comes through the future.
  std::future<std::string> Get(const std::string& APath, const std::string& AHeaders = "") {
    const std::int32_t port = Port;
    return std::async(std::launch::async, [port, APath, AHeaders] {
      return LoopbackRequest(port, "GET " + APath + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                       std::to_string(port) + "\r\n" + AHeaders + "\r\n");
    });
  }
  // Handles the window thread's events until AReply is there.
  static std::string Await(std::future<std::string>& AReply) {
    EXPECT_TRUE(PumpUntil(
        [&] { return AReply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return AReply.valid() ? AReply.get() : std::string();
  }
  QTableWidget& Table() { return *Window.RequestLogTable; }

  std::int32_t Port;
  TRelayWindow Window;
};

// A download in pieces shows its row as it starts, in place with its bytes so far while it
// goes on, and with its end: one row all along.
TEST(RelayLogView, ARowAppearsAtTheStartAndTellsTheBytesSoFar) {
  std::atomic<bool> release{false};
  TLoopbackPeer target([&release](TLoopbackPeer::TSession& ASession) {
    ASession.ReceiveUntil("\r\n\r\n");
    ASession.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // A piece every 50 ms until the test has seen what it waits for (at most 10 s).
    for (int i = 0; i < 200 && !release; ++i) {
      ASession.Send("400\r\n" + std::string(0x400, 'x') + "\r\n");
      ASession.PauseMs(50);
    }
    ASession.Send("0\r\n\r\n");
  });
  TRelayingWindow relay(target.Port());
  ASSERT_TRUE(relay.Window.LampOn());
  std::future<std::string> reply = relay.Get("/big.bin");
  QTableWidget& table = relay.Table();

  ASSERT_TRUE(PumpUntil([&] { return table.rowCount() == 1; }));
  EXPECT_EQ(Cell(table, 0, TRelayLogView::lcMode), "выполняется");
  EXPECT_EQ(Cell(table, 0, TRelayLogView::lcPath), "/big.bin");
  EXPECT_EQ(Cell(table, 0, TRelayLogView::lcMethod), "GET");
  // The bytes so far, more than once, while it is under way.
  std::vector<std::string> seen;
  ASSERT_TRUE(PumpUntil(
      [&] {
        const std::string bytes = Cell(table, 0, TRelayLogView::lcBytes);
        if (!bytes.empty() && (seen.empty() || seen.back() != bytes)) {
          seen.push_back(bytes);
        }
        return seen.size() >= 2;
      },
      8000));
  EXPECT_LT(std::stoll(seen[0]), std::stoll(seen[1]));
  EXPECT_EQ(Cell(table, 0, TRelayLogView::lcMode), "выполняется");
  EXPECT_EQ(Cell(table, 0, TRelayLogView::lcStatus), "200");
  EXPECT_EQ(table.rowCount(), 1);

  release = true;
  const std::string answer = TRelayingWindow::Await(reply);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
  ASSERT_TRUE(PumpUntil([&] { return Cell(table, 0, TRelayLogView::lcMode) == "ретрансляция"; }));
  EXPECT_EQ(table.rowCount(), 1);
  EXPECT_GE(std::stoll(Cell(table, 0, TRelayLogView::lcBytes)), std::stoll(seen[1]));
  EXPECT_EQ(Cell(table, 0, TRelayLogView::lcReason), "");
}

// The pane under the table shows what the selected request sent to the target and the head
// of the answer, the cookie's value masked; a row that sent nothing says so.
TEST(RelayLogView, TheDetailPaneShowsTheRequestAsSentWithTheCookieMasked) {
  TScriptedTarget target([](const std::string&, int) {
    return TTargetReply{
        "HTTP/1.1 302 Found\r\nLocation: /next\r\nSet-Cookie: sid=jar-secret; Path=/\r\n"
        "Content-Length: 0\r\n\r\n"};
  });
  TRelayingWindow relay(target.Port());
  ASSERT_TRUE(relay.Window.LampOn());
  for (const char* path : {"/first", "/second?token=query-secret"}) {
    std::future<std::string> reply = relay.Get(path, "Cookie: mine=browser-secret\r\n");
    const std::string answer = TRelayingWindow::Await(reply);
    EXPECT_EQ(answer.rfind("HTTP/1.1 302 ", 0), 0u) << answer;
  }
  QTableWidget& table = relay.Table();
  ASSERT_TRUE(PumpUntil([&] {
    return table.rowCount() == 2 && Cell(table, 1, TRelayLogView::lcMode) == "ретрансляция";
  }));
  // A relayed redirect is no failure.
  EXPECT_EQ(Cell(table, 1, TRelayLogView::lcStatus), "302");
  EXPECT_EQ(Cell(table, 1, TRelayLogView::lcReason), "");

  const QPlainTextEdit& detail = *relay.Window.RequestLogView->DetailText;
  EXPECT_EQ(Utf8(detail.toPlainText()), "") << "nothing selected";
  table.selectRow(1);
  const std::string shown = Utf8(detail.toPlainText());
  for (const char* line :
       {"Запрос, отправленный цели:\nGET /second?\u2026 HTTP/1.1\n", "\nCookie: sid=\u2026\n",
        "\nHost: 127.0.0.1:", "\nЗаголовок ответа цели:\nHTTP/1.1 302 Found\n",
        "\nSet-Cookie: sid=\u2026; Path=/\n"}) {
    EXPECT_NE(shown.find(line), std::string::npos) << line << " in\n" << shown;
  }
  for (const char* secret : {"jar-secret", "browser-secret", "query-secret"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in\n" << shown;
  }

  QTest::mouseClick(relay.Window.NewIdentityButton, Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] { return table.rowCount() == 3; }));
  table.selectRow(2);
  EXPECT_EQ(Utf8(detail.toPlainText()), "Цели ничего не отправлено.");
}

// A row of the given fields, as the log makes it.
TRelayLogRow Row(TRelayLogKind AKind, const char* AMethod, const char* APath, std::int32_t AStatus,
                 std::int64_t ABytes = 0) {
  TRelayLogRow row;
  row.Time = std::chrono::system_clock::now();
  row.Kind = AKind;
  row.ClientAddress = "127.0.0.1";
  row.Method = AMethod;
  row.Path = APath;
  row.Status = AStatus;
  row.Bytes = ABytes;
  return row;
}

// The filter shows the rows that have each of its words in their method, path, status or
// kind, letter case ignored; a row that comes later is filtered as it comes. Numbers are
// never cut.
TEST(RelayLogView, TheFilterHidesTheRowsWithoutItsWords) {
  TRelayLogView view;
  view.resize(500, 300);
  view.Show(Row(TRelayLogKind::lkRelayed, "GET", "/a/page.html", 200, 635123456789));
  view.Show(Row(TRelayLogKind::lkRelayed, "POST", "/form", 404));
  view.Show(Row(TRelayLogKind::lkRefused, "GET", "/busy", 503));
  view.Show(Row(TRelayLogKind::lkNewIdentity, "", "", 0, -1));

  struct Case {
    const char* filter;
    std::vector<std::string> shown;  // the paths of the rows shown
  };
  const Case cases[] = {
      {"", {"/a/page.html", "/form", "/busy", ""}},
      {"post", {"/form"}},
      {"404", {"/form"}},
      {"get page", {"/a/page.html"}},
      {"  get   /b  ", {"/busy"}},
      {"отказ", {"/busy"}},
      {"личность", {""}},
      {"127.0.0.1", {}},  // the address is not filtered on
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    view.FilterEdit->setText(QString::fromUtf8(c.filter));
    std::vector<std::string> shown;
    for (int row = 0; row < view.Table->rowCount(); ++row) {
      if (!view.Table->isRowHidden(row)) {
        shown.push_back(Cell(*view.Table, row, TRelayLogView::lcPath));
      }
    }
    EXPECT_EQ(shown, c.shown);
  }
  view.FilterEdit->setText(QStringLiteral("post"));
  view.Show(Row(TRelayLogKind::lkRelayed, "GET", "/later", 200));
  view.Show(Row(TRelayLogKind::lkRelayed, "POST", "/later", 201));
  EXPECT_TRUE(view.Table->isRowHidden(4));
  EXPECT_FALSE(view.Table->isRowHidden(5));

  for (const int column : {TRelayLogView::lcBytes, TRelayLogView::lcStatus, TRelayLogView::lcTime,
                           TRelayLogView::lcMode}) {
    SCOPED_TRACE(column);
    EXPECT_GT(view.Table->columnWidth(column),
              view.Table->fontMetrics().horizontalAdvance(view.Table->item(0, column)->text()));
  }
}

// Rows from other threads reach the window thread through a bounded hand-off: what does not
// fit while the window thread is busy is dropped, and a row says how many; the table keeps
// its newest rows.
TEST(RelayLogView, RowsFromOtherThreadsAreBoundedWhileTheWindowIsBusy) {
  TRelayLogView view;
  constexpr int kPosted = 5000;
  std::thread peer([&view] {
    for (int i = 0; i < kPosted; ++i) {
      view.Post(Row(TRelayLogKind::lkRelayed, "GET", "/r", 200 + i % 100, i));
    }
  });
  peer.join();  // the window thread handles no event meanwhile
  ASSERT_TRUE(PumpUntil([&] { return view.Table->rowCount() == TRelayLogView::kRowsShown; }));
  const int last = view.Table->rowCount() - 1;
  EXPECT_EQ(Cell(*view.Table, last, TRelayLogView::lcMode), "журнал");
  EXPECT_EQ(
      Cell(*view.Table, last, TRelayLogView::lcReason),
      std::to_string(kPosted - static_cast<int>(TRelayLogView::kRowsOnTheirWay)) + " rows dropped");
  // The rows before it are the newest that fitted, in order.
  EXPECT_EQ(Cell(*view.Table, last - 1, TRelayLogView::lcBytes),
            std::to_string(TRelayLogView::kRowsOnTheirWay - 1));
}

}  // namespace
