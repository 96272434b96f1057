#include "net/sockets/NetSocketHandle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "net/sockets/NetAntiFreezeBase.h"
#include "tests/support/NetAssert.h"
#include "tests/support/SocketTestSupport.h"

// A handle of another class, to show that Assign copies only from its own class.
class TSocketHandleTestSubclass : public TNetSocketHandle {};

namespace {

// Counts the message pumps instead of pumping.
class TCountingAntiFreeze : public TNetAntiFreezeBase {
 public:
  void PumpMessages() override { ++Pumps; }
  int Pumps = 0;
};

// ---------------------------------------------------------------------------------------
// Binding

TEST(NetSocketHandleBind, PortInUseIsTriedOnceAndRaises) {
  TStackScope scope(std::make_unique<TRecordingStack>());
  auto taken = LoopbackListener();
  TNetSocketHandle handle;
  handle.AllocateHandle();
  handle.IP = "127.0.0.1";
  handle.Port = taken->Port;
  handle.ClientPortMin = 5000;  // a set port wins over the range
  handle.ClientPortMax = 5002;
  const std::size_t before = scope.Recording().BoundPorts().size();
  EXPECT_NET_RAISES(handle.BindLocal(), ENetCouldNotBindSocket,
                    "Could not bind socket. Address and port are already in use.");
  EXPECT_EQ(scope.Recording().BoundPorts().size(), before + 1);
  EXPECT_TRUE(handle.IsAllocated());  // a failed bind leaves the socket open
}

TEST(NetSocketHandleBind, RangeIsTriedFromTheTopDown) {
  TStackScope scope(std::make_unique<TRecordingStack>());
  scope.Recording().BindsInUse = true;
  TNetSocketHandle handle;
  handle.AllocateHandle();
  handle.ClientPortMin = 5000;
  handle.ClientPortMax = 5002;
  EXPECT_NET_RAISES(handle.BindLocal(), ENetCanNotBindPortInRange,
                    "Can not bind in port range (5000 - 5002)");
  EXPECT_EQ(scope.Recording().BoundPorts(), (std::vector<std::int32_t>{5002, 5001, 5000}));
  EXPECT_EQ(handle.Port, 5000);
}

TEST(NetSocketHandleBind, RangeTakesTheHighestFreePort) {
  TStackScope scope(std::make_unique<TRecordingStack>());
  auto top = LoopbackListener();  // holds the range's highest port
  TNetSocketHandle handle;
  handle.AllocateHandle();
  handle.IP = "127.0.0.1";
  handle.ClientPortMin = top->Port - 2;
  handle.ClientPortMax = top->Port;
  const std::size_t before = scope.Recording().BoundPorts().size();
  handle.BindLocal();
  const std::vector<std::int32_t> tried = scope.Recording().BoundPorts();
  ASSERT_GE(tried.size(), before + 2);
  EXPECT_EQ(tried[before], top->Port);
  EXPECT_EQ(tried[before + 1], top->Port - 1);
  EXPECT_EQ(handle.Port, tried.back());  // the first free one below the top
  EXPECT_LT(handle.Port, top->Port);
}

TEST(NetSocketHandleBind, ReversedRangeRaisesBeforeAnyBind) {
  TStackScope scope(std::make_unique<TRecordingStack>());
  TNetSocketHandle handle;
  handle.AllocateHandle();
  handle.ClientPortMin = 6000;
  handle.ClientPortMax = 5000;
  EXPECT_NET_RAISES(handle.BindLocal(), ENetInvalidPortRange, "Invalid Port Range (6000 - 5000)");
  EXPECT_TRUE(scope.Recording().BoundPorts().empty());
  EXPECT_FALSE(handle.BindInPortRange());
}

TEST(NetSocketHandleBind, WithoutAFullRangeBindsOnceAndReadsThePortBack) {
  struct RangeCase {
    const char* name;
    std::int32_t min;
    std::int32_t max;
    const char* ip;
    const char* boundIP;
  };
  const RangeCase cases[] = {
      {"no range, loopback only", 0, 0, "127.0.0.1", "127.0.0.1"},
      {"no range, every local address", 0, 0, "", "0.0.0.0"},
      {"only the lowest port set", 5000, 0, "127.0.0.1", "127.0.0.1"},
      {"only the highest port set", 0, 5000, "127.0.0.1", "127.0.0.1"},
  };
  for (const RangeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TStackScope scope(std::make_unique<TRecordingStack>());
    TNetSocketHandle handle;
    handle.AllocateHandle();
    handle.IP = tc.ip;
    handle.ClientPortMin = tc.min;
    handle.ClientPortMax = tc.max;
    handle.BindLocal();
    EXPECT_EQ(scope.Recording().BoundPorts(), std::vector<std::int32_t>{0});
    EXPECT_GT(handle.Port, 0);
    EXPECT_EQ(handle.IP, tc.boundIP);
  }
}

TEST(NetSocketHandleBind, OtherBindErrorsRaiseTheSocketError) {
  TStackScope scope;
  TNetSocketHandle handle;
  handle.AllocateHandle();
  handle.IP = "192.0.2.1";  // no address of this machine; nothing is sent
  try {
    handle.BindLocal();
    FAIL() << "no exception";
  } catch (const ENetSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), 10049);
    EXPECT_STREQ(e.what(), "Socket Error # 10049\r\nCannot assign requested address.");
  }
}

