#include "net/tcpserver/NetServerIOHandlerSocket.h"

#include "net/connection/NetIOHandlerSocket.h"
#include "net/sockets/NetSocketHandle.h"
#include "net/tcpserver/NetThread.h"

namespace {

// The longest single wait for a pending connection: the listener tests for its stop request
// at least this often.
constexpr std::int32_t kAcceptWaitMs = 100;

}  // namespace

std::unique_ptr<TNetIOHandler> TNetServerIOHandlerSocket::AcceptConnection(
    TNetSocketDescriptor AListeningSocket, TNetThread* AThread) {
  auto handler = std::make_unique<TNetIOHandlerSocket>();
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
