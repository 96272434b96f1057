// Compressed bodies: gzip, deflate, br and zstd undone as they arrive, and the codings the
// relay can undo.

#include "relay/confine/RelayContentDecoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "relay/confine/tests/CodingTestSupport.h"
#include "relay/confine/tests/ZlibTestSupport.h"
#include "tests/support/NetAssert.h"

namespace {

// Decodes APieces in order and returns the decoded body; checks the size of every piece the
// decoder hands on.
std::string DecodePieces(TRelayContentCoding ACoding, const std::vector<std::string>& APieces) {
  TRelayContentDecoder decoder(ACoding);
  std::string out;
  const auto sink = [&out](std::string_view ADecoded) {
    EXPECT_FALSE(ADecoded.empty());
    EXPECT_LE(ADecoded.size(), TRelayContentDecoder::MaxPieceSize);
    out.append(ADecoded);
  };
  for (const std::string& piece : APieces) {
    decoder.Decode(piece, sink);
  }
  decoder.Finish();
  return out;
}

TEST(RelayContentDecoder, UndoesEachCodingHoweverTheBodyIsSplit) {
  const std::string page = "<html><a href=\"http://site.test/a\">a</a> " + std::string(300, 'x') +
                           std::string(" \x01\xff\x00 end</html>", 15);
  const std::string other = "second member";
  struct TCase {
    const char* Name;
    TRelayContentCoding Coding;
    std::string Encoded;
    std::string Want;
  };
  const TCase cases[] = {
      {"gzip", TRelayContentCoding::rcGzip, Compress(page, kGzip), page},
      {"deflate as a zlib stream", TRelayContentCoding::rcDeflate, Compress(page, kZlib), page},
      {"deflate as a bare stream", TRelayContentCoding::rcDeflate, Compress(page, kRaw), page},
      {"two gzip members", TRelayContentCoding::rcGzip,
       Compress(page, kGzip) + Compress(other, kGzip), page + other},
      {"bytes after the gzip member", TRelayContentCoding::rcGzip,
       Compress(page, kGzip) + std::string("\0\0junk", 6), page},
      {"bytes after the deflate stream", TRelayContentCoding::rcDeflate,
       Compress(page, kZlib) + "junk", page},
      {"an empty gzip body", TRelayContentCoding::rcGzip, Compress("", kGzip), ""},
      {"br", TRelayContentCoding::rcBrotli, BrotliCompress(page), page},
      {"bytes after the br stream", TRelayContentCoding::rcBrotli, BrotliCompress(page) + "junk",
       page},
      {"zstd", TRelayContentCoding::rcZstd, ZstdCompress(page), page},
      {"two zstd frames", TRelayContentCoding::rcZstd, ZstdCompress(page) + ZstdCompress(other),
       page + other},
      {"identity", TRelayContentCoding::rcIdentity, page, page},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(DecodePieces(c.Coding, {c.Encoded}), c.Want);
    EXPECT_EQ(DecodePieces(c.Coding, Split(c.Encoded, 1)), c.Want) << "byte by byte";
    for (std::size_t at = 0; at <= c.Encoded.size(); ++at) {
      ASSERT_EQ(DecodePieces(c.Coding, {c.Encoded.substr(0, at), c.Encoded.substr(at)}), c.Want)
          << "split at " << at;
    }
  }
}

TEST(RelayContentDecoder, ALargeBodyGoesOnInBoundedPieces) {
  // 8 MiB of zeros compress to a few KiB; fed at once, they come out in pieces, whatever the
  // coding.
  const std::string body(std::size_t{8} * 1024 * 1024, '\0');
  const std::pair<TRelayContentCoding, std::string> codings[] = {
      {TRelayContentCoding::rcGzip, Compress(body, kGzip)},
      {TRelayContentCoding::rcBrotli, BrotliCompress(body)},
      {TRelayContentCoding::rcZstd, ZstdCompress(body)},
  };
  for (const auto& [coding, encoded] : codings) {
    SCOPED_TRACE(static_cast<int>(coding));
    ASSERT_LT(encoded.size(), 64u * 1024);
    TRelayContentDecoder decoder(coding);
    std::size_t total = 0;
    std::size_t pieces = 0;
    decoder.Decode(encoded, [&](std::string_view ADecoded) {
      EXPECT_LE(ADecoded.size(), TRelayContentDecoder::MaxPieceSize);
      EXPECT_EQ(ADecoded.find_first_not_of('\0'), std::string_view::npos);
      total += ADecoded.size();
      ++pieces;
    });
    decoder.Finish();
    EXPECT_EQ(total, body.size());
    EXPECT_GE(pieces, body.size() / TRelayContentDecoder::MaxPieceSize);
  }
}

TEST(RelayContentDecoder, ADamagedOrCutBodyRaises) {
  const std::string page(2000, 'p');
  const std::string gzip = Compress(page, kGzip);
  const auto ignore = [](std::string_view) {};
  {
    SCOPED_TRACE("not gzip at all");
    TRelayContentDecoder decoder(TRelayContentCoding::rcGzip);
    EXPECT_NET_RAISES(decoder.Decode("<html>plain</html>", ignore), ERelayContentError,
                      "Damaged gzip body");
  }
  {
    SCOPED_TRACE("a damaged deflate block");
    std::string damaged = Compress(page, kRaw);
    damaged[0] = static_cast<char>(0xFF);  // a reserved block type
    TRelayContentDecoder decoder(TRelayContentCoding::rcDeflate);
    EXPECT_NET_RAISES(decoder.Decode(damaged, ignore), ERelayContentError, "Damaged deflate body");
  }
  {
    SCOPED_TRACE("a wrong check sum");
    std::string damaged = gzip;
    damaged[damaged.size() - 6] ^= 0x55;  // in the CRC-32 of the gzip trailer
    TRelayContentDecoder decoder(TRelayContentCoding::rcGzip);
    EXPECT_NET_RAISES(decoder.Decode(damaged, ignore), ERelayContentError, "Damaged gzip body");
  }
  for (const std::size_t cut : {std::size_t{1}, std::size_t{10}, gzip.size() - 1}) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    TRelayContentDecoder decoder(TRelayContentCoding::rcGzip);
    decoder.Decode(gzip.substr(0, cut), ignore);
    EXPECT_NET_RAISES(decoder.Finish(), ERelayContentError, "Incomplete gzip body");
  }
  {
    SCOPED_TRACE("a deflate body cut short");
    const std::string zlib = Compress(page, kZlib);
    TRelayContentDecoder decoder(TRelayContentCoding::rcDeflate);
    decoder.Decode(zlib.substr(0, zlib.size() / 2), ignore);
    EXPECT_NET_RAISES(decoder.Finish(), ERelayContentError, "Incomplete deflate body");
  }
  {
    SCOPED_TRACE("not br");
    TRelayContentDecoder decoder(TRelayContentCoding::rcBrotli);
    EXPECT_NET_RAISES(decoder.Decode(std::string(64, '\xFF'), ignore), ERelayContentError,
                      "Damaged br body");
  }
  {
    SCOPED_TRACE("not zstd");
    TRelayContentDecoder decoder(TRelayContentCoding::rcZstd);
    EXPECT_NET_RAISES(decoder.Decode("<html>plain</html>", ignore), ERelayContentError,
                      "Damaged zstd body");
  }
  {
    SCOPED_TRACE("a zstd frame that wants a window of more than 8 MiB");
    const std::string big(std::size_t{9} * 1024 * 1024, 'z');
    TRelayContentDecoder decoder(TRelayContentCoding::rcZstd);
    EXPECT_NET_RAISES(decoder.Decode(ZstdCompress(big, 24), ignore), ERelayContentError,
                      "Damaged zstd body");
  }
  for (const auto& [coding, encoded, error] :
       {std::tuple{TRelayContentCoding::rcBrotli, BrotliCompress(page), "Incomplete br body"},
        std::tuple{TRelayContentCoding::rcZstd, ZstdCompress(page), "Incomplete zstd body"}}) {
    SCOPED_TRACE(error);
    TRelayContentDecoder decoder(coding);
    decoder.Decode(encoded.substr(0, encoded.size() - 1), ignore);
    EXPECT_NET_RAISES(decoder.Finish(), ERelayContentError, error);
  }
  // No body at all (a HEAD, a 304) is no error.
  TRelayContentDecoder empty(TRelayContentCoding::rcGzip);
  empty.Finish();
}

