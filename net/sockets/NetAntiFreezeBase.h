#ifndef NET_SOCKETS_NETANTIFREEZEBASE_H
#define NET_SOCKETS_NETANTIFREEZEBASE_H

#include <cstdint>

#include "net/sockets/NetBaseComponent.h"

// Keeps the window responsive while its own thread blocks in a network call: the blocking
// waits of the socket layer run in slices of IdleTimeOut ms on the main thread and call
// AntiFreezeStep after each slice, which hands the window's waiting messages to the
// application. On every other thread it never acts.
//
// The most recently created anti-freeze is the registered one (CurrentAntiFreeze); the
// destruction of any anti-freeze leaves none registered. Create and destroy anti-freezes on
// the main thread.
class TNetAntiFreezeBase : public TNetBaseComponent {
 public:
  explicit TNetAntiFreezeBase(TComponent* AOwner = nullptr);
  ~TNetAntiFreezeBase() override;

  bool Active = true;                  // the anti-freeze acts at all
  bool ApplicationHasPriority = true;  // each step handles every waiting message (or one)
  std::int32_t IdleTimeOut = 250;      // length in ms of one wait slice on the main thread
  bool OnlyWhenIdle = true;            // act only after a wait that found nothing to do

  // Hands waiting window messages to the application. Main thread only.
  virtual void PumpMessages() = 0;

  // The registered anti-freeze, or nullptr. Thread safe.
  static TNetAntiFreezeBase* CurrentAntiFreeze();
  // True when an anti-freeze is registered and active and the caller is the main thread.
  // Thread safe (always false off the main thread).
  static bool AntiFreezeApplies();
  // One step after a wait: pumps messages when the anti-freeze applies and the wait was
  // idle (AIdle), or the anti-freeze acts after busy waits too (OnlyWhenIdle false), or the
  // caller insists (AOverride). Thread safe; does nothing off the main thread.
  static void AntiFreezeStep(bool AIdle = true, bool AOverride = false);
};

#endif  // NET_SOCKETS_NETANTIFREEZEBASE_H
