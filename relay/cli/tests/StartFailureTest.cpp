#include "relay/cli/StartFailure.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <string>

#include "net/sockets/NetStack.h"
#include "net/sockets/NetStackPosix.h"
#include "platform/SysUtils.h"
#include "relay/assembly/RelayAssembly.h"
#include "relay/handler/RelaySettings.h"
#include "tests/support/LoopbackSockets.h"

namespace {

// The socket layer's numbers read as the system's text of the error of the same name, so an
// error box never says "Unknown error 10013"; system error numbers keep their text.
TEST(StartFailure, EachErrorNumberReadsAsTheSystemsOwnText) {
  struct TCase {
    std::int32_t Code;
    std::string Text;
  };
  const TCase cases[] = {
      {WSAEACCES, SysErrorMessage(EACCES)},
      {WSAEADDRINUSE, SysErrorMessage(EADDRINUSE)},
      {WSAECONNREFUSED, SysErrorMessage(ECONNREFUSED)},
      {WSAECONNRESET, SysErrorMessage(ECONNRESET)},  // not EPIPE's, which shares the number
      {WSAEWOULDBLOCK, SysErrorMessage(EWOULDBLOCK)},
      {WSAHOST_NOT_FOUND, gai_strerror(EAI_NONAME)},
      {WSATRY_AGAIN, gai_strerror(EAI_AGAIN)},
      {EACCES, SysErrorMessage(EACCES)},
      {ENOENT, SysErrorMessage(ENOENT)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(SystemErrorText(c.Code), c.Text);
  }
  EXPECT_EQ(SystemErrorText(WSAEACCES), "Permission denied");

  // Every number the socket layer gives a system error reads back as that error's text.
  for (int error = 1; error < 134; ++error) {
    const std::int32_t code = TNetStackPosix::PlatformErrorNumber(error);
    if (code < 10000 || error == EPIPE) {
      continue;
    }
    SCOPED_TRACE(error);
    EXPECT_EQ(SystemErrorText(code), SysErrorMessage(error));
  }
}

// A refusal of rights on a port below 1024 names the way out; other errors, and the same
// error on other ports, give the system's text alone.
TEST(StartFailure, ARefusedLowPortNamesTheWayOut) {
  const std::string advice =
      ". Ports below 1024 need administrator rights on this system; choose a port from 1024 up, "
      "such as 8888.";
  struct TCase {
    std::int32_t Code;
    std::int32_t Port;
    std::string Text;
  };
  const TCase cases[] = {
      {WSAEACCES, 888, "Permission denied" + advice},
      {EACCES, 80, "Permission denied" + advice},
      {WSAEACCES, 1023, "Permission denied" + advice},
      {WSAEACCES, 1024, "Permission denied"},
      {WSAEACCES, 8888, "Permission denied"},
      {WSAEADDRINUSE, 80,
       "Port 80 is already in use; choose another local port, such as 81. (" +
           SysErrorMessage(EADDRINUSE) + ")"},
      {EADDRINUSE, 888,
       "Port 888 is already in use; choose another local port, such as 889. (" +
           SysErrorMessage(EADDRINUSE) + ")"},
      {EADDRINUSE, 65535,
       "Port 65535 is already in use; choose another local port, such as 65534. (" +
           SysErrorMessage(EADDRINUSE) + ")"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Code) + " on " + std::to_string(c.Port));
    EXPECT_EQ(StartFailureText(c.Code, c.Port), c.Text);
  }
}

// A relay whose port another listener holds: the start's own failure names the port and
// another to try.
TEST(StartFailure, APortInUseIsNamedWithAnotherToTry) {
  TLoopbackSocket taken(8);
  TRelaySettingsStore settings;
  TRelayAssembly relay(settings);
  relay.SetPort(taken.Port());
  std::exception_ptr failure;
  try {
    relay.Start();
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(StartFailureText(StartFailureCode(failure, 0), taken.Port()),
            "Port " + std::to_string(taken.Port()) +
                " is already in use; choose another local port, such as " +
                std::to_string(taken.Port() + 1) + ". (Address already in use)");
}

}  // namespace
