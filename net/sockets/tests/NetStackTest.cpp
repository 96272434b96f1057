#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/sockets/NetStackPosix.h"
#include "tests/support/NetAssert.h"
#include "tests/support/SocketTestSupport.h"

namespace {

// ---------------------------------------------------------------------------------------
// Error numbers and texts

struct ErrnoCase {
  const char* name;
  int platformErrno;
  std::int32_t expected;
};

TEST(NetStackErrors, PlatformErrorsMapToTheNumberOfTheSameName) {
  const ErrnoCase cases[] = {
      {"EINTR", EINTR, 10004},
      {"EBADF", EBADF, 10009},
      {"EINVAL", EINVAL, 10022},
      {"EAGAIN", EAGAIN, 10035},
      {"ENOTSOCK", ENOTSOCK, 10038},
      {"EADDRINUSE", EADDRINUSE, 10048},
      {"EADDRNOTAVAIL", EADDRNOTAVAIL, 10049},
      {"ECONNABORTED", ECONNABORTED, 10053},
      {"ECONNRESET", ECONNRESET, 10054},
      {"ENOTCONN", ENOTCONN, 10057},
      {"ESHUTDOWN", ESHUTDOWN, 10058},
      {"ETIMEDOUT", ETIMEDOUT, 10060},
      {"ECONNREFUSED", ECONNREFUSED, 10061},
      {"EHOSTUNREACH", EHOSTUNREACH, 10065},
      {"ENOTEMPTY", ENOTEMPTY, 10066},
      // A send after the peer has gone reads as the reset it is.
      {"EPIPE", EPIPE, 10054},
      // No number of the same name: kept as it is, below the stack's range.
      {"ENOMEM", ENOMEM, ENOMEM},
  };
  for (const ErrnoCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(TNetStackPosix::PlatformErrorNumber(tc.platformErrno), tc.expected);
  }
}

TEST(NetStackErrors, ResolverFailuresMapToTheResolverNumbers) {
  const ErrnoCase cases[] = {
      {"no such name", EAI_NONAME, 11001},
      {"try again", EAI_AGAIN, 11002},
      {"no recovery", EAI_FAIL, 11003},
      {"no data", EAI_NODATA, 11004},
  };
  for (const ErrnoCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(TNetStackPosix::ResolverErrorNumber(tc.platformErrno), tc.expected);
  }
}

TEST(NetStackErrors, ErrorTextFormatsNumberAndText) {
  TStackScope scope;
  struct TextCase {
    std::int32_t number;
    const char* expected;
  };
  const TextCase cases[] = {
      {10061, "Socket Error # 10061\r\nConnection refused."},
      {10048, "Socket Error # 10048\r\nAddress already in use."},
      {10054, "Socket Error # 10054\r\nConnection reset by peer."},
      {10066, "Socket Error # 10066\r\nDirectory not empty"},      // no full stop
      {10035, "Socket Error # 10035\r\nOperation would block. "},  // trailing blank
      {11001, "Socket Error # 11001\r\nHost not found."},
      {11004, "Socket Error # 11004\r\n"},  // no text of its own
      {4711, "Socket Error # 4711\r\n"},
  };
  for (const TextCase& tc : cases) {
    SCOPED_TRACE(tc.number);
    EXPECT_EQ(SharedStack->ErrorText(tc.number), tc.expected);
  }
}

TEST(NetStackErrors, RaisePlatformErrorCarriesNumberAndText) {
  TStackScope scope;
  try {
    SharedStack->RaisePlatformError(WSAHOST_NOT_FOUND);
    FAIL() << "no exception";
  } catch (const ENetSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), 11001);
    EXPECT_STREQ(e.what(), "Socket Error # 11001\r\nHost not found.");
  }
}

// ---------------------------------------------------------------------------------------
// CheckSocketResult on real failures

TEST(NetStackCheckSocketResult, OnlyMinusOneReadsTheError) {
  TStackScope scope;
  auto first = LoopbackListener();
  auto second = std::make_unique<TNetSocketHandle>();
  second->AllocateHandle();
  // A bind to a port that the first handle holds: address in use.
  const std::int32_t failed =
      SharedStack->BindSocket(second->Descriptor(), NetAddressFamilyIPv4, "127.0.0.1", first->Port);
  ASSERT_EQ(failed, -1);

  EXPECT_TRUE(SharedStack->CheckSocketResult(failed, {WSAEINTR, WSAEADDRINUSE}));
  EXPECT_EQ(TNetStack::RecentError(), WSAEADDRINUSE);

  // Any other result leaves RecentError alone.
  EXPECT_FALSE(SharedStack->CheckSocketResult(0));
  EXPECT_FALSE(SharedStack->CheckSocketResult(5, {WSAEADDRINUSE}));
  EXPECT_EQ(TNetStack::RecentError(), WSAEADDRINUSE);

  // Not ignored: raised with number and text.
  try {
    SharedStack->CheckSocketResult(failed, {WSAECONNRESET});
    FAIL() << "no exception";
  } catch (const ENetSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), 10048);
    EXPECT_STREQ(e.what(), "Socket Error # 10048\r\nAddress already in use.");
  }
}

