#include "net/tcpserver/NetServerIOHandlerSocket.h"

#include "net/connection/NetIOHandlerSocket.h"
#include "net/sockets/NetSocketHandle.h"
#include "net/tcpserver/NetThread.h"

namespace {

// The longest single wait for a pending connection: the listener tests for its stop request
// at least this often.
constexpr std::int32_t kAcceptWaitMs = 100;
// The most connections a listener accepts after one wait before it waits again (a wait
// that finds more pending returns at once).
constexpr std::int32_t kAcceptsPerWake = 64;

// The accepts of the calling listener since its last wait.
thread_local std::int32_t tAcceptsSinceWait = 0;

// Waits in slices until AListening has a connection pending (or is closed); false when
// AThread is halted first.
bool WaitForPending(TNetSocketHandle& ABinding, TNetSocketHandle& AListening, TNetThread& AThread) {
  tAcceptsSinceWait = 0;
  do {
    if (AThread.IsHalted()) {
      return false;
    }
  } while (!ABinding.WaitSocketReadable(AListening, kAcceptWaitMs));
  return true;
}

}  // namespace

std::unique_ptr<TNetIOHandler> TNetServerIOHandlerSocket::AcceptConnection(
    TNetSocketHandle* AListening, TNetThread* AThread) {
  if (AListening == nullptr) {
    return nullptr;
  }
  auto handler = std::make_unique<TNetIOHandlerSocket>();
  handler->OpenHandler();
  TNetSocketHandle* binding = handler->SocketBinding();
  if (AThread != nullptr && !AListening->NonBlocking()) {
    // A listener accepts first and waits only when nothing is pending: every connection
    // that is waiting is taken without a wait of its own. A listener closed meanwhile
    // refuses the switch; the accept below then reports it.
    try {
      AListening->SetNonBlocking(true);
    } catch (const ENetSocketError&) {
      if (!WaitForPending(*binding, *AListening, *AThread)) {
        return nullptr;
      }
    }
  }
  for (;;) {
    if (AThread != nullptr) {
      if (AThread->IsHalted()) {
        return nullptr;
      }
      if (tAcceptsSinceWait >= kAcceptsPerWake &&
          !WaitForPending(*binding, *AListening, *AThread)) {
        return nullptr;
      }
    }
    if (binding->AcceptFrom(*AListening)) {
      ++tAcceptsSinceWait;
      return handler;
    }
    const std::int32_t error = TNetStack::RecentError();
    if (error == WSAEWOULDBLOCK) {
      // Nothing pending on a listener made non-blocking: wait for the next connection
      // (without a listener thread, as long as it takes).
      if (AThread == nullptr) {
        binding->WaitSocketReadable(*AListening, NetWaitForever);
      } else if (!WaitForPending(*binding, *AListening, *AThread)) {
        return nullptr;
      }
      continue;
    }
    // A signal that interrupts the accept must not end the listener: only a stop request
    // or a listening socket closed under the call does.
    if (error != WSAEINTR || (AThread != nullptr && AThread->IsHalted())) {
      return nullptr;
    }
  }
}
