/*
 * Checks how a connection reads lines, counted bytes, streams and lists of lines, and how a close,
 * a reset, a time-out or a receive filter affects that. Two sources feed it: a TScriptedConnection
 * hands over listed pieces, so that splits fall exactly where a case puts them, and a
 * TLoopbackPeer runs a script on a real socket, for closes, resets, waits and calls from another
 * thread. Received bytes gather in InBuffer and the reading methods take them from there, so
 * several tests also check what is left in it after a failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/connection/NetTCPConnection.h"
#include "net/sockets/NetStack.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/ScriptedIOHandler.h"
#include "tests/support/SocketTestSupport.h"

namespace {

using TClock = std::chrono::steady_clock;

// The parentheses matter: braces would pick the initializer-list constructor instead of count and
// fill.
std::string Repeat(char AChar, std::size_t ACount) {
  return std::string(ACount, AChar);
}

// ---------------------------------------------------------------------------------------
// ReadLine

// What the peer sends (one receive per piece) and what ReadLine returns.
struct LineCase {
  const char* name;
  std::vector<std::string> pieces;
  std::string terminator;
  // The results of successive ReadLine calls on one connection, one call per entry.
  std::vector<std::string> lines;
};

// The split cases check that a match can begin in bytes already searched. For "----end" the buffer
// grows from "data--" to "data---" to "data----end", and only then is "data" returned. With LF as
// the terminator a CR just before it is dropped, so "abc\r" plus "\n" gives "abc". With "|" the CR
// stays in the line.
const LineCase kLineCases[] = {
    {"CR LF, lone LF and an empty line",
     {"GET / HTTP/1.0\r\nHost: x\n\r\n"},
     "\n",
     {"GET / HTTP/1.0", "Host: x", ""}},
    {"a lone CR stays in the line", {"a\rb\n"}, "\n", {"a\rb"}},
    {"CR LF split over two receives", {"abc\r", "\ndef\r\n"}, "\n", {"abc", "def"}},
    {"empty terminator means LF", {"one\ntwo\n"}, "", {"one", "two"}},
    {"two-byte terminator split over two receives", {"abc\r", "\ndef\r\n"}, "\r\n", {"abc", "def"}},
    {"long terminator split three ways",
     {"data--", "-", "-end", "rest-", "---end"},
     "----end",
     {"data", "rest"}},
    {"only LF drops a CR before it", {"x\r|y|"}, "|", {"x\r", "y"}},
    {"line in many one-byte pieces", {"h", "e", "l", "l", "o", "\n"}, "\n", {"hello"}},
};

TEST(NetTCPConnectionReadLine, EndsLinesAtTheTerminator) {
  for (const LineCase& tc : kLineCases) {
    SCOPED_TRACE(tc.name);
    TScriptedConnection sc;
    sc.Handler.Receive(tc.pieces);
    for (const std::string& want : tc.lines) {
      EXPECT_EQ(sc.Connection.ReadLine(tc.terminator, NetUseReadTimeout, -1), want);
      // A complete line has to leave the flag off, even an empty one, since the flag is what tells
      // a blank line from a read that ended early.
      EXPECT_FALSE(sc.Connection.LastLineIncomplete());
    }
    EXPECT_TRUE(sc.Handler.Input.empty());  // every piece was a receive of its own
  }
}

TEST(NetTCPConnectionReadLine, LongLinesRaiseOrSplitAtTheLimit) {
  // 16384 + 3616 = 20000 bytes before the LF. The letter changes exactly at the limit, so a split
  // one byte off would show up in the result. The limit is the connection's default, as the test
  // sets none.
  const std::string longLine = Repeat('a', 16384) + Repeat('b', 3616);
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "maSplit" : "maException");
    TLoopbackPeer peer(
        [&](TLoopbackPeer::TSession& session) { session.Send(longLine + "\nnext\n"); });
    auto client = ConnectedClient(peer, 2000);
    if (!split) {
      EXPECT_NET_RAISES(client->ReadLine(), ENetReadLnMaxLineLengthExceeded,
                        "Max line length exceeded.");
      continue;
    }
    client->MaxLineAction = TNetMaxLineAction::maSplit;
    // The first call returns the 16384 bytes the limit allows and sets LastLineSplit. The second
    // returns the rest up to the LF and clears it, and the third starts cleanly on the next line.
    EXPECT_EQ(client->ReadLine(), Repeat('a', 16384));
    EXPECT_TRUE(client->LastLineSplit());
    EXPECT_EQ(client->ReadLine(), Repeat('b', 3616));
    EXPECT_FALSE(client->LastLineSplit());
    EXPECT_EQ(client->ReadLine(), "next");
  }
}

TEST(NetTCPConnectionReadLine, LimitCountsTheBytesBeforeTheTerminator) {
  struct Case {
    const char* name;
    // Passed to ReadLine as its limit for this one call; 0 means no limit.
    std::int32_t maxLength;
    std::vector<std::string> pieces;  // one receive each
    std::string terminator;
    bool tooLong;
  };
  const Case cases[] = {
      {"exactly the limit", 5, {"12345\n"}, "\n", false},
      {"exactly the limit with CR LF", 5, {"12345\r\n"}, "\n", true},  // the CR counts too
      {"one over the limit", 5, {"123456\n"}, "\n", true},
      {"over the limit before any terminator arrived", 5, {"1234567"}, "\n", true},
      {"0 reads a line of any length", 0, {Repeat('z', 100000) + "\n"}, "\n", false},
      // The first receive holds one byte more than the limit, but that byte may begin the
      // terminator: it does, so the line is within the limit.
      {"a line at the limit whose terminator arrives split", 5, {"12345\r", "\n"}, "\r\n", false},
      {"over the limit with a longer terminator", 5, {"123456", "\r\n"}, "\r\n", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TScriptedConnection sc;
    sc.Handler.Receive(tc.pieces);
    if (tc.tooLong) {
      EXPECT_NET_RAISES(sc.Connection.ReadLine(tc.terminator, NetUseReadTimeout, tc.maxLength),
                        ENetReadLnMaxLineLengthExceeded, "Max line length exceeded.");
    } else {
      // The expected line is cut from the joined pieces: "12345\r" and "\n" join to "12345\r\n",
      // which gives "12345" for a CR LF terminator. Nothing here trims a CR, so a case that should
      // pass with an LF terminator must not have a CR before the LF.
      std::string input;
      for (const std::string& piece : tc.pieces) {
        input += piece;
      }
      EXPECT_EQ(sc.Connection.ReadLine(tc.terminator, NetUseReadTimeout, tc.maxLength),
                input.substr(0, input.find(tc.terminator)));
    }
  }
}

TEST(NetTCPConnectionReadLine, ClosedAfterAPartialLineGivesAnIncompleteLineThenTheClose) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) { session.Send("abc"); });
  auto client = ConnectedClient(peer, 2000);
  // The empty result alone looks like a blank line; LastLineIncomplete tells the two apart. The
  // close itself is raised by the next call, which finds no new bytes.
  EXPECT_EQ(client->ReadLine(), "");
  EXPECT_TRUE(client->LastLineIncomplete());
  EXPECT_EQ(client->InBuffer().DataSize(), 3);  // the partial line stays buffered
  EXPECT_NET_RAISES(client->ReadLine(), ENetConnClosedGracefully, "Connection Closed Gracefully.");
}

TEST(NetTCPConnectionReadLine, ASilentPeerRaisesReadTimeoutAfterReadTimeout) {
  // The peer keeps its end open without sending, so that the read meets silence and not a close.
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) { session.WaitForClose(); });
  auto client = ConnectedClient(peer, 300);
  const auto start = TClock::now();
  EXPECT_NET_RAISES(client->ReadLine(), ENetReadTimeout, "Read Timeout");
  const auto waited = TClock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  EXPECT_TRUE(client->IsConnected());  // a time-out leaves the connection usable
}

TEST(NetTCPConnectionReadLine, AnExplicitTimeOutReturnsAnIncompleteLineWithoutRaising) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) {
    session.Send("par");
    session.WaitForClose();
  });
  auto client = ConnectedClient(peer, 5000);
  // The 100 ms given here replace the ReadTimeout of 5000 for this call. Running out of an
  // explicit time-out returns an empty, incomplete line, while running out of ReadTimeout raises.
  EXPECT_EQ(client->ReadLine("\n", 100, -1), "");
  EXPECT_TRUE(client->LastLineIncomplete());
  EXPECT_EQ(client->InBuffer().DataSize(), 3);
}

TEST(NetTCPConnectionReadLine, ReadTimeoutZeroWaitsUntilDataArrives) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) {
    // The pause makes the read start with nothing to receive. If 0 meant a time-out of no length,
    // the read would fail before the line came.
    session.PauseMs(300);
    session.Send("late\n");
  });
  auto client = ConnectedClient(peer, 0);
  EXPECT_EQ(client->ReadLine(), "late");
}

TEST(NetTCPConnectionReadLine, ACaughtSignalDoesNotEndAWaitWithoutLimit) {
  // The handler must be installed although it does nothing: by default SIGUSR1 ends the process,
  // and a caught signal is what can interrupt a blocking wait.
  TNoOpSignalHandler handler(SIGUSR1);
  std::promise<void> signalled;
  std::shared_future<void> afterSignals = signalled.get_future().share();
  TLoopbackPeer peer([&](TLoopbackPeer::TSession& session) {
    // Bounded, so that the peer's script still ends if the test fails before it gives the
    // go-ahead.
    afterSignals.wait_for(std::chrono::seconds(5));
    session.Send("after the signals\n");
  });
  auto client = ConnectedClient(peer, 0);  // ReadTimeout 0: the wait has no limit
  std::string line;
  TBackgroundCall reader([&] { line = client->ReadLine(); });
  for (int i = 0; i < 3; ++i) {
    // Waiting for the block in each round makes every signal hit a wait in progress, so the read
    // has to resume its wait three times.
    reader.WaitUntilBlocked();  // in its readiness wait
    reader.Signal(SIGUSR1);
  }
  // Released only after the last signal. Data sent earlier could end the read before the signals
  // had been tried.
  signalled.set_value();
  reader.Finish(std::chrono::seconds(5), "ReadLine");  // passes on a "Read Timeout"
  EXPECT_EQ(line, "after the signals");
}

TEST(NetTCPConnectionReadLine, ReadNonEmptyLineSkipsBlankLines) {
  TLoopbackPeer peer(
      [](TLoopbackPeer::TSession& session) { session.Send("\r\n  \r\n\t\n  word  \r\n\n\n"); });
  auto client = ConnectedClient(peer, 2000);
  // Skips "", two spaces and a tab, then returns "  word  " with its blanks trimmed.
  EXPECT_EQ(client->ReadNonEmptyLine(), "word");
  // The argument limits the tries. Exactly two blank lines are left, so the call gives up with an
  // empty result before it would have to receive again.
  EXPECT_EQ(client->ReadNonEmptyLine(2), "");  // both tries blank
}

// ---------------------------------------------------------------------------------------
// The peer's close

TEST(NetTCPConnectionClose, AClosedPeerIsReportedOnceWithStatusAndEvent) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) { session.Send("last\n"); });
  auto client = ConnectedClient(peer, 2000);
  std::vector<std::string> statuses;
  int disconnected = 0;
  // Attached after the connect, so the list holds just the texts of the disconnect.
  client->OnStatus = [&](TNetComponent*, TNetStatus, const std::string& AText) {
    statuses.push_back(AText);
  };
  client->OnDisconnected = [&](TNetBaseComponent*) { ++disconnected; };

  EXPECT_EQ(client->ReadLine(), "last");
  EXPECT_NET_RAISES(client->ReadLine(), ENetConnClosedGracefully, "Connection Closed Gracefully.");
  EXPECT_TRUE(client->PeerClosed());
  EXPECT_FALSE(client->IsConnected());
  // Reading again raises the same exception, but the status and the event below must not be
  // repeated.
  EXPECT_NET_RAISES(client->ReadLine(), ENetConnClosedGracefully, "Connection Closed Gracefully.");
  EXPECT_EQ(statuses, std::vector<std::string>{"Disconnected."});
  EXPECT_EQ(disconnected, 1);
}

TEST(NetTCPConnectionClose, PollDisconnectNoticesTheCloseAndKeepsTheBytes) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) { session.Send("tail"); });
  auto client = ConnectedClient(peer, 2000);
  EXPECT_EQ(client->ReceiveMore(true, NetUseReadTimeout, true), 4);
  // The four bytes have already been taken from the socket, so being readable now means the close.
  // Without this wait PollDisconnect could run before the close arrived and notice nothing.
  ASSERT_TRUE(client->IOHandler()->ReadableWithin(2000));  // the close has arrived
  client->PollDisconnect(false);
  EXPECT_FALSE(client->IsConnected());
  // Bytes received before the close can still be taken after the connection counts as closed.
  EXPECT_EQ(client->TakeAvailable(), "tail");
}

TEST(NetTCPConnectionClose, ACloseFromAnotherThreadEndsABlockedRead) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) { session.WaitForClose(); });
  auto client = ConnectedClient(peer, 0);  // no time-out: only the close can end the read
  // The read ends as closed: by the transport's "Disconnected." when the close lands while
  // it waits, or as a graceful close when it lands before the wait.
  std::string outcome;
  // The background call writes outcome and the test reads it after Finish, so the string needs no
  // lock.
  TBackgroundCall reader([&] {
    try {
      client->ReadLine();
      outcome = "returned";
    } catch (const ENetConnClosedGracefully&) {
      outcome = "closed";
    } catch (const ENetClosedSocket&) {
      outcome = "closed";
    } catch (const std::exception& e) {
      outcome = std::string("other: ") + e.what();
    }
  });
  // Waits for the read to block so that the close normally lands during the wait, which is the
  // case the test is after.
  reader.WaitUntilBlocked();  // in its wait (it must end either way)
  client->DropSocket();
  reader.Finish(std::chrono::seconds(5), "ReadLine");
  EXPECT_EQ(outcome, "closed");
}

TEST(NetTCPConnectionClose, AResetWithNothingBufferedRaisesTheSocketError) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) {
    session.Receive(1);  // wait for the client's byte so that the reset comes after it
    session.Reset();
  });
  auto client = ConnectedClient(peer, 2000);
  // This byte releases the peer's Receive, after which it resets the connection.
  client->WriteText("!");
  // Caught by hand because the error number is checked as well as the type and the text.
  try {
    client->ReadLine();
    ADD_FAILURE() << "no exception";
  } catch (const ENetSocketError& e) {
    // The Winsock number, 10054, is expected on this platform too, and it is the one shown in the
    // text.
    EXPECT_EQ(e.ErrorNumber(), WSAECONNRESET);
    EXPECT_STREQ(e.what(), "Socket Error # 10054\r\nConnection reset by peer.");
  }
}

TEST(NetTCPConnectionClose, CloseConnectionReportsAndFreesAnOwnedHandler) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) { session.WaitForClose(); });
  auto client = ConnectedClient(peer, 2000);
  std::vector<std::string> statuses;
  int disconnected = 0;
  client->OnStatus = [&](TNetComponent*, TNetStatus, const std::string& AText) {
    statuses.push_back(AText);
  };
  client->OnDisconnected = [&](TNetBaseComponent*) { ++disconnected; };
  ASSERT_TRUE(client->OwnsIOHandler());
  client->CloseConnection();
  // Closing from this side reports "Disconnecting." first. A close by the peer gives
  // "Disconnected." alone.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Disconnecting.", "Disconnected."}));
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(client->IOHandler(), nullptr);
  EXPECT_FALSE(client->OwnsIOHandler());
  EXPECT_FALSE(client->IsConnected());
  // With its handler gone the connection raises ENetNotConnected, not the graceful close that a
  // read raises after the peer has closed.
  EXPECT_NET_RAISES(client->ReadLine(), ENetNotConnected, "Not Connected");
  EXPECT_NET_RAISES(client->WriteText("x"), ENetNotConnected, "Not Connected");
  EXPECT_TRUE(peer.Join());  // the peer saw the close
}

// ---------------------------------------------------------------------------------------
// Counted reads, streams and lists of lines

TEST(NetTCPConnectionRead, ReadBytesAndInt32TakeExactCounts) {
  TScriptedConnection sc;
  // The lengths are given because the strings contain zero bytes, at which a plain literal would
  // end.
  sc.Handler.Receive({std::string("\x00\x00\x01\x02", 4), "ab", "cd" + std::string("\x01\x00", 2),
                      std::string("\x00\x00", 2)});
  // The bytes 00 00 01 02 in network order are 1 * 256 + 2 = 258.
  EXPECT_EQ(sc.Connection.ReadInt32(true), 258);
  char bytes[4] = {};
  sc.Connection.ReadBytes(bytes, 4);  // over two receives
  EXPECT_EQ(std::string(bytes, 4), "abcd");
  // Without conversion the bytes 01 00 00 00 are taken in the host's own order, which gives 1 on a
  // little-endian machine. NetToHostLong of 0x01000000 gives the same number on either kind of
  // machine. These four bytes also arrive over two receives.
  EXPECT_EQ(sc.Connection.ReadInt32(false), SharedStack->NetToHostLong(0x01000000u));
}

TEST(NetTCPConnectionRead, ReadBytesRaisesWhenThePeerClosesShort) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) { session.Send("abc"); });
  auto client = ConnectedClient(peer, 2000);
  char bytes[5] = {};
  // Five bytes are asked for and three come. ReadBytes takes nothing until the whole count is
  // buffered, so a failure does not consume the part that arrived.
  EXPECT_NET_RAISES(client->ReadBytes(bytes, 5), ENetConnClosedGracefully,
                    "Connection Closed Gracefully.");
  EXPECT_EQ(client->InBuffer().DataSize(), 3);  // what came stays buffered
}

TEST(NetTCPConnectionReadToStream, UntilCloseStoresEveryByteAndRaisesNothing) {
  // A repeating alphabet, so that lost, doubled or swapped bytes are likely to show in the
  // comparison, which the size alone would miss.
  std::string body;
  for (int i = 0; body.size() < 100000; ++i) {
    body += static_cast<char>('a' + i % 26);
  }
  body.resize(100000);
  TLoopbackPeer peer([&](TLoopbackPeer::TSession& session) { session.Send(body); });
  auto client = ConnectedClient(peer, 2000);
  std::vector<std::int32_t> work;
  // Starts at -1, so that the 0 expected below can only have come from OnWorkBegin.
  std::int32_t begun = -1;
  client->OnWorkBegin = [&](TNetComponent*, TWorkMode, std::int32_t AMax) { begun = AMax; };
  client->OnWork = [&](TNetComponent*, TWorkMode, std::int32_t ACount) { work.push_back(ACount); };
  ASSERT_GT(client->ReceiveMore(), 0);  // bytes left in InBuffer before the stream read
  TMemoryStream stream;
  // With the last argument true the close marks the end of the data, so it is not raised as an
  // error.
  client->ReadToStream(stream, -1, true);
  EXPECT_EQ(stream.Size(), 100000);
  EXPECT_EQ(std::string(stream.Memory(), static_cast<std::size_t>(stream.Size())), body);
  // The total is not known in advance when reading until the close, and it is announced as 0.
  EXPECT_EQ(begun, 0);
  ASSERT_FALSE(work.empty());
  // OnWork reports a running total, so its last value is the full size.
  EXPECT_EQ(work.back(), 100000);  // every byte reported, the ones left buffered included
}

TEST(NetTCPConnectionReadToStream, CountedReads) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    // -1 means that a four-byte length in network order comes before the body; any other value is
    // the count itself.
    std::int32_t count;
    std::string stored;
    // -1 leaves the buffer unchecked.
    std::int32_t leftBuffered;
    bool closedEarly;
  };
  // In the split case the second receive completes the prefix, 00 00 00 03, and already brings
  // "x"; the third brings "yz" and completes the three bytes. With an explicit count of 4,
  // "abcdef" stores "abcd" and leaves two bytes in the buffer.
  const Case cases[] = {
      {"length prefix",
       {std::string("\x00\x00\x00\x05", 4), "hello", "extra"},
       -1,
       "hello",
       -1,
       false},
      {"prefix and body split",
       {std::string("\x00\x00", 2), std::string("\x00\x03", 2) + "x", "yz"},
       -1,
       "xyz",
       0,
       false},
      {"explicit count leaves the rest", {"abcdef"}, 4, "abcd", 2, false},
      {"zero count reads nothing", {"abc"}, 0, "", -1, false},
      // The bytes go to the stream as they arrive: what came before the close is written.
      {"peer closes inside the count", {"abc"}, 10, "abc", 0, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TScriptedConnection sc;
    sc.Handler.Receive(tc.pieces);
    // Queued after the pieces of each case, so a read that wants more than they hold meets a
    // close.
    sc.Handler.Input.push_back(TScriptedIOHandler::Close());
    TStringStream stream;
    if (tc.closedEarly) {
      EXPECT_NET_RAISES(sc.Connection.ReadToStream(stream, tc.count, false),
                        ENetConnClosedGracefully, "Connection Closed Gracefully.");
    } else {
      sc.Connection.ReadToStream(stream, tc.count, false);
    }
    // A pre-sized stream is cut back to what arrived.
    EXPECT_EQ(stream.DataString(), tc.stored);
    if (tc.leftBuffered >= 0) {
      EXPECT_EQ(sc.Connection.InBuffer().DataSize(), tc.leftBuffered);
    }
  }
}

TEST(NetTCPConnectionReadToStream, AHugeAnnouncedCountDoesNotSizeTheStreamUpFront) {
  // Records the sizes asked for; a size the test could not afford is only recorded.
  class TSizeRecordingStream : public TStringStream {
   public:
    std::int64_t Largest = 0;
    void SetSize(std::int64_t NewSize) override {
      Largest = std::max(Largest, NewSize);
      // This cap of 64 MiB lies above the 16 MiB accepted below, so in a passing run each size
      // asked for was really applied. Larger requests are recorded before being skipped and so
      // still fail the check.
      if (NewSize <= (std::int64_t{1} << 26)) {
        TStringStream::SetSize(NewSize);
      }
    }
  };
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) {
    // The prefix announces 2147483647 bytes, the largest signed 32-bit count, and only five
    // follow.
    session.Send(std::string("\x7F\xFF\xFF\xFF", 4) + "hello");  // then the close
  });
  auto client = ConnectedClient(peer, 2000);
  TSizeRecordingStream stream;
  EXPECT_NET_RAISES(client->ReadToStream(stream, -1, false), ENetConnClosedGracefully,
                    "Connection Closed Gracefully.");
  // The stream may grow in steps as bytes arrive, but a peer's announced count must not be able to
  // claim more than 16 MiB by itself.
  EXPECT_LE(stream.Largest, std::int64_t{1} << 24);
  EXPECT_EQ(stream.DataString(), "hello");  // what arrived, and no more
}

TEST(NetTCPConnectionReadLinesUntil, StoresLinesUntilTheDelimiter) {
  struct Case {
    const char* name;
    std::string input;
    std::string delimiter;
    // When set, a line that begins with two dots loses one of them.
    bool dotStuffed;
    std::vector<std::string> lines;
  };
  // With stuffing, "..b" is stored as ".b" and a lone "." ends the block. With an empty delimiter
  // the first blank line ends it, so "body" is not stored. The line ". " has a trailing space and
  // is stored as an ordinary line.
  const Case cases[] = {
      {"dot-stuffed block", "a\r\n..b\r\n.\r\n", ".", true, {"a", ".b"}},
      {"dots kept without stuffing", "..b\r\n.\r\n", ".", false, {"..b"}},
      {"header block ends at the empty line",
       "A: 1\r\nB: 2\r\n\r\nbody",
       "",
       true,
       {"A: 1", "B: 2"}},
      {"delimiter must match exactly", ". \r\nx\r\n.\r\n", ".", false, {". ", "x"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TLoopbackPeer peer([&](TLoopbackPeer::TSession& session) { session.Send(tc.input); });
    auto client = ConnectedClient(peer, 2000);
    TStringList list;
    std::int32_t count = -1;
    client->ReadLinesUntil(&list, count, tc.delimiter, tc.dotStuffed);
    EXPECT_EQ(list.Lines(), tc.lines);
    // The delimiter line is neither stored nor counted.
    EXPECT_EQ(count, static_cast<std::int32_t>(tc.lines.size()));
  }
}

TEST(NetTCPConnectionReadLinesUntil, WritesToAStreamDropsWithoutDestAndRejectsOtherObjects) {
  TLoopbackPeer peer(
      [](TLoopbackPeer::TSession& session) { session.Send("a\nb\n.\nc\n.\nd\n.\n"); });
  auto client = ConnectedClient(peer, 2000);
  int ends = 0;
  client->OnWorkEnd = [&](TNetComponent*, TWorkMode) { ++ends; };
  TStringStream stream;
  client->ReadLinesUntil(&stream);
  // The lines came with a bare LF, but a stream gets CR LF after each one.
  EXPECT_EQ(stream.DataString(), "a\r\nb\r\n");
  std::int32_t count = 0;
  // Without a destination the lines up to the delimiter are still consumed and counted: here just
  // "c".
  client->ReadLinesUntil(nullptr, count);
  EXPECT_EQ(count, 1);
  TObject other;
  EXPECT_NET_RAISES(client->ReadLinesUntil(&other), ENetObjectTypeNotSupported,
                    "Object type not supported.");
  EXPECT_EQ(ends, 3);  // the bracket closes on failure too
}

// ---------------------------------------------------------------------------------------
// Receive filters

TEST(NetTCPConnectionReceive, ASCIIFilterClearsTheHighBit) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) { session.Send("\xC1\xE2z\n"); });
  auto client = ConnectedClient(peer, 2000);
  client->ASCIIFilter = true;
  // Clearing the top bit turns C1 into 41, "A", and E2 into 62, "b"; "z" has the bit clear already
  // and stays as it is.
  EXPECT_EQ(client->ReadLine(), "Abz");
}

TEST(NetTCPConnectionReceive, TheInterceptSeesEachChunkBeforeItIsBuffered) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) { session.Send("hello\n"); });
  auto client = ConnectedClient(peer, 2000);
  TNetConnectionIntercept intercept;
  intercept.OnReceive = [](TNetConnectionIntercept*, TStream& AStream) {
    // Upper-case the chunk and add a line of our own.
    std::string data(static_cast<std::size_t>(AStream.Size()), '\0');
    AStream.ReadBuffer(data.data(), AStream.Size());
    for (char& c : data) {
      // The cast to unsigned char is required: std::toupper is undefined for a negative char
      // value.
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Emptied first, so that the stream holds the replacement alone. What it holds after the
    // callback is what gets buffered.
    AStream.SetSize(0);
    AStream.WriteString(data + "added\n");
  };
  int detached = 0;
  intercept.OnDisconnect = [&](TNetConnectionIntercept*) { ++detached; };
  client->SetIntercept(&intercept);
  EXPECT_EQ(client->ReadLine(), "HELLO");
  // The peer never sent this line, so it shows that an intercept may also make a chunk longer.
  EXPECT_EQ(client->ReadLine(), "added");
  client->DropSocket();
  EXPECT_EQ(detached, 1);
}

// What the peer sends (one receive per piece) and how many bytes each receive asks for: a
// connection that is sent a trickle keeps a small receive block, and one that fills a
// receive asks for RecvBufferSize from then on.
struct ReceiveSizeCase {
  const char* name;
  std::int32_t recvBufferSize;
  std::vector<std::string> pieces;
  // The size asked for at each receive, in order. A piece larger than the size asked for takes
  // several receives and so has several entries.
  std::vector<std::int32_t> asked;
};

TEST(NetTCPConnectionReceive, AsksForFewBytesUntilAReceiveComesBackFull) {
  const std::int32_t first = NetFirstReceiveSize;
  const std::string full(static_cast<std::size_t>(first), 'f');
  // In the bulk case the full first receive raises the size to 32768, and the 40000 bytes then
  // arrive as 32768 and 7232 before "h" comes, which makes four receives. With a RecvBufferSize of
  // 100 that size applies from the start: 150 bytes arrive as 100 and 50, then "t".
  const ReceiveSizeCase cases[] = {
      {"a trickled head", 32768, {"GET / HTTP/1.1\r\nX-a: ", "b", "b"}, {first, first, first}},
      {"bulk after one full receive",
       32768,
       {full, Repeat('g', 40000), "h"},
       {first, 32768, 32768, 32768}},
      {"a short receive after a full one stays in bulk",
       32768,
       {full, "x", "y"},
       {first, 32768, 32768}},
      {"a receive size below the first one", 100, {Repeat('s', 150), "t"}, {100, 100, 100}},
  };
  for (const ReceiveSizeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TScriptedConnection sc;
    sc.Connection.RecvBufferSize = tc.recvBufferSize;
    std::string sent;
    for (const std::string& piece : tc.pieces) {
      sc.Handler.Receive({piece});
      sent += piece;
    }
    // The bound of ten ends the loop even if the input is never used up, and the comparison of
    // sizes then fails.
    for (int i = 0; i < 10 && !sc.Handler.Input.empty(); ++i) {
      EXPECT_GT(sc.Connection.ReceiveMore(true, NetUseReadTimeout, false), 0);
    }
    EXPECT_EQ(sc.Handler.Asked, tc.asked);
    // Changing the receive size must not lose or reorder bytes, so the whole buffer is compared
    // with what was sent.
    EXPECT_EQ(sc.Connection.InBuffer().ExtractText(sc.Connection.InBuffer().DataSize()), sent);
  }
}

TEST(NetTCPConnectionReceive, ReadAllGathersEverythingUntilTheClose) {
  TScriptedConnection sc;
  sc.Handler.Receive({"first ", "second"});
  // ReadAll has no count to stop at, so the script must end in a close, which it takes as the
  // normal end and does not raise.
  sc.Handler.Input.push_back(TScriptedIOHandler::Close());
  EXPECT_EQ(sc.Connection.ReadAll(), "first second");
}

}  // namespace