TEST(RelayContentDecoder, KnowsWhichCodingsItUndoes) {
  using enum TRelayContentCoding;
  struct TCase {
    const char* Value;
    std::optional<TRelayContentCoding> Want;
  };
  const TCase cases[] = {
      {"", rcIdentity},
      {"identity", rcIdentity},
      {"gzip", rcGzip},
      {"GZip", rcGzip},
      {"x-gzip", rcGzip},
      {" deflate ", rcDeflate},
      {"identity, gzip", rcGzip},
      {"br", rcBrotli},
      {"ZSTD", rcZstd},
      {"compress", std::nullopt},
      {"gzip, gzip", std::nullopt},
      {"deflate, gzip", std::nullopt},
      {"br, gzip", std::nullopt},
      {"x-br", std::nullopt},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(ContentCodingOf(c.Value), c.Want) << c.Value;
  }
}

TEST(RelayContentDecoder, OffersTheTargetOnlyTheCodingsItUndoes) {
  struct TCase {
    const char* Browser;
    const char* Want;
  };
  const TCase cases[] = {
      {"gzip, deflate, br, zstd", "gzip, deflate, br, zstd"},
      {"br;q=1.0, gzip;q=0.8, *;q=0.1", "br;q=1.0, gzip;q=0.8"},
      {"compress, sdch, x-br", "identity"},
      {"deflate, x-gzip, identity;q=0.5", "deflate, x-gzip, identity;q=0.5"},
      {"GZIP", "GZIP"},
      {"br", "br"},
      {"*", "identity"},
      {"", "identity"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(DecodableAcceptEncoding(c.Browser), c.Want) << c.Browser;
  }
}

}  // namespace
