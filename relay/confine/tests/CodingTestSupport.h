#ifndef RELAY_CONFINE_TESTS_CODINGTESTSUPPORT_H
#define RELAY_CONFINE_TESTS_CODINGTESTSUPPORT_H

// br and zstd bodies for the tests of the relay's decoding, made at run time.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <string>

// AData compressed as br.
inline std::string BrotliCompress(const std::string& AData) {
  std::string out(BrotliEncoderMaxCompressedSize(AData.size()) + 64, '\0');
  std::size_t size = out.size();
  EXPECT_EQ(
      BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE,
                            AData.size(), reinterpret_cast<const std::uint8_t*>(AData.data()),
                            &size, reinterpret_cast<std::uint8_t*>(out.data())),
      BROTLI_TRUE);
  out.resize(size);
  return out;
}

// AData compressed as one zstd frame whose window is 2^AWindowLog bytes (0: the library's
// choice).
inline std::string ZstdCompress(const std::string& AData, int AWindowLog = 0) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  EXPECT_EQ(ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, AWindowLog)), 0u);
  std::string out(ZSTD_compressBound(AData.size()), '\0');
  const std::size_t size =
      ZSTD_compress2(context, out.data(), out.size(), AData.data(), AData.size());
  EXPECT_EQ(ZSTD_isError(size), 0u);
  out.resize(ZSTD_isError(size) != 0 ? 0 : size);
  ZSTD_freeCCtx(context);
  return out;
}

#endif  // RELAY_CONFINE_TESTS_CODINGTESTSUPPORT_H
