#ifndef RELAY_CONFINE_TESTS_ZLIBTESTSUPPORT_H
#define RELAY_CONFINE_TESTS_ZLIBTESTSUPPORT_H

// Compressed bodies for the tests of the relay's decoding, made with zlib at run time.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <string>
#include <vector>

// AData compressed by zlib: AWindowBits 16 + 15 writes gzip, 15 a zlib stream, -15 a bare
// deflate stream.
inline std::string Compress(const std::string& AData, int AWindowBits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, AWindowBits, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(AData.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AData.data()));
  z.avail_in = static_cast<uInt>(AData.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline constexpr int kGzip = 16 + 15;
inline constexpr int kZlib = 15;
inline constexpr int kRaw = -15;

// AData cut into pieces of APieceSize bytes (the last one may be shorter).
inline std::vector<std::string> Split(const std::string& AData, std::size_t APieceSize) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < AData.size(); at += APieceSize) {
    pieces.push_back(AData.substr(at, APieceSize));
  }
  return pieces;
}

#endif  // RELAY_CONFINE_TESTS_ZLIBTESTSUPPORT_H
