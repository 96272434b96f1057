#include "relay/handler/RelayErrorText.h"

#include <netdb.h>

#include <cerrno>
#include <new>
#include <system_error>

#include "http/client/NetHTTP.h"
#include "net/connection/NetConnectionException.h"
#include "net/connection/NetIOHandlerSocket.h"
#include "net/connection/NetSocks.h"
#include "net/sockets/NetStack.h"
#include "net/sockets/NetStackPosix.h"
#include "net/tls/NetIOHandlerTLS.h"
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

namespace {

// What went wrong, whichever hop it happened on.
enum class TFailureKind {
  fkRefused,        // the connection was refused
  fkNameNotFound,   // the host name could not be resolved
  fkNoAnswer,       // nothing (or not enough) came back in time
  fkUnreachable,    // no route to the host
  fkClosed,         // the peer closed or reset the connection before its answer
  fkCredentials,    // the proxy refused the login
  fkProxyRefusal,   // the proxy refused to connect to the site
  fkProxyFailure,   // the proxy could not connect to the site, for a reason of its own
  fkUntrusted,      // the site's certificate leads to no trusted authority
  fkExpired,        // the site's certificate is out of its dates
  fkOtherName,      // the site's certificate names another host
  fkSecureFailure,  // any other failure of the TLS handshake or records
  fkOther,          // none of the above
};

// The kind of a socket error number.
TFailureKind KindOfErrorNumber(std::int32_t ANumber) {
  switch (ANumber) {
    case WSAECONNREFUSED:
    case ECONNREFUSED:
      return TFailureKind::fkRefused;
    case WSAETIMEDOUT:
    case ETIMEDOUT:
      return TFailureKind::fkNoAnswer;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return TFailureKind::fkUnreachable;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      return TFailureKind::fkClosed;
    default:
      break;
  }
  if (ANumber >= WSAHOST_NOT_FOUND && ANumber <= WSANO_DATA) {
    return TFailureKind::fkNameNotFound;
  }
  return TFailureKind::fkOther;
}

bool Mentions(const std::string& AText, const char* AWords) {
  return LowerCase(AText).find(AWords) != std::string::npos;
}

// The kind of AFailure, and the hop and place it names, if any.
TFailureKind KindOf(const std::exception_ptr& AFailure, const ENetException*& VNetFailure) {
  VNetFailure = nullptr;
  try {
    std::rethrow_exception(AFailure);
  } catch (const ENetException& E) {
    VNetFailure = &E;  // the exception object lives on in AFailure
    if (dynamic_cast<const ENetSocksAuthError*>(&E) != nullptr ||
        dynamic_cast<const ENetSocksAuthMethodError*>(&E) != nullptr) {
      return TFailureKind::fkCredentials;
    }
    if (dynamic_cast<const ENetSocksServerConnectionRefusedError*>(&E) != nullptr) {
      return TFailureKind::fkRefused;
    }
    if (dynamic_cast<const ENetSocksServerNetUnreachableError*>(&E) != nullptr ||
        dynamic_cast<const ENetSocksServerHostUnreachableError*>(&E) != nullptr) {
      return TFailureKind::fkUnreachable;
    }
    if (dynamic_cast<const ENetSocksServerTTLExpiredError*>(&E) != nullptr ||
        dynamic_cast<const ENetSocksServerRespondError*>(&E) != nullptr) {
      return TFailureKind::fkNoAnswer;
    }
    if (dynamic_cast<const ENetSocksRequestFailed*>(&E) != nullptr ||
        dynamic_cast<const ENetSocksRequestServerFailed*>(&E) != nullptr ||
        dynamic_cast<const ENetSocksRequestIdentFailed*>(&E) != nullptr ||
        dynamic_cast<const ENetSocksServerPermissionError*>(&E) != nullptr) {
      return TFailureKind::fkProxyRefusal;
    }
    if (dynamic_cast<const ENetSocksError*>(&E) != nullptr) {
      return TFailureKind::fkProxyFailure;
    }
    if (dynamic_cast<const ENetTLSCertificateError*>(&E) != nullptr) {
      if (Mentions(E.what(), "expired") || Mentions(E.what(), "not yet valid")) {
        return TFailureKind::fkExpired;
      }
      if (Mentions(E.what(), "hostname mismatch")) {
        return TFailureKind::fkOtherName;
      }
      return TFailureKind::fkUntrusted;
    }
    if (dynamic_cast<const ENetTLSError*>(&E) != nullptr) {
      return TFailureKind::fkSecureFailure;
    }
    if (dynamic_cast<const ENetTimeout*>(&E) != nullptr) {
      return TFailureKind::fkNoAnswer;
    }
    if (const auto* socket = dynamic_cast<const ENetSocketError*>(&E)) {
      return KindOfErrorNumber(socket->ErrorNumber());
    }
    if (const auto* connect = dynamic_cast<const ENetConnectException*>(&E)) {
      return KindOfErrorNumber(connect->ErrorNumber());
    }
    if (dynamic_cast<const ENetConnClosedGracefully*>(&E) != nullptr ||
        dynamic_cast<const ENetClosedSocket*>(&E) != nullptr) {
      return TFailureKind::fkClosed;
    }
  } catch (...) {
  }
  return KindOfErrorNumber(FailureErrorNumber(AFailure));
}

std::string Place(const std::string& AHost, std::int32_t APort) {
  return APort > 0 ? AHost + ":" + std::to_string(APort) : AHost;
}

}  // namespace

