// The decoder of compressed bodies. The input's first byte picks the case, the next 8 bytes
// where the coded stream is cut into reads, and the rest is the body before coding:
//   0 gzip, 1 two gzip members, 2 deflate as a zlib stream, 3 bare deflate: the stream is
//     made here with zlib at a level the body's length picks, and must decode to the body;
//   4 to 7 the same streams with one byte changed: a gzip or zlib stream (its check value
//     seeing to it) then decodes to the body or fails; 8 to 11 the same streams cut short,
//     which always fail at their end;
//   anything else: the rest is the coded stream itself, gzip or deflate.
// Whatever the case, the decoded body, or its failure, is the same however the stream is
// cut into reads, and no piece handed on is longer than MaxPieceSize.

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/FuzzWire.h"
#include "relay/confine/RelayContentDecoder.h"

namespace {

// AText coded with zlib: AWindowBits 31 gzip, 15 a zlib stream, -15 a bare deflate stream.
std::string Compress(const std::string& AText, int AWindowBits, int ALevel) {
  z_stream stream{};
  if (deflateInit2(&stream, ALevel, Z_DEFLATED, AWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    FuzzFail("zlib cannot start", AText);
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(AText.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AText.data()));
  stream.avail_in = static_cast<uInt>(AText.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    FuzzFail("zlib cannot finish", AText);
  }
  return out;
}

struct TDecoded {
  std::string Body;
  bool Failed = false;
};

// AStream decoded in reads that end at ACuts (positions, in order).
TDecoded Decode(TRelayContentCoding ACoding, const std::string& AStream,
                const std::vector<std::size_t>& ACuts, const std::string& AInput) {
  TDecoded result;
  TRelayContentDecoder decoder(ACoding);
  const auto sink = [&](std::string_view APiece) {
    if (APiece.size() > TRelayContentDecoder::MaxPieceSize) {
      FuzzFail("a decoded piece of " + std::to_string(APiece.size()) + " bytes", AInput);
    }
    result.Body.append(APiece);
  };
  try {
    std::size_t from = 0;
    for (const std::size_t cut : ACuts) {
      decoder.Decode(std::string_view(AStream).substr(from, cut - from), sink);
      from = cut;
    }
    decoder.Decode(std::string_view(AStream).substr(from), sink);
    decoder.Finish();
  } catch (const ERelayContentError&) {
    result.Failed = true;
  }
  return result;
}

// Whether two decodings of one stream agree: the same body, or both a failure, and then
// the bytes handed on before it (which depend on the reads: a read is decoded whole or
// not at all) the one a beginning of the other.
bool Agree(const TDecoded& A, const TDecoded& B) {
  if (A.Failed != B.Failed) {
    return false;
  }
  if (!A.Failed) {
    return A.Body == B.Body;
  }
  const std::size_t common = std::min(A.Body.size(), B.Body.size());
  return A.Body.compare(0, common, B.Body, 0, common) == 0;
}

std::string Describe(const TDecoded& ADecoded) {
  return std::to_string(ADecoded.Body.size()) + " bytes" +
         (ADecoded.Failed ? " and a failure" : "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size < 9) {
    return 0;
  }
  const std::string input(reinterpret_cast<const char*>(Data), Size);
  const std::uint8_t kind = Data[0];
  const std::string body = input.substr(9);

  TRelayContentCoding coding = TRelayContentCoding::rcGzip;
  std::string stream;
  bool valid = false;
  bool checked = false;  // a change must be found, or leave the body as it was
  bool cutShort = false;
  std::size_t firstMember = 0;
  if (kind < 12) {
    const int level = static_cast<int>(body.size() % 10);
    switch (kind % 4) {
      case 0:
        stream = Compress(body, 31, level);
        break;
      case 1:
        stream = Compress(body, 31, level);
        firstMember = stream.size();
        stream += Compress(body.substr(body.size() / 2), 31, 9 - level);
        break;
      case 2:
        coding = TRelayContentCoding::rcDeflate;
        stream = Compress(body, 15, level);
        break;
      default:
        coding = TRelayContentCoding::rcDeflate;
        stream = Compress(body, -15, level);
        break;
    }
    // The byte changed, or the length cut to, from the cut bytes' sum.
    std::size_t where = 0;
    for (std::size_t i = 1; i < 9; ++i) {
      where = where * 31 + Data[i];
    }
    if (kind < 4) {
      valid = true;
    } else if (kind < 8) {
      const std::size_t at = where % stream.size();
      stream[at] = static_cast<char>(stream[at] ^ 0x5A);
      // A bare deflate stream has no check value; nor has a zlib stream whose header is
      // changed, which may then read as a bare one.
      checked = kind % 4 < 2 || (kind % 4 == 2 && at >= 2);
    } else {
      stream.resize(where % stream.size());
      // An empty body is no stream and no error; a cut in the second gzip member leaves a
      // whole first one, and what follows it may read as bytes after the body.
      cutShort = !stream.empty() && (kind % 4 != 1 || stream.size() < firstMember);
    }
  } else {
    coding = kind % 2 == 0 ? TRelayContentCoding::rcGzip : TRelayContentCoding::rcDeflate;
    stream = body;
  }

  // The reads: the whole stream at once, one byte at a time (for a short one), and at the
  // cut bytes' positions.
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < 9 && !stream.empty(); ++i) {
    cuts.push_back(Data[i] * stream.size() / 256);
  }
  std::sort(cuts.begin(), cuts.end());
  const TDecoded whole = Decode(coding, stream, {}, input);
  const TDecoded cut = Decode(coding, stream, cuts, input);
  if (!Agree(whole, cut)) {
    FuzzFail("the decoded body depends on where the stream is cut: " + Describe(whole) +
                 " at once, " + Describe(cut) + " in reads",
             input);
  }
  if (stream.size() <= 256) {
    std::vector<std::size_t> bytes;
    for (std::size_t i = 1; i < stream.size(); ++i) {
      bytes.push_back(i);
    }
    const TDecoded byByte = Decode(coding, stream, bytes, input);
    if (!Agree(whole, byByte)) {
      FuzzFail("the decoded body read byte by byte differs: " + Describe(whole) + " at once, " +
                   Describe(byByte) + " byte by byte",
               input);
    }
  }
  if (valid) {
    const std::string want = kind == 1 ? body + body.substr(body.size() / 2) : body;
    if (whole.Failed || whole.Body != want) {
      FuzzFail("a valid stream did not decode to its body", input);
    }
  }
  if (checked && !whole.Failed) {
    const std::string want = kind % 4 == 1 ? body + body.substr(body.size() / 2) : body;
    // A second gzip member whose first bytes changed is no member: bytes after the body.
    if (whole.Body != want && !(kind % 4 == 1 && whole.Body == body)) {
      FuzzFail("a changed stream decoded to another body without a failure", input);
    }
  }
  if (cutShort && !whole.Failed) {
    FuzzFail("a stream cut short decoded without a failure", input);
  }
  return 0;
}
