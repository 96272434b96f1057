#include "platform/ChildProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/Exception.h"
#include "platform/MemoryFolder.h"

namespace {

bool Exists(const std::string& APath) {
  struct stat info {};
  return ::lstat(APath.c_str(), &info) == 0;
}

// Whether the process AId is alive (a zombie counts as gone).
bool Alive(pid_t AId) {
  std::ifstream status("/proc/" + std::to_string(AId) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) {
      return line.find('Z') == std::string::npos;
    }
  }
  return false;
}

std::string ReadAll(const std::string& APath) {
  std::ifstream in(APath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(MemoryFolder, IsPrivateHeldInMemoryAndGoesWithAllItHolds) {
  std::string path;
  {
    TMemoryFolder folder("ostrel-test-");
    path = folder.Path();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(IsMemoryBacked(path));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    folder.WriteFile("profile/Default/Preferences", "{}");
    EXPECT_EQ(ReadAll(path + "/profile/Default/Preferences"), "{}");
    ASSERT_EQ(::stat((path + "/profile").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A link inside is removed as a link; what it points at stays.
    ASSERT_EQ(::symlink("/etc/hostname", (path + "/profile/link").c_str()), 0);
    for (const std::string bad : {"../outside", "/etc/passwd", "a/../../b", ""}) {
      EXPECT_THROW(folder.WriteFile(bad, "x"), EOSError) << bad;
    }
  }
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(Exists("/etc/hostname"));
}

TEST(ChildProcess, StartsWithCleanSignalsAndEndsWithItsWholeGroup) {
  // This thread blocks SIGTERM, as the headless relay's threads do; the child must not.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &term, &old);

  TMemoryFolder folder("ostrel-test-");
  const std::string pidFile = folder.Path() + "/grandchild";
  // The child starts a grandchild in its group, writes its number, and waits.
  auto child = TChildProcess::Start({"sh", "-c", "sleep 30 & echo $! > \"$PID_FILE\"; wait"},
                                    {"PID_FILE=" + pidFile});
  pid_t grandchild = 0;
  for (int i = 0; i < 200 && grandchild == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string text = ReadAll(pidFile);
    if (!text.empty() && text.back() == '\n') {
      grandchild = static_cast<pid_t>(std::stoi(text));
    }
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(child->Running());
  EXPECT_EQ(::getpgid(grandchild), child->Id());

  const auto start = std::chrono::steady_clock::now();
  child->Stop(std::chrono::seconds(5));
  // SIGTERM reached it at once: it was not blocked in the child.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(child->Running());
  EXPECT_EQ(child->ExitStatus(), 128 + SIGTERM);
  for (int i = 0; i < 100 && Alive(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(Alive(grandchild));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(ChildProcess, ReportsItsExitAndRefusesAProgramThatIsNotThere) {
  auto child = TChildProcess::Start({"sh", "-c", "exit 7"});
  for (int i = 0; i < 500 && child->Running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(child->ExitStatus(), 7);
  EXPECT_THROW(TChildProcess::Start({"ostrel-no-such-program"}), EOSError);
  EXPECT_THROW(TChildProcess::Start({}), EOSError);
  EXPECT_FALSE(FindProgramOnPath("ostrel-no-such-program").has_value());
  EXPECT_EQ(FindProgramOnPath("/bin/sh"), std::optional<std::string>("/bin/sh"));
}

TEST(ChildProcess, EnvironmentWithReplacesAndAdds) {
  ::setenv("OSTREL_TEST_VARIABLE", "old", 1);
  const std::vector<std::string> environment =
      EnvironmentWith({"OSTREL_TEST_VARIABLE=new", "OSTREL_TEST_ADDED=1"});
  ::unsetenv("OSTREL_TEST_VARIABLE");
  int replaced = 0;
  int added = 0;
  for (const std::string& entry : environment) {
    replaced += entry.rfind("OSTREL_TEST_VARIABLE=", 0) == 0 ? 1 : 0;
    added += entry == "OSTREL_TEST_ADDED=1" ? 1 : 0;
    if (entry.rfind("OSTREL_TEST_VARIABLE=", 0) == 0) {
      EXPECT_EQ(entry, "OSTREL_TEST_VARIABLE=new");
    }
  }
  EXPECT_EQ(replaced, 1);
  EXPECT_EQ(added, 1);
}
