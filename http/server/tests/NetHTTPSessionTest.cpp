// Sessions: identifiers, the list, the cleaner, and the session cookie on the wire.

#include "http/server/NetHTTPSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/server/NetHTTPServer.h"
#include "http/server/tests/HTTPServerTestSupport.h"
#include "net/tcpserver/NetTCPServer.h"
#include "platform/DateTime.h"
#include "tests/support/NetAssert.h"

namespace {

// Checks sessions at two levels: directly on a session list, and through a loopback server where
// requests and replies carry the session cookie. The server tests pass a callback that sets up
// sessions before the server is active, send raw requests, then judge by the reply, the list and
// counters bumped from OnSessionEnd. Those counters and flags are shared with server threads, so
// they are atomic or guarded by a mutex, and they are declared before the server or list so that
// they outlive it.
const std::string kAlphabet = "qwertzuiopasdfghjklyxcvbnmQWERTZUIOPASDFGHJKLYXCVBNM1234567890";

// The value of the session cookie in a reply, or "" when it sets none.
std::string SessionCookie(const std::string& AReply) {
  // The leading line break ties the match to the start of a header line, so the same text inside
  // another header's value or at other places in a line is not taken.
  const std::string field = "\r\nSet-Cookie: NETHTTPSESSIONID=";
  const std::size_t at = AReply.find(field);
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t start = at + field.size();
  // The value runs to the next semicolon or line end: from "NETHTTPSESSIONID=abc; path=/" this
  // returns "abc".
  return AReply.substr(start, AReply.find_first_of(";\r", start) - start);
}

std::string Get(TTestHTTPServer& AServer, const std::string& AHeaders = "") {
  TRawLoopbackClient client(AServer.Port());
  EXPECT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: t\r\n" + AHeaders + "\r\n"));
  return client.ReadResponse();
}

// A server with sessions whose handler answers with the session's identifier.
void SessionServer(TNetHTTPServer& AServer, std::int32_t ATimeOut) {
  // Must run before the server is active, since SetSessionState raises on an active server. Tests
  // that need other handlers or settings assign them after this call.
  AServer.SetSessionState(true);
  AServer.SessionTimeOut = ATimeOut;
  AServer.AutoStartSession = true;
  AServer.OnCommandGet = [](TNetPeerThread*, TNetHTTPRequestInfo* R, TNetHTTPResponseInfo* S) {
    EXPECT_EQ(R->Session, S->Session);
    S->BodyText = R->Session != nullptr ? R->Session->SessionID : "none";
  };
}

// Needs a reply that holds the blank line after the headers; the 4 skips its two line breaks.
std::string Body(const std::string& AReply) {
  return AReply.substr(AReply.find("\r\n\r\n") + 4);
}

TEST(NetHTTPSessionID, FifteenCharactersOfTheAlphabetNeverRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = MakeSessionID(15);
    ASSERT_EQ(id.size(), 15u);
    EXPECT_EQ(id.find_first_not_of(kAlphabet), std::string::npos) << id;
    // insert reports false in second when the set already holds the identifier, which is how a
    // repeat shows up.
    EXPECT_TRUE(seen.insert(id).second) << "repeated: " << id;
  }
  // Every letter of the alphabet turns up (30000 draws of 62 letters).
  std::set<char> letters;
  for (const std::string& id : seen) {
    letters.insert(id.begin(), id.end());
  }
  EXPECT_EQ(letters.size(), kAlphabet.size());
}

TEST(NetHTTPSessionList, FindsByIdentifierInAnyCaseAndByAddress) {
  TNetHTTPDefaultSessionList list;
  TNetHTTPSession* session = list.NewSession("127.0.0.1", "AbCdEfGhIjKlMnO");
  EXPECT_EQ(list.FindSession("abcdefghijklmno", "127.0.0.1"), session);
  // An empty address leaves the address out of the comparison, while the wrong address below makes
  // a matching identifier fail.
  EXPECT_EQ(list.FindSession("ABCDEFGHIJKLMNO", ""), session);
  EXPECT_EQ(list.FindSession("AbCdEfGhIjKlMnO", "10.0.0.7"), nullptr);
  EXPECT_EQ(list.FindSession("other", "127.0.0.1"), nullptr);
  TNetHTTPSession* unique = list.NewUniqueSession("127.0.0.1");
  EXPECT_EQ(unique->SessionID.size(), 15u);
  // The two failed lookups above added nothing to the list.
  EXPECT_EQ(list.SessionCount(), 2);
}

