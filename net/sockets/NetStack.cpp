/*
 * Holds the part of the socket stack that needs no platform call of its own: judging raw call
 * results, wording errors and reading dotted IPv4 text. A raw result of -1 goes through
 * CheckSocketResult, which fetches the thread's last error through a virtual method and either
 * reports it as ignored or raises it with the text built here. The recent error is the only state
 * these methods keep, one value per thread. Nothing that can change the platform's last error may
 * run between a failed call and its check.
 */
#include "net/sockets/NetStack.h"

#include <cstring>

#include "platform/SysUtils.h"
#include "util/NetGlobal.h"

std::unique_ptr<TNetStack> SharedStack;

namespace {

// Written only by CheckSocketResult on a failure. A success does not reset it, so the value means
// something only after a call known to have failed.
thread_local std::int32_t tRecentError = 0;

// A decimal integer: an optional sign and at least one digit, nothing else, within 32 bits.
bool TryDecimal(const std::string& S, std::int32_t& AValue) {
  std::size_t i = 0;
  bool negative = false;
  if (i < S.size() && (S[i] == '+' || S[i] == '-')) {
    negative = S[i] == '-';
    ++i;
  }
  if (i >= S.size()) {
    return false;
  }
  std::int64_t value = 0;
  for (; i < S.size(); ++i) {
    if (S[i] < '0' || S[i] > '9') {
      return false;
    }
    value = value * 10 + (S[i] - '0');
    // Testing after every digit keeps the 64-bit value from overflowing, however long the text is.
    // The bound is one above the largest positive result because the sign is applied later:
    // "-2147483648" must pass here, while "2147483648" is turned away by the second test below.
    if (value > 2147483648LL) {
      return false;
    }
  }
  if (negative) {
    value = -value;
  }
  if (value > 2147483647LL) {
    return false;
  }
  // Reached only on success; after a false result the caller's variable still has its old value.
  AValue = static_cast<std::int32_t>(value);
  return true;
}

const char* TableText(std::int32_t AErrorNumber) {
  switch (AErrorNumber) {
    case WSAEINTR:
      return "Interrupted system call.";
    case WSAEBADF:
      return "Bad file number.";
    case WSAEACCES:
      return "Access denied.";
    case WSAEFAULT:
      return "Bad address.";
    case WSAEINVAL:
      return "Invalid argument.";
    case WSAEMFILE:
      return "Too many open files.";
    case WSAEWOULDBLOCK:
      return "Operation would block. ";
    case WSAEINPROGRESS:
      return "Operation now in progress.";
    case WSAEALREADY:
      return "Operation already in progress.";
    case WSAENOTSOCK:
      return "Socket operation on non-socket.";
    case WSAEDESTADDRREQ:
      return "Destination address required.";
    case WSAEMSGSIZE:
      return "Message too long.";
    case WSAEPROTOTYPE:
      return "Protocol wrong type for socket.";
    case WSAENOPROTOOPT:
      return "Bad protocol option.";
    case WSAEPROTONOSUPPORT:
      return "Protocol not supported.";
    case WSAESOCKTNOSUPPORT:
      return "Socket type not supported.";
    case WSAEOPNOTSUPP:
      return "Operation not supported on socket.";
    case WSAEPFNOSUPPORT:
      return "Protocol family not supported.";
    case WSAEAFNOSUPPORT:
      return "Address family not supported by protocol family.";
    case WSAEADDRINUSE:
      return "Address already in use.";
    case WSAEADDRNOTAVAIL:
      return "Cannot assign requested address.";
    case WSAENETDOWN:
      return "Network is down.";
    case WSAENETUNREACH:
      return "Network is unreachable.";
    case WSAENETRESET:
      return "Net dropped connection or reset.";
    case WSAECONNABORTED:
      return "Software caused connection abort.";
    case WSAECONNRESET:
      return "Connection reset by peer.";
    case WSAENOBUFS:
      return "No buffer space available.";
    case WSAEISCONN:
      return "Socket is already connected.";
    case WSAENOTCONN:
      return "Socket is not connected.";
    case WSAESHUTDOWN:
      return "Cannot send or receive after socket is closed.";
    case WSAETOOMANYREFS:
      return "Too many references, cannot splice.";
    case WSAETIMEDOUT:
      return "Connection timed out.";
    case WSAECONNREFUSED:
      return "Connection refused.";
    case WSAELOOP:
      return "Too many levels of symbolic links.";
    case WSAENAMETOOLONG:
      return "File name too long.";
    case WSAEHOSTDOWN:
      return "Host is down.";
    case WSAEHOSTUNREACH:
      return "No route to host.";
    case WSAENOTEMPTY:
      return "Directory not empty";
    // Numbers without an entry, the resolver's 11001 to 11004 among them, give an empty text, so
    // the message built from it ends after its line break.
    default:
      return "";
  }
}

}  // namespace

