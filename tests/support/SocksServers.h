#ifndef TESTS_SUPPORT_SOCKSSERVERS_H
#define TESTS_SUPPORT_SOCKSSERVERS_H

// Real SOCKS servers from the system's packages as test peers: microsocks (SOCKS 5) and
// dante's danted (SOCKS 4 and 5), each started on a free loopback port with a
// configuration written at run time and ended with the object. A missing server binary
// fails the test: it must never pass unexercised.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// microsocks on 127.0.0.1: SOCKS 5, with user name and password when AUser is not empty.
class TMicrosocks {
 public:
  explicit TMicrosocks(const std::string& AUser = "", const std::string& APassword = "");
  bool Up() const { return FUp; }
  std::int32_t Port() const { return FPort; }

 private:
  TTempDir FFolder;
  std::unique_ptr<TServerProcess> FProcess;
  std::int32_t FPort = 0;
  bool FUp = false;
};

// danted on 127.0.0.1, without authentication, passing connections to 127.0.0.0/8 only.
class TDanted {
 public:
  TDanted();
  bool Up() const { return FUp; }
  std::int32_t Port() const { return FPort; }

 private:
  TTempDir FFolder;
  std::unique_ptr<TServerProcess> FProcess;
  std::int32_t FPort = 0;
  bool FUp = false;
};

#endif  // TESTS_SUPPORT_SOCKSSERVERS_H
