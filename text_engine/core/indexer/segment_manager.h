// indexer::SegmentManager: the two registers of an index's segments, those added since the
// last commit (uncommitted) and those of the last commit (committed), behind one reader-writer
// lock. A segment id is in at most one register at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "text_engine/core/error/error.h"
#include "text_engine/core/index/index_meta.h"
#include "text_engine/core/index/segment_id.h"
#include "text_engine/core/indexer/segment_entry.h"

namespace brennox::indexer {

// Which register a merge found its segments in.
enum class SegmentsStatus : uint8_t { kUncommitted = 0, kCommitted = 1 };

// A hash map from segment id to entry; its iteration order carries no meaning. Not
// thread-safe: the SegmentManager's lock guards it.
class SegmentRegister {
 public:
  SegmentRegister() = default;
  // Later entries of one id replace earlier ones.
  SegmentRegister(std::vector<index::SegmentMeta> metas, const DeleteCursor& cursor);

  std::optional<SegmentEntry> get(const index::SegmentId& id) const;
  // The metas of the entries whose id is not in `excluded`.
  std::vector<index::SegmentMeta> get_mergeable_segments(
      const std::unordered_set<index::SegmentId>& excluded) const;
  std::vector<SegmentEntry> segment_entries() const;
  std::vector<index::SegmentMeta> segment_metas() const;
  void clear() { entries_.clear(); }
  // Replaces (and drops) an entry of the same id.
  void add_segment_entry(SegmentEntry entry);
  void remove_segment(const index::SegmentId& id) { entries_.erase(id); }
  bool contains_all(const std::vector<index::SegmentId>& ids) const;
  size_t size() const { return entries_.size(); }
  // Drops the entries whose segment has no alive document.
  void remove_empty_segments();

 private:
  std::unordered_map<index::SegmentId, SegmentEntry> entries_;
};

// Thread-safe; each operation takes the lock and releases it before it returns.
class SegmentManager {
 public:
  SegmentManager() = default;
  // `committed` from the metas (each with a copy of `cursor` and no bit set); `uncommitted`
  // empty.
  SegmentManager(std::vector<index::SegmentMeta> committed_metas, const DeleteCursor& cursor);

  // Into `uncommitted`; an entry with the same id is replaced.
  void add_segment(SegmentEntry entry);
  // Copies of the uncommitted entries, then of the committed ones.
  std::vector<SegmentEntry> segment_entries() const;
  // `committed` becomes exactly `entries`; `uncommitted` is emptied.
  void commit(std::vector<SegmentEntry> entries);
  // Drops the committed entries without alive documents, then returns the metas of the rest.
  std::vector<index::SegmentMeta> committed_segment_metas();
  // Metas not in `in_merge`: the committed ones first, then the uncommitted ones.
  std::pair<std::vector<index::SegmentMeta>, std::vector<index::SegmentMeta>>
  get_mergeable_segments(const std::unordered_set<index::SegmentId>& in_merge) const;

  // Copies of the entries of `ids` (in that order) from the register that holds all of them,
  // `uncommitted` first; InvalidArgument "Merge operation sent for segments that are not all
  // uncommitted or committed." otherwise.
  error::Result<std::vector<SegmentEntry>> start_merge(
      const std::vector<index::SegmentId>& ids) const;
  // In the register holding every id (`uncommitted` first): removes them and adds `result`
  // (when given); returns that register. InvalidArgument "The segments that were merged could
  // not be found in the SegmentManager. ..." when neither holds them all (nothing changes).
  error::Result<SegmentsStatus> end_merge(const std::vector<index::SegmentId>& ids,
                                          std::optional<SegmentEntry> result);

  // For tests.
  size_t num_uncommitted() const;
  size_t num_committed() const;

 private:
  mutable std::shared_mutex mutex_;
  SegmentRegister uncommitted_;  // guarded by mutex_
  SegmentRegister committed_;    // guarded by mutex_
};

}  // namespace brennox::indexer
