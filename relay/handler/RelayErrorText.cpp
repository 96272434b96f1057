#include "relay/handler/RelayErrorText.h"

#include <netdb.h>

#include <cerrno>
#include <new>
#include <system_error>

#include "net/sockets/NetStack.h"
#include "net/sockets/NetStackPosix.h"
#include "platform/SysUtils.h"

std::int32_t FailureErrorNumber(const std::exception_ptr& AFailure) {
  if (!AFailure) {
    return 0;
  }
  try {
    std::rethrow_exception(AFailure);
  } catch (const EOSError& E) {
    return E.ErrorCode();
  } catch (const EFOpenError& E) {
    return E.ErrorCode();
  } catch (const std::system_error& E) {
    const std::error_category& category = E.code().category();
    if (category == std::generic_category() || category == std::system_category()) {
      return E.code().value();
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (...) {
  }
  return 0;
}

std::int32_t FailureErrorCode(const std::exception_ptr& AFailure, std::int32_t ALastError) {
  // The failure's own number names the cause; the last error only stands in when the
  // failure carries none, and a code of 0 would read as success.
  std::int32_t code = FailureErrorNumber(AFailure);
  if (code == 0) {
    code = ALastError;
  }
  if (code == 0) {
    code = ECANCELED;
  }
  return code;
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
