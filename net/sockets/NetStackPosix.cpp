#include "net/sockets/NetStackPosix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/SysCalls.h"
#include "platform/SysUtils.h"

// The values callers pass in are this platform's own.
static_assert(NetAddressFamilyIPv4 == AF_INET);
static_assert(NetSocketTypeStream == SOCK_STREAM);
static_assert(NetSocketTypeDatagram == SOCK_DGRAM);
static_assert(NetProtocolTCP == IPPROTO_TCP);
static_assert(NetSocketLevel == SOL_SOCKET);
static_assert(NetOptionReuseAddress == SO_REUSEADDR);
static_assert(NetOptionKeepAlive == SO_KEEPALIVE);
static_assert(NetOptionNoDelay == TCP_NODELAY);
static_assert(NetOptionQuickAck == TCP_QUICKACK);
static_assert(NetReceiveWithoutWait == MSG_DONTWAIT);
static_assert(NetShutdownReceive == SHUT_RD);
static_assert(NetShutdownSend == SHUT_WR);
static_assert(NetShutdownBoth == SHUT_RDWR);
static_assert(NetErrorNoMemory == ENOMEM);
static_assert(NetErrorFileTableFull == ENFILE);
static_assert(sizeof(sockaddr_in) == 16);

namespace {

std::unique_ptr<TNetStack> MakePosixStack() {
  return std::make_unique<TNetStackPosix>();
}

// The calling thread's last socket error, in the stack's numbering; written only by the
// stack's own calls when they fail.
thread_local std::int32_t tLastError = 0;

// Reads errno, so it has to run before any other library call that could overwrite the failed
// call's value.
void SaveErrno() {
  tLastError = TNetStackPosix::PlatformErrorNumber(errno);
}

// For errors that do not come from errno, such as EINVAL for an argument refused before any system
// call, or the outcome read from SO_ERROR.
void SaveErrno(int AErrno) {
  tLastError = TNetStackPosix::PlatformErrorNumber(AErrno);
}

void SaveResolverError(int AResolverResult) {
  tLastError = TNetStackPosix::ResolverErrorNumber(AResolverResult);
}

// Returns the raw result; -1 saves the error.
std::int32_t Checked(long AResult) {
  // errno is read here and not passed in, so nothing between the system call and this check may
  // disturb it. ConnectSocket also calls this with a plain -1, just to save errno and get
  // NetSocketError back.
  if (AResult < 0) {
    SaveErrno();
    return NetSocketError;
  }
  // The narrowing loses nothing for byte counts: the transfer methods ask for at most a 32-bit
  // length, and the result cannot exceed what was asked.
  return static_cast<std::int32_t>(AResult);
}

// Keeps the later casts to uint16_t honest: without it 65616 would wrap round to port 80. Port 0
// passes; in a bind it lets the system choose a port.
bool ValidPort(std::int32_t APort) {
  return APort >= 0 && APort <= 65535;
}

std::string SockAddrText(const sockaddr_in& AAddr) {
  TNetIPv4Bytes bytes{};
  std::memcpy(bytes.data(), &AAddr.sin_addr.s_addr, 4);
  return Format("%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// Resolves AName to its IPv4 addresses, in the resolver's order. On failure the error is
// saved and false returned.
bool ResolveIPv4(const std::string& AName, std::vector<std::string>& VAddresses) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one answer per address, not one per socket type
  addrinfo* answer = nullptr;
  const int rc = ::getaddrinfo(AName.c_str(), nullptr, &hints, &answer);
  if (rc != 0) {
    // EAI_SYSTEM says only that the reason is in errno, so errno is saved at once; the other codes
    // carry the reason themselves.
    if (rc == EAI_SYSTEM) {
      SaveErrno();
    } else {
      SaveResolverError(rc);
    }
    return false;
  }
  for (const addrinfo* ai = answer; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      sockaddr_in addr{};
      std::memcpy(&addr, ai->ai_addr, sizeof(addr));
      // Appends without clearing, so callers pass an empty list. The text is a copy, which is why
      // the answer can be freed after the loop.
      VAddresses.push_back(SockAddrText(addr));
    }
  }
  ::freeaddrinfo(answer);
  // Turns an answer without a usable address into a failure, so true guarantees at least one
  // entry. LookupHostAddress depends on that when it takes the first one.
  if (VAddresses.empty()) {
    SaveResolverError(EAI_NODATA);
    return false;
  }
  return true;
}

// Runs a re-entrant service look-up, growing its buffer while the answer does not fit.
// The entry's texts live in VBuffer. Returns the entry or nullptr when none is listed.
template <class TLookup>
const servent* FindService(TLookup ALookup, servent& VEntry, std::vector<char>& VBuffer) {
  // Tries 1024, 4096, 16384, 65536, 262144 and 1048576 bytes, then gives up as if the service were
  // not listed.
  for (std::size_t size = 1024; size <= std::size_t{1024} * 1024; size *= 4) {
    VBuffer.resize(size);
    servent* found = nullptr;
    const int rc = ALookup(&VEntry, VBuffer.data(), VBuffer.size(), &found);
    // ERANGE alone means the buffer was too small. Any other result is final: an error gives
    // nullptr, and success gives the entry, or nullptr when nothing matched. The entry points into
    // VBuffer, so the caller must keep the buffer unchanged while using it.
    if (rc != ERANGE) {
      return rc == 0 ? found : nullptr;
    }
  }
  return nullptr;
}

}  // namespace

