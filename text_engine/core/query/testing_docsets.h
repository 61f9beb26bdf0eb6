// Doc sets over sorted id arrays, for tests and benchmarks of the merging scorers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "text_engine/core/query/scorer.h"

namespace brennox::query::testing {

// A scorer over a sorted array of ids, each with its own score. Counts the calls that reveal
// how it was driven.
class VecScorer final : public ScorerBase<VecScorer> {
 public:
  explicit VecScorer(std::vector<DocId> docs, std::vector<float> scores = {})
      : docs_(std::move(docs)), scores_(std::move(scores)) {}

  DocId advance() override {
    ++pos_;
    return doc();
  }
  DocId seek(DocId target) override {
    ++seeks;
    // Binary search from the current position; the array may be long.
    size_t lo = pos_, hi = docs_.size();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (docs_[mid] < target) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    pos_ = lo;
    return doc();
  }
  DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_] : TERMINATED; }
  uint32_t size_hint() const override { return static_cast<uint32_t>(docs_.size()); }
  float score() override {
    ++score_calls;
    return scores_.empty() ? 1.0f : scores_[pos_];
  }

  size_t seeks = 0;
  size_t score_calls = 0;

 private:
  std::vector<DocId> docs_;
  std::vector<float> scores_;
  size_t pos_ = 0;
};

inline std::unique_ptr<VecScorer> vec_scorer(std::vector<DocId> docs,
                                             std::vector<float> scores = {}) {
  return std::make_unique<VecScorer>(std::move(docs), std::move(scores));
}

// Every id of a doc set from its current document on.
inline std::vector<DocId> drain(docset::DocSet& d) {
  std::vector<DocId> out;
  for (DocId doc = d.doc(); doc != TERMINATED; doc = d.advance()) out.push_back(doc);
  return out;
}

}  // namespace brennox::query::testing
