#include "net/connection/NetIOHandlerSocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/connection/NetSocks.h"
#include "net/connection/NetTCPConnection.h"
#include "net/sockets/NetStack.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/NetAssert.h"
#include "tests/support/SocketTestSupport.h"

namespace {

// A connection over a socket transport of its own, connected to APeer.
std::unique_ptr<TNetTCPConnection> SocketClient(const TLoopbackPeer& APeer, bool AUseNagle = true) {
  auto connection = std::make_unique<TNetTCPConnection>();
  // Puts a limit on reads, since the default of 0 would wait without end if the peer failed to
  // answer.
  connection->ReadTimeout = 2000;
  auto handler = std::make_unique<TNetIOHandlerSocket>();
  handler->UseNagle = AUseNagle;
  handler->OpenHandler();
  handler->ConnectTo("127.0.0.1", APeer.Port(), "", 0, 0, 0, -1);
  // The handler is handed over already open and connected. From here the connection owns it, and
  // the local pointer is empty.
  connection->SetOwnedIOHandler(std::move(handler));
  return connection;
}

TEST(NetIOHandlerSocket, CarriesAConnectionAndRefusesToMoveBytesOnceClosed) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) {
    EXPECT_EQ(session.ReceiveUntil("\r\n"), "ping\r\n");
    session.Send("pong\r\n");
    // Keeps the peer's end open until the client closes, so the checks on the live connection do
    // not race with a close from the other side.
    session.WaitForClose();
  });
  auto client = SocketClient(peer);
  TNetIOHandlerSocket* handler = client->SocketHandler();
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->AsSocketHandler(), handler);
  EXPECT_TRUE(handler->HandlerConnected());
  EXPECT_GE(handler->SocketDescriptor(), 0);
  EXPECT_EQ(handler->SocketBinding()->RemotePort, peer.Port());

  client->WriteLine("ping");
  EXPECT_EQ(client->ReadLine(), "pong");

  // Closes the transport and not the connection, because CloseConnection would free the owned
  // handler that the checks below still use.
  handler->CloseHandler();
  EXPECT_FALSE(handler->HandlerConnected());
  EXPECT_EQ(handler->SocketDescriptor(), -1);
  char byte = 0;
  // Moving bytes and waiting for them report the same closed socket with different exceptions, so
  // code that catches one type must not count on it for both.
  EXPECT_NET_RAISES(handler->ReceiveInto(&byte, 1), ENetClosedSocket, "Disconnected.");
  EXPECT_NET_RAISES(handler->SendFrom(&byte, 1), ENetClosedSocket, "Disconnected.");
  EXPECT_NET_RAISES(handler->ReadableWithin(10), ENetConnClosedGracefully,
                    "Connection Closed Gracefully.");
  handler->CloseHandler();  // a second close is harmless
  EXPECT_TRUE(peer.Join());
}

// A socket transport that counts its readiness waits.
class TCountingSocketHandler : public TNetIOHandlerSocket {
 public:
  std::atomic<int> Waits{0};
  bool ReadableWithin(std::int32_t Timeout) override {
    ++Waits;
    return TNetIOHandlerSocket::ReadableWithin(Timeout);
  }
};

std::unique_ptr<TNetTCPConnection> CountingClient(const TLoopbackPeer& APeer,
                                                  std::int32_t AReadTimeout,
                                                  TCountingSocketHandler*& VHandler) {
  auto connection = std::make_unique<TNetTCPConnection>();
  connection->ReadTimeout = AReadTimeout;
  auto handler = std::make_unique<TCountingSocketHandler>();
  handler->OpenHandler();
  handler->ConnectTo("127.0.0.1", APeer.Port(), "", 0, 0, 0, -1);
  VHandler = handler.get();
  connection->SetOwnedIOHandler(std::move(handler));
  return connection;
}

