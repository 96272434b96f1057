#ifndef NET_CONNECTION_NETINTERCEPT_H
#define NET_CONNECTION_NETINTERCEPT_H

#include <functional>

#include "net/sockets/NetBaseComponent.h"
#include "platform/Classes.h"

class TNetComponent;
class TNetConnectionIntercept;

using TNetInterceptNotifyEvent = std::function<void(TNetConnectionIntercept* ASender)>;
// AStream holds one chunk, positioned at 0; the handler may change its content and size.
using TNetInterceptStreamEvent =
    std::function<void(TNetConnectionIntercept* ASender, TStream& AStream)>;

// A filter that sees every chunk a connection receives or sends. Intercepts chain through
// NextIntercept: outgoing data passes this intercept before the next one, received data
// passes the next one before this one (so a chain undoes on receipt what it did on sending).
//
// An intercept serves the thread that uses its connection; its events run on that thread.
class TNetConnectionIntercept : public TNetBaseComponent {
 public:
  explicit TNetConnectionIntercept(TComponent* AOwner = nullptr) : TNetBaseComponent(AOwner) {}

  // The connection this intercept is attached to, or nullptr. Not owned.
  TNetComponent* AttachedConnection() const { return FConnection; }

  // The next filter of the chain, or nullptr. Not owned; its destruction clears it.
  TNetConnectionIntercept* NextIntercept() const { return FNextIntercept; }
  void SetNextIntercept(TNetConnectionIntercept* AValue);

  bool IsClientSide = true;

  TNetInterceptNotifyEvent OnConnect;
  TNetInterceptNotifyEvent OnDisconnect;
  TNetInterceptStreamEvent OnReceive;
  TNetInterceptStreamEvent OnSend;

  // Pass the call on to NextIntercept, when there is one.
  virtual void ForwardConnect(TNetComponent* AConnection);
  virtual void ForwardDisconnect();
  virtual void ForwardReceive(TStream& AStream);
  virtual void ForwardSend(TStream& AStream);

  // Remembers AConnection, fires OnConnect, then attaches the rest of the chain.
  virtual void AttachConnection(TNetComponent* AConnection);
  // Detaches the rest of the chain first, fires OnDisconnect, then forgets the connection.
  virtual void DetachConnection();
  // The rest of the chain first, then OnReceive; AStream ends positioned at 0.
  virtual void FilterReceived(TStream& AStream);
  // OnSend first, then the rest of the chain; AStream is rewound after OnSend.
  virtual void FilterOutgoing(TStream& AStream);

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;

 private:
  TNetComponent* FConnection = nullptr;
  TNetConnectionIntercept* FNextIntercept = nullptr;
};

// Hands each connection that a server accepts its own connection intercept.
class TNetServerIntercept : public TNetBaseComponent {
 public:
  explicit TNetServerIntercept(TComponent* AOwner = nullptr) : TNetBaseComponent(AOwner) {}

  // Prepares the intercept for use; the server does not call it.
  virtual void Init() = 0;
  // The intercept to attach to AConnection, a newly accepted server connection.
  virtual TNetConnectionIntercept* InterceptFor(TNetComponent* AConnection) = 0;
};

#endif  // NET_CONNECTION_NETINTERCEPT_H