TEST(NetStackCheckSocketResult, RefusedConnectRaisesConnectionRefused) {
  TStackScope scope;
  // A socket bound but not listening answers a connect with a reset: refused.
  auto closedPort = std::make_unique<TNetSocketHandle>();
  closedPort->AllocateHandle();
  closedPort->IP = "127.0.0.1";
  closedPort->BindLocal();

  auto client = std::make_unique<TNetSocketHandle>();
  client->AllocateHandle();
  client->SetRemote("127.0.0.1", closedPort->Port);
  const std::int32_t result = client->ConnectToPeer(NetAddressFamilyIPv4);
  ASSERT_EQ(result, -1);
  try {
    SharedStack->CheckSocketResult(result);
    FAIL() << "no exception";
  } catch (const ENetSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), 10061);
    EXPECT_STREQ(e.what(), "Socket Error # 10061\r\nConnection refused.");
  }
}

TEST(NetStackCheckSocketResult, AddressOfAnUnconnectedSocketRaises) {
  TStackScope scope;
  auto handle = std::make_unique<TNetSocketHandle>();
  handle->AllocateHandle();
  std::int32_t family = 0;
  std::string ip;
  std::int32_t port = 0;
  try {
    SharedStack->PeerAddressOf(handle->Descriptor(), family, ip, port);
    FAIL() << "no exception";
  } catch (const ENetSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), 10057);
    EXPECT_STREQ(e.what(), "Socket Error # 10057\r\nSocket is not connected.");
  }
}

TEST(NetStackCheckSocketResult, SocketThatCannotOpenRaisesInvalidSocket) {
  TStackScope scope;
  EXPECT_NET_RAISES(SharedStack->NewSocketHandle(/*ASocketType=*/4711, NetProtocolDefault),
                    ENetInvalidSocket, "Cannot allocate socket.");
}

// ---------------------------------------------------------------------------------------
// Addresses

TEST(NetStackAddresses, HostToAddress) {
  TStackScope scope(std::make_unique<TRecordingStack>());
  struct HostCase {
    const char* host;
    const char* expected;
    bool resolved;
  };
  const HostCase cases[] = {
      {"localhost", "127.0.0.1", false},
      {"LocalHost", "127.0.0.1", false},
      {"LOCALHOST", "127.0.0.1", false},
      {"192.168.001.010", "192.168.001.010", false},  // unchanged, leading zeros and all
      {"10.0.0.300", "192.0.2.1", true},              // 300 is no byte: a name
      {"example.invalid", "192.0.2.1", true},
  };
  for (const HostCase& tc : cases) {
    SCOPED_TRACE(tc.host);
    const std::size_t before = scope.Recording().LookedUp().size();
    EXPECT_EQ(SharedStack->HostToAddress(tc.host), tc.expected);
    const std::vector<std::string> lookedUp = scope.Recording().LookedUp();
    EXPECT_EQ(lookedUp.size(), before + (tc.resolved ? 1 : 0));
    if (tc.resolved) {
      EXPECT_EQ(lookedUp.back(), tc.host);
    }
  }
}

TEST(NetStackAddresses, IsIPv4Text) {
  TStackScope scope;
  struct TextCase {
    const char* text;
    bool expected;
  };
  const TextCase cases[] = {
      {"127.0.0.1", true},       {"0.0.0.0", true},
      {"255.255.255.255", true}, {"192.168.001.010", true},
      {"1.2.3", false},      // the fourth part is empty
      {"1.2.3.4.5", false},  // the fourth part is "4.5"
      {"256.1.1.1", false},      {"1.2.3.256", false},
      {"1..3.4", false},         {"", false},
      {"a.b.c.d", false},        {"-1.2.3.4", false},
      {" 1.2.3.4", false},       {"1.2.3.4 ", false},
      {"0x1.2.3.4", false},
  };
  for (const TextCase& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(SharedStack->IsIPv4Text(tc.text), tc.expected);
  }
}

