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

#include "tests/support/ProcessCounts.h"
#include "tests/support/RawLoopbackClient.h"

#endif  // NET_TCPSERVER_TESTS_SERVERTESTCLIENT_H
