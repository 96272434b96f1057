#include "net/sockets/NetSocketHandle.h"

#include <thread>
#include <typeinfo>

#include "net/sockets/NetAntiFreezeBase.h"
#include "platform/SysUtils.h"

ENetInvalidPortRange::ENetInvalidPortRange(std::int32_t AMin, std::int32_t AMax)
    : ENetSocketHandleError(Format("Invalid Port Range (%d - %d)", AMin, AMax)) {}

ENetCanNotBindPortInRange::ENetCanNotBindPortInRange(std::int32_t AMin, std::int32_t AMax)
    : ENetSocketHandleError(Format("Can not bind in port range (%d - %d)", AMin, AMax)) {}

// ---------------------------------------------------------------------------------------
// TNetSocketHandle

TNetSocketHandle::TNetSocketHandle(TCollection* ACollection) : TCollectionItem(ACollection) {
  ClearState(true);
  ClientPortMin = 0;
  ClientPortMax = 0;
  if (const auto* handles = dynamic_cast<const TNetSocketHandles*>(ACollection)) {
    Port = handles->DefaultPort;
  }
}

TNetSocketHandle::~TNetSocketHandle() {
  CloseDescriptor();
  WaitForPendingClose();
}

void TNetSocketHandle::WaitForPendingClose() const {
  // A close asked for by another thread ends as soon as that thread's shutdown call returns
  // (the owner, which calls this, has no call in progress), so this wait is short.
  while ((FState.load() & kClosing) != 0) {
    std::this_thread::yield();
  }
}

void TNetSocketHandle::AllocateHandle(std::int32_t ASocketType, std::int32_t AProtocol) {
  CloseDescriptor();
  Hold(SharedStack->NewSocketHandle(ASocketType, AProtocol));
}

void TNetSocketHandle::Hold(TNetSocketDescriptor ASocket) {
  WaitForPendingClose();
  FNonBlocking = false;
  FDescriptor = ASocket;
  FState = kOpen;
}

bool TNetSocketHandle::BeginCall() {
  std::uint32_t state = FState.load();
  do {
    if ((state & (kOpen | kClosing)) != kOpen) {
      return false;
    }
  } while (!FState.compare_exchange_weak(state, state + 1));
  return true;
}

void TNetSocketHandle::EndCall() {
  const std::uint32_t before = FState.fetch_sub(1);
  if ((before & kCallsMask) == 1 && (before & kClosing) != 0) {
    // The last call out after a close request: no other call can begin any more, so the
    // number is closed while nothing uses it.
    SharedStack->CloseSocketHandle(FDescriptor.load());
    FState = 0;
  }
}

template <class TCall>
auto TNetSocketHandle::WithSocket(std::int32_t AClosedError, TCall&& ACall) -> decltype(ACall(0)) {
  if (!BeginCall()) {
    SharedStack->SetLastPlatformError(AClosedError);
    return NetSocketError;
  }
  struct TCallEnd {
    TNetSocketHandle& Handle;
    ~TCallEnd() { Handle.EndCall(); }
  } end{*this};
  return ACall(FDescriptor.load());
}

void TNetSocketHandle::CloseDescriptor() {
  // Counted as a call itself, so that the socket stays open for the shutdown below.
  if (!BeginCall()) {
    return;
  }
  // The flag goes first, so that a thread testing it never sees an open handle whose socket
  // is gone, and no call can begin any more; only the caller that set it acts.
  if ((FState.fetch_or(kClosing) & kClosing) == 0) {
    // A plain close leaves a thread blocked on the socket asleep here; shutting both
    // directions down first wakes it (its wait reports ready, its receive returns 0).
    SharedStack->ShutdownSocket(FDescriptor.load(), NetShutdownBoth);
  }
  EndCall();
}

