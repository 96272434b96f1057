// Base64: decoding an encoded text gives the bytes back; any text of a length that is a
// multiple of 4 decodes (to whatever it decodes to), any other length raises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/messages/NetCoderMIME.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string bytes(reinterpret_cast<const char*>(Data), Size);
  const std::string coded = QuickEncode(NetEncoderClass<TNetEncoderMIME>, bytes);
  if (coded.size() != (Size + 2) / 3 * 4 ||
      QuickDecode(NetDecoderClass<TNetDecoderMIME>, coded) != bytes) {
    std::abort();
  }
  try {
    const std::string decoded = QuickDecode(NetDecoderClass<TNetDecoderMIME>, bytes);
    if (Size % 4 != 0 || decoded.size() > Size / 4 * 3) {
      std::abort();
    }
  } catch (const ENetException&) {
    if (Size % 4 == 0) {
      std::abort();
    }
  }
  return 0;
}
