/*
 * Moves segments through their life between commits: they enter as uncommitted, a commit swaps in
 * a whole new committed set, and a merge replaces several entries of one register by at most one.
 * The registers do the map work without locking, while the manager's methods take the lock around
 * them. A merge spans two calls, start_merge and end_merge, with the lock free in between, so the
 * second looks its segments up again instead of relying on what the first found.
 */
#include "text_engine/core/indexer/segment_manager.h"

#include <mutex>

#include "src/common/check.h"

namespace brennox::indexer {

namespace {

// Goes by the meta alone: deletes held only in an entry's alive_bitset do not make its segment
// count as empty.
bool has_alive_documents(const index::SegmentMeta& meta) { return meta.num_docs() > 0; }

}  // namespace

SegmentRegister::SegmentRegister(std::vector<index::SegmentMeta> metas,
                                 const DeleteCursor& cursor) {
  for (index::SegmentMeta& meta : metas) {
    add_segment_entry(SegmentEntry{std::move(meta), cursor, std::nullopt});
  }
}

std::optional<SegmentEntry> SegmentRegister::get(const index::SegmentId& id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<index::SegmentMeta> SegmentRegister::get_mergeable_segments(
    const std::unordered_set<index::SegmentId>& excluded) const {
  std::vector<index::SegmentMeta> out;
  for (const auto& [id, entry] : entries_) {
    if (!excluded.contains(id)) out.push_back(entry.meta);
  }
  return out;
}

std::vector<SegmentEntry> SegmentRegister::segment_entries() const {
  std::vector<SegmentEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry);
  return out;
}

std::vector<index::SegmentMeta> SegmentRegister::segment_metas() const {
  std::vector<index::SegmentMeta> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry.meta);
  return out;
}

void SegmentRegister::add_segment_entry(SegmentEntry entry) {
  // The id is copied first because segment_id() returns a reference that may point into the entry
  // moved on the next line.
  const index::SegmentId id = entry.segment_id();
  entries_.insert_or_assign(id, std::move(entry));
}

// True for an empty list, so a merge of no ids resolves to the uncommitted register.
bool SegmentRegister::contains_all(const std::vector<index::SegmentId>& ids) const {
  for (const index::SegmentId& id : ids) {
    if (!entries_.contains(id)) return false;
  }
  return true;
}

void SegmentRegister::remove_empty_segments() {
  std::erase_if(entries_, [](const auto& kv) { return !has_alive_documents(kv.second.meta); });
}

SegmentManager::SegmentManager(std::vector<index::SegmentMeta> committed_metas,
                               const DeleteCursor& cursor)
    : committed_(std::move(committed_metas), cursor) {}

void SegmentManager::add_segment(SegmentEntry entry) {
  std::unique_lock lock(mutex_);
  uncommitted_.add_segment_entry(std::move(entry));
}

std::vector<SegmentEntry> SegmentManager::segment_entries() const {
  // One lock covers both reads; a commit between them could otherwise make a segment show up twice
  // or not at all.
  std::shared_lock lock(mutex_);
  std::vector<SegmentEntry> out = uncommitted_.segment_entries();
  std::vector<SegmentEntry> committed = committed_.segment_entries();
  out.insert(out.end(), std::make_move_iterator(committed.begin()),
             std::make_move_iterator(committed.end()));
  return out;
}

void SegmentManager::commit(std::vector<SegmentEntry> entries) {
  // Both registers change under one exclusive lock, so readers never see them half replaced. A
  // segment missing from `entries` is forgotten, and a running merge that includes it will fail in
  // end_merge.
  std::unique_lock lock(mutex_);
  committed_.clear();
  uncommitted_.clear();
  for (SegmentEntry& entry : entries) committed_.add_segment_entry(std::move(entry));
}

std::vector<index::SegmentMeta> SegmentManager::committed_segment_metas() {
  {
    // Erasing needs the exclusive lock. The inner scope must end before the shared lock is taken,
    // as a thread may not lock a std::shared_mutex it already holds.
    std::unique_lock lock(mutex_);
    committed_.remove_empty_segments();
  }
  std::shared_lock lock(mutex_);
  return committed_.segment_metas();
}

std::pair<std::vector<index::SegmentMeta>, std::vector<index::SegmentMeta>>
SegmentManager::get_mergeable_segments(const std::unordered_set<index::SegmentId>& in_merge) const {
  std::shared_lock lock(mutex_);
  return {committed_.get_mergeable_segments(in_merge),
          uncommitted_.get_mergeable_segments(in_merge)};
}

error::Result<std::vector<SegmentEntry>> SegmentManager::start_merge(
    const std::vector<index::SegmentId>& ids) const {
  std::shared_lock lock(mutex_);
  const SegmentRegister* reg = nullptr;
  // With A and B uncommitted and C committed, [A, B] and [C] are accepted, while [A, C] is refused
  // because neither register holds both.
  if (uncommitted_.contains_all(ids)) {
    reg = &uncommitted_;
  } else if (committed_.contains_all(ids)) {
    reg = &committed_;
  } else {
    return kovadb::unexpected(error::BrennoxError::invalid_argument(
        "Merge operation sent for segments that are not all uncommitted or committed."));
  }
  std::vector<SegmentEntry> out;
  out.reserve(ids.size());
  for (const index::SegmentId& id : ids) {
    std::optional<SegmentEntry> entry = reg->get(id);
    // Holds because the shared lock has been kept since contains_all, so no writer can have
    // removed the id.
    KOVA_CHECK(entry.has_value(),
               "Segment id not found {}. Should never happen because of the "
               "contains all if-block.");
    out.push_back(std::move(*entry));
  }
  return out;
}

error::Result<SegmentsStatus> SegmentManager::end_merge(const std::vector<index::SegmentId>& ids,
                                                        std::optional<SegmentEntry> result) {
  std::unique_lock lock(mutex_);
  SegmentRegister* reg = nullptr;
  SegmentsStatus status;
  // A commit during the merge may have moved the segments: if A and B started as uncommitted and
  // were then committed, they are found in the second branch and the status is kCommitted.
  if (uncommitted_.contains_all(ids)) {
    reg = &uncommitted_;
    status = SegmentsStatus::kUncommitted;
  } else if (committed_.contains_all(ids)) {
    reg = &committed_;
    status = SegmentsStatus::kCommitted;
  } else {
    return kovadb::unexpected(error::BrennoxError::invalid_argument(
        "The segments that were merged could not be found in the SegmentManager. This is not "
        "necessarily a bug, and can happen after a rollback for instance."));
  }
  // Removal comes before the insertion, so a result that reused an input's id would not be erased
  // again. Without a result the register just shrinks.
  for (const index::SegmentId& id : ids) reg->remove_segment(id);
  if (result.has_value()) reg->add_segment_entry(std::move(*result));
  return status;
}

size_t SegmentManager::num_uncommitted() const {
  std::shared_lock lock(mutex_);
  return uncommitted_.size();
}

size_t SegmentManager::num_committed() const {
  std::shared_lock lock(mutex_);
  return committed_.size();
}

}  // namespace brennox::indexer
