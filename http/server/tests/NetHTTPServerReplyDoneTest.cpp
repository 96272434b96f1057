// What travels with a request to OnReplyDone on real loopback connections: the time its head
// was read, the handler's note, and a failed write of its reply, which is told of once.

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server/NetHTTPServer.h"
#include "http/server/tests/HTTPServerTestSupport.h"
#include "net/tcpserver/NetThreadMgrPool.h"
#include "tests/support/Eventually.h"
#include "util/NetException.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A request's head arrives in two pieces and its body after a pause: the head time falls
// after the last piece of the head and before the body.
TEST(NetHTTPServerReplyDone, TheHeadTimeIsWhenTheWholeHeadHadArrived) {
  std::mutex lock;
  std::vector<Clock::time_point> seen;  // the head time, as the handler and OnReplyDone see it
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    S.OnCommandGet = [&](TNetPeerThread*, TNetHTTPRequestInfo* R, TNetHTTPResponseInfo* Reply) {
      std::scoped_lock guard(lock);
      seen.push_back(R->HeadReadTime);
      Reply->BodyText = R->FormText;
    };
    S.OnReplyDone = [&](TNetPeerThread*, TNetHTTPRequestInfo* R, TNetHTTPResponseInfo*, bool,
                        const std::string&) {
      std::scoped_lock guard(lock);
      seen.push_back(R->HeadReadTime);
    };
  });
  TRawLoopbackClient client(server.Port());
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n"));
  std::this_thread::sleep_for(200ms);
  const Clock::time_point headEnds = Clock::now();
  ASSERT_TRUE(client.Send("\r\n"));
  std::this_thread::sleep_for(300ms);
  const Clock::time_point bodySent = Clock::now();
  ASSERT_TRUE(client.Send("ok"));
  const std::string reply = client.ReadUntilClose();
  EXPECT_EQ(reply.substr(reply.size() - 2), "ok");
  ASSERT_TRUE(Eventually([&] {
    std::scoped_lock guard(lock);
    return seen.size() == 2;
  }));
  std::scoped_lock guard(lock);
  // In ns from the end of the head, and from the body.
  EXPECT_GE((seen[0] - headEnds).count(), 0);
  EXPECT_LT((seen[0] - bodySent).count(), 0);
  EXPECT_TRUE(seen[1] == seen[0]) << "OnReplyDone sees the same time";
}

// What the handler leaves in HandlerNote reaches OnReplyDone with its request, a handler that
// fails included; the next request on the connection starts with no note.
TEST(NetHTTPServerReplyDone, TheHandlersNoteReachesOnReplyDone) {
  std::mutex lock;
  std::vector<std::string> notes;  // "path: note" per reply done
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    S.KeepAlive = true;
    S.OnCommandGet = [](TNetPeerThread*, TNetHTTPRequestInfo* R, TNetHTTPResponseInfo* Reply) {
      Reply->BodyText = "ok";
      if (R->RequestPath != "/quiet") {
        R->HandlerNote = "said of " + R->RequestPath;
      }
      if (R->RequestPath == "/fails") {
        throw ENetException("handler broke");
      }
    };
    S.OnReplyDone = [&](TNetPeerThread*, TNetHTTPRequestInfo* R, TNetHTTPResponseInfo*, bool,
                        const std::string&) {
      const auto* note = std::any_cast<std::string>(&R->HandlerNote);
      std::scoped_lock guard(lock);
      notes.push_back(R->RequestPath + ": " +
                      (note != nullptr              ? *note
                       : R->HandlerNote.has_value() ? "?"
                                                    : "none"));
    };
  });
  TRawLoopbackClient client(server.Port());
  for (const char* path : {"/first", "/quiet", "/fails"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(client.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_NE(client.ReadResponse(), "");
  }
  ASSERT_TRUE(Eventually([&] {
    std::scoped_lock guard(lock);
    return notes.size() == 3;
  }));
  std::scoped_lock guard(lock);
  EXPECT_EQ(notes, (std::vector<std::string>{"/first: said of /first", "/quiet: none",
                                             "/fails: said of /fails"}));
}

// A body stream whose every read fails.
class TBrokenStream : public TStream {
 public:
  std::int64_t Read(void*, std::int64_t) override { throw ENetException("the source broke"); }
  std::int64_t Write(const void*, std::int64_t) override { return 0; }
  std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }
  std::int64_t Size() override { return 10; }
};

// A reply whose write fails is told of once: to OnReplyDone when it is set, else to
// OnException as any failure of a peer thread. A failure after it is reported as ever, also
// on the same pooled thread.
TEST(NetHTTPServerReplyDone, AFailedWriteOfAReplyIsToldOfOnce) {
  struct TCase {
    const char* name;
    std::function<void(TNetHTTPResponseInfo&)> reply;
  };
  const TCase cases[] = {
      {"a send that times out",
       [](TNetHTTPResponseInfo& R) { R.BodyText.assign(std::size_t{64} << 20, 'x'); }},
      {"a body stream that breaks",
       [](TNetHTTPResponseInfo& R) { R.SetOwnedBodyStream(std::make_unique<TBrokenStream>()); }},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string told;  // the failure that OnReplyDone heard of
    for (const bool listening : {true, false}) {
      SCOPED_TRACE(listening ? "with OnReplyDone" : "without OnReplyDone");
      std::mutex lock;
      std::vector<std::string> failures;  // per reply done: "complete" or its failure
      TNetThreadMgrPool pool;
      TTestHTTPServer server([&](TNetHTTPServer& S) {
        S.SetThreadMgr(&pool);
        S.SendTimeout = 200;  // the client below reads nothing
        S.OnCommandGet = [&](TNetPeerThread*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo* R) {
          tc.reply(*R);
        };
        if (listening) {
          S.OnReplyDone = [&](TNetPeerThread*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo*,
                              bool AComplete, const std::string& AFailure) {
            std::scoped_lock guard(lock);
            failures.push_back(AComplete ? "complete" : AFailure);
          };
        }
      });
      {
        TRawLoopbackClient client(server.Port());
        ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
        // OnReplyDone fires before the peer thread reports.
        ASSERT_TRUE(Eventually(
            [&] {
              std::scoped_lock guard(lock);
              return !failures.empty() || !server.Exceptions().empty();
            },
            10s));
        ASSERT_TRUE(server.WaitForNoPeers());
      }
      if (listening) {
        std::scoped_lock guard(lock);
        ASSERT_EQ(failures.size(), 1u);
        told = failures[0];
        EXPECT_NE(told, "complete");
        EXPECT_FALSE(told.empty());
        EXPECT_EQ(server.Exceptions(), std::vector<std::string>{});
      } else {
        EXPECT_EQ(server.Exceptions(), std::vector<std::string>{told}) << "the same failure";
      }

      server.ClearExceptions();
      const std::int64_t made = pool.ThreadsMade();
      TRawLoopbackClient next(server.Port());
      ASSERT_TRUE(next.Send("GARBAGE\r\n\r\n"));
      ASSERT_TRUE(Eventually([&] { return !server.Exceptions().empty(); }));
      ASSERT_TRUE(server.WaitForNoPeers());
      EXPECT_EQ(server.Exceptions(), std::vector<std::string>{"Error in parsing command."});
      if (std::string(tc.name) == "a send that times out") {
        // The thread whose write failed went back to the pool and served this connection.
        EXPECT_EQ(pool.ThreadsMade(), made);
      }
    }
  }
}

}  // namespace
