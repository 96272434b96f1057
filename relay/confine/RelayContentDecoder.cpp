#include "relay/confine/RelayContentDecoder.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/SysUtils.h"

namespace {

// The items of a comma-separated header value, trimmed, empty ones left out.
std::vector<std::string> ListItems(std::string_view AValue) {
  std::vector<std::string> items;
  while (!AValue.empty()) {
    const std::size_t comma = std::min(AValue.find(','), AValue.size());
    std::string item = Trim(AValue.substr(0, comma));
    if (!item.empty()) {
      items.push_back(std::move(item));
    }
    AValue.remove_prefix(std::min(comma + 1, AValue.size()));
  }
  return items;
}

// The coding of an Accept-Encoding or Content-Encoding item, without its parameters.
std::string CodingName(std::string_view AItem) {
  return LowerCase(Trim(AItem.substr(0, AItem.find(';'))));
}

// Whether the first two bytes of a deflate body are a zlib header (method 8, a window of at
// most 32 KiB, and the check bits) rather than the start of a bare deflate stream.
bool IsZlibHeader(unsigned char ACmf, unsigned char AFlg) {
  return (ACmf & 0x0F) == 8 && (ACmf >> 4) <= 7 && ((ACmf << 8) | AFlg) % 31 == 0;
}

}  // namespace

std::optional<TRelayContentCoding> ContentCodingOf(std::string_view AContentEncoding) {
  std::optional<TRelayContentCoding> coding = TRelayContentCoding::rcIdentity;
  for (const std::string& item : ListItems(AContentEncoding)) {
    const std::string name = CodingName(item);
    if (name == "identity") {
      continue;
    }
    if (coding != TRelayContentCoding::rcIdentity) {
      return std::nullopt;  // a second coding over the first
    }
    if (name == "gzip" || name == "x-gzip") {
      coding = TRelayContentCoding::rcGzip;
    } else if (name == "deflate") {
      coding = TRelayContentCoding::rcDeflate;
    } else if (name == "br") {
      coding = TRelayContentCoding::rcBrotli;
    } else if (name == "zstd") {
      coding = TRelayContentCoding::rcZstd;
    } else {
      return std::nullopt;
    }
  }
  return coding;
}

std::string DecodableAcceptEncoding(std::string_view ABrowserValue) {
  std::string value;
  for (const std::string& item : ListItems(ABrowserValue)) {
    const std::string name = CodingName(item);
    if (name == "gzip" || name == "x-gzip" || name == "deflate" || name == "br" || name == "zstd" ||
        name == "identity") {
      value += (value.empty() ? "" : ", ") + item;
    }
  }
  return value.empty() ? "identity" : value;
}

struct TRelayContentDecoder::TStream {
  z_stream Z{};
  bool Open = false;

  TStream() = default;
  ~TStream() {
    if (Open) {
      inflateEnd(&Z);
    }
  }
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
};

struct TRelayContentDecoder::TBrotli {
  BrotliDecoderState* State = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);

  TBrotli() = default;
  ~TBrotli() {
    if (State != nullptr) {
      BrotliDecoderDestroyInstance(State);
    }
  }
  TBrotli(const TBrotli&) = delete;
  TBrotli& operator=(const TBrotli&) = delete;
};

struct TRelayContentDecoder::TZstd {
  ZSTD_DStream* Stream = ZSTD_createDStream();

  TZstd() = default;
  ~TZstd() { ZSTD_freeDStream(Stream); }
  TZstd(const TZstd&) = delete;
  TZstd& operator=(const TZstd&) = delete;
};

namespace {

// The largest zstd window the relay keeps in memory for a body (2^23 bytes, 8 MiB), as
// browsers do: a frame that asks for more is refused as damaged.
constexpr int kZstdWindowLogMax = 23;

}  // namespace

TRelayContentDecoder::TRelayContentDecoder(TRelayContentCoding ACoding) : FCoding(ACoding) {}

TRelayContentDecoder::~TRelayContentDecoder() = default;

void TRelayContentDecoder::StartStream(int AWindowBits) {
  auto stream = std::make_unique<TStream>();
  if (inflateInit2(&stream->Z, AWindowBits) != Z_OK) {
    throw ERelayContentError("Cannot start decoding the body");
  }
  stream->Open = true;
  FStream = std::move(stream);
  FEnded = false;
}

void TRelayContentDecoder::Decode(std::string_view APiece, const TSink& ASink) {
  if (APiece.empty()) {
    return;
  }
  if (FCoding == TRelayContentCoding::rcIdentity) {
    for (std::size_t at = 0; at < APiece.size(); at += MaxPieceSize) {
      ASink(APiece.substr(at, MaxPieceSize));
    }
    return;
  }
  FStarted = true;
  if (FTrailing) {
    return;
  }
  if (FCoding == TRelayContentCoding::rcBrotli) {
    DecodeBrotli(APiece, ASink);
    return;
  }
  if (FCoding == TRelayContentCoding::rcZstd) {
    DecodeZstd(APiece, ASink);
    return;
  }
  if (FLookAhead.empty()) {
    Inflate(APiece, ASink);
  } else {
    const std::string joined = FLookAhead + std::string(APiece);
    FLookAhead.clear();
    Inflate(joined, ASink);
  }
}

