// Doc sets over sorted id arrays, for tests and benchmarks of the merging scorers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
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

// A scorer over ids and scores owned elsewhere (no copy per build); score 1.0 without scores.
class SpanScorer final : public ScorerBase<SpanScorer> {
 public:
  explicit SpanScorer(std::span<const DocId> docs, std::span<const float> scores = {})
      : docs_(docs), scores_(scores) {}

  DocId advance() override {
    ++pos_;
    return doc();
  }
  DocId seek(DocId target) override {
    // Gallop from the current position, then binary search.
    size_t step = 1, hi = pos_;
    while (hi < docs_.size() && docs_[hi] < target) {
      pos_ = hi + 1;
      hi = pos_ + step;
      step *= 2;
    }
    hi = std::min(hi, docs_.size());
    pos_ = std::lower_bound(docs_.begin() + pos_, docs_.begin() + hi, target) - docs_.begin();
    return doc();
  }
  DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_] : TERMINATED; }
  uint32_t size_hint() const override { return static_cast<uint32_t>(docs_.size()); }
  float score() override { return scores_.empty() ? 1.0f : scores_[pos_]; }

 private:
  std::span<const DocId> docs_;
  std::span<const float> scores_;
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
