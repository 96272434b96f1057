#ifndef PLATFORM_COLLECTION_H
#define PLATFORM_COLLECTION_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Classes.h"

class TCollection;

// An object that can stand in a collection (at most one at a time) or on its own.
//
// Ownership: an item in a collection belongs to it and is freed with it (Delete, Clear,
// the collection's destructor). Freeing an item (delete) takes it out of its collection
// first. An item without a collection belongs to whoever created it.
//
// Thread rule: a collection and its items are used by one thread at a time.
class TCollectionItem : public TPersistent {
 public:
  // Joins ACollection (at the end) when it is given.
  explicit TCollectionItem(TCollection* ACollection = nullptr);
  ~TCollectionItem() override;

  TCollection* Collection() const { return FCollection; }
  // Leaves the present collection (if any) and joins AValue (if any) at its end.
  void SetCollection(TCollection* AValue);

  // The number the collection gave the item when it joined: 0 for the first item ever
  // added, then counting up; never reused. 0 for an item that never joined one.
  std::int32_t ID() const { return FID; }
  // Position in the collection, or -1 without one.
  std::int32_t Index() const;
  // Moves the item within its collection (clamped to the valid range).
  void SetIndex(std::int32_t AValue);

  // The text that shows the item; its class name unless a subclass says otherwise.
  virtual std::string DisplayName() const;
  // Stores nothing here; subclasses with a name of their own store it.
  virtual void SetDisplayName(const std::string& AValue);

 private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
  std::int32_t FID = 0;
};

// Makes a new item of the collection's item class inside ACollection.
using TCollectionItemFactory = std::function<TCollectionItem*(TCollection* ACollection)>;

// An ordered list of items of one class, which it owns.
class TCollection : public TPersistent {
 public:
  explicit TCollection(TCollectionItemFactory AItemFactory);
  ~TCollection() override;

  // A new item of the item class at the end, or at Index (0..Count).
  TCollectionItem* Add();
  TCollectionItem* Insert(std::int32_t Index);
  // Frees the item at Index. Raises EListError "List index out of bounds (%d)".
  void Delete(std::int32_t Index);
  // Frees every item.
  void Clear();

  std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
  // Raises EListError "List index out of bounds (%d)".
  TCollectionItem* Items(std::int32_t Index) const;
  // The item with that ID, or nullptr.
  TCollectionItem* FindItemID(std::int32_t AID) const;

  // From another collection: clears this one, then adds one item per source item and
  // copies each with the item's own Assign, in order.
  void Assign(const TPersistent* Source) override;

  // The object that owns the collection; none here (see TOwnedCollection).
  virtual TObject* Owner() const { return nullptr; }

 private:
  friend class TCollectionItem;
  void InsertItem(TCollectionItem* AItem);
  void RemoveItem(TCollectionItem* AItem);

  TCollectionItemFactory FItemFactory;
  std::vector<TCollectionItem*> FItems;  // owned: freed by Delete, Clear and the destructor
  std::int32_t FNextID = 0;
};

// A collection that knows the object it belongs to (not owned by the collection).
class TOwnedCollection : public TCollection {
 public:
  TOwnedCollection(TObject* AOwner, TCollectionItemFactory AItemFactory)
      : TCollection(std::move(AItemFactory)), FOwner(AOwner) {}
  TObject* Owner() const override { return FOwner; }

 private:
  TObject* FOwner;
};

#endif  // PLATFORM_COLLECTION_H
