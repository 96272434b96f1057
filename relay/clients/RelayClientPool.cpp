#include "relay/clients/RelayClientPool.h"

#include <utility>

// ---------------------------------------------------------------------------------------
// TRelayClientLease

TRelayClientLease::TRelayClientLease(TRelayClientLease&& AOther) noexcept
    : FPool(std::exchange(AOther.FPool, nullptr)),
      FIndex(std::exchange(AOther.FIndex, -1)),
      FClient(std::exchange(AOther.FClient, nullptr)),
      FRound(AOther.FRound) {}

TRelayClientLease& TRelayClientLease::operator=(TRelayClientLease&& AOther) noexcept {
  if (this != &AOther) {
    Release();
    FPool = std::exchange(AOther.FPool, nullptr);
    FIndex = std::exchange(AOther.FIndex, -1);
    FClient = std::exchange(AOther.FClient, nullptr);
    FRound = AOther.FRound;
  }
  return *this;
}

void TRelayClientLease::Release() {
  if (TRelayClientPool* pool = std::exchange(FPool, nullptr)) {
    pool->Give(FIndex, FRound);
    FClient = nullptr;
    FIndex = -1;
  }
}

// ---------------------------------------------------------------------------------------
// TRelayClientPool

void TRelayClientPool::SetClients(std::vector<TRelayClient*> AClients) {
  {
    std::scoped_lock lock(FLock);
    FClients = std::move(AClients);
    FTaken.assign(FClients.size(), false);
    FDisconnectDue.assign(FClients.size(), false);
    ++FRound;
  }
  FReleased.notify_all();
}

TRelayClientLease TRelayClientPool::TakeFree() {
  for (std::size_t i = 0; i < FClients.size(); ++i) {
    if (!FTaken[i]) {
      FTaken[i] = true;
      return TRelayClientLease(this, static_cast<std::int32_t>(i), FClients[i], FRound);
    }
  }
  return {};
}

TRelayClientLease TRelayClientPool::Take(std::chrono::milliseconds ALimit) {
  const auto deadline = std::chrono::steady_clock::now() + ALimit;
  std::unique_lock lock(FLock);
  for (;;) {
    if (TRelayClientLease lease = TakeFree()) {
      return lease;
    }
    if (FReleased.wait_until(lock, deadline) == std::cv_status::timeout) {
      return TakeFree();
    }
  }
}

void TRelayClientPool::Give(std::int32_t AIndex, std::uint64_t ARound) {
  const auto index = static_cast<std::size_t>(AIndex);
  TRelayClient* disconnect = nullptr;
  {
    std::scoped_lock lock(FLock);
    // A lease of an earlier round was freed with its round already.
    if (ARound != FRound || AIndex < 0 || index >= FTaken.size()) {
      return;
    }
    if (FDisconnectDue[index]) {
      FDisconnectDue[index] = false;
      disconnect = FClients[index];
    }
  }
  // Still taken while its connection closes: nobody else uses it meanwhile.
  if (disconnect != nullptr) {
    disconnect->Disconnect();
  }
  {
    std::scoped_lock lock(FLock);
    if (ARound != FRound) {
      return;
    }
    FTaken[index] = false;
  }
  FReleased.notify_one();
}

void TRelayClientPool::DisconnectAll() {
  std::vector<std::size_t> free;
  std::uint64_t round = 0;
  {
    std::scoped_lock lock(FLock);
    round = FRound;
    for (std::size_t i = 0; i < FClients.size(); ++i) {
      if (FTaken[i]) {
        FDisconnectDue[i] = true;
      } else {
        FTaken[i] = true;
        free.push_back(i);
      }
    }
  }
  for (const std::size_t i : free) {
    FClients[i]->Disconnect();
  }
  {
    std::scoped_lock lock(FLock);
    if (round == FRound) {
      for (const std::size_t i : free) {
        FTaken[i] = false;
      }
    }
  }
  FReleased.notify_all();
}

void TRelayClientPool::ReleaseAll() {
  {
    std::scoped_lock lock(FLock);
    FTaken.assign(FClients.size(), false);
    FDisconnectDue.assign(FClients.size(), false);
    ++FRound;
  }
  FReleased.notify_all();
}

std::int32_t TRelayClientPool::Count() const {
  std::scoped_lock lock(FLock);
  return static_cast<std::int32_t>(FClients.size());
}

std::int32_t TRelayClientPool::FreeCount() const {
  std::scoped_lock lock(FLock);
  std::int32_t free = 0;
  for (const bool taken : FTaken) {
    free += taken ? 0 : 1;
  }
  return free;
}
