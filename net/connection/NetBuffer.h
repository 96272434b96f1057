#ifndef NET_CONNECTION_NETBUFFER_H
#define NET_CONNECTION_NETBUFFER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Classes.h"

class TNetSimpleBuffer;

using TNetBytesRemovedEvent = std::function<void(TNetSimpleBuffer* Sender, std::int64_t ByteCount)>;

// A growable memory block with a size and a position, from whose front bytes can be taken.
// Sizes and counts are 64-bit throughout, so a buffer that grows beyond 2 GiB (a peer that
// streams without a line end while lines have no length limit) never wraps to a negative
// size. Used by one thread at a time.
class TNetSimpleBuffer : public TCustomMemoryStream {
 public:
  TNetSimpleBuffer() = default;

  std::int64_t Write(const void* Buffer, std::int64_t Count) override;
  // Growing keeps the bytes; the new ones hold zeros or earlier content of the block, never
  // uninitialised memory. The position stays within the size.
  void SetSize(std::int64_t NewSize) override;
  // Empties the buffer (size and position 0).
  virtual void Clear();

  // The whole memory block (nullptr while none is allocated).
  char* Memory() { return FBlock.get(); }
  const char* Memory() const { return FBlock.get(); }

  // Writes ACount bytes at the end.
  void Append(const void* ABuffer, std::int64_t ACount);

  // Fired after RemoveBytes with the number of bytes removed.
  TNetBytesRemovedEvent OnBytesRemoved;

  // The first N bytes as text, removed with RemoveBytes. Raises ENetNotEnoughDataInBuffer
  // "Not enough data in buffer." when fewer are held.
  virtual std::string ExtractText(std::int64_t N);
  // Drops the first N bytes (all of them clears the buffer), then fires OnBytesRemoved.
  // Raises ENetNotEnoughDataInBuffer when fewer are held. One body for both buffer kinds:
  // what "the front" is belongs to HeldSize and DropFront.
  virtual void RemoveBytes(std::int64_t N);

 protected:
  // The size of the whole block, whatever a subclass counts as its size.
  std::int64_t BlockSize() const { return FBlockSize; }
  // Sets the size of the whole block (growing as SetSize does).
  void SetBlockSize(std::int64_t ASize);
  // Sets the size of the whole block to ASize bytes that it already holds.
  void ShrinkBlockTo(std::int64_t ASize);
  // Releases the memory block unless it is small enough to keep for reuse.
  void ReleaseBlock();
  // ExtractText over the AAvailable bytes from AStart (the front of what the buffer holds).
  std::string TakeText(const char* AStart, std::int64_t AAvailable, std::int64_t N);
  // The bytes that RemoveBytes can take, and taking the first N of them (0 < N < held).
  virtual std::int64_t HeldSize() const { return FBlockSize; }
  virtual void DropFront(std::int64_t N);

 private:
  struct TFree {
    void operator()(char* ABlock) const;
  };
  void Reserve(std::int64_t ACapacity);

  // Zeroed when allocated (a large block only as its pages are first touched).
  std::unique_ptr<char[], TFree> FBlock;
  std::int64_t FCapacity = 0;
  std::int64_t FBlockSize = 0;
};

// A buffer whose consumed front is dropped lazily: taking bytes only advances ConsumedBytes,
// and the rest is moved to the front once PackThreshold bytes have been consumed (or the
// buffer is cleared when it empties). Size and position count the unconsumed bytes only,
// from DataStart on.
class TNetManagedBuffer : public TNetSimpleBuffer {
 public:
  TNetManagedBuffer() = default;

  std::int32_t PackThreshold = 32768;

  std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
  std::int64_t Size() override { return BlockSize() - FConsumedBytes; }
  void SetSize(std::int64_t NewSize) override;
  void Clear() override;

  std::string ExtractText(std::int64_t N) override;

  // Bytes at the front of the block that were already taken.
  std::int64_t ConsumedBytes() const { return FConsumedBytes; }
  // The first unconsumed byte.
  char* DataStart() { return Memory() == nullptr ? nullptr : Memory() + FConsumedBytes; }
  const char* DataStart() const {
    return Memory() == nullptr ? nullptr : Memory() + FConsumedBytes;
  }
  // The number of unconsumed bytes (Size without the virtual call).
  std::int64_t DataSize() const { return BlockSize() - FConsumedBytes; }
  // Moves the unconsumed bytes to the front of the block.
  void Pack();

 protected:
  std::int64_t HeldSize() const override { return DataSize(); }
  // Only advances ConsumedBytes; packs once PackThreshold bytes are consumed.
  void DropFront(std::int64_t N) override;

 private:
  std::int64_t FConsumedBytes = 0;
};

#endif  // NET_CONNECTION_NETBUFFER_H
