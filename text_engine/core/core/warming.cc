/*
 * Runs the registered warmers on each new searcher and tells them when a warmed generation is no
 * longer in use. Warmers are held weakly, and the first warming that finds a live one starts a
 * background thread that makes a pass about once a second. Warming and collection take the same
 * mutex for their whole run, so they never overlap; a warmer must not call back into this state,
 * as it would block on that mutex.
 */
#include "text_engine/core/core/warming.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "src/common/check.h"
#include "text_engine/common/thread_name.h"
#include "text_engine/core/core/executor.h"

namespace brennox::core {

struct WarmingState::Inner {
  std::mutex mutex;
  size_t num_warming_threads;                  // immutable
  std::vector<std::weak_ptr<Warmer>> warmers;  // guarded by mutex
  std::optional<std::thread> gc_thread;        // guarded by mutex
  std::set<uint64_t> warmed_generation_ids;    // guarded by mutex
  SearcherGenerationInventory inventory;
  bool poisoned = false;  // guarded by mutex: a warmer threw

  Inner(size_t threads, std::vector<std::weak_ptr<Warmer>> w, SearcherGenerationInventory inv)
      : num_warming_threads(threads), warmers(std::move(w)), inventory(std::move(inv)) {}
  ~Inner() {
    // Destroying a joinable std::thread ends the process. Joining is no option either: a pass
    // holds a strong reference, so this destructor can run on the GC thread itself.
    if (gc_thread) gc_thread->detach();
  }

  // REQUIRES: mutex held. Drops the warmers that are gone; the live ones, in order.
  std::vector<std::shared_ptr<Warmer>> prune() {
    // Strong references keep the warmers alive while the caller uses them, even if their owners
    // let go meanwhile.
    std::vector<std::shared_ptr<Warmer>> live;
    std::vector<std::weak_ptr<Warmer>> kept;
    for (const std::weak_ptr<Warmer>& w : warmers) {
      if (std::shared_ptr<Warmer> strong = w.lock()) {
        live.push_back(strong);
        kept.push_back(w);
      }
    }
    warmers = std::move(kept);
    return live;
  }

  // One pass of the GC thread.
  void gc_pass() {
    std::lock_guard lock(mutex);
    KOVA_CHECK(!poisoned, "the warming state is poisoned");
    std::vector<Tracked<SearcherGeneration>> live = inventory.list();
    std::set<uint64_t> live_ids;
    for (const auto& g : live) live_ids.insert(g->generation_id);
    // Both sets are sorted, as std::includes needs. Warmed {3} with live {3, 4} ends the pass;
    // warmed {3, 4} with live {4} goes on, since 3 is gone.
    if (std::includes(live_ids.begin(), live_ids.end(), warmed_generation_ids.begin(),
                      warmed_generation_ids.end())) {
      return;
    }
    std::vector<const SearcherGeneration*> generations;
    // The raw pointers stay valid because `live` holds the generations until the pass ends.
    for (const auto& g : live) generations.push_back(g.get());
    for (const std::shared_ptr<Warmer>& w : prune()) w->garbage_collect(generations);
    // Updated last: if a warmer throws, the old ids remain and the next tick tries again.
    warmed_generation_ids = std::move(live_ids);
  }
};

namespace {

void gc_loop(std::weak_ptr<WarmingState::Inner> weak) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTick = std::chrono::seconds(1);
  auto next = Clock::now() + kTick;
  for (;;) {
    std::this_thread::sleep_until(next);
    // Strong only for one pass, so between ticks the thread does not keep the state alive.
    if (std::shared_ptr<WarmingState::Inner> state = weak.lock()) {
      try {
        state->gc_pass();
      } catch (...) {
        // A failed pass waits for the next tick.
      }
    }
    // Counts from the end of the pass, so a slow one is not followed by a burst: due at 10 s and
    // done at 13.5 s, the next is at 14.5 s.
    next = std::max(next, Clock::now()) + kTick;
  }
}

}  // namespace

WarmingState::WarmingState(size_t num_warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
                           SearcherGenerationInventory inventory)
    : inner_(
          std::make_shared<Inner>(num_warming_threads, std::move(warmers), std::move(inventory))) {}

bool WarmingState::gc_thread_started() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->gc_thread.has_value();
}

error::Result<void> WarmingState::warm_new_searcher_generation(const Searcher& searcher) const {
  std::lock_guard lock(inner_->mutex);
  KOVA_CHECK(!inner_->poisoned, "the warming state is poisoned");
  std::vector<std::shared_ptr<Warmer>> warmers = inner_->prune();
  if (warmers.empty()) return {};
  if (!inner_->gc_thread) {
    try {
      // A strong capture would let the thread keep alive the very state that owns it.
      inner_->gc_thread = common::spawn_named_thread(
          "brennox-warm-gc", [weak = std::weak_ptr<Inner>(inner_)] { gc_loop(weak); });
    } catch (const std::system_error&) {
      return kovadb::unexpected(
          error::BrennoxError::system_error("Failed to spawn warmer GC thread"));
    }
  }
  // Recorded before warming, so a generation whose warming fails halfway is still collected once
  // it is gone.
  inner_->warmed_generation_ids.insert(searcher.generation().generation_id);
  // Four threads and two warmers give a pool of two; with fewer than two the warmers run in turn
  // on this thread and stop at the first error.
  const size_t n = std::min(inner_->num_warming_threads, warmers.size());
  try {
    if (n < 2) {
      for (const std::shared_ptr<Warmer>& w : warmers) KOVA_TRY(w->warm(searcher));
      return {};
    }
    KOVA_ASSIGN_OR_RETURN(Executor pool, Executor::multi_thread(n, "brennox-warm-"));
    auto warmed = pool.map<bool>(
        [&](const std::shared_ptr<Warmer>& w) -> error::Result<bool> {
          KOVA_TRY(w->warm(searcher));
          return true;
        },
        std::span<const std::shared_ptr<Warmer>>(warmers));
    if (!warmed) return kovadb::unexpected(std::move(warmed).error());
    return {};
  } catch (...) {
    // Only an exception poisons the state; a warmer that returns an error leaves it usable for the
    // next generation.
    inner_->poisoned = true;
    throw;
  }
}

}  // namespace brennox::core
