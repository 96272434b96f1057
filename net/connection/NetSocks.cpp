#include "net/connection/NetSocks.h"

#include <cstring>

#include "net/connection/NetConnectionException.h"
#include "net/connection/NetIOHandler.h"
#include "net/connection/NetIOHandlerSocket.h"
#include "net/sockets/NetStack.h"

namespace {

constexpr char kSocks4 = 4;
constexpr char kSocks5 = 5;
constexpr char kConnect = 1;
constexpr char kMethodNone = 0;
constexpr char kMethodUsernamePassword = 2;
constexpr unsigned char kNoAcceptableMethod = 0xFF;
constexpr char kLoginVersion = 1;
constexpr char kAddressDomainName = 3;

// SOCKS 4 reply codes.
constexpr unsigned char kSocks4Granted = 90;
constexpr unsigned char kSocks4Rejected = 91;
constexpr unsigned char kSocks4NoIdentd = 92;
constexpr unsigned char kSocks4IdentMismatch = 93;

// SOCKS 5 reply address types.
constexpr unsigned char kReplyIPv4 = 1;
constexpr unsigned char kReplyDomainName = 3;
constexpr unsigned char kReplyIPv6 = 4;

// A port in network byte order, high byte first.
void AppendPort(std::string& VBytes, std::int32_t APort) {
  const auto port = static_cast<std::uint16_t>(APort);
  VBytes += static_cast<char>(port >> 8);
  VBytes += static_cast<char>(port & 0xFF);
}

unsigned char ByteAt(const std::string& ABytes, std::size_t AIndex) {
  return static_cast<unsigned char>(ABytes[AIndex]);
}

}  // namespace

TNetSocksInfo::TNetSocksInfo(TComponent* AOwner) : TNetComponent(AOwner) {}

TNetSocksInfo::~TNetSocksInfo() = default;

void TNetSocksInfo::Notification(TComponent* AComponent, TOperation AOperation) {
  TNetComponent::Notification(AComponent, AOperation);
  if (AOperation == TOperation::opRemove && AComponent == FServedHandler) {
    FServedHandler = nullptr;
  }
}

void TNetSocksInfo::SetServedHandler(TNetIOHandler* AValue) {
  // The tie is kept when the handler changes: the handler may still hold these settings,
  // and the tie is what tells it of our destruction.
  FServedHandler = AValue;
  if (AValue != nullptr) {
    AValue->FreeNotification(this);
  }
}

void TNetSocksInfo::AssignTo(TPersistent* Dest) const {
  if (auto* dest = dynamic_cast<TNetSocksInfo*>(Dest)) {
    dest->Authentication = Authentication;
    dest->Host = Host;
    dest->Password = Password;
    dest->Port = Port;
    dest->Username = Username;
    dest->Version = Version;
    return;
  }
  TNetComponent::AssignTo(Dest);
}

TNetIOHandler& TNetSocksInfo::Served() const {
  if (FServedHandler == nullptr) {
    // No transport to talk through: as a receive or send without a socket.
    throw ENetClosedSocket();
  }
  return *FServedHandler;
}

void TNetSocksInfo::CheckFields(const std::string& AHost) const {
  if (Version != TSocksVersion::svSocks5) {
    return;  // SOCKS 4 has no length fields; its user id is cut at 255 bytes
  }
  if (AHost.size() > MaxFieldLength) {
    throw ENetSocksError("Host name is longer than 255 bytes for the socks server.");
  }
  if (Authentication == TSocksAuthentication::saUsernamePassword) {
    if (Username.size() > MaxFieldLength) {
      throw ENetSocksError("Socks user name is longer than 255 bytes.");
    }
    if (Password.size() > MaxFieldLength) {
      throw ENetSocksError("Socks password is longer than 255 bytes.");
    }
  }
}

void TNetSocksInfo::NegotiateSocks(const std::string& AHost, std::int32_t APort) {
  switch (Version) {
    case TSocksVersion::svNoSocks:
      return;
    case TSocksVersion::svSocks4:
    case TSocksVersion::svSocks4A:
      NegotiateSocks4(AHost, APort);
      return;
    case TSocksVersion::svSocks5:
      NegotiateSocks5(AHost, APort);
      return;
  }
}

// ---------------------------------------------------------------------------------------
// The wire

void TNetSocksInfo::SendRequest(const std::string& ABytes) {
  std::size_t sent = 0;
  while (sent < ABytes.size()) {
    const std::int32_t n =
        Served().SendFrom(ABytes.data() + sent, static_cast<std::int32_t>(ABytes.size() - sent));
    if (n < 0) {
      SharedStack->CheckSocketResult(n);  // raises the socket error
      throw ENetClosedSocket();
    }
    if (n == 0) {
      throw ENetConnClosedGracefully();
    }
    sent += static_cast<std::size_t>(n);
  }
}

namespace {

// How long one receive of the handshake may wait: the served socket transport's
// negotiation time-out, or without limit.
std::int32_t ReplyWait(TNetIOHandler& AHandler) {
  const TNetIOHandlerSocket* socket = AHandler.AsSocketHandler();
  const std::int32_t timeout = socket != nullptr ? socket->NegotiationTimeout : 0;
  return timeout > 0 ? timeout : NetWaitForever;
}

// AError marked as a failure of the target AHost:APort, which the proxy reported.
template <class E>
E TargetHop(E AError, const std::string& AHost, std::int32_t APort) {
  AError.SetHop(TNetHop::nhTarget, AHost, APort);
  return AError;
}

}  // namespace

