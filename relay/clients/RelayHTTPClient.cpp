#include "relay/clients/RelayHTTPClient.h"

#include <chrono>

#include "util/NetException.h"

template <class TFetch>
auto TRelayHTTPClient::Gated(TFetch&& AFetch) -> decltype(AFetch()) {
  {
    std::scoped_lock lock(FLock);
    if (!FOpen) {
      throw ENetConnClosedGracefully();
    }
    ++FInProgress;
  }
  struct TLeave {
    TRelayHTTPClient* Self;
    ~TLeave() {
      {
        std::scoped_lock lock(Self->FLock);
        --Self->FInProgress;
      }
      Self->FIdle.notify_all();
    }
  } leave{this};
  return AFetch();
}

void TRelayHTTPClient::RequestToSink(TNetHTTPMethod AMethod, const std::string& AURL,
                                     TStream* ASource, TNetHTTPBodySink& ASink) {
  Gated([&] { FClient->RequestToSink(AMethod, AURL, ASource, ASink); });
}

void TRelayHTTPClient::Disconnect() {
  FClient->CloseConnection();
}

void TRelayHTTPClient::Close() {
  std::scoped_lock lock(FLock);
  FOpen = false;
}

void TRelayHTTPClient::Open() {
  std::scoped_lock lock(FLock);
  FOpen = true;
}

int TRelayHTTPClient::FetchesInProgress() const {
  std::scoped_lock lock(FLock);
  return FInProgress;
}

void TRelayHTTPClient::CloseAndInterrupt() {
  std::unique_lock lock(FLock);
  FOpen = false;
  // A fetch that passed the gate may not have started its request in the client yet, and
  // then an interrupt finds nothing to drop: interrupt again until it has left.
  while (FInProgress > 0) {
    lock.unlock();
    FClient->Interrupt();
    lock.lock();
    FIdle.wait_for(lock, std::chrono::milliseconds(10), [this] { return FInProgress == 0; });
  }
}
