#include "relay/assembly/RelayAssembly.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cerrno>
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
// How often at most the row of a request under way is made anew.
constexpr std::chrono::milliseconds kProgressInterval{250};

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

TRelayAssembly::TClientSettings TRelayAssembly::CurrentClientSettings() const {
  TClientSettings settings;
  settings.Socks = FSocks;
  settings.CAFile = CAFile;
  settings.ReadTimeout = ReadTimeout;
  settings.ConnectTimeout = ConnectTimeout;
  return settings;
}

void TRelayAssembly::MakeClientParts(TClientParts& AParts, const std::string& ANumber,
                                     TComponent* AOwner, const TClientSettings& ASettings) {
  AParts.SocksInfo = std::make_unique<TNetSocksInfo>(AOwner);
  AParts.SocksInfo->Name = "NetSocksInfo" + ANumber;

  AParts.Transport = std::make_unique<TNetIOHandlerTLS>(AOwner);
  AParts.Transport->Name = "NetIOHandlerSocket" + ANumber;
  AParts.Transport->SetSocksInfo(AParts.SocksInfo.get());
  // The request head goes out in one write; with no-delay it leaves at once on a
  // kept-alive connection too, whatever the target's acknowledgements.
  AParts.Transport->UseNagle = false;
  AParts.Transport->CAFile = ASettings.CAFile;
  AParts.Transport->SetSessionStore(FTLSSessions);

  AParts.Client = std::make_unique<TNetHTTP>(AOwner);
  TNetHTTP& client = *AParts.Client;
  client.Name = "NetHTTP" + ANumber;
  client.SetIOHandler(AParts.Transport.get());
  client.MaxLineAction = TNetMaxLineAction::maException;
  client.ReadTimeout = ASettings.ReadTimeout;
  client.ConnectTimeout = ASettings.ConnectTimeout;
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

  AParts.RelayClient = std::make_unique<TIdentityClient>(client, *AParts.SocksInfo, *this);
}

void TRelayAssembly::MakeClients(std::int32_t ACount) {
  {
    std::scoped_lock lock(FCallsLock);
    if (FCalls > 0) {
      throw ERelayAssemblyError("The relay clients cannot be made anew while a request uses them.");
    }
  }
  DropOnDemandClients();
  FPool.SetClients({});
  FClientParts.clear();
  FClientParts.reserve(static_cast<std::size_t>(ACount));
  std::vector<TRelayClient*> clients;
  const TClientSettings settings = CurrentClientSettings();
  for (std::int32_t i = 0; i < ACount; ++i) {
    TClientParts& parts = FClientParts.emplace_back();
    MakeClientParts(parts, std::to_string(i + 1), &FOwner, settings);
    clients.push_back(parts.RelayClient.get());
  }
  FPool.SetClients(std::move(clients));
}

TRelayClient* TRelayAssembly::MakeOnDemandClient() {
  std::scoped_lock lock(FOnDemandLock);
  auto parts = std::make_unique<TClientParts>();
  MakeClientParts(*parts, std::to_string(FClientParts.size() + FOnDemandParts.size() + 1), &FOwner,
                  FOnDemandSettings);
  CopySocks(FOnDemandSettings.Socks, *parts->SocksInfo);
  if (!FOnDemandOpen) {
    parts->RelayClient->Close();
  }
  TRelayClient* client = parts->RelayClient.get();
  FOnDemandParts.push_back(std::move(parts));
  return client;
}

void TRelayAssembly::DropOnDemandClients() {
  std::vector<std::unique_ptr<TClientParts>> dropped;
  {
    std::scoped_lock lock(FOnDemandLock);
    if (FOnDemandParts.empty()) {
      return;
    }
    dropped.swap(FOnDemandParts);
  }
  std::vector<TRelayClient*> clients;
  for (TClientParts& parts : FClientParts) {
    clients.push_back(parts.RelayClient.get());
  }
  FPool.SetClients(std::move(clients));
}

void TRelayAssembly::CloseAndInterruptClients() {
  std::vector<TRelayHTTPClient*> clients;
  for (TClientParts& parts : FClientParts) {
    clients.push_back(parts.RelayClient.get());
  }
  {
    // A client made from now on has its gate closed from the start.
    std::scoped_lock lock(FOnDemandLock);
    FOnDemandOpen = false;
    for (const std::unique_ptr<TClientParts>& parts : FOnDemandParts) {
      clients.push_back(parts->RelayClient.get());
    }
  }
  // Every gate first, so that no client takes a new fetch while the others are interrupted.
  for (TRelayHTTPClient* client : clients) {
    client->Close();
  }
  for (TRelayHTTPClient* client : clients) {
    client->CloseAndInterrupt();
  }
}

