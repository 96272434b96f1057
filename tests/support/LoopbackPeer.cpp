/*
 * Runs the far end of a test's TCP conversation on a thread of its own, and offers the raw socket
 * helpers it is built from. The constructor listens before it starts the thread, so a client can
 * connect as soon as the port is known. Run accepts one client, hands the script a TSession,
 * closes the connection and signals through MarkDone, which Join waits for. FLock guards the
 * received bytes and the done flag shared with the test's thread, while the atomic FStopping lets
 * the destructor cut the socket waits short.
 */
#include "tests/support/LoopbackPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

using TClock = std::chrono::steady_clock;

constexpr int kSliceMs = 20;  // waits are cut into slices to notice a stopping peer

}  // namespace

int ListenOnLoopback(int AQueue, std::int32_t& VPort) {
  const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) {
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // The order matters: bind with port 0 makes the system choose, and getsockname then overwrites
  // address with the chosen port.
  if (::bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(handle, AQueue) != 0 ||
      ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // close may change errno, and callers report the reason of the first failure.
    const int error = errno;
    ::close(handle);
    errno = error;
    return -1;
  }
  VPort = ntohs(address.sin_port);
  return handle;
}

// The time is checked between slices, so a wait can overrun by about one: with 50 ms, slices start
// near 0, 20 and 40 and the last ends near 60. A time-out of 0 returns false without polling.
bool PollReadable(int AHandle, int ATimeoutMs, const std::atomic<bool>& AStopping) {
  const auto deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (!AStopping && TClock::now() < deadline) {
    pollfd item{AHandle, POLLIN, 0};
    const int rc = ::poll(&item, 1, kSliceMs);
    // A hang-up or socket error also counts as readable; the receive that follows reports it.
    if (rc > 0) {
      return true;
    }
    if (rc < 0 && errno != EINTR) {
      return false;
    }
  }
  return false;
}

