#ifndef NET_TCPSERVER_TESTS_SERVERTESTCLIENT_H
#define NET_TCPSERVER_TESTS_SERVERTESTCLIENT_H

// The client side of the server tests: the raw loopback client, and counts of the
// process's descriptors and threads.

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

#include "tests/support/RawLoopbackClient.h"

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

// The thread count to compare with later. A thread is started and joined first: some
// runtimes (the thread sanitizer's) start a helper thread of their own at the first thread
// creation of the process.
inline int ThreadBaseline() {
  std::thread([] {}).join();
  return ProcessThreads();
}

#endif  // NET_TCPSERVER_TESTS_SERVERTESTCLIENT_H
