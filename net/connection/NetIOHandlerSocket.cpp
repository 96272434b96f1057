#include "net/connection/NetIOHandlerSocket.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "net/connection/NetConnectionException.h"
#include "net/connection/NetSocks.h"
#include "net/sockets/NetAntiFreezeBase.h"

namespace {

// The connect time-out that applies on the main thread under an active anti-freeze when the
// caller gave none: two minutes.
constexpr std::int32_t kAntiFreezeConnectTimeout = 120000;
// The caller's wait slice while the connect thread connects.
constexpr std::int32_t kConnectStep = 125;
// How often a time-out repeats the shutdown that aborts the connect thread's connect.
constexpr std::chrono::milliseconds kAbortRetry{50};

// What the caller and the connect thread share besides the binding: the thread's finished
// flag (its "terminated" mark) and the text of a failed connect.
struct TConnectState {
  std::mutex Lock;
  std::condition_variable Finished;
  bool Done = false;         // guarded by Lock
  std::string ConnectError;  // guarded by Lock; written by the connect thread before Done
  std::int32_t ConnectErrorNumber = 0;  // the same; the socket error number, if any
};

// The connect thread's body: the blocking connect on the binding. A socket closed under it
// by a time-out (bad descriptor, not a socket) is no failure; any other failure's text is
// kept for the caller. Nothing leaves the thread.
void RunConnect(TNetSocketHandle& ABinding, TConnectState& AState) {
  std::string error;
  std::int32_t errorNumber = 0;
  try {
    SharedStack->CheckSocketResult(ABinding.ConnectToPeer(NetAddressFamilyIPv4),
                                   {WSAEBADF, WSAENOTSOCK});
  } catch (const ENetSocketError& e) {
    error = e.what();
    errorNumber = e.ErrorNumber();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "Unknown error.";
  }
  std::scoped_lock lock(AState.Lock);
  AState.ConnectError = error;
  AState.ConnectErrorNumber = errorNumber;
  AState.Done = true;
  AState.Finished.notify_all();
}

}  // namespace

TNetIOHandlerSocket::TNetIOHandlerSocket(TComponent* AOwner) : TNetIOHandler(AOwner) {}

TNetIOHandlerSocket::~TNetIOHandlerSocket() {
  // The base destructor cannot reach our CloseHandler (see TNetIOHandler).
  CloseHandler();
  SetSocksInfo(nullptr);
  FBinding.reset();
}

void TNetIOHandlerSocket::Notification(TComponent* AComponent, TOperation AOperation) {
  TNetIOHandler::Notification(AComponent, AOperation);
  if (AOperation == TOperation::opRemove && AComponent == FSocksInfo &&
      FSocksInfo != FPrivateSocksInfo.get()) {
    FSocksInfo = nullptr;
  }
}

TNetSocksInfo* TNetIOHandlerSocket::SocksInfo() {
  if (FSocksInfo == nullptr) {
    if (FPrivateSocksInfo == nullptr) {
      FPrivateSocksInfo = std::make_unique<TNetSocksInfo>();
    }
    FSocksInfo = FPrivateSocksInfo.get();
    FSocksInfo->SetServedHandler(this);
  }
  return FSocksInfo;
}

void TNetIOHandlerSocket::SetSocksInfo(TNetSocksInfo* AValue) {
  if (AValue != nullptr && AValue == FSocksInfo) {
    return;
  }
  // Let go of an owned settings component that we stop using.
  if (FSocksInfo != nullptr && FSocksInfo != FPrivateSocksInfo.get()) {
    if (FSocksInfo->ServedHandler() == this) {
      FSocksInfo->SetServedHandler(nullptr);
    }
    FSocksInfo->RemoveFreeNotification(this);
    FSocksInfo = nullptr;
  }
  if (AValue == nullptr) {
    FSocksInfo = nullptr;
    FPrivateSocksInfo.reset();
    return;
  }
  if (AValue->Owner() != nullptr) {
    FPrivateSocksInfo.reset();
    FSocksInfo = AValue;
    AValue->FreeNotification(this);
  } else {
    if (FPrivateSocksInfo == nullptr) {
      FPrivateSocksInfo = std::make_unique<TNetSocksInfo>();
    }
    if (AValue != FPrivateSocksInfo.get()) {
      FPrivateSocksInfo->Assign(AValue);
    }
    FSocksInfo = FPrivateSocksInfo.get();
  }
  FSocksInfo->SetServedHandler(this);
}

