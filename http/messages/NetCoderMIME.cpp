/*
 * Supplies the Base64 alphabet and its inverse, which the constructors copy into the fields that
 * the inherited coding loops read.
 */
#include "http/messages/NetCoderMIME.h"

#include <cstring>

const char* const kNetMIMECodingTable =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const TNetDecodeTable& NetMIMEDecodeTable() {
  static const TNetDecodeTable table = [] {
    TNetDecodeTable t;
    t.fill(255);
    for (std::size_t k = 0; k < std::strlen(kNetMIMECodingTable); ++k) {
      // "A" (code 65) puts 0 at index 64, and "/" (code 47) puts 63 at index 46; "=" keeps 255.
      t[static_cast<unsigned char>(kNetMIMECodingTable[k]) - 1] = static_cast<std::uint8_t>(k);
    }
    return t;
  }();
  return table;
}

TNetEncoderMIME::TNetEncoderMIME(TComponent* AOwner) : TNetEncoder3to4(AOwner) {
  FCodingTable = kNetMIMECodingTable;
  FillChar = '=';
}

TNetDecoderMIME::TNetDecoderMIME(TComponent* AOwner) : TNetDecoder4to3(AOwner) {
  FDecodeTable = NetMIMEDecodeTable();
  FillChar = '=';
}