bool SendAllBytes(int AHandle, const std::string& ABytes) {
  std::size_t sent = 0;
  // The cap on attempts ends the loop even if sends keep being interrupted. An empty ABytes
  // succeeds without a send call.
  for (int attempt = 0; attempt < 100000 && sent < ABytes.size(); ++attempt) {
    // MSG_NOSIGNAL turns a send to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process.
    const ssize_t n = ::send(AHandle, ABytes.data() + sent, ABytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return sent == ABytes.size();
}

std::string LoopbackExchange(std::int32_t APort, const std::string& ABytes, int ATimeoutMs,
                             bool* VReached) {
  const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(APort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool reached =
      handle >= 0 &&
      ::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      SendAllBytes(handle, ABytes);
  if (VReached != nullptr) {
    *VReached = reached;
  }
  std::string reply;
  if (reached) {
    const auto deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (TClock::now() < deadline) {
      pollfd item{handle, POLLIN, 0};
      if (::poll(&item, 1, kSliceMs) <= 0) {
        continue;
      }
      char buffer[16384];
      const ssize_t n = ::recv(handle, buffer, sizeof buffer, 0);
      // Zero is the other side's close, a negative value an error; either way the bytes read so
      // far are returned.
      if (n <= 0) {
        break;
      }
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (handle >= 0) {
    ::close(handle);
  }
  return reply;
}

// ---------------------------------------------------------------------------------------
// TLoopbackPeer::TSession

bool TLoopbackPeer::TSession::WaitReadable() {
  return PollReadable(FHandle, FPeer.FTimeoutMs, FPeer.FStopping);
}

// Every read of a session passes through here, so FReceived records it. A result of 0 covers a
// close, an error, a time-out and a stopping peer alike. The lock is taken only for the append, so
// Received never waits for the network.
std::size_t TLoopbackPeer::TSession::ReceiveSome(char* ABuffer, std::size_t ALength) {
  if (FHandle < 0 || !WaitReadable()) {
    return 0;
  }
  const ssize_t n = ::recv(FHandle, ABuffer, ALength, 0);
  if (n <= 0) {
    return 0;
  }
  std::scoped_lock lock(FPeer.FLock);
  FPeer.FReceived.append(ABuffer, static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

bool TLoopbackPeer::TSession::TrySend(const std::string& ABytes) {
  return FHandle >= 0 && SendAllBytes(FHandle, ABytes);
}

void TLoopbackPeer::TSession::Send(const std::string& ABytes) {
  if (!TrySend(ABytes)) {
    ADD_FAILURE() << "peer send failed: " << std::strerror(errno);
  }
}

void TLoopbackPeer::TSession::PauseMs(int AMilliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(AMilliseconds));
}

void TLoopbackPeer::TSession::SendPieces(const std::vector<std::string>& APieces, int APauseMs) {
  for (const std::string& piece : APieces) {
    Send(piece);
    PauseMs(APauseMs);
  }
}

std::string TLoopbackPeer::TSession::Receive(std::size_t ACount) {
  std::string result;
  char buffer[65536];
  while (result.size() < ACount) {
    // Asking for no more than is missing leaves later bytes in the socket for the next call. For
    // ACount 70000 the first read asks for 65536; if it is filled, the next asks for 4464.
    const std::size_t n = ReceiveSome(buffer, std::min(sizeof buffer, ACount - result.size()));
    if (n == 0) {
      break;
    }
    result.append(buffer, n);
  }
  return result;
}

std::string TLoopbackPeer::TSession::ReceiveUntil(const std::string& ATerminator) {
  std::string result;
  char byte = 0;
  // Reading single bytes keeps anything after the terminator unread. The size test must come
  // first: with 3 bytes read and a terminator of 4, the subtraction would wrap round and compare
  // would throw.
  while (result.size() < ATerminator.size() ||
         result.compare(result.size() - ATerminator.size(), ATerminator.size(), ATerminator) != 0) {
    if (ReceiveSome(&byte, 1) == 0) {
      break;
    }
    result += byte;
  }
  return result;
}

void TLoopbackPeer::TSession::WaitForClose() {
  char buffer[65536];
  while (ReceiveSome(buffer, sizeof buffer) > 0) {
  }
}

void TLoopbackPeer::TSession::ShutdownSend() {
  if (FHandle >= 0) {
    ::shutdown(FHandle, SHUT_WR);
  }
}

void TLoopbackPeer::TSession::Reset() {
  if (FHandle < 0) {
    return;
  }
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
  linger option{1, 0};
  ::setsockopt(FHandle, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  ::close(FHandle);
  // Tells Run that the socket is already closed, and makes later reads and sends of the script
  // fail at once.
  FHandle = -1;
}

// ---------------------------------------------------------------------------------------
// TLoopbackPeer

TLoopbackPeer::TLoopbackPeer(TScript AScript, int ATimeoutMs)
    : FScript(std::move(AScript)), FTimeoutMs(ATimeoutMs) {
  FListener = ListenOnLoopback(4, FPort);
  if (FListener < 0) {
    ADD_FAILURE() << "peer listen: " << std::strerror(errno);
    // Without a thread nobody else would signal, and Join would wait out its full time.
    MarkDone();
    return;
  }
  FThread = std::thread([this] { Run(); });
}

TLoopbackPeer::~TLoopbackPeer() {
  FStopping = true;
  if (FThread.joinable()) {
    // The thread polls FListener, so it must have ended before the listener is closed.
    FThread.join();
  }
  if (FListener >= 0) {
    ::close(FListener);
  }
}

void TLoopbackPeer::Run() {
  int handle = -1;
  const auto deadline = TClock::now() + std::chrono::milliseconds(FTimeoutMs);
  while (!FStopping && TClock::now() < deadline) {
    pollfd item{FListener, POLLIN, 0};
    if (::poll(&item, 1, kSliceMs) > 0) {
      handle = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      break;
    }
  }
  if (handle < 0) {
    // A peer destroyed before a client came is no failure; only running out of time is.
    if (!FStopping) {
      ADD_FAILURE() << "no client connected to the loopback peer";
    }
    MarkDone();
    return;
  }
  // A send to a client that stops reading gives up after the time-out instead of blocking
  // the script (and the destructor's join) for ever.
  timeval sendLimit{FTimeoutMs / 1000, static_cast<suseconds_t>(FTimeoutMs % 1000) * 1000};
  ::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  TSession session(*this, handle);
  try {
    FScript(session);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "peer script raised: " << e.what();
  }
  // Looks at the session's handle, not the local one, because Reset may have closed it.
  if (session.FHandle >= 0) {
    // An orderly close; then take in what the other side still sends until it closes too,
    // so that nothing unread turns our close into a reset.
    session.ShutdownSend();
    session.WaitForClose();
    ::close(session.FHandle);
  }
  MarkDone();
}

void TLoopbackPeer::MarkDone() {
  std::scoped_lock lock(FLock);
  FDone = true;
  FDoneSignal.notify_all();
}

bool TLoopbackPeer::Join() {
  std::unique_lock lock(FLock);
  // Allows one time-out for the client to arrive, one for the script and close, and a second to
  // spare: 21000 ms for the default of 10000. The predicate makes a call after the end return at
  // once.
  return FDoneSignal.wait_for(lock, std::chrono::milliseconds(2 * FTimeoutMs + 1000),
                              [this] { return FDone; });
}

std::string TLoopbackPeer::Received() const {
  std::scoped_lock lock(FLock);
  return FReceived;
}