std::string TNetSocksInfo::ReceiveReply4(std::size_t ACount) {
  TNetIOHandler& handler = Served();
  std::string result(ACount, '\0');
  std::size_t got = 0;
  while (got < ACount) {
    if (!handler.ReadableWithin(ReplyWait(handler))) {
      throw ENetSocksServerRespondError();
    }
    const std::int32_t n =
        handler.ReceiveInto(result.data() + got, static_cast<std::int32_t>(ACount - got));
    if (n < 0) {
      SharedStack->CheckSocketResult(n);  // raises the socket error
      throw ENetClosedSocket();
    }
    if (n == 0) {
      throw ENetConnClosedGracefully();
    }
    got += static_cast<std::size_t>(n);
  }
  return result;
}

std::string TNetSocksInfo::ReceiveReply(std::size_t ACount) {
  try {
    return ReceiveReply4(ACount);
  } catch (const ENetSocksError&) {
    throw;
  } catch (const ENetException&) {
    // Closed, reset, shut down from another thread: in every case no answer came.
    throw ENetSocksServerRespondError();
  }
}

// ---------------------------------------------------------------------------------------
// SOCKS 4 and 4a

void TNetSocksInfo::NegotiateSocks4(const std::string& AHost, std::int32_t APort) {
  std::string request;
  request += kSocks4;
  request += kConnect;
  AppendPort(request, APort);
  if (Version == TSocksVersion::svSocks4A) {
    // 0.0.0.1: "the proxy resolves the name that follows the user id".
    request += std::string("\0\0\0\1", 4);
  } else {
    // SOCKS 4 takes an address: the target's name is looked up here, and a failure to find
    // it is the target's, not the proxy's.
    std::uint32_t address = 0;
    try {
      address = SharedStack->AddressValue(SharedStack->HostToAddress(AHost));
    } catch (ENetException& E) {
      E.SetHop(TNetHop::nhTarget, AHost, APort);
      throw;
    }
    char bytes[4];
    std::memcpy(bytes, &address, sizeof(bytes));  // already in network order
    request.append(bytes, sizeof(bytes));
  }
  request += Username.substr(0, MaxFieldLength);
  request += '\0';
  if (Version == TSocksVersion::svSocks4A) {
    request += AHost;
    request += '\0';
  }
  SendRequest(request);

  const std::string reply = ReceiveReply4(8);
  switch (ByteAt(reply, 1)) {
    case kSocks4Granted:
      return;
    case kSocks4Rejected:
      throw ENetSocksRequestFailed();
    case kSocks4NoIdentd:
      throw ENetSocksRequestServerFailed();
    case kSocks4IdentMismatch:
      throw ENetSocksRequestIdentFailed();
    default:
      throw ENetSocksUnknownError();
  }
}

// ---------------------------------------------------------------------------------------
// SOCKS 5

void TNetSocksInfo::NegotiateSocks5(const std::string& AHost, std::int32_t APort) {
  CheckFields(AHost);
  const bool login = Authentication == TSocksAuthentication::saUsernamePassword;
  const char method = login ? kMethodUsernamePassword : kMethodNone;

  // Method selection: version, one method, the method.
  SendRequest(std::string{kSocks5, 1, method});
  const std::string choice = ReceiveReply(2);
  if (ByteAt(choice, 1) != static_cast<unsigned char>(method) ||
      ByteAt(choice, 1) == kNoAcceptableMethod) {
    throw ENetSocksAuthMethodError();
  }

  if (login) {
    std::string request;
    request += kLoginVersion;
    request += static_cast<char>(Username.size());
    request += Username;
    request += static_cast<char>(Password.size());
    request += Password;
    SendRequest(request);
    const std::string status = ReceiveReply(2);
    if (ByteAt(status, 1) != 0) {
      throw ENetSocksAuthError();
    }
  }

  // CONNECT, always by name (the proxy resolves it, an address text included).
  std::string request;
  request += kSocks5;
  request += kConnect;
  request += '\0';
  request += kAddressDomainName;
  request += static_cast<char>(AHost.size());
  request += AHost;
  AppendPort(request, APort);
  SendRequest(request);

  const std::string reply = ReceiveReply(5);
  switch (ByteAt(reply, 1)) {
    case 0:
      break;
    case 1:
      throw ENetSocksServerGeneralError();
    case 2:
      throw ENetSocksServerPermissionError();
    // The proxy answered; what it reports is the target's failure.
    case 3:
      throw TargetHop(ENetSocksServerNetUnreachableError(), AHost, APort);
    case 4:
      throw TargetHop(ENetSocksServerHostUnreachableError(), AHost, APort);
    case 5:
      throw TargetHop(ENetSocksServerConnectionRefusedError(), AHost, APort);
    case 6:
      throw TargetHop(ENetSocksServerTTLExpiredError(), AHost, APort);
    case 7:
      throw ENetSocksServerCommandError();
    case 8:
      throw ENetSocksServerAddressError();
    default:
      throw ENetSocksUnknownError();
  }

  // The rest of the bound address and port, by address type; the first five bytes hold
  // one byte of the address (or the name's length).
  std::size_t rest = 0;
  switch (ByteAt(reply, 3)) {
    case kReplyIPv4:
      rest = 4 - 1 + 2;
      break;
    case kReplyDomainName:
      rest = ByteAt(reply, 4) + 2;
      break;
    case kReplyIPv6:
      rest = 16 - 1 + 2;
      break;
    default:
      // Where the reply ends is unknown, so the connection's bytes cannot be told from it.
      throw ENetSocksUnknownError();
  }
  ReceiveReply(rest);
}
