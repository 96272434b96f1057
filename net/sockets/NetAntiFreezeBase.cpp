#include "net/sockets/NetAntiFreezeBase.h"

#include <atomic>

#include "util/NetGlobal.h"

namespace {

// Written on the main thread only (construction and destruction); read by every blocking
// call on any thread.
std::atomic<TNetAntiFreezeBase*> gCurrentAntiFreeze{nullptr};

}  // namespace

TNetAntiFreezeBase::TNetAntiFreezeBase(TComponent* AOwner) : TNetBaseComponent(AOwner) {
  gCurrentAntiFreeze.store(this, std::memory_order_release);
}

TNetAntiFreezeBase::~TNetAntiFreezeBase() {
  // Whichever anti-freeze goes, none stays registered.
  gCurrentAntiFreeze.store(nullptr, std::memory_order_release);
}

TNetAntiFreezeBase* TNetAntiFreezeBase::CurrentAntiFreeze() {
  return gCurrentAntiFreeze.load(std::memory_order_acquire);
}

bool TNetAntiFreezeBase::AntiFreezeApplies() {
  TNetAntiFreezeBase* current = CurrentAntiFreeze();
  // Only the main thread goes on to read the settings, which only the main thread writes.
  return current != nullptr && IsMainThread() && current->Active;
}

void TNetAntiFreezeBase::AntiFreezeStep(bool AIdle, bool AOverride) {
  if (!AntiFreezeApplies()) {
    return;
  }
  TNetAntiFreezeBase* current = CurrentAntiFreeze();
  if ((AIdle || !current->OnlyWhenIdle || AOverride) && current->Active) {
    current->PumpMessages();
  }
}
