#include "relay/StartFailure.h"

#include <netdb.h>

#include <cerrno>

#include "net/sockets/NetSocketHandle.h"
#include "net/sockets/NetStack.h"
#include "net/sockets/NetStackPosix.h"
#include "platform/SysUtils.h"
#include "relay/RelayHandler.h"
#include "relay/RelaySettings.h"

std::int32_t StartFailureCode(const std::exception_ptr& AFailure, std::int32_t ALastError) {
  try {
    if (AFailure) {
      std::rethrow_exception(AFailure);
    }
  } catch (const ENetCouldNotBindSocket&) {
    // Raised only when the bind reported the address in use; the clean-up after it has
    // overwritten the thread's last error since.
    return EADDRINUSE;
  } catch (const ENetSocketError& E) {
    if (E.ErrorNumber() != 0) {
      return E.ErrorNumber();
    }
  } catch (...) {
  }
  return FailureErrorCode(AFailure, ALastError);
}

namespace {

// The largest system error number looked at when a socket number is read back.
constexpr int kLastSystemError = 4095;

}  // namespace

std::string SystemErrorText(std::int32_t AErrorCode) {
  if (AErrorCode >= WSAHOST_NOT_FOUND && AErrorCode <= WSANO_DATA) {
    for (const int result : {EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_NODATA}) {
      if (TNetStackPosix::ResolverErrorNumber(result) == AErrorCode) {
        return gai_strerror(result);
      }
    }
  }
  if (AErrorCode > 10000 && AErrorCode < WSAHOST_NOT_FOUND) {
    // The socket layer numbers each system error after its name; EPIPE alone shares the
    // number of the reset it stands for, and the reset's own text names that number.
    for (int error = 1; error <= kLastSystemError; ++error) {
      if (error != EPIPE && TNetStackPosix::PlatformErrorNumber(error) == AErrorCode) {
        return SysErrorMessage(error);
      }
    }
  }
  return SysErrorMessage(AErrorCode);
}

std::string StartFailureText(std::int32_t AErrorCode, std::int32_t APort) {
  std::string text = SystemErrorText(AErrorCode);
  if ((AErrorCode == EACCES || AErrorCode == WSAEACCES) && APort > 0 && APort < 1024) {
    text +=
        ". Ports below 1024 need administrator rights on this system; choose a port from "
        "1024 up, such as " +
        std::to_string(kDefaultLocalPort) + ".";
  }
  return text;
}