void TNetSocketHandle::AbortDescriptor() {
  if (!BeginCall()) {
    return;
  }
  if ((FState.fetch_or(kClosing) & kClosing) == 0) {
    // The close that ends the last call sends the reset; shutting the sending direction down
    // here would send an orderly end first, which a peer reading to the close takes as done.
    const TNetSocketDescriptor socket = FDescriptor.load();
    SharedStack->SetAbortiveClose(socket);
    SharedStack->ShutdownSocket(socket, NetShutdownReceive);
  }
  EndCall();
}

bool TNetSocketHandle::SetSendTimeout(std::int32_t AMilliseconds) {
  return WithSocket(WSAESHUTDOWN, [&](TNetSocketDescriptor ASocket) {
           return SharedStack->SetSendTimeout(ASocket, AMilliseconds);
         }) != NetSocketError;
}

bool TNetSocketHandle::ShutdownSending() {
  return WithSocket(WSAESHUTDOWN, [&](TNetSocketDescriptor ASocket) {
           return SharedStack->ShutdownSocket(ASocket, NetShutdownSend);
         }) != NetSocketError;
}

void TNetSocketHandle::BindLocal() {
  if (Port != 0 || ClientPortMin == 0 || ClientPortMax == 0) {
    if (!TryBindLocal()) {
      throw ENetCouldNotBindSocket();
    }
    return;
  }
  if (ClientPortMax < ClientPortMin) {
    throw ENetInvalidPortRange(ClientPortMin, ClientPortMax);
  }
  if (!BindInPortRange()) {
    throw ENetCanNotBindPortInRange(ClientPortMin, ClientPortMax);
  }
}

bool TNetSocketHandle::TryBindLocal() {
  const std::int32_t result = WithSocket(WSAEBADF, [&](TNetSocketDescriptor ASocket) {
    return SharedStack->BindSocket(ASocket, NetAddressFamilyIPv4, IP, Port);
  });
  if (SharedStack->CheckSocketResult(result, {WSAEADDRINUSE})) {
    return false;
  }
  RefreshLocal();
  return true;
}

bool TNetSocketHandle::BindInPortRange() {
  if (ClientPortMax < ClientPortMin) {
    return false;
  }
  for (std::int32_t port = ClientPortMax; port >= ClientPortMin; --port) {
    Port = port;
    if (TryBindLocal()) {
      return true;
    }
  }
  return false;
}

void TNetSocketHandle::StartListening(std::int32_t AQueueLength) {
  SharedStack->CheckSocketResult(WithSocket(WSAEBADF, [&](TNetSocketDescriptor ASocket) {
    return SharedStack->ListenSocket(ASocket, AQueueLength);
  }));
}

bool TNetSocketHandle::AcceptFrom(TNetSocketHandle& AListening) {
  ClearState(true);
  std::string peerIP;
  std::int32_t peerPort = 0;
  const TNetSocketDescriptor result =
      AListening.WithSocket(WSAEBADF, [&](TNetSocketDescriptor AListeningSocket) {
        return SharedStack->AcceptSocket(AListeningSocket, peerIP, peerPort);
      });
  // A listening socket closed under the call: an interrupted accept or a non-socket, and
  // on this platform also a bad descriptor (closed) or an invalid argument (shut down,
  // no longer listening). A non-blocking listener with nothing pending: would block.
  if (SharedStack->CheckSocketResult(
          result, {WSAEINTR, WSAENOTSOCK, WSAEBADF, WSAEINVAL, WSAEWOULDBLOCK})) {
    return false;
  }
  Hold(result);
  RemoteIP = peerIP;
  RemotePort = peerPort;
  if (!AListening.IP.empty() && AListening.IP != "0.0.0.0" && AListening.Port != 0) {
    // The connection's end is the listener's own address.
    IP = AListening.IP;
    Port = AListening.Port;
  } else {
    RefreshLocal();
  }
  return true;
}

void TNetSocketHandle::SetNonBlocking(bool ANonBlocking) {
  if (FNonBlocking == ANonBlocking) {
    return;
  }
  SharedStack->CheckSocketResult(WithSocket(WSAEBADF, [&](TNetSocketDescriptor ASocket) {
    return SharedStack->SetNonBlocking(ASocket, ANonBlocking);
  }));
  FNonBlocking = ANonBlocking;
}

