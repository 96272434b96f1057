/*
 * Holds bytes in one growable heap block that is written at a position and emptied from the front.
 * A change of block size ends in ShrinkBlockTo, which keeps pointer, size and position in step;
 * growth calls Reserve first. Taking text runs from ExtractText through TakeText to RemoveBytes,
 * which relies on the virtual HeldSize and DropFront. The simple buffer moves the remaining bytes
 * down at once, while the managed one counts consumed bytes and moves the rest later in Pack, so
 * its block size and FPosition still include the consumed prefix.
 */
#include "net/connection/NetBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "net/connection/NetConnectionException.h"

namespace {

// A cleared buffer keeps a block up to this size for the next bytes, so a connection that
// reads many small pieces does not allocate for each; larger blocks are released.
constexpr std::int64_t kKeptCapacity = 65536;

}  // namespace

// ---------------------------------------------------------------------------------------
// TNetSimpleBuffer

void TNetSimpleBuffer::TFree::operator()(char* ABlock) const {
  // The block comes from calloc, so it has to go back through free, not delete[].
  std::free(ABlock);
}

void TNetSimpleBuffer::Reserve(std::int64_t ACapacity) {
  if (ACapacity <= FCapacity) {
    return;
  }
  // Doubling spares repeated small writes a copy each time: at capacity 256, a request for 300
  // gives 512 and one for 2000 gives 2000.
  const std::int64_t capacity = std::max({ACapacity, FCapacity * 2, std::int64_t{256}});
  // Zeroed by the allocator, which leaves a large block's pages untouched until used.
  std::unique_ptr<char[], TFree> block(
      static_cast<char*>(std::calloc(static_cast<std::size_t>(capacity), 1)));
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  const std::int64_t keep = BlockSize();
  if (keep > 0) {
    std::memcpy(block.get(), FBlock.get(), static_cast<std::size_t>(keep));
  }
  FBlock = std::move(block);
  FCapacity = capacity;
  SetPointer(FBlock.get(), keep);
}

void TNetSimpleBuffer::ShrinkBlockTo(std::int64_t ASize) {
  FBlockSize = ASize;
  SetPointer(FBlock.get(), ASize);
  if (FPosition > ASize) {
    FPosition = ASize;
  }
}

void TNetSimpleBuffer::SetBlockSize(std::int64_t ASize) {
  ASize = std::max<std::int64_t>(ASize, 0);
  // Bytes that were never written read as zero (the block is zeroed when allocated), or as
  // earlier content of the block, never as uninitialised memory.
  Reserve(ASize);
  ShrinkBlockTo(ASize);
}

void TNetSimpleBuffer::ReleaseBlock() {
  if (FCapacity > kKeptCapacity) {
    FBlock.reset();
    FCapacity = 0;
  }
  ShrinkBlockTo(0);
  FPosition = 0;
}

// Buffer must not point into this block, since Reserve may free the old block before the copy.
std::int64_t TNetSimpleBuffer::Write(const void* Buffer, std::int64_t Count) {
  if (FPosition < 0 || Count <= 0) {
    return 0;
  }
  const std::int64_t end = FPosition + Count;
  if (end > BlockSize()) {
    if (FPosition > BlockSize()) {
      SetBlockSize(FPosition);  // fills a gap left by a seek beyond the end
    }
    Reserve(end);
    ShrinkBlockTo(end);
  }
  std::memcpy(FBlock.get() + FPosition, Buffer, static_cast<std::size_t>(Count));
  FPosition = end;
  return Count;
}

void TNetSimpleBuffer::SetSize(std::int64_t NewSize) {
  SetBlockSize(NewSize);
}

void TNetSimpleBuffer::Clear() {
  ReleaseBlock();
}

void TNetSimpleBuffer::Append(const void* ABuffer, std::int64_t ACount) {
  Seek(0, TSeekOrigin::soEnd);
  WriteBuffer(ABuffer, ACount);
}

std::string TNetSimpleBuffer::ExtractText(std::int64_t N) {
  return TakeText(Memory(), BlockSize(), N);
}

std::string TNetSimpleBuffer::TakeText(const char* AStart, std::int64_t AAvailable,
                                       std::int64_t N) {
  if (N > AAvailable) {
    throw ENetNotEnoughDataInBuffer();
  }
  if (N <= 0) {
    RemoveBytes(0);
    return {};
  }
  // Copied before RemoveBytes, which may move or free the bytes that AStart points at.
  std::string result(AStart, static_cast<std::size_t>(N));
  RemoveBytes(N);
  return result;
}

void TNetSimpleBuffer::RemoveBytes(std::int64_t N) {
  const std::int64_t size = HeldSize();
  if (N > size) {
    throw ENetNotEnoughDataInBuffer();
  }
  if (N < 0) {
    return;
  }
  // Removing 0 bytes from an empty buffer also lands here, and the event still fires with 0; a
  // negative count has already returned without one.
  if (N == size) {
    Clear();
  } else if (N > 0) {
    DropFront(N);
  }
  if (OnBytesRemoved) {
    OnBytesRemoved(this, N);
  }
}

void TNetSimpleBuffer::DropFront(std::int64_t N) {
  const std::int64_t size = BlockSize();
  std::memmove(FBlock.get(), FBlock.get() + N, static_cast<std::size_t>(size - N));
  FPosition = std::max<std::int64_t>(FPosition - N, 0);
  ShrinkBlockTo(size - N);
}

// ---------------------------------------------------------------------------------------
// TNetManagedBuffer

std::int64_t TNetManagedBuffer::Seek(std::int64_t Offset, TSeekOrigin Origin) {
  if (Origin == TSeekOrigin::soBeginning) {
    // FPosition counts from the start of the block, so with 100 bytes consumed, offset 5 becomes
    // 105 and the caller gets 5 back.
    Offset += FConsumedBytes;
  }
  return TNetSimpleBuffer::Seek(Offset, Origin) - FConsumedBytes;
}

void TNetManagedBuffer::SetSize(std::int64_t NewSize) {
  // Clamped before the addition, so a negative size leaves no unconsumed bytes but keeps the
  // consumed prefix counted.
  SetBlockSize(std::max<std::int64_t>(NewSize, 0) + FConsumedBytes);
}

void TNetManagedBuffer::Clear() {
  FConsumedBytes = 0;
  ReleaseBlock();
}

std::string TNetManagedBuffer::ExtractText(std::int64_t N) {
  return TakeText(DataStart(), DataSize(), N);
}

void TNetManagedBuffer::DropFront(std::int64_t N) {
  FConsumedBytes += N;
  if (FConsumedBytes >= PackThreshold) {
    Pack();
  }
}

void TNetManagedBuffer::Pack() {
  if (FConsumedBytes == 0) {
    return;
  }
  const std::int64_t rest = BlockSize() - FConsumedBytes;
  if (rest > 0) {
    std::memmove(Memory(), Memory() + FConsumedBytes, static_cast<std::size_t>(rest));
  }
  // Must come before ShrinkBlockTo, which would clamp the position too early: with 40000 bytes,
  // 33000 consumed and position 40000, the result is 7000, not 0.
  FPosition = std::max<std::int64_t>(FPosition - FConsumedBytes, 0);
  FConsumedBytes = 0;
  ShrinkBlockTo(rest);
}
