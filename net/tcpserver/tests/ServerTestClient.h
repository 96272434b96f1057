#ifndef NET_TCPSERVER_TESTS_SERVERTESTCLIENT_H
#define NET_TCPSERVER_TESTS_SERVERTESTCLIENT_H

// A plain blocking loopback client for the server tests, written on raw sockets so that
// the client side shares nothing with the code under test. Every receive is bounded.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

class TTestClient {
 public:
  // Connects to 127.0.0.1:APort; Connected() tells whether it worked.
  explicit TTestClient(std::int32_t APort, int ATimeoutMs = 5000) {
    FHandle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{ATimeoutMs / 1000, (ATimeoutMs % 1000) * 1000};
    ::setsockopt(FHandle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(FHandle, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(APort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FConnected = ::connect(FHandle, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~TTestClient() { Close(); }
  TTestClient(const TTestClient&) = delete;
  TTestClient& operator=(const TTestClient&) = delete;

  bool Connected() const { return FConnected; }

  bool Send(const std::string& AText) {
    std::size_t done = 0;
    while (done < AText.size()) {
      const ssize_t n = ::send(FHandle, AText.data() + done, AText.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Up to and without the next LF (a CR before it goes too); "<eof>" when the server closes
  // first, "<timeout>" when nothing comes in time.
  std::string ReadLine() {
    std::string line;
    for (;;) {
      const std::size_t lf = FPending.find('\n');
      if (lf != std::string::npos) {
        line = FPending.substr(0, lf);
        FPending.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        return line;
      }
      const int n = ReceiveSome();
      if (n == 0) {
        return "<eof>";
      }
      if (n < 0) {
        return "<timeout>";
      }
    }
  }
  // Everything until the server closes (what is buffered included).
  std::string ReadAll() {
    while (ReceiveSome() > 0) {
    }
    std::string result;
    result.swap(FPending);
    return result;
  }
  // True when the server has closed the connection (within the receive time-out).
  bool ServerClosed() {
    for (;;) {
      const int n = ReceiveSome();
      if (n == 0) {
        return true;
      }
      if (n < 0) {
        return false;
      }
    }
  }
  void Close() {
    if (FHandle >= 0) {
      ::close(FHandle);
      FHandle = -1;
    }
  }

 private:
  // Bytes received (appended to FPending), 0 at the end, -1 on time-out or error.
  int ReceiveSome() {
    char buffer[4096];
    const ssize_t n = ::recv(FHandle, buffer, sizeof(buffer), 0);
    if (n > 0) {
      FPending.append(buffer, static_cast<std::size_t>(n));
    }
    return static_cast<int>(n);
  }

  int FHandle = -1;
  bool FConnected = false;
  std::string FPending;
};

// Entries of a /proc/self folder (open descriptors, threads).
inline int CountEntries(const char* AFolder) {
  int count = 0;
  if (DIR* dir = ::opendir(AFolder)) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') {
        ++count;
      }
    }
    ::closedir(dir);
  }
  return count;
}

inline int OpenDescriptors() {
  return CountEntries("/proc/self/fd") - 1;  // without the one that lists them
}

inline int ProcessThreads() {
  return CountEntries("/proc/self/task");
}

#endif  // NET_TCPSERVER_TESTS_SERVERTESTCLIENT_H
