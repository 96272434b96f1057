#include "relay/clients/RelayClientPool.h"

#include <algorithm>
#include <optional>
#include <utility>

// ---------------------------------------------------------------------------------------
// TRelayClientLease

TRelayClientLease::TRelayClientLease(TRelayClientLease&& AOther) noexcept
    : FPool(std::exchange(AOther.FPool, nullptr)),
      FIndex(std::exchange(AOther.FIndex, -1)),
      FClient(std::exchange(AOther.FClient, nullptr)),
      FRound(AOther.FRound),
      FWaitsForTarget(AOther.FWaitsForTarget) {}

TRelayClientLease& TRelayClientLease::operator=(TRelayClientLease&& AOther) noexcept {
  if (this != &AOther) {
    Release();
    FPool = std::exchange(AOther.FPool, nullptr);
    FIndex = std::exchange(AOther.FIndex, -1);
    FClient = std::exchange(AOther.FClient, nullptr);
    FRound = AOther.FRound;
    FWaitsForTarget = AOther.FWaitsForTarget;
  }
  return *this;
}

void TRelayClientLease::Release() {
  if (TRelayClientPool* pool = std::exchange(FPool, nullptr)) {
    pool->Give(FIndex, FRound, FWaitsForTarget);
    FClient = nullptr;
    FIndex = -1;
  }
}

void TRelayClientLease::AnswerArrived() {
  if (FPool != nullptr && FWaitsForTarget) {
    FWaitsForTarget = false;
    FPool->Answered(FRound);
  }
}

// ---------------------------------------------------------------------------------------
// TRelayClientPool

void TRelayClientPool::SetClients(std::vector<TRelayClient*> AClients) {
  {
    std::scoped_lock lock(FLock);
    FClients = std::move(AClients);
    FKept = FClients.size();
    FTaken.assign(FClients.size(), false);
    FDisconnectDue.assign(FClients.size(), false);
    FClosedIdle.assign(FClients.size(), false);
    FFreeSince.assign(FClients.size(), std::chrono::steady_clock::time_point{});
    FWaiting = 0;
    ++FRound;
  }
  FReleased.notify_all();
}

void TRelayClientPool::SetOnDemand(TClientMaker AMaker, std::int32_t ACap) {
  std::scoped_lock lock(FLock);
  FMaker = std::move(AMaker);
  FCap = ACap > 0 ? static_cast<std::size_t>(ACap) : 0;
}

TRelayClientLease TRelayClientPool::TakeFree() {
  // A client that keeps its connection first: the request goes out at once on it.
  // Of those, the one given back last: the others age, and beyond the clients set they
  // close in time (CloseIdleSurplus).
  std::size_t found = FClients.size();
  bool foundConnected = false;
  for (std::size_t i = 0; i < FClients.size(); ++i) {
    if (FTaken[i]) {
      continue;
    }
    const bool connected = !FClosedIdle[i];
    if (found == FClients.size() || (connected && !foundConnected) ||
        (connected == foundConnected && FFreeSince[i] > FFreeSince[found])) {
      found = i;
      foundConnected = connected;
    }
  }
  if (found == FClients.size()) {
    return {};
  }
  FTaken[found] = true;
  FClosedIdle[found] = false;
  ++FWaiting;
  return TRelayClientLease(this, static_cast<std::int32_t>(found), FClients[found], FRound);
}

TRelayClientLease TRelayClientPool::TakeMade(std::unique_lock<std::mutex>& ALock) {
  if (!FMaker || FClients.size() + FMaking >= FCap) {
    return {};
  }
  // Made outside the lock: the other requests take and give back meanwhile. The request
  // counts among those that wait for the target while it makes its client.
  ++FMaking;
  ++FWaiting;
  const TClientMaker maker = FMaker;
  const std::uint64_t round = FRound;
  const std::uint64_t disconnects = FDisconnects;
  ALock.unlock();
  TRelayClient* made = nullptr;
  try {
    made = maker();
  } catch (...) {
    // As at the cap: the request waits for a client given back.
    made = nullptr;
  }
  ALock.lock();
  --FMaking;
  if (made == nullptr || round != FRound) {
    // Made for clients that were replaced meanwhile: its maker keeps it, unused.
    if (round == FRound) {
      --FWaiting;
    }
    return {};
  }
  FClients.push_back(made);
  FTaken.push_back(true);
  FDisconnectDue.push_back(false);
  FClosedIdle.push_back(false);
  FFreeSince.push_back(std::chrono::steady_clock::now());
  TRelayClientLease lease(this, static_cast<std::int32_t>(FClients.size() - 1), made, FRound);
  if (disconnects != FDisconnects) {
    // Made from settings that a DisconnectAll has since made old (a new identity's login):
    // closed before its first use, as the other clients are.
    ALock.unlock();
    made->Disconnect();
    ALock.lock();
  }
  return lease;
}

bool TRelayClientPool::MayMake() const {
  return FMaker && FClients.size() + FMaking < FCap;
}

