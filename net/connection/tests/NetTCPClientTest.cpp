/*
 * Runs a TCP client against loopback sockets and checks what connecting, closing, refusal,
 * time-outs and failed lookups do to its transport, events, status texts and exceptions. The usual
 * order is to create the peer or special port first, aim a client from ClientFor at its port,
 * connect, close, and then join the peer. The connect tests also compare thread and descriptor
 * counts, so the baseline has to be taken after the peer object exists and before the connect.
 * Passing a time-out moves the connect to its own thread, as an anti-freeze does on the main
 * thread, so failures are checked along both routes.
 */
#include "net/connection/NetTCPClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/connection/tests/ClientTestSupport.h"
#include "net/sockets/NetAntiFreezeBase.h"
#include "net/sockets/NetStack.h"
#include "platform/Threads.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/NetAssert.h"
#include "tests/support/SocketTestSupport.h"

namespace {

using TClock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so 299.9 ms gives 299. The steady clock keeps a change of the
// system time out of the result.
std::int64_t MsSince(TClock::time_point AStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - AStart).count();
}

// Returns the client unconnected, so that a test can still set events, the binding or another port
// before OpenConnection.
std::unique_ptr<TNetTCPClient> ClientFor(std::int32_t APort,
                                         const std::string& AHost = "127.0.0.1") {
  auto client = std::make_unique<TNetTCPClient>();
  client->SetHost(AHost);
  client->SetPort(APort);
  client->ReadTimeout = 2000;  // a test that goes wrong fails instead of hanging
  return client;
}

TEST(NetTCPClient, MakesItsOwnTransportForEachConnectionAndFreesItOnClose) {
  TLineServer server;
  auto client = ClientFor(server.Port());
  int connected = 0;
  client->OnConnected = [&](TNetBaseComponent* /*Sender*/) { ++connected; };
  EXPECT_EQ(client->IOHandler(), nullptr);

  // The second round shows that a closed client can be opened again and gets a transport anew.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    client->OpenConnection();
    ASSERT_NE(client->SocketHandler(), nullptr);
    EXPECT_TRUE(client->OwnsIOHandler());
    EXPECT_TRUE(client->IsConnected());
    client->WriteLine("hi");
    EXPECT_EQ(client->ReadLine(), "echo:hi");
    client->CloseConnection();
    EXPECT_EQ(client->IOHandler(), nullptr);
  }
  EXPECT_EQ(connected, 2);
}

TEST(NetTCPClient, ASecondConnectWhileConnectedRaisesAndLeavesTheConnectionUp) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) {
    // WriteLine ends its line with CR LF. Receiving this text on the first session proves that the
    // refused second connect did not replace or disturb the connection.
    EXPECT_EQ(session.ReceiveUntil("\n"), "still here\r\n");
    session.WaitForClose();
  });
  auto client = ClientFor(peer.Port());
  client->OpenConnection();
  EXPECT_NET_RAISES(client->OpenConnection(), ENetAlreadyConnected, "Already connected.");
  EXPECT_TRUE(client->IsConnected());
  client->WriteLine("still here");
  client->CloseConnection();
  // Join has to follow CloseConnection: the peer's script waits for the client to close and would
  // not end before that.
  EXPECT_TRUE(peer.Join());
}

TEST(NetTCPClient, UsesTheBoundAddressAndPortRange) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) { session.WaitForClose(); });
  // A port range of one free port, found by binding and letting it go.
  std::int32_t freePort = 0;
  {
    // The inner block destroys the probe and so releases its port before the client binds to it.
    TLoopbackSocket probe;
    freePort = probe.Port();
  }
  auto client = ClientFor(peer.Port());
  client->BoundIP = "127.0.0.1";
  // Equal low and high bounds leave one possible port, so the check of the bound port below can be
  // exact.
  client->BoundPortLow = freePort;
  client->BoundPortHigh = freePort;
  client->OpenConnection();
  EXPECT_EQ(client->SocketHandler()->SocketBinding()->IP, "127.0.0.1");
  EXPECT_EQ(client->SocketHandler()->SocketBinding()->Port, freePort);
  client->CloseConnection();
  EXPECT_TRUE(peer.Join());
}

