// IndexReader: gives searches a consistent view of the last commit of an index and keeps it
// current: it holds one current searcher, replaced by reload (on request, and after every
// change of meta.json under ReloadPolicy::kOnCommitWithDelay).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "text_engine/core/core/searcher.h"
#include "text_engine/core/core/warming.h"
#include "text_engine/core/directory/directory.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/index/index.h"

namespace brennox::reader {

enum class ReloadPolicy : uint8_t {
  kManual = 0,             // reloads only through IndexReader::reload
  kOnCommitWithDelay = 1,  // and after every change of meta.json the directory reports
};

class IndexReader;

// The state shared by a reader and its reload callback.
//
// Thread-safe. searcher() takes no lock while nothing was published since the calling thread's
// last call: it compares an atomic publication counter with the one the calling thread cached
// beside its pin of the current searcher (a reference of its own, with its own count, held by
// pins_), and makes a new pin (under a lock held only for that) when the counter moved. A
// publication, or the reader's end, releases every pin of the searcher it lets go: no thread's
// cache keeps a searcher alive. Reloads are serialised by reload_mutex_, so the searcher published
// last is always built from the newest meta.json any reload read.
class InnerIndexReader {
 public:
  InnerIndexReader(index::Index index, size_t doc_store_cache_blocks,
                   core::WarmingState warming_state,
                   std::shared_ptr<std::atomic<uint64_t>> generation_counter,
                   core::SearcherGenerationInventory inventory,
                   std::shared_ptr<const core::SearcherInner> first_searcher);
  ~InnerIndexReader();
  InnerIndexReader(const InnerIndexReader&) = delete;
  InnerIndexReader& operator=(const InnerIndexReader&) = delete;

  // Opens every segment of the current meta.json under META_LOCK and builds the searcher over
  // them, its generation drawn from `generation_counter` and tracked in `inventory`, then
  // warms it. The lock is released whatever happens.
  static error::Result<std::shared_ptr<const core::SearcherInner>> create_searcher(
      const index::Index& index, size_t doc_store_cache_blocks,
      const core::WarmingState& warming_state, std::atomic<uint64_t>& generation_counter,
      const core::SearcherGenerationInventory& inventory);

  // Builds a searcher from the current meta.json and publishes it; on failure the current one
  // stays.
  error::Result<void> reload();
  // The current searcher; never waits.
  core::Searcher searcher() const;

  const core::SearcherGenerationInventory& inventory() const { return inventory_; }
  const index::Index& index() const { return index_; }

 private:
  void publish(std::shared_ptr<const core::SearcherInner> searcher);

  const uint64_t uid_;  // tells this reader's entries apart in the per-thread caches
  const index::Index index_;
  const size_t doc_store_cache_blocks_;
  const core::WarmingState warming_state_;
  const std::shared_ptr<std::atomic<uint64_t>> searcher_generation_counter_;
  const core::SearcherGenerationInventory inventory_;
  // Held only to copy or replace the pointer, never while a searcher is built.
  mutable std::mutex current_mutex_;
  std::shared_ptr<const core::SearcherInner> current_searcher_;  // guarded by current_mutex_
  // The threads' pins of current_searcher_, which their caches refer to weakly; guarded by
  // current_mutex_.
  mutable std::vector<std::shared_ptr<const core::SearcherInner>> pins_;
  mutable size_t pins_kept_ = 0;  // pins_ left by the last pruning; guarded by current_mutex_
  // Bumped after every replacement of current_searcher_ (release).
  std::atomic<uint64_t> publications_{0};
  std::mutex reload_mutex_;  // held across the creation and publication of one reload
};

// The settings of a reader still to be made.
class IndexReaderBuilder {
 public:
  explicit IndexReaderBuilder(index::Index index) : index_(std::move(index)) {}

  IndexReaderBuilder& reload_policy(ReloadPolicy policy) {
    reload_policy_ = policy;
    return *this;
  }
  IndexReaderBuilder& warmers(std::vector<std::weak_ptr<core::Warmer>> warmers) {
    warmers_ = std::move(warmers);
    return *this;
  }
  IndexReaderBuilder& num_warming_threads(size_t n) {
    num_warming_threads_ = n;
    return *this;
  }
  IndexReaderBuilder& doc_store_cache_blocks(size_t n) {
    doc_store_cache_blocks_ = n;
    return *this;
  }

  // The reader with its first searcher (and, when the policy asks, its watch of meta.json);
  // the error of either, and then no reader exists.
  error::Result<IndexReader> try_into() const;

 private:
  ReloadPolicy reload_policy_ = ReloadPolicy::kOnCommitWithDelay;
  index::Index index_;
  std::vector<std::weak_ptr<core::Warmer>> warmers_;
  size_t num_warming_threads_ = 1;
  size_t doc_store_cache_blocks_ = 100;
};

// Move-only. Destroying it unregisters its reload callback; searchers taken from it stay
// usable.
class IndexReader {
 public:
  IndexReader(IndexReader&&) noexcept = default;
  IndexReader& operator=(IndexReader&&) noexcept = default;

  // A new reference to the current searcher; never fails and never waits for a reload.
  core::Searcher searcher() const { return inner_->searcher(); }
  error::Result<void> reload() const { return inner_->reload(); }

  const std::shared_ptr<InnerIndexReader>& inner() const { return inner_; }

 private:
  friend class IndexReaderBuilder;
  IndexReader(std::shared_ptr<InnerIndexReader> inner,
              std::optional<directory::WatchSubscription> subscription)
      : inner_(std::move(inner)), watch_subscription_(std::move(subscription)) {}

  std::shared_ptr<InnerIndexReader> inner_;
  std::optional<directory::WatchSubscription> watch_subscription_;
};

}  // namespace brennox::reader
