// Fault points: the steps of the write paths that allocate much (linking a graph node, storing
// a record, indexing its metadata) pass a fault point first, and every allocation of a graph's
// record block (mapped from the system when large) passes a mapping point, so that a test can
// make the k-th such step fail, as an exhausted heap, a broken invariant or an exhausted
// address space would, and check what the call leaves behind. Disarmed (always, outside such
// tests) a point costs one relaxed load.
#pragma once

#include <atomic>
#include <cstdint>

namespace kovadb {

// How the failing point fails.
enum class FaultKind : uint8_t {
  kAllocation,  // a fault point throws std::bad_alloc
  kAssertion,   // a fault point throws AssertionFailure, as a broken invariant does
  kMapping,     // a mapping point refuses its memory, as mmap does when address space runs out
};

class FaultPoints {
 public:
  // The next `skip` points of the kind's class (fault points for kAllocation and kAssertion,
  // mapping points for kMapping) pass and the one after fails; every point after that passes
  // again. Process-wide; points are counted from every thread.
  static void fail_after(uint64_t skip, FaultKind kind = FaultKind::kAllocation);
  // Counts the points of the kind's class passed from now on, failing none.
  static void count(FaultKind kind = FaultKind::kAllocation);
  // Stops counting and failing.
  static void disarm();
  // Points passed (the failing one included) since the last fail_after() or count().
  static uint64_t hits();

  // Whether a test armed the points; the points test it first.
  static bool armed() { return armed_.load(std::memory_order_relaxed); }
  // The armed paths of fault_point() and mapping_fails().
  static void pass();
  static bool pass_mapping();

 private:
  static std::atomic<bool> armed_;
};

// Throws std::bad_alloc or AssertionFailure when a test made this the failing point.
inline void fault_point() {
  if (FaultPoints::armed()) [[unlikely]]
    FaultPoints::pass();
}

// True when a test made this the failing mapping point: the caller then fails as it does when
// the system refuses the memory.
inline bool mapping_fails() {
  if (FaultPoints::armed()) [[unlikely]]
    return FaultPoints::pass_mapping();
  return false;
}

}  // namespace kovadb