void TNetSocketHandle::SetRemote(const std::string& AIP, std::int32_t APort) {
  RemoteIP = AIP;
  RemotePort = APort;
}

std::int32_t TNetSocketHandle::ConnectToPeer(std::int32_t AFamily) {
  const std::int32_t result = WithSocket(WSAEBADF, [&](TNetSocketDescriptor ASocket) {
    return SharedStack->ConnectSocket(ASocket, AFamily, RemoteIP, RemotePort);
  });
  if (result != NetSocketError) {
    RefreshLocal();
    RefreshRemote();
  }
  return result;
}

std::int32_t TNetSocketHandle::ReceiveBytes(void* ABuffer, std::int32_t ALength,
                                            std::int32_t AFlags) {
  return WithSocket(WSAESHUTDOWN, [&](TNetSocketDescriptor ASocket) {
    return SharedStack->ReceiveData(ASocket, ABuffer, ALength, AFlags);
  });
}

std::int32_t TNetSocketHandle::SendBytes(const void* ABuffer, std::int32_t ALength,
                                         std::int32_t AFlags) {
  return WithSocket(WSAESHUTDOWN, [&](TNetSocketDescriptor ASocket) {
    return SharedStack->SendData(ASocket, ABuffer, ALength, AFlags);
  });
}

std::int64_t TNetSocketHandle::TransmitFile(const std::string& AFileName) {
  if (FileTransmitHook == nullptr) {
    return 0;
  }
  const std::int64_t result = WithSocket(WSAESHUTDOWN, [&](TNetSocketDescriptor ASocket) {
    return FileTransmitHook(ASocket, AFileName);
  });
  return result < 0 ? 0 : result;
}

std::int32_t TNetSocketHandle::ReceiveFrom(void* ABuffer, std::int32_t ALength, std::int32_t AFlags,
                                           std::string& VIP, std::int32_t& VPort) {
  return WithSocket(WSAESHUTDOWN, [&](TNetSocketDescriptor ASocket) {
    return SharedStack->ReceiveDatagram(ASocket, ABuffer, ALength, AFlags, VIP, VPort);
  });
}

void TNetSocketHandle::SetOption(std::int32_t ALevel, std::int32_t AOption, const void* AValue,
                                 std::int32_t AValueLength) {
  SharedStack->CheckSocketResult(WithSocket(WSAEBADF, [&](TNetSocketDescriptor ASocket) {
    return SharedStack->SetSocketOption(ASocket, ALevel, AOption, AValue, AValueLength);
  }));
}

bool TNetSocketHandle::TrySetOption(std::int32_t ALevel, std::int32_t AOption, const void* AValue,
                                    std::int32_t AValueLength) {
  return WithSocket(WSAESHUTDOWN, [&](TNetSocketDescriptor ASocket) {
           return SharedStack->SetSocketOption(ASocket, ALevel, AOption, AValue, AValueLength);
         }) != NetSocketError;
}

bool TNetSocketHandle::WaitSlice(TNetSocketDescriptor ASocket, std::int32_t AWaitTime) {
  TNetSocketDescriptorList readList{ASocket};
  // Anything but exactly one ready socket, a failed wait included, is "not ready".
  const bool ready = SharedStack->SelectSockets(&readList, nullptr, AWaitTime, nullptr) == 1;
  TNetAntiFreezeBase::AntiFreezeStep(!ready, false);
  return ready;
}

bool TNetSocketHandle::WaitOwnSlice(std::int32_t AWaitTime) {
  if (!BeginCall()) {
    throw ENetConnClosedGracefully();
  }
  struct TCallEnd {
    TNetSocketHandle& Handle;
    ~TCallEnd() { Handle.EndCall(); }
  } end{*this};
  return WaitSlice(FDescriptor.load(), AWaitTime);
}