// Holds the factory rather than an instance: each call through it makes a new TNetStackPosix owned
// by the caller. The last error is still shared by all instances on a thread.
TNetStackClass PlatformStackClass = &MakePosixStack;
TNetFileTransmitHook FileTransmitHook = &NetTransmitFilePosix;

// ---------------------------------------------------------------------------------------
// Error numbers.

std::int32_t TNetStackPosix::PlatformErrorNumber(int AErrno) {
  switch (AErrno) {
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAEBADF;
    case EACCES:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
      return WSAEMFILE;
    case EWOULDBLOCK:
      return WSAEWOULDBLOCK;  // also EAGAIN, the same value here
    case EINPROGRESS:
      return WSAEINPROGRESS;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;  // also ENOTSUP, the same value here
    case EPFNOSUPPORT:
      return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
      return WSAECONNRESET;
    case ENOBUFS:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    // A send on a connection that the peer has ended: reported as the reset it is, so
    // that callers treat a gone peer alike whichever of the two errors the send met.
    case EPIPE:
      return WSAECONNRESET;
    case ETOOMANYREFS:
      return WSAETOOMANYREFS;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case ELOOP:
      return WSAELOOP;
    case ENAMETOOLONG:
      return WSAENAMETOOLONG;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    case ENOTEMPTY:
      return WSAENOTEMPTY;
    case EUSERS:
      return WSAEUSERS;
    case EDQUOT:
      return WSAEDQUOT;
    case ESTALE:
      return WSAESTALE;
    case EREMOTE:
      return WSAEREMOTE;
    default:
      return AErrno;
  }
}

std::int32_t TNetStackPosix::ResolverErrorNumber(int AResolverResult) {
  switch (AResolverResult) {
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
    // The name is known but has no address of the wanted family, which is kept apart from a name
    // that does not exist (EAI_NONAME).
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return WSANO_DATA;
    case EAI_MEMORY:
      return WSAENOBUFS;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    // Here the result depends on the current errno, so call this directly after the resolver
    // fails.
    case EAI_SYSTEM:
      return PlatformErrorNumber(errno);
    default:
      return WSANO_RECOVERY;
  }
}

// Words only the host-not-found case itself; other numbers go to the base class.
std::string TNetStackPosix::ErrorText(std::int32_t AErrorNumber) {
  if (AErrorNumber == WSAHOST_NOT_FOUND) {
    return Format("Socket Error # %d\r\n%s", AErrorNumber, "Host not found.");
  }
  return TNetStack::ErrorText(AErrorNumber);
}

std::int32_t TNetStackPosix::LastPlatformError() {
  return tLastError;
}

// Stores the number as given, without translation, so it must already be in the stack's numbering.
// Other threads' values are untouched.
void TNetStackPosix::SetLastPlatformError(std::int32_t AErrorNumber) {
  tLastError = AErrorNumber;
}

// ---------------------------------------------------------------------------------------

TNetStackPosix::TNetStackPosix() = default;

TNetStackPosix::~TNetStackPosix() = default;

