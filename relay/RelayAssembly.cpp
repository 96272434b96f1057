#include "relay/RelayAssembly.h"

#include <sys/socket.h>

#include <chrono>
#include <utility>

#include "net/connection/NetConnectionException.h"
#include "platform/FileStream.h"
#include "platform/SysUtils.h"

// ---------------------------------------------------------------------------------------
// TRelayHTTPClient

template <class TFetch>
auto TRelayHTTPClient::Gated(TFetch&& AFetch) -> decltype(AFetch()) {
  {
    std::scoped_lock lock(FLock);
    if (!FOpen) {
      throw ENetConnClosedGracefully();
    }
    ++FInProgress;
  }
  struct TLeave {
    TRelayHTTPClient* Self;
    ~TLeave() {
      {
        std::scoped_lock lock(Self->FLock);
        --Self->FInProgress;
      }
      Self->FIdle.notify_all();
    }
  } leave{this};
  return AFetch();
}

std::string TRelayHTTPClient::GetString(const std::string& AURL) {
  return Gated([&] { return FClient->GetString(AURL); });
}

void TRelayHTTPClient::GetToSink(const std::string& AURL, TNetHTTPBodySink& ASink) {
  Gated([&] { FClient->GetToSink(AURL, ASink); });
}

void TRelayHTTPClient::Open() {
  std::scoped_lock lock(FLock);
  FOpen = true;
}

int TRelayHTTPClient::FetchesInProgress() const {
  std::scoped_lock lock(FLock);
  return FInProgress;
}

void TRelayHTTPClient::CloseAndInterrupt() {
  std::unique_lock lock(FLock);
  FOpen = false;
  // A fetch that passed the gate may not have started its request in the client yet, and
  // then an interrupt finds nothing to drop: interrupt again until it has left.
  while (FInProgress > 0) {
    lock.unlock();
    FClient->Interrupt();
    lock.lock();
    FIdle.wait_for(lock, std::chrono::milliseconds(10), [this] { return FInProgress == 0; });
  }
}

// ---------------------------------------------------------------------------------------
// TRelayAssembly

TRelayAssembly::TRelayAssembly(TRelaySettings& ASettings, bool AWithAntiFreeze)
    : FSettings(&ASettings) {
  FOwner.Name = "RelayAssembly";
  if (AWithAntiFreeze) {
    FAntiFreeze = std::make_unique<TNetAntiFreeze>(&FOwner);
    FAntiFreeze->Name = "NetAntiFreeze1";
  }

  FSocksInfo = std::make_unique<TNetSocksInfo>(&FOwner);
  FSocksInfo->Name = "NetSocksInfo1";

  FIOHandler = std::make_unique<TNetIOHandlerTLS>(&FOwner);
  FIOHandler->Name = "NetIOHandlerSocket1";
  FIOHandler->SetSocksInfo(FSocksInfo.get());
  // The request head goes out in one write; with no-delay it leaves at once on a kept-alive
  // connection too, whatever the target's acknowledgements.
  FIOHandler->UseNagle = false;

  FClient = std::make_unique<TNetHTTP>(&FOwner);
  FClient->Name = "NetHTTP1";
  FClient->SetIOHandler(FIOHandler.get());
  FClient->MaxLineAction = TNetMaxLineAction::maException;
  FClient->ReadTimeout = ReadTimeout;
  FClient->ConnectTimeout = ConnectTimeout;
  FClient->AllowCookies = true;
  FClient->HTTPOptions = {TNetHTTPOption::hoForceEncodeParams};
  FClient->ProxyParams().Clear();
  TNetHTTPRequest& request = FClient->Request();
  request.SetContentLength(-1);
  request.ContentType = kNetDefaultContentType;
  request.Accept = kNetDefaultAccept;
  request.UserAgent = kNetDefaultUserAgent;
  request.BasicAuthentication = false;

  FRelayClient = std::make_unique<TRelayHTTPClient>(*FClient);
  FHandler = std::make_unique<TRelayHandler>(*FRelayClient, *FSettings);

  FServer = std::make_unique<TNetHTTPServer>(&FOwner);
  FServer->Name = "NetHTTPServer1";
  FServer->SetDefaultPort(DefaultPort);
  FServer->AutoStartSession = true;
  FServer->KeepAlive = false;
  FServer->SetSessionState(false);
  FServer->ParseParams = true;
  FServer->MaxRequestBodySize = MaxRequestBodySize;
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
}

TRelayAssembly::~TRelayAssembly() {
  try {
    Stop();
  } catch (...) {
    // A peer thread outlived the server's wait; it is waited for below.
  }
  FRelayClient->CloseAndInterrupt();
  std::unique_lock lock(FCallsLock);
  while (FCalls > 0) {
    // The client stays interrupted for every late fetch; what is left of a handler call
    // (waiting for the busy client, an error box) ends by itself.
    lock.unlock();
    FRelayClient->CloseAndInterrupt();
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
  FHandler->CommandGet(AThread, ARequestInfo, AResponseInfo);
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
  if (AValue.Authentication && AValue.Version == TSocksVersion::svSocks5 &&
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

void TRelayAssembly::ApplySocksSettings() {
  CheckSocks(FSocks);
  FSocksInfo->Port = FSocks.Port;
  FSocksInfo->Host = FSocks.Host;
  FSocksInfo->Authentication = FSocks.Authentication ? TSocksAuthentication::saUsernamePassword
                                                     : TSocksAuthentication::saNoAuthentication;
  FSocksInfo->Username = FSocks.Username;
  FSocksInfo->Password = FSocks.Password;
  FSocksInfo->Version = FSocks.Version;
}

void TRelayAssembly::Start() {
  if (FServer->Active()) {
    return;
  }
  ApplySocksSettings();
  CheckCAFile(CAFile);
  // A connection kept from the last run may lead to another target or proxy, or may have
  // been verified against other authorities.
  FClient->CloseConnection();
  FClient->ReadTimeout = ReadTimeout;
  FClient->ConnectTimeout = ConnectTimeout;
  FIOHandler->CAFile = CAFile;
  // A browser that stops reading a streamed body holds the client no longer than a silent
  // target would.
  FServer->SendTimeout = ReadTimeout;

  TNetSocketHandles& bindings = FServer->Bindings();
  bindings.Clear();
  FServer->SetDefaultPort(FPort);
  TNetSocketHandle* binding = bindings.AddBinding();
  binding->IP = FBindAddress;
  binding->Port = FPort;

  FRelayClient->Open();
  FServer->SetActive(true);
  FListening = true;
}

void TRelayAssembly::Stop() {
  if (!FServer->Active()) {
    return;
  }
  FRelayClient->CloseAndInterrupt();
  try {
    FServer->SetActive(false);
  } catch (...) {
    // The listeners end before the wait for the peer threads that timed out.
    FListening = false;
    throw;
  }
  FListening = false;
}

std::int32_t TRelayAssembly::ListeningPort() const {
  if (!FServer->Active() || FServer->Bindings().Count() == 0) {
    return 0;
  }
  return FServer->Bindings().BindingAt(0)->Port;
}
