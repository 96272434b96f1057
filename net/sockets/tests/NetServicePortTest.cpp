#include <gtest/gtest.h>

#include <string>

#include "net/sockets/NetStackPosix.h"
#include "tests/support/NetAssert.h"

namespace {

// A service text that names no listed service is read as a decimal number, as the integer
// conversion reads decimals: leading blanks and a sign are allowed; the result must be a port.
TEST(NetStackServicePort, ReadsUnlistedNamesAsDecimalPorts) {
  TNetStackPosix stack;
  struct Case {
    const char* text;
    std::int32_t port;
  };
  const Case accepted[] = {
      {"8080", 8080}, {" 80", 80}, {"+80", 80}, {"  +443", 443}, {"0", 0}, {"65535", 65535},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stack.ServicePort(c.text), c.port);
  }
  for (const char* text : {"", " ", "80 ", "8 0", "0x50", "$50", "-80", "65536", "+", "\t80"}) {
    SCOPED_TRACE(text);
    EXPECT_NET_RAISES(stack.ServicePort(text), ENetInvalidServiceName,
                      std::string(text) + " is not a valid service.");
  }
}

}  // namespace
