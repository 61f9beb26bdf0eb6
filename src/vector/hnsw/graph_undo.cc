#include "src/vector/hnsw/graph_undo.h"

#include <algorithm>
#include <new>
#include <utility>

#include "src/common/check.h"
#include "src/common/fault_point.h"

namespace kovadb::hnsw {

ListJournal::ListJournal(size_t first) : first_(first) {}

ListJournal::~ListJournal() { free_blocks(); }

namespace {

// Block sizes: the first block of a run on the calling thread, the smallest block once the
// pool's threads save (mapped, so never from their heaps), and the size past which blocks stop
// doubling. Room a block never uses costs no memory once mapped.
constexpr size_t kFirstBlockBytes = size_t{4} << 10;
constexpr size_t kConcurrentBlockBytes = size_t{1} << 20;
constexpr size_t kLargestBlockBytes = size_t{16} << 20;

}  // namespace

uint32_t* ListJournal::claim(size_t words) {
  if (tail_ != nullptr && tail_->words - tail_->used >= words) {
    uint32_t* out = tail_->data() + tail_->used;
    tail_->used += words;
    return out;
  }
  fault_point();
  size_t bytes =
      tail_ == nullptr ? kFirstBlockBytes : std::min(2 * tail_->bytes, kLargestBlockBytes);
  if (!saved_flags_.empty()) bytes = std::max(bytes, kConcurrentBlockBytes);
  bytes = std::max(bytes, sizeof(Block) + words * sizeof(uint32_t));
  void* p =
      bytes >= heap_detail::kMappedBytes ? heap_detail::map_pages(bytes) : ::operator new(bytes);
  auto* block = new (p) Block{.next = nullptr,
                              .bytes = bytes,
                              .words = (bytes - sizeof(Block)) / sizeof(uint32_t),
                              .used = words};
  (tail_ == nullptr ? head_ : tail_->next) = block;
  tail_ = block;
  return block->data();
}

void ListJournal::free_blocks() {
  for (Block* block = head_; block != nullptr;) {
    Block* next = block->next;
    const size_t bytes = block->bytes;
    if (bytes >= heap_detail::kMappedBytes) {
      heap_detail::unmap_pages(block, bytes);
    } else {
      ::operator delete(block);
    }
    block = next;
  }
  head_ = tail_ = nullptr;
}

void ListJournal::save(const NodeStorage& storage, uint32_t id) {
  const bool concurrent = !saved_flags_.empty();
  if (concurrent) {
    if (saved_flags_[id] != 0) return;
  } else if (saved_ids_.contains(id)) {
    return;
  }
  const std::span<const uint32_t> level0 = storage.level0_neighbors(id);
  const NodeStorage::UpperLists& upper = storage.upper_lists(id);
  size_t words = 3 + upper.size() + level0.size();
  for (const std::vector<uint32_t>& list : upper) words += list.size();
  // Everything that may fail comes before the node counts as saved, so that a failure here
  // leaves the node to be saved by its next change (this one does not happen).
  uint32_t* out = nullptr;
  if (concurrent) {
    std::lock_guard<std::mutex> guard(mu_);
    out = claim(words);
  } else {
    saved_ids_.insert(id);
    try {
      out = claim(words);
    } catch (...) {
      saved_ids_.erase(id);
      throw;
    }
  }
  // The claimed words are this node's alone: they are written outside the lock.
  *out++ = id;
  *out++ = static_cast<uint32_t>(level0.size());
  *out++ = static_cast<uint32_t>(upper.size());
  for (const std::vector<uint32_t>& list : upper) *out++ = static_cast<uint32_t>(list.size());
  out = std::copy(level0.begin(), level0.end(), out);
  for (const std::vector<uint32_t>& list : upper) out = std::copy(list.begin(), list.end(), out);
  if (concurrent) saved_flags_[id] = 1;
}

void ListJournal::go_concurrent() {
  if (!saved_flags_.empty() || first_ == 0) return;
  saved_flags_.assign(first_, 0);
  for (uint32_t id : saved_ids_) saved_flags_[id] = 1;
  absl::flat_hash_set<uint32_t>().swap(saved_ids_);
}

void ListJournal::restore(NodeStorage& storage) {
  KOVA_CHECK(storage.journal() != this, "a journal restored while it records");
  // A saved node's lists go back into the lists it holds, which had room for them when they
  // were saved and have lost none since: nothing allocates.
  for (Block* block = head_; block != nullptr; block = block->next) {
    const uint32_t* w = block->data();
    const uint32_t* const end = w + block->used;
    while (w < end) {
      const uint32_t id = w[0];
      const uint32_t count = w[1];
      const uint32_t levels = w[2];
      const uint32_t* counts = w + 3;
      const uint32_t* ids = counts + levels;
      storage.set_neighbors_at_level(id, 0, std::span<const uint32_t>(ids, count));
      ids += count;
      storage.keep_upper_levels(id, levels);
      for (uint32_t l = 0; l < levels; ++l) {
        storage.set_neighbors_at_level(id, static_cast<uint8_t>(l + 1),
                                       std::span<const uint32_t>(ids, counts[l]));
        ids += counts[l];
      }
      w = ids;
    }
  }
  free_blocks();
}

GraphUndo::GraphUndo(HNSWIndex& graph)
    : nodes_(graph.len()),
      entry_point_(graph.entry_point()),
      rng_state_(graph.rng_state()),
      journal_(graph.len()) {
  NodeStorage& storage = graph.mutable_storage();
  KOVA_CHECK(storage.journal() == nullptr, "a graph recorded twice");
  if (storage.sq8_enabled() && !storage.sq8_trained()) {
    copy_.emplace(graph.copy_with_room(nodes_));
  } else {
    storage.set_journal(&journal_);
  }
}

GraphUndo::~GraphUndo() = default;

void GraphUndo::roll_back(HNSWIndex& graph) {
  KOVA_CHECK(!done_, "a graph undo used twice");
  done_ = true;
  if (copy_.has_value()) {
    graph = std::move(*copy_);
    copy_.reset();
    return;
  }
  NodeStorage& storage = graph.mutable_storage();
  storage.set_journal(nullptr);
  journal_.restore(storage);
  storage.truncate(nodes_);
  const HNSWParams params = graph.params();
  const DistanceMetric metric = graph.metric();
  graph = HNSWIndex::from_parts(std::move(storage), entry_point_, params, rng_state_, metric);
}

void GraphUndo::keep(HNSWIndex& graph) {
  KOVA_CHECK(!done_, "a graph undo used twice");
  done_ = true;
  copy_.reset();
  graph.mutable_storage().set_journal(nullptr);
}

void GraphUndo::release() {
  KOVA_CHECK(!done_, "a graph undo used twice");
  done_ = true;
  copy_.reset();
}

}  // namespace kovadb::hnsw
