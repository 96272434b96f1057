#ifndef NET_SOCKETS_NETBASECOMPONENT_H
#define NET_SOCKETS_NETBASECOMPONENT_H

#include <functional>

#include "platform/Component.h"

// The root of every network component: a platform component (owner, name, removal
// notifications) and nothing more. Sockets are the business of TNetComponent below it.
class TNetBaseComponent : public TComponent {
 public:
  explicit TNetBaseComponent(TComponent* AOwner = nullptr) : TComponent(AOwner) {}
};

// A plain event with its sender; fired on the thread that performs the operation.
using TNetNotifyEvent = std::function<void(TNetBaseComponent* Sender)>;

#endif  // NET_SOCKETS_NETBASECOMPONENT_H