TEST(NetTCPClient, ReportsResolvingOnlyForANameAndConnectingToTheAddress) {
  struct Case {
    const char* host;
    std::vector<std::string> statuses;
  };
  // An address literal goes straight to connecting. A name gets a resolving text first, in the
  // letter case it was given, and the connecting text then shows the address found.
  const Case cases[] = {
      {"127.0.0.1", {"Connecting to 127.0.0.1.", "Connected."}},
      {"LOCALHOST", {"Resolving hostname LOCALHOST.", "Connecting to 127.0.0.1.", "Connected."}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.host);
    TLoopbackPeer peer([](TLoopbackPeer::TSession& session) { session.WaitForClose(); });
    auto client = ClientFor(peer.Port(), tc.host);
    std::vector<std::string> seen;
    // Set before OpenConnection because the texts are reported while it runs.
    client->OnStatus = [&](TNetComponent* /*Sender*/, TNetStatus /*Status*/,
                           const std::string& AText) { seen.push_back(AText); };
    client->OpenConnection();
    EXPECT_EQ(seen, tc.statuses);
    client->CloseConnection();
    EXPECT_TRUE(peer.Join());
  }
}

TEST(NetTCPClient, ConnectAndReadAllReturnsEverythingAndCloses) {
  TLoopbackPeer peer([](TLoopbackPeer::TSession& session) {
    // The script ends after these two sends, and the close that follows is what ends the client's
    // read.
    session.SendPieces({"first part, ", "second part"});
  });
  auto client = ClientFor(peer.Port());
  EXPECT_EQ(client->ConnectAndReadAll(), "first part, second part");
  EXPECT_EQ(client->IOHandler(), nullptr);
  EXPECT_TRUE(peer.Join());
}

// A refused connect: raised by the socket layer without a time-out, and by the connect
// thread with one (long before the time-out). Either way the client can connect again.
TEST(NetTCPClientConnect, ARefusedConnectRaisesTheRefusalAtOnce) {
  TRefusingPort refusing;
  // Counted while the refusing port is already held, so its own descriptors are in both counts.
  const int descriptors = OpenDescriptorCount();
  auto client = ClientFor(refusing.Port());
  EXPECT_NET_RAISES(client->OpenConnection(-1), ENetSocketError,
                    "Socket Error # 10061\r\nConnection refused.");
  const auto start = TClock::now();
  EXPECT_NET_RAISES(client->OpenConnection(1000), ENetConnectException,
                    "Socket Error # 10061\r\nConnection refused.");
  // Half of the 1000 ms time-out: a connect that waited it out would fail here.
  EXPECT_LT(MsSince(start), 500);
  // The transport outlives the failed connect, unconnected. CloseConnection is what frees it, so
  // the descriptors are counted after that call.
  EXPECT_FALSE(client->IOHandler()->HandlerConnected());
  client->CloseConnection();
  EXPECT_EQ(OpenDescriptorCount(), descriptors);

  TLineServer server;
  client->SetPort(server.Port());
  client->OpenConnection(1000);  // the connect thread's connect succeeds
  client->WriteLine("again");
  EXPECT_EQ(client->ReadLine(), "echo:again");
  client->CloseConnection();
}