// Reuses the list object, so a reference handed out by LocalAddressList stays valid while its
// contents change. The list is cleared before the look-up, so a failed look-up leaves it empty and
// not stale.
void TNetStackPosix::RefreshLocalAddresses() {
  if (!FLocalAddresses) {
    FLocalAddresses = std::make_unique<TStringList>();
  }
  FLocalAddresses->Clear();
  std::vector<std::string> addresses;
  if (!ResolveIPv4(LocalHostName(), addresses)) {
    CheckSocketResult(NetSocketError);
  }
  for (const std::string& address : addresses) {
    FLocalAddresses->Add(address);
  }
}

// Index 0 is the first address in the resolver's order, looked up afresh by LocalAddressList.
std::string TNetStackPosix::FirstLocalAddress() {
  return LocalAddressList().Strings(0);
}

TStringList& TNetStackPosix::LocalAddressList() {
  if (!FLocalAddresses) {
    FLocalAddresses = std::make_unique<TStringList>();
  }
  // Runs on each call, so each access costs a resolver look-up, which may block, and replaces what
  // an earlier caller may still be reading through its reference.
  RefreshLocalAddresses();
  return *FLocalAddresses;
}

TNetSocketDescriptor TNetStackPosix::AcceptSocket(TNetSocketDescriptor ASocket, std::string& VIP,
                                                  std::int32_t& VPort) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  const int rc = RetryOnInterrupt([&] {
    // accept4 overwrites the length with the size it stored, so it is set again for each attempt.
    len = sizeof(addr);
    // Sets close-on-exec in the same step that creates the descriptor. A separate fcntl would
    // leave a gap in which another thread's fork and exec could inherit the connection.
    return ::accept4(ASocket, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  });
  if (rc < 0) {
    SaveErrno();
    return NetSocketError;
  }
  // The outputs are written only after success; on failure the caller's values stay as they were.
  // The returned descriptor is the caller's to close.
  VIP = SockAddrText(addr);
  VPort = ntohs(addr.sin_port);
  return rc;
}

namespace {

// Builds an IPv4 socket address; an empty text is "any address" only when AEmptyIsAny.
// Returns false (EINVAL saved) for a port outside 0..65535.
bool MakeSockAddr(TNetStack& AStack, std::int32_t AFamily, const std::string& AIP,
                  std::int32_t APort, bool AEmptyIsAny, sockaddr_in& VAddr) {
  if (!ValidPort(APort)) {
    SaveErrno(EINVAL);
    return false;
  }
  VAddr = sockaddr_in{};
  VAddr.sin_family = static_cast<sa_family_t>(AFamily);
  VAddr.sin_port = htons(static_cast<std::uint16_t>(APort));
  if (AEmptyIsAny && AIP.empty()) {
    VAddr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    // The value goes in without htonl, so AddressValue has to deliver it in network order. An
    // empty text also comes here when AEmptyIsAny is false, as for connects and datagrams, where
    // "any address" is no destination.
    VAddr.sin_addr.s_addr = AStack.AddressValue(AIP);
  }
  return true;
}

}  // namespace

std::int32_t TNetStackPosix::BindSocket(TNetSocketDescriptor ASocket, std::int32_t AFamily,
                                        const std::string& AIP, std::int32_t APort) {
  sockaddr_in addr{};
  if (!MakeSockAddr(*this, AFamily, AIP, APort, true, addr)) {
    return NetSocketError;
  }
  return Checked(::bind(ASocket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)));
}

// Not repeated after EINTR: Linux has by then released the descriptor, and a second close could
// hit one that another thread has just been given. A failure shows only in the thread's last
// error.
void TNetStackPosix::CloseSocketHandle(TNetSocketDescriptor ASocket) {
  if (::close(ASocket) < 0) {
    SaveErrno();
  }
}

