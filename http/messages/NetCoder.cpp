/*
 * Puts whole strings through the stream-based virtual methods by way of a memory stream; the quick
 * functions do so with a coder that lives for a single call.
 */
#include "http/messages/NetCoder.h"

#include "util/NetGlobal.h"

std::string TNetEncoder::EncodeText(const std::string& AText) {
  TNetReadMemoryStream stream;
  stream.SetPointer(AText.data(), static_cast<std::int64_t>(AText.size()));
  return EncodeFromStream(stream, kNetEncodeNoLimit);
}

std::string TNetDecoder::DecodeText(const std::string& AText) {
  TStringStream stream;
  DecodeIntoStream(AText, stream);
  return stream.DataString();
}

std::string QuickEncode(TNetEncoderClass AEncoderClass, const std::string& AText) {
  // The class pointer is called unchecked, so it must not be null.
  const std::unique_ptr<TNetEncoder> encoder = AEncoderClass();
  return encoder->EncodeText(AText);
}

std::string QuickDecode(TNetDecoderClass ADecoderClass, const std::string& AText) {
  const std::unique_ptr<TNetDecoder> decoder = ADecoderClass();
  return decoder->DecodeText(AText);
}
