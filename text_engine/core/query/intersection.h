// Intersection (documents every sub-scorer matches, scores added), Exclude (documents of one
// scorer that another does not match) and RequiredOptionalScorer (a required scorer's
// documents, plus an optional scorer's score where it matches too).
//
// Generic over doc sets: each takes cursors held by value (postings, term scorers, called
// without virtual dispatch) or owned Scorer pointers, which forward every operation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "text_engine/core/query/score_combiner.h"
#include "text_engine/core/query/scorer.h"

namespace brennox::query {

// Seeks the doc sets in turn until all stand on one document, restarting from the first
// whenever one lands past the candidate; returns it (TERMINATED when one ran out).
// `doc_at(i)` and `seek_at(i, target)` reach the i-th of `n` doc sets.
template <typename DocAt, typename SeekAt>
DocId align_on_common_doc(size_t n, DocAt&& doc_at, SeekAt&& seek_at) {
  DocId candidate = 0;
  for (size_t i = 0; i < n; ++i) candidate = std::max(candidate, doc_at(i));
  size_t i = 0;
  while (i < n) {
    DocId r = seek_at(i, candidate);
    if (r > candidate) {
      candidate = r;
      i = 0;
    } else {
      ++i;
    }
  }
  return candidate;
}

template <typename T>
DocId align_on_common_doc(std::vector<T>& docsets) {
  return align_on_common_doc(
      docsets.size(), [&](size_t i) { return docset::deref(docsets[i]).doc(); },
      [&](size_t i, DocId t) { return docset::deref(docsets[i]).seek(t); });
}

template <typename T, typename TOther = T>
class Intersection final : public ScorerBase<Intersection<T, TOther>> {
 public:
  // REQUIRES: the doc sets already stand on one common document (see build).
  Intersection(T first, T second, std::vector<TOther> others)
      : first_(std::move(first)), second_(std::move(second)), others_(std::move(others)) {}

  // Sorts at least two doc sets ascending by size hint (stable), aligns them on their first
  // common document and drives the result by the sparsest.
  static Intersection build(std::vector<T> docsets)
    requires std::is_same_v<T, TOther>
  {
    KOVA_CHECK(docsets.size() >= 2, "an intersection needs at least two doc sets");
    std::stable_sort(docsets.begin(), docsets.end(), [](const T& a, const T& b) {
      return docset::deref(a).size_hint() < docset::deref(b).size_hint();
    });
    align_on_common_doc(docsets);
    T first = std::move(docsets[0]);
    T second = std::move(docsets[1]);
    docsets.erase(docsets.begin(), docsets.begin() + 2);
    return Intersection(std::move(first), std::move(second), std::move(docsets));
  }

  DocId advance() override {
    auto& first = docset::deref(first_);
    auto& second = docset::deref(second_);
    DocId candidate = first.advance();
    for (;;) {
      for (;;) {
        DocId r = second.seek(candidate);
        candidate = first.seek(r);
        if (candidate == r) break;
      }
      bool restart = false;
      for (TOther& o : others_) {
        DocId s = docset::deref(o).seek(candidate);
        if (s > candidate) {
          candidate = first.seek(s);
          restart = true;
          break;
        }
      }
      if (!restart) return candidate;
    }
  }

  DocId seek(DocId target) override {
    docset::deref(first_).seek(target);
    return align_on_common_doc(
        2 + others_.size(), [&](size_t i) { return doc_at(i); },
        [&](size_t i, DocId t) { return seek_at(i, t); });
  }

  DocId doc() const override { return docset::deref(first_).doc(); }
  uint32_t size_hint() const override { return docset::deref(first_).size_hint(); }

  // (first + second) + the others in order.
  float score() override {
    if constexpr (requires { score_of(first_); }) {
      float s = score_of(first_) + score_of(second_);
      for (TOther& o : others_) s += score_of(o);
      return s;
    } else {
      return 0.0f;  // plain doc sets carry no score
    }
  }

  bool damaged() override {
    return damaged_of(first_) || damaged_of(second_) ||
           std::any_of(others_.begin(), others_.end(), [](TOther& o) { return damaged_of(o); });
  }

