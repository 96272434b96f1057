/*
 * Lets a connection talk over one real socket by passing its transport calls on to a
 * TNetSocketHandle. OpenHandler makes or clears that object, ConnectTo gives it a socket and
 * connects it, and sends and receives are refused until both have happened. ConnectedClient runs
 * these steps in order and hands the result to a connection.
 */
#include "tests/support/LoopbackIOHandler.h"

#include "net/connection/NetConnectionException.h"
#include "tests/support/LoopbackPeer.h"

TLoopbackIOHandler::TLoopbackIOHandler(TComponent* AOwner) : TNetIOHandler(AOwner) {}

TLoopbackIOHandler::~TLoopbackIOHandler() {
  CloseHandler();
}

// Closes the descriptor but keeps the FBinding object, so a thread still waiting in it, or a
// pointer taken from SocketBinding, does not lose it.
void TLoopbackIOHandler::CloseHandler() {
  if (FBinding != nullptr) {
    FBinding->CloseDescriptor();
  }
}

void TLoopbackIOHandler::OpenHandler() {
  if (FBinding != nullptr) {
    FBinding->ClearState(true);
  } else {
    FBinding = std::make_unique<TNetSocketHandle>();
  }
}

void TLoopbackIOHandler::ConnectTo(const std::string& Host, std::int32_t Port,
                                   const std::string& /*BoundIP*/, std::int32_t /*BoundPort*/,
                                   std::int32_t /*BoundPortLow*/, std::int32_t /*BoundPortHigh*/,
                                   std::int32_t /*Timeout*/) {
  if (FBinding == nullptr) {
    OpenHandler();
  }
  FBinding->AllocateHandle();
  FBinding->SetRemote(Host, Port);
  SharedStack->CheckSocketResult(FBinding->ConnectToPeer(NetAddressFamilyIPv4));
}

bool TLoopbackIOHandler::HandlerConnected() {
  return FBinding != nullptr && FBinding->IsAllocated();
}

// Tests only for a missing object, not for a closed one as ReceiveInto does; a closed handle is
// left to WaitReadable.
bool TLoopbackIOHandler::ReadableWithin(std::int32_t Timeout) {
  if (FBinding == nullptr) {
    throw ENetConnClosedGracefully();
  }
  return FBinding->WaitReadable(Timeout);
}

std::int32_t TLoopbackIOHandler::ReceiveInto(void* Buffer, std::int32_t Length) {
  if (!HandlerConnected()) {
    throw ENetClosedSocket();
  }
  return FBinding->ReceiveBytes(Buffer, Length, 0);
}

std::int32_t TLoopbackIOHandler::SendFrom(const void* Buffer, std::int32_t Length) {
  if (!HandlerConnected()) {
    throw ENetClosedSocket();
  }
  return FBinding->SendBytes(Buffer, Length, 0);
}

std::unique_ptr<TNetTCPConnection> ConnectedClient(const TLoopbackPeer& APeer,
                                                   std::int32_t AReadTimeoutMs) {
  auto connection = std::make_unique<TNetTCPConnection>();
  connection->ReadTimeout = AReadTimeoutMs;
  auto handler = std::make_unique<TLoopbackIOHandler>();
  handler->OpenHandler();
  handler->ConnectTo("127.0.0.1", APeer.Port(), "", 0, 0, 0, -1);
  // Ownership moves only after the connect, so if ConnectTo throws, both local pointers clean up.
  connection->SetOwnedIOHandler(std::move(handler));
  return connection;
}
