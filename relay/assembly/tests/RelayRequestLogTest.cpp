#include "relay/assembly/RelayRequestLog.h"

#include <gtest/gtest.h>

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

}  // namespace
