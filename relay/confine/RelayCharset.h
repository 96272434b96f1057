#ifndef RELAY_CONFINE_RELAYCHARSET_H
#define RELAY_CONFINE_RELAYCHARSET_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The charsets in which a page's ASCII characters are not its bytes, so that its links cannot
// be read before it is decoded.
enum class TRelayWideCharset { wcUTF16LE, wcUTF16BE };

// The wide charset that the charset parameter of AContentType names ("utf-16", "utf-16le",
// "utf-16be" and the names browsers take for them, any letter case, quoted or not); nothing
// for every other charset and for none.
std::optional<TRelayWideCharset> WideCharsetOf(std::string_view AContentType);

// AContentType with its charset parameter "utf-8" instead.
std::string WithUTF8Charset(std::string_view AContentType);

// Turns a text body into UTF-8 as it arrives in pieces, when it is in UTF-16: by its byte
// order mark (which wins, as in browsers), or, without one, by ADeclared. A UTF-16 byte order
// mark becomes UTF-8's, so that a browser reads the result as UTF-8 whatever the header says;
// a body in UTF-8 or any ASCII-compatible charset passes as it is. Unpaired surrogates become
// U+FFFD. Holds back at most three bytes between pieces. One per body; not thread safe.
class TRelayTextDecoder {
 public:
  explicit TRelayTextDecoder(std::optional<TRelayWideCharset> ADeclared);

  std::string Decode(std::string_view APiece);
  std::string Finish();

 private:
  void Append(std::string& VOut, std::uint32_t ACodePoint);
  std::string Convert(bool AFinal);

  std::optional<TRelayWideCharset> FDeclared;
  std::optional<TRelayWideCharset> FCharset;  // once known; nothing: passed as it is
  bool FKnown = false;                        // the start of the body has told
  std::string FHeld;                          // the bytes of a character still to come
  std::uint32_t FHighSurrogate = 0;           // 0 when none waits for its pair
};

#endif  // RELAY_CONFINE_RELAYCHARSET_H