TEST(NetHTTPSessionList, EveryEndFiresOnSessionEndOnce) {
  std::atomic<int> ended{0};
  {
    TNetHTTPDefaultSessionList list;
    list.OnSessionEnd = [&](TNetHTTPSession*) { ++ended; };
    list.SessionTimeout = 60000;
    list.NewUniqueSession("127.0.0.1");
    TNetHTTPSession* stale = list.NewUniqueSession("127.0.0.1");
    // Times are counted in days, so 61.0 / 86400.0 is 61 seconds. That is just past the timeout of
    // 60000 milliseconds, while the first session is fresh and survives the purge.
    stale->LastAccess = Now() - 61.0 / 86400.0;
    list.PurgeSessions(false);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(list.SessionCount(), 1);
    // A session freed by the application leaves the list by itself.
    TNetHTTPSession* own = list.NewUniqueSession("127.0.0.1");
    delete own;
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(list.SessionCount(), 1);
  }
  // The list's destructor ends the last one.
  EXPECT_EQ(ended, 3);
}

TEST(NetHTTPSessionServer, TheProgramAsConfiguredHasNoSessions) {
  TTestHTTPServer server([](TNetHTTPServer& S) {
    SessionServer(S, 0);
    S.SetSessionState(false);
  });
  // The second round sends a session cookie to show that a client cannot bring a session into
  // being while they are switched off.
  for (const std::string headers : {"", "Cookie: NETHTTPSESSIONID=abc\r\n"}) {
    const std::string reply = Get(server, headers);
    EXPECT_EQ(reply.find("Set-Cookie"), std::string::npos);
    EXPECT_EQ(Body(reply), "none");
  }
  EXPECT_EQ(server.Server().SessionCleaner(), nullptr);
}

TEST(NetHTTPSessionServer, ActivationWithoutTimeOutSwitchesSessionsOff) {
  // SessionServer asks for sessions, but with a timeout of 0 the state reads back false once the
  // server is active.
  TTestHTTPServer server([](TNetHTTPServer& S) { SessionServer(S, 0); });
  EXPECT_FALSE(server.Server().SessionState());
  EXPECT_EQ(Body(Get(server)), "none");
}

TEST(NetHTTPSessionServer, StartsFindsAndRefusesSessions) {
  std::mutex lock;
  std::vector<std::string> invalid;
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    SessionServer(S, 60000);
    // VContinueProcessing is left as it came, so the request goes on to a new session. The
    // callback runs on a server thread, hence the lock around the vector.
    S.OnInvalidSession = [&](TNetPeerThread*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo*,
                             bool& /*VContinueProcessing*/, const std::string& AInvalidSessionID) {
      std::scoped_lock guard(lock);
      invalid.push_back(AInvalidSessionID);
    };
  });
  EXPECT_TRUE(server.Server().SessionState());
  EXPECT_NE(server.Server().SessionCleaner(), nullptr);

  const std::string first = Get(server);
  const std::string id = SessionCookie(first);
  ASSERT_EQ(id.size(), 15u) << first;
  EXPECT_NE(first.find("NETHTTPSESSIONID=" + id + "; path=/\r\n"), std::string::npos);
  EXPECT_EQ(Body(first), id);

  // Found again by its cookie from the same address, in any letter case; no new cookie.
  std::string swapped = id;
  for (char& c : swapped) {
    // Digits pass through unchanged. The cast to unsigned char matters because isupper is
    // undefined for negative char values.
    c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c)
                                                                      : std::toupper(c));
  }
  for (const std::string& cookie : {id, swapped}) {
    const std::string again = Get(server, "Cookie: x=1; NETHTTPSESSIONID=" + cookie + "\r\n");
    EXPECT_EQ(Body(again), id);
    EXPECT_EQ(SessionCookie(again), "");
  }

  // An identifier the list does not hold is told to OnInvalidSession and a new session
  // with a new cookie starts.
  const std::string unknown = Get(server, "Cookie: NETHTTPSESSIONID=nosuchsession12\r\n");
  EXPECT_NE(SessionCookie(unknown), "");
  EXPECT_NE(SessionCookie(unknown), id);
  {
    std::scoped_lock guard(lock);
    // Exactly one entry also proves that the request without a cookie and the two that found their
    // session were not reported as invalid.
    EXPECT_EQ(invalid, (std::vector<std::string>{"nosuchsession12"}));
  }
  // The same identifier from another address is not found.
  EXPECT_EQ(server.Server().SessionList().FindSession(id, "10.1.2.3"), nullptr);
  // The right address still finds the session, so the null above comes from the address and not
  // from a session that has ended.
  EXPECT_NE(server.Server().SessionList().FindSession(id, "127.0.0.1"), nullptr);
}

