#ifndef RELAY_CLIENTS_RELAYCLIENTPOOL_H
#define RELAY_CLIENTS_RELAYCLIENTPOOL_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "relay/clients/RelayClient.h"

class TRelayClientPool;

// The default number of relay clients, as many as a browser opens toward one host, and the
// bounds of the number.
inline constexpr std::int32_t kDefaultRelayClients = 6;
inline constexpr std::int32_t kMinRelayClients = 1;
inline constexpr std::int32_t kMaxRelayClients = 64;

// One client of a pool, taken by one request: the holder alone uses Client() until the
// lease is given back (Release, or the end of the lease). An empty lease (no client was
// free in time) converts to false. Move-only.
class TRelayClientLease {
 public:
  TRelayClientLease() = default;
  ~TRelayClientLease() { Release(); }
  TRelayClientLease(TRelayClientLease&& AOther) noexcept;
  TRelayClientLease& operator=(TRelayClientLease&& AOther) noexcept;
  TRelayClientLease(const TRelayClientLease&) = delete;
  TRelayClientLease& operator=(const TRelayClientLease&) = delete;

  explicit operator bool() const { return FPool != nullptr; }
  // The leased client; only while the lease holds one.
  TRelayClient& Client() const { return *FClient; }
  // Which client of the pool it is (0 for the first).
  std::int32_t Index() const { return FIndex; }
  // Gives the client back to the pool and wakes one request that waits for a client. The
  // lease is empty afterwards; releasing an empty lease does nothing.
  void Release();

 private:
  friend class TRelayClientPool;
  TRelayClientLease(TRelayClientPool* APool, std::int32_t AIndex, TRelayClient* AClient,
                    std::uint64_t ARound)
      : FPool(APool), FIndex(AIndex), FClient(AClient), FRound(ARound) {}

  TRelayClientPool* FPool = nullptr;  // nullptr: empty
  std::int32_t FIndex = -1;
  TRelayClient* FClient = nullptr;
  std::uint64_t FRound = 0;  // the pool's round when it was taken (see ReleaseAll)
};

// The relay's clients, each used by one request at a time: a request takes any free client at
// once, and only when every client is taken waits, up to its limit, for the first one that
// is given back. With one client it is the busy flag of the single client.
//
// Thread rule: Take, the release of a lease and the counts may be used by any number
// of threads at once. SetClients, on the controlling thread, only while no client is taken.
// The clients are not owned and must outlive the pool's use of them.
class TRelayClientPool {
 public:
  TRelayClientPool() = default;
  explicit TRelayClientPool(std::vector<TRelayClient*> AClients) {
    SetClients(std::move(AClients));
  }
  TRelayClientPool(const TRelayClientPool&) = delete;
  TRelayClientPool& operator=(const TRelayClientPool&) = delete;

  // Replaces the clients; every one of them is free. Wakes every waiting Take, which looks
  // again.
  void SetClients(std::vector<TRelayClient*> AClients);

  // A free client, waiting up to ALimit for one to be given back; an empty lease when none
  // was free for the whole wait. A client given back wakes one waiter at once.
  TRelayClientLease Take(std::chrono::milliseconds ALimit);

  // Frees every client, taken or not, and wakes the waiters; a lease taken before it no longer
  // frees anything when given back. Only for a client that nobody can be using any more (the
  // server has stopped and every request has ended), so that a take left behind never keeps
  // a client away.
  void ReleaseAll();

  // Closes every client's kept connection (TRelayClient::Disconnect): a free client at once
  // (taken meanwhile, so that no request uses it during the close), a taken one when its lease
  // gives it back, before anyone else can take it. Any thread.
  void DisconnectAll();

  std::int32_t Count() const;
  std::int32_t FreeCount() const;
  // Whether no client is taken.
  bool AllFree() const { return FreeCount() == Count(); }

 private:
  friend class TRelayClientLease;
  void Give(std::int32_t AIndex, std::uint64_t ARound);
  // Under FLock: takes the first free client, or returns an empty lease.
  TRelayClientLease TakeFree();

  mutable std::mutex FLock;
  std::condition_variable FReleased;
  std::vector<TRelayClient*> FClients;  // guarded by FLock; not owned
  std::vector<bool> FTaken;             // guarded by FLock
  std::vector<bool> FDisconnectDue;     // to be disconnected when given back; guarded by FLock
  std::uint64_t FRound = 0;             // guarded by FLock; counts the ReleaseAll calls
};

#endif  // RELAY_CLIENTS_RELAYCLIENTPOOL_H
