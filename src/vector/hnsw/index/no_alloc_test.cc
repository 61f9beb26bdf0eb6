// Shows that a search on a warmed-up thread allocates nothing: this file replaces the global
// allocation functions of the test program with counting ones.
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "src/testing/vectors.h"
#include "src/vector/hnsw/index/mod.h"

// The replacements below pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Each replaced form of operator new ends in counted_alloc, which adds to g_allocations only while
// g_counting is set; each form of delete ends in free. The test fills an index and runs its
// queries once with counting off, then turns counting on, proves the counter with one deliberate
// allocation, and repeats the same queries expecting zero. Both variables are global to the
// process, so an allocation on any thread during the counted window is included.
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocations{0};

void* counted_alloc(size_t size, size_t alignment) {
  if (g_counting.load(std::memory_order_relaxed))
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the throwing forms would report as bad_alloc, so an empty
  // request becomes one byte.
  if (size == 0) size = 1;
  void* p = nullptr;
  // The forms without an alignment pass 0 and take this branch, as malloc already aligns for
  // max_align_t; a request for, say, 64 goes to posix_memalign.
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else if (posix_memalign(&p, alignment, size) != 0) {
    // posix_memalign need not leave p null when it fails, and callers recognise failure by null.
    p = nullptr;
  }
  return p;
}

}  // namespace

void* operator new(size_t size) {
  void* p = counted_alloc(size, 0);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, std::align_val_t al) {
  void* p = counted_alloc(size, static_cast<size_t>(al));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size, std::align_val_t al) { return operator new(size, al); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size, 0); }
void* operator new(size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return counted_alloc(size, static_cast<size_t>(al));
}
void* operator new[](size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return counted_alloc(size, static_cast<size_t>(al));
}
// Memory from malloc and from posix_memalign is released by free alike, so the delete forms ignore
// size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace kovadb::hnsw {
namespace {

TEST(NoAllocationTest, WarmSearchesDoNotAllocate) {
  auto data = testing::gaussian_mixture(1500, 24, 8, 0.4f, 5, 1, 8);
  auto queries = testing::gaussian_mixture(40, 24, 8, 0.4f, 5, 2, 8);
  for (bool sq8 : {false, true}) {
    auto g =
        HNSWIndex::make(24, HNSWParams::with_defaults(8, 40), distance::DistanceMetric::kL2, sq8)
            .value();
    for (const auto& v : data.vectors) ASSERT_TRUE(g.insert(v));
    std::vector<SearchResult> out;
    out.reserve(64);
    // Warm-up: the thread's buffers grow to their working size.
    for (const auto& q : queries.vectors) ASSERT_TRUE(g.search_into(q, 10, 64, out));

    g_allocations = 0;
    g_counting = true;
    ::operator delete(::operator new(16));  // the counter is live
    // The exchange reads the count and resets it in one step, so the probe is not charged to the
    // searches.
    ASSERT_EQ(g_allocations.exchange(0), 1u);
    bool ok = true;
    // Results are folded into a plain bool, since a test assertion inside the counted window could
    // itself allocate.
    for (const auto& q : queries.vectors) ok = ok && g.search_into(q, 10, 64, out).has_value();
    g_counting = false;
    EXPECT_TRUE(ok);
    EXPECT_EQ(g_allocations.load(), 0u) << (sq8 ? "SQ8" : "full precision");
    EXPECT_EQ(out.size(), 10u);
  }
}

}  // namespace
}  // namespace kovadb::hnsw