TEST(NetHTTPSessionServer, InvalidSessionMayStopTheHandler) {
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    SessionServer(S, 60000);
    S.OnInvalidSession = [](TNetPeerThread*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo* R,
                            bool& VContinueProcessing, const std::string&) {
      // Clearing the flag ends the request here: the reply keeps the 403 set below, and no session
      // is started, so no cookie goes out.
      VContinueProcessing = false;
      R->SetStatusCode(403);
    };
  });
  const std::string reply = Get(server, "Cookie: NETHTTPSESSIONID=nosuchsession12\r\n");
  EXPECT_EQ(reply.substr(0, 22), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(SessionCookie(reply), "");
}

TEST(NetHTTPSessionServer, TheCleanerEndsAnIdleSessionOnce) {
  std::atomic<int> ended{0};
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    SessionServer(S, 100);
    S.OnSessionEnd = [&](TNetHTTPSession*) { ++ended; };
  });
  ASSERT_NE(SessionCookie(Get(server)), "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // Polls until the cleaner has ended the session, which is idle after 100 milliseconds, and gives
  // up after 4 seconds so that a failure cannot hang the test.
  while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(server.Server().SessionList().SessionCount(), 0);
}

TEST(NetHTTPSessionServer, DeactivationEndsEverySessionOnce) {
  std::atomic<int> ended{0};
  {
    TTestHTTPServer server([&](TNetHTTPServer& S) {
      SessionServer(S, 60000);
      S.OnSessionEnd = [&](TNetHTTPSession*) { ++ended; };
    });
    // No cookie is sent, so each of the three requests starts a session of its own.
    for (int i = 0; i < 3; ++i) {
      ASSERT_NE(SessionCookie(Get(server)), "");
    }
    EXPECT_EQ(ended, 0);
    // The refused switch must leave everything as it was: the state is still true and no session
    // has ended. The three ends come only when the server is destroyed at the close of this block.
    EXPECT_NET_RAISES(server.Server().SetSessionState(false),
                      ENetHTTPCannotSwitchSessionStateWhenActive,
                      "Cannot change session state when the server is active.");
    EXPECT_TRUE(server.Server().SessionState());
  }
  EXPECT_EQ(ended, 3);
}

TEST(NetHTTPSessionServer, ASessionFromOnCreateSessionIsNotStaleAtOnce) {
  std::atomic<int> ended{0};
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    SessionServer(S, 60000);
    S.OnSessionEnd = [&](TNetHTTPSession*) { ++ended; };
    S.OnCreateSession = [&S](TNetPeerThread*, TNetHTTPSession*& VHTTPSession) {
      // The callback sets the identifier and address but not LastAccess, so the test fails if a
      // session made this way counts as idle since long ago. The address is needed for the later
      // lookup by cookie from 127.0.0.1.
      VHTTPSession = new TNetHTTPSession(&S.SessionList());
      VHTTPSession->SessionID = "madebytheapp123";
      VHTTPSession->ClientAddress = "127.0.0.1";
    };
  });
  EXPECT_EQ(SessionCookie(Get(server)), "madebytheapp123");
  // Two passes of the cleaner.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(Body(Get(server, "Cookie: NETHTTPSESSIONID=madebytheapp123\r\n")), "madebytheapp123");
}