TEST(NetStackAddresses, TextAndBytes) {
  TStackScope scope;
  EXPECT_EQ(SharedStack->AddressToText({127, 0, 0, 1}), "127.0.0.1");
  EXPECT_EQ(SharedStack->AddressToText({10, 0, 200, 255}), "10.0.200.255");

  struct BytesCase {
    const char* text;
    TNetIPv4Bytes expected;
  };
  const BytesCase cases[] = {
      {"127.0.0.1", {127, 0, 0, 1}},
      {"192.168.001.010", {192, 168, 1, 10}},
      {"1.2.3.4.5", {1, 2, 3, 4}},   // the rest after a fourth dot is ignored
      {"300.1.1.1", {44, 1, 1, 1}},  // low 8 bits
  };
  for (const BytesCase& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(SharedStack->TextToAddress(tc.text), tc.expected);
  }
  EXPECT_EQ(SharedStack->AddressValue("127.0.0.1"), SharedStack->HostToNetLong(0x7F000001));

  EXPECT_NET_RAISES(SharedStack->TextToAddress("1.x.3.4"), EConvertError,
                    "'x' is not a valid integer value");
}

TEST(NetStackAddresses, ByteOrder) {
  TStackScope scope;
  const std::uint16_t port = SharedStack->HostToNetShort(0x1234);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&port)[0], 0x12);
  EXPECT_EQ(SharedStack->NetToHostShort(port), 0x1234);
  const std::uint32_t value = SharedStack->HostToNetLong(0x01020304);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&value)[0], 0x01);
  EXPECT_EQ(SharedStack->NetToHostLong(value), 0x01020304U);
}

// ---------------------------------------------------------------------------------------
// Names and services. Only names of the hosts file are looked up: any other name would
// leave the machine for a name server.

TEST(NetStackNames, LooksUpNamesOfTheHostsFile) {
  TStackScope scope;
  EXPECT_EQ(SharedStack->LookupHostAddress("localhost"), "127.0.0.1");
  EXPECT_EQ(SharedStack->LookupHostName("127.0.0.1"), "localhost");
  EXPECT_FALSE(SharedStack->LocalHostName().empty());
}

// The local host name resolves through the hosts file only where it is listed there.
bool HostsFileLists(const std::string& AName) {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  for (int lines = 0; lines < 10000 && std::getline(hosts, line); ++lines) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string word;
    words >> word;  // the address
    while (words >> word) {
      if (word == AName) {
        return true;
      }
    }
  }
  return false;
}

TEST(NetStackNames, LocalAddressListIsRefilledOnEveryCall) {
  TStackScope scope;
  if (!HostsFileLists(SharedStack->LocalHostName())) {
    GTEST_SKIP() << "the local host name is not in the hosts file";
  }
  TStringList& list = SharedStack->LocalAddressList();
  ASSERT_GE(list.Count(), 1);
  const std::int32_t count = list.Count();
  list.Add("stale entry");
  EXPECT_EQ(&SharedStack->LocalAddressList(), &list);  // the stack's own list
  EXPECT_EQ(list.Count(), count);
  EXPECT_EQ(SharedStack->FirstLocalAddress(), list[0]);
  EXPECT_TRUE(SharedStack->IsIPv4Text(list[0]));
}

TEST(NetStackNames, ServicePort) {
  TStackScope scope;
  EXPECT_EQ(SharedStack->ServicePort("8080"), 8080);
  if (std::ifstream("/etc/services").good()) {
    EXPECT_EQ(SharedStack->ServicePort("http"), 80);
  }
  for (const char* name : {"no-such-service-here", "", "80a", "-80"}) {
    SCOPED_TRACE(name);
    try {
      SharedStack->ServicePort(name);
      FAIL() << "no exception";
    } catch (const ENetInvalidServiceName& e) {
      EXPECT_EQ(std::string(e.what()), std::string(name) + " is not a valid service.");
    }
  }
}

TEST(NetStackNames, ServiceNames) {
  TStackScope scope;
  if (!std::ifstream("/etc/services").good()) {
    GTEST_SKIP() << "no services file";
  }
  const std::unique_ptr<TStringList> http = SharedStack->ServiceNames(80);
  ASSERT_GE(http->Count(), 1);
  EXPECT_EQ(http->Strings(0), "http");  // the official name first, then the aliases
  EXPECT_EQ(SharedStack->ServiceNames(64999)->Count(), 0);
}

