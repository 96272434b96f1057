#ifndef RELAY_CONFINE_RELAYCONTENTDECODER_H
#define RELAY_CONFINE_RELAYCONTENTDECODER_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Exception.h"

// A compressed body that does not decode: damaged, or cut short.
class ERelayContentError : public Exception {
 public:
  using Exception::Exception;
};

// The content codings the relay can undo.
enum class TRelayContentCoding {
  rcIdentity,  // none
  rcGzip,      // gzip, x-gzip
  rcDeflate,   // deflate: a zlib stream, or a bare deflate stream as some servers send
  rcBrotli,    // br
  rcZstd,      // zstd, with a window of at most 8 MiB as browsers take
};

// The coding of a body whose Content-Encoding is AContentEncoding: empty or "identity" is
// rcIdentity, "gzip" and "x-gzip" rcGzip, "deflate" rcDeflate, "br" rcBrotli, "zstd" rcZstd
// (any letter case, "identity"
// items of a list ignored); nothing for any other coding and for two codings one over the
// other, which the relay cannot undo.
std::optional<TRelayContentCoding> ContentCodingOf(std::string_view AContentEncoding);

// The Accept-Encoding the relay sends the target while it rewrites the links of bodies:
// ABrowserValue with only the codings that TRelayContentDecoder undoes (gzip, x-gzip,
// deflate, br, zstd and identity, with their weights), so that the target never answers with one it
// cannot read. "identity" when none of the browser's is left (a request without the header
// would let the target choose any coding).
std::string DecodableAcceptEncoding(std::string_view ABrowserValue);

// Undoes the content coding of a body as it arrives in pieces. Decode hands the decoded bytes
// to a sink in pieces of at most MaxPieceSize bytes, so a body that inflates a thousandfold
// never sits whole in memory, whatever the coding. Bytes after the end of the (last) gzip
// member, or of a deflate or br stream, are ignored, as browsers do; zstd frames may follow
// one another. One decoder serves one body. Not thread safe.
class TRelayContentDecoder {
 public:
  using TSink = std::function<void(std::string_view ADecoded)>;
  static constexpr std::size_t MaxPieceSize = std::size_t{16} * 1024;

  explicit TRelayContentDecoder(TRelayContentCoding ACoding);
  ~TRelayContentDecoder();
  TRelayContentDecoder(const TRelayContentDecoder&) = delete;
  TRelayContentDecoder& operator=(const TRelayContentDecoder&) = delete;

  // Decodes the next piece of the body. Raises ERelayContentError when the bytes are not of
  // the coding.
  void Decode(std::string_view APiece, const TSink& ASink);
  // The end of the body. Raises ERelayContentError when the coded stream stopped before its
  // end; an empty body is no error.
  void Finish();

 private:
  struct TStream;  // the inflater's state
  struct TBrotli;  // the br decoder's
  struct TZstd;    // the zstd decoder's

  void Inflate(std::string_view AInput, const TSink& ASink);
  void DecodeBrotli(std::string_view AInput, const TSink& ASink);
  void DecodeZstd(std::string_view AInput, const TSink& ASink);
  const char* CodingName() const;
  void StartStream(int AWindowBits);

  TRelayContentCoding FCoding;
  std::unique_ptr<TStream> FStream;  // made when the first bytes show the format
  std::unique_ptr<TBrotli> FBrotli;  // made with the first byte of a br body
  std::unique_ptr<TZstd> FZstd;      // made with the first byte of a zstd body
  std::string FLookAhead;  // the first bytes of a body or gzip member, until they tell enough
  bool FStarted = false;   // a byte of the body has come
  bool FEnded = false;     // the coded stream (every gzip member or zstd frame so far) is complete
  bool FTrailing = false;  // what follows the last gzip member is not one: ignored
};

#endif  // RELAY_CONFINE_RELAYCONTENTDECODER_H
