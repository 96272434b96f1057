/*
 * Tracks which component owns which and which ones want to hear of each other's end. Ties are
 * stored on both sides, so whichever component dies first can remove itself from the other's list
 * and notify it. Ownership here is only a link: a dying owner detaches its children and does not
 * delete them. One process-wide lock covers these lists, and Notification is called while it is
 * held.
 */
#include "platform/Component.h"

#include <algorithm>
#include <mutex>

#include "platform/SysUtils.h"

namespace {

// Guards every owner list and notification tie. Re-entrant: a Notification override may
// drop a tie of its own while it runs.
std::recursive_mutex& ComponentLock() {
  // Created on first use, so components built during static initialization find it ready.
  static std::recursive_mutex lock;
  return lock;
}

void EraseOne(std::vector<TComponent*>& AList, TComponent* AItem) {
  auto it = std::find(AList.begin(), AList.end(), AItem);
  if (it != AList.end()) {
    AList.erase(it);
  }
}

}  // namespace

TComponent::TComponent(TComponent* AOwner) {
  if (AOwner != nullptr) {
    std::scoped_lock lock(ComponentLock());
    FOwner = AOwner;
    AOwner->FComponents.push_back(this);
    // Sent from the base constructor, so the derived part of the new component does not exist yet;
    // the receiver may use it only as a TComponent.
    AOwner->Notification(this, TOperation::opInsert);
  }
}

TComponent::~TComponent() {
  std::scoped_lock lock(ComponentLock());
  // Untie first, then tell: a Notification that drops ties of its own finds us gone.
  const std::vector<TComponent*> tied = std::move(FFreeNotifies);
  FFreeNotifies.clear();
  for (TComponent* other : tied) {
    EraseOne(other->FFreeNotifies, this);
  }
  for (TComponent* other : tied) {
    other->Notification(this, TOperation::opRemove);
  }
  if (FOwner != nullptr) {
    TComponent* owner = FOwner;
    FOwner = nullptr;
    // The owner's list is updated before the owner is told, so its Notification no longer finds
    // this component there.
    EraseOne(owner->FComponents, this);
    owner->Notification(this, TOperation::opRemove);
  }
  for (TComponent* child : FComponents) {
    // A child that outlives its owner must not reach back to it from its own destructor.
    child->FOwner = nullptr;
  }
  FComponents.clear();
}

TComponent* TComponent::Owner() const {
  std::scoped_lock lock(ComponentLock());
  return FOwner;
}

std::int32_t TComponent::ComponentCount() const {
  std::scoped_lock lock(ComponentLock());
  return static_cast<std::int32_t>(FComponents.size());
}

TComponent* TComponent::Components(std::int32_t Index) const {
  std::scoped_lock lock(ComponentLock());
  if (Index < 0 || Index >= static_cast<std::int32_t>(FComponents.size())) {
    throw EListError(Format("List index out of bounds (%d)", Index));
  }
  return FComponents[static_cast<std::size_t>(Index)];
}

void TComponent::FreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent == this) {
    return;
  }
  std::scoped_lock lock(ComponentLock());
  // Each side is searched first, so repeated calls leave one tie and one RemoveFreeNotification
  // undoes it.
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end()) {
    FFreeNotifies.push_back(AComponent);
  }
  auto& theirs = AComponent->FFreeNotifies;
  if (std::find(theirs.begin(), theirs.end(), this) == theirs.end()) {
    theirs.push_back(this);
  }
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent == this) {
    return;
  }
  std::scoped_lock lock(ComponentLock());
  EraseOne(FFreeNotifies, AComponent);
  EraseOne(AComponent->FFreeNotifies, this);
}

void TComponent::Loaded() {
  FLoading = false;
}

void TComponent::Notification(TComponent* /*AComponent*/, TOperation /*AOperation*/) {}