TRelayClientLease TRelayClientPool::Take(std::chrono::milliseconds ALimit) {
  const auto deadline = std::chrono::steady_clock::now() + ALimit;
  // When a client may be made: a client that is about to be given back (its answer is in,
  // the rest of a short body on its way) serves the request over its kept connection.
  std::optional<std::chrono::steady_clock::time_point> makeFrom;
  std::unique_lock lock(FLock);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    auto wakeAt = deadline;
    if (FWaiting < FKept) {
      if (TRelayClientLease lease = TakeFree()) {
        return lease;
      }
      if (MayMake()) {
        if (!makeFrom) {
          makeFrom = std::min(now + MakeDelay, deadline);
        }
        if (now >= *makeFrom) {
          if (TRelayClientLease lease = TakeMade(lock)) {
            return lease;
          }
          // Another request may have given one back while this one made none.
          if (FWaiting < FKept) {
            if (TRelayClientLease lease = TakeFree()) {
              return lease;
            }
          }
        } else {
          wakeAt = *makeFrom;
        }
      }
    }
    if (now >= deadline) {
      return {};
    }
    FReleased.wait_until(lock, wakeAt);
  }
}

void TRelayClientPool::Answered(std::uint64_t ARound) {
  {
    std::scoped_lock lock(FLock);
    if (ARound != FRound || FWaiting == 0) {
      return;
    }
    --FWaiting;
  }
  FReleased.notify_one();
}

void TRelayClientPool::Give(std::int32_t AIndex, std::uint64_t ARound, bool AWaitedForTarget) {
  const auto index = static_cast<std::size_t>(AIndex);
  TRelayClient* disconnect = nullptr;
  {
    std::scoped_lock lock(FLock);
    // A lease of an earlier round was freed with its round already.
    if (ARound != FRound || AIndex < 0 || index >= FTaken.size()) {
      return;
    }
    std::size_t free = 0;
    for (std::size_t i = 0; i < FTaken.size(); ++i) {
      free += FTaken[i] ? 0 : 1;
    }
    // Beyond the clients set, a free client keeps its connection only for SurplusIdle.
    const bool surplus = free >= FKept && SurplusIdle.count() == 0;
    if (FDisconnectDue[index] || surplus) {
      FDisconnectDue[index] = false;
      disconnect = FClients[index];
    }
    if (surplus) {
      FClosedIdle[index] = true;
    }
    FFreeSince[index] = std::chrono::steady_clock::now();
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
    if (AWaitedForTarget && FWaiting > 0) {
      --FWaiting;
    }
  }
  FReleased.notify_one();
  CloseIdleSurplus();
}

void TRelayClientPool::CloseIdleSurplus() {
  if (SurplusIdle.count() == 0) {
    return;
  }
  std::vector<std::size_t> closing;
  std::vector<TRelayClient*> clients;
  std::uint64_t round = 0;
  {
    std::scoped_lock lock(FLock);
    round = FRound;
    // The free clients that keep a connection, the most recently freed first; beyond the
    // first FKept of them, those free for SurplusIdle close.
    std::vector<std::size_t> connected;
    for (std::size_t i = 0; i < FClients.size(); ++i) {
      if (!FTaken[i] && !FClosedIdle[i]) {
        connected.push_back(i);
      }
    }
    if (connected.size() <= FKept) {
      return;
    }
    std::sort(connected.begin(), connected.end(),
              [this](std::size_t A, std::size_t B) { return FFreeSince[A] > FFreeSince[B]; });
    const auto stale = std::chrono::steady_clock::now() - SurplusIdle;
    for (std::size_t k = FKept; k < connected.size(); ++k) {
      const std::size_t i = connected[k];
      if (FFreeSince[i] <= stale) {
        // Taken while it closes: nobody uses it meanwhile.
        FTaken[i] = true;
        closing.push_back(i);
        clients.push_back(FClients[i]);
      }
    }
  }
  if (closing.empty()) {
    return;
  }
  for (TRelayClient* client : clients) {
    client->Disconnect();
  }
  {
    std::scoped_lock lock(FLock);
    if (round != FRound) {
      return;
    }
    for (const std::size_t i : closing) {
      FTaken[i] = false;
      FClosedIdle[i] = true;
    }
  }
  FReleased.notify_all();
}

void TRelayClientPool::DisconnectAll() {
  std::vector<std::size_t> free;
  std::vector<TRelayClient*> closing;
  std::uint64_t round = 0;
  {
    std::scoped_lock lock(FLock);
    round = FRound;
    ++FDisconnects;
    for (std::size_t i = 0; i < FClients.size(); ++i) {
      if (FTaken[i]) {
        FDisconnectDue[i] = true;
      } else {
        FTaken[i] = true;
        free.push_back(i);
        // A client made meanwhile may move FClients, never the client itself.
        closing.push_back(FClients[i]);
      }
    }
  }
  for (TRelayClient* client : closing) {
    client->Disconnect();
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
    FWaiting = 0;
    ++FRound;
  }
  FReleased.notify_all();
}

std::int32_t TRelayClientPool::Count() const {
  std::scoped_lock lock(FLock);
  return static_cast<std::int32_t>(FClients.size());
}

std::int32_t TRelayClientPool::Cap() const {
  std::scoped_lock lock(FLock);
  return static_cast<std::int32_t>(FMaker ? std::max(FCap, FKept) : FKept);
}

std::int32_t TRelayClientPool::KeptCount() const {
  std::scoped_lock lock(FLock);
  return static_cast<std::int32_t>(FKept);
}

std::int32_t TRelayClientPool::WaitingForTarget() const {
  std::scoped_lock lock(FLock);
  return static_cast<std::int32_t>(FWaiting);
}

std::int32_t TRelayClientPool::FreeCount() const {
  std::scoped_lock lock(FLock);
  std::int32_t free = 0;
  for (const bool taken : FTaken) {
    free += taken ? 0 : 1;
  }
  return free;
}
