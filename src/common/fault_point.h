// Fault points: the steps of the write paths that allocate much (linking a graph node, storing
// a record, indexing its metadata) pass a fault point first, so that a test can make the k-th
// such step fail with std::bad_alloc, as an exhausted heap would, and check that the write
// changes nothing. Disarmed (always, outside such tests) a point costs one relaxed load.
#pragma once

#include <atomic>
#include <cstdint>

namespace kovadb {

class FaultPoints {
 public:
  // The next `skip` points pass and the one after throws std::bad_alloc; every point after
  // that passes again. Process-wide; points are counted from every thread.
  static void fail_after(uint64_t skip);
  // Counts the points passed from now on, failing none.
  static void count();
  // Stops counting and failing.
  static void disarm();
  // Points passed (the failing one included) since the last fail_after() or count().
  static uint64_t hits();

  // Whether a test armed the points; fault_point() tests it first.
  static bool armed() { return armed_.load(std::memory_order_relaxed); }
  // The armed path of fault_point().
  static void pass();

 private:
  static std::atomic<bool> armed_;
};

// Throws std::bad_alloc when a test made this the failing point.
inline void fault_point() {
  if (FaultPoints::armed()) [[unlikely]]
    FaultPoints::pass();
}

}  // namespace kovadb
