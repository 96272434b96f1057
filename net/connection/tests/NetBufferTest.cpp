/*
 * Exercises the byte buffers that hold a connection's data: a simple one, and a managed one that
 * only moves its front as bytes are consumed and packs once a threshold is reached. The tests fill
 * a buffer with Append or WriteBuffer, take bytes with ExtractText or RemoveBytes, and compare
 * what is left. The OnBytesRemoved callback gives a second account of each take, which has to
 * agree with the bytes really taken.
 */
#include "net/connection/NetBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/connection/NetConnectionException.h"
#include "tests/support/LoopbackPeer.h"

namespace {

// Starts at DataStart, as Memory may still begin with consumed bytes, and passes the length so
// that zero bytes do not cut the text short.
std::string Unconsumed(TNetManagedBuffer& ABuffer) {
  return std::string(ABuffer.DataStart(), static_cast<std::size_t>(ABuffer.DataSize()));
}

TEST(TNetSimpleBuffer, TakesBytesFromTheFront) {
  TNetSimpleBuffer buffer;
  std::vector<std::int64_t> removed;
  buffer.OnBytesRemoved = [&](TNetSimpleBuffer* ASender, std::int64_t ACount) {
    EXPECT_EQ(ASender, &buffer);
    removed.push_back(ACount);
  };
  buffer.Append("hello world", 11);
  EXPECT_EQ(buffer.ExtractText(6), "hello ");
  EXPECT_EQ(buffer.Size(), 5);
  EXPECT_EQ(std::string(buffer.Memory(), 5), "world");
  // Both calls ask for one byte more than the 5 held. They must fail without taking or reporting
  // anything, so the list at the end holds just 6 and 5.
  EXPECT_NET_RAISES(buffer.ExtractText(6), ENetNotEnoughDataInBuffer, "Not enough data in buffer.");
  EXPECT_NET_RAISES(buffer.RemoveBytes(6), ENetNotEnoughDataInBuffer, "Not enough data in buffer.");
  buffer.RemoveBytes(5);  // all of it: cleared
  EXPECT_EQ(buffer.Size(), 0);
  EXPECT_EQ(buffer.Position(), 0);
  EXPECT_EQ(removed, (std::vector<std::int64_t>{6, 5}));
}

TEST(TNetSimpleBuffer, GrowingNeverShowsUninitialisedBytes) {
  TNetSimpleBuffer buffer;
  buffer.SetSize(4);
  EXPECT_EQ(std::string(buffer.Memory(), 4), std::string(4, '\0'));
  // The block holds 4 bytes, so a write at 8 leaves bytes 4 to 7 unwritten. They must read as
  // zero, with the x at index 8.
  buffer.Seek(8, TSeekOrigin::soBeginning);  // a write beyond the end fills the gap
  buffer.WriteBuffer("x", 1);
  EXPECT_EQ(std::string(buffer.Memory(), 9), std::string(8, '\0') + "x");
}

TEST(TNetManagedBuffer, ConsumesLazilyAndPacksAtTheThreshold) {
  TNetManagedBuffer buffer;
  // The takes below bring the consumed count to 3, 5 and then 8, so it is the third that reaches
  // the threshold.
  buffer.PackThreshold = 8;
  buffer.Append("0123456789abcdef", 16);

  buffer.RemoveBytes(3);  // below the threshold: only the front moves
  EXPECT_EQ(buffer.ConsumedBytes(), 3);
  EXPECT_EQ(buffer.Memory()[0], '0');  // nothing was moved
  EXPECT_EQ(buffer.Size(), 13);
  EXPECT_EQ(Unconsumed(buffer), "3456789abcdef");
  EXPECT_EQ(buffer.ExtractText(2), "34");

  // Size and position count unconsumed bytes only.
  EXPECT_EQ(buffer.Seek(0, TSeekOrigin::soEnd), 11);
  EXPECT_EQ(buffer.Seek(1, TSeekOrigin::soBeginning), 1);
  char byte = 0;
  buffer.ReadBuffer(&byte, 1);
  EXPECT_EQ(byte, '6');

  // The position is now 2, yet Append must add at the end. The read above consumed nothing, so the
  // data still starts at 5.
  buffer.Append("gh", 2);
  EXPECT_EQ(Unconsumed(buffer), "56789abcdefgh");

  buffer.RemoveBytes(3);  // 8 consumed: packed to the front
  EXPECT_EQ(buffer.ConsumedBytes(), 0);
  EXPECT_EQ(std::string(buffer.Memory(), 10), "89abcdefgh");
  EXPECT_EQ(buffer.Size(), 10);

  buffer.RemoveBytes(10);  // emptied: cleared
  EXPECT_EQ(buffer.ConsumedBytes(), 0);
  EXPECT_EQ(buffer.Size(), 0);
  EXPECT_NET_RAISES(buffer.RemoveBytes(1), ENetNotEnoughDataInBuffer, "Not enough data in buffer.");
}

TEST(TNetManagedBuffer, ReportsEveryRemovalAndKeepsDataAcrossManySmallTakes) {
  TNetManagedBuffer buffer;
  std::int64_t removed = 0;
  buffer.OnBytesRemoved = [&](TNetSimpleBuffer*, std::int64_t ACount) { removed += ACount; };
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    buffer.Append(line.data(), static_cast<std::int64_t>(line.size()));
    expected += line;
  }
  std::string taken;
  while (buffer.DataSize() > 0) {
    // ExtractText raises when asked for more than is held, so the last take is capped: 208890
    // bytes in sevens leave 3.
    taken += buffer.ExtractText(std::min<std::int64_t>(buffer.DataSize(), 7));
  }
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(removed, static_cast<std::int64_t>(expected.size()));
}

// Far more than a 32-bit count holds, without moving that many bytes: the block is zeroed
// by the allocator, which touches a page only when it is written.
TEST(TNetManagedBuffer, SizesBeyond2GiBDoNotWrap) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread checker's allocator writes every byte of a zeroed block";
#endif
  constexpr std::int64_t kBig = (std::int64_t{1} << 31) + 8;  // 2 GiB and 8 bytes
  TNetManagedBuffer buffer;
  std::int64_t removed = 0;
  buffer.OnBytesRemoved = [&](TNetSimpleBuffer*, std::int64_t ACount) { removed += ACount; };
  buffer.SetSize(kBig);
  buffer.Seek(kBig - 5, TSeekOrigin::soBeginning);
  buffer.WriteBuffer("tail\n", 5);
  EXPECT_EQ(buffer.DataSize(), kBig);
  EXPECT_EQ(buffer.Size(), kBig);
  EXPECT_EQ(buffer.Seek(0, TSeekOrigin::soEnd), kBig);

  // The count is 2147483651, just past the signed 32-bit maximum of 2147483647.
  buffer.RemoveBytes(kBig - 5);  // one take of more than 2 GiB
  EXPECT_EQ(removed, kBig - 5);
  EXPECT_EQ(buffer.DataSize(), 5);
  EXPECT_EQ(buffer.ExtractText(5), "tail\n");
  EXPECT_EQ(buffer.DataSize(), 0);
}

}  // namespace