// ---------------------------------------------------------------------------------------
// Accepting, connecting and closing

TEST(NetSocketHandleAccept, AcceptedHandleKnowsBothEnds) {
  TStackScope scope;
  auto listener = LoopbackListener();
  TSocketPair pair = LoopbackPair(*listener);
  EXPECT_TRUE(pair.Server->IsAllocated());
  EXPECT_EQ(pair.Server->IP, "127.0.0.1");
  EXPECT_EQ(pair.Server->Port, listener->Port);
  EXPECT_EQ(pair.Server->RemoteIP, "127.0.0.1");
  EXPECT_EQ(pair.Server->RemotePort, pair.Client->Port);
  // The connecting side learnt both of its ends too.
  EXPECT_EQ(pair.Client->RemotePort, listener->Port);
  EXPECT_GT(pair.Client->Port, 0);

  ASSERT_EQ(pair.Client->SendBytes("ping", 4, 0), 4);
  ASSERT_TRUE(pair.Server->WaitReadable(2000));
  char buffer[8] = {};
  EXPECT_EQ(pair.Server->ReceiveBytes(buffer, sizeof(buffer), 0), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
}

TEST(NetSocketHandleAccept, ListenerClosedByAnotherThreadEndsABlockedAccept) {
  TStackScope scope;
  auto listener = LoopbackListener();
  TNetSocketHandle accepted;
  std::atomic<bool> result{true};
  TBackgroundCall acceptCall([&] { result = accepted.AcceptFrom(*listener); });
  acceptCall.WaitUntilBlocked();
  listener->CloseDescriptor();
  acceptCall.Finish(std::chrono::seconds(5), "AcceptFrom");
  EXPECT_FALSE(result);
  EXPECT_FALSE(accepted.IsAllocated());

  // An accept on the listener after it was closed gives false as well.
  EXPECT_FALSE(accepted.AcceptFrom(*listener));
}

TEST(NetSocketHandleClose, CloseFromAnotherThreadEndsABlockedWait) {
  TStackScope scope;
  auto listener = LoopbackListener();
  TSocketPair pair = LoopbackPair(*listener);
  // The wait without limit must come back at once, reporting ready or failing (or, had the
  // close come before it began, raising).
  TBackgroundCall waitCall([&] {
    try {
      pair.Server->WaitReadable(NetWaitForever);
    } catch (const ENetConnClosedGracefully&) {
    }
  });
  waitCall.WaitUntilBlocked();
  pair.Server->CloseDescriptor();
  waitCall.Finish(std::chrono::seconds(5), "WaitReadable");
  EXPECT_NET_RAISES(pair.Server->WaitReadable(1000), ENetConnClosedGracefully,
                    "Connection Closed Gracefully.");
}

TEST(NetSocketHandleClose, CloseFromAnotherThreadEndsABlockedReceive) {
  TStackScope scope;
  auto listener = LoopbackListener();
  TSocketPair pair = LoopbackPair(*listener);
  std::atomic<std::int32_t> received{1};
  TBackgroundCall receiveCall([&] {
    char buffer[16];
    received = pair.Server->ReceiveBytes(buffer, sizeof(buffer), 0);
  });
  receiveCall.WaitUntilBlocked();
  pair.Server->CloseDescriptor();
  receiveCall.Finish(std::chrono::seconds(5), "ReceiveBytes");
  EXPECT_LE(received, 0);  // end of stream, or a failure when the close came first
}

TEST(NetSocketHandleClose, CloseFromAnotherThreadEndsABlockedSend) {
  TStackScope scope;
  auto listener = LoopbackListener();
  TSocketPair pair = LoopbackPair(*listener);
  // The peer never reads, so one large send fills both socket buffers and blocks.
  const std::int32_t small = 4096;
  pair.Client->SetOption(NetSocketLevel, SO_SNDBUF, &small, sizeof(small));
  pair.Server->SetOption(NetSocketLevel, SO_RCVBUF, &small, sizeof(small));
  const std::vector<char> block(std::size_t{16} * 1024 * 1024, 'x');
  const auto size = static_cast<std::int32_t>(block.size());
  std::atomic<std::int32_t> sent{size};
  TBackgroundCall sendCall([&] { sent = pair.Client->SendBytes(block.data(), size, 0); });
  sendCall.WaitUntilBlocked();
  pair.Client->CloseDescriptor();
  sendCall.Finish(std::chrono::seconds(5), "SendBytes");
  EXPECT_LT(sent, size);  // a part of the block, or a failure
}

// An abortive close: the peer gets what was sent, then a reset, never an orderly end.
TEST(NetSocketHandleClose, AbortDescriptorEndsTheConnectionWithAReset) {
  TStackScope scope;
  auto listener = LoopbackListener();
  TSocketPair pair = LoopbackPair(*listener);
  ASSERT_EQ(pair.Server->SendBytes("part", 4, 0), 4);
  pair.Server->AbortDescriptor();
  EXPECT_FALSE(pair.Server->IsAllocated());
  pair.Server->AbortDescriptor();  // a closed handle is left alone
  char buffer[16];
  ASSERT_TRUE(pair.Client->WaitReadable(5000));
  EXPECT_EQ(pair.Client->ReceiveBytes(buffer, sizeof(buffer), 0), 4);
  ASSERT_TRUE(pair.Client->WaitReadable(5000));
  EXPECT_EQ(pair.Client->ReceiveBytes(buffer, sizeof(buffer), 0), -1);
  EXPECT_EQ(SharedStack->LastPlatformError(), WSAECONNRESET);
}

// A send that cannot move a byte fails after the send time-out instead of blocking for good.
TEST(NetSocketHandleClose, ASendTimeOutEndsASendThatCannotGoOn) {
  TStackScope scope;
  auto listener = LoopbackListener();
  TSocketPair pair = LoopbackPair(*listener);
  const std::int32_t small = 4096;
  pair.Client->SetOption(NetSocketLevel, SO_SNDBUF, &small, sizeof(small));
  pair.Server->SetOption(NetSocketLevel, SO_RCVBUF, &small, sizeof(small));
  ASSERT_TRUE(pair.Client->SetSendTimeout(200));
  const std::vector<char> block(std::size_t{1024} * 1024, 'x');
  const auto size = static_cast<std::int32_t>(block.size());
  const auto start = std::chrono::steady_clock::now();
  std::int32_t result = 0;
  // The first sends fill the buffers (each may move a part); then one fails.
  for (int i = 0; i < 64 && result >= 0; ++i) {
    result = pair.Client->SendBytes(block.data(), size, 0);
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(SharedStack->LastPlatformError(), WSAEWOULDBLOCK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(NetSocketHandleClose, CloseKeepsTheDescriptorNumberAndClosesOnce) {
  TStackScope scope;
  auto handle = std::make_unique<TNetSocketHandle>();
  handle->AllocateHandle();
  const TNetSocketDescriptor socket = handle->Descriptor();
  handle->CloseDescriptor();
  EXPECT_FALSE(handle->IsAllocated());
  EXPECT_EQ(handle->Descriptor(), socket);
  EXPECT_EQ(::fcntl(socket, F_GETFD), -1);

  // Nothing is closed twice: a socket that now has the old number stays open.
  auto next = std::make_unique<TNetSocketHandle>();
  next->AllocateHandle();
  handle->CloseDescriptor();
  handle.reset();
  EXPECT_NE(::fcntl(next->Descriptor(), F_GETFD), -1);

  // ClearState forgets the socket without closing it.
  const TNetSocketDescriptor kept = next->Descriptor();
  next->ClearState(true);
  EXPECT_EQ(next->Descriptor(), -1);
  EXPECT_NE(::fcntl(kept, F_GETFD), -1);
  SharedStack->CloseSocketHandle(kept);
}

// Opens sockets until one gets ANumber (the lowest free number goes to the next socket, so
// the first one normally does); nullptr when none did.
std::unique_ptr<TSocketPair> PairOnNumber(TNetSocketHandle& AListener, TNetSocketDescriptor ANumber,
                                          std::vector<TSocketPair>& VOthers) {
  for (int i = 0; i < 8; ++i) {
    auto pair = std::make_unique<TSocketPair>(LoopbackPair(AListener));
    if (pair->Client->Descriptor() == ANumber || pair->Server->Descriptor() == ANumber) {
      return pair;
    }
    VOthers.push_back(std::move(*pair));
  }
  return nullptr;
}

TEST(NetSocketHandleClose, AfterACloseFromAnotherThreadTheOwnerNeverReachesASocketWithItsNumber) {
  TStackScope scope;
  auto listener = LoopbackListener();
  TSocketPair first = LoopbackPair(*listener);
  const TNetSocketDescriptor number = first.Client->Descriptor();
  TBackgroundCall closeCall([&] { first.Client->CloseDescriptor(); });
  closeCall.Finish(std::chrono::seconds(5), "CloseDescriptor");

  // A new connection takes the freed number.
  std::vector<TSocketPair> others;
  std::unique_ptr<TSocketPair> second = PairOnNumber(*listener, number, others);
  ASSERT_NE(second, nullptr) << "no new socket got the number " << number;
  TNetSocketHandle& other =
      second->Client->Descriptor() == number ? *second->Server : *second->Client;

  // The owner's calls fail as on a closed socket, and nothing reaches the new connection.
  EXPECT_EQ(first.Client->SendBytes("secret", 6, 0), -1);
  EXPECT_EQ(SharedStack->LastPlatformError(), WSAESHUTDOWN);
  char buffer[8];
  EXPECT_EQ(first.Client->ReceiveBytes(buffer, sizeof(buffer), MSG_DONTWAIT), -1);
  EXPECT_EQ(SharedStack->LastPlatformError(), WSAESHUTDOWN);

  char path[] = "/tmp/ostrel-handle-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "file", 4), 4);
  ::close(fd);
  EXPECT_EQ(first.Client->TransmitFile(path), 0);
  ::unlink(path);

  EXPECT_NET_RAISES(first.Client->WaitReadable(100), ENetConnClosedGracefully,
                    "Connection Closed Gracefully.");
  EXPECT_FALSE(other.WaitReadable(100));  // not a byte arrived
}

TEST(NetSocketHandleClose, ACloseDuringACallClosesTheNumberOnlyWhenTheCallEnds) {
  TStackScope scope(std::make_unique<TRecordingStack>());
  auto listener = LoopbackListener();
  TSocketPair pair = LoopbackPair(*listener);
  const TNetSocketDescriptor number = pair.Server->Descriptor();
  std::promise<void> entered;
  std::promise<void> go;
  std::shared_future<void> goSignal = go.get_future().share();
  scope.Recording().BeforeReceive = [&] {
    entered.set_value();
    goSignal.wait();
  };
  std::atomic<std::int32_t> received{1};
  TBackgroundCall receiveCall([&] {
    char buffer[16];
    received = pair.Server->ReceiveBytes(buffer, sizeof(buffer), 0);
  });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

  pair.Server->CloseDescriptor();  // while the receive is in progress on the other thread
  EXPECT_FALSE(pair.Server->IsAllocated());
  EXPECT_NE(::fcntl(number, F_GETFD), -1);  // the number still belongs to the receive

  go.set_value();
  receiveCall.Finish(std::chrono::seconds(5), "ReceiveBytes");
  EXPECT_EQ(received, 0);                   // the shutdown ended it as end of stream
  EXPECT_EQ(::fcntl(number, F_GETFD), -1);  // and the receive's end closed the number
}

// The listener's number is kept the same way: a server that stops its listener while the
// listener thread is inside its accept must not free the number under it.
TEST(NetSocketHandleClose, AListenerClosedDuringAnAcceptKeepsItsNumberUntilTheAcceptEnds) {
  TStackScope scope(std::make_unique<TRecordingStack>());
  auto listener = LoopbackListener();
  const TNetSocketDescriptor number = listener->Descriptor();
  std::promise<void> entered;
  std::promise<void> go;
  std::shared_future<void> goSignal = go.get_future().share();
  scope.Recording().BeforeAccept = [&] {
    entered.set_value();
    goSignal.wait();
  };
  TNetSocketHandle accepted;
  std::atomic<bool> result{true};
  TBackgroundCall acceptCall([&] { result = accepted.AcceptFrom(*listener); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

  listener->CloseDescriptor();              // while the accept is in progress on the other thread
  EXPECT_NE(::fcntl(number, F_GETFD), -1);  // the number still belongs to the accept

  go.set_value();
  acceptCall.Finish(std::chrono::seconds(5), "AcceptFrom");
  EXPECT_FALSE(result);                     // the shutdown ended it
  EXPECT_EQ(::fcntl(number, F_GETFD), -1);  // and the accept's end closed the number
  scope.Recording().BeforeAccept = nullptr;
  EXPECT_TRUE(accepted.WaitSocketReadable(*listener, 1000));  // closed: at once
  EXPECT_FALSE(accepted.AcceptFrom(*listener));
}

// ---------------------------------------------------------------------------------------
// Readiness waits and the anti-freeze

TEST(NetSocketHandleWait, ClosedHandleRaisesWithoutWaiting) {
  TStackScope scope(std::make_unique<TRecordingStack>());
  TNetSocketHandle handle;
  EXPECT_NET_RAISES(handle.WaitReadable(NetWaitForever), ENetConnClosedGracefully,
                    "Connection Closed Gracefully.");
  EXPECT_TRUE(scope.Recording().SelectTimeOuts().empty());
}

TEST(NetSocketHandleWait, RealWaitsEndAtTheTimeOutOrOnData) {
  TStackScope scope;
  auto listener = LoopbackListener();
  TSocketPair pair = LoopbackPair(*listener);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pair.Server->WaitReadable(60));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));
  ASSERT_EQ(pair.Client->SendBytes("x", 1, 0), 1);
  EXPECT_TRUE(pair.Server->WaitReadable(2000));
  EXPECT_FALSE(pair.Server->WaitSocketReadable(*listener, 20));
}

struct SliceCase {
  const char* name;
  bool antiFreeze;  // one exists
  bool active;
  std::int32_t idleTimeOut;
  bool mainThread;
  std::int32_t timeOut;
  std::vector<std::int32_t> waitResults;  // what each wait returns, in order
  std::vector<std::int32_t> slices;       // the time-outs of the waits
  bool ready;
  int pumps;
};

const SliceCase kSliceCases[] = {
    {"four slices of 250",
     true,
     true,
     250,
     true,
     1000,
     {0, 0, 0, 0},
     {250, 250, 250, 250},
     false,
     4},
    {"the remainder first",
     true,
     true,
     300,
     true,
     1000,
     {0, 0, 0, 0},
     {100, 300, 300, 300},
     false,
     4},
    {"data in the second slice",
     true,
     true,
     250,
     true,
     1000,
     {0, 1},
     {250, 250},
     true,
     1},  // the busy slice's step pumps nothing
    {"not above one slice", true, true, 250, true, 250, {0}, {250}, false, 1},
    {"without limit never gives up",
     true,
     true,
     250,
     true,
     NetWaitForever,
     {0, 0, 0, 0, 0, 1},
     {250, 250, 250, 250, 250, 250},
     true,
     5},
    {"a failed wait is not ready",
     true,
     true,
     250,
     true,
     1000,
     {-1, -1, -1, -1},
     {250, 250, 250, 250},
     false,
     4},
    {"inactive anti-freeze", true, false, 250, true, 1000, {0}, {1000}, false, 0},
    {"no anti-freeze", false, true, 250, true, 1000, {0}, {1000}, false, 0},
    {"another thread", true, true, 250, false, 1000, {0}, {1000}, false, 0},
    {"another thread without limit",
     true,
     true,
     250,
     false,
     NetWaitForever,
     {1},
     {NetWaitForever},
     true,
     0},
};

TEST(NetSocketHandleWait, SlicesOnlyOnTheMainThreadWithAnActiveAntiFreeze) {
  for (const SliceCase& tc : kSliceCases) {
    SCOPED_TRACE(tc.name);
    TStackScope scope(std::make_unique<TRecordingStack>());
    std::unique_ptr<TCountingAntiFreeze> antiFreeze;
    if (tc.antiFreeze) {
      antiFreeze = std::make_unique<TCountingAntiFreeze>();
      antiFreeze->Active = tc.active;
      antiFreeze->IdleTimeOut = tc.idleTimeOut;
    }
    TNetSocketHandle handle;
    handle.AllocateHandle();
    scope.Recording().SelectResults.assign(tc.waitResults.begin(), tc.waitResults.end());
    bool ready = false;
    if (tc.mainThread) {
      ready = handle.WaitReadable(tc.timeOut);
    } else {
      TBackgroundCall call([&] { ready = handle.WaitReadable(tc.timeOut); });
      call.Finish(std::chrono::seconds(5), "WaitReadable");
    }
    EXPECT_EQ(ready, tc.ready);
    EXPECT_EQ(scope.Recording().SelectTimeOuts(), tc.slices);
    if (antiFreeze) {
      EXPECT_EQ(antiFreeze->Pumps, tc.pumps);
    }
  }
}

TEST(NetSocketHandleWait, WaitOnAnotherSocketIsOneSliceAndOneStep) {
  TStackScope scope(std::make_unique<TRecordingStack>());
  TCountingAntiFreeze antiFreeze;
  TNetSocketHandle handle;  // need not be open
  auto listener = LoopbackListener();
  scope.Recording().SelectResults = {0};
  EXPECT_FALSE(handle.WaitSocketReadable(*listener, 1000));
  EXPECT_EQ(scope.Recording().SelectTimeOuts(), std::vector<std::int32_t>{1000});
  EXPECT_EQ(antiFreeze.Pumps, 1);
}

// ---------------------------------------------------------------------------------------
// Copying and the bindings collection

TEST(NetSocketHandleAssign, CopiesAddressesOnlyAndOnlyFromItsOwnClass) {
  TStackScope scope;
  auto listener = LoopbackListener();
  TSocketPair pair = LoopbackPair(*listener);
  pair.Server->ClientPortMin = 7000;
  pair.Server->ClientPortMax = 7010;
  TNetSocketHandle copy;
  copy.Assign(pair.Server.get());
  EXPECT_EQ(copy.IP, "127.0.0.1");
  EXPECT_EQ(copy.Port, listener->Port);
  EXPECT_EQ(copy.RemoteIP, "127.0.0.1");
  EXPECT_EQ(copy.RemotePort, pair.Client->Port);
  EXPECT_FALSE(copy.IsAllocated());
  EXPECT_EQ(copy.Descriptor(), -1);
  EXPECT_EQ(copy.ClientPortMin, 0);
  EXPECT_EQ(copy.ClientPortMax, 0);

  TSocketHandleTestSubclass other;
  EXPECT_NET_RAISES(copy.Assign(&other), EConvertError,
                    "Cannot assign a TSocketHandleTestSubclass to a TNetSocketHandle");
}

TEST(NetSocketHandles, BindingsStartAtTheDefaultPortOfTheirTime) {
  TStackScope scope;
  TNetSocketHandles bindings(nullptr);
  bindings.DefaultPort = 888;
  TNetSocketHandle* first = bindings.AddBinding();
  bindings.DefaultPort = 8080;
  TNetSocketHandle* second = bindings.AddBinding();
  EXPECT_EQ(bindings.Count(), 2);
  EXPECT_EQ(first->Port, 888);
  EXPECT_EQ(second->Port, 8080);
  EXPECT_EQ(bindings.BindingAt(1), second);
  EXPECT_EQ(first->Collection(), &bindings);
  EXPECT_NET_RAISES(bindings.BindingAt(2), EListError, "List index out of bounds (2)");

  // A handle made inside the collection takes the default port too.
  auto* direct = new TNetSocketHandle(&bindings);
  EXPECT_EQ(direct->Port, 8080);
  EXPECT_EQ(bindings.Count(), 3);

  first->IP = "127.0.0.1";
  TNetSocketHandles copy(nullptr);
  copy.Assign(&bindings);
  ASSERT_EQ(copy.Count(), 3);
  EXPECT_EQ(copy.BindingAt(0)->IP, "127.0.0.1");
  EXPECT_EQ(copy.BindingAt(0)->Port, 888);
  EXPECT_EQ(copy.BindingAt(1)->Port, 8080);

  // A binding that goes leaves its collection; the collection frees the others.
  bindings.Delete(0);
  EXPECT_EQ(bindings.Count(), 2);
  EXPECT_EQ(second->Index(), 0);
}

}  // namespace
