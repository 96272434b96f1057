// URI parser: any text parses; composing the parts and parsing the result again gives the
// same parts; the URL decoder takes any text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/messages/NetURI.h"

namespace {

void ExpectSame(const std::string& A, const std::string& B) {
  if (A != B) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  TNetURI first(text);
  TNetURI::DecodeURLText(text);
  std::string composed;
  try {
    composed = first.ComposeURI(true, true);
  } catch (const ENetURIException&) {
    return 0;  // no protocol or no host: nothing to compose
  }
  TNetURI second(composed);
  ExpectSame(second.Protocol, first.Protocol);
  ExpectSame(second.Username, first.Username);
  ExpectSame(second.Password, first.Password);
  ExpectSame(second.Host, first.Host);
  ExpectSame(second.Port, first.Port);
  ExpectSame(second.Path, first.Path);
  ExpectSame(second.FileName, first.FileName);
  ExpectSame(second.Query, first.Query);
  ExpectSame(second.Fragment, first.Fragment);
  ExpectSame(second.ComposeURI(true, true), composed);
  return 0;
}
