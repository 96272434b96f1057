#include "relay/confine/RelayContentDecoder.h"

#include <zlib.h>

#include <array>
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
    if (name == "gzip" || name == "x-gzip" || name == "deflate" || name == "identity") {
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

void TRelayContentDecoder::Finish() {
  if (FCoding != TRelayContentCoding::rcIdentity && FStarted && !FEnded) {
    throw ERelayContentError(FCoding == TRelayContentCoding::rcGzip ? "Incomplete gzip body"
                                                                    : "Incomplete deflate body");
  }
}