void TNetIOHandlerSocket::CloseHandler() {
  if (FBinding != nullptr) {
    FBinding->CloseDescriptor();
  }
}

void TNetIOHandlerSocket::OpenHandler() {
  FConnectsOut = false;
  FSentSinceReceive = false;
  if (FBinding != nullptr) {
    // A socket still open here would be forgotten, never closed: close it first.
    FBinding->CloseDescriptor();
    FBinding->ClearState(true);
  } else {
    FBinding = std::make_unique<TNetSocketHandle>();
  }
}

bool TNetIOHandlerSocket::HandlerConnected() {
  return FBinding != nullptr && FBinding->IsAllocated();
}

void TNetIOHandlerSocket::ConnectTo(const std::string& Host, std::int32_t Port,
                                    const std::string& BoundIP, std::int32_t BoundPort,
                                    std::int32_t BoundPortLow, std::int32_t BoundPortHigh,
                                    std::int32_t Timeout) try {
  if (FBinding == nullptr) {
    OpenHandler();
  }
  // 1. The proxy is the target when a SOCKS version is chosen.
  TNetSocksInfo* socks = SocksInfo();
  const bool viaProxy = socks->Version != TSocksVersion::svNoSocks;
  if (viaProxy) {
    // An over-long field is refused before the proxy sees a byte.
    socks->CheckFields(Host);
  }
  const std::string targetHost = viaProxy ? socks->Host : Host;
  const std::int32_t targetPort = viaProxy ? socks->Port : Port;

  // 2. A fresh socket, bound locally as asked (any free port when nothing is asked).
  FBinding->AllocateHandle(NetSocketTypeStream, NetProtocolDefault);
  FConnectsOut = true;
  FBinding->IP = BoundIP;
  FBinding->Port = BoundPort;
  FBinding->ClientPortMin = BoundPortLow;
  FBinding->ClientPortMax = BoundPortHigh;
  FBinding->BindLocal();

  // 3., 4. Resolve the target.
  if (!SharedStack->IsIPv4Text(targetHost)) {
    ReportStatus(TNetStatus::hsResolving, {targetHost});
  }
  FBinding->SetRemote(SharedStack->HostToAddress(targetHost), targetPort);

  // 5. Nagle's algorithm off when asked.
  if (!UseNagle) {
    const std::int32_t on = 1;
    FBinding->SetOption(NetProtocolTCP, NetOptionNoDelay, &on, sizeof(on));
  }

  // 6., 7. Connect.
  ReportStatus(TNetStatus::hsConnecting, {FBinding->RemoteIP});
  if (Timeout != -1 && Timeout != 0) {
    ConnectUnderTimeout(Timeout);
  } else if (TNetAntiFreezeBase::AntiFreezeApplies()) {
    ConnectUnderTimeout(kAntiFreezeConnectTimeout);
  } else {
    SharedStack->CheckSocketResult(FBinding->ConnectToPeer(NetAddressFamilyIPv4));
  }

  // 8. The proxy handshake names the host and port the caller asked for.
  socks->NegotiateSocks(Host, Port);
} catch (ENetException& E) {
  // A failure names the hop it happened on: through a proxy everything up to the end of the
  // handshake is the proxy's, save what the handshake found to be the target's (it says so
  // first).
  const TNetSocksInfo* socks = SocksInfo();
  if (socks->Version != TSocksVersion::svNoSocks) {
    E.SetHop(TNetHop::nhSocksProxy, socks->Host, socks->Port);
  } else {
    E.SetHop(TNetHop::nhTarget, Host, Port);
  }
  throw;
}

