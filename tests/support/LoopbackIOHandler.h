#ifndef TESTS_SUPPORT_LOOPBACKIOHANDLER_H
#define TESTS_SUPPORT_LOOPBACKIOHANDLER_H

#include <cstdint>
#include <memory>
#include <string>

#include "net/connection/NetIOHandler.h"
#include "net/connection/NetTCPConnection.h"
#include "net/sockets/NetSocketHandle.h"

class TLoopbackPeer;

// A small socket transport for tests: one TNetSocketHandle that connects to a loopback
// address. It behaves as the connection expects of a socket transport (receive and send
// without a socket raise ENetClosedSocket; a readiness wait on a closed handle raises
// ENetConnClosedGracefully; CloseHandler from another thread ends a blocked read).
class TLoopbackIOHandler : public TNetIOHandler {
 public:
  explicit TLoopbackIOHandler(TComponent* AOwner = nullptr);
  ~TLoopbackIOHandler() override;

  void CloseHandler() override;
  // Connects to Host:Port (Host must be a dotted address); the other arguments are ignored.
  void ConnectTo(const std::string& Host, std::int32_t Port, const std::string& BoundIP,
                 std::int32_t BoundPort, std::int32_t BoundPortLow, std::int32_t BoundPortHigh,
                 std::int32_t Timeout) override;
  bool HandlerConnected() override;
  void OpenHandler() override;
  bool ReadableWithin(std::int32_t Timeout) override;
  std::int32_t ReceiveInto(void* Buffer, std::int32_t Length) override;
  std::int32_t SendFrom(const void* Buffer, std::int32_t Length) override;
  TNetSocketHandle* SocketBinding() override { return FBinding.get(); }

  TNetSocketHandle* Binding() const { return FBinding.get(); }

 private:
  std::unique_ptr<TNetSocketHandle> FBinding;
};

// A connection that owns a TLoopbackIOHandler connected to APeer, with ReadTimeout set to
// AReadTimeoutMs so that a test that goes wrong fails instead of hanging.
std::unique_ptr<TNetTCPConnection> ConnectedClient(const TLoopbackPeer& APeer,
                                                   std::int32_t AReadTimeoutMs = 5000);

#endif  // TESTS_SUPPORT_LOOPBACKIOHANDLER_H