TRelayAssembly::~TRelayAssembly() {
  try {
    Stop();
  } catch (...) {
    // A peer thread outlived the server's wait; it is waited for below.
  }
  ReleaseLoopback6();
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
  // The request's row from its start; while its body goes out, made anew with the bytes so
  // far, a few times a second at most.
  TRelayLogRow started;
  started.Time = std::chrono::system_clock::now();
  started.Kind = TRelayLogKind::lkStarted;
  started.ClientAddress = ARequestInfo->ClientIP;
  started.Method = ARequestInfo->Command;
  started.Path = RelayLogPath(ARequestInfo->RequestPath);
  started.Request = FLog.NextRequest();
  FLog.Add(started);
  auto lastShown = std::chrono::steady_clock::now();
  const TRelayReplyProgress progress = [&](const TNetHTTPResponseInfo& AReply) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastShown < kProgressInterval) {
      return;
    }
    lastShown = now;
    TRelayLogRow row = started;
    row.Time = std::chrono::system_clock::now();
    row.Status = AReply.HeaderWritten ? AReply.StatusCode() : 0;
    row.Bytes = AReply.BodyBytesWritten();
    row.DurationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - ARequestInfo->HeadReadTime)
            .count();
    FLog.Add(row);
  };
  // What the handler says of the request travels with it to ReplyDone.
  try {
    TRelayOutcome outcome = FHandler->CommandGet(AThread, ARequestInfo, AResponseInfo, progress);
    outcome.LogRequest = started.Request;
    ARequestInfo->HandlerNote = std::move(outcome);
  } catch (const std::exception& E) {
    // The server answers with the failure's message.
    TRelayOutcome outcome{TRelayRequestMode::rmRefused, E.what()};
    outcome.LogRequest = started.Request;
    ARequestInfo->HandlerNote = std::move(outcome);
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
    row.Request = outcome->LogRequest;
    if (!outcome->SentHead.empty() || !outcome->AnswerHead.empty()) {
      auto heads = std::make_shared<TRelayLogHeads>();
      heads->Sent = MaskedHead(outcome->SentHead);
      heads->Answer = MaskedHead(outcome->AnswerHead);
      row.Heads = std::move(heads);
    }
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
  // The browser keeps the earlier identity's cookies and storage under its names.
  if (FServer->Active()) {
    RenewRequestCheck(ListeningPort());
  }
  TRelayLogRow row;
  row.Time = std::chrono::system_clock::now();
  row.Kind = TRelayLogKind::lkNewIdentity;
  row.Reason = "new identity: cookies emptied, connections to the target closed";
  FLog.Add(row);
}

void TRelayAssembly::RenewRequestCheck(std::int32_t APort) {
  // The origin names lead to 127.0.0.1 in the browser: only a relay that listens there has them.
  std::shared_ptr<const TRelayOriginNames> names;
  if (FBindAddress.empty() || FBindAddress == "127.0.0.1" || FBindAddress == "0.0.0.0") {
    names = std::make_shared<const TRelayOriginNames>(
        TRelayOriginNames::IdentityLabel(TLSRandomBytes(TRelayOriginNames::IdentityBytes)), APort);
  }
  FHandler->SetRequestCheck(std::make_shared<const TRelayRequestCheck>(
      FBindAddress, APort, AllowedHosts, names,
      std::make_shared<const TRelayOriginScope>(RelayOriginMode, RelayOrigins)));
}

std::shared_ptr<const TRelayOriginNames> TRelayAssembly::OriginNames() const {
  const std::shared_ptr<const TRelayRequestCheck> check = FHandler->RequestCheck();
  if (!check || check->OriginNames() == nullptr) {
    return nullptr;
  }
  // The names live as long as the check that holds them.
  return {check, check->OriginNames()};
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
    CopySocks(FSocks, *parts.SocksInfo);
  }
}

void TRelayAssembly::CopySocks(const TRelaySocksSettings& ASocks, TNetSocksInfo& AInfo) const {
  AInfo.Port = ASocks.Port;
  AInfo.Host = ASocks.Host;
  AInfo.Authentication = SocksAuthenticationOf(ASocks);
  AInfo.Username = ASocks.Username;
  AInfo.Password = ASocks.Password;
  AInfo.Version = ASocks.Version;
  TakeUpLogin(AInfo);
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
  // The server is stopped, so no request is inside: the clients made on demand in the last
  // run go, and a new run makes its own with the settings in force.
  DropOnDemandClients();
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
  {
    std::scoped_lock lock(FOnDemandLock);
    FOnDemandSettings = CurrentClientSettings();
    FOnDemandOpen = true;
  }
  // Every browser connection the server takes may have a fetch of its own.
  FPool.SetOnDemand([this] { return MakeOnDemandClient(); },
                    std::max(FClientCount, FServer->MaxConnections));
  FTunnels.SetAccepting(true);
  // The handler answers only requests meant for the relay; while the port that the system
  // chooses is not known yet, no Host with a port names it.
  RenewRequestCheck(FPort);
  FServer->SetActive(true);
  if (FPort == 0) {
    RenewRequestCheck(ListeningPort());
  }
  FListening = true;
  if (OriginNames() != nullptr && !HoldLoopback6(ListeningPort())) {
    const std::string port = std::to_string(ListeningPort());
    Stop();
    throw ERelayAssemblyError("[::1]:" + port +
                              " is in use by another program; a browser would send it the "
                              "requests for the relay's names");
  }
}

bool TRelayAssembly::HoldLoopback6(std::int32_t APort) {
  ReleaseLoopback6();
  const int handle = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) {
    return true;  // no IPv6 here: no browser tries it
  }
  const int only6 = 1;
  ::setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &only6, sizeof(only6));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(static_cast<std::uint16_t>(APort));
  if (::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    ::close(handle);
    // Without an IPv6 loopback address no browser connects there either.
    return error != EADDRINUSE && error != EACCES;
  }
  FLoopback6 = handle;
  return true;
}

void TRelayAssembly::ReleaseLoopback6() {
  if (FLoopback6 >= 0) {
    ::close(FLoopback6);
    FLoopback6 = -1;
  }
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
  ReleaseLoopback6();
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
