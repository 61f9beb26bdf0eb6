#include "text_engine/core/reader/index_reader.h"

#include <array>
#include <utility>
#include <vector>

#include "text_engine/core/index/segment_reader.h"

namespace brennox::reader {
namespace {

std::atomic<uint64_t> next_reader_uid{1};

// The searchers the calling thread took last, one entry per reader it used recently. An entry
// is reused while its reader has published nothing new, so that taking the searcher costs one
// uncontended reference-count increment and no read-modify-write of a word other threads
// write. The entry refers weakly to a pin: the calling thread's own reference to the searcher,
// with a reference count of its own, which the reader holds (InnerIndexReader::pins_). So the
// reader's publication or end releases every thread's pin of the searcher it let go, also
// while those threads idle.
struct CachedSearcher {
  uint64_t reader_uid = 0;  // 0: free
  uint64_t publications = 0;
  std::weak_ptr<const core::SearcherInner> searcher;  // shares the pin's count
};
constexpr size_t kCachedReaders = 4;
thread_local std::array<CachedSearcher, kCachedReaders> cached_searchers;
thread_local size_t next_victim = 0;

// One thread's reference to a searcher, on a cache line of its own so that the counts of two
// threads' pins never share one.
struct alignas(64) Pin {
  explicit Pin(std::shared_ptr<const core::SearcherInner> s) : searcher(std::move(s)) {}
  std::shared_ptr<const core::SearcherInner> searcher;
};

CachedSearcher* cached_entry(uint64_t uid) {
  for (CachedSearcher& entry : cached_searchers) {
    if (entry.reader_uid == uid) return &entry;
  }
  return nullptr;
}

}  // namespace

InnerIndexReader::InnerIndexReader(index::Index index, size_t doc_store_cache_blocks,
                                   core::WarmingState warming_state,
                                   std::shared_ptr<std::atomic<uint64_t>> generation_counter,
                                   core::SearcherGenerationInventory inventory,
                                   std::shared_ptr<const core::SearcherInner> first_searcher)
    : uid_(next_reader_uid.fetch_add(1, std::memory_order_relaxed)),
      index_(std::move(index)),
      doc_store_cache_blocks_(doc_store_cache_blocks),
      warming_state_(std::move(warming_state)),
      searcher_generation_counter_(std::move(generation_counter)),
      inventory_(std::move(inventory)),
      current_searcher_(std::move(first_searcher)) {}

InnerIndexReader::~InnerIndexReader() {
  // The entries of other threads expire with the searcher and are reused at their next slow
  // path.
  if (CachedSearcher* entry = cached_entry(uid_)) *entry = CachedSearcher();
}

error::Result<std::shared_ptr<const core::SearcherInner>> InnerIndexReader::create_searcher(
    const index::Index& index, size_t doc_store_cache_blocks,
    const core::WarmingState& warming_state, std::atomic<uint64_t>& generation_counter,
    const core::SearcherGenerationInventory& inventory) {
  std::vector<index::SegmentReader> segment_readers;
  {
    auto lock = index.directory().acquire_lock(directory::META_LOCK);
    if (!lock) return kovadb::unexpected(error::BrennoxError(std::move(lock).error()));
    KOVA_ASSIGN_OR_RETURN(index::IndexMeta metas, index.load_metas());
    segment_readers.reserve(metas.segments.size());
    for (const index::SegmentMeta& meta : metas.segments) {
      KOVA_ASSIGN_OR_RETURN(index::SegmentReader reader,
                            index::SegmentReader::open(index.segment(meta)));
      segment_readers.push_back(std::move(reader));
    }
  }  // the segments' records and the lock go here
  const uint64_t generation_id = generation_counter.fetch_add(1, std::memory_order_acq_rel);
  auto generation = inventory.track(
      core::SearcherGeneration::from_segment_readers(segment_readers, generation_id));
  KOVA_ASSIGN_OR_RETURN(
      core::SearcherInner built,
      core::SearcherInner::create(index.schema(), index, std::move(segment_readers),
                                  std::move(generation), doc_store_cache_blocks));
  auto searcher = std::make_shared<const core::SearcherInner>(std::move(built));
  KOVA_TRY(warming_state.warm_new_searcher_generation(core::Searcher(searcher)));
  return searcher;
}

error::Result<void> InnerIndexReader::reload() {
  std::lock_guard lock(reload_mutex_);
  KOVA_ASSIGN_OR_RETURN(std::shared_ptr<const core::SearcherInner> searcher,
                        create_searcher(index_, doc_store_cache_blocks_, warming_state_,
                                        *searcher_generation_counter_, inventory_));
  publish(std::move(searcher));
  return {};
}

void InnerIndexReader::publish(std::shared_ptr<const core::SearcherInner> searcher) {
  {
    // Released outside the lock: the old searcher and every thread's pin of it.
    std::shared_ptr<const core::SearcherInner> previous;
    std::vector<std::shared_ptr<const core::SearcherInner>> previous_pins;
    std::lock_guard lock(current_mutex_);
    previous = std::exchange(current_searcher_, std::move(searcher));
    previous_pins.swap(pins_);
    pins_kept_ = 0;
  }
  publications_.fetch_add(1, std::memory_order_acq_rel);
}

core::Searcher InnerIndexReader::searcher() const {
  const uint64_t publications = publications_.load(std::memory_order_acquire);
  CachedSearcher* entry = cached_entry(uid_);
  if (entry != nullptr && entry->publications == publications) {
    // Null only when a publication released the pin and the counter has not moved yet.
    if (std::shared_ptr<const core::SearcherInner> pinned = entry->searcher.lock()) {
      return core::Searcher(std::move(pinned));
    }
  }
  // The slow path: first free the entries whose pins are gone (their readers published since,
  // or ended).
  for (CachedSearcher& other : cached_searchers) {
    if (&other != entry && other.reader_uid != 0 && other.searcher.expired()) {
      other = CachedSearcher();
    }
  }
  if (entry == nullptr) {
    entry = cached_entry(0);
    if (entry == nullptr) {
      entry = &cached_searchers[next_victim];
      next_victim = (next_victim + 1) % kCachedReaders;
    }
    entry->reader_uid = uid_;
  }
  std::shared_ptr<const core::SearcherInner> pinned;
  {
    // Under the lock of publication, so that no pin of a replaced searcher is kept.
    std::lock_guard lock(current_mutex_);
    auto pin = std::make_shared<Pin>(current_searcher_);
    pinned = std::shared_ptr<const core::SearcherInner>(pin, pin->searcher.get());
    // Pins that only the reader holds any more belong to threads that exited or idle: they
    // go once they are as many as those kept at the last pruning (an idle thread makes a new
    // pin at its next call).
    if (pins_.size() >= 2 * pins_kept_ + kCachedReaders) {
      std::erase_if(pins_, [](const auto& p) { return p.use_count() == 1; });
      pins_kept_ = pins_.size();
    }
    pins_.push_back(pinned);
  }
  // The counter was loaded before the lock: the pin is at least as new as the publication it
  // names.
  entry->searcher = pinned;
  entry->publications = publications;
  return core::Searcher(std::move(pinned));
}

error::Result<IndexReader> IndexReaderBuilder::try_into() const {
  core::SearcherGenerationInventory inventory;
  core::WarmingState warming_state(num_warming_threads_, warmers_, inventory);
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  KOVA_ASSIGN_OR_RETURN(std::shared_ptr<const core::SearcherInner> first,
                        InnerIndexReader::create_searcher(index_, doc_store_cache_blocks_,
                                                          warming_state, *counter, inventory));
  auto inner = std::make_shared<InnerIndexReader>(index_, doc_store_cache_blocks_,
                                                  std::move(warming_state), std::move(counter),
                                                  std::move(inventory), std::move(first));
  if (reload_policy_ == ReloadPolicy::kManual) return IndexReader(std::move(inner), std::nullopt);
  // The callback holds the shared state, not the reader: dropping the reader drops the
  // subscription and so ends the watch.
  directory::WatchCallback callback([state = inner] {
    try {
      (void)state->reload();
    } catch (...) {
      // A failed reload leaves the current searcher; the next change tries again.
    }
  });
  KOVA_ASSIGN_OR_RETURN(directory::WatchSubscription subscription,
                        index_.directory().watch(std::move(callback)));
  return IndexReader(std::move(inner), std::move(subscription));
}

}  // namespace brennox::reader

namespace brennox::index {

reader::IndexReaderBuilder Index::reader_builder() const {
  return reader::IndexReaderBuilder(*this);
}

}  // namespace brennox::index
