#include "relay/origin/PortText.h"

#include "platform/SysUtils.h"

bool TryPortText(const std::string& AText, std::int32_t& APort) {
  std::int32_t value = 0;
  if (!TryStrToDecimal(AText, value, TDecimalSyntax::dsDigits) || value < 1 || value > 65535) {
    return false;
  }
  APort = value;
  return true;
}

bool IsPortText(const std::string& AText) {
  std::int32_t port = 0;
  return TryPortText(AText, port);
}
