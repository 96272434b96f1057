/*
 * Checks the ties between components: removal notifications, ownership, the loading state and use
 * from several threads. TReferrer serves as referrer or as owner and logs what it is told, so a
 * test can compare the events and their order. Several tests destroy one side of a tie early and
 * then look at the survivor.
 */
#include "platform/Component.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "tests/support/NetAssert.h"

namespace {

// Holds a pointer to another component and clears it on its removal notification, as every
// component that references another does.
class TReferrer : public TComponent {
 public:
  using TComponent::TComponent;

  void Refer(TComponent* AOther) {
    FOther = AOther;
    AOther->FreeNotification(this);
  }
  TComponent* Other() const { return FOther; }
  // Entries may outlive the component they name, so their pointers are only compared, never
  // followed. No lock guards the list.
  std::vector<std::pair<TComponent*, TOperation>> Seen;

 protected:
  // Logs every notification, but clears FOther only when the component being removed is the one
  // referred to.
  void Notification(TComponent* AComponent, TOperation AOperation) override {
    TComponent::Notification(AComponent, AOperation);
    Seen.emplace_back(AComponent, AOperation);
    if (AOperation == TOperation::opRemove && AComponent == FOther) {
      FOther = nullptr;
    }
  }

 private:
  TComponent* FOther = nullptr;
};

TEST(TComponent, RemovalNotificationClearsTheReferenceEitherWay) {
  // The referenced component goes first: the referrer is told and forgets it.
  auto referrer = std::make_unique<TReferrer>();
  auto target = std::make_unique<TComponent>();
  referrer->Refer(target.get());
  // Keeps the address for the comparison below, since target.get() is null after the reset.
  TComponent* gone = target.get();
  target.reset();
  EXPECT_EQ(referrer->Other(), nullptr);
  ASSERT_EQ(referrer->Seen.size(), 1u);
  EXPECT_EQ(referrer->Seen[0].first, gone);

  // The referrer goes first: the tie is undone, so the target's later destruction touches
  // nothing that is gone (the sanitizer build would catch a use after free).
  auto target2 = std::make_unique<TComponent>();
  referrer->Refer(target2.get());
  referrer.reset();
  target2.reset();
}

TEST(TComponent, RemoveFreeNotificationUndoesTheTie) {
  TReferrer referrer;
  auto target = std::make_unique<TComponent>();
  referrer.Refer(target.get());
  // With the tie undone the referrer hears nothing, so its FOther still holds the old address
  // after the reset and must not be followed.
  target->RemoveFreeNotification(&referrer);
  target.reset();
  EXPECT_TRUE(referrer.Seen.empty());
}

TEST(TComponent, OwnerListsItsComponentsAndIsToldOfTheirArrivalAndEnd) {
  TReferrer owner;
  auto first = std::make_unique<TComponent>(&owner);
  auto second = std::make_unique<TComponent>(&owner);
  EXPECT_EQ(first->Owner(), &owner);
  ASSERT_EQ(owner.ComponentCount(), 2);
  EXPECT_EQ(owner.Components(1), second.get());
  EXPECT_NET_RAISES(owner.Components(2), EListError, "List index out of bounds (2)");

  TComponent* gone = first.get();
  first.reset();
  EXPECT_EQ(owner.ComponentCount(), 1);
  EXPECT_EQ(owner.Components(0), second.get());
  // Two arrivals and one removal: first, second, then first again, which puts the removal at index
  // 2.
  ASSERT_EQ(owner.Seen.size(), 3u);
  EXPECT_EQ(owner.Seen[0].second, TOperation::opInsert);
  EXPECT_EQ(owner.Seen[2], std::make_pair(gone, TOperation::opRemove));
}

TEST(TComponent, AnOwnerDestroyedFirstLeavesItsComponentsWithoutOwner) {
  auto owner = std::make_unique<TComponent>();
  // The child lives on the stack, so this works only because an owner does not delete its
  // components.
  TComponent child(owner.get());
  owner.reset();
  EXPECT_EQ(child.Owner(), nullptr);
}

TEST(TComponent, LoadedEndsTheLoadingState) {
  TComponent component;
  EXPECT_FALSE(component.IsLoading());
  component.BeginLoading();
  EXPECT_TRUE(component.IsLoading());
  component.Loaded();
  EXPECT_FALSE(component.IsLoading());
}

TEST(TComponent, ComponentsComeAndGoOnSeveralThreadsUnderOneOwner) {
  // A plain TComponent, not a TReferrer: four threads would otherwise append to one unguarded
  // Seen.
  TComponent owner;
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&owner] {
      for (int i = 0; i < 500; ++i) {
        TReferrer a(&owner);
        // b is declared after a and so destroyed first, which makes each of the 4 * 500 = 2000
        // rounds send a removal notification to a live a.
        TComponent b(&owner);
        a.Refer(&b);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(owner.ComponentCount(), 0);
}

}  // namespace
