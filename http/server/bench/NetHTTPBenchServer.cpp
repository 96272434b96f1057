// A small HTTP server built on the server layer, for the benchmark beside nginx.
//
//   ostrel_http_bench_server serve PORT      answers every GET with a fixed 1 KiB page
//                                            until its standard input closes
//   ostrel_http_bench_server head-memory     the memory that one client costs when it
//                                            sends header lines without end, with the
//                                            head cap and without it

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "http/server/NetHTTPServer.h"

namespace {

// The fixed page: 1024 bytes.
std::string Page() {
  std::string page = "<html><body><p>";
  page += std::string(1024 - page.size() - 19, 'x');
  page += "</p></body></html>\n";
  return page;
}

int Serve(int APort) {
  TNetHTTPServer server;
  const std::string page = Page();
  server.SetDefaultPort(APort);
  server.OnCommandGet = [&page](TNetPeerThread*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo* S) {
    S->BodyText = page;
  };
  server.SetActive(true);
  std::cout << "listening " << server.Bindings().BindingAt(0)->Port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.SetActive(false);
  return 0;
}

// Resident memory of this process in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

// One client sends ALines header lines of 1000 bytes; returns the growth of the resident
// memory while the server holds them, and whether the server answered 431.
void MeasureHead(bool ACapped, int ALines) {
  TNetHTTPServer server;
  server.SetDefaultPort(0);
  if (!ACapped) {
    server.MaxHeaderLines = 0;
    server.MaxHeaderBytes = 0;
  }
  server.OnCommandGet = [](TNetPeerThread*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo*) {};
  server.SetActive(true);
  const int port = server.Bindings().BindingAt(0)->Port;
  const long before = ResidentKiB();

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::perror("head bench: connect");
    ::close(fd);
    return;
  }
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  std::string request = "GET / HTTP/1.1\r\n";
  const std::string line = "X-Filler: " + std::string(988, 'f') + "\r\n";
  long sentLines = 0;
  bool refused = false;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
    for (int i = 0; i < ALines; ++i) {
      if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        refused = true;
        break;
      }
      ++sentLines;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long after = ResidentKiB();
  char reply[64] = {};
  ::recv(fd, reply, sizeof(reply) - 1, MSG_DONTWAIT);
  ::close(fd);
  server.SetActive(false);
  std::printf("%-22s sent %6ld header lines (%5.1f MiB): resident memory %+7ld KiB%s%s\n",
              ACapped ? "with the head cap:" : "without a cap:", sentLines,
              static_cast<double>(sentLines) * 1000.0 / (1024.0 * 1024.0), after - before,
              refused ? ", connection refused further lines" : "",
              std::string(reply).rfind("HTTP/1.1 431", 0) == 0 ? ", answered 431" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc > 2) {
    return Serve(std::atoi(argv[2]));
  }
  if (mode == "head-memory") {
    const int lines = argc > 2 ? std::atoi(argv[2]) : 100000;
    MeasureHead(false, lines);
    MeasureHead(true, lines);
    return 0;
  }
  std::cerr << "usage: " << argv[0] << " serve PORT | head-memory [LINES]\n";
  return 2;
}
