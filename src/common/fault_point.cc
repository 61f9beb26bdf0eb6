#include "src/common/fault_point.h"

#include <new>

namespace kovadb {
namespace {

constexpr uint64_t kNever = UINT64_MAX;

std::atomic<uint64_t> g_hits{0};
std::atomic<uint64_t> g_failing{kNever};  // the hit number that throws

}  // namespace

std::atomic<bool> FaultPoints::armed_{false};

void FaultPoints::fail_after(uint64_t skip) {
  g_hits.store(0, std::memory_order_relaxed);
  g_failing.store(skip, std::memory_order_relaxed);
  armed_.store(true, std::memory_order_seq_cst);
}

void FaultPoints::count() { fail_after(kNever); }

void FaultPoints::disarm() {
  armed_.store(false, std::memory_order_seq_cst);
  g_failing.store(kNever, std::memory_order_relaxed);
}

uint64_t FaultPoints::hits() { return g_hits.load(std::memory_order_relaxed); }

void FaultPoints::pass() {
  const uint64_t hit = g_hits.fetch_add(1, std::memory_order_relaxed);
  if (hit == g_failing.load(std::memory_order_relaxed)) throw std::bad_alloc();
}

}  // namespace kovadb
