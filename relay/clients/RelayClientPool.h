#ifndef RELAY_CLIENTS_RELAYCLIENTPOOL_H
#define RELAY_CLIENTS_RELAYCLIENTPOOL_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
  // The target has answered (the head of its final answer is in): the rest of the fetch no
  // longer counts among those that wait for the target, and one request waiting is woken.
  // Once; the client stays the holder's until Release.
  void AnswerArrived();

 private:
  friend class TRelayClientPool;
  TRelayClientLease(TRelayClientPool* APool, std::int32_t AIndex, TRelayClient* AClient,
                    std::uint64_t ARound)
      : FPool(APool), FIndex(AIndex), FClient(AClient), FRound(ARound) {}

  TRelayClientPool* FPool = nullptr;  // nullptr: empty
  std::int32_t FIndex = -1;
  TRelayClient* FClient = nullptr;
  std::uint64_t FRound = 0;     // the pool's round when it was taken (see ReleaseAll)
  bool FWaitsForTarget = true;  // counted among the fetches that wait for the target
};

// The relay's clients, each used by one request at a time. As many requests as the pool was
// set with clients (SetClients) may wait for the target's answer at once: while fewer do, a
// request takes any free client at once, and only when that many wait for the target does a
// request wait, up to its limit, for one of them to be answered or given back. A fetch whose
// answer has come (AnswerArrived) goes on at the browser's pace and no longer counts: a
// browser that reads slowly, or a stream that lasts, keeps no other request waiting. For such
// a request a client is made on demand (SetOnDemand) when none is free, up to the cap, where
// requests wait for a client given back. The clients of SetClients are the ones kept: when
// more clients are free than the pool was set with, one given back closes its connection to
// the target, so that an idle relay keeps no more connections than it was set with.
//
// Thread rule: Take, the lease's calls, DisconnectAll and the counts may be used by any
// number of threads at once. SetClients and SetOnDemand, on the controlling thread, only
// while no client is taken. The clients are not owned and must outlive the pool's use of
// them (those made on demand until the next SetClients).
class TRelayClientPool {
 public:
  TRelayClientPool() = default;
  explicit TRelayClientPool(std::vector<TRelayClient*> AClients) {
    SetClients(std::move(AClients));
  }
  TRelayClientPool(const TRelayClientPool&) = delete;
  TRelayClientPool& operator=(const TRelayClientPool&) = delete;

  // Makes a client for the pool, or returns nullptr (or raises) when it cannot. The client is
  // not owned by the pool; its maker keeps it alive.
  using TClientMaker = std::function<TRelayClient*()>;

  // Replaces the clients (and forgets those made on demand); every one of them is free.
  // Wakes every waiting Take, which looks again.
  void SetClients(std::vector<TRelayClient*> AClients);
  // Lets Take make a client with AMaker when none is free, up to ACap clients in all (never
  // fewer than SetClients gave); an empty AMaker makes none. The clients made stay in the
  // pool, free or taken, until the next SetClients.
  void SetOnDemand(TClientMaker AMaker, std::int32_t ACap);

  // How long a request that could have a client made waits first for one given back (a
  // fetch whose answer is in often gives its client back a moment later, and its kept
  // connection serves at once).
  static constexpr std::chrono::milliseconds MakeDelay{50};
  // How long a client beyond those set keeps its connection once free: under steady load the
  // clients made on demand go on reusing theirs (closing each at once would open a new
  // connection to the target for nearly every request); once free that long, it is closed
  // when a client is next given back or taken. 0: at once.
  std::chrono::milliseconds SurplusIdle{2000};

  // A free client, once fewer fetches than the clients set wait for the target; when none is
  // free, one made on demand below the cap (after MakeDelay without one given back). Otherwise
  // waits up to ALimit for a fetch to be answered or a client given back; an empty lease when none
  // came for the whole wait. Each answer and each client given back wakes one waiter at once. A
  // client that cannot be made counts as one at the cap: the request waits.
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

  // The clients in the pool, those made on demand included; the most there may be; how many
  // are free; how many the pool was set with (those kept, and the fetches that may wait for
  // the target at once); and how many fetches wait for the target now.
  std::int32_t Count() const;
  std::int32_t Cap() const;
  std::int32_t FreeCount() const;
  std::int32_t KeptCount() const;
  std::int32_t WaitingForTarget() const;
  // Whether no client is taken.
  bool AllFree() const { return FreeCount() == Count(); }

 private:
  friend class TRelayClientLease;
  void Give(std::int32_t AIndex, std::uint64_t ARound, bool AWaitedForTarget);
  void Answered(std::uint64_t ARound);
  // Under FLock: takes a free client (one that keeps its connection first), or returns an
  // empty lease.
  TRelayClientLease TakeFree();
  // Under FLock: whether a client may be made on demand now.
  bool MayMake() const;
  // Closes the connections of the free clients beyond the clients set that have been free
  // for SurplusIdle, the most recently freed kept; takes and releases FLock itself.
  void CloseIdleSurplus();
  // With ALock held: makes a client on demand when the cap allows and takes it; an empty lease
  // when none was made (ALock is held again on return).
  TRelayClientLease TakeMade(std::unique_lock<std::mutex>& ALock);

  mutable std::mutex FLock;
  std::condition_variable FReleased;
  std::vector<TRelayClient*> FClients;  // guarded by FLock; not owned
  std::vector<bool> FTaken;             // guarded by FLock
  std::vector<bool> FDisconnectDue;     // to be disconnected when given back; guarded by FLock
  std::vector<bool> FClosedIdle;        // free with its connection closed; guarded by FLock
  // When each client was last given back; guarded by FLock.
  std::vector<std::chrono::steady_clock::time_point> FFreeSince;
  std::uint64_t FRound = 0;        // guarded by FLock; counts the ReleaseAll calls
  std::size_t FKept = 0;           // the clients of SetClients, first in FClients
  TClientMaker FMaker;             // guarded by FLock; empty: none made on demand
  std::size_t FCap = 0;            // guarded by FLock; the most clients with those made
  std::size_t FMaking = 0;         // clients being made right now; guarded by FLock
  std::size_t FWaiting = 0;        // leases that wait for the target; guarded by FLock
  std::uint64_t FDisconnects = 0;  // guarded by FLock; counts the DisconnectAll calls
};

#endif  // RELAY_CLIENTS_RELAYCLIENTPOOL_H
