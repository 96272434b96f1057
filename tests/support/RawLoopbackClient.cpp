/*
 * Reads a server's bytes into one buffer, FPending, and cuts lines, whole replies or everything so
 * far from its front. Receiving ends up in ReceiveSome, which appends what arrives and records a
 * close or reset. Bytes beyond what a read returns stay buffered for the next one, so reads can be
 * mixed on a kept-open connection. ReadResponse and ReadUntilClose hold one deadline for the whole
 * call, while the other reads apply FTimeoutMs to each receive.
 */
#include "tests/support/RawLoopbackClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

namespace {

using TClock = std::chrono::steady_clock;

// The cast matters: tolower is undefined for a negative char. The length is kept, so offsets found
// in the result fit the original.
std::string LowerAscii(std::string AText) {
  for (char& c : AText) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return AText;
}

}  // namespace

TRawLoopbackClient::TRawLoopbackClient(std::int32_t APort, int ATimeoutMs)
    : FTimeoutMs(ATimeoutMs) {
  FHandle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FHandle < 0) {
    ADD_FAILURE() << "no socket for a connect to port " << APort << ": " << errno;
    return;
  }
  // Whole seconds and the rest in microseconds: 2500 ms gives 2 and 500000. Set before the
  // connect, because on Linux the send time-out bounds that too.
  timeval tv{ATimeoutMs / 1000, static_cast<suseconds_t>(ATimeoutMs % 1000) * 1000};
  ::setsockopt(FHandle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(FHandle, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(APort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FConnected = ::connect(FHandle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  if (!FConnected) {
    ADD_FAILURE() << "connect to port " << APort << " failed: " << errno;
  }
}

TRawLoopbackClient::~TRawLoopbackClient() {
  Close();
}

bool TRawLoopbackClient::Send(const std::string& ABytes) {
  std::size_t sent = 0;
  while (sent < ABytes.size()) {
    pollfd item{FHandle, POLLOUT, 0};
    if (::poll(&item, 1, 3000) <= 0) {
      return false;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    const ssize_t n = ::send(FHandle, ABytes.data() + sent, ABytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void TRawLoopbackClient::ShutdownSend() {
  ::shutdown(FHandle, SHUT_WR);
}

void TRawLoopbackClient::Reset() {
  // Lingering for zero seconds makes close drop unsent data and send a reset, so it must be set
  // before Close.
  linger option{1, 0};
  ::setsockopt(FHandle, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
  Close();
}

void TRawLoopbackClient::Close() {
  if (FHandle >= 0) {
    ::close(FHandle);
    // Makes a second Close, such as the destructor's, do nothing rather than close a reused
    // descriptor number.
    FHandle = -1;
  }
}

std::string TRawLoopbackClient::ReadLine() {
  for (;;) {
    const std::size_t lf = FPending.find('\n');
    if (lf != std::string::npos) {
      std::string line = FPending.substr(0, lf);
      FPending.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      return line;
    }
    const int n = ReceiveSome(FTimeoutMs);
    if (n == 0) {
      return "<eof>";
    }
    if (n < 0) {
      // A receive error, a reset included, ends here too; a partial line stays in FPending.
      return "<timeout>";
    }
  }
}

std::string TRawLoopbackClient::ReadAll() {
  while (ReceiveSome(FTimeoutMs) > 0) {
  }
  return std::exchange(FPending, std::string());
}

bool TRawLoopbackClient::ServerClosed() {
  for (;;) {
    const int n = ReceiveSome(FTimeoutMs);
    if (n == 0) {
      return true;
    }
    if (n < 0) {
      return false;
    }
  }
}

std::string TRawLoopbackClient::ReadResponse(int ATimeoutMs) {
  const auto deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  auto left = [&] {
    // Clamped at 0 because poll takes a negative time-out as no limit.
    return static_cast<int>(std::max<std::int64_t>(
        0,
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count()));
  };
  std::size_t headEnd;
  while ((headEnd = FPending.find("\r\n\r\n")) == std::string::npos) {
    if (!ReceiveMore(left())) {
      return {};
    }
  }
  headEnd += 4;
  std::size_t length = 0;
  const std::string head = LowerAscii(FPending.substr(0, headEnd));
  const std::size_t field = head.find("\r\ncontent-length:");
  if (field != std::string::npos) {
    // 17 is the length of the searched text, CR LF included; strtoul skips blanks and stops at the
    // CR.
    length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
  }
  if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    // Chunk after chunk up to the last one and the end of its trailer.
    std::size_t at = headEnd;
    // Works in offsets, since receiving may move FPending's storage.
    const auto lineEnd = [&](std::size_t AFrom) {
      std::size_t end;
      while ((end = FPending.find("\r\n", AFrom)) == std::string::npos) {
        if (!ReceiveMore(left())) {
          return std::string::npos;
        }
      }
      return end;
    };
    for (;;) {
      const std::size_t end = lineEnd(at);
      if (end == std::string::npos) {
        return {};
      }
      const std::size_t size = std::strtoul(FPending.c_str() + at, nullptr, 16);
      at = end + 2;
      if (size == 0) {
        break;
      }
      // The 2 is the CR LF that closes the chunk's data.
      while (FPending.size() < at + size + 2) {
        if (!ReceiveMore(left())) {
          return {};
        }
      }
      at += size + 2;
    }
    for (std::size_t end = lineEnd(at); end != at; end = lineEnd(at)) {
      if (end == std::string::npos) {
        return {};
      }
      at = end + 2;
    }
    // For a 5-byte chunk "hello" and the last chunk, at moves 3, 10, 13 past the head, and the
    // empty line makes length 15.
    length = at + 2 - headEnd;
  }
  while (FPending.size() < headEnd + length) {
    if (!ReceiveMore(left())) {
      return {};
    }
  }
  std::string reply = FPending.substr(0, headEnd + length);
  FPending.erase(0, headEnd + length);
  return reply;
}

std::string TRawLoopbackClient::ReadUntilClose(int ATimeoutMs) {
  const auto deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (!FClosed && TClock::now() < deadline) {
    // Short waits let the deadline be checked often.
    ReceiveMore(10);
  }
  return std::exchange(FPending, std::string());
}

int TRawLoopbackClient::ReceiveSome(int ATimeoutMs) {
  if (FHandle < 0) {
    return -1;
  }
  pollfd item{FHandle, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&item, 1, ATimeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) {
    return -1;
  }
  char buffer[16384];
  const ssize_t n = ::recv(FHandle, buffer, sizeof(buffer), 0);
  if (n > 0) {
    FPending.append(buffer, static_cast<std::size_t>(n));
    return static_cast<int>(n);
  }
  FClosed = true;
  // A time-out returns earlier, so it leaves FClosed and FReset untouched.
  FReset = n < 0 && errno == ECONNRESET;
  return n == 0 ? 0 : -1;
}

bool TRawLoopbackClient::ReceiveMore(int ATimeoutMs) {
  return !FClosed && ReceiveSome(ATimeoutMs) > 0;
}
