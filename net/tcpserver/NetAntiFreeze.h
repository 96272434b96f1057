#ifndef NET_TCPSERVER_NETANTIFREEZE_H
#define NET_TCPSERVER_NETANTIFREEZE_H

#include "net/sockets/NetAntiFreezeBase.h"

// The anti-freeze over the platform's application object (platform/Application.h). With no
// application registered, a step pumps nothing.
class TNetAntiFreeze : public TNetAntiFreezeBase {
 public:
  explicit TNetAntiFreeze(TComponent* AOwner = nullptr) : TNetAntiFreezeBase(AOwner) {}

  // With ApplicationHasPriority every waiting message is processed; otherwise one message
  // is handled when at least one is waiting. Main thread only.
  void PumpMessages() override;
};

#endif  // NET_TCPSERVER_NETANTIFREEZE_H