void TRelayContentDecoder::Inflate(std::string_view AInput, const TSink& ASink) {
  const bool gzip = FCoding == TRelayContentCoding::rcGzip;
  while (!AInput.empty()) {
    if (!FStream) {
      // A stream begins: the body's first bytes, or what follows a complete gzip member.
      if (AInput.size() < 2) {
        FLookAhead = std::string(AInput);
        return;
      }
      const auto b0 = static_cast<unsigned char>(AInput[0]);
      const auto b1 = static_cast<unsigned char>(AInput[1]);
      if (gzip && FEnded && !(b0 == 0x1F && b1 == 0x8B)) {
        FTrailing = true;
        return;
      }
      // 16 + 15: a gzip wrapper; 15: a zlib wrapper; -15: a bare deflate stream.
      StartStream(gzip ? 16 + MAX_WBITS : IsZlibHeader(b0, b1) ? MAX_WBITS : -MAX_WBITS);
    }
    z_stream& z = FStream->Z;
    // zlib does not write through next_in; its interface predates const.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AInput.data()));
    z.avail_in = static_cast<uInt>(AInput.size());
    std::array<char, MaxPieceSize> out;
    int result = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      const uInt inBefore = z.avail_in;
      result = inflate(&z, Z_NO_FLUSH);
      const std::size_t produced = out.size() - z.avail_out;
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
        throw ERelayContentError(gzip ? "Damaged gzip body" : "Damaged deflate body");
      }
      if (produced > 0) {
        ASink(std::string_view(out.data(), produced));
      }
      if (result == Z_BUF_ERROR && produced == 0 && z.avail_in == inBefore) {
        break;  // nothing more to do with what came
      }
    } while (result != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
    const std::size_t left = z.avail_in;
    if (result != Z_STREAM_END) {
      return;  // every byte taken; the stream goes on in the next piece
    }
    FStream.reset();
    FEnded = true;
    if (!gzip) {
      FTrailing = true;
      return;
    }
    AInput = AInput.substr(AInput.size() - left);
  }
}

void TRelayContentDecoder::DecodeBrotli(std::string_view AInput, const TSink& ASink) {
  if (!FBrotli) {
    FBrotli = std::make_unique<TBrotli>();
    if (FBrotli->State == nullptr) {
      throw ERelayContentError("Cannot start decoding the body");
    }
  }
  auto next = reinterpret_cast<const std::uint8_t*>(AInput.data());
  std::size_t left = AInput.size();
  std::array<char, MaxPieceSize> out;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    auto to = reinterpret_cast<std::uint8_t*>(out.data());
    std::size_t room = out.size();
    result = BrotliDecoderDecompressStream(FBrotli->State, &left, &next, &room, &to, nullptr);
    if (result == BROTLI_DECODER_RESULT_ERROR) {
      throw ERelayContentError("Damaged br body");
    }
    const std::size_t produced = out.size() - room;
    if (produced > 0) {
      ASink(std::string_view(out.data(), produced));
    }
  }
  if (result == BROTLI_DECODER_RESULT_SUCCESS) {
    FEnded = true;
    FTrailing = true;  // what follows the stream is ignored
  }
}

void TRelayContentDecoder::DecodeZstd(std::string_view AInput, const TSink& ASink) {
  if (!FZstd) {
    FZstd = std::make_unique<TZstd>();
    if (FZstd->Stream == nullptr ||
        ZSTD_isError(
            ZSTD_DCtx_setParameter(FZstd->Stream, ZSTD_d_windowLogMax, kZstdWindowLogMax)) != 0) {
      throw ERelayContentError("Cannot start decoding the body");
    }
  }
  ZSTD_inBuffer in{AInput.data(), AInput.size(), 0};
  std::array<char, MaxPieceSize> out;
  while (true) {
    ZSTD_outBuffer to{out.data(), out.size(), 0};
    const std::size_t before = in.pos;
    const std::size_t result = ZSTD_decompressStream(FZstd->Stream, &to, &in);
    if (ZSTD_isError(result) != 0) {
      throw ERelayContentError("Damaged zstd body");
    }
    if (to.pos > 0) {
      ASink(std::string_view(out.data(), to.pos));
    }
    if (result == 0) {
      FEnded = true;  // a frame is complete and all of it handed on; another may follow
    } else if (to.pos > 0 || in.pos > before) {
      FEnded = false;
    }
    if (in.pos == in.size && (result == 0 || to.pos < to.size)) {
      break;  // every byte taken, and nothing more to hand on until more come
    }
  }
}

const char* TRelayContentDecoder::CodingName() const {
  switch (FCoding) {
    case TRelayContentCoding::rcGzip:
      return "gzip";
    case TRelayContentCoding::rcDeflate:
      return "deflate";
    case TRelayContentCoding::rcBrotli:
      return "br";
    case TRelayContentCoding::rcZstd:
      return "zstd";
    case TRelayContentCoding::rcIdentity:
      break;
  }
  return "identity";
}

void TRelayContentDecoder::Finish() {
  if (FCoding != TRelayContentCoding::rcIdentity && FStarted && !FEnded) {
    throw ERelayContentError(std::string("Incomplete ") + CodingName() + " body");
  }
}