std::int32_t TNetStackPosix::ConnectSocket(TNetSocketDescriptor ASocket, std::int32_t AFamily,
                                           const std::string& AIP, std::int32_t APort) {
  sockaddr_in addr{};
  if (!MakeSockAddr(*this, AFamily, AIP, APort, false, addr)) {
    return NetSocketError;
  }
  if (::connect(ASocket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
    return 0;
  }
  if (errno != EINTR) {
    return Checked(-1);
  }
  // A caught signal interrupted the connect, which goes on in the background: wait for its
  // end as the connect itself would have (without limit; a non-blocking socket reports
  // "in progress" instead and never gets here), then take its outcome.
  pollfd entry{ASocket, POLLOUT, 0};
  // Calling connect again would not give the outcome, as the first attempt is still under way. The
  // socket turns writable when that attempt ends, whether it succeeded or failed.
  if (PollRetrying(&entry, 1, WaitWithoutLimit) < 0) {
    return Checked(-1);
  }
  int error = 0;
  socklen_t length = sizeof(error);
  // Being writable does not tell success from failure; SO_ERROR does, with 0 for connected.
  // Reading it also clears the socket's pending error, so the value must be saved here.
  if (::getsockopt(ASocket, SOL_SOCKET, SO_ERROR, &error, &length) < 0) {
    return Checked(-1);
  }
  if (error != 0) {
    SaveErrno(error);
    return NetSocketError;
  }
  return 0;
}

std::string TNetStackPosix::LookupHostAddress(const std::string& AHostName) {
  std::vector<std::string> addresses;
  if (!ResolveIPv4(AHostName, addresses)) {
    CheckSocketResult(NetSocketError);
  }
  // front() needs a non-empty list. ResolveIPv4 ensures that when it returns true; for a failure
  // this line relies on CheckSocketResult not returning.
  return addresses.front();
}

std::string TNetStackPosix::LocalHostName() {
  char buffer[250] = {};
  ::gethostname(buffer, sizeof(buffer));  // the result is ignored; a failure leaves it empty
  // A name cut off at the buffer's size may lack its ending zero, so the length is bounded by the
  // buffer.
  return std::string(buffer, ::strnlen(buffer, sizeof(buffer)));
}

std::string TNetStackPosix::LookupHostName(const std::string& AAddress) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = AddressValue(AAddress);
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes an address without a name an error; otherwise the numeric text would come
  // back as if it were a host name.
  const int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof(addr), host,
                               sizeof(host), nullptr, 0, NI_NAMEREQD);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) {
      SaveErrno();
    } else {
      SaveResolverError(rc);
    }
    CheckSocketResult(NetSocketError);
  }
  return host;
}

// The services database is asked first and the text is read as a number only when it lists no such
// name. "70000" parses as a number but fails ValidPort, so it ends in ENetInvalidServiceName like
// an unknown word.
std::int32_t TNetStackPosix::ServicePort(const std::string& AService) {
  servent entry{};
  std::vector<char> buffer;
  const servent* found = FindService(
      [&](servent* VFound, char* ABuffer, std::size_t ASize, servent** VResult) {
        return ::getservbyname_r(AService.c_str(), nullptr, VFound, ABuffer, ASize, VResult);
      },
      entry, buffer);
  if (found != nullptr) {
    // s_port is in network order inside an int, hence the cast to 16 bits before the swap.
    return ntohs(static_cast<std::uint16_t>(found->s_port));
  }
  // Not a listed name: a decimal number (" 80" and "+80" as well) is the port itself, when
  // it is one.
  std::int32_t port = 0;
  if (!TryStrToDecimal(AService, port, TDecimalSyntax::dsBlanksAndSign) || !ValidPort(port)) {
    throw ENetInvalidServiceName(AService);
  }
  return port;
}

std::unique_ptr<TStringList> TNetStackPosix::ServiceNames(std::int32_t APort) {
  auto result = std::make_unique<TStringList>();
  // A port out of range yields an empty list, the same answer as for a port without a listed
  // service, and saves no error.
  if (!ValidPort(APort)) {
    return result;
  }
  servent entry{};
  std::vector<char> buffer;
  const servent* found = FindService(
      [&](servent* VFound, char* ABuffer, std::size_t ASize, servent** VResult) {
        // The database keeps ports in network order, so the key is swapped first. The null
        // protocol accepts an entry for any protocol.
        return ::getservbyport_r(htons(static_cast<std::uint16_t>(APort)), nullptr, VFound, ABuffer,
                                 ASize, VResult);
      },
      entry, buffer);
  if (found != nullptr) {
    // The official name comes first, then the aliases. These texts lie in buffer, which must stay
    // alive and unresized until the loop ends.
    result->Add(found->s_name);
    for (char** alias = found->s_aliases; alias != nullptr && *alias != nullptr; ++alias) {
      result->Add(*alias);
    }
  }
  return result;
}