// Bytes already there are taken without a readiness wait; right after a send, and when
// nothing is there, the receive waits first, within the time-out as before.
TEST(NetIOHandlerSocket, ReceivesWhatIsThereWithoutAWaitAndWaitsOnlyForWhatIsNot) {
  std::promise<void> sent;
  TLoopbackPeer peer([&](TLoopbackPeer::TSession& session) {
    session.Send("there\n");
    sent.set_value();
    EXPECT_EQ(session.ReceiveUntil("\n"), "ask\r\n");
    session.PauseMs(50);
    session.Send("answer\n");
    session.WaitForClose();
  });
  TCountingSocketHandler* handler = nullptr;
  auto client = CountingClient(peer, 2000, handler);
  ASSERT_EQ(sent.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the bytes cross loopback
  EXPECT_EQ(client->ReadLine(), "there");
  EXPECT_EQ(handler->Waits, 0);

  client->WriteLine("ask");
  EXPECT_EQ(client->ReadLine(), "answer");
  EXPECT_EQ(handler->Waits, 1);

  // Nothing more comes: the receive finds nothing, waits the read time-out and raises.
  client->ReadTimeout = 200;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NET_RAISES(client->ReadLine(), ENetReadTimeout, "Read Timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  EXPECT_EQ(handler->Waits, 2);
  EXPECT_TRUE(client->IsConnected());
  // An explicit time-out returns without raising.
  EXPECT_EQ(client->ReceiveMore(true, 50, false), -1);
}

// A read that found nothing and waits without limit ends when another thread closes the
// connection, whether the close lands before the first receive or during the wait.
TEST(NetIOHandlerSocket, ACloseFromAnotherThreadEndsAReadThatWaits) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) { session.WaitForClose(); });
  TCountingSocketHandler* handler = nullptr;
  auto client = CountingClient(peer, 0, handler);
  std::string outcome;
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
  reader.WaitUntilBlocked();
  client->DropSocket();
  reader.Finish(std::chrono::seconds(5), "ReadLine");
  EXPECT_EQ(outcome, "closed");
}

TEST(NetIOHandlerSocket, UseNagleFalseSwitchesTheNoDelayOptionOn) {
  for (const bool useNagle : {true, false}) {
    SCOPED_TRACE(useNagle ? "Nagle on" : "Nagle off");
    TLoopbackPeer peer([](TLoopbackPeer::TSession& session) { session.WaitForClose(); });
    auto client = SocketClient(peer, useNagle);
    int value = -1;
    socklen_t length = sizeof(value);
    // Asks the system for the option on the live descriptor, so the test sees what was really
    // applied and not just the handler's field.
    ASSERT_EQ(::getsockopt(client->SocketHandler()->SocketDescriptor(), IPPROTO_TCP, TCP_NODELAY,
                           &value, &length),
              0);
    // The senses are opposite: Nagle on means the option reads 0. Nonzero is the test for on, not
    // a particular value.
    EXPECT_EQ(value != 0, !useNagle);
  }
}

// The platform's whole-file send, wrapped to record the calls that reach it.
TNetFileTransmitHook gRealTransmit = nullptr;
// Global because the recorder is a plain function with no object to keep its calls in.
std::vector<TNetSocketDescriptor> gTransmitSockets;

// Passes the call on, so the file really goes out and the peer's bytes can still be compared.
std::int64_t RecordingTransmit(TNetSocketDescriptor ASocket, const std::string& AFileName) {
  gTransmitSockets.push_back(ASocket);
  return gRealTransmit(ASocket, AFileName);
}

class NetIOHandlerSocketFileSend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(FileTransmitHook, nullptr) << "this platform has a whole-file send";
    // The real hook must be saved before the recorder replaces it; in the other order the recorder
    // would call itself without end.
    gRealTransmit = FileTransmitHook;
    gTransmitSockets.clear();
    FileTransmitHook = &RecordingTransmit;
    char path[] = "/tmp/ostrel-filesend-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // In blocks of the default SendBufferSize, 32768 bytes, this takes seven. A block is 8 bytes
    // longer than a whole number of alphabets, so the blocks begin with different letters and a
    // swapped or lost one shows.
    for (int i = 0; i < 200000; ++i) {
      FContent += static_cast<char>('a' + i % 26);
    }
    ASSERT_EQ(::write(fd, FContent.data(), FContent.size()), static_cast<ssize_t>(FContent.size()));
    ::close(fd);
    FPath = path;
  }
  void TearDown() override {
    FileTransmitHook = gRealTransmit;
    ::unlink(FPath.c_str());
  }

  std::string FContent;
  std::string FPath;
};

TEST_F(NetIOHandlerSocketFileSend, SendsTheWholeFileThroughTheSocketInOneCall) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) { session.WaitForClose(); });
  // Declared outside the block because the comparison comes after the client has gone.
  TNetSocketDescriptor socket = -1;
  {
    // The block ends the client's life, which closes the socket and lets the peer's script finish
    // before Join.
    auto client = SocketClient(peer);
    socket = client->SocketHandler()->SocketDescriptor();
    client->WriteText("head:");
    // The result counts the file's bytes alone, without the texts written before and after it.
    EXPECT_EQ(client->WriteFileContents(FPath, true), static_cast<std::int32_t>(FContent.size()));
    client->WriteText(":tail");
  }
  ASSERT_TRUE(peer.Join());
  // One element means one call, made on the connection's own descriptor.
  EXPECT_EQ(gTransmitSockets, std::vector<TNetSocketDescriptor>{socket});
  EXPECT_EQ(peer.Received(), "head:" + FContent + ":tail");
}

