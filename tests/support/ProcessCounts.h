#ifndef TESTS_SUPPORT_PROCESSCOUNTS_H
#define TESTS_SUPPORT_PROCESSCOUNTS_H

// Counts of this process's open descriptors and threads, to compare before and after a
// piece of work that must leave none behind.

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

// Entries of a /proc folder of this process (open descriptors, threads).
inline int ProcEntryCount(const char* AFolder) {
  DIR* dir = ::opendir(AFolder);
  if (dir == nullptr) {
    ADD_FAILURE() << "cannot read " << AFolder;
    return -1;
  }
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  ::closedir(dir);
  return count - (std::string(AFolder) == "/proc/self/fd" ? 1 : 0);  // the folder's own
}

inline int OpenDescriptorCount() {
  return ProcEntryCount("/proc/self/fd");
}

// The threads of the process. A sanitizer's run-time may start a helper thread of its own
// when the first thread starts, so one thread is started and joined before the first count.
inline int ThreadCount() {
  static const bool warmedUp = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmedUp;
  return ProcEntryCount("/proc/self/task");
}

#endif  // TESTS_SUPPORT_PROCESSCOUNTS_H
