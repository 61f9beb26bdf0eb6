// Helpers for methods of the module's classes: the per-object borrow state and the method
// wrapper that binds arguments, borrows the object and guards the body.
#pragma once

#include <atomic>
#include <cstdint>

#include "python/src/pyutil.h"

namespace kovadb::py {

// An object's borrow state: a count of shared borrows, or -1 while exclusively borrowed.
class BorrowState {
 public:
  bool try_shared() {
    int32_t cur = state_.load(std::memory_order_relaxed);
    while (cur >= 0) {
      if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void release_shared() { state_.fetch_sub(1, std::memory_order_release); }
  bool try_exclusive() {
    int32_t expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
  }
  void release_exclusive() { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<int32_t> state_{0};
};

enum class BorrowMode { kNone, kShared, kExclusive };

// Holds a borrow for a method's duration. Check ok() after construction: on refusal the
// RuntimeError "Already borrowed" / "Already mutably borrowed" is set.
class BorrowGuard {
 public:
  BorrowGuard(BorrowState& state, BorrowMode mode) : state_(state), mode_(mode) {
    if (mode_ == BorrowMode::kShared && !state_.try_shared()) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      mode_ = BorrowMode::kNone;
      ok_ = false;
    } else if (mode_ == BorrowMode::kExclusive && !state_.try_exclusive()) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      mode_ = BorrowMode::kNone;
      ok_ = false;
    }
  }
  ~BorrowGuard() {
    if (mode_ == BorrowMode::kShared) state_.release_shared();
    if (mode_ == BorrowMode::kExclusive) state_.release_exclusive();
  }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  BorrowState& state_;
  BorrowMode mode_;
  bool ok_ = true;
};

#define KOVA_PY_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

}  // namespace kovadb::py
