// Weight: a query bound to one search; it builds one scorer per segment and runs the visits
// of the collectors over them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "src/common/function_ref.h"
#include "text_engine/core/query/explanation.h"
#include "text_engine/core/query/query_error.h"
#include "text_engine/core/query/scorer.h"
#include "text_engine/core/query/segment_access.h"

namespace brennox::query {

using ForEachCallback = kovadb::FunctionRef<void(DocId, float)>;
using ForEachNoScoreCallback = kovadb::FunctionRef<void(std::span<const DocId>)>;
// Takes (doc, score), returns the new threshold.
using PruningCallback = kovadb::FunctionRef<float(DocId, float)>;

class Weight {
 public:
  virtual ~Weight() = default;

  // The matching documents of the segment, each score multiplied by `boost`.
  virtual Result<BoxedScorer> scorer(const index::SegmentReader& reader, float boost) const = 0;
  // A document that does not match gives InvalidArgument "Document #({}) does not match".
  virtual Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const = 0;
  // The alive documents that match.
  virtual Result<uint32_t> count(const index::SegmentReader& reader) const;
  // (doc, score) for every match in increasing order, deleted ones included.
  virtual Result<void> for_each(const index::SegmentReader& reader, ForEachCallback callback) const;
  // Consecutive slices of the matching ids; the last call has fewer than 64, possibly none.
  virtual Result<void> for_each_no_score(const index::SegmentReader& reader,
                                         ForEachNoScoreCallback callback) const;
  // Offers the matches whose score is strictly above the running threshold.
  virtual Result<void> for_each_pruning(float threshold, const index::SegmentReader& reader,
                                        PruningCallback callback) const;
};

// The shared steps of the visits, over a scorer already built (weights that build a concrete
// scorer reuse them).
uint32_t count_scorer(docset::DocSet& scorer, const fastfield::AliveBitSet* alive);
void for_each_scorer(Scorer& scorer, ForEachCallback callback);
void for_each_no_score_docset(docset::DocSet& docs, ForEachNoScoreCallback callback);
void for_each_pruning_scorer(Scorer& scorer, float threshold, PruningCallback callback);
// After a walk: DataCorruption when the scorer met damaged postings.
Result<void> walk_intact(Scorer& scorer);

}  // namespace brennox::query
