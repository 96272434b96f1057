#ifndef PLATFORM_OWNEDPTR_H
#define PLATFORM_OWNEDPTR_H

#include <memory>
#include <utility>

// Sole ownership of an object whose class is only declared where the owner is defined (a
// class of a unit above the owner's layer, or of a unit written later). The way to free
// the object is fixed where it is made, where its class is complete, so the owner's
// destructor needs nothing but the declaration.
template <class T>
struct TOwnedDeleter {
  void (*Free)(T*) = nullptr;
  void operator()(T* AObject) const {
    if (Free != nullptr) {
      Free(AObject);
    }
  }
};

template <class T>
using TOwnedPtr = std::unique_ptr<T, TOwnedDeleter<T>>;

// Takes over AObject (of class T or a subclass U) into a TOwnedPtr<T>.
template <class T, class U>
TOwnedPtr<T> MakeOwned(std::unique_ptr<U> AObject) {
  T* object = AObject.release();
  return TOwnedPtr<T>(object, TOwnedDeleter<T>{[](T* p) { delete static_cast<U*>(p); }});
}

#endif  // PLATFORM_OWNEDPTR_H
