#include "relay/clients/RelayTunnel.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "net/connection/NetConnectionException.h"
#include "net/connection/NetTCPClient.h"
#include "net/sockets/NetSocketHandle.h"
#include "net/tls/NetIOHandlerTLS.h"

namespace {

// Moves up to ASize bytes of what AConnection holds buffered into ABuffer; 0 when it holds
// none.
std::int32_t TakeBuffered(TNetTCPConnection& AConnection, char* ABuffer, std::int32_t ASize) {
  TNetManagedBuffer& buffered = AConnection.InBuffer();
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(buffered.DataSize(), ASize));
  if (n > 0) {
    std::memcpy(ABuffer, buffered.DataStart(), static_cast<std::size_t>(n));
    buffered.RemoveBytes(n);
  }
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TRelayTunnel

TRelayTunnel::TRelayTunnel(const TRelayTunnelSettings& ASettings)
    : FSettings(ASettings),
      FTransport(std::make_unique<TNetIOHandlerTLS>()),
      FClient(std::make_unique<TNetTCPClient>()) {
  // The transport keeps a copy of settings that have no owner.
  TNetSocksInfo socks;
  socks.Version = FSettings.SocksVersion;
  socks.Host = FSettings.SocksHost;
  socks.Port = FSettings.SocksPort;
  socks.Authentication = FSettings.SocksAuthentication;
  socks.Username = FSettings.SocksUsername;
  socks.Password = FSettings.SocksPassword;
  FTransport->SetSocksInfo(&socks);
  FTransport->CAFile = FSettings.CAFile;
  FTransport->SetSessionStore(FSettings.TLSSessions);
  // A frame goes out at once, whatever the target's acknowledgements.
  FTransport->UseNagle = false;
  FClient->SetIOHandler(FTransport.get());
  FClient->ReadTimeout = FSettings.ReadTimeout;
}

TRelayTunnel::~TRelayTunnel() {
  try {
    FClient->CloseConnection();
  } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor must not raise
  }
}

void TRelayTunnel::Open(const std::string& AHost, std::int32_t APort, bool ASecure) {
  if (FClosed.load()) {
    throw ENetConnClosedGracefully();
  }
  FSecure = ASecure;
  // The certificate must name the target, which the transport is told before the connect
  // (through a proxy the connect goes to the proxy; the handshake follows the tunnel's).
  FTransport->HostName = AHost;
  FTransport->SetPassThrough(!ASecure);
  FClient->SetHost(AHost);
  FClient->SetPort(APort);
  const std::int32_t timeout =
      FSettings.ConnectTimeout > 0 ? FSettings.ConnectTimeout : FSettings.ReadTimeout;
  FClient->OpenConnection(timeout > 0 ? timeout : -1);
  if (FClosed.load()) {
    // Closed while it connected: the drop may have come before the socket was made.
    FClient->DropSocket();
    throw ENetConnClosedGracefully();
  }
  if (FSettings.ReadTimeout > 0) {
    // A target that stops reading holds the browser's bytes no longer than a silent one
    // would hold a fetch. The socket under the TLS layer is the transport's own: the
    // transport hides it from others once it is encrypted.
    if (TNetSocketHandle* binding = FTransport->TNetIOHandlerSocket::SocketBinding()) {
      binding->SetSendTimeout(FSettings.ReadTimeout);
    }
  }
}

TNetTCPConnection& TRelayTunnel::Target() {
  return *FClient;
}

TRelayCarried TRelayTunnel::Carry(TNetTCPConnection& ABrowser) {
  TRelayCarried carried;
  bool carrying = false;
  {
    std::scoped_lock lock(FLock);
    if (!FClosed.load()) {
      FBrowser = &ABrowser;
      carrying = true;
    }
  }
  if (carrying) {
    TRelayCarried toBrowser;
    try {
      std::thread other([this, &ABrowser, &toBrowser] { CarryToBrowser(ABrowser, toBrowser); });
      CarryToTarget(ABrowser, carried);
      other.join();
    } catch (const std::exception& E) {
      // The thread could not be made: nothing was carried.
      Ended(TRelayTunnelEnd::teRelay, E.what());
    }
    carried.ToBrowser = toBrowser.ToBrowser;
  }
  ShutBoth();
  std::scoped_lock lock(FLock);
  FBrowser = nullptr;
  carried.EndedBy = FEnd;
  carried.Failure = FFailure;
  return carried;
}

