#include "relay/assembly/RelayAssembly.h"

#include <sys/socket.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <utility>

#include "net/connection/NetConnectionException.h"
#include "net/tcpserver/NetTCPServer.h"
#include "net/tls/NetTLSRandom.h"
#include "platform/FileStream.h"
#include "platform/ProcessLimits.h"
#include "platform/SysUtils.h"

namespace {

// What a refusal of the server itself means, for the log.
std::string ServerRefusalReason(std::int32_t AStatus) {
  switch (AStatus) {
    case 400:
      return "malformed request";
    case 405:
      return "a method the relay refuses";
    case 408:
      return "the request did not arrive in time";
    case 411:
      return "a request body in a transfer coding the relay does not take";
    case 413:
      return "the request body is too large";
    case 414:
      return "the request line is too long";
    case 417:
      return "an expectation the server does not meet";
    case 431:
      return "the request head is too large";
    case 501:
      return "a method the relay does not take";
    default:
      return "refused by the server";
  }
}

// How the SOCKS proxy of ASocks is logged in to.
TSocksAuthentication SocksAuthenticationOf(const TRelaySocksSettings& ASocks) {
  return ASocks.Authentication || ASocks.Isolate ? TSocksAuthentication::saUsernamePassword
                                                 : TSocksAuthentication::saNoAuthentication;
}

// The bytes of a login made at random: 128 bits each, as hexadecimal digits, which every
// proxy takes in a user name and a password.
constexpr std::size_t kLoginRandomBytes = 16;

std::string RandomLoginText() {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::string bytes = TLSRandomBytes(kLoginRandomBytes);
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TRelayAssembly::TIdentityClient

class TRelayAssembly::TIdentityClient : public TRelayHTTPClient {
 public:
  // AClient, ASocks (its transport's SOCKS settings) and AAssembly are not owned and
  // outlive it.
  TIdentityClient(TNetHTTP& AClient, TNetSocksInfo& ASocks, const TRelayAssembly& AAssembly)
      : TRelayHTTPClient(AClient), FSocks(&ASocks), FAssembly(&AAssembly) {}

  // The connection of the identity before is closed, and the next one logs in as the
  // identity now.
  void Disconnect() override {
    TRelayHTTPClient::Disconnect();
    FAssembly->TakeUpLogin(*FSocks);
  }

 private:
  TNetSocksInfo* FSocks;
  const TRelayAssembly* FAssembly;
};

// ---------------------------------------------------------------------------------------
// TRelayAssembly

TRelayAssembly::TRelayAssembly(TRelaySettings& ASettings, bool AWithAntiFreeze)
    : FSettings(&ASettings) {
  FOwner.Name = "RelayAssembly";
  if (AWithAntiFreeze) {
    FAntiFreeze = std::make_unique<TNetAntiFreeze>(&FOwner);
    FAntiFreeze->Name = "NetAntiFreeze1";
  }

  FCookies = std::make_unique<TNetCookieManager>(&FOwner);
  FCookies->Name = "NetCookieManager1";
  MakeClients(FClientCount);
  FTunnels.SetCookies(FCookies.get());
  FHandler = std::make_unique<TRelayHandler>(FPool, *FSettings, &FTunnels);

  // Peer threads park after their connection and serve the next one.
  FThreadMgr = std::make_unique<TNetThreadMgrPool>(&FOwner);
  FThreadMgr->Name = "NetThreadMgr1";

  FServer = std::make_unique<TNetHTTPServer>(&FOwner);
  FServer->Name = "NetHTTPServer1";
  FServer->SetDefaultPort(DefaultPort);
  FServer->AutoStartSession = true;
  // A browser's connection serves request after request on its peer thread (until the
  // browser closes it, or it stays idle for KeepAliveTimeout).
  FServer->KeepAlive = true;
  FServer->SetSessionState(false);
  // The handler reads no parameters: none are decoded.
  FServer->ParseParams = false;
  FServer->SetThreadMgr(FThreadMgr.get());
  FServer->MaxRequestBodySize = FMaxRequestBodySize;
  // A restart soon after a run must find its port free, although the connections of that
  // run still linger on it.
  FServer->ReuseSocket = TNetReuseSocket::rsTrue;
  // Browsers open many connections at once; a short accept queue makes the ones over it
  // wait for the system's connect retries (one second and more). The system grants the
  // smaller of this and its own limit.
  FServer->ListenQueue = SOMAXCONN;
  FServer->OnCommandGet = [this](TNetPeerThread* AThread, TNetHTTPRequestInfo* ARequestInfo,
                                 TNetHTTPResponseInfo* AResponseInfo) {
    CommandGet(AThread, ARequestInfo, AResponseInfo);
  };

  // Every request, refusal and failure becomes a row of the log.
  FServer->OnReplyDone = [this](TNetPeerThread* AThread, TNetHTTPRequestInfo* ARequestInfo,
                                TNetHTTPResponseInfo* AResponseInfo, bool AComplete,
                                const std::string& AFailure) {
    ReplyDone(AThread, ARequestInfo, AResponseInfo, AComplete, AFailure);
  };
  FServer->OnRequestRefused = [this](TNetPeerThread*, const std::string& AClientIP,
                                     std::int32_t AStatus, const TNetHTTPRequestInfo* ARequest,
                                     std::int64_t ABodyBytes) {
    TRelayLogRow row;
    row.Time = std::chrono::system_clock::now();
    row.Kind = TRelayLogKind::lkRefused;
    row.ClientAddress = AClientIP;
    row.Status = AStatus;
    if (ARequest != nullptr) {
      // As far as the server read the request.
      row.Method = ARequest->Command;
      row.Path = RelayLogPath(ARequest->RequestPath);
      row.Bytes = ABodyBytes;
    }
    row.Reason = ServerRefusalReason(AStatus);
    FLog.Add(row);
  };
  FServer->OnConnectionRefused = [this](TNetListenerThread*, const std::string& APeerIP) {
    TRelayLogRow row;
    row.Time = std::chrono::system_clock::now();
    row.Kind = TRelayLogKind::lkRefused;
    row.ClientAddress = APeerIP;
    row.Status = 503;
    row.Reason = "connection refused: " + std::to_string(FServer->MaxConnections) +
                 " browser connections are open already";
    FLog.Add(row);
  };
  FServer->OnException = [this](TNetPeerThread* AThread, const std::exception& AException) {
    PeerFailed(AThread, AException);
  };
  FServer->OnListenException = [this](TNetListenerThread*, const std::exception& AException) {
    TRelayLogRow row;
    row.Time = std::chrono::system_clock::now();
    row.Kind = TRelayLogKind::lkFailure;
    row.Reason = std::string("listener: ") + AException.what();
    FLog.Add(row);
  };
}

void TRelayAssembly::MakeClients(std::int32_t ACount) {
  {
    std::scoped_lock lock(FCallsLock);
    if (FCalls > 0) {
      throw ERelayAssemblyError("The relay clients cannot be made anew while a request uses them.");
    }
  }
  FPool.SetClients({});
  FClientParts.clear();
  FClientParts.reserve(static_cast<std::size_t>(ACount));
  std::vector<TRelayClient*> clients;
  for (std::int32_t i = 0; i < ACount; ++i) {
    const std::string number = std::to_string(i + 1);
    TClientParts& parts = FClientParts.emplace_back();
    parts.SocksInfo = std::make_unique<TNetSocksInfo>(&FOwner);
    parts.SocksInfo->Name = "NetSocksInfo" + number;

    parts.Transport = std::make_unique<TNetIOHandlerTLS>(&FOwner);
    parts.Transport->Name = "NetIOHandlerSocket" + number;
    parts.Transport->SetSocksInfo(parts.SocksInfo.get());
    // The request head goes out in one write; with no-delay it leaves at once on a
    // kept-alive connection too, whatever the target's acknowledgements.
    parts.Transport->UseNagle = false;
    parts.Transport->CAFile = CAFile;
    parts.Transport->SetSessionStore(FTLSSessions);

    parts.Client = std::make_unique<TNetHTTP>(&FOwner);
    TNetHTTP& client = *parts.Client;
    client.Name = "NetHTTP" + number;
    client.SetIOHandler(parts.Transport.get());
    client.MaxLineAction = TNetMaxLineAction::maException;
    client.ReadTimeout = ReadTimeout;
    client.ConnectTimeout = ConnectTimeout;
    client.AllowCookies = true;
    client.SetCookieManager(FCookies.get());
    client.HTTPOptions = {TNetHTTPOption::hoForceEncodeParams};
    client.ProxyParams().Clear();
    TNetHTTPRequest& request = client.Request();
    request.SetContentLength(-1);
    request.ContentType = kNetDefaultContentType;
    request.Accept = kNetDefaultAccept;
    request.UserAgent = kNetDefaultUserAgent;
    request.BasicAuthentication = false;

    parts.RelayClient = std::make_unique<TIdentityClient>(client, *parts.SocksInfo, *this);
    clients.push_back(parts.RelayClient.get());
  }
  FPool.SetClients(std::move(clients));
}

void TRelayAssembly::CloseAndInterruptClients() {
  // Every gate first, so that no client takes a new fetch while the others are interrupted.
  for (TClientParts& parts : FClientParts) {
    parts.RelayClient->Close();
  }
  for (TClientParts& parts : FClientParts) {
    parts.RelayClient->CloseAndInterrupt();
  }
}

TRelayAssembly::~TRelayAssembly() {
  try {
    Stop();
  } catch (...) {
    // A peer thread outlived the server's wait; it is waited for below.
  }
  CloseAndInterruptClients();
  FTunnels.SetAccepting(false);
  std::unique_lock lock(FCallsLock);
  while (FCalls > 0) {
    // The clients stay interrupted for every late fetch, and the WebSockets closed; what is
    // left of a handler call (waiting for a busy client, an error box) ends by itself.
    lock.unlock();
    CloseAndInterruptClients();
    FTunnels.CloseAll();
    lock.lock();
    FCallsDone.wait_for(lock, std::chrono::milliseconds(50), [this] { return FCalls == 0; });
  }
}

void TRelayAssembly::CommandGet(TNetPeerThread* AThread, TNetHTTPRequestInfo* ARequestInfo,
                                TNetHTTPResponseInfo* AResponseInfo) {
  {
    std::scoped_lock lock(FCallsLock);
    ++FCalls;
  }
  struct TLeave {
    TRelayAssembly* Self;
    ~TLeave() {
      {
        std::scoped_lock lock(Self->FCallsLock);
        --Self->FCalls;
      }
      Self->FCallsDone.notify_all();
    }
  } leave{this};
  // What the handler says of the request travels with it to ReplyDone.
  try {
    ARequestInfo->HandlerNote = FHandler->CommandGet(AThread, ARequestInfo, AResponseInfo);
  } catch (const std::exception& E) {
    // The server answers with the failure's message.
    ARequestInfo->HandlerNote = TRelayOutcome{TRelayRequestMode::rmRefused, E.what()};
    throw;
  }
}

void TRelayAssembly::ReplyDone(TNetPeerThread* /*AThread*/, TNetHTTPRequestInfo* ARequestInfo,
                               TNetHTTPResponseInfo* AResponseInfo, bool AComplete,
                               const std::string& AFailure) {
  const auto now = std::chrono::steady_clock::now();
  TRelayLogRow row;
  row.Time = std::chrono::system_clock::now();
  row.ClientAddress = ARequestInfo->ClientIP;
  row.Method = ARequestInfo->Command;
  row.Path = RelayLogPath(ARequestInfo->RequestPath);
  row.Status = AResponseInfo->HeaderWritten ? AResponseInfo->StatusCode() : 0;
  row.Bytes = AResponseInfo->BodyBytesWritten();
  row.DurationMs = 0;
  if (const auto* outcome = std::any_cast<TRelayOutcome>(&ARequestInfo->HandlerNote)) {
    if (outcome->WebSocketToBrowser >= 0) {
      // A WebSocket's bytes went both ways, after its head.
      row.Bytes = outcome->WebSocketToBrowser + outcome->WebSocketToTarget;
    }
    switch (outcome->Mode) {
      case TRelayRequestMode::rmRelayed:
        row.Kind = TRelayLogKind::lkRelayed;
        break;
      case TRelayRequestMode::rmInformation:
        row.Kind = TRelayLogKind::lkInformation;
        break;
      case TRelayRequestMode::rmRefused:
        row.Kind = TRelayLogKind::lkRefused;
        break;
    }
    row.Reason = outcome->Reason;
    row.DurationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - ARequestInfo->HeadReadTime)
            .count();
  } else {
    // The handler never ran (a session the server would not continue with).
    row.Kind = TRelayLogKind::lkRefused;
  }
  if (!AComplete && row.Reason.empty()) {
    row.Reason = AFailure.empty() ? std::string("the reply was cut short")
                                  : "the reply was cut short: " + AFailure;
  }
  FLog.Add(row);
}

void TRelayAssembly::PeerFailed(TNetPeerThread* AThread, const std::exception& AException) {
  // A reply's failed write is not among these: the server gives it to ReplyDone alone.
  // A browser that closes its connection without a request (as browsers do with spare ones)
  // has done nothing wrong.
  if (dynamic_cast<const ENetConnClosedGracefully*>(&AException) != nullptr) {
    return;
  }
  TNetTCPServerConnection* connection = AThread->AcceptedConnection();
  // Nor has one that connects and resets (or is gone) before it sends a byte of a request.
  if (const auto* socketError = dynamic_cast<const ENetSocketError*>(&AException);
      socketError != nullptr && connection != nullptr &&
      connection->Phase() == TNetPeerPhase::ppWaiting) {
    switch (socketError->ErrorNumber()) {
      case WSAECONNRESET:
      case WSAECONNABORTED:
      case WSAENOTCONN:
      case WSAESHUTDOWN:
        return;
      default:
        break;
    }
  }
  TRelayLogRow row;
  row.Time = std::chrono::system_clock::now();
  row.Kind = TRelayLogKind::lkFailure;
  if (connection != nullptr) {
    if (TNetIOHandler* handler = connection->IOHandler()) {
      if (TNetSocketHandle* binding = handler->SocketBinding()) {
        row.ClientAddress = binding->RemoteIP;
      }
    }
  }
  row.Reason = AException.what();
  FLog.Add(row);
}

void TRelayAssembly::NewIdentity() {
  // Before any connection of the new identity can begin: a resumed TLS session would show
  // the target that it comes from the identity before.
  FTLSSessions->Forget();
  bool isolated = false;
  std::string username;
  std::string password;
  {
    std::scoped_lock lock(FLoginLock);
    isolated = FLoginInForce;
    if (isolated) {
      MakeLoginLocked();
      username = FLoginUsername;
      password = FLoginPassword;
    }
  }
  if (isolated) {
    TRelayTunnelSettings tunnels = FTunnels.Settings();
    tunnels.SocksUsername = username;
    tunnels.SocksPassword = password;
    FTunnels.SetSettings(tunnels);
  }
  FCookies->RemoveAllCookies();
  // Each client takes up the new login as it is disconnected.
  FPool.DisconnectAll();
  // A WebSocket speaks for the identity that opened it.
  FTunnels.CloseAll();
  TRelayLogRow row;
  row.Time = std::chrono::system_clock::now();
  row.Kind = TRelayLogKind::lkNewIdentity;
  row.Reason = "new identity: cookies emptied, connections to the target closed";
  FLog.Add(row);
}

void TRelayAssembly::SetClientCount(std::int32_t AValue) {
  if (AValue < kMinRelayClients || AValue > kMaxRelayClients) {
    throw ERelayAssemblyError("The number of relay clients " + std::to_string(AValue) +
                              " is outside " + std::to_string(kMinRelayClients) + ".." +
                              std::to_string(kMaxRelayClients) + ".");
  }
  FClientCount = AValue;
}

void TRelayAssembly::SetMaxRequestBodySize(std::int32_t AValue) {
  if (AValue < 1 || AValue > MaxRequestBodyLimit) {
    throw ERelayAssemblyError("The largest request body " + std::to_string(AValue) +
                              " is outside 1.." + std::to_string(MaxRequestBodyLimit) + ".");
  }
  FMaxRequestBodySize = AValue;
}

void TRelayAssembly::SetPort(std::int32_t AValue) {
  if (AValue < 0 || AValue > 65535) {
    throw ERelayAssemblyError("The local port " + std::to_string(AValue) + " is outside 0..65535.");
  }
  FPort = AValue;
}

void TRelayAssembly::CheckSocks(const TRelaySocksSettings& AValue) {
  if (AValue.Version == TSocksVersion::svNoSocks) {
    return;
  }
  if (AValue.Host.empty()) {
    throw ERelayAssemblyError("The SOCKS proxy host is empty.");
  }
  if (AValue.Port < 1 || AValue.Port > 65535) {
    throw ERelayAssemblyError("The SOCKS proxy port " + std::to_string(AValue.Port) +
                              " is outside 1..65535.");
  }
  const std::size_t limit = TNetSocksInfo::MaxFieldLength;
  if (AValue.Host.size() > limit) {
    throw ERelayAssemblyError("The SOCKS proxy host is longer than 255 bytes.");
  }
  if (AValue.Username.size() > limit) {
    throw ERelayAssemblyError("The SOCKS user name is longer than 255 bytes.");
  }
  if (AValue.Password.size() > limit) {
    throw ERelayAssemblyError("The SOCKS password is longer than 255 bytes.");
  }
  if (AValue.Isolate && AValue.Version != TSocksVersion::svSocks5) {
    throw ERelayAssemblyError(
        "SOCKS isolation needs a SOCKS 5 proxy: only its login carries the user name and "
        "password that keep the identities apart.");
  }
  if (AValue.Isolate && !AValue.Username.empty()) {
    throw ERelayAssemblyError(
        "SOCKS isolation makes the user name of each identity: no user name may be given.");
  }
  if (AValue.Authentication && !AValue.Isolate && AValue.Version == TSocksVersion::svSocks5 &&
      AValue.Username.empty()) {
    throw ERelayAssemblyError("The SOCKS proxy asks for a login, but the user name is empty.");
  }
}

void TRelayAssembly::CheckCAFile(const std::string& AFileName) {
  if (AFileName.empty()) {
    return;
  }
  try {
    TReadFileStream file(AFileName);
  } catch (const EFOpenError& E) {
    throw ERelayAssemblyError("The trusted authorities file \"" + AFileName +
                              "\" cannot be read: " + SysErrorMessage(E.ErrorCode()));
  }
}

void TRelayAssembly::SetSocksSettings(const TRelaySocksSettings& AValue) {
  CheckSocks(AValue);
  FSocks = AValue;
}

void TRelayAssembly::MakeLoginLocked() {
  // Both are made before either is stored: a generator that fails leaves the login as it was.
  std::string username = RandomLoginText();
  std::string password = RandomLoginText();
  FLoginUsername = std::move(username);
  FLoginPassword = std::move(password);
}

void TRelayAssembly::TakeUpLogin(TNetSocksInfo& AInfo) const {
  std::scoped_lock lock(FLoginLock);
  if (FLoginInForce) {
    AInfo.Username = FLoginUsername;
    AInfo.Password = FLoginPassword;
  }
}

void TRelayAssembly::ApplySocksSettings() {
  CheckSocks(FSocks);
  {
    // The identity keeps its login over a stop and a start, as it keeps its cookies.
    std::scoped_lock lock(FLoginLock);
    FLoginInForce = FSocks.Isolate;
    if (FLoginInForce && FLoginUsername.empty()) {
      MakeLoginLocked();
    }
  }
  for (TClientParts& parts : FClientParts) {
    TNetSocksInfo& info = *parts.SocksInfo;
    info.Port = FSocks.Port;
    info.Host = FSocks.Host;
    info.Authentication = SocksAuthenticationOf(FSocks);
    info.Username = FSocks.Username;
    info.Password = FSocks.Password;
    info.Version = FSocks.Version;
    TakeUpLogin(info);
  }
}

void TRelayAssembly::ApplyTunnelSettings() {
  TRelayTunnelSettings settings;
  settings.SocksVersion = FSocks.Version;
  settings.SocksHost = FSocks.Host;
  settings.SocksPort = FSocks.Port;
  settings.SocksAuthentication = SocksAuthenticationOf(FSocks);
  settings.SocksUsername = FSocks.Username;
  settings.SocksPassword = FSocks.Password;
  {
    std::scoped_lock lock(FLoginLock);
    if (FLoginInForce) {
      settings.SocksUsername = FLoginUsername;
      settings.SocksPassword = FLoginPassword;
    }
  }
  settings.CAFile = CAFile;
  settings.TLSSessions = FTLSSessions;
  settings.ConnectTimeout = ConnectTimeout;
  settings.ReadTimeout = ReadTimeout;
  FTunnels.SetSettings(settings);
}

void TRelayAssembly::Start() {
  if (FServer->Active()) {
    return;
  }
  CheckSocks(FSocks);
  CheckCAFile(CAFile);
  if (ClientsMade() != FClientCount) {
    MakeClients(FClientCount);
  }
  ApplySocksSettings();
  ApplyTunnelSettings();
  for (TClientParts& parts : FClientParts) {
    // A connection kept from the last run may lead to another target or proxy, or may have
    // been verified against other authorities.
    parts.Client->CloseConnection();
    parts.Client->ReadTimeout = ReadTimeout;
    parts.Client->ConnectTimeout = ConnectTimeout;
    parts.Transport->CAFile = CAFile;
  }
  FServer->MaxConnections = ConnectionCap(MaxConnections, OpenFileLimit());
  FServer->MaxRequestBodySize = FMaxRequestBodySize;
  // A browser that stops reading a streamed body holds its client no longer than a silent
  // target would.
  FServer->SendTimeout = ReadTimeout;
  FServer->KeepAliveTimeout = KeepAliveTimeout;

  TNetSocketHandles& bindings = FServer->Bindings();
  bindings.Clear();
  FServer->SetDefaultPort(FPort);
  TNetSocketHandle* binding = bindings.AddBinding();
  binding->IP = FBindAddress;
  binding->Port = FPort;

  // The server is stopped, so no request is inside: a client left taken is stale.
  FPool.ReleaseAll();
  for (TClientParts& parts : FClientParts) {
    parts.RelayClient->Open();
  }
  FTunnels.SetAccepting(true);
  // The handler answers only requests meant for the relay; while the port that the system
  // chooses is not known yet, no Host with a port names it.
  FHandler->SetRequestCheck(
      std::make_shared<const TRelayRequestCheck>(FBindAddress, FPort, AllowedHosts));
  FServer->SetActive(true);
  if (FPort == 0) {
    FHandler->SetRequestCheck(
        std::make_shared<const TRelayRequestCheck>(FBindAddress, ListeningPort(), AllowedHosts));
  }
  FListening = true;
}

std::int32_t TRelayAssembly::ConnectionCap(std::int32_t AWanted, std::int64_t ADescriptors) {
  // Descriptors the program holds besides the browsers' (the standard ones, the listening
  // socket, the connections to the target, the window's).
  constexpr std::int64_t kReserve = 64;
  std::int64_t cap = std::max<std::int64_t>(AWanted, 1);
  if (ADescriptors > 0) {
    cap = std::min(cap, std::max<std::int64_t>((ADescriptors - kReserve) / 2, 1));
  }
  return static_cast<std::int32_t>(cap);
}

void TRelayAssembly::Stop() {
  if (!FServer->Active()) {
    return;
  }
  CloseAndInterruptClients();
  // A WebSocket holds its peer thread until it ends: it ends now, before the server waits.
  FTunnels.SetAccepting(false);
  FTunnels.CloseAll();
  try {
    FServer->SetActive(false);
  } catch (...) {
    // The listeners end before the wait for the peer threads that timed out.
    FListening = false;
    throw;
  }
  FListening = false;
  // Every peer thread has ended, and each relay gave its client back as it left: only now,
  // with nobody inside, is every client freed (a relay that waited for one meanwhile found
  // the clients closed to it).
  FPool.ReleaseAll();
}

std::int32_t TRelayAssembly::ListeningPort() const {
  if (!FServer->Active() || FServer->Bindings().Count() == 0) {
    return 0;
  }
  return FServer->Bindings().BindingAt(0)->Port;
}
