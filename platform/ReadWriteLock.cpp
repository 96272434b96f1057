/*
 * Adds re-entry for the writer to a shared mutex: the stored thread id tells the writer's nested
 * calls, which only change the depth, from calls that must lock.
 */
#include "platform/ReadWriteLock.h"

bool TReadWriteLock::IsWriter() const {
  return FWriter.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void TReadWriteLock::BeginRead() {
  if (IsWriter()) {
    // The writer already excludes everyone else: count the nested read and go on.
    ++FWriterDepth;
    return;
  }
  FMutex.lock_shared();
}

void TReadWriteLock::EndRead() {
  if (IsWriter()) {
    EndWrite();
    return;
  }
  FMutex.unlock_shared();
}

void TReadWriteLock::BeginWrite() {
  if (IsWriter()) {
    ++FWriterDepth;
    return;
  }
  FMutex.lock();
  FWriter.store(std::this_thread::get_id(), std::memory_order_release);
  FWriterDepth = 1;
}

void TReadWriteLock::EndWrite() {
  if (--FWriterDepth > 0) {
    return;
  }
  // Cleared before the unlock; done afterwards, it could wipe out the id that the next writer has
  // just stored.
  FWriter.store(std::thread::id(), std::memory_order_release);
  FMutex.unlock();
}
