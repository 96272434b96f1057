#include "net/tcpserver/NetServerIOHandlerSocket.h"

#include "net/connection/NetConnectionException.h"
#include "net/sockets/NetSocketHandle.h"
#include "net/tcpserver/NetThread.h"

namespace {

// The longest single wait for a pending connection: the listener tests for its stop request
// at least this often.
constexpr std::int32_t kAcceptWaitMs = 100;

// The transport of an accepted connection: its socket handle.
class TNetAcceptedSocketHandler : public TNetIOHandler {
 public:
  TNetAcceptedSocketHandler() : FBinding(std::make_unique<TNetSocketHandle>()) {}
  ~TNetAcceptedSocketHandler() override { TNetAcceptedSocketHandler::CloseHandler(); }

  TNetSocketHandle* SocketBinding() const { return FBinding.get(); }

  void CloseHandler() override { FBinding->CloseDescriptor(); }
  bool HandlerConnected() override { return FBinding->IsAllocated(); }
  void OpenHandler() override { FBinding->ClearState(true); }
  bool ReadableWithin(std::int32_t Timeout) override { return FBinding->WaitReadable(Timeout); }
  std::int32_t ReceiveInto(void* Buffer, std::int32_t Length) override {
    if (!HandlerConnected()) {
      throw ENetClosedSocket();
    }
    return FBinding->ReceiveBytes(Buffer, Length, 0);
  }
  std::int32_t SendFrom(const void* Buffer, std::int32_t Length) override {
    if (!HandlerConnected()) {
      throw ENetClosedSocket();
    }
    return FBinding->SendBytes(Buffer, Length, 0);
  }
  std::int32_t SocketDescriptor() override { return FBinding->Descriptor(); }

 private:
  std::unique_ptr<TNetSocketHandle> FBinding;
};

}  // namespace

std::unique_ptr<TNetIOHandler> TNetServerIOHandlerSocket::AcceptConnection(
    TNetSocketDescriptor AListeningSocket, TNetThread* AThread) {
  auto handler = std::make_unique<TNetAcceptedSocketHandler>();
  handler->OpenHandler();
  TNetSocketHandle* binding = handler->SocketBinding();
  for (;;) {
    if (AThread != nullptr) {
      do {
        if (AThread->IsHalted()) {
          return nullptr;
        }
      } while (!binding->WaitSocketReadable(AListeningSocket, kAcceptWaitMs));
    }
    if (binding->AcceptFrom(AListeningSocket)) {
      return handler;
    }
    // A signal that interrupts the accept must not end the listener: only a stop request
    // or a listening socket closed under the call does.
    if (TNetStack::RecentError() != WSAEINTR || (AThread != nullptr && AThread->IsHalted())) {
      return nullptr;
    }
  }
}