// A session that tells when it is freed.
class TTrackedSession : public TNetHTTPSession {
 public:
  // AFreed is kept as a reference and written by the destructor, so the flag must outlive the
  // session.
  TTrackedSession(TNetHTTPCustomSessionList* AOwner, std::atomic<bool>& AFreed)
      : TNetHTTPSession(AOwner), FFreed(AFreed) {}
  ~TTrackedSession() override { FFreed = true; }

 private:
  std::atomic<bool>& FFreed;
};

// A stop that gives up on a handler still running ends the handler's session (OnSessionEnd
// once) but does not free it: the handler goes on using it, and the request's release,
// after the handler, frees it.
TEST(NetHTTPSessionServer, AStopThatTimesOutFreesNoSessionInUse) {
  std::atomic<bool> freed{false};
  std::atomic<int> ended{0};
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
  std::atomic<bool> handlerDone{false};
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    SessionServer(S, 60000);
    S.TerminateWaitTime = 250;
    S.OnSessionEnd = [&](TNetHTTPSession*) { ++ended; };
    S.OnCreateSession = [&S, &freed](TNetPeerThread*, TNetHTTPSession*& VHTTPSession) {
      VHTTPSession = new TTrackedSession(&S.SessionList(), freed);
      VHTTPSession->SessionID = "heldbyahandler1";
    };
    S.OnCommandGet = [&](TNetPeerThread*, TNetHTTPRequestInfo* R, TNetHTTPResponseInfo*) {
      entered = true;
      for (int i = 0; i < 300 && !released; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // The session is still there for the handler after the stop.
      std::scoped_lock sessionLock(R->Session->Lock());
      R->Session->SessionValues().Add("after=stop");
      EXPECT_FALSE(freed);
      handlerDone = true;
    };
  });
  TRawLoopbackClient client(server.Port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  for (int i = 0; i < 300 && !entered; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(entered);

  EXPECT_NET_RAISES(server.Server().SetActive(false), ENetTerminateThreadTimeout,
                    "Terminate Thread Timeout");
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(server.Server().SessionList().SessionCount(), 0);
  EXPECT_FALSE(freed);

  released = true;
  EXPECT_TRUE(server.WaitForNoPeers());
  EXPECT_TRUE(handlerDone);
  EXPECT_TRUE(freed);
  EXPECT_EQ(ended, 1);
}

// The same without a server: the list lets an ended session go, the last hold frees it.
TEST(NetHTTPSessionList, TheLastReleaseFreesAnEndedSession) {
  for (const bool endAll : {false, true}) {
    SCOPED_TRACE(endAll ? "EndAllSessions" : "PurgeSessions(true)");
    std::atomic<bool> freed{false};
    TNetHTTPDefaultSessionList list;
    auto* session = new TTrackedSession(&list, freed);
    list.AttachSession(session);
    // Two holds are taken so that the first EndUse can be seen to free nothing and the second to
    // free the session.
    session->BeginUse();
    session->BeginUse();
    EXPECT_TRUE(session->InUse());
    // A regular pass leaves a session in use alone, however old.
    list.SessionTimeout = 1;
    // One whole day old against a timeout of 1 millisecond, so only the holds keep the session in
    // the list.
    session->LastAccess = Now() - 1.0;
    list.PurgeSessions(false);
    EXPECT_EQ(list.SessionCount(), 1);
    if (endAll) {
      list.EndAllSessions();
    } else {
      list.PurgeSessions(true);
    }
    EXPECT_EQ(list.SessionCount(), 0);
    // The ended session no longer points at its list, though it is still alive under its two
    // holds.
    EXPECT_EQ(session->Owner, nullptr);
    session->EndUse();
    EXPECT_FALSE(freed);
    // The session deletes itself in this call, so the pointer must not be used afterwards; the
    // test reads only the flag.
    session->EndUse();
    EXPECT_TRUE(freed);
  }
}

}  // namespace
