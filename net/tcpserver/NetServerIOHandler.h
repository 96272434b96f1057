#ifndef NET_TCPSERVER_NETSERVERIOHANDLER_H
#define NET_TCPSERVER_NETSERVERIOHANDLER_H

#include <memory>

#include "net/connection/NetComponent.h"
#include "net/connection/NetIOHandler.h"
#include "net/sockets/NetStack.h"

class TNetThread;

// Accepts the connections of a listening socket for the TCP server and gives each the I/O
// handler (transport) that serves it.
//
// Thread rule: PrepareHandler runs on the thread that activates the server; AcceptConnection
// runs on the listener threads (one per listening socket) at the same time.
class TNetServerIOHandler : public TNetComponent {
 public:
  explicit TNetServerIOHandler(TComponent* AOwner = nullptr) : TNetComponent(AOwner) {}

  // Runs at every activation of the server; nothing here.
  virtual void PrepareHandler() {}
  // Waits for and accepts the next connection of AListeningSocket; returns its transport, or
  // none when there is nothing to accept (here always none). AThread is the listener that
  // asks (its stop request ends the wait), or none.
  virtual std::unique_ptr<TNetIOHandler> AcceptConnection(TNetSocketDescriptor AListeningSocket,
                                                          TNetThread* AThread) {
    (void)AListeningSocket;
    (void)AThread;
    return nullptr;
  }
};

#endif  // NET_TCPSERVER_NETSERVERIOHANDLER_H
