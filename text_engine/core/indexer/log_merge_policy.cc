/*
 * Sorts segments into size levels and proposes a level as one merge when it has enough segments or
 * holds one with too many deletes. Segments over the live-document limit drop out first, the rest
 * are sorted by max_doc from the largest down, and a single pass closes the current level whenever
 * a live count falls far enough below the one that opened it. The result depends only on the
 * settings and the input, whose order decides between equal max_doc.
 */
#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "text_engine/core/indexer/merge_policy.h"

namespace brennox::indexer {

namespace {

// The shortest text that reads back to the value, with at least one decimal.
template <typename F>
std::string decimal_text(F value) {
  std::string text = fmt::format("{}", value);
  // 1.0 formats as "1" and becomes "1.0"; a point, an exponent or the n of inf and nan leaves the
  // text as it is.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string LogMergePolicy::fmt() const {
  return fmt::format(
      "LogMergePolicy {{ min_num_segments: {}, max_docs_before_merge: {}, min_layer_size: {}, "
      "level_log_size: {}, del_docs_ratio_before_merge: {} }}",
      min_num_segments, max_docs_before_merge, min_layer_size, decimal_text(level_log_size),
      decimal_text(del_docs_ratio_before_merge));
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(
    const std::vector<index::SegmentMeta>& segments) const {
  const uint32_t max_docs = static_cast<uint32_t>(max_docs_before_merge);
  std::vector<const index::SegmentMeta*> kept;
  kept.reserve(segments.size());
  for (const auto& s : segments) {
    if (s.num_docs() <= max_docs) kept.push_back(&s);
  }
  if (kept.empty()) return {};
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto* a, const auto* b) { return a->max_doc() > b->max_doc(); });

  std::vector<MergeCandidate> out;
  MergeCandidate level;
  bool level_selected = false;
  auto close_level = [&] {
    if (!level.segment_ids.empty() &&
        (level_selected || level.segment_ids.size() >= min_num_segments)) {
      out.push_back(std::move(level));
    }
    level = {};
    level_selected = false;
  };
  // The first segment's size lies far below this start value, so it sets the key, and closing the
  // still empty level adds nothing.
  double key = std::numeric_limits<double>::max();
  double level_key = key;
  for (const index::SegmentMeta* s : kept) {
    double size = std::log2(static_cast<double>(std::max(s->num_docs(), min_layer_size)));
    // The width is measured from the segment that opened the level, not from the previous one, so
    // a run of slowly shrinking segments is still cut.
    if (size < key - level_log_size) key = size;
    if (key != level_key) {
      close_level();
      level_key = key;
    }
    level.segment_ids.push_back(s->id());
    float ratio = s->max_doc() == 0 ? 0.0f
                                    : static_cast<float>(s->num_deleted_docs()) /
                                          static_cast<float>(s->max_doc());
    if (ratio > del_docs_ratio_before_merge) level_selected = true;
  }
  close_level();
  return out;
}

}  // namespace brennox::indexer
