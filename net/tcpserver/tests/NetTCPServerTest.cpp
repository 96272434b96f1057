#include "net/tcpserver/NetTCPServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/connection/NetTCPClient.h"
#include "net/tcpserver/NetThreadMgrDefault.h"
#include "net/tcpserver/tests/ServerTestClient.h"
#include "platform/SysUtils.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/NetAssert.h"
#include "util/NetGlobal.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server on a port of the system's choice on all local addresses; the tests reach it on
// 127.0.0.1.
std::unique_ptr<TNetTCPServer> NewServer() {
  auto server = std::make_unique<TNetTCPServer>();
  server->SetDefaultPort(0);
  // Bursts of connects from several client threads would overflow a queue of 15, and a
  // dropped handshake is retried only after a second.
  server->ListenQueue = 256;
  return server;
}

std::int32_t PortOf(TNetTCPServer& AServer) {
  return AServer.Bindings().BindingAt(0)->Port;
}

// Runs AClients client threads at once, each with AConnectionsEach connections open at the
// same time, and calls ASession(client, thread index, connection index) on each; returns
// the number of sessions that returned false.
int RunConcurrentClients(std::int32_t APort, int AClients, int AConnectionsEach,
                         const std::function<bool(TRawLoopbackClient&, int, int)>& AGreet,
                         const std::function<bool(TRawLoopbackClient&, int, int, int)>& ARequest,
                         int ARounds) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(AClients));
  for (int t = 0; t < AClients; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<TRawLoopbackClient>> connections;
      for (int c = 0; c < AConnectionsEach; ++c) {
        connections.push_back(std::make_unique<TRawLoopbackClient>(APort));
        if (!connections.back()->Connected() || !AGreet(*connections.back(), t, c)) {
          ++failures;
        }
      }
      // Every connection of this thread is open now; each gets several requests in turn.
      for (int r = 0; r < ARounds; ++r) {
        for (int c = 0; c < AConnectionsEach; ++c) {
          if (!ARequest(*connections[static_cast<std::size_t>(c)], t, c, r)) {
            ++failures;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  return failures;
}

// Stops a server at the end of a test, whatever happened.
struct TStopGuard {
  TNetTCPServer& Server;
  ~TStopGuard() {
    try {
      Server.TerminateWaitTime = 5000;
      Server.SetActive(false);
    } catch (...) {
    }
  }
};

// ---------------------------------------------------------------------------------------

TEST(TNetTCPServer, CommandTableServesManyConcurrentClients) {
  auto server = NewServer();
  server->Greeting().SetCodeAndText(220, "ready");
  server->ReplyUnknownCommand().SetCodeAndText(500, "unknown");
  TNetCommandHandler* echo = server->CommandHandlers().Add();
  echo->Command = "ECHO";
  echo->ReplyNormal().SetCodeAndText(200, "");
  echo->OnCommand = [](TNetCommand& ACommand) {
    ACommand.CommandReply.SetCodeAndText(200, ACommand.ArgumentText);
  };
  TNetCommandHandler* list = server->CommandHandlers().Add();
  list->Command = "LIST";
  list->ReplyNormal().SetCodeAndText(211, "list follows");
  list->Response.Add("a");
  list->Response.Add(".");
  TNetCommandHandler* quit = server->CommandHandlers().Add();
  quit->Command = "QUIT";
  quit->Disconnect = true;
  quit->ReplyNormal().SetCodeAndText(221, "bye");
  std::atomic<int> before{0};
  std::atomic<int> after{0};
  server->OnBeforeCommandHandler = [&](TNetTCPServer*, const std::string&, TNetPeerThread*) {
    ++before;
  };
  server->OnAfterCommandHandler = [&](TNetTCPServer*, TNetPeerThread*) { ++after; };
  server->SetActive(true);
  TStopGuard guard{*server};
  const std::int32_t port = PortOf(*server);

  const int failures = RunConcurrentClients(
      port, 8, 25,
      [](TRawLoopbackClient& AClient, int, int) { return AClient.ReadLine() == "220 ready"; },
      [](TRawLoopbackClient& AClient, int t, int c, int r) {
        const std::string text =
            std::to_string(t) + "-" + std::to_string(c) + "-" + std::to_string(r);
        return AClient.Send("echo " + text + "\r\n") && AClient.ReadLine() == "200 " + text;
      },
      3);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(before, 600);
  // The after-hook runs once the reply is on the wire, so the last ones may still be due.
  EXPECT_TRUE(Eventually([&] { return after == 600; })) << after;

  TRawLoopbackClient client(port);
  EXPECT_EQ(client.ReadLine(), "220 ready");
  client.Send("LIST\r\nNOPE x\r\nQUIT\r\n");
  EXPECT_EQ(client.ReadLine(), "211 list follows");
  EXPECT_EQ(client.ReadLine(), "a");
  EXPECT_EQ(client.ReadLine(), "..");
  EXPECT_EQ(client.ReadLine(), ".");
  EXPECT_EQ(client.ReadLine(), "500 unknown");
  EXPECT_EQ(client.ReadLine(), "221 bye");
  EXPECT_TRUE(client.ServerClosed());
}

TEST(TNetTCPServer, OnExecuteServesManyConcurrentClients) {
  auto server = NewServer();
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  server->OnConnect = [&](TNetPeerThread*) { ++connects; };
  server->OnDisconnect = [&](TNetPeerThread*) { ++disconnects; };
  server->OnExecute = [](TNetPeerThread* AThread) {
    TNetTCPConnection* connection = AThread->AcceptedConnection();
    const std::string line = connection->ReadLine();
    if (line == "bye") {
      connection->CloseConnection();
    } else if (!line.empty()) {
      connection->WriteLine("you said " + line);
    }
  };
  server->SetActive(true);
  TStopGuard guard{*server};
  const int failures = RunConcurrentClients(
      PortOf(*server), 8, 25, [](TRawLoopbackClient&, int, int) { return true; },
      [](TRawLoopbackClient& AClient, int t, int c, int r) {
        const std::string text =
            std::to_string(t) + "/" + std::to_string(c) + "/" + std::to_string(r);
        return AClient.Send(text + "\n") && AClient.ReadLine() == "you said " + text;
      },
      3);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(connects, 200);
  // The clients have gone: every peer notices and ends.
  EXPECT_TRUE(Eventually([&] { return disconnects == 200; }));
  EXPECT_TRUE(Eventually([&] { return server->PeerThreads().Count() == 0; }));
}

TEST(TNetTCPServer, DeactivationDropsOpenAndHalfLineConnectionsAndLeavesNothingBehind) {
  auto server = NewServer();
  server->TerminateWaitTime = 1000;
  TNetCommandHandler* echo = server->CommandHandlers().Add();
  echo->Command = "ECHO";
  echo->ReplyNormal().SetCodeAndText(200, "ok");
  std::atomic<int> disconnects{0};
  server->OnDisconnect = [&](TNetPeerThread*) { ++disconnects; };
  const int descriptors = OpenDescriptorCount();
  const int threads = ThreadCount();

  server->SetActive(true);
  std::vector<std::unique_ptr<TRawLoopbackClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<TRawLoopbackClient>(PortOf(*server)));
    ASSERT_TRUE(clients.back()->Connected());
  }
  clients[0]->Send("ECHO\r\n");
  EXPECT_EQ(clients[0]->ReadLine(), "200 ok");
  for (int i = 1; i < 4; ++i) {
    clients[static_cast<std::size_t>(i)]->Send("ECH");  // half a line
  }
  ASSERT_TRUE(Eventually([&] { return server->PeerThreads().Count() == 8; }));
  EXPECT_GT(ThreadCount(), threads + 8);

  const auto start = Clock::now();
  server->SetActive(false);
  const long took = ElapsedMs(start);
  EXPECT_GE(took, 250);
  EXPECT_LE(took, 1000 + 400);
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(server->PeerThreads().Count(), 0u);
  EXPECT_EQ(server->Listeners(), nullptr);
  EXPECT_EQ(disconnects, 8);
  EXPECT_EQ(ThreadCount(), threads);
  for (auto& client : clients) {
    EXPECT_TRUE(client->ServerClosed());
  }
  clients.clear();
  EXPECT_EQ(OpenDescriptorCount(), descriptors);

  // And it starts again.
  server->SetActive(true);
  TRawLoopbackClient again(PortOf(*server));
  again.Send("ECHO\r\n");
  EXPECT_EQ(again.ReadLine(), "200 ok");
  again.Close();
  server->SetActive(false);
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST(TNetTCPServer, ListenerStopsWithinItsAcceptWait) {
  auto server = NewServer();
  server->SetActive(true);
  server->SetActive(true);  // a second activation starts nothing more
  ASSERT_NE(server->Listeners(), nullptr);
  EXPECT_EQ(server->Listeners()->Count(), 1u);
  const auto start = Clock::now();
  server->SetActive(false);
  const long took = ElapsedMs(start);
  // One 250 ms pause for the (absent) peers, plus at most one 100 ms accept wait.
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 250 + 100 + 150);
  server->SetActive(false);  // inactive already: nothing happens
  EXPECT_FALSE(server->Active());
}

TEST(TNetTCPServer, DeactivationBelowOnePauseTimesOutAndStaysActive) {
  auto server = NewServer();
  server->TerminateWaitTime = 100;
  server->SetActive(true);
  EXPECT_NET_RAISES(server->SetActive(false), ENetTerminateThreadTimeout,
                    "Terminate Thread Timeout");
  EXPECT_TRUE(server->Active());
  EXPECT_EQ(server->Listeners(), nullptr);
  server->TerminateWaitTime = 500;
  server->SetActive(false);
  EXPECT_FALSE(server->Active());
}

TEST(TNetTCPServer, PortInUseFailsActivationAndLeavesTheServerReusable) {
  const int descriptors = OpenDescriptorCount();
  const int threads = ThreadCount();
  TLoopbackSocket busy(1);  // a port in use
  auto server = std::make_unique<TNetTCPServer>();
  server->OnExecute = [](TNetPeerThread* AThread) {
    AThread->AcceptedConnection()->WriteLine("hi");
    AThread->AcceptedConnection()->CloseConnection();
  };
  server->SetDefaultPort(busy.Port());
  EXPECT_NET_RAISES(server->SetActive(true), ENetCouldNotBindSocket,
                    "Could not bind socket. Address and port are already in use.");
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(server->Listeners(), nullptr);
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(OpenDescriptorCount(), descriptors + 1);  // the busy port's own socket

  // The binding that activation made follows DefaultPort: another port works now.
  server->SetDefaultPort(0);
  server->SetActive(true);
  ASSERT_TRUE(server->Active());
  EXPECT_EQ(server->Bindings().Count(), 1);
  const std::int32_t port = PortOf(*server);
  EXPECT_NE(port, busy.Port());
  {
    TRawLoopbackClient client(port);
    EXPECT_EQ(client.ReadLine(), "hi");
  }
  server->SetActive(false);
  EXPECT_EQ(OpenDescriptorCount(), descriptors + 1);

  // A binding that the caller added keeps its port.
  auto other = std::make_unique<TNetTCPServer>();
  other->Bindings().AddBinding()->Port = busy.Port();
  other->SetDefaultPort(0);
  EXPECT_NET_RAISES(other->SetActive(true), ENetCouldNotBindSocket,
                    "Could not bind socket. Address and port are already in use.");
  EXPECT_EQ(other->Bindings().BindingAt(0)->Port, busy.Port());
  EXPECT_FALSE(other->Active());
}

TEST(TNetTCPServer, AChangedDefaultPortMovesTheServersOwnBindingAtTheNextActivation) {
  std::int32_t firstPort = 0;
  std::int32_t secondPort = 0;
  {
    TLoopbackSocket a(1);  // two ports in use
    TLoopbackSocket b(1);
    firstPort = a.Port();
    secondPort = b.Port();
  }  // both free again
  auto server = std::make_unique<TNetTCPServer>();
  server->OnExecute = [](TNetPeerThread* AThread) {
    AThread->AcceptedConnection()->CloseConnection();
  };
  server->SetDefaultPort(firstPort);
  server->SetActive(true);
  EXPECT_EQ(PortOf(*server), firstPort);
  server->SetActive(false);
  server->SetDefaultPort(secondPort);
  server->SetActive(true);
  EXPECT_EQ(server->Bindings().Count(), 1);
  EXPECT_EQ(PortOf(*server), secondPort);
  server->SetActive(false);
}

TEST(TNetTCPServer, MaxConnectionsRefusesTheNextClientWithItsReply) {
  auto server = NewServer();
  server->MaxConnections = 1;
  server->MaxConnectionReply().SetCodeAndText(421, "busy");
  server->OnExecute = [](TNetPeerThread* AThread) {
    TNetTCPConnection* connection = AThread->AcceptedConnection();
    const std::string line = connection->ReadLine();
    if (!line.empty()) {
      connection->WriteLine("echo " + line);
    }
  };
  server->SetActive(true);
  TStopGuard guard{*server};
  TRawLoopbackClient first(PortOf(*server));
  first.Send("a\n");
  ASSERT_EQ(first.ReadLine(), "echo a");
  TRawLoopbackClient second(PortOf(*server));
  EXPECT_EQ(second.ReadLine(), "421 busy");
  EXPECT_TRUE(second.ServerClosed());
  first.Send("b\n");
  EXPECT_EQ(first.ReadLine(), "echo b");
  EXPECT_EQ(server->PeerThreads().Count(), 1u);
  EXPECT_EQ(server->ThreadMgr()->LiveThreads().Count(), 1u);
  first.Close();
  // Once the first has gone, a new client is served.
  ASSERT_TRUE(Eventually([&] { return server->PeerThreads().Count() == 0; }));
  TRawLoopbackClient third(PortOf(*server));
  third.Send("c\n");
  EXPECT_EQ(third.ReadLine(), "echo c");
}

TEST(TNetTCPServer, AnExceptionInAPeerReachesOnExceptionAndEndsOnlyThatConnection) {
  auto server = NewServer();
  std::mutex lock;
  std::vector<std::string> reported;
  std::atomic<int> disconnects{0};
  server->OnException = [&](TNetPeerThread*, const std::exception& E) {
    std::scoped_lock guard(lock);
    reported.push_back(E.what());
  };
  server->OnDisconnect = [&](TNetPeerThread*) { ++disconnects; };
  server->OnExecute = [](TNetPeerThread* AThread) {
    TNetTCPConnection* connection = AThread->AcceptedConnection();
    const std::string line = connection->ReadLine();
    if (line == "boom") {
      throw ENetException("boom");
    }
    if (!line.empty()) {
      connection->WriteLine("echo " + line);
    }
  };
  server->SetActive(true);
  TStopGuard guard{*server};
  TRawLoopbackClient calm(PortOf(*server));
  TRawLoopbackClient failing(PortOf(*server));
  calm.Send("x\n");
  ASSERT_EQ(calm.ReadLine(), "echo x");
  failing.Send("boom\n");
  EXPECT_TRUE(failing.ServerClosed());
  ASSERT_TRUE(Eventually([&] { return disconnects == 1; }));
  {
    std::scoped_lock guard2(lock);
    EXPECT_EQ(reported, std::vector<std::string>{"boom"});
  }
  calm.Send("y\n");
  EXPECT_EQ(calm.ReadLine(), "echo y");
  // The failed peer leaves the list last, after its disconnect event.
  EXPECT_TRUE(Eventually([&] { return server->PeerThreads().Count() == 1u; }));
}

TEST(TNetTCPServer, WithoutAnythingToServeAPeerEachConnectionIsReportedAndClosed) {
  auto server = NewServer();
  std::mutex lock;
  std::vector<std::string> reported;
  server->OnException = [&](TNetPeerThread*, const std::exception& E) {
    std::scoped_lock guard(lock);
    reported.push_back(E.what());
  };
  server->SetActive(true);
  TStopGuard guard{*server};
  TRawLoopbackClient client(PortOf(*server));
  EXPECT_TRUE(client.ServerClosed());
  ASSERT_TRUE(Eventually([&] { return server->PeerThreads().Count() == 0; }));
  std::scoped_lock guard2(lock);
  EXPECT_EQ(reported, std::vector<std::string>{"No execute handler found."});
}

TEST(TNetTCPServer, AStoredActiveServerStartsOnceLoaded) {
  auto server = NewServer();
  server->BeginLoading();
  server->SetActive(true);
  EXPECT_EQ(server->Listeners(), nullptr);
  server->Loaded();
  EXPECT_TRUE(server->Active());
  EXPECT_NE(server->Listeners(), nullptr);
  server->SetActive(false);
}

TEST(TNetTCPServer, DestroyingAnActiveServerStopsIt) {
  const int threads = ThreadCount();
  {
    auto server = NewServer();
    server->OnExecute = [](TNetPeerThread* AThread) { AThread->AcceptedConnection()->ReadLine(); };
    server->SetActive(true);
    TRawLoopbackClient client(PortOf(*server));
    ASSERT_TRUE(Eventually([&] { return server->PeerThreads().Count() == 1; }));
  }
  EXPECT_EQ(ThreadCount(), threads);
}

// Notes whether a peer that discards itself is still in its server's list at that moment.
class TListCheckingMgr : public TNetThreadMgrDefault {
 public:
  TNetTCPServer* Server = nullptr;
  std::atomic<int> InList{0};
  std::atomic<int> NotInList{0};

  void DiscardThread(TNetThread* AThread) override {
    if (IsCurrentThread(AThread)) {
      auto* peer = static_cast<TNetPeerThread*>(AThread);
      ++(Server->PeerThreads().Contains(peer) ? InList : NotInList);
    }
    TNetThreadMgrDefault::DiscardThread(AThread);
  }
};

TEST(TNetTCPServer, APeerLeavesTheListOnlyAfterItHasReleasedItselfToTheManager) {
  TListCheckingMgr manager;
  const int threads = ThreadCount();
  {
    auto server = NewServer();
    manager.Server = server.get();
    server->SetThreadMgr(&manager);
    server->OnExecute = [](TNetPeerThread* AThread) {
      AThread->AcceptedConnection()->WriteLine("bye");
      AThread->AcceptedConnection()->CloseConnection();
    };
    server->SetActive(true);
    for (int i = 0; i < 5; ++i) {
      TRawLoopbackClient client(PortOf(*server));
      EXPECT_EQ(client.ReadLine(), "bye");
    }
    ASSERT_TRUE(Eventually([&] { return manager.InList + manager.NotInList == 5; }));
    server->SetActive(false);
    // A manager the server does not own stays, and holds no ended thread either.
    EXPECT_EQ(ThreadCount(), threads);
  }
  EXPECT_EQ(manager.InList, 5);
  EXPECT_EQ(manager.NotInList, 0);
}

// The deepest work a peer thread does in the program: it resolves a name and connects out
// through a client of its own while it serves its connection. That fits the default stack.
TEST(TNetTCPServer, APeerThatResolvesAndConnectsOutFitsTheDefaultStack) {
  auto upstream = NewServer();
  upstream->OnExecute = [](TNetPeerThread* AThread) {
    AThread->AcceptedConnection()->WriteLine("from upstream");
    AThread->AcceptedConnection()->CloseConnection();
  };
  upstream->SetActive(true);
  TStopGuard upstreamGuard{*upstream};
  const std::int32_t upstreamPort = PortOf(*upstream);

  auto server = NewServer();
  EXPECT_EQ(server->ThreadStackSize, NetDefaultThreadStackSize);
  server->OnExecute = [upstreamPort](TNetPeerThread* AThread) {
    TNetTCPConnection* connection = AThread->AcceptedConnection();
    TNetTCPClient client;
    client.SetHost(SharedStack->LookupHostAddress("localhost"));
    client.SetPort(upstreamPort);
    client.ReadTimeout = 5000;
    client.OpenConnection();
    const std::string line = client.ReadLine();
    client.CloseConnection();
    connection->WriteLine("relayed " + line);
    connection->CloseConnection();
  };
  server->SetActive(true);
  TStopGuard guard{*server};
  for (int i = 0; i < 3; ++i) {
    TRawLoopbackClient client(PortOf(*server));
    EXPECT_EQ(client.ReadLine(), "relayed from upstream");
  }
}

// Leaves the process without a free descriptor for as long as it lives: the limit is lowered
// to at most 256 and every number below it is taken by a copy of one open file. The limit
// and the descriptors are given back by Release or at the end.
class TDescriptorsUsedUp {
 public:
  TDescriptorsUsedUp() {
    FSource = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::getrlimit(RLIMIT_NOFILE, &FSaved);
    rlimit lowered = FSaved;
    lowered.rlim_cur = std::min<rlim_t>(FSaved.rlim_cur, 256);
    FLowered = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    for (int i = 0; i < 256 && FSource >= 0; ++i) {
      const int copy = ::fcntl(FSource, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) {
        FFull = errno == EMFILE;
        break;
      }
      FCopies.push_back(copy);
    }
  }
  ~TDescriptorsUsedUp() { Release(); }
  TDescriptorsUsedUp(const TDescriptorsUsedUp&) = delete;
  TDescriptorsUsedUp& operator=(const TDescriptorsUsedUp&) = delete;

  // Every descriptor is taken.
  bool Full() const { return FFull && FLowered; }
  // Frees one number, for the one socket the test opens next.
  void FreeOne() {
    if (!FCopies.empty()) {
      ::close(FCopies.back());
      FCopies.pop_back();
    }
  }
  void Release() {
    for (const int copy : FCopies) {
      ::close(copy);
    }
    FCopies.clear();
    if (FLowered) {
      ::setrlimit(RLIMIT_NOFILE, &FSaved);
      FLowered = false;
    }
    if (FSource >= 0) {
      ::close(FSource);
      FSource = -1;
    }
  }

 private:
  int FSource = -1;
  rlimit FSaved{};
  bool FLowered = false;
  bool FFull = false;
  std::vector<int> FCopies;
};

// The undefined-behaviour sanitizer checks a dynamic type that it meets for the first time
// through a pipe of its own; with every descriptor taken that pipe cannot be made and the check
// reports a false "invalid vptr". The tests that take every descriptor run in the other builds.
#if defined(OSTREL_SANITIZE_UNDEFINED)
constexpr bool kChecksNeedSpareDescriptors = true;
#else
constexpr bool kChecksNeedSpareDescriptors = false;
#endif

// A server that answers each line with "you said" and the line, and counts the failures of
// its listener.
struct TOutOfDescriptorsServer {
  TOutOfDescriptorsServer() : Server(NewServer()) {
    Server->OnExecute = [](TNetPeerThread* AThread) {
      TNetTCPConnection* connection = AThread->AcceptedConnection();
      const std::string line = connection->ReadLine();
      if (!line.empty()) {
        connection->WriteLine("you said " + line);
      }
    };
    Server->OnListenException = [this](TNetListenerThread*, const std::exception& AException) {
      const auto* socketError = dynamic_cast<const ENetSocketError*>(&AException);
      LastError = socketError != nullptr ? socketError->ErrorNumber() : -1;
      ++Failures;
    };
    Server->SetActive(true);
  }
  std::int32_t Port() { return PortOf(*Server); }

  std::unique_ptr<TNetTCPServer> Server;
  std::atomic<int> Failures{0};
  std::atomic<std::int32_t> LastError{0};
};

// Out of descriptors, an accept fails at once for as long as the connection waits in the
// queue: the listener waits before it tries again, longer after each failure, instead of
// spinning, serves the connections it has meanwhile, and takes the waiting one by itself
// once descriptors are free again.
TEST(TNetTCPServer, AListenerOutOfDescriptorsBacksOffServesWhatIsOpenAndRecovers) {
  if (kChecksNeedSpareDescriptors) {
    GTEST_SKIP() << "the sanitizer's type check needs free descriptors";
  }
  TOutOfDescriptorsServer fixture;
  TStopGuard guard{*fixture.Server};
  TRawLoopbackClient open(fixture.Port());
  ASSERT_TRUE(open.Send("before\n"));
  ASSERT_EQ(open.ReadLine(), "you said before");

  int failuresWhileOut = 0;
  {
    TDescriptorsUsedUp usedUp;
    ASSERT_TRUE(usedUp.Full());
    usedUp.FreeOne();
    TRawLoopbackClient waiting(fixture.Port());
    ASSERT_TRUE(waiting.Connected());
    EXPECT_TRUE(Eventually([&] { return fixture.Failures > 0; }, 1000ms));
    // Failures at about 0, 10, 30, 70, 150, 310 and 630 ms with the back-off; thousands
    // without it.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(open.Send("while out\n"));
    EXPECT_EQ(open.ReadLine(), "you said while out");
    failuresWhileOut = fixture.Failures;

    usedUp.Release();
    const auto start = Clock::now();
    EXPECT_TRUE(waiting.Send("after\n"));
    EXPECT_EQ(waiting.ReadLine(), "you said after");
    // At most the back-off of the moment (640 ms) and the serving.
    EXPECT_LT(ElapsedMs(start), 1500);
  }
  EXPECT_EQ(fixture.LastError, WSAEMFILE);
  EXPECT_GE(failuresWhileOut, 3);
  EXPECT_LE(failuresWhileOut, 12);

  // After the accept that worked, the next connection is taken as usual.
  TRawLoopbackClient next(fixture.Port());
  EXPECT_TRUE(next.Send("next\n"));
  EXPECT_EQ(next.ReadLine(), "you said next");
}

TEST(TNetTCPServer, AListenerBackingOffStopsAtOnce) {
  if (kChecksNeedSpareDescriptors) {
    GTEST_SKIP() << "the sanitizer's type check needs free descriptors";
  }
  TOutOfDescriptorsServer fixture;
  TDescriptorsUsedUp usedUp;
  ASSERT_TRUE(usedUp.Full());
  usedUp.FreeOne();
  TRawLoopbackClient waiting(fixture.Port());
  ASSERT_TRUE(waiting.Connected());
  // The listener is then in its wait of 640 ms (from about 630 ms on).
  std::this_thread::sleep_for(700ms);
  EXPECT_GE(fixture.Failures, 3);
  const auto start = Clock::now();
  fixture.Server->SetActive(false);
  const long took = ElapsedMs(start);
  EXPECT_FALSE(fixture.Server->Active());
  // One 250 ms pause for the (absent) peers, and the listener's end within a slice.
  EXPECT_LT(took, 250 + 100 + 150);
}

}  // namespace
