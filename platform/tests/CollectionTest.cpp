/*
 * Checks who owns a collection's items and how one collection is copied into another. Both tests
 * build their collections from one factory, whose items carry a string by which a copy can be
 * recognised. The first test moves and deletes items step by step, so each expected count and
 * index depends on the steps before it.
 */
#include "platform/Collection.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/NetAssert.h"

class TCollectionTestItem : public TCollectionItem {
 public:
  using TCollectionItem::TCollectionItem;
  // A Source of another type, or null, fails the cast and goes to the base Assign, which raises
  // EConvertError for the plain item below.
  void Assign(const TPersistent* Source) override {
    if (const auto* item = dynamic_cast<const TCollectionTestItem*>(Source)) {
      Text = item->Text;
      return;
    }
    TCollectionItem::Assign(Source);
  }
  std::string Text;
};

namespace {

TCollectionItemFactory TestItemClass() {
  return [](TCollection* ACollection) -> TCollectionItem* {
    return new TCollectionTestItem(ACollection);
  };
}

TCollectionTestItem* ItemAt(const TCollection& ACollection, std::int32_t AIndex) {
  return static_cast<TCollectionTestItem*>(ACollection.Items(AIndex));
}

TEST(Collection, ItemsBelongToAtMostOneCollection) {
  TCollection first(TestItemClass());
  TCollection second(TestItemClass());
  auto* a = static_cast<TCollectionTestItem*>(first.Add());
  auto* b = static_cast<TCollectionTestItem*>(first.Add());
  auto* c = new TCollectionTestItem(&first);  // joins at construction
  EXPECT_EQ(first.Count(), 3);
  EXPECT_EQ(c->Index(), 2);

  // Moving to another collection leaves the first.
  b->SetCollection(&second);
  EXPECT_EQ(first.Count(), 2);
  EXPECT_EQ(second.Count(), 1);
  EXPECT_EQ(b->Collection(), &second);
  // c had index 2; once b has left the slot before it, c moves down to 1.
  EXPECT_EQ(c->Index(), 1);

  // Deleting an item takes it out; Delete frees it.
  delete a;
  EXPECT_EQ(first.Count(), 1);
  EXPECT_EQ(ItemAt(first, 0), c);
  // Frees c, the last item left, so neither a nor c may be used from here on.
  first.Delete(0);
  EXPECT_EQ(first.Count(), 0);
  EXPECT_NET_RAISES(first.Delete(0), EListError, "List index out of bounds (0)");

  // An item without a collection is the caller's.
  TCollectionTestItem alone;
  EXPECT_EQ(alone.Index(), -1);
}  // second frees b

TEST(Collection, AssignCopiesItemByItem) {
  TCollection source(TestItemClass());
  static_cast<TCollectionTestItem*>(source.Add())->Text = "one";
  static_cast<TCollectionTestItem*>(source.Add())->Text = "two";
  TCollection target(TestItemClass());
  // Three items against the source's two, so Assign must also shrink the target.
  target.Add();
  target.Add();
  target.Add();
  target.Assign(&source);
  ASSERT_EQ(target.Count(), 2);
  EXPECT_EQ(ItemAt(target, 0)->Text, "one");
  EXPECT_EQ(ItemAt(target, 1)->Text, "two");
  EXPECT_NE(ItemAt(target, 0), ItemAt(source, 0));

  TCollectionItem plain;
  EXPECT_NET_RAISES(ItemAt(target, 0)->Assign(&plain), EConvertError,
                    "Cannot assign a TCollectionItem to a TCollectionTestItem");
}

}  // namespace
