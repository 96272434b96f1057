// A small HTTP server built on the TCP server for load measurements: every connection gets
// the same reply with a body of 1024 bytes and is closed, whatever the request.
//
//   ostrel_bench_server [port [stack size in KiB]]
//
// Prints "listening on <port>" once it listens on 127.0.0.1 (port 0: a free one), and
// stops cleanly on SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/tcpserver/NetTCPServer.h"

namespace {

std::string MakeReply() {
  const std::string body(1024, 'x');
  return "HTTP/1.1 200 OK\r\n"
         "Content-Type: text/plain\r\n"
         "Content-Length: " +
         std::to_string(body.size()) +
         "\r\n"
         "Connection: close\r\n"
         "\r\n" +
         body;
}

}  // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  const long stackKiB = argc > 2 ? std::atol(argv[2]) : 0;

  // Every thread inherits the blocked signals; only the main thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const std::string reply = MakeReply();
  TNetTCPServer server;
  TNetSocketHandle* binding = server.Bindings().AddBinding();
  binding->IP = "127.0.0.1";
  binding->Port = port;
  server.ListenQueue = 1024;
  server.ReuseSocket = TNetReuseSocket::rsTrue;
  if (stackKiB > 0) {
    server.ThreadStackSize = static_cast<std::size_t>(stackKiB) * 1024;
  }
  server.OnExecute = [&reply](TNetPeerThread* AThread) {
    TNetTCPConnection* connection = AThread->AcceptedConnection();
    connection->ReadTimeout = 5000;
    // The request line and headers, up to the empty line.
    while (connection->IsConnected() && !connection->ReadLine().empty()) {
    }
    connection->WriteText(reply);
    connection->CloseConnection();
  };
  try {
    server.SetActive(true);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "cannot start: %s\n", E.what());
    return 1;
  }
  std::printf("listening on %d\n", binding->Port);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  try {
    server.SetActive(false);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "stop: %s\n", E.what());
    return 1;
  }
  return 0;
}