// ---------------------------------------------------------------------------------------
// Readiness waits

TEST(NetStackSelect, MoreThan64DescriptorsRaiseBeforeWaiting) {
  TStackScope scope;
  TNetSocketDescriptorList tooMany(65, 0);
  for (int list = 0; list < 3; ++list) {
    SCOPED_TRACE(list);
    TNetSocketDescriptorList copy = tooMany;
    TNetSocketDescriptorList* lists[3] = {nullptr, nullptr, nullptr};
    lists[list] = &copy;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NET_RAISES(SharedStack->SelectSockets(lists[0], lists[1], NetWaitForever, lists[2]),
                      ENetStackSetSizeExceeded, "Set Size Exceeded.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
}

TEST(NetStackSelect, RefillsEachListWithItsReadyDescriptors) {
  TStackScope scope;
  auto listener = LoopbackListener();
  TSocketPair quiet = LoopbackPair(*listener);
  TSocketPair talking = LoopbackPair(*listener);
  ASSERT_EQ(talking.Client->SendBytes("x", 1, 0), 1);

  TNetSocketDescriptorList reads{quiet.Server->Descriptor(), talking.Server->Descriptor()};
  TNetSocketDescriptorList writes{quiet.Server->Descriptor()};
  TNetSocketDescriptorList errors{quiet.Server->Descriptor(), talking.Server->Descriptor()};
  // The readable one and the writable one: two ready descriptors.
  EXPECT_EQ(SharedStack->SelectSockets(&reads, &writes, 2000, &errors), 2);
  EXPECT_EQ(reads, TNetSocketDescriptorList{talking.Server->Descriptor()});
  EXPECT_EQ(writes, TNetSocketDescriptorList{quiet.Server->Descriptor()});
  EXPECT_TRUE(errors.empty());

  // Nothing ready: 0 after the time-out, every list emptied.
  TNetSocketDescriptorList idle{quiet.Server->Descriptor()};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SharedStack->SelectSockets(&idle, nullptr, 50, nullptr), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  EXPECT_TRUE(idle.empty());

  // An orderly close counts as readable.
  quiet.Client->CloseDescriptor();
  TNetSocketDescriptorList closing{quiet.Server->Descriptor()};
  EXPECT_EQ(SharedStack->SelectSockets(&closing, nullptr, NetWaitForever, nullptr), 1);
}

TEST(NetStackSelect, ACaughtSignalDoesNotShortenTheWait) {
  TStackScope scope;
  TNoOpSignalHandler handler(SIGUSR1);
  auto listener = LoopbackListener();
  TSocketPair quiet = LoopbackPair(*listener);
  std::int32_t result = 1;
  std::chrono::steady_clock::duration waited{};
  TBackgroundCall waitCall([&] {
    TNetSocketDescriptorList reads{quiet.Server->Descriptor()};
    const auto start = std::chrono::steady_clock::now();
    result = SharedStack->SelectSockets(&reads, nullptr, 400, nullptr);
    waited = std::chrono::steady_clock::now() - start;
  });
  waitCall.WaitUntilBlocked();
  waitCall.Signal(SIGUSR1);
  waitCall.Finish(std::chrono::seconds(5), "SelectSockets");
  EXPECT_EQ(result, 0);  // a time-out, not a failure
  // The wait went on for the time that was left: neither cut short nor begun again.
  EXPECT_GE(waited, std::chrono::milliseconds(395));
  EXPECT_LT(waited, std::chrono::milliseconds(790));
}

TEST(NetStackSelect, FailedWaitsReturnMinusOne) {
  TStackScope scope;
  auto listener = LoopbackListener();
  TNetSocketDescriptorList reads{listener->Descriptor()};
  // A negative time-out other than "no limit" is invalid.
  EXPECT_EQ(SharedStack->SelectSockets(&reads, nullptr, -1, nullptr), -1);
  EXPECT_EQ(SharedStack->LastPlatformError(), WSAEINVAL);

  // A closed descriptor fails at once.
  auto closed = std::make_unique<TNetSocketHandle>();
  closed->AllocateHandle();
  const TNetSocketDescriptor gone = closed->Descriptor();
  closed->CloseDescriptor();
  TNetSocketDescriptorList stale{gone};
  if (::fcntl(gone, F_GETFD) == -1) {  // not reused by another socket meanwhile
    EXPECT_EQ(SharedStack->SelectSockets(&stale, nullptr, 5000, nullptr), -1);
    EXPECT_EQ(SharedStack->LastPlatformError(), WSAEBADF);
  }
}

// ---------------------------------------------------------------------------------------
// Sending to a peer that has gone

TEST(NetStackSend, PeerThatHasGoneGivesAnErrorNotASignal) {
  TStackScope scope;
  auto listener = LoopbackListener();
  TSocketPair pair = LoopbackPair(*listener);
  // The peer leaves with unread data, so its end answers with a reset.
  ASSERT_EQ(pair.Client->SendBytes("unread", 6, 0), 6);
  ASSERT_TRUE(pair.Server->WaitReadable(2000));
  pair.Server->CloseDescriptor();

  const std::string chunk(4096, 'x');
  std::int32_t result = 0;
  for (int i = 0; i < 1000 && result != -1; ++i) {
    result = pair.Client->SendBytes(chunk.data(), static_cast<std::int32_t>(chunk.size()), 0);
  }
  ASSERT_EQ(result, -1);
  try {
    SharedStack->CheckSocketResult(result);
    FAIL() << "no exception";
  } catch (const ENetSocketError& e) {
    EXPECT_TRUE(e.ErrorNumber() == WSAECONNRESET || e.ErrorNumber() == WSAECONNABORTED)
        << e.ErrorNumber();
  }
}

// ---------------------------------------------------------------------------------------
// Whole-file send

class NetStackFileTransmit : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/ostrel-sendfile-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    FFileName = name;
    for (int i = 0; i < 100000; ++i) {
      FContent.push_back(static_cast<char>('a' + i % 26));
    }
    std::ofstream(FFileName, std::ios::binary) << FContent;
  }
  void TearDown() override { std::remove(FFileName.c_str()); }

  std::string FFileName;
  std::string FContent;
  TStackScope FScope;
};