void TNetSocketHandle::RaiseIfClosed() const {
  if (!IsAllocated()) {
    throw ENetConnClosedGracefully();
  }
}

bool TNetSocketHandle::WaitReadable(std::int32_t ATimeOut) {
  RaiseIfClosed();
  const TNetAntiFreezeBase* antiFreeze =
      TNetAntiFreezeBase::AntiFreezeApplies() ? TNetAntiFreezeBase::CurrentAntiFreeze() : nullptr;
  // A slice length below 1 ms cannot cut a wait: it is then made in one piece.
  const std::int32_t idle = antiFreeze != nullptr ? antiFreeze->IdleTimeOut : 0;
  if (idle <= 0) {
    return WaitOwnSlice(ATimeOut);
  }
  if (ATimeOut == NetWaitForever) {
    // Ends only when data or the end of the stream arrives, or the handle is closed.
    for (;;) {
      RaiseIfClosed();
      if (WaitOwnSlice(idle)) {
        return true;
      }
    }
  }
  if (ATimeOut > idle) {
    // The remainder first (0 < r <= idle), then k full slices.
    const std::int32_t k = (ATimeOut - 1) / idle;
    const std::int32_t r = ATimeOut - k * idle;
    if (WaitOwnSlice(r)) {
      return true;
    }
    for (std::int32_t i = 0; i < k; ++i) {
      if (WaitOwnSlice(idle)) {
        return true;
      }
    }
    return false;
  }
  return WaitOwnSlice(ATimeOut);
}

bool TNetSocketHandle::WaitSocketReadable(TNetSocketHandle& AListening, std::int32_t ATimeOut) {
  if (!AListening.BeginCall()) {
    return true;
  }
  struct TCallEnd {
    TNetSocketHandle& Handle;
    ~TCallEnd() { Handle.EndCall(); }
  } end{AListening};
  return WaitSlice(AListening.FDescriptor.load(), ATimeOut);
}

void TNetSocketHandle::RefreshLocal() {
  std::int32_t family = 0;
  SharedStack->CheckSocketResult(WithSocket(WSAEBADF, [&](TNetSocketDescriptor ASocket) {
    SharedStack->LocalAddressOf(ASocket, family, IP, Port);
    return 0;
  }));
}

void TNetSocketHandle::RefreshRemote() {
  std::int32_t family = 0;
  SharedStack->CheckSocketResult(WithSocket(WSAEBADF, [&](TNetSocketDescriptor ASocket) {
    SharedStack->PeerAddressOf(ASocket, family, RemoteIP, RemotePort);
    return 0;
  }));
}

void TNetSocketHandle::ClearState(bool AResetLocal) {
  WaitForPendingClose();
  FState = 0;
  FDescriptor = NetInvalidSocket;
  FNonBlocking = false;
  if (AResetLocal) {
    IP.clear();
    Port = 0;
  }
  RemoteIP.clear();
  RemotePort = 0;
}

void TNetSocketHandle::Assign(const TPersistent* Source) {
  if (Source != nullptr && typeid(*Source) == typeid(TNetSocketHandle)) {
    const auto* source = static_cast<const TNetSocketHandle*>(Source);
    IP = source->IP;
    Port = source->Port;
    RemoteIP = source->RemoteIP;
    RemotePort = source->RemotePort;
    return;
  }
  TCollectionItem::Assign(Source);
}

// ---------------------------------------------------------------------------------------
// TNetSocketHandles

TNetSocketHandles::TNetSocketHandles(TComponent* AOwner)
    : TOwnedCollection(AOwner, [](TCollection* ACollection) -> TCollectionItem* {
        return new TNetSocketHandle(ACollection);
      }) {}

TNetSocketHandle* TNetSocketHandles::AddBinding() {
  auto* result = static_cast<TNetSocketHandle*>(Add());
  result->Port = DefaultPort;
  return result;
}

TNetSocketHandle* TNetSocketHandles::BindingAt(std::int32_t AIndex) const {
  return static_cast<TNetSocketHandle*>(Items(AIndex));
}