TNetStack::TNetStack() = default;

TNetStack::~TNetStack() = default;

std::string TNetStack::ErrorText(std::int32_t AErrorNumber) {
  return Format("Socket Error # %d\r\n%s", AErrorNumber, TableText(AErrorNumber));
}

bool TNetStack::CheckSocketResult(std::int32_t AResult,
                                  std::initializer_list<std::int32_t> AIgnore) {
  if (AResult != NetSocketError) {
    return false;
  }
  // Stored before the ignore list is searched, so RecentError also reports failures that the
  // caller chose to ignore. With WSAEADDRINUSE in the list, 10048 returns true, whereas 10013 goes
  // on to the raise below.
  tRecentError = LastPlatformError();
  for (const std::int32_t ignored : AIgnore) {
    if (ignored == tRecentError) {
      return true;
    }
  }
  RaisePlatformError(tRecentError);
}

TNetSocketDescriptor TNetStack::NewSocketHandle(std::int32_t ASocketType, std::int32_t AProtocol) {
  const TNetSocketDescriptor result = OpenSocket(NetAddressFamilyIPv4, ASocketType, AProtocol);
  // This failure bypasses CheckSocketResult: RecentError stays as it was and the exception carries
  // no error number.
  if (result == NetInvalidSocket) {
    throw ENetInvalidSocket();
  }
  return result;
}

void TNetStack::RaisePlatformError(std::int32_t AErrorNumber) {
  // ErrorText is virtual, so a derived stack's wording also reaches the exceptions raised here.
  throw ENetSocketError(AErrorNumber, ErrorText(AErrorNumber));
}

std::string TNetStack::HostToAddress(const std::string& AHost) {
  if (SameText(AHost, "LOCALHOST")) {
    return "127.0.0.1";
  }
  if (IsIPv4Text(AHost)) {
    return AHost;
  }
  return LookupHostAddress(AHost);
}

bool TNetStack::IsIPv4Text(const std::string& AText) {
  std::string rest = AText;
  std::string parts[4];
  for (int i = 0; i < 3; ++i) {
    parts[i] = CutToken(rest, ".");
  }
  parts[3] = rest;  // whatever the third cut left, further dots included
  for (const std::string& part : parts) {
    std::int32_t value = 0;
    // Too few parts leave an empty one, which is no number; in "1.2.3.4.5" the last part is "4.5",
    // which fails at its dot.
    if (!TryDecimal(part, value) || value < 0 || value >= 256) {
      return false;
    }
  }
  return true;
}

std::uint32_t TNetStack::AddressValue(const std::string& AText) {
  const TNetIPv4Bytes bytes = TextToAddress(AText);
  std::uint32_t result = 0;
  std::memcpy(&result, bytes.data(), sizeof(result));
  return result;
}

std::int32_t TNetStack::RecentError() {
  return tRecentError;
}

// Four parts cut at ".", the fourth up to a further "." if any; each must be a decimal
// integer and gives its low 8 bits.
TNetIPv4Bytes TNetStack::ParseIPv4Text(const std::string& AText) {
  std::string rest = AText;
  TNetIPv4Bytes result{};
  for (std::uint8_t& byte : result) {
    const std::string part = CutToken(rest, ".");
    std::int32_t value = 0;
    if (!TryDecimal(part, value)) {
      throw EConvertError(Format("'%s' is not a valid integer value", part.c_str()));
    }
    // No range test here, unlike IsIPv4Text: 256 becomes 0, 300 becomes 44 and -1 becomes 255. A
    // caller that needs strict addresses must test the text first.
    byte = static_cast<std::uint8_t>(value & 0xFF);
  }
  return result;
}
