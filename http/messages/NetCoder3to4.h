#ifndef HTTP_MESSAGES_NETCODER3TO4_H
#define HTTP_MESSAGES_NETCODER3TO4_H

// Coders that turn each group of 3 bytes into 4 characters of a 64-character alphabet and
// back, closing a short last group with a fill character. No line breaks are written.

#include <array>
#include <cstdint>
#include <string>

#include "http/messages/NetCoder.h"
#include "util/NetException.h"

// Made only through a subclass that fills CodingTable.
class TNetEncoder3to4 : public TNetEncoder {
 public:
  // The 64-character alphabet.
  const std::string& CodingTable() const { return FCodingTable; }
  char FillChar = '=';

  // Raises ENetException "Uneven size in Encode." when AByteCount is limited and not a
  // multiple of 3. The result has (N + 2) / 3 * 4 characters for the N bytes taken.
  std::string EncodeFromStream(TStream& ASource, std::int32_t AByteCount) override;

 protected:
  explicit TNetEncoder3to4(TComponent* AOwner = nullptr) : TNetEncoder(AOwner) {}

  std::string FCodingTable;
};

// Decode table: the entry for character code c (1..127) at index c - 1; 255 marks a
// character outside the alphabet.
using TNetDecodeTable = std::array<std::uint8_t, 127>;

// Made only through a subclass that fills the decode table.
class TNetDecoder4to3 : public TNetDecoder {
 public:
  char FillChar = '=';

  // Raises ENetException "Uneven size in DecodeToStream." when the length of AText is not
  // a multiple of 4 (blanks and line ends count as characters). A fill character in the
  // third or fourth place of any group shortens that group. Characters outside the
  // alphabet (codes 0 and 128..255 included) take the value 255 and decode to meaningless
  // bytes without an error.
  void DecodeIntoStream(const std::string& AText, TStream& ADest) override;

 protected:
  explicit TNetDecoder4to3(TComponent* AOwner = nullptr) : TNetDecoder(AOwner) {}

  TNetDecodeTable FDecodeTable{};
};

#endif  // HTTP_MESSAGES_NETCODER3TO4_H
