#include "net/sockets/NetSocketHandle.h"

#include <typeinfo>

#include "net/tcpserver/NetAntiFreezeBase.h"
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
}

void TNetSocketHandle::AllocateHandle(std::int32_t ASocketType, std::int32_t AProtocol) {
  CloseDescriptor();
  FDescriptor = SharedStack->NewSocketHandle(ASocketType, AProtocol);
  FIsAllocated = true;
}

void TNetSocketHandle::CloseDescriptor() {
  // The flag goes first, so that a thread testing it never sees an open handle whose socket
  // is gone; only the caller that turned it off closes the socket.
  if (!FIsAllocated.exchange(false)) {
    return;
  }
  const TNetSocketDescriptor socket = FDescriptor.load();
  // A plain close leaves a thread blocked on the socket asleep here; shutting both
  // directions down first wakes it (its wait reports ready, its receive returns 0).
  SharedStack->ShutdownSocket(socket, NetShutdownBoth);
  SharedStack->CloseSocketHandle(socket);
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
  const std::int32_t result = SharedStack->BindSocket(Descriptor(), NetAddressFamilyIPv4, IP, Port);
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
  SharedStack->CheckSocketResult(SharedStack->ListenSocket(Descriptor(), AQueueLength));
}

bool TNetSocketHandle::AcceptFrom(TNetSocketDescriptor AListeningSocket) {
  ClearState(true);
  const TNetSocketDescriptor result = SharedStack->AcceptSocket(AListeningSocket, IP, Port);
  // A listening socket closed under the call: an interrupted accept or a non-socket, and
  // on this platform also a bad descriptor (closed) or an invalid argument (shut down,
  // no longer listening).
  if (SharedStack->CheckSocketResult(result, {WSAEINTR, WSAENOTSOCK, WSAEBADF, WSAEINVAL})) {
    return false;
  }
  FDescriptor = result;
  FIsAllocated = true;
  RefreshLocal();
  RefreshRemote();
  return true;
}

void TNetSocketHandle::SetRemote(const std::string& AIP, std::int32_t APort) {
  RemoteIP = AIP;
  RemotePort = APort;
}

std::int32_t TNetSocketHandle::ConnectToPeer(std::int32_t AFamily) {
  const std::int32_t result =
      SharedStack->ConnectSocket(Descriptor(), AFamily, RemoteIP, RemotePort);
  if (result != NetSocketError) {
    RefreshLocal();
    RefreshRemote();
  }
  return result;
}

std::int32_t TNetSocketHandle::ReceiveBytes(void* ABuffer, std::int32_t ALength,
                                            std::int32_t AFlags) {
  return SharedStack->ReceiveData(Descriptor(), ABuffer, ALength, AFlags);
}

std::int32_t TNetSocketHandle::SendBytes(const void* ABuffer, std::int32_t ALength,
                                         std::int32_t AFlags) {
  return SharedStack->SendData(Descriptor(), ABuffer, ALength, AFlags);
}

std::int32_t TNetSocketHandle::ReceiveFrom(void* ABuffer, std::int32_t ALength, std::int32_t AFlags,
                                           std::string& VIP, std::int32_t& VPort) {
  return SharedStack->ReceiveDatagram(Descriptor(), ABuffer, ALength, AFlags, VIP, VPort);
}

void TNetSocketHandle::SetOption(std::int32_t ALevel, std::int32_t AOption, const void* AValue,
                                 std::int32_t AValueLength) {
  SharedStack->CheckSocketResult(
      SharedStack->SetSocketOption(Descriptor(), ALevel, AOption, AValue, AValueLength));
}

bool TNetSocketHandle::WaitSlice(TNetSocketDescriptor ASocket, std::int32_t AWaitTime) {
  TNetSocketDescriptorList readList{ASocket};
  // Anything but exactly one ready socket, a failed wait included, is "not ready".
  const bool ready = SharedStack->SelectSockets(&readList, nullptr, AWaitTime, nullptr) == 1;
  TNetAntiFreezeBase::AntiFreezeStep(!ready, false);
  return ready;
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
    return WaitSlice(Descriptor(), ATimeOut);
  }
  if (ATimeOut == NetWaitForever) {
    // Ends only when data or the end of the stream arrives, or the handle is closed.
    for (;;) {
      RaiseIfClosed();
      if (WaitSlice(Descriptor(), idle)) {
        return true;
      }
    }
  }
  if (ATimeOut > idle) {
    // The remainder first (0 < r <= idle), then k full slices.
    const std::int32_t k = (ATimeOut - 1) / idle;
    const std::int32_t r = ATimeOut - k * idle;
    if (WaitSlice(Descriptor(), r)) {
      return true;
    }
    for (std::int32_t i = 0; i < k; ++i) {
      if (WaitSlice(Descriptor(), idle)) {
        return true;
      }
    }
    return false;
  }
  return WaitSlice(Descriptor(), ATimeOut);
}

bool TNetSocketHandle::WaitSocketReadable(TNetSocketDescriptor ASocket, std::int32_t ATimeOut) {
  return WaitSlice(ASocket, ATimeOut);
}

void TNetSocketHandle::RefreshLocal() {
  std::int32_t family = 0;
  SharedStack->LocalAddressOf(Descriptor(), family, IP, Port);
}

void TNetSocketHandle::RefreshRemote() {
  std::int32_t family = 0;
  SharedStack->PeerAddressOf(Descriptor(), family, RemoteIP, RemotePort);
}

void TNetSocketHandle::ClearState(bool AResetLocal) {
  FIsAllocated = false;
  FDescriptor = NetInvalidSocket;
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
