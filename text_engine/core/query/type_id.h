// A cheap type identity for the downcasts of queries and scorers: the address of one static
// byte per type. Comparing two identities is one pointer comparison.
#pragma once

#include <memory>

namespace brennox::query {

using TypeId = const void*;

template <typename T>
TypeId type_id_of() {
  static const char tag = 0;
  return &tag;
}

// Downcasts over any interface with `TypeId type_id() const` (Query, Scorer).
template <typename T, typename Base>
const T* downcast_ref(const Base& b) {
  return b.type_id() == type_id_of<T>() ? static_cast<const T*>(&b) : nullptr;
}

template <typename T, typename Base>
T* downcast_mut(Base& b) {
  return b.type_id() == type_id_of<T>() ? static_cast<T*>(&b) : nullptr;
}

// Takes ownership out of `b` when it holds a T; otherwise leaves `b` unchanged and returns null.
template <typename T, typename Base>
std::unique_ptr<T> downcast_owned(std::unique_ptr<Base>& b) {
  if (!b || b->type_id() != type_id_of<T>()) return nullptr;
  return std::unique_ptr<T>(static_cast<T*>(b.release()));
}

template <typename T, typename Base>
std::shared_ptr<T> downcast_shared(const std::shared_ptr<Base>& b) {
  if (!b || b->type_id() != type_id_of<T>()) return nullptr;
  return std::static_pointer_cast<T>(b);
}

}  // namespace brennox::query