TEST(NetTCPClientConnect, APeerThatNeverAnswersTimesOutLeavingNoThreadOrDescriptor) {
  TFullListener silent;
  auto client = ClientFor(silent.Port());
  const int descriptors = OpenDescriptorCount();
  const int threads = ThreadCount();
  const auto start = TClock::now();
  EXPECT_NET_RAISES(client->OpenConnection(300), ENetConnectTimeout, "Connect timed out.");
  const std::int64_t elapsed = MsSince(start);
  // Ten milliseconds under the time-out allow for rounding and timer steps. The upper bound is
  // loose, for a busy machine.
  EXPECT_GE(elapsed, 290);
  EXPECT_LT(elapsed, 1500);
  EXPECT_FALSE(client->IOHandler()->HandlerConnected());
  // Checked before CloseConnection: the connect thread must be gone by the time the exception
  // reaches the caller.
  EXPECT_EQ(ThreadCount(), threads);
  client->CloseConnection();
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

// An anti-freeze that counts its steps and runs a callback at each (the window's pump).
class TCountingAntiFreeze : public TNetAntiFreezeBase {
 public:
  int Pumps = 0;
  std::function<void()> OnPump;
  // Counts before calling, so OnPump sees 1 at the first pump. The test for an empty OnPump is
  // needed because calling an empty std::function throws.
  void PumpMessages() override {
    ++Pumps;
    if (OnPump) {
      OnPump();
    }
  }
};

// The tests run on the process's main thread, where an anti-freeze acts: a connect there
// runs on the connect thread while the window's messages are pumped, with a time-out given
// or not.
TEST(NetTCPClientConnect, OnTheMainThreadTheConnectThreadRunsWhileTheWindowIsPumped) {
  ASSERT_EQ(CurrentThreadID(), MainThreadID());
  TFullListener silent;
  TCountingAntiFreeze antiFreeze;
  antiFreeze.IdleTimeOut = 40;
  auto client = ClientFor(silent.Port());
  const int threads = ThreadCount();
  int threadsWhilePumping = 0;
  antiFreeze.OnPump = [&] { threadsWhilePumping = ThreadCount(); };
  {
    SCOPED_TRACE("a time-out of 400 ms, pumped every 40 ms");
    EXPECT_NET_RAISES(client->OpenConnection(400), ENetConnectTimeout, "Connect timed out.");
    // 400 ms at one pump every 40 ms gives about ten. Five is enough to pass on a slow machine.
    EXPECT_GE(antiFreeze.Pumps, 5);
    // The one extra thread seen from inside a pump is the connect thread.
    EXPECT_EQ(threadsWhilePumping, threads + 1);
    EXPECT_EQ(ThreadCount(), threads);
  }
  {
    SCOPED_TRACE("no time-out: the window closes the connection while it waits");
    antiFreeze.Pumps = 0;
    antiFreeze.OnPump = [&] {
      // Comparing for equality drops the socket at one pump only, the third, about 120 ms into the
      // wait. The count was set back to 0 above for this.
      if (antiFreeze.Pumps == 3) {
        client->DropSocket();
      }
    };
    const auto start = TClock::now();
    // With -1 no time-out can end the wait, so the error has to come from the drop made inside the
    // pump.
    EXPECT_NET_RAISES(client->OpenConnection(-1), ENetConnectException,
                      "Socket Error # 10054\r\nConnection reset by peer.");
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(ThreadCount(), threads);
  }
  client->CloseConnection();
}

TEST(NetTCPClientConnect, AnUnknownHostRaisesHostNotFoundLeavingNoThreadOrDescriptor) {
  TStackScope unknownHosts(std::make_unique<TUnknownHostsStack>());
  // Both routes raise ENetSocketError here, unlike a refused connect, whose exception type depends
  // on whether a time-out was given.
  for (const std::int32_t timeout : {-1, 1000}) {
    SCOPED_TRACE(timeout);
    auto client = ClientFor(80, "no-such-host.invalid");
    const int descriptors = OpenDescriptorCount();
    const int threads = ThreadCount();
    EXPECT_NET_RAISES(client->OpenConnection(timeout), ENetSocketError,
                      "Socket Error # 11001\r\nHost not found.");
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    client->CloseConnection();
  }
  // Two entries for two rounds: a failed lookup is not repeated within one connect.
  EXPECT_EQ(unknownHosts.Stack<TUnknownHostsStack>().LookedUp(),
            (std::vector<std::string>{"no-such-host.invalid", "no-such-host.invalid"}));
}

TEST(NetTCPClientConnect, ManyConnectionsInARowLeaveNoDescriptorBehind) {
  TLineServer server;
  auto client = ClientFor(server.Port());
  const int descriptors = OpenDescriptorCount();
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    client->OpenConnection(i % 2 == 0 ? -1 : 2000);  // with and without the connect thread
    client->WriteLine("line " + std::to_string(i));
    // An assertion that stops the test, so a broken connection does not report up to 300 failures.
    ASSERT_EQ(client->ReadLine(), "echo:line " + std::to_string(i));
    client->CloseConnection();
  }
  // The server closes its end after answering: wait for its last close before counting.
  for (int i = 0; i < 200 && server.Served() < kRounds; ++i) {
    // Waits at most 200 times 10 ms, about two seconds, so a server that falls short fails the
    // check below instead of hanging the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.Served(), kRounds);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

}  // namespace