// On a little-endian machine 80 (0x0050) becomes 20480 (0x5000); on a big-endian one it stays 80.
// The three other conversions work alike.
std::uint16_t TNetStackPosix::HostToNetShort(std::uint16_t AValue) {
  return htons(AValue);
}

std::int32_t TNetStackPosix::ListenSocket(TNetSocketDescriptor ASocket, std::int32_t ABacklog) {
  return Checked(::listen(ASocket, ABacklog));
}

std::uint16_t TNetStackPosix::NetToHostShort(std::uint16_t AValue) {
  return ntohs(AValue);
}

std::uint32_t TNetStackPosix::HostToNetLong(std::uint32_t AValue) {
  return htonl(AValue);
}

std::uint32_t TNetStackPosix::NetToHostLong(std::uint32_t AValue) {
  return ntohl(AValue);
}

std::int32_t TNetStackPosix::ReceiveData(TNetSocketDescriptor ASocket, void* ABuffer,
                                         std::int32_t ABufferLength, std::int32_t AFlags) {
  // Cast to size_t, a negative length would turn into a huge one and let recv write past the
  // buffer.
  if (ABufferLength < 0) {
    SaveErrno(EINVAL);
    return NetSocketError;
  }
  const ssize_t rc = RetryOnInterrupt(
      [&] { return ::recv(ASocket, ABuffer, static_cast<std::size_t>(ABufferLength), AFlags); });
  // For a stream socket with a non-zero length, 0 means that the peer has ended its sending side;
  // it is not an error and saves none.
  return Checked(rc);
}

std::int32_t TNetStackPosix::ReceiveDatagram(TNetSocketDescriptor ASocket, void* ABuffer,
                                             std::int32_t ALength, std::int32_t AFlags,
                                             std::string& VIP, std::int32_t& VPort) {
  if (ALength < 0) {
    SaveErrno(EINVAL);
    return NetSocketError;
  }
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  const ssize_t rc = RetryOnInterrupt([&] {
    len = sizeof(addr);
    return ::recvfrom(ASocket, ABuffer, static_cast<std::size_t>(ALength), AFlags,
                      reinterpret_cast<sockaddr*>(&addr), &len);
  });
  // The sender is reported for an empty datagram too, since 0 is a valid result here. On failure
  // VIP and VPort keep their old values.
  if (rc >= 0) {
    VIP = SockAddrText(addr);
    VPort = ntohs(addr.sin_port);
  }
  return Checked(rc);
}

