// A weight over fixed documents and scores, for tests of the visits and of the collectors.
#pragma once

#include <utility>
#include <vector>

#include "text_engine/core/query/docsets_test_util.h"
#include "text_engine/core/query/weight.h"

namespace brennox::query::testing {

// Every segment gets the same documents and scores (1.0 each without scores).
class VecWeight final : public Weight {
 public:
  VecWeight(std::vector<DocId> docs, std::vector<float> scores = {})
      : docs_(std::move(docs)), scores_(std::move(scores)) {}
  Result<BoxedScorer> scorer(const index::SegmentReader&, float) const override {
    return BoxedScorer(vec_scorer(docs_, scores_));
  }
  Result<Explanation> explain(const index::SegmentReader&, DocId doc) const override {
    return kovadb::unexpected(does_not_match(doc));
  }

 private:
  std::vector<DocId> docs_;
  std::vector<float> scores_;
};

}  // namespace brennox::query::testing
