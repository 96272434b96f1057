#ifndef NET_TCPSERVER_NETSERVERIOHANDLERSOCKET_H
#define NET_TCPSERVER_NETSERVERIOHANDLERSOCKET_H

#include <memory>

#include "net/tcpserver/NetServerIOHandler.h"

// Accepts plain TCP connections; each gets a socket I/O handler of its own.
class TNetServerIOHandlerSocket : public TNetServerIOHandler {
 public:
  explicit TNetServerIOHandlerSocket(TComponent* AOwner = nullptr) : TNetServerIOHandler(AOwner) {}

  // With AThread, waits in slices of 100 ms, giving up (none) as soon as AThread is halted;
  // then accepts. An accept interrupted by a signal is made again unless AThread was halted
  // meanwhile; an accept on a listening socket closed under it returns none.
  std::unique_ptr<TNetIOHandler> AcceptConnection(TNetSocketDescriptor AListeningSocket,
                                                  TNetThread* AThread) override;
};

#endif  // NET_TCPSERVER_NETSERVERIOHANDLERSOCKET_H