// Waits until a listed socket is ready, then cuts each list down to its ready sockets and returns
// their total. Null lists are skipped. After a timeout the lists are empty and the result is 0; on
// an error the lists are left as they were, because they are replaced only after the checks have
// passed.
std::int32_t TNetStackPosix::SelectSockets(TNetSocketDescriptorList* AReadList,
                                           TNetSocketDescriptorList* AWriteList,
                                           std::int32_t ATimeOut,
                                           TNetSocketDescriptorList* AErrorList) {
  TNetSocketDescriptorList* lists[3] = {AReadList, AWriteList, AErrorList};
  for (const TNetSocketDescriptorList* list : lists) {
    if (list != nullptr && list->size() > static_cast<std::size_t>(NetSocketSetSize)) {
      throw ENetStackSetSizeExceeded();
    }
  }
  if (ATimeOut < 0 && ATimeOut != NetWaitForever) {
    SaveErrno(EINVAL);
    return NetSocketError;
  }
  // One poll entry per descriptor, whatever the lists it is in; the conditions are those
  // under which a descriptor set wait reports the descriptor.
  constexpr short kAsked[3] = {POLLIN, POLLOUT, POLLPRI};
  // An ended or broken connection counts as readable because a read would return at once. With
  // POLLERR and POLLHUP reported, a socket stays in the read and write lists but not in the error
  // list, which asks for urgent data only.
  constexpr short kReady[3] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLERR, POLLPRI};
  std::vector<pollfd> entries;
  // Finds the socket's entry or adds one. The reference holds only until the next addition, which
  // may move the vector's storage. The search is linear, bounded by three lists of
  // NetSocketSetSize sockets.
  auto entryOf = [&entries](TNetSocketDescriptor ASocket) -> pollfd& {
    for (pollfd& entry : entries) {
      if (entry.fd == ASocket) {
        return entry;
      }
    }
    entries.push_back(pollfd{ASocket, 0, 0});
    return entries.back();
  };
  for (int i = 0; i < 3; ++i) {
    if (lists[i] == nullptr) {
      continue;
    }
    for (const TNetSocketDescriptor socket : *lists[i]) {
      // poll silently ignores negative descriptors, so such a socket would otherwise just never
      // become ready.
      if (socket < 0) {
        SaveErrno(EBADF);
        return NetSocketError;
      }
      // Merges the conditions: a socket in both the read and write lists gets one entry asking for
      // POLLIN | POLLOUT.
      entryOf(socket).events = static_cast<short>(entryOf(socket).events | kAsked[i]);
    }
  }
  // A caught signal does not end the wait: it goes on for the time that is left.
  const int rc = PollRetrying(entries.data(), entries.size(), ATimeOut);
  if (rc < 0) {
    SaveErrno();
    return NetSocketError;
  }
  for (const pollfd& entry : entries) {
    // poll reports a closed or unknown descriptor in its entry and still succeeds, so it is turned
    // into a failure of the whole call here, before any list changes.
    if ((entry.revents & POLLNVAL) != 0) {
      SaveErrno(EBADF);
      return NetSocketError;
    }
  }
  std::int32_t ready = 0;
  for (int i = 0; i < 3; ++i) {
    if (lists[i] == nullptr) {
      continue;
    }
    TNetSocketDescriptorList kept;
    for (const TNetSocketDescriptor socket : *lists[i]) {
      if ((entryOf(socket).revents & kReady[i]) != 0) {
        kept.push_back(socket);
      }
    }
    // Counted per list and not taken from rc: one socket that is both readable and writable, and
    // in both lists, makes poll return 1 but adds 2 here.
    ready += static_cast<std::int32_t>(kept.size());
    *lists[i] = std::move(kept);
  }
  return ready;
}

std::int32_t TNetStackPosix::SendData(TNetSocketDescriptor ASocket, const void* ABuffer,
                                      std::int32_t ALength, std::int32_t AFlags) {
  if (ALength < 0) {
    SaveErrno(EINVAL);
    return NetSocketError;
  }
  const ssize_t rc = RetryOnInterrupt([&] {
    // MSG_NOSIGNAL makes a send to a gone peer fail with EPIPE, saved as WSAECONNRESET, where
    // SIGPIPE would by default end the process. The result may be less than ALength, so the caller
    // has to send the rest.
    return ::send(ASocket, ABuffer, static_cast<std::size_t>(ALength), AFlags | MSG_NOSIGNAL);
  });
  return Checked(rc);
}

std::int32_t TNetStackPosix::SendDatagram(TNetSocketDescriptor ASocket, const void* ABuffer,
                                          std::int32_t ALength, std::int32_t AFlags,
                                          const std::string& AIP, std::int32_t APort) {
  sockaddr_in addr{};
  // The length is tested first, so no address is built for a bad one. An empty AIP is not taken as
  // "any address".
  if (ALength < 0 || !MakeSockAddr(*this, AF_INET, AIP, APort, false, addr)) {
    SaveErrno(EINVAL);
    return NetSocketError;
  }
  const ssize_t rc = RetryOnInterrupt([&] {
    return ::sendto(ASocket, ABuffer, static_cast<std::size_t>(ALength), AFlags | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  });
  return Checked(rc);
}

std::int32_t TNetStackPosix::SetSocketOption(TNetSocketDescriptor ASocket, std::int32_t ALevel,
                                             std::int32_t AOption, const void* AValue,
                                             std::int32_t AValueLength) {
  if (AValueLength < 0) {
    SaveErrno(EINVAL);
    return NetSocketError;
  }
  return Checked(
      ::setsockopt(ASocket, ALevel, AOption, AValue, static_cast<socklen_t>(AValueLength)));
}

TNetSocketDescriptor TNetStackPosix::OpenSocket(std::int32_t AFamily, std::int32_t ASocketType,
                                                std::int32_t AProtocol) {
  // The close-on-exec flag travels in the type argument, so callers pass the plain socket type and
  // child programs do not inherit the descriptor.
  return Checked(::socket(AFamily, ASocketType | SOCK_CLOEXEC, AProtocol));
}

std::int32_t TNetStackPosix::ShutdownSocket(TNetSocketDescriptor ASocket, std::int32_t ADirection) {
  return Checked(::shutdown(ASocket, ADirection));
}

// Lingering switched on with a time of zero makes the later close drop unsent data and reset the
// TCP connection in place of the orderly end. Nothing happens to the connection until that close.
std::int32_t TNetStackPosix::SetAbortiveClose(TNetSocketDescriptor ASocket) {
  const linger abortive{1, 0};
  return Checked(::setsockopt(ASocket, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive)));
}

