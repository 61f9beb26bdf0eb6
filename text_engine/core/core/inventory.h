// Inventory<T>: the set of objects of one kind that are alive in the process. Tracking an
// object gives a `Tracked<T>`, the shared handle through which it is used; the inventory keeps
// only a weak reference, so an object leaves it when its last handle is dropped. Used for the
// segment records still in use, the searcher generations and the running merges.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace brennox::core {

template <typename T>
class Inventory;

namespace detail {
// The entries of one inventory, shared by the inventory and every handle it gave out, so that
// a handle can track a derived object in the same inventory whatever became of the inventory.
template <typename T>
struct InventoryState {
  std::mutex mutex;
  std::vector<std::weak_ptr<const T>> entries;  // guarded by mutex
  size_t live_after_sweep = 0;                  // guarded by mutex

  std::shared_ptr<const T> track(T value) {
    auto object = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex);
    // Drop dead entries once the list has doubled since the last sweep, so that tracking
    // stays amortised constant time however many objects come and go.
    if (entries.size() >= 2 * live_after_sweep + 8) {
      std::erase_if(entries, [](const std::weak_ptr<const T>& e) { return e.expired(); });
      live_after_sweep = entries.size();
    }
    entries.push_back(object);
    return object;
  }
};
}  // namespace detail

// A shared handle on an immutable tracked object. Copies share the object.
template <typename T>
class Tracked {
 public:
  const T& operator*() const { return *object_; }
  const T* operator->() const { return object_.get(); }
  const T* get() const { return object_.get(); }

  // Tracks `f(object)` in the same inventory.
  template <typename F>
  Tracked map(F&& f) const {
    return Tracked(state_, state_->track(f(*object_)));
  }

 private:
  friend class Inventory<T>;
  Tracked(std::shared_ptr<detail::InventoryState<T>> state, std::shared_ptr<const T> object)
      : state_(std::move(state)), object_(std::move(object)) {}

  std::shared_ptr<detail::InventoryState<T>> state_;
  std::shared_ptr<const T> object_;
};

// Thread-safe: any thread may track and list at once (one mutex around the entries).
// Copies of an inventory share its entries.
template <typename T>
class Inventory {
 public:
  Inventory() : state_(std::make_shared<detail::InventoryState<T>>()) {}

  Tracked<T> track(T value) const { return Tracked<T>(state_, state_->track(std::move(value))); }

  // The objects alive now, in the order they were tracked.
  std::vector<Tracked<T>> list() const {
    std::vector<Tracked<T>> out;
    std::lock_guard lock(state_->mutex);
    out.reserve(state_->entries.size());
    for (const std::weak_ptr<const T>& entry : state_->entries) {
      if (std::shared_ptr<const T> object = entry.lock()) {
        out.push_back(Tracked<T>(state_, std::move(object)));
      }
    }
    return out;
  }

  size_t num_alive() const { return list().size(); }

 private:
  std::shared_ptr<detail::InventoryState<T>> state_;
};

}  // namespace brennox::core