void TRelayTunnel::CarryToTarget(TNetTCPConnection& ABrowser, TRelayCarried& VCarried) {
  std::vector<char> block(kCarryBlock);
  std::string failure;
  try {
    TNetIOHandler* browser = ABrowser.IOHandler();
    // The server read what the browser sent after its handshake with the head, if anything.
    std::int32_t n = TakeBuffered(ABrowser, block.data(), kCarryBlock);
    for (;;) {
      while (n == 0) {
        if (FClosed.load()) {
          return;
        }
        if (browser->ReadableWithin(kWaitSliceMs)) {
          n = browser->ReceiveInto(block.data(), kCarryBlock);
          if (n <= 0) {
            Ended(TRelayTunnelEnd::teBrowser,
                  n < 0 ? "the browser's connection failed" : std::string());
            return;
          }
        }
      }
      if (!SendToTarget(block.data(), n, failure)) {
        Ended(TRelayTunnelEnd::teTarget, failure);
        return;
      }
      VCarried.ToTarget += n;
      n = TakeBuffered(ABrowser, block.data(), kCarryBlock);
    }
  } catch (const ENetConnClosedGracefully&) {
    Ended(TRelayTunnelEnd::teBrowser, {});
  } catch (const std::exception& E) {
    Ended(TRelayTunnelEnd::teBrowser, E.what());
  } catch (...) {
    Ended(TRelayTunnelEnd::teBrowser, "an unknown failure");
  }
}

void TRelayTunnel::CarryToBrowser(TNetTCPConnection& ABrowser, TRelayCarried& VCarried) {
  std::vector<char> block(kCarryBlock);
  try {
    TNetIOHandler* browser = ABrowser.IOHandler();
    for (;;) {
      const std::int32_t n = ReceiveFromTarget(block.data(), kCarryBlock);
      if (n <= 0) {
        Ended(TRelayTunnelEnd::teTarget, n < 0 ? "the target's connection failed" : std::string());
        return;
      }
      const char* data = block.data();
      std::int32_t left = n;
      try {
        while (left > 0) {
          const std::int32_t sent = browser->SendFrom(data, left);
          if (sent <= 0) {
            Ended(TRelayTunnelEnd::teBrowser, "the browser does not take the bytes");
            return;
          }
          data += sent;
          left -= sent;
        }
      } catch (const std::exception& E) {
        Ended(TRelayTunnelEnd::teBrowser, E.what());
        return;
      }
      VCarried.ToBrowser += n;
    }
  } catch (const ENetConnClosedGracefully&) {
    Ended(TRelayTunnelEnd::teTarget, {});
  } catch (const std::exception& E) {
    Ended(TRelayTunnelEnd::teTarget, E.what());
  } catch (...) {
    Ended(TRelayTunnelEnd::teTarget, "an unknown failure");
  }
}

std::int32_t TRelayTunnel::ReceiveFromTarget(char* ABuffer, std::int32_t ASize) {
  // What came with the handshake's answer, after its head, goes first.
  if (const std::int32_t n = TakeBuffered(*FClient, ABuffer, ASize); n > 0) {
    return n;
  }
  for (;;) {
    if (FClosed.load()) {
      return 0;
    }
    if (!FSecure) {
      if (FTransport->ReadableWithin(kWaitSliceMs)) {
        return FTransport->ReceiveInto(ABuffer, ASize);
      }
      continue;
    }
    {
      std::scoped_lock turn(FTLSLock);
      // A record taken in already, or one that has come meanwhile, is read in this turn.
      if (FTransport->ReadableWithin(0)) {
        return FTransport->ReceiveInto(ABuffer, ASize);
      }
    }
    // The wait is made on the socket under the TLS layer, outside the turn, so that the
    // other way may write meanwhile; what it finds is read in the next turn.
    FTransport->TNetIOHandlerSocket::ReadableWithin(kWaitSliceMs);
  }
}