std::int32_t TNetStackPosix::SetNonBlocking(TNetSocketDescriptor ASocket, bool ANonBlocking) {
  const int flags = ::fcntl(ASocket, F_GETFL);
  if (flags < 0) {
    return Checked(-1);
  }
  const int wanted = ANonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags ? 0 : Checked(::fcntl(ASocket, F_SETFL, wanted));
}

std::int32_t TNetStackPosix::SetSendTimeout(TNetSocketDescriptor ASocket,
                                            std::int32_t AMilliseconds) {
  if (AMilliseconds < 0) {
    SaveErrno(EINVAL);
    return NetSocketError;
  }
  // Splits milliseconds into seconds and microseconds: 2500 gives 2 s and 500 * 1000 = 500000 µs.
  // A value of 0 gives a zero timeval, which the system takes as no limit.
  const timeval limit{AMilliseconds / 1000, static_cast<suseconds_t>(AMilliseconds % 1000) * 1000};
  return Checked(::setsockopt(ASocket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)));
}

namespace {

void AddressOf(TNetStack& AStack, bool APeer, TNetSocketDescriptor ASocket, std::int32_t& VFamily,
               std::string& VIP, std::int32_t& VPort) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  const int rc = APeer ? ::getpeername(ASocket, reinterpret_cast<sockaddr*>(&addr), &len)
                       : ::getsockname(ASocket, reinterpret_cast<sockaddr*>(&addr), &len);
  // A failure is saved by Checked and then raised through CheckSocketResult, so the outputs below
  // are set only from an address the system filled in.
  AStack.CheckSocketResult(Checked(rc));
  VFamily = addr.sin_family;
  VIP = SockAddrText(addr);
  VPort = ntohs(addr.sin_port);
}

}  // namespace

void TNetStackPosix::PeerAddressOf(TNetSocketDescriptor ASocket, std::int32_t& VFamily,
                                   std::string& VIP, std::int32_t& VPort) {
  AddressOf(*this, true, ASocket, VFamily, VIP, VPort);
}

void TNetStackPosix::LocalAddressOf(TNetSocketDescriptor ASocket, std::int32_t& VFamily,
                                    std::string& VIP, std::int32_t& VPort) {
  AddressOf(*this, false, ASocket, VFamily, VIP, VPort);
}

std::int32_t TNetStackPosix::GetSocketOption(TNetSocketDescriptor ASocket, std::int32_t ALevel,
                                             std::int32_t AOption, void* AValue,
                                             std::int32_t& VValueLength) {
  if (VValueLength < 0) {
    SaveErrno(EINVAL);
    return NetSocketError;
  }
  // VValueLength is the buffer's capacity on entry and the size the system stored on return; it
  // changes only on success.
  socklen_t len = static_cast<socklen_t>(VValueLength);
  const int rc = ::getsockopt(ASocket, ALevel, AOption, AValue, &len);
  if (rc == 0) {
    VValueLength = static_cast<std::int32_t>(len);
  }
  return Checked(rc);
}

std::string TNetStackPosix::AddressToText(const TNetIPv4Bytes& AAddress) {
  return Format("%u.%u.%u.%u", AAddress[0], AAddress[1], AAddress[2], AAddress[3]);
}

TNetIPv4Bytes TNetStackPosix::TextToAddress(const std::string& AText) {
  return ParseIPv4Text(AText);
}

// ---------------------------------------------------------------------------------------

