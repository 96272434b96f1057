// ParseHeaders of every record class from a raw header block, then ComposeHeaders: neither
// fails, except the conversion errors that parsing a malformed value may raise; and the
// composed head goes out with every header on one line (nothing is sent folded).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "http/messages/NetHTTPHeaderInfo.h"

namespace {

void ParseAndCompose(TNetEntityHeaderInfo& AInfo, const std::string& ABlock) {
  AInfo.HeaderLines().SetText(ABlock);
  AInfo.CustomHeaders().SetText(ABlock);
  try {
    AInfo.ParseHeaders();
  } catch (const EConvertError&) {
    // A malformed value that parsing reports; the record stays usable.
  }
  AInfo.ComposeHeaders();
  const std::string wire = AInfo.HeaderLines().WireText();
  if (!wire.empty() && (wire[0] == ' ' || wire[0] == '\t')) {
    std::abort();
  }
  if (wire.find("\r\n ") != std::string::npos || wire.find("\r\n\t") != std::string::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string block(reinterpret_cast<const char*>(Data), Size);
  {
    TNetEntityHeaderInfo info;
    ParseAndCompose(info, block);
  }
  {
    TNetRequestHeaderInfo info;
    ParseAndCompose(info, block);
  }
  {
    TNetResponseHeaderInfo info;
    ParseAndCompose(info, block);
  }
  {
    TNetHTTPRequestInfo info;
    ParseAndCompose(info, block);
  }
  {
    TNetHTTPResponseInfo info(nullptr);
    ParseAndCompose(info, block);
  }
  {
    TNetHTTPRequest info(nullptr);
    info.BasicAuthentication = true;
    ParseAndCompose(info, block);
  }
  {
    TNetHTTPResponse info(nullptr);
    ParseAndCompose(info, block);
    info.StatusLine = block.substr(0, block.find('\n'));
    info.StatusCode();
  }
  return 0;
}