TEST_F(NetIOHandlerSocketFileSend, ReadsTheFileItselfWhenTheWholeFileSendMustNotBeUsed) {
  struct Case {
    const char* name;
    bool allowWholeFileSend;
    bool gatherFirst;  // bytes gathered by write buffering go first
  };
  // In the second row the whole-file send is allowed but must be passed over: it writes straight
  // to the socket, so the file would overtake the gathered head.
  const Case cases[] = {
      {"whole-file send not allowed", false, false},
      {"gathered bytes ahead of the file", true, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The record is global and would otherwise carry calls over from the row before.
    gTransmitSockets.clear();
    TLoopbackPeer peer([](TLoopbackPeer::TSession& session) { session.WaitForClose(); });
    {
      auto client = SocketClient(peer);
      if (tc.gatherFirst) {
        client->StartWriteBuffering();
        client->WriteText("head:");
      }
      EXPECT_EQ(client->WriteFileContents(FPath, tc.allowWholeFileSend),
                static_cast<std::int32_t>(FContent.size()));
      if (tc.gatherFirst) {
        // Sends whatever is still gathered while the connection is alive, as the block's end
        // destroys the client.
        client->FinishWriteBuffering();
      }
    }
    ASSERT_TRUE(peer.Join());
    EXPECT_TRUE(gTransmitSockets.empty());
    EXPECT_EQ(peer.Received(), (tc.gatherFirst ? "head:" : "") + FContent);
  }
}

TEST(NetIOHandlerSocketSettings, KeepsAPlacedSettingsComponentAndCopiesAFreeOne) {
  TNetIOHandlerSocket handler;
  // Reading makes a private default object that serves this handler.
  TNetSocksInfo* privateInfo = handler.SocksInfo();
  ASSERT_NE(privateInfo, nullptr);
  EXPECT_EQ(privateInfo->Version, TSocksVersion::svNoSocks);
  EXPECT_EQ(privateInfo->Port, 1080);
  EXPECT_EQ(privateInfo->ServedHandler(), &handler);

  // A settings object without an owner is copied, not kept.
  TNetSocksInfo loose;
  loose.Version = TSocksVersion::svSocks5;
  loose.Host = "proxy";
  loose.Port = 1081;
  handler.SetSocksInfo(&loose);
  // The handler must not point at the loose object, whose lifetime it does not control; the values
  // are carried over instead.
  EXPECT_NE(handler.SocksInfo(), &loose);
  EXPECT_EQ(handler.SocksInfo()->Version, TSocksVersion::svSocks5);
  EXPECT_EQ(handler.SocksInfo()->Host, "proxy");
  EXPECT_EQ(handler.SocksInfo()->Port, 1081);

  // One placed on a window is used as it is, until it is destroyed.
  TComponent window;
  // Having an owner is what makes it count as placed. The test still destroys it itself, ahead of
  // the window.
  auto placed = std::make_unique<TNetSocksInfo>(&window);
  placed->Version = TSocksVersion::svSocks4;
  handler.SetSocksInfo(placed.get());
  EXPECT_EQ(handler.SocksInfo(), placed.get());
  EXPECT_EQ(placed->ServedHandler(), &handler);
  placed.reset();
  // The reference is gone: reading makes a fresh default object.
  EXPECT_EQ(handler.SocksInfo()->Version, TSocksVersion::svNoSocks);

  // Letting go of a placed one clears its back reference; destroying the handler first
  // leaves the settings component usable.
  auto placed2 = std::make_unique<TNetSocksInfo>(&window);
  {
    TNetIOHandlerSocket other;
    other.SetSocksInfo(placed2.get());
    EXPECT_EQ(placed2->ServedHandler(), &other);
    // A second handler takes the same object and then lets go, which must leave it serving none.
    handler.SetSocksInfo(placed2.get());
    handler.SetSocksInfo(nullptr);
    EXPECT_EQ(placed2->ServedHandler(), nullptr);
    // Given back so that the handler is destroyed while still holding it; its destructor has to
    // clear the back reference, or that would dangle.
    other.SetSocksInfo(placed2.get());
  }
  EXPECT_EQ(placed2->ServedHandler(), nullptr);
}

}  // namespace
