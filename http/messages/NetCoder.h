#ifndef HTTP_MESSAGES_NETCODER_H
#define HTTP_MESSAGES_NETCODER_H

// The roots of the text coders: an encoder turns bytes into text, a decoder turns such text
// back into bytes. A coder object belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "net/sockets/NetBaseComponent.h"
#include "platform/Classes.h"

// Passed as AByteCount: encode everything the stream still holds.
inline constexpr std::int32_t kNetEncodeNoLimit = 2147483647;

class TNetEncoder : public TNetBaseComponent {
 public:
  explicit TNetEncoder(TComponent* AOwner = nullptr) : TNetBaseComponent(AOwner) {}

  // Encodes the bytes of AText, all of them.
  std::string EncodeText(const std::string& AText);
  // Encodes up to AByteCount bytes from the stream's current position (kNetEncodeNoLimit:
  // no limit).
  virtual std::string EncodeFromStream(TStream& ASource, std::int32_t AByteCount) = 0;
};

class TNetDecoder : public TNetBaseComponent {
 public:
  explicit TNetDecoder(TComponent* AOwner = nullptr) : TNetBaseComponent(AOwner) {}

  // Decodes AText and returns the bytes.
  std::string DecodeText(const std::string& AText);
  // Decodes AText and writes the bytes to ADest.
  virtual void DecodeIntoStream(const std::string& AText, TStream& ADest) = 0;
};

// A coder class: makes a new coder of that class.
using TNetEncoderClass = std::unique_ptr<TNetEncoder> (*)();
using TNetDecoderClass = std::unique_ptr<TNetDecoder> (*)();

// The class of T as a TNetEncoderClass / TNetDecoderClass: NetEncoderClass<TNetEncoderMIME>.
template <class T>
std::unique_ptr<TNetEncoder> NetEncoderClass() {
  return std::make_unique<T>();
}
template <class T>
std::unique_ptr<TNetDecoder> NetDecoderClass() {
  return std::make_unique<T>();
}

// Makes a coder of the given class, codes AText with it and frees it.
std::string QuickEncode(TNetEncoderClass AEncoderClass, const std::string& AText);
std::string QuickDecode(TNetDecoderClass ADecoderClass, const std::string& AText);

#endif  // HTTP_MESSAGES_NETCODER_H
