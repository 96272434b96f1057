// ostrel --headless --browser: the browser it starts (a stand-in on PATH that records how it
// was started) gets the relay as its proxy and a home in a folder held in memory; SIGUSR1
// starts it again with a new folder and removes the old one; the stop removes the last.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/MemoryFolder.h"
#include "tests/support/ExternalServer.h"

namespace {

std::vector<std::string> ReadLines(const std::string& APath) {
  std::ifstream in(APath);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

// Waits (at most 20 s) until APath holds ACount lines.
std::vector<std::string> WaitForLines(const std::string& APath, std::size_t ACount) {
  for (int i = 0; i < 400; ++i) {
    std::vector<std::string> lines = ReadLines(APath);
    if (lines.size() >= ACount) {
      return lines;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ReadLines(APath);
}

bool Exists(const std::string& APath) {
  struct stat info {};
  return ::stat(APath.c_str(), &info) == 0;
}

}  // namespace

TEST(OstrelProgram, ThePrivateBrowserGetsTheRelayAsProxyAndAFreshFolderPerIdentity) {
  TTempDir dir;
  const std::string record = dir.Path() + "/record";
  // "HOME ARGUMENTS..." per start, then it waits to be stopped.
  const std::string stand_in = dir.WriteFile(
      "bin/chromium", "#!/bin/sh\necho \"$HOME $*\" >> \"$OSTREL_TEST_RECORD\"\nexec sleep 60\n");
  ASSERT_EQ(::chmod(stand_in.c_str(), 0755), 0);
  const std::int32_t port = FreeLoopbackPort();
  const char* path = std::getenv("PATH");
  auto relay = TChildProcess::Start(
      {OSTREL_PROGRAM, "--headless", "--quiet", "--port", std::to_string(port), "--target-host",
       "127.0.0.1", "--target-port", "9", "--browser", "chromium"},
      {"PATH=" + dir.Path() + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin"),
       "OSTREL_TEST_RECORD=" + record, "DISPLAY=", "WAYLAND_DISPLAY="});

  std::vector<std::string> starts = WaitForLines(record, 1);
  ASSERT_EQ(starts.size(), 1u);
  const std::string firstHome = starts[0].substr(0, starts[0].find(' '));
  EXPECT_TRUE(IsMemoryBacked(firstHome)) << firstHome;
  EXPECT_TRUE(Exists(firstHome));
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_NE(starts[0].find(" --proxy-server=http://" + address + " "), std::string::npos)
      << starts[0];
  EXPECT_NE(starts[0].find(" --proxy-bypass-list=<-loopback> "), std::string::npos);
  EXPECT_EQ(starts[0].substr(starts[0].rfind(' ') + 1), "http://" + address + "/");

  // A new identity: a new browser in a new folder; the old folder is gone.
  ::kill(relay->Id(), SIGUSR1);
  starts = WaitForLines(record, 2);
  ASSERT_EQ(starts.size(), 2u);
  const std::string secondHome = starts[1].substr(0, starts[1].find(' '));
  EXPECT_NE(secondHome, firstHome);
  EXPECT_FALSE(Exists(firstHome));
  EXPECT_TRUE(Exists(secondHome));

  relay->Stop(std::chrono::seconds(10));
  EXPECT_EQ(relay->ExitStatus(), 0);
  EXPECT_FALSE(Exists(secondHome));
}
