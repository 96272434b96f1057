#include "relay/assembly/RelayRequestLog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// 2026-01-31T12:34:56.789Z
std::chrono::system_clock::time_point SampleTime() {
  return std::chrono::system_clock::time_point(1769862896789ms);
}

TEST(RelayRequestLog, EachRowIsOneLineOfNineFields) {
  struct Case {
    const char* what;
    TRelayLogRow row;
    const char* line;
  };
  const Case cases[] = {
      {"a relayed request",
       {SampleTime(), TRelayLogKind::lkRelayed, "127.0.0.1", "GET", "/a/b.html", 200, 1234, 15, ""},
       "2026-01-31T12:34:56.789Z 127.0.0.1 GET /a/b.html relayed 200 1234 15 -"},
      {"a failed fetch: the reason is the rest of the line, control characters made blanks",
       {SampleTime(), TRelayLogKind::lkRelayed, "10.0.0.2", "POST", "/", 502, 310, 7,
        "Socket Error # 111\r\nConnection refused."},
       "2026-01-31T12:34:56.789Z 10.0.0.2 POST / relayed 502 310 7 Socket Error # 111  "
       "Connection refused."},
      {"a path with blanks, a percent sign and bytes beyond ASCII stays one field",
       {SampleTime(), TRelayLogKind::lkInformation, "127.0.0.1", "HEAD", "/a b%/\xD0\x96", 200, 0,
        0, ""},
       "2026-01-31T12:34:56.789Z 127.0.0.1 HEAD /a%20b%25/%D0%96 information 200 0 0 -"},
      {"a method with a blank, a line end and a percent sign stays one field",
       {SampleTime(), TRelayLogKind::lkRefused, "127.0.0.1", "G T\r\nX%", "/", 400, 0, 1, ""},
       "2026-01-31T12:34:56.789Z 127.0.0.1 G%20T%0D%0AX%25 / refused 400 0 1 -"},
      {"a connection refused over the cap",
       {SampleTime(), TRelayLogKind::lkRefused, "127.0.0.1", "", "", 503, -1, -1, "too many"},
       "2026-01-31T12:34:56.789Z 127.0.0.1 - - refused 503 - - too many"},
      {"a new identity",
       {SampleTime(), TRelayLogKind::lkNewIdentity, "", "", "", 0, -1, -1, "new identity"},
       "2026-01-31T12:34:56.789Z - - - identity - - - new identity"},
      {"a failure of the server",
       {SampleTime(), TRelayLogKind::lkFailure, "", "", "", 0, -1, -1, "listener: boom"},
       "2026-01-31T12:34:56.789Z - - - failure - - - listener: boom"},
      {"rows that an output did not take",
       {SampleTime(), TRelayLogKind::lkLog, "", "", "", 0, -1, -1, "17 rows dropped"},
       "2026-01-31T12:34:56.789Z - - - log - - - 17 rows dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FormatRelayLogLine(c.row), c.line);
  }
  EXPECT_EQ(RelayLogPath("/search?q=secret"), "/search");
  EXPECT_EQ(RelayLogPath("/plain"), "/plain");
  // Path parameters carry tokens as queries do.
  EXPECT_EQ(RelayLogPath("/app;jsessionid=SECRET"), "/app");
  EXPECT_EQ(RelayLogPath("/a;x=1/b;y=2/c?z=3"), "/a/b/c");
  EXPECT_EQ(RelayLogPath("/;s=1"), "/");
}

// The ring keeps the newest rows; rows from many threads reach a listener one at a time, and
// an unsubscribed listener hears no more.
TEST(RelayRequestLog, KeepsTheLastRowsAndHandsEachToTheListenersOneAtATime) {
  TRelayRequestLog log(100);
  int inside = 0;
  int most = 0;
  int heard = 0;
  const std::int32_t ticket = log.Subscribe([&](const TRelayLogRow&) {
    most = std::max(most, ++inside);
    std::this_thread::yield();
    --inside;
    ++heard;
  });
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 100; ++i) {
        TRelayLogRow row;
        row.Status = t * 1000 + i;
        log.Add(row);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(heard, 400);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(log.Rows().size(), 100u);
  log.Unsubscribe(ticket);
  TRelayLogRow last;
  last.Status = 99999;
  log.Add(last);
  EXPECT_EQ(heard, 400);
  EXPECT_EQ(log.Rows().back().Status, 99999);
  EXPECT_EQ(log.Rows().size(), 100u);
}

// What a head may carry of the user's secrets is masked, and nothing else is touched.
TEST(RelayRequestLog, TheHeadsKeepNoSecret) {
  struct Case {
    const char* line;
    const char* kept;
  };
  const Case cases[] = {
      {"Cookie: sid=abc123; theme=dark", "Cookie: sid=\u2026; theme=\u2026"},
      {"cookie:sid=abc123", "cookie:sid=\u2026"},
      {"Cookie: flag", "Cookie: flag"},
      {"Set-Cookie: sid=abc123; Path=/; HttpOnly", "Set-Cookie: sid=\u2026; Path=/; HttpOnly"},
      {"Set-Cookie: sid=abc123", "Set-Cookie: sid=\u2026"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic \u2026"},
      {"Authorization: Bearer eyJhbGciOi.x.y", "Authorization: Bearer \u2026"},
      {"Authorization: dXNlcjpwYXNz", "Authorization: \u2026"},
      {"PROXY-AUTHORIZATION: Basic dXNlcjpwYXNz", "PROXY-AUTHORIZATION: Basic \u2026"},
      {"Referer: http://h/?sid=abc", "Referer: http://h/?sid=abc"},
      {"X-Cookie-Note: sid=abc", "X-Cookie-Note: sid=abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(MaskedHeadLine(c.line), c.kept);
  }
  // The start line: a request's query goes as the row's path leaves it out; a status line
  // stays.
  EXPECT_EQ(MaskedHead({"GET /a/b?token=secret HTTP/1.1", "Cookie: a=1"}),
            (std::vector<std::string>{"GET /a/b?\u2026 HTTP/1.1", "Cookie: a=\u2026"}));
  EXPECT_EQ(MaskedHead({"HTTP/1.1 302 Found?", "Set-Cookie: a=1"}),
            (std::vector<std::string>{"HTTP/1.1 302 Found?", "Set-Cookie: a=\u2026"}));
  // A head beyond the bound is cut at a line, and says so.
  std::vector<std::string> big{"GET / HTTP/1.1"};
  for (int i = 0; i < 200; ++i) {
    big.push_back("X-Filler-" + std::to_string(i) + ": " + std::string(60, 'x'));
  }
  const std::vector<std::string> cut = MaskedHead(big);
  std::size_t bytes = 0;
  for (const std::string& line : cut) {
    bytes += line.size();
  }
  EXPECT_LE(bytes, TRelayLogHeads::kMaxHeadBytes + 3);
  EXPECT_LT(cut.size(), big.size());
  EXPECT_EQ(cut.back(), "\u2026");
  EXPECT_EQ(cut[1], big[1]);
}

// A row of a request under way reaches the listeners, but the ring keeps only the rows of
// finished requests and events.
TEST(RelayRequestLog, RowsOfRequestsUnderWayAreHeardButNotKept) {
  TRelayRequestLog log;
  std::vector<TRelayLogKind> heard;
  log.Subscribe([&heard](const TRelayLogRow& ARow) { heard.push_back(ARow.Kind); });
  const std::uint64_t first = log.NextRequest();
  EXPECT_NE(log.NextRequest(), first);
  TRelayLogRow row;
  row.Request = first;
  row.Kind = TRelayLogKind::lkStarted;
  log.Add(row);
  log.Add(row);
  row.Kind = TRelayLogKind::lkRelayed;
  log.Add(row);
  EXPECT_EQ(heard, (std::vector<TRelayLogKind>{TRelayLogKind::lkStarted, TRelayLogKind::lkStarted,
                                               TRelayLogKind::lkRelayed}));
  ASSERT_EQ(log.Rows().size(), 1u);
  EXPECT_EQ(log.Rows()[0].Kind, TRelayLogKind::lkRelayed);
  EXPECT_EQ(log.Rows()[0].Request, first);
}

// The queue never waits: what finds it full is dropped, and a row with their number comes
// out where they would have been, before the rows queued after them.
TEST(RelayRequestLog, AFullQueueDropsRowsAndSaysHowMany) {
  const auto numbered = [](std::int32_t AStatus) {
    TRelayLogRow row;
    row.Status = AStatus;
    return row;
  };
  // What comes out: a status, or "dropped N".
  const auto next = [](TRelayLogQueue& AQueue) -> std::string {
    const std::optional<TRelayLogRow> row = AQueue.Pop(0ms);
    if (!row) {
      return "none";
    }
    if (row->Kind == TRelayLogKind::lkLog) {
      return row->Reason;
    }
    return std::to_string(row->Status);
  };

  TRelayLogQueue queue(3);
  for (std::int32_t status = 1; status <= 6; ++status) {
    EXPECT_EQ(queue.Push(numbered(status)), status <= 3) << status;
  }
  EXPECT_EQ(next(queue), "1");
  EXPECT_TRUE(queue.Push(numbered(7)));
  EXPECT_EQ(next(queue), "2");
  EXPECT_EQ(next(queue), "3");
  EXPECT_EQ(next(queue), "3 rows dropped");
  EXPECT_EQ(next(queue), "7");
  EXPECT_EQ(next(queue), "none");

  // Dropped with nothing after them: the count comes as soon as the queue is empty.
  for (std::int32_t status = 1; status <= 4; ++status) {
    queue.Push(numbered(status));
  }
  for (const char* want : {"1", "2", "3", "1 row dropped", "none"}) {
    EXPECT_EQ(next(queue), want);
  }

  // A Pop that waits ends as a row comes, and at once once the queue is closed.
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    queue.Push(numbered(8));
  });
  const auto waited = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.Pop(5s).value_or(TRelayLogRow{}).Status, 8);
  late.join();
  EXPECT_LT(std::chrono::steady_clock::now() - waited, 4s);
  queue.Close();
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.Pop(5s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 4s);
  EXPECT_FALSE(queue.Push(numbered(9)));
  EXPECT_EQ(next(queue), "none") << "nothing is counted once closed";
}

}  // namespace
