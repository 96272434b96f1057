#ifndef RELAY_ORIGIN_PORTTEXT_H
#define RELAY_ORIGIN_PORTTEXT_H

#include <cstdint>
#include <string>

// A TCP port as a user types it: decimal digits only, from 1 to 65535. Signs, blanks,
// hexadecimal prefixes, 0 and values that would not fit in 16 bits are refused, so that a
// port field never wraps to another port.
bool TryPortText(const std::string& AText, std::int32_t& APort);
bool IsPortText(const std::string& AText);

#endif  // RELAY_ORIGIN_PORTTEXT_H
