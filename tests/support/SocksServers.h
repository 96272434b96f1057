#ifndef TESTS_SUPPORT_SOCKSSERVERS_H
#define TESTS_SUPPORT_SOCKSSERVERS_H

// Real SOCKS servers from the system's packages as test peers: microsocks (SOCKS 5) and
// dante's danted (SOCKS 4 and 5), each started on a free loopback port with a
// configuration written at run time and ended with the object. A missing server binary
// fails the test: it must never pass unexercised. Also the client side of the proxy tests:
// a client connected through a SOCKS server, real or scripted.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "net/connection/NetIOHandlerSocket.h"
#include "net/connection/NetSocks.h"
#include "net/connection/NetTCPClient.h"
#include "tests/support/ExternalServer.h"

// A server process started by the test in a process group of its own (danted forks helper
// processes), with its output in ALogFile; the whole group is ended and reaped with the
// object.
class TServerProcess {
 public:
  TServerProcess(const std::vector<std::string>& AArgs, const std::string& ALogFile);
  ~TServerProcess();
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  bool Started() const { return FPid > 0; }
  bool Running() { return FPid > 0 && !Reaped(); }

  // Waits until APort on 127.0.0.1 takes connections (up to 5 s); false when the process
  // ended first or time ran out.
  bool WaitListening(std::int32_t APort);

 private:
  bool Reaped();
  // Reaps what of the group has ended; true while some of it still runs.
  bool ReapGroup();

  pid_t FPid = -1;
  bool FReaped = false;
};

// A SOCKS server process on 127.0.0.1, up once it accepts connections on its port.
class TSocksServer {
 public:
  bool Up() const { return FUp; }
  std::int32_t Port() const { return FPort; }

 protected:
  TSocksServer() = default;
  // Starts the server with the arguments AArguments gives for a free port, output to
  // AOutput, until one start listens, at most three times (a port taken meanwhile makes the
  // server exit).
  void StartOnFreePort(const std::function<std::vector<std::string>(std::int32_t)>& AArguments,
                       const std::string& AOutput);

  TTempDir FFolder;

 private:
  std::unique_ptr<TServerProcess> FProcess;
  std::int32_t FPort = 0;
  bool FUp = false;
};

// microsocks on 127.0.0.1: SOCKS 5, with user name and password when AUser is not empty.
class TMicrosocks : public TSocksServer {
 public:
  explicit TMicrosocks(const std::string& AUser = "", const std::string& APassword = "");
};

// danted on 127.0.0.1, without authentication, passing connections to 127.0.0.0/8 only.
class TDanted : public TSocksServer {
 public:
  TDanted();
};

// How one connection goes through a SOCKS server.
struct TSocksRoute {
  TSocksRoute(TSocksVersion AVersion = TSocksVersion::svSocks5,
              TSocksAuthentication AAuthentication = TSocksAuthentication::saNoAuthentication,
              std::string AUsername = "", std::string APassword = "");
  TSocksVersion Version;
  TSocksAuthentication Authentication;
  std::string Username;
  std::string Password;
};

// Bytes from a list of values, so that the protocol bytes of a SOCKS message read one field
// per line.
std::string Bytes(std::initializer_list<int> AValues);

// A port as the two bytes, high first, that the SOCKS messages carry it in.
std::string PortBytes(std::int32_t APort);

// A client for AHost:APort on VHandler through the SOCKS server at 127.0.0.1:AProxyPort (the
// handler keeps a copy of the settings), not yet connected. AReadTimeout also bounds every
// wait of the handshake.
std::unique_ptr<TNetTCPClient> ClientThroughSocks(std::int32_t AProxyPort,
                                                  const TSocksRoute& ARoute,
                                                  const std::string& AHost, std::int32_t APort,
                                                  TNetIOHandlerSocket& VHandler,
                                                  std::int32_t AReadTimeout = 2000);

#endif  // TESTS_SUPPORT_SOCKSSERVERS_H