void TNetIOHandlerSocket::ConnectUnderTimeout(std::int32_t Timeout) {
  TConnectState state;
  TNetSocketHandle& binding = *FBinding;
  // The connect thread: it only connects; it is always joined before this call returns.
  std::thread connectThread([&binding, &state] { RunConnect(binding, state); });

  std::int32_t step = kConnectStep;
  if (TNetAntiFreezeBase::AntiFreezeApplies()) {
    const std::int32_t idle = TNetAntiFreezeBase::CurrentAntiFreeze()->IdleTimeOut;
    if (idle > 0) {
      step = std::min(idle, kConnectStep);
    }
  }

  // Wait in slices (pumping the window's messages on the main thread) until the connect
  // has finished or the time is up.
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  for (;;) {
    auto slice = std::chrono::milliseconds(step);
    if (Timeout != NetWaitForever) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        break;
      }
      slice = std::min(slice, left);
    }
    {
      std::unique_lock lock(state.Lock);
      finished = state.Finished.wait_for(lock, slice, [&state] { return state.Done; });
    }
    if (finished) {
      break;
    }
    TNetAntiFreezeBase::AntiFreezeStep(true, false);
  }
  {
    std::scoped_lock lock(state.Lock);
    finished = state.Done;
  }

  if (finished) {
    connectThread.join();
    if (!state.ConnectError.empty()) {
      throw ENetConnectException(state.ConnectError, state.ConnectErrorNumber);
    }
    return;
  }

  // Time is up. Shutting the socket down aborts a connect in progress; it is repeated in
  // case the thread had not yet entered its connect. The descriptor is closed only after
  // the thread has ended, so its number is never reused under the thread.
  const TNetSocketDescriptor socket = binding.Descriptor();
  for (;;) {
    SharedStack->ShutdownSocket(socket, NetShutdownBoth);
    std::unique_lock lock(state.Lock);
    if (state.Finished.wait_for(lock, kAbortRetry, [&state] { return state.Done; })) {
      break;
    }
  }
  connectThread.join();
  CloseHandler();
  throw ENetConnectTimeout();
}

bool TNetIOHandlerSocket::ReadableWithin(std::int32_t Timeout) {
  if (FBinding == nullptr) {
    throw ENetConnClosedGracefully();
  }
  if (FConnectsOut) {
    // The platform falls back to delayed acknowledgements by itself, so this is asked again
    // before every wait; setting it also sends an acknowledgement still held back. A
    // failure (a socket closed meanwhile) is left to the wait to report.
    const std::int32_t on = 1;
    FBinding->TrySetOption(NetProtocolTCP, NetOptionQuickAck, &on, sizeof(on));
  }
  return FBinding->WaitReadable(Timeout);
}

bool TNetIOHandlerSocket::ReceiveWithin(void* Buffer, std::int32_t Length, std::int32_t Timeout,
                                        std::int32_t& VReceived) {
  // The receive goes first only where this handler's receive is the socket's own (a layer
  // above the socket, as TLS, reads through its own), and not right after a send: the
  // answer to what was just sent is seldom there yet, and the try would only add a call.
  if (FBinding == nullptr || SocketBinding() != FBinding.get() || !FBinding->IsAllocated() ||
      FSentSinceReceive) {
    return TNetIOHandler::ReceiveWithin(Buffer, Length, Timeout, VReceived);
  }
  const std::int32_t n = FBinding->ReceiveBytes(Buffer, Length, NetReceiveWithoutWait);
  if (n == NetSocketError && SharedStack->LastPlatformError() == WSAEWOULDBLOCK) {
    // Nothing there yet. A wait of no time (a kept connection's check for a close) has its
    // answer already, unless the anti-freeze is due its step; any other waits (with its
    // acknowledgement) and receives as ever.
    if (Timeout == 0 && !TNetAntiFreezeBase::AntiFreezeApplies()) {
      return false;
    }
    return TNetIOHandler::ReceiveWithin(Buffer, Length, Timeout, VReceived);
  }
  VReceived = n;
  return true;
}

std::int32_t TNetIOHandlerSocket::ReceiveInto(void* Buffer, std::int32_t Length) {
  if (!HandlerConnected()) {
    throw ENetClosedSocket();
  }
  FSentSinceReceive = false;
  return FBinding->ReceiveBytes(Buffer, Length, 0);
}

std::int32_t TNetIOHandlerSocket::SendFrom(const void* Buffer, std::int32_t Length) {
  if (!HandlerConnected()) {
    throw ENetClosedSocket();
  }
  FSentSinceReceive = true;
  return FBinding->SendBytes(Buffer, Length, 0);
}

std::int32_t TNetIOHandlerSocket::SocketDescriptor() {
  return HandlerConnected() ? FBinding->Descriptor() : NetInvalidSocket;
}
