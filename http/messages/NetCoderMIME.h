#ifndef HTTP_MESSAGES_NETCODERMIME_H
#define HTTP_MESSAGES_NETCODERMIME_H

// Base64 with the alphabet of RFC 2045 (A-Z, a-z, 0-9, "+", "/") and "=" as fill character.

#include "http/messages/NetCoder3to4.h"

class TNetEncoderMIME : public TNetEncoder3to4 {
 public:
  explicit TNetEncoderMIME(TComponent* AOwner = nullptr);
};

class TNetDecoderMIME : public TNetDecoder4to3 {
 public:
  // Copies the MIME decode table.
  explicit TNetDecoderMIME(TComponent* AOwner = nullptr);
};

// The MIME alphabet and its decode table (built once, on first use; thread safe).
extern const char* const kNetMIMECodingTable;
const TNetDecodeTable& NetMIMEDecodeTable();

#endif  // HTTP_MESSAGES_NETCODERMIME_H
