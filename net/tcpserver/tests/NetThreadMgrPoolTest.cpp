#include "net/tcpserver/NetThreadMgrPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/tcpserver/NetTCPServer.h"
#include "net/tcpserver/tests/ServerTestClient.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

// A line server on a loopback port of the system's choice whose peer threads come from a
// pool: each connection gets "echo <line>" for every line it sends until it closes.
// Each connection's work: one line read and answered with "echo " and the line; a line
// cut off by the client's close ends the connection without an answer.
void EchoOneLine(TNetPeerThread* AThread) {
  TNetTCPConnection* connection = AThread->AcceptedConnection();
  const std::string line = connection->ReadLine();
  if (connection->LastLineIncomplete()) {
    connection->CloseConnection();
    return;
  }
  connection->WriteLine("echo " + line);
}

struct TPooledServer {
  explicit TPooledServer(std::int32_t ASpare, std::int32_t AIdleTimeoutMs) {
    Pool.SpareThreads = ASpare;
    Pool.IdleTimeout = AIdleTimeoutMs;
    Server.SetDefaultPort(0);
    Server.ListenQueue = 64;
    Server.SetThreadMgr(&Pool);
    Server.OnExecute = EchoOneLine;
    Server.SetActive(true);
  }
  ~TPooledServer() {
    try {
      Server.SetActive(false);
    } catch (...) {
    }
  }
  std::int32_t Port() { return Server.Bindings().BindingAt(0)->Port; }

  // Declared first: it outlives the server that uses it.
  TNetThreadMgrPool Pool;
  TNetTCPServer Server;
};

bool Exchange(TRawLoopbackClient& AClient, const std::string& ALine) {
  return AClient.Send(ALine + "\n") && AClient.ReadLine() == "echo " + ALine;
}

}  // namespace

TEST(TNetThreadMgrPool, ConnectionsOneAfterAnotherReuseOneParkedThread) {
  TPooledServer server(4, 60000);
  const int before = ThreadCount();
  for (int i = 0; i < 30; ++i) {
    TRawLoopbackClient client(server.Port());
    ASSERT_TRUE(Exchange(client, "n" + std::to_string(i))) << i;
    client.Close();
    // The next connection finds the thread parked again.
    ASSERT_TRUE(Eventually([&] { return server.Pool.IdleCount() == 1; })) << i;
  }
  EXPECT_EQ(server.Pool.ThreadsMade(), 1);
  EXPECT_LE(ThreadCount(), before + 1);
  EXPECT_EQ(server.Server.PeerThreads().Count(), 0u);
}

TEST(TNetThreadMgrPool, ParkedThreadsAboveTheSpareCountEndAfterTheirIdleTime) {
  TPooledServer server(2, 150);
  const int before = ThreadCount();
  {
    // Six connections at once: six threads.
    std::vector<std::unique_ptr<TRawLoopbackClient>> clients;
    for (int i = 0; i < 6; ++i) {
      clients.push_back(std::make_unique<TRawLoopbackClient>(server.Port()));
      ASSERT_TRUE(Exchange(*clients.back(), "c" + std::to_string(i)));
    }
    EXPECT_EQ(server.Pool.ThreadsMade(), 6);
    EXPECT_EQ(ThreadCount(), before + 6);
  }
  // All six park; four of them end after the idle time, two stay as spares.
  ASSERT_TRUE(Eventually([&] { return server.Pool.IdleCount() == 2; }, 3000ms));
  ASSERT_TRUE(Eventually([&] { return ThreadCount() == before + 2; }, 3000ms));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(server.Pool.IdleCount(), 2);
  // The spares serve the next connections at once.
  std::vector<std::unique_ptr<TRawLoopbackClient>> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<TRawLoopbackClient>(server.Port()));
    ASSERT_TRUE(Exchange(*clients.back(), "again"));
  }
  EXPECT_EQ(server.Pool.ThreadsMade(), 6);
}

TEST(TNetThreadMgrPool, StopEndsParkedAndBusyThreadsAndAStartReusesThePool) {
  TNetThreadMgrPool pool;
  const int before = ThreadCount();
  {
    TNetTCPServer server;
    server.SetDefaultPort(0);
    server.SetThreadMgr(&pool);
    server.OnExecute = EchoOneLine;
    for (int round = 0; round < 2; ++round) {
      server.SetActive(true);
      const std::int32_t port = server.Bindings().BindingAt(0)->Port;
      TRawLoopbackClient parked(port);
      ASSERT_TRUE(Exchange(parked, "parked"));
      parked.Close();
      ASSERT_TRUE(Eventually([&] { return pool.IdleCount() == 1; }));
      TRawLoopbackClient busy(port);
      TRawLoopbackClient busy2(port);
      ASSERT_TRUE(Exchange(busy, "busy"));
      ASSERT_TRUE(Exchange(busy2, "busy"));
      server.SetActive(false);
      EXPECT_TRUE(busy.ServerClosed());
      // Every peer thread has ended: none is parked, none runs.
      EXPECT_EQ(pool.IdleCount(), 0);
      EXPECT_EQ(ThreadCount(), before) << "round " << round;
    }
    EXPECT_EQ(pool.ThreadsMade(), 4);
  }
  EXPECT_EQ(ThreadCount(), before);
}
