/*
 * Converts between bytes and 4-character groups by packing 24 bits into one integer and cutting it
 * into 6-bit or 8-bit pieces. Both directions check the size before they use the stream and build
 * the whole result in memory. The alphabet and the decode table must be filled by a subclass
 * before the first call.
 */
#include "http/messages/NetCoder3to4.h"

#include <algorithm>
#include <vector>

#include "util/NetException.h"

std::string TNetEncoder3to4::EncodeFromStream(TStream& ASource, std::int32_t AByteCount) {
  // 2147483647 is itself no multiple of 3, so the no-limit value needs this exemption.
  if (AByteCount != kNetEncodeNoLimit && AByteCount % 3 != 0) {
    throw ENetException("Uneven size in Encode.");
  }
  // Negative amounts count as 0: a limit of -3 gives an empty string.
  const std::int64_t N =
      std::min<std::int64_t>(std::max<std::int64_t>(ASource.Size() - ASource.Position(), 0),
                             std::max<std::int32_t>(AByteCount, 0));
  if (N == 0) {
    return std::string();
  }
  std::vector<unsigned char> bytes(static_cast<std::size_t>(N));
  ASource.ReadBuffer(bytes.data(), N);

  std::string result;
  result.reserve(static_cast<std::size_t>((N + 2) / 3 * 4));
  const auto symbol = [this](std::uint32_t AValue) { return FCodingTable[AValue & 0x3F]; };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Bytes 4D 61 6E (hex) form 4D616E, which splits into the alphabet indexes 19, 22, 5 and 46.
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    result += symbol(group >> 18);
    result += symbol(group >> 12);
    result += symbol(group >> 6);
    result += symbol(group);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing input bits count as zeros.
    std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (rest == 2) {
      group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    }
    result += symbol(group >> 18);
    result += symbol(group >> 12);
    result += rest == 2 ? symbol(group >> 6) : FillChar;
    result += FillChar;
  }
  return result;
}

void TNetDecoder4to3::DecodeIntoStream(const std::string& AText, TStream& ADest) {
  if (AText.size() % 4 != 0) {
    throw ENetException("Uneven size in DecodeToStream.");
  }
  const auto lookUp = [this](char C) -> std::uint32_t {
    const auto code = static_cast<unsigned char>(C);
    return code >= 1 && code <= 127 ? FDecodeTable[code - 1] : 255;
  };
  std::string bytes;
  bytes.reserve(AText.size() / 4 * 3);
  for (std::size_t i = 0; i < AText.size(); i += 4) {
    // A value of 255 spills into its neighbours' bits; the result is meaningless but defined.
    const std::uint32_t value = (lookUp(AText[i]) << 18) | (lookUp(AText[i + 1]) << 12) |
                                (lookUp(AText[i + 2]) << 6) | lookUp(AText[i + 3]);
    bytes += static_cast<char>((value >> 16) & 0xFF);
    // A fill character outside the alphabet looks up as 255. In third place that reaches bits 6 to
    // 13 and in fourth place bits 0 to 7, so the bytes already appended are unaffected.
    if (AText[i + 2] == FillChar) {
      continue;
    }
    bytes += static_cast<char>((value >> 8) & 0xFF);
    if (AText[i + 3] == FillChar) {
      continue;
    }
    bytes += static_cast<char>(value & 0xFF);
  }
  if (!bytes.empty()) {
    ADest.WriteString(bytes);
  }
}
