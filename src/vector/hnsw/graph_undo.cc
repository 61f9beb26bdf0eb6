#include "src/vector/hnsw/graph_undo.h"

#include <algorithm>
#include <utility>

#include "src/common/check.h"

namespace kovadb::hnsw {

ListJournal::ListJournal(size_t first) : first_(first) {}

ListJournal::~ListJournal() = default;

namespace {

// Room for `more` further elements, growing geometrically so that a long run stays linear.
template <typename T>
void reserve_more(std::vector<T>& v, size_t more) {
  if (v.size() + more > v.capacity()) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

}  // namespace

void ListJournal::save(const NodeStorage& storage, uint32_t id) {
  if (saved_flags_ != nullptr) {
    if (saved_flags_[id] != 0) return;
  } else if (saved_ids_.contains(id)) {
    return;
  }
  // Everything that may fail comes before the node counts as saved, so that a failure here
  // leaves the node to be saved by its next change (this one does not happen).
  const std::span<const uint32_t> level0 = storage.level0_neighbors(id);
  Saved saved;
  saved.id = id;
  saved.count = static_cast<uint32_t>(level0.size());
  const NodeStorage::UpperLists& upper = storage.upper_lists(id);
  if (!upper.empty()) saved.upper = std::make_unique<NodeStorage::UpperLists>(upper);
  auto append = [&] {
    reserve_more(saved_, 1);
    reserve_more(level0_ids_, level0.size());
    saved.offset = level0_ids_.size();
    level0_ids_.insert(level0_ids_.end(), level0.begin(), level0.end());
    saved_.push_back(std::move(saved));
  };
  if (saved_flags_ != nullptr) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      append();
    }
    saved_flags_[id] = 1;
  } else {
    saved_ids_.insert(id);
    try {
      append();
    } catch (...) {
      saved_ids_.erase(id);
      throw;
    }
  }
}

void ListJournal::go_concurrent() {
  if (saved_flags_ != nullptr || first_ == 0) return;
  saved_flags_ = std::make_unique<uint8_t[]>(first_);
  for (uint32_t id : saved_ids_) saved_flags_[id] = 1;
  absl::flat_hash_set<uint32_t>().swap(saved_ids_);
}

void ListJournal::restore(NodeStorage& storage) {
  KOVA_CHECK(storage.journal() != this, "a journal restored while it records");
  for (Saved& saved : saved_) {
    storage.set_neighbors_at_level(
        saved.id, 0, std::span<const uint32_t>(level0_ids_.data() + saved.offset, saved.count));
    storage.exchange_upper_lists(saved.id, saved.upper);
  }
  saved_.clear();
  level0_ids_.clear();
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
