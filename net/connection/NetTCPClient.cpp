#include "net/connection/NetTCPClient.h"

#include <memory>

TNetTCPClient::TNetTCPClient(TComponent* AOwner) : TNetTCPConnection(AOwner) {}

TNetTCPClient::~TNetTCPClient() = default;

void TNetTCPClient::SetHost(const std::string& AValue) {
  FHost = AValue;
}

void TNetTCPClient::SetPort(std::int32_t AValue) {
  FPort = AValue;
}

void TNetTCPClient::NotifyConnected() {
  if (OnConnected) {
    OnConnected(this);
  }
}

void TNetTCPClient::OpenConnection(std::int32_t Timeout) {
  // 1. A transport of our own when none is set.
  if (IOHandler() == nullptr) {
    auto handler = std::make_unique<TNetIOHandlerSocket>();
    handler->OnStatus = OnStatus;
    SetOwnedIOHandler(std::move(handler));
  } else if (IOHandler()->HandlerConnected()) {
    throw ENetAlreadyConnected();
  }

  // 2. Any failure drops the socket before it leaves.
  try {
    TNetIOHandler* handler = IOHandler();
    if (TNetIOHandlerSocket* socket = SocketHandler()) {
      // A proxy that stops answering in the middle of its handshake holds us no longer than
      // a read would.
      socket->NegotiationTimeout = ReadTimeout;
    }
    OpenIOHandler();
    ResetInput();
    handler->ConnectTo(FHost, FPort, BoundIP, BoundPort, BoundPortLow, BoundPortHigh, Timeout);
    if (TNetConnectionIntercept* intercept = Intercept()) {
      intercept->AttachConnection(this);
    }
    ReportStatus(TNetStatus::hsConnected);
    NotifyConnected();
  } catch (...) {
    try {
      DropSocket();
    } catch (...) {
      // The connect's own failure is the one to report.
    }
    throw;
  }
}

std::string TNetTCPClient::ConnectAndReadAll() {
  OpenConnection(-1);
  std::string result;
  try {
    result = ReadAll();
  } catch (...) {
    CloseConnection();
    throw;
  }
  CloseConnection();
  return result;
}