TEST_F(NetStackFileTransmit, SendsTheWholeFile) {
  ASSERT_NE(FileTransmitHook, nullptr);
  auto listener = LoopbackListener();
  TSocketPair pair = LoopbackPair(*listener);
  std::string received;
  TBackgroundCall reader([&] {
    char buffer[8192];
    for (int i = 0; i < 10000 && received.size() < FContent.size(); ++i) {
      if (!pair.Client->WaitReadable(5000)) {
        return;
      }
      const std::int32_t n = pair.Client->ReceiveBytes(buffer, sizeof(buffer), 0);
      if (n <= 0) {
        return;
      }
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  EXPECT_EQ(FileTransmitHook(pair.Server->Descriptor(), FFileName),
            static_cast<std::int64_t>(FContent.size()));
  reader.Finish(std::chrono::seconds(10), "reader");
  EXPECT_EQ(received, FContent);
}

TEST_F(NetStackFileTransmit, FailureGivesZero) {
  auto listener = LoopbackListener();
  TSocketPair pair = LoopbackPair(*listener);
  EXPECT_EQ(FileTransmitHook(pair.Server->Descriptor(), FFileName + ".missing"), 0);

  // A peer that has gone: 0, and the process lives on.
  ASSERT_EQ(pair.Server->SendBytes("unread", 6, 0), 6);
  ASSERT_TRUE(pair.Client->WaitReadable(2000));
  pair.Client->CloseDescriptor();
  std::int64_t result = 1;
  for (int i = 0; i < 20 && result != 0; ++i) {
    result = FileTransmitHook(pair.Server->Descriptor(), FFileName);
  }
  EXPECT_EQ(result, 0);
}

// ---------------------------------------------------------------------------------------
// Socket sets

TEST(NetSocketListPosix, HoldsUpTo64Descriptors) {
  TNetSocketListPosix set;
  for (TNetSocketDescriptor d = 100; d < 164; ++d) {
    set.AddSocket(d);
  }
  EXPECT_EQ(set.SocketCount(), 64);
  EXPECT_NET_RAISES(set.AddSocket(164), ENetStackSetSizeExceeded, "Set Size Exceeded.");
  for (const std::int32_t index : {-1, 64}) {
    SCOPED_TRACE(index);
    EXPECT_NET_RAISES(set.SocketAt(index), ENetStackSetSizeExceeded, "Set Size Exceeded.");
  }

  // Removing moves the last descriptor into the freed slot; an unknown one is ignored.
  set.RemoveSocket(101);
  EXPECT_EQ(set.SocketCount(), 63);
  EXPECT_EQ(set.SocketAt(1), 163);
  EXPECT_EQ(set.SocketAt(62), 162);
  set.RemoveSocket(4711);
  EXPECT_EQ(set.SocketCount(), 63);
}

}  // namespace
