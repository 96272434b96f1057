#ifndef PLATFORM_COMPONENT_H
#define PLATFORM_COMPONENT_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Classes.h"

// What happened to the component named in a notification.
enum class TOperation { opInsert, opRemove };

// The root of the components that a window places and configures: a name, an owner, and
// removal notifications.
//
// Owner: a component created with an owner is listed among the owner's components and the
// owner is told of its arrival and its destruction. The owner does not free its components:
// whoever created a component frees it (usually through a std::unique_ptr), in any order
// relative to the owner. An owner destroyed first leaves its components without owner.
//
// Removal notifications: A->FreeNotification(B) ties A and B so that whichever of the two is
// destroyed first calls Notification(itself, opRemove) on the other, which then clears any
// pointer it holds to it. A component that stores a pointer to another component asks for
// this as soon as it stores it.
//
// Thread rule: the bookkeeping (owner lists and notification ties) is guarded by one
// process-wide lock, so components may be created and destroyed on any thread. Notification
// runs on the destroying thread while that lock is held; overrides only clear references.
// Two components tied together must not be destroyed on two threads at the same moment.
class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* AOwner = nullptr);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  // The component's name (free text; the window uses "NetHTTP1" style names).
  std::string Name;

  // Thread safe.
  TComponent* Owner() const;
  std::int32_t ComponentCount() const;
  // Raises EListError "List index out of bounds (%d)" for an index outside the list.
  TComponent* Components(std::int32_t Index) const;

  // Asks for the removal notification of AComponent (both ways, see above). A null or self
  // argument is ignored; asking twice is harmless. Thread safe.
  void FreeNotification(TComponent* AComponent);
  // Undoes FreeNotification. Thread safe.
  void RemoveFreeNotification(TComponent* AComponent);

  // Loading: a component whose settings are being filled from a stored configuration is in
  // the loading state until Loaded runs. Overrides of Loaded call the base first.
  bool IsLoading() const { return FLoading; }
  void BeginLoading() { FLoading = true; }
  virtual void Loaded();

 protected:
  // AComponent was inserted into this owner (opInsert) or is being destroyed (opRemove).
  // With opRemove AComponent may already be partly destroyed: compare the pointer, never
  // call it. Overrides call the base.
  virtual void Notification(TComponent* AComponent, TOperation AOperation);

 private:
  TComponent* FOwner = nullptr;
  std::vector<TComponent*> FComponents;    // components that name us as owner; not owned
  std::vector<TComponent*> FFreeNotifies;  // components tied to us by FreeNotification
  bool FLoading = false;
};

#endif  // PLATFORM_COMPONENT_H