TNetSocketDescriptor TNetSocketListPosix::SocketAt(std::int32_t AIndex) {
  if (AIndex < 0 || AIndex >= FCount) {
    throw ENetStackSetSizeExceeded();
  }
  return FSlots[static_cast<std::size_t>(AIndex)];
}

// Does not look for duplicates: a socket added twice takes two slots and needs two removals.
void TNetSocketListPosix::AddSocket(TNetSocketDescriptor ASocket) {
  if (FCount >= NetSocketSetSize) {
    throw ENetStackSetSizeExceeded();
  }
  FSlots[static_cast<std::size_t>(FCount)] = ASocket;
  ++FCount;
}

void TNetSocketListPosix::RemoveSocket(TNetSocketDescriptor ASocket) {
  for (std::int32_t i = 0; i < FCount; ++i) {
    if (FSlots[static_cast<std::size_t>(i)] == ASocket) {
      // The last socket fills the gap, so removal shifts nothing but changes the order: removing 5
      // from 5, 7, 9 leaves 9, 7. A caller walking by index must look at the same index again. An
      // absent socket is ignored.
      FSlots[static_cast<std::size_t>(i)] = FSlots[static_cast<std::size_t>(FCount - 1)];
      --FCount;
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------

namespace {

// Blocks SIGPIPE for the calling thread while alive; a SIGPIPE raised meanwhile by a write
// to a gone peer is taken off the thread again, so it never reaches the process.
class TSigPipeGuard {
 public:
  TSigPipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // Remembers a SIGPIPE that was waiting before the guard, so that the destructor leaves it for
    // its owner and takes away only one raised in between.
    FWasPending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    FBlocked = pthread_sigmask(SIG_BLOCK, &block, &FOldMask) == 0;
  }
  ~TSigPipeGuard() {
    if (!FBlocked) {
      return;
    }
    if (!FWasPending) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec none{0, 0};
        const int savedErrno = errno;
        // The zero timeout makes this take the pending signal without waiting. It must come before
        // the old mask returns, as unblocking would deliver the signal at once. errno is kept
        // because sigtimedwait may change it.
        sigtimedwait(&pipe, nullptr, &none);
        errno = savedErrno;
      }
    }
    pthread_sigmask(SIG_SETMASK, &FOldMask, nullptr);
  }
  TSigPipeGuard(const TSigPipeGuard&) = delete;
  TSigPipeGuard& operator=(const TSigPipeGuard&) = delete;

 private:
  sigset_t FOldMask{};
  bool FBlocked = false;
  bool FWasPending = false;
};

}  // namespace

// All or nothing for the caller: returns the file's size once all of it is handed to the socket,
// and 0 otherwise, even when part has gone out. An empty file also gives 0, without an error being
// saved. The socket stays open and belongs to the caller; the file is closed on both paths after
// opening.
std::int64_t NetTransmitFilePosix(TNetSocketDescriptor ASocket, const std::string& AFileName) {
  const int file =
      RetryOnInterrupt([&] { return ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC); });
  if (file < 0) {
    SaveErrno();
    return 0;
  }
  std::int64_t result = 0;
  struct stat info {};
  if (::fstat(file, &info) < 0) {
    SaveErrno();
  } else {
    ::posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The size is taken once, so bytes appended to the file during the transfer are not sent.
    const std::int64_t size = info.st_size;
    std::int64_t sent = 0;
    bool failed = false;
    {
      TSigPipeGuard guard;
      // Each round sends at least one byte or stops, so the loop ends.
      while (sent < size) {
        const ssize_t rc = RetryOnInterrupt([&] {
          // The offset is rebuilt from sent for each attempt, and sendfile with an offset leaves
          // the file's own position alone. After a short send of 4096 bytes, the next round starts
          // at 4096 and asks for size - 4096.
          off_t offset = static_cast<off_t>(sent);
          return ::sendfile(ASocket, file, &offset, static_cast<std::size_t>(size - sent));
        });
        // A result of 0 means that no more data could be read before size was reached. It stops
        // the loop like an error, but there is no errno to save.
        if (rc <= 0) {
          if (rc < 0) {
            SaveErrno();
          }
          failed = true;
          break;
        }
        sent += rc;
      }
    }
    if (!failed) {
      result = size;
    }
  }
  ::close(file);
  return result;
}
