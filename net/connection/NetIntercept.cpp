/*
 * Passes connection events and data through a chain of filters by recursion: each forwarding call
 * enters the next filter, which runs its own event and forwards again. Attaching and sending run
 * from this filter outwards, detaching and receiving from the far end back. With A linked to B, a
 * sent chunk meets A then B, a received one B then A.
 */
#include "net/connection/NetIntercept.h"

void TNetConnectionIntercept::SetNextIntercept(TNetConnectionIntercept* AValue) {
  if (FNextIntercept == AValue) {
    return;
  }
  if (FNextIntercept != nullptr) {
    FNextIntercept->RemoveFreeNotification(this);
  }
  FNextIntercept = AValue;
  if (AValue != nullptr) {
    AValue->FreeNotification(this);
  }
}

void TNetConnectionIntercept::Notification(TComponent* AComponent, TOperation AOperation) {
  TNetBaseComponent::Notification(AComponent, AOperation);
  // The removed filter is being destroyed, so a kept pointer would make the next forward call
  // reach a dead object.
  if (AOperation == TOperation::opRemove && AComponent == FNextIntercept) {
    FNextIntercept = nullptr;
  }
}

void TNetConnectionIntercept::ForwardConnect(TNetComponent* AConnection) {
  if (FNextIntercept != nullptr) {
    FNextIntercept->AttachConnection(AConnection);
  }
}

void TNetConnectionIntercept::ForwardDisconnect() {
  if (FNextIntercept != nullptr) {
    FNextIntercept->DetachConnection();
  }
}

void TNetConnectionIntercept::ForwardReceive(TStream& AStream) {
  if (FNextIntercept != nullptr) {
    FNextIntercept->FilterReceived(AStream);
  }
}

void TNetConnectionIntercept::ForwardSend(TStream& AStream) {
  if (FNextIntercept != nullptr) {
    FNextIntercept->FilterOutgoing(AStream);
  }
}

void TNetConnectionIntercept::AttachConnection(TNetComponent* AConnection) {
  FConnection = AConnection;
  if (OnConnect) {
    OnConnect(this);
  }
  ForwardConnect(AConnection);
}

void TNetConnectionIntercept::DetachConnection() {
  ForwardDisconnect();
  if (OnDisconnect) {
    OnDisconnect(this);
  }
  // Cleared last so that an OnDisconnect handler can still read AttachedConnection.
  FConnection = nullptr;
}

void TNetConnectionIntercept::FilterReceived(TStream& AStream) {
  ForwardReceive(AStream);
  if (OnReceive) {
    OnReceive(this, AStream);
    AStream.SetPosition(0);
  }
}

void TNetConnectionIntercept::FilterOutgoing(TStream& AStream) {
  if (OnSend) {
    OnSend(this, AStream);
    // The handler may leave the position anywhere, and the next filter has to start at the first
    // byte.
    AStream.SetPosition(0);
  }
  ForwardSend(AStream);
}