  T& first() { return first_; }
  T& second() { return second_; }
  std::vector<TOther>& others() { return others_; }

 private:
  DocId doc_at(size_t i) const {
    if (i == 0) return docset::deref(first_).doc();
    if (i == 1) return docset::deref(second_).doc();
    return docset::deref(others_[i - 2]).doc();
  }
  DocId seek_at(size_t i, DocId t) {
    if (i == 0) return docset::deref(first_).seek(t);
    if (i == 1) return docset::deref(second_).seek(t);
    return docset::deref(others_[i - 2]).seek(t);
  }

  T first_;
  T second_;
  std::vector<TOther> others_;
};

// Empty list: an EmptyScorer; one scorer: itself; scorers without a common document: an
// EmptyScorer; otherwise the intersection driven by the two sparsest.
BoxedScorer intersect_scorers(std::vector<BoxedScorer> scorers);

template <typename TInclude = BoxedScorer, typename TExclude = BoxedScorer>
class Exclude final : public ScorerBase<Exclude<TInclude, TExclude>> {
 public:
  Exclude(TInclude included, TExclude excluded)
      : included_(std::move(included)), excluded_(std::move(excluded)) {
    auto& inc = docset::deref(included_);
    while (inc.doc() != TERMINATED && is_excluded(inc.doc())) inc.advance();
  }

  DocId advance() override {
    auto& inc = docset::deref(included_);
    for (;;) {
      DocId d = inc.advance();
      if (d == TERMINATED || !is_excluded(d)) return d;
    }
  }

  DocId seek(DocId target) override {
    DocId d = docset::deref(included_).seek(target);
    if (d == TERMINATED || !is_excluded(d)) return d;
    return advance();
  }

  DocId doc() const override { return docset::deref(included_).doc(); }
  uint32_t size_hint() const override { return docset::deref(included_).size_hint(); }
  float score() override { return score_of(included_); }
  bool damaged() override { return damaged_of(included_) || damaged_of(excluded_); }

 private:
  // Moves `excluded` forward only; a document below its position is not excluded.
  bool is_excluded(DocId d) {
    auto& exc = docset::deref(excluded_);
    return exc.doc() <= d && exc.seek(d) == d;
  }

  TInclude included_;
  TExclude excluded_;
};

template <typename TReq, typename TOpt, ScoreCombiner Combiner>
class RequiredOptionalScorer final
    : public ScorerBase<RequiredOptionalScorer<TReq, TOpt, Combiner>> {
 public:
  RequiredOptionalScorer(TReq required, TOpt optional)
      : required_(std::move(required)), optional_(std::move(optional)) {}

  DocId advance() override {
    cached_score_.reset();
    return docset::deref(required_).advance();
  }
  DocId seek(DocId target) override {
    cached_score_.reset();
    return docset::deref(required_).seek(target);
  }
  DocId doc() const override { return docset::deref(required_).doc(); }
  uint32_t size_hint() const override { return docset::deref(required_).size_hint(); }

  // Computed at most once per document; the optional scorer moves only here.
  float score() override {
    if (cached_score_) return *cached_score_;
    DocId d = docset::deref(required_).doc();
    auto& opt = docset::deref(optional_);
    float s;
    if constexpr (Combiner::kScoring) {
      s = 0.0f + score_of(required_);
      if (opt.doc() <= d && opt.seek(d) == d) s += score_of(optional_);
    } else {
      if (opt.doc() <= d) opt.seek(d);
      s = 1.0f;
    }
    cached_score_ = s;
    return s;
  }
  bool damaged() override { return damaged_of(required_) || damaged_of(optional_); }

 private:
  TReq required_;
  TOpt optional_;
  std::optional<float> cached_score_;
};

extern template class Intersection<BoxedScorer>;
extern template class Exclude<BoxedScorer, BoxedScorer>;
extern template class RequiredOptionalScorer<BoxedScorer, BoxedScorer, SumCombiner>;
extern template class RequiredOptionalScorer<BoxedScorer, BoxedScorer, DoNothingCombiner>;

}  // namespace brennox::query
