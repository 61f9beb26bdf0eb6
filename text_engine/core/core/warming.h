// Searcher warming: registered Warmers prepare themselves for each new searcher before it is
// handed out, and a background thread ("brennox-warm-gc") tells them once a second when warmed
// searcher generations have died. Without warmers nothing runs and no thread starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "text_engine/core/core/searcher.h"
#include "text_engine/core/error/error.h"

namespace brennox::core {

// Implemented by users of the reader; called from the reload threads (warm) and the GC thread
// (garbage_collect), never both at once.
class Warmer {
 public:
  virtual ~Warmer() = default;
  virtual error::Result<void> warm(const Searcher& searcher) = 0;
  // `live_generations` are the generations some searcher still holds.
  virtual void garbage_collect(const std::vector<const SearcherGeneration*>& live_generations) = 0;
};

// The warming state of one index reader. Thread-safe: one mutex serialises warming calls and
// GC passes. The warmers are held weakly; the GC thread holds the state weakly and never ends.
class WarmingState {
 public:
  WarmingState(size_t num_warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
               SearcherGenerationInventory inventory);

  // Runs every live warmer on the searcher (on this thread, or on a pool of its own when more
  // than one thread may warm) and records its generation; the first error is returned. With no
  // live warmer it returns at once. A warmer that throws leaves the state unusable: later calls
  // stop with an assertion.
  error::Result<void> warm_new_searcher_generation(const Searcher& searcher) const;

  // Whether the GC thread was started (for tests).
  bool gc_thread_started() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace brennox::core
