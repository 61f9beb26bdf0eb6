#include "src/vector/hnsw/graph_undo.h"

#include <algorithm>
#include <utility>

#include "src/common/check.h"

namespace kovadb::hnsw {

ListJournal::ListJournal(size_t first) : first_(first) {}

ListJournal::~ListJournal() = default;

void ListJournal::save(const NodeStorage& storage, uint32_t id) {
  if (saved_flags_ != nullptr) {
    if (saved_flags_[id] != 0) return;
  } else if (saved_ids_.contains(id)) {
    return;
  }
  // Everything that may fail comes before the node counts as saved, so that a failure here
  // leaves the node to be saved by its next change (this one does not happen).
  Saved saved;
  saved.id = id;
  const std::span<const uint32_t> level0 = storage.level0_neighbors(id);
  saved.level0.assign(level0.begin(), level0.end());
  const NodeStorage::UpperLists& upper = storage.upper_lists(id);
  if (!upper.empty()) saved.upper = std::make_unique<NodeStorage::UpperLists>(upper);
  if (saved_flags_ != nullptr) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      saved_.push_back(std::move(saved));
    }
    saved_flags_[id] = 1;
  } else {
    if (saved_.size() == saved_.capacity()) saved_.reserve(std::max<size_t>(16, 2 * saved_.size()));
    saved_ids_.insert(id);
    saved_.push_back(std::move(saved));
  }
}

void ListJournal::go_concurrent() {
  if (saved_flags_ != nullptr || first_ == 0) return;
  saved_flags_ = std::make_unique<uint8_t[]>(first_);
  for (uint32_t id : saved_ids_) saved_flags_[id] = 1;
  std::unordered_set<uint32_t>().swap(saved_ids_);
}

void ListJournal::restore(NodeStorage& storage) {
  KOVA_CHECK(storage.journal() != this, "a journal restored while it records");
  for (Saved& saved : saved_) {
    storage.set_neighbors_at_level(saved.id, 0, saved.level0);
    storage.exchange_upper_lists(saved.id, saved.upper);
  }
  saved_.clear();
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
