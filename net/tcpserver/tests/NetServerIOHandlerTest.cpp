/*
 * Tests how a server's I/O handler accepts a connection: it retries after an interrupted accept,
 * returns nothing for a halted listener thread, and accepts nothing in the base class. The
 * interruption is simulated by a stack class swapped in before the first component creates the
 * shared stack. Listener and client run on the test's own thread, so the client connects before
 * AcceptConnection is called.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "net/connection/NetIOHandlerSocket.h"
#include "net/sockets/NetSocketHandle.h"
#include "net/sockets/NetStackPosix.h"
#include "net/tcpserver/NetServerIOHandlerSocket.h"
#include "net/tcpserver/NetThread.h"
#include "net/tcpserver/tests/ServerTestClient.h"

namespace {

using namespace std::chrono_literals;

// The platform's stack, except that the next accept fails as if a signal had interrupted
// it (after every retry the stack makes by itself).
std::atomic<bool> gInterruptNextAccept{false};
// Kept per thread, like errno, so that only the thread whose accept failed sees the simulated
// error.
thread_local bool tInterrupted = false;

class TInterruptingStack : public TNetStackPosix {
 public:
  TNetSocketDescriptor AcceptSocket(TNetSocketDescriptor ASocket, std::string& VIP,
                                    std::int32_t& VPort) override {
    // The exchange uses up the request, so one accept fails and the retry reaches the real stack.
    if (gInterruptNextAccept.exchange(false)) {
      tInterrupted = true;
      return NetSocketError;
    }
    return TNetStackPosix::AcceptSocket(ASocket, VIP, VPort);
  }
  std::int32_t LastPlatformError() override {
    if (tInterrupted) {
      // Cleared on reading, so later failures report the platform's own error again.
      tInterrupted = false;
      return WSAEINTR;
    }
    return TNetStackPosix::LastPlatformError();
  }
};

// Installs the interrupting stack for the components made while it lives.
struct TInterruptingStackScope {
  // Initialized before the constructor body runs, so it holds the class that was in place before
  // the swap.
  TNetStackClass Saved = PlatformStackClass;
  TInterruptingStackScope() {
    PlatformStackClass = []() -> std::unique_ptr<TNetStack> {
      return std::make_unique<TInterruptingStack>();
    };
  }
  ~TInterruptingStackScope() { PlatformStackClass = Saved; }
};

// A listening socket on 127.0.0.1. Made while a component holds the shared stack.
class TListener {
 public:
  TListener() {
    FHandle.AllocateHandle();
    FHandle.IP = "127.0.0.1";
    FHandle.BindLocal();
    // The system completes handshakes into this queue of 4, which lets a client connect before
    // anyone accepts.
    FHandle.StartListening(4);
  }
  TNetSocketHandle& Handle() { return FHandle; }
  std::int32_t Port() const { return FHandle.Port; }

 private:
  TNetSocketHandle FHandle;
};

class TIdleThread : public TNetThread {
 public:
  TIdleThread() : TNetThread(true) {}
  void RunStep() override {}
};

TEST(TNetServerIOHandlerSocket, AnInterruptedAcceptIsMadeAgain) {
  TInterruptingStackScope scope;
  // The shared stack must not exist yet: one that is already in use would be the platform's, and
  // the interruption would never happen.
  ASSERT_EQ(TNetComponent::SharedStackUsers(), 0) << "another component holds the stack";
  TNetServerIOHandlerSocket server;
  TListener listener;
  TRawLoopbackClient client(listener.Port());
  ASSERT_TRUE(client.Connected());
  gInterruptNextAccept = true;
  std::unique_ptr<TNetIOHandler> accepted = server.AcceptConnection(&listener.Handle(), nullptr);
  // A cleared flag proves that the failing accept really took place; without this check, a first
  // accept that succeeded would pass too.
  EXPECT_FALSE(gInterruptNextAccept);
  ASSERT_NE(accepted, nullptr);
  auto* socket = accepted->AsSocketHandler();
  ASSERT_NE(socket, nullptr);
  EXPECT_TRUE(socket->HandlerConnected());
  EXPECT_EQ(socket->SocketBinding()->RemoteIP, "127.0.0.1");
}

TEST(TNetServerIOHandlerSocket, AStoppedListenerGetsNothing) {
  TNetServerIOHandlerSocket server;
  TListener listener;
  TIdleThread halted;  // created suspended: halted
  // With a connection waiting, an accept could succeed, so the null result comes from the halted
  // thread and not from an empty queue.
  TRawLoopbackClient client(listener.Port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.AcceptConnection(&listener.Handle(), &halted), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(TNetServerIOHandler, TheBaseAcceptsNothing) {
  TNetServerIOHandler base;
  base.PrepareHandler();
  EXPECT_EQ(base.AcceptConnection(nullptr, nullptr), nullptr);
}

}  // namespace
