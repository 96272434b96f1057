// A handler that keeps the connection for a protocol of its own after its head (as a
// WebSocket's 101 does): the server reads no further request from the connection, writes
// nothing after the handler, and closes it once the handler returns, on a server that keeps
// connections alive as well.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "http/server/NetHTTPServer.h"
#include "http/server/tests/HTTPServerTestSupport.h"
#include "net/connection/NetIOHandler.h"
#include "net/connection/NetTCPConnection.h"
#include "tests/support/Eventually.h"
#include "tests/support/RawLoopbackClient.h"

namespace {

// Echoes what the client sends on AConnection, the bytes the server read with the head
// first, until the client ends its sending direction (bounded by ALimitMs).
void EchoUntilTheClientEnds(TNetTCPConnection& AConnection, int ALimitMs) {
  TNetManagedBuffer& early = AConnection.InBuffer();
  TNetIOHandler& transport = *AConnection.IOHandler();
  std::string bytes(early.DataStart(), static_cast<std::size_t>(early.DataSize()));
  early.Clear();
  for (int waited = 0; waited < ALimitMs; waited += 50) {
    if (!bytes.empty()) {
      ASSERT_EQ(transport.SendFrom(bytes.data(), static_cast<std::int32_t>(bytes.size())),
                static_cast<std::int32_t>(bytes.size()));
      bytes.clear();
    }
    if (!transport.ReadableWithin(50)) {
      continue;
    }
    char block[4096];
    const std::int32_t n = transport.ReceiveInto(block, sizeof block);
    if (n <= 0) {
      return;
    }
    bytes.assign(block, static_cast<std::size_t>(n));
  }
}

TEST(NetHTTPServerTakeOver, AHandlerKeepsTheConnectionAfterItsHeadUntilItReturns) {
  std::atomic<int> handled{0};
  std::atomic<int> done{0};
  std::atomic<bool> complete{false};
  TTestHTTPServer server([&](TNetHTTPServer& S) {
    S.KeepAlive = true;
    S.OnCommandGet = [&](TNetPeerThread*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo* Reply) {
      ++handled;
      Reply->SetStatusCode(101);
      Reply->StatusText = "Switching Protocols";
      Reply->SetCloseAfterReply(true);
      Reply->Connection = "Upgrade";
      Reply->ContentType.clear();
      Reply->WriteHeader();
      EchoUntilTheClientEnds(*Reply->PeerConnection(), 5000);
    };
    S.OnReplyDone = [&](TNetPeerThread*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo*,
                        bool AComplete, const std::string&) {
      complete = AComplete;
      ++done;
    };
  });
  TRawLoopbackClient client(server.Port());
  // What follows the head looks like a request, but it is the other protocol's.
  ASSERT_TRUE(
      client.Send("GET /switch HTTP/1.1\r\nHost: t\r\n\r\nGET /after HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(client.ReadLine(), "HTTP/1.1 101 Switching Protocols");
  ASSERT_TRUE(client.Send("more"));
  client.ShutdownSend();
  const std::string rest = client.ReadUntilClose();
  EXPECT_TRUE(client.Closed());
  const std::size_t blank = rest.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos) << rest;
  EXPECT_NE(rest.find("Connection: Upgrade\r\n"), std::string::npos) << rest;
  EXPECT_EQ(rest.substr(blank + 4), "GET /after HTTP/1.1\r\nHost: t\r\n\r\nmore");
  ASSERT_TRUE(Eventually([&] { return done.load() == 1; }));
  EXPECT_EQ(handled.load(), 1);
  EXPECT_TRUE(complete.load());
  EXPECT_TRUE(server.WaitForNoPeers());
  EXPECT_TRUE(server.Exceptions().empty());
}

}  // namespace
