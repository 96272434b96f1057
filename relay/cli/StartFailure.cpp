/*
 * Reduces the exception of a failed server start to one system error number, and words such a
 * number for the user with advice that fits the port.
 */
#include "relay/cli/StartFailure.h"

#include <cerrno>

#include "net/sockets/NetSocketHandle.h"
#include "net/sockets/NetStack.h"
#include "relay/handler/RelaySettings.h"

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
    // A socket error numbered 0 leaves the try without returning, so it ends at FailureErrorCode
    // below, as a null failure or any other exception type does.
    if (E.ErrorNumber() != 0) {
      return E.ErrorNumber();
    }
  } catch (...) {
  }
  return FailureErrorCode(AFailure, ALastError);
}

std::string StartFailureText(std::int32_t AErrorCode, std::int32_t APort) {
  if ((AErrorCode == EADDRINUSE || AErrorCode == WSAEADDRINUSE) && APort > 0) {
    // 65535 is the highest port, so the suggestion steps down there: 8080 gives 8081, but 65535
    // gives 65534.
    const std::int32_t other = APort < 65535 ? APort + 1 : APort - 1;
    return "Port " + std::to_string(APort) + " is already in use; choose another local port, " +
           "such as " + std::to_string(other) + ". (" + SystemErrorText(AErrorCode) + ")";
  }
  std::string text = SystemErrorText(AErrorCode);
  // EACCES on port 80 gets the advice; on port 8080 the system's text stands alone.
  if ((AErrorCode == EACCES || AErrorCode == WSAEACCES) && APort > 0 && APort < 1024) {
    text +=
        ". Ports below 1024 need administrator rights on this system; choose a port from "
        "1024 up, such as " +
        std::to_string(kDefaultLocalPort) + ".";
  }
  return text;
}
