/*
 * Checks what a TCP connection puts on the wire, how it divides output into sends, how it parses
 * replies and how it reacts when the transport fails. Two setups carry the tests. A loopback peer
 * on a real socket plays the remote side from a lambda, and what it received is compared after
 * Join. A scripted handler instead records sends and plays back queued input, closes and errors,
 * which makes send boundaries and failures exact. Tests of the second kind queue the outcome
 * first, then call the connection, then look at the handler and at the connection's own state.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/connection/NetRFCReply.h"
#include "net/connection/NetTCPConnection.h"
#include "net/sockets/NetAntiFreezeBase.h"
#include "net/sockets/NetStack.h"
#include "platform/FileStream.h"
#include "platform/SysUtils.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/ScriptedIOHandler.h"

namespace {

using TRecordingIOHandler = TScriptedIOHandler;
using TRecordingConnection = TScriptedConnection;

// Reduces the recorded sends to their lengths, so that a test with a 70000-byte payload compares
// three numbers rather than the text itself.
std::vector<std::size_t> SendSizes(const TRecordingIOHandler& AHandler) {
  std::vector<std::size_t> sizes;
  for (const std::string& send : AHandler.Sends) {
    sizes.push_back(send.size());
  }
  return sizes;
}

// ---------------------------------------------------------------------------------------
// On the wire

TEST(NetTCPConnectionWrite, WritesReachThePeerByteForByte) {
  // The session lasts until the client closes, which is why the client lives in an inner block:
  // leaving it closes the connection and lets Join return. With the client still open at Join, the
  // peer would go on waiting.
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) { session.WaitForClose(); });
  {
    auto client = ConnectedClient(peer, 2000);
    client->WriteLine("abc");
    client->WriteText("");  // nothing
    // True asks for network byte order, so 5 goes out as 00 00 00 05. False sends the integer as
    // it lies in memory.
    client->WriteInt32(5, true);
    client->WriteInt32(0x01020304, false);
    TStringList lines;
    lines.Add("a");
    lines.Add(".");
    lines.Add(".b");
    client->WriteDotStuffedLines(lines);
    TStringStream body("hello");
    client->WriteFromStream(body, true, true, 0);
    // The stream was already read through by the call before, yet "he" is expected, so the first
    // flag makes the write start from the beginning of the stream. The size 2 then limits it,
    // whereas the 0 above meant the whole stream.
    client->WriteFromStream(body, true, false, 2);  // only the first two bytes
  }
  ASSERT_TRUE(peer.Join());
  // Taking the expected bytes from a variable in memory keeps the comparison right on
  // little-endian and big-endian hosts alike.
  std::uint32_t raw = 0x01020304;
  // Strings with zero bytes are built with an explicit length of 4; without it the first zero
  // would end them and the expectation would lose the count.
  const std::string expected = std::string("abc\r\n") +              // WriteLine
                               std::string("\x00\x00\x00\x05", 4) +  // big-endian 5
                               std::string(reinterpret_cast<const char*>(&raw), 4) + "a\r\n" +
                               "..\r\n" + ".b\r\n" + ".\r\n" +                 // dot-stuffed
                               std::string("\x00\x00\x00\x05", 4) + "hello" +  // with count
                               "he";
  EXPECT_EQ(peer.Received(), expected);
}

TEST(NetTCPConnectionWrite, ASendToAPeerThatHasGoneRaisesTheSocketError) {
  // The peer resets only once the client is fully connected (a reset during the connect
  // would fail the connect itself, which is not what this test is about).
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) {
    // Waits for the "!" the client sends once it is connected, which orders the reset after the
    // connect.
    session.Receive(1);
    session.Reset();
  });
  auto client = ConnectedClient(peer, 2000);
  client->WriteText("!");
  // Joining before the loop makes sure the reset has been issued by the time the large writes
  // start.
  ASSERT_TRUE(peer.Join());
  const std::string chunk(65536, 'x');
  // The first sends may still be accepted locally; a bounded number of them must fail, and
  // the process must survive it (no SIGPIPE).
  bool raised = false;
  for (int i = 0; i < 50 && !raised; ++i) {
    try {
      client->WriteText(chunk);
    } catch (const ENetSocketError& e) {
      raised = true;
      EXPECT_EQ(e.ErrorNumber(), WSAECONNRESET);
      EXPECT_STREQ(e.what(), "Socket Error # 10054\r\nConnection reset by peer.");
    }
  }
  EXPECT_TRUE(raised);
  EXPECT_TRUE(client->PeerClosed());  // the socket was dropped
  // After the failed send has dropped the socket, a further write reports a closed connection and
  // does not repeat the socket error.
  EXPECT_NET_RAISES(client->WriteText("y"), ENetConnClosedGracefully,
                    "Connection Closed Gracefully.");
}

// Guards the order in which the connection picks up a send's error: it must be read before the
// anti-freeze step runs, since the step can overwrite the last error.
TEST(NetTCPConnectionWrite, AFailedSendReportsItsOwnErrorWhateverTheWindowDoesMeanwhile) {
  // On the main thread each send is followed by an anti-freeze step, and a window message
  // handled there may make a socket call of its own that fails differently.
  class TFailingWindowAntiFreeze : public TNetAntiFreezeBase {
   public:
    TNetSocketDescriptor Unconnected = NetInvalidSocket;
    // The socket was created but never connected, so shutting it down fails with a different error
    // than the send does. That difference lets the test tell which of the two was reported.
    void PumpMessages() override { SharedStack->ShutdownSocket(Unconnected, NetShutdownBoth); }
  };
  class TBadSocketIOHandler : public TRecordingIOHandler {
   public:
    std::int32_t SendFrom(const void* Buffer, std::int32_t Length) override {
      return SharedStack->SendData(NetInvalidSocket, Buffer, Length, 0);
    }
  };
  TBadSocketIOHandler handler;
  TNetTCPConnection connection;
  connection.SetIOHandler(&handler);
  // Construction registers this object as the current anti-freeze and destruction unregisters it,
  // so its effect ends with the test.
  TFailingWindowAntiFreeze antiFreeze;
  // With this off, AntiFreezeStep pumps messages whatever idle flag it is given. Left on, a step
  // after a wait that was not idle would skip PumpMessages and the test could pass without the
  // competing call.
  antiFreeze.OnlyWhenIdle = false;
  antiFreeze.Unconnected = SharedStack->NewSocketHandle(NetSocketTypeStream, NetProtocolDefault);
  try {
    connection.WriteText("x");
    ADD_FAILURE() << "no exception";
  } catch (const ENetSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), WSAEBADF);  // the send's error, not the window's WSAENOTCONN
  }
  // The anti-freeze only holds the descriptor number and has no code to close it, so the test
  // does.
  SharedStack->CloseSocketHandle(antiFreeze.Unconnected);
}

TEST(NetTCPConnectionWrite, WriteFileContentsSendsTheFileOrRaisesForAMissingOne) {
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char path[] = "/tmp/ostrel-connection-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Larger than one 32768-byte send, so the file has to go out in several pieces.
  const std::string content(70000, 'f');
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);

  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) { session.WaitForClose(); });
  {
    auto client = ConnectedClient(peer, 2000);
    EXPECT_EQ(client->WriteFileContents(path, true), 70000);
    const std::string missing = std::string(path) + ".missing";
    // The peer's bytes are later compared with the content alone, so this also shows that a
    // missing file puts nothing on the wire.
    EXPECT_NET_RAISES(client->WriteFileContents(missing, true), ENetFileNotFound,
                      "File \"" + missing + "\" not found");
  }
  ::unlink(path);
  ASSERT_TRUE(peer.Join());
  EXPECT_EQ(peer.Received(), content);
}

TEST(NetTCPConnectionReply, ReadsSingleAndMultiLineReplies) {
  struct Case {
    const char* name;
    std::string input;
    std::int32_t code;
    std::vector<std::string> text;
    std::string after;  // the next line, to show where the reply ended
  };
  // The text of a line is what follows its first four characters, whether or not they are a code:
  // "free text" loses "free" and leaves " text", and "ok" is too short to leave anything. The code
  // comes from the first line, and one that is not a number, such as "abc", gives 0.
  const Case cases[] = {
      {"single line", "220 ready\r\nnext\r\n", 220, {"ready"}, "next"},
      {"blank lines before it are skipped", "\r\n  \r\n250 ok\r\nnext\r\n", 250, {"ok"}, "next"},
      {"multi-line ends at code and blank",
       "250-first\r\n250 last\r\nnext\r\n",
       250,
       {"first", "last"},
       "next"},
      {"inner lines may differ",
       "250-a\r\nfree text\r\n250-b\r\n250 c\r\nnext\r\n",
       250,
       {"a", " text", "b", "c"},
       "next"},
      {"the stop code ignores case", "abc-x\r\nABC y\r\nnext\r\n", 0, {"x", "y"}, "next"},
      {"a short line ends it too", "250-a\r\nok\r\nnext\r\n", 250, {"a", ""}, "next"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TLoopbackPeer peer([&](TLoopbackPeer::TSession& session) { session.Send(tc.input); });
    auto client = ConnectedClient(peer, 2000);
    // An empty list of expected codes accepts whatever code arrives.
    EXPECT_EQ(client->ReadReply({}), tc.code);
    EXPECT_EQ(client->LastReply().Text().Lines(), tc.text);
    // Reading the next line proves that the reply took exactly its own lines: one too few or too
    // many would return something other than "next".
    EXPECT_EQ(client->ReadLine(), tc.after);
  }
}

TEST(NetTCPConnectionReply, SendCommandChecksTheReplyCode) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) {
    EXPECT_EQ(session.ReceiveUntil("\r\n"), "HELO x\r\n");
    session.Send("250 hi\r\n");
    EXPECT_EQ(session.ReceiveUntil("\r\n"), "DATA\r\n");
    session.Send("554-no\r\n554 never\r\n");
    // Sent without waiting for another command, so it sits behind the 554 reply in the client's
    // input.
    session.Send("421 bye\r\n");
  });
  auto client = ConnectedClient(peer, 2000);
  EXPECT_EQ(client->SendCommand("HELO x", {250, 251}), 250);
  try {
    // 554 is not among the accepted codes, so the call raises. The whole reply has been read by
    // then, and the exception text joins its lines with a line end after each.
    client->SendCommand("DATA", {354});
    ADD_FAILURE() << "no exception";
  } catch (const ENetProtocolReplyError& e) {
    EXPECT_EQ(e.ReplyCode(), 554);
    EXPECT_STREQ(e.what(), "no\r\nnever\r\n");
  }
  // The exception leaves the input at a reply boundary, so the connection stays usable and the
  // next read finds the 421.
  EXPECT_EQ(client->ReadReply({}), 421);
  // The text comes from the last reply read, while the caller chooses the exception class.
  EXPECT_NET_RAISES(client->RaiseReplyError(ExceptionClassOf<ENetConnClosedGracefully>()),
                    ENetConnClosedGracefully, "bye\r\n");
}

// ---------------------------------------------------------------------------------------
// Division into sends

TEST(NetTCPConnectionWriteBuffering, GathersUntilFinishOrTheThreshold) {
  {
    SCOPED_TRACE("no threshold");
    TRecordingConnection rc;
    // A threshold of -1 means no limit: nothing goes out until the buffering is finished.
    rc.Connection.StartWriteBuffering(-1);
    rc.Connection.WriteLine("HTTP/1.1 200 OK");
    rc.Connection.WriteLine("Content-Length: 2");
    rc.Connection.WriteText("\r\nok");
    EXPECT_TRUE(rc.Handler.Sends.empty());
    rc.Connection.FinishWriteBuffering();
    EXPECT_EQ(rc.Handler.Sends,
              std::vector<std::string>{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    EXPECT_EQ(rc.Connection.OutBuffer(), nullptr);
  }
  {
    SCOPED_TRACE("threshold 10");
    TRecordingConnection rc;
    // Four and four bytes make 8, still below 10. The third write brings the total to 12, so the
    // first 10 go out as one send, cutting "cccc" in two, and 2 bytes stay gathered.
    rc.Connection.StartWriteBuffering(10);
    rc.Connection.WriteText("aaaa");
    rc.Connection.WriteText("bbbb");
    EXPECT_TRUE(rc.Handler.Sends.empty());
    rc.Connection.WriteText("cccc");
    EXPECT_EQ(rc.Handler.Sends, std::vector<std::string>{"aaaabbbbcc"});
    EXPECT_EQ(rc.Connection.OutBuffer()->Size(), 2);
    rc.Connection.FinishWriteBuffering();
    EXPECT_EQ(rc.Handler.Sends, (std::vector<std::string>{"aaaabbbbcc", "cc"}));
  }
  {
    SCOPED_TRACE("discard and flush of a part");
    TRecordingConnection rc;
    rc.Connection.StartWriteBuffering();
    rc.Connection.WriteText("dropped");
    rc.Connection.DiscardWrites();
    rc.Connection.WriteText("12345");
    // Takes "123" from the front of the gathered "12345" and leaves "45" for the next flush. By
    // the time buffering finishes the buffer is empty, so finishing adds no send of its own.
    rc.Connection.FlushWrites(3);
    rc.Connection.FlushWrites(9);              // more than gathered: all of it
    rc.Connection.WriteBytes("now", 3, true);  // past the buffer
    rc.Connection.FinishWriteBuffering();
    EXPECT_EQ(rc.Handler.Sends, (std::vector<std::string>{"123", "45", "now"}));
  }
}

TEST(NetTCPConnectionWriteBuffering, AFailedFlushStillEndsBuffering) {
  TRecordingConnection rc;
  rc.Connection.StartWriteBuffering();
  rc.Connection.WriteText("abc");
  rc.Handler.Connected = false;
  EXPECT_NET_RAISES(rc.Connection.FinishWriteBuffering(), ENetConnClosedGracefully,
                    "Connection Closed Gracefully.");
  // The buffer is gone although the flush raised. If it stayed, later writes would be gathered
  // silently into a buffer the caller believes finished.
  EXPECT_EQ(rc.Connection.OutBuffer(), nullptr);
}

TEST(NetTCPConnectionWriteFromStream, SendsChunksOfSendBufferSizeAndReportsWork) {
  TRecordingConnection rc;
  std::vector<std::string> work;
  rc.Connection.OnWorkBegin = [&](TNetComponent*, TWorkMode AMode, std::int32_t AMax) {
    // A begin event with the wrong mode is recorded as "read? ", so it shows up as a mismatch in
    // the final comparison.
    work.push_back((AMode == TWorkMode::wmWrite ? "begin " : "read? ") + std::to_string(AMax));
  };
  rc.Connection.OnWork = [&](TNetComponent*, TWorkMode, std::int32_t ACount) {
    work.push_back(std::to_string(ACount));
  };
  rc.Connection.OnWorkEnd = [&](TNetComponent*, TWorkMode) { work.push_back("end"); };
  TStringStream stream(std::string(70000, 's'));
  rc.Connection.WriteFromStream(stream);
  // 70000 bytes make two full sends of 32768 and a rest of 4464. The work events carry running
  // totals, not the size of the last chunk: 32768, 65536, 70000.
  EXPECT_EQ(SendSizes(rc.Handler), (std::vector<std::size_t>{32768, 32768, 4464}));
  EXPECT_EQ(work, (std::vector<std::string>{"begin 70000", "32768", "65536", "70000", "end"}));
}

TEST(NetTCPConnectionWriteFromStream, PartialSendsAreResumedAndShortStreamsRaise) {
  TRecordingConnection rc;
  // The transport takes at most 3 bytes per call, so 8 bytes need three calls, each starting where
  // the previous one stopped.
  rc.Handler.MaxPerSend = 3;
  rc.Connection.WriteText("abcdefgh");
  EXPECT_EQ(rc.Handler.Sends, (std::vector<std::string>{"abc", "def", "gh"}));

  TStringStream shortStream("xy");
  // Five bytes are asked for and the stream holds two, so the write cannot be completed and
  // raises.
  EXPECT_NET_RAISES(rc.Connection.WriteFromStream(shortStream, true, false, 5), ENetNoDataToRead,
                    "No data to read.");
  // The work level is back at 0 although the write raised, so begin and end stay paired on the
  // error path.
  EXPECT_EQ(rc.Connection.WorkState(TWorkMode::wmWrite).Level, 0);
}

TEST(NetTCPConnectionWrite, TheInterceptFiltersWhatGoesOut) {
  TRecordingConnection rc;
  TNetConnectionIntercept intercept;
  intercept.OnSend = [](TNetConnectionIntercept*, TStream& AStream) {
    // The stream holds the outgoing bytes, and moving to its end makes the "+" follow them rather
    // than overwrite one.
    AStream.Seek(0, TSeekOrigin::soEnd);
    AStream.WriteString("+");
  };
  rc.Connection.SetIntercept(&intercept);
  const char data[] = "abc";
  rc.Connection.WriteBytes(data, 3);
  EXPECT_EQ(rc.Handler.AllSent(), "abc+");
  EXPECT_STREQ(data, "abc");  // the caller's bytes are untouched
}

TEST(NetTCPConnectionWrite, ReplyWritingSkipsAnEmptyReply) {
  TRecordingConnection rc;
  TNetRFCReply reply;
  rc.Connection.WriteReply(reply);
  EXPECT_TRUE(rc.Handler.Sends.empty());
  // The line feed splits the text into two reply lines. All but the last carry a hyphen after the
  // code, and the blank on the last one tells the reader that the reply ends there.
  reply.SetCodeAndText(250, "first\nlast");
  rc.Connection.WriteReply(reply);
  EXPECT_EQ(rc.Handler.AllSent(), "250-first\r\n250 last\r\n");
}

// ---------------------------------------------------------------------------------------
// Sends that move nothing, and failed receives the connection treats as a drop

TEST(NetTCPConnectionWrite, ASendThatMovesNothingIsThePeersClose) {
  {
    SCOPED_TRACE("nothing buffered for reading");
    TScriptedConnection sc;
    std::vector<std::string> statuses;
    int disconnected = 0;
    sc.Connection.OnStatus = [&](TNetComponent*, TNetStatus, const std::string& AText) {
      statuses.push_back(AText);
    };
    sc.Connection.OnDisconnected = [&](TNetBaseComponent*) { ++disconnected; };
    // Scripts the next send as one that moves no bytes, which the connection takes as the peer
    // having closed.
    sc.Handler.SendResults.push_back(TScriptedIOHandler::Close());
    EXPECT_NET_RAISES(sc.Connection.WriteText("abc"), ENetConnClosedGracefully,
                      "Connection Closed Gracefully.");
    EXPECT_TRUE(sc.Connection.PeerClosed());
    EXPECT_FALSE(sc.Handler.Connected);  // dropped once
    EXPECT_EQ(statuses, std::vector<std::string>{"Disconnected."});
    EXPECT_EQ(disconnected, 1);
  }
  {
    SCOPED_TRACE("bytes still buffered for reading");
    TScriptedConnection sc;
    sc.Handler.Receive({"unread"});
    // Moves the 6 bytes into the connection's input buffer before the send fails; that buffered
    // input is what changes the outcome below.
    ASSERT_EQ(sc.Connection.ReceiveMore(), 6);
    sc.Handler.SendResults.push_back(TScriptedIOHandler::Close());
    // The close is not raised while input is left, so the next send meets the dropped
    // transport.
    EXPECT_NET_RAISES(sc.Connection.WriteText("abc"), ENetClosedSocket, "Disconnected.");
    EXPECT_TRUE(sc.Connection.PeerClosed());
    // Input received before the close can still be read after it.
    EXPECT_EQ(sc.Connection.TakeAvailable(), "unread");
  }
}

// For these two errors the connection drops the transport in any case, but raises only when there
// is no buffered input. With "abc" waiting, the receive returns 0 so that the reader can take
// those bytes first.
TEST(NetTCPConnectionReceive, ShutDownOrAbortedReceivesAreDroppedAndRaisedOnlyWithNothingBuffered) {
  struct Case {
    const char* name;
    std::string buffered;  // received before the failing receive
    std::int32_t error;
    bool raised;  // the error comes out of ReceiveMore
  };
  const Case cases[] = {
      {"shut down, nothing buffered", "", WSAESHUTDOWN, true},
      {"aborted, nothing buffered", "", WSAECONNABORTED, true},
      {"shut down, bytes buffered", "abc", WSAESHUTDOWN, false},
      {"aborted, bytes buffered", "abc", WSAECONNABORTED, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TScriptedConnection sc;
    if (!tc.buffered.empty()) {
      sc.Handler.Receive({tc.buffered});
      ASSERT_EQ(sc.Connection.ReceiveMore(), static_cast<std::int32_t>(tc.buffered.size()));
    }
    sc.Handler.Input.push_back(TScriptedIOHandler::Failure(tc.error));
    if (tc.raised) {
      try {
        sc.Connection.ReceiveMore();
        ADD_FAILURE() << "no exception";
      } catch (const ENetSocketError& e) {
        EXPECT_EQ(e.ErrorNumber(), tc.error);
        EXPECT_EQ(std::string(e.what()), SharedStack->ErrorText(tc.error));
      }
    } else {
      EXPECT_EQ(sc.Connection.ReceiveMore(), 0);
      EXPECT_EQ(sc.Connection.TakeAvailable(), tc.buffered);  // kept for the reader
    }
    EXPECT_FALSE(sc.Handler.Connected);  // dropped in every case
    EXPECT_TRUE(sc.Connection.PeerClosed());
  }
  {
    SCOPED_TRACE("any other error raises at once, bytes buffered or not");
    TScriptedConnection sc;
    sc.Handler.Receive({"abc"});
    ASSERT_EQ(sc.Connection.ReceiveMore(), 3);
    // A reset is not in the group treated as a drop: it raises even with 3 bytes still buffered.
    sc.Handler.Input.push_back(TScriptedIOHandler::Failure(WSAECONNRESET));
    EXPECT_NET_RAISES(sc.Connection.ReceiveMore(), ENetSocketError,
                      "Socket Error # 10054\r\nConnection reset by peer.");
  }
}

TEST(NetTCPConnectionReceive, BytesReceivedDoNotWipeACloseFromAnotherThread) {
  TScriptedConnection sc;
  sc.Handler.Receive({"late bytes"});
  // The close lands while the receive is under way, as a close from another thread may.
  sc.Handler.DuringReceive = [&] {
    sc.Handler.DuringReceive = nullptr;
    sc.Connection.DropSocket();
  };
  // The result is the 10 bytes of "late bytes": data that arrived is delivered even though the
  // socket was dropped during the receive. Storing it must not reset the closed state, or the
  // connection would look open again.
  EXPECT_EQ(sc.Connection.ReceiveMore(false, NetUseReadTimeout, true), 10);
  EXPECT_TRUE(sc.Connection.PeerClosed());  // the close stays noticed
  EXPECT_FALSE(sc.Connection.IsConnected());
  EXPECT_EQ(sc.Connection.TakeAvailable(), "late bytes");
}

TEST(NetTCPConnectionWriteFromStream, AFileReadErrorIsRaisedAsItselfNotAsMissingData) {
  TScriptedConnection sc;
  // Readable only at addresses the process has mapped: a read at offset 0 fails.
  TReadFileStream file("/proc/self/mem");
  // The read fails before there is anything to send, so the file's own error must come through
  // rather than the "No data to read." a short stream gives.
  EXPECT_NET_RAISES(sc.Connection.WriteFromStream(file, true, false, 10), EStreamError,
                    "Cannot read file \"/proc/self/mem\". " + SysErrorMessage(EIO));
  EXPECT_TRUE(sc.Handler.Sends.empty());
  EXPECT_EQ(sc.Connection.WorkState(TWorkMode::wmWrite).Level, 0);
}

TEST(NetTCPConnection, IOHandlerReferencesFollowTheHandlersLife) {
  TNetTCPConnection connection;
  {
    TRecordingIOHandler handler;
    // Set by plain pointer, the handler is only referenced: the connection does not own it and
    // must forget it when it is destroyed.
    connection.SetIOHandler(&handler);
    EXPECT_EQ(connection.IOHandler(), &handler);
    EXPECT_FALSE(connection.OwnsIOHandler());
    EXPECT_EQ(connection.SocketHandler(), nullptr);  // not the socket transport
  }
  EXPECT_EQ(connection.IOHandler(), nullptr);  // its destruction cleared the reference

  auto owned = std::make_unique<TRecordingIOHandler>();
  // Kept because the move empties the unique_ptr, and the test needs the address to set the same
  // handler again.
  TRecordingIOHandler* raw = owned.get();
  connection.SetOwnedIOHandler(std::move(owned));
  // Setting the handler already owned must neither free it nor give up ownership; freeing it first
  // would leave the connection with a dangling pointer.
  connection.SetIOHandler(raw);  // the same one again keeps it
  EXPECT_TRUE(connection.OwnsIOHandler());
  TRecordingIOHandler other;
  // From here on the raw pointer is dangling and must not be used. The new handler is declared
  // after the connection, so it is destroyed first and clears the reference while the connection
  // still exists.
  connection.SetIOHandler(&other);  // another one frees the owned one
  EXPECT_FALSE(connection.OwnsIOHandler());
  EXPECT_EQ(connection.IOHandler(), &other);
}

TEST(NetTCPConnection, ReadsWithoutATransportRaiseNotConnected) {
  TNetTCPConnection connection;
  EXPECT_FALSE(connection.IsConnected());
  EXPECT_NET_RAISES(connection.ReadLine(), ENetNotConnected, "Not Connected");
  // With false as its first argument, ReceiveMore answers a missing transport with 0, where
  // ReadLine raises. Taking the available input then gives an empty string, not an error.
  EXPECT_EQ(connection.ReceiveMore(false, -1, true), 0);
  EXPECT_EQ(connection.TakeAvailable(), "");
}

}  // namespace
