/*
 * Keeps items and their collection linked from both sides: the collection's list holds the item,
 * and the item points back. Joining and leaving pass through SetCollection, which calls InsertItem
 * and RemoveItem to update both sides. Deleting an item therefore also unlinks it, and the
 * collection frees items by deleting them and letting them remove themselves.
 */
#include "platform/Collection.h"

#include <algorithm>
#include <utility>

#include "platform/SysUtils.h"

namespace {

[[noreturn]] void RaiseIndexError(std::int32_t Index) {
  throw EListError(Format("List index out of bounds (%d)", Index));
}

}  // namespace

// ---------------------------------------------------------------------------------
// TCollectionItem

TCollectionItem::TCollectionItem(TCollection* ACollection) {
  SetCollection(ACollection);
}

TCollectionItem::~TCollectionItem() {
  SetCollection(nullptr);
}

void TCollectionItem::SetCollection(TCollection* AValue) {
  if (AValue == FCollection) {
    return;
  }
  if (FCollection != nullptr) {
    FCollection->RemoveItem(this);
  }
  if (AValue != nullptr) {
    AValue->InsertItem(this);
  }
}

std::int32_t TCollectionItem::Index() const {
  if (FCollection == nullptr) {
    return -1;
  }
  // The vector is searched on each call, as no position is stored in the item that moves could
  // make stale.
  const auto& items = FCollection->FItems;
  return static_cast<std::int32_t>(std::find(items.begin(), items.end(), this) - items.begin());
}

void TCollectionItem::SetIndex(std::int32_t AValue) {
  const std::int32_t current = Index();
  if (current < 0) {
    return;
  }
  auto& items = FCollection->FItems;
  // The target is the final position. With 4 items the clamp allows 0 to 3; after the erase 3
  // remain, so inserting at 3 puts the item last.
  const std::int32_t target = std::clamp(AValue, 0, static_cast<std::int32_t>(items.size()) - 1);
  items.erase(items.begin() + current);
  items.insert(items.begin() + target, this);
}

std::string TCollectionItem::DisplayName() const {
  return ClassName();
}

void TCollectionItem::SetDisplayName(const std::string& /*AValue*/) {}

// ---------------------------------------------------------------------------------
// TCollection

TCollection::TCollection(TCollectionItemFactory AItemFactory)
    : FItemFactory(std::move(AItemFactory)) {}

// Must run while FItems still exists, because each dying item calls back into RemoveItem.
TCollection::~TCollection() {
  Clear();
}

TCollectionItem* TCollection::Add() {
  return FItemFactory(this);
}

// The index is checked before the item is made, so a bad one adds nothing. The item joins at the
// end and is then moved: with 3 items, Insert(1) adds at 3 and moves it to 1.
TCollectionItem* TCollection::Insert(std::int32_t Index) {
  if (Index < 0 || Index > Count()) {
    RaiseIndexError(Index);
  }
  TCollectionItem* item = Add();
  item->SetIndex(Index);
  return item;
}

void TCollection::Delete(std::int32_t Index) {
  delete Items(Index);
}

void TCollection::Clear() {
  // Each item takes itself out of the list as it is freed.
  while (!FItems.empty()) {
    delete FItems.back();
  }
}

TCollectionItem* TCollection::Items(std::int32_t Index) const {
  if (Index < 0 || Index >= Count()) {
    RaiseIndexError(Index);
  }
  return FItems[static_cast<std::size_t>(Index)];
}

TCollectionItem* TCollection::FindItemID(std::int32_t AID) const {
  for (TCollectionItem* item : FItems) {
    if (item->FID == AID) {
      return item;
    }
  }
  return nullptr;
}

void TCollection::Assign(const TPersistent* Source) {
  const auto* source = dynamic_cast<const TCollection*>(Source);
  if (source == nullptr) {
    // A null source or one that is no collection goes to the base, before this collection has been
    // cleared.
    TPersistent::Assign(Source);
    return;
  }
  if (source == this) {
    return;
  }
  Clear();
  for (const TCollectionItem* item : source->FItems) {
    Add()->Assign(item);
  }
}

void TCollection::InsertItem(TCollectionItem* AItem) {
  FItems.push_back(AItem);
  AItem->FCollection = this;
  // Joining gives a new ID each time, so an item that leaves and comes back does not keep its old
  // one.
  AItem->FID = FNextID++;
}

void TCollection::RemoveItem(TCollectionItem* AItem) {
  auto it = std::find(FItems.begin(), FItems.end(), AItem);
  if (it != FItems.end()) {
    FItems.erase(it);
  }
  AItem->FCollection = nullptr;
}
