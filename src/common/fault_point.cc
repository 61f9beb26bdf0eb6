/*
 * Keeps a process-wide hit counter, the hit number that is to fail and the failure kind in
 * atomics, behind the flag that the inline points test first. Arming resets the counter and sets
 * the target and kind before it raises the flag. A point of the armed class then takes a number
 * and fails when that number equals the target.
 */
#include "src/common/fault_point.h"

#include <new>

#include "src/common/check.h"

namespace kovadb {
namespace {

// A target that counting does not reach in practice, so count() can share fail_after() without
// causing a failure.
constexpr uint64_t kNever = UINT64_MAX;

std::atomic<uint64_t> g_hits{0};
std::atomic<uint64_t> g_failing{kNever};  // the hit number that fails
std::atomic<FaultKind> g_kind{FaultKind::kAllocation};

}  // namespace

std::atomic<bool> FaultPoints::armed_{false};

void FaultPoints::fail_after(uint64_t skip, FaultKind kind) {
  g_hits.store(0, std::memory_order_relaxed);
  g_failing.store(skip, std::memory_order_relaxed);
  g_kind.store(kind, std::memory_order_relaxed);
  armed_.store(true, std::memory_order_seq_cst);
}

void FaultPoints::count(FaultKind kind) { fail_after(kNever, kind); }

void FaultPoints::disarm() {
  armed_.store(false, std::memory_order_seq_cst);
  g_failing.store(kNever, std::memory_order_relaxed);
}

uint64_t FaultPoints::hits() { return g_hits.load(std::memory_order_relaxed); }

void FaultPoints::pass() {
  const FaultKind kind = g_kind.load(std::memory_order_relaxed);
  if (kind == FaultKind::kMapping) return;
  // fetch_add returns the count before this hit: with skip = 2, hits 0 and 1 pass and hit 2 fails.
  const uint64_t hit = g_hits.fetch_add(1, std::memory_order_relaxed);
  if (hit != g_failing.load(std::memory_order_relaxed)) return;
  if (kind == FaultKind::kAssertion) throw_assertion_failure("an injected assertion failure");
  throw std::bad_alloc();
}

bool FaultPoints::pass_mapping() {
  if (g_kind.load(std::memory_order_relaxed) != FaultKind::kMapping) return false;
  const uint64_t hit = g_hits.fetch_add(1, std::memory_order_relaxed);
  return hit == g_failing.load(std::memory_order_relaxed);
}

}  // namespace kovadb
