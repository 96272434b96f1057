#ifndef PLATFORM_READWRITELOCK_H
#define PLATFORM_READWRITELOCK_H

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <thread>

// A readers-writer lock whose writer may take it again.
//
// Many threads may hold it for reading at once; a writer holds it alone. The thread that
// holds it for writing may take it again, for writing or for reading, as often as it likes;
// every Begin is matched by its End, and the lock is free for others once the writer's last
// End has run (the order of its nested Ends does not matter).
//
// A thread that holds it only for reading must not ask for it for writing (that would wait
// forever for itself), and must not take it for reading a second time while a writer may be
// waiting. Ends are called by the thread that made the matching Begin.
//
// Thread safe.
class TReadWriteLock {
 public:
  TReadWriteLock() = default;
  TReadWriteLock(const TReadWriteLock&) = delete;
  TReadWriteLock& operator=(const TReadWriteLock&) = delete;

  void BeginRead();
  void EndRead();
  void BeginWrite();
  void EndWrite();

  // True on the thread that holds the lock for writing.
  bool IsWriter() const;

 private:
  std::shared_mutex FMutex;
  // The thread that holds the lock for writing (no thread: none). Other threads read it
  // only to learn that they are not the writer.
  std::atomic<std::thread::id> FWriter{};
  // The writer's nested Begins (write or read) not yet ended; touched by the writer only.
  std::int32_t FWriterDepth = 0;
};

// Holds a TReadWriteLock for reading or for writing for the life of the guard.
class TReadWriteLockGuard {
 public:
  TReadWriteLockGuard(TReadWriteLock& ALock, bool AForWrite) : FLock(ALock), FForWrite(AForWrite) {
    if (FForWrite) {
      FLock.BeginWrite();
    } else {
      FLock.BeginRead();
    }
  }
  ~TReadWriteLockGuard() {
    if (FForWrite) {
      FLock.EndWrite();
    } else {
      FLock.EndRead();
    }
  }
  TReadWriteLockGuard(const TReadWriteLockGuard&) = delete;
  TReadWriteLockGuard& operator=(const TReadWriteLockGuard&) = delete;

 private:
  TReadWriteLock& FLock;
  bool FForWrite;
};

#endif  // PLATFORM_READWRITELOCK_H
