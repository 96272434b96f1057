#include "relay/StartFailure.h"

#include <cerrno>

#include "net/sockets/NetSocketHandle.h"
#include "net/sockets/NetStack.h"
#include "relay/RelayHandler.h"

std::int32_t StartFailureCode(std::exception_ptr AFailure, std::int32_t ALastError) {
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