bool TRelayTunnel::SendToTarget(const char* AData, std::int32_t ASize, std::string& VFailure) {
  try {
    std::unique_lock<std::mutex> turn(FTLSLock, std::defer_lock);
    if (FSecure) {
      turn.lock();
    }
    while (ASize > 0) {
      const std::int32_t sent = FTransport->SendFrom(AData, ASize);
      if (sent <= 0) {
        VFailure = "the target does not take the bytes";
        return false;
      }
      AData += sent;
      ASize -= sent;
    }
    return true;
  } catch (const ENetConnClosedGracefully&) {
    return false;
  } catch (const std::exception& E) {
    VFailure = E.what();
    return false;
  }
}

void TRelayTunnel::Ended(TRelayTunnelEnd AEnd, const std::string& AFailure) {
  {
    std::scoped_lock lock(FLock);
    if (!FEnded) {
      FEnded = true;
      FEnd = AEnd;
      FFailure = AFailure;
    }
  }
  FClosed = true;
  ShutBoth();
}

void TRelayTunnel::Close() {
  {
    std::scoped_lock lock(FLock);
    if (!FEnded) {
      FEnded = true;
      FEnd = TRelayTunnelEnd::teRelay;
    }
  }
  FClosed = true;
  ShutBoth();
}

void TRelayTunnel::ShutBoth() {
  try {
    FClient->DropSocket();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the close goes on with the other side
  }
  std::scoped_lock lock(FLock);
  if (FBrowser != nullptr) {
    try {
      FBrowser->DropSocket();
    } catch (...) {  // NOLINT(bugprone-empty-catch): nothing is left to close
    }
  }
}

// ---------------------------------------------------------------------------------------
// TRelayTunnels

void TRelayTunnelRelease::operator()(TRelayTunnel* ATunnel) const {
  if (Owner != nullptr) {
    Owner->Forget(ATunnel);
  }
  delete ATunnel;
}

void TRelayTunnels::SetSettings(const TRelayTunnelSettings& ASettings) {
  std::scoped_lock lock(FLock);
  FSettings = ASettings;
}

TRelayTunnelSettings TRelayTunnels::Settings() const {
  std::scoped_lock lock(FLock);
  return FSettings;
}

TRelayTunnelPtr TRelayTunnels::Open(const std::string& AHost, std::int32_t APort, bool ASecure) {
  TRelayTunnelPtr tunnel;
  {
    std::scoped_lock lock(FLock);
    if (!FAccepting) {
      throw ENetConnClosedGracefully();
    }
    // Counted before the connect, so that a stop or a new identity meanwhile ends it too.
    auto made = std::make_unique<TRelayTunnel>(FSettings);
    FOpen.push_back(made.get());
    tunnel = TRelayTunnelPtr(made.release(), TRelayTunnelRelease{this});
  }
  tunnel->Open(AHost, APort, ASecure);
  return tunnel;
}

void TRelayTunnels::SetAccepting(bool AValue) {
  std::scoped_lock lock(FLock);
  FAccepting = AValue;
}

void TRelayTunnels::CloseAll() {
  std::scoped_lock lock(FLock);
  for (TRelayTunnel* tunnel : FOpen) {
    tunnel->Close();
  }
}

std::size_t TRelayTunnels::OpenCount() const {
  std::scoped_lock lock(FLock);
  return FOpen.size();
}

void TRelayTunnels::Forget(TRelayTunnel* ATunnel) {
  std::scoped_lock lock(FLock);
  std::erase(FOpen, ATunnel);
}