std::string FailureSentence(const std::exception_ptr& AFailure, const std::string& ATargetHost,
                            std::int32_t ATargetPort) {
  const ENetException* netFailure = nullptr;
  const TFailureKind kind = AFailure ? KindOf(AFailure, netFailure) : TFailureKind::fkOther;
  std::string host = ATargetHost;
  std::int32_t port = ATargetPort;
  bool proxy = false;
  if (netFailure != nullptr && netFailure->Hop() != TNetHop::nhUnknown) {
    host = netFailure->HopHost();
    port = netFailure->HopPort();
    proxy = netFailure->Hop() == TNetHop::nhSocksProxy;
  }
  const std::string at = Place(host, port);
  if (proxy) {
    const std::string proxyAt = "The SOCKS proxy at " + at;
    switch (kind) {
      case TFailureKind::fkRefused:
        return proxyAt + " refused the connection.";
      case TFailureKind::fkNameNotFound:
        return "The SOCKS proxy's name " + host + " could not be found.";
      case TFailureKind::fkNoAnswer:
      case TFailureKind::fkClosed:
        return proxyAt + " did not answer.";
      case TFailureKind::fkUnreachable:
        return proxyAt + " could not be reached.";
      case TFailureKind::fkCredentials:
        return proxyAt + " refused the credentials.";
      case TFailureKind::fkProxyRefusal:
        return proxyAt + " refused to connect to the site.";
      default:
        return proxyAt + " could not connect to the site.";
    }
  }
  const std::string siteAt = "The site at " + at;
  switch (kind) {
    case TFailureKind::fkRefused:
      return siteAt + " refused the connection.";
    case TFailureKind::fkNameNotFound:
      return "The site's name " + host + " could not be found.";
    case TFailureKind::fkNoAnswer:
      return siteAt + " did not answer in time.";
    case TFailureKind::fkUnreachable:
      return siteAt + " could not be reached.";
    case TFailureKind::fkClosed:
      return siteAt + " closed the connection without an answer.";
    case TFailureKind::fkUntrusted:
      return siteAt +
             " sent a certificate that is not trusted; give its authority with --ca-file (or "
             "the window's field for it).";
    case TFailureKind::fkExpired:
      return siteAt + " sent a certificate that is out of its dates of validity.";
    case TFailureKind::fkOtherName:
      return siteAt + " sent a certificate for another name.";
    case TFailureKind::fkSecureFailure:
      return "The secure connection to the site at " + at + " failed.";
    default:
      return "The page could not be fetched from the site at " + at + ".";
  }
}
