// MergePolicy: decides which segments are merged into one; LogMergePolicy, which cuts the
// segments into levels on a logarithmic scale of their live document counts.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "text_engine/core/index/index_meta.h"
#include "text_engine/core/index/segment_id.h"

namespace brennox::indexer {

// The segments proposed for one merge; never empty.
struct MergeCandidate {
  std::vector<index::SegmentId> segment_ids;
  bool operator==(const MergeCandidate&) const = default;
};

// Implementations keep no mutable state and may be called from any thread.
class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  virtual std::string fmt() const = 0;
  virtual std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<index::SegmentMeta>& segments) const = 0;
};

class LogMergePolicy final : public MergePolicy {
 public:
  uint64_t min_num_segments = 8;
  // Segments with more live documents are never proposed (compared as a 32-bit count).
  uint64_t max_docs_before_merge = 10'000'000;
  // Smaller live counts count as this much for their level.
  uint32_t min_layer_size = 10'000;
  // Width of one level, in log2 of the live count.
  double level_log_size = 0.75;
  // A segment whose deleted ratio is above this makes its level a candidate.
  float del_docs_ratio_before_merge = 1.0f;

  // LogMergePolicy { min_num_segments: 8, ... } with the fields in the order above.
  std::string fmt() const override;
  std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<index::SegmentMeta>& segments) const override;
};

}  // namespace brennox::indexer
