// AllQuery (every document, score 1.0 times the boost), EmptyQuery (nothing), BoostQuery (the
// scores of another query times a constant), with their weights and scorers.
#pragma once

#include <memory>
#include <string>

#include "text_engine/core/query/query.h"

namespace brennox::query {

// Every document below max_doc.
class AllScorer final : public ScorerBase<AllScorer> {
 public:
  // An empty segment starts at TERMINATED, so doc() does not report document 0 where none exists.
  explicit AllScorer(uint32_t max_doc) : doc_(max_doc == 0 ? TERMINATED : 0), max_doc_(max_doc) {}

  DocId advance() override {
    // The last document is max_doc - 1; stepping past it sets TERMINATED rather than max_doc, and
    // fill_buffer and count_including_deleted test for that value.
    doc_ = doc_ + 1 >= max_doc_ ? TERMINATED : doc_ + 1;
    return doc_;
  }
  size_t fill_buffer(docset::DocBuffer buffer) override;
  DocId doc() const override { return doc_; }
  // Stays at the segment's size while the cursor moves; it is not the number of documents left.
  uint32_t size_hint() const override { return max_doc_; }
  uint32_t count_including_deleted() override;
  // Constant, since a boost is applied by the BoostScorer that AllWeight wraps around this scorer.
  float score() override { return 1.0f; }

 private:
  DocId doc_;
  uint32_t max_doc_;
};

// Every operation that of the wrapped scorer; the score times the boost.
template <typename S>
class BoostScorer final : public ScorerBase<BoostScorer<S>> {
 public:
  // Takes over the wrapped scorer at whatever document it stands on; no cursor is kept here, so
  // doc() follows the wrapped one.
  BoostScorer(S underlying, float boost) : underlying_(std::move(underlying)), boost_(boost) {}

  DocId advance() override { return u().advance(); }
  // Forwarded, like the bulk and count calls, so that the wrapped scorer's own implementation runs
  // instead of a general one from the base class.
  DocId seek(DocId target) override { return u().seek(target); }
  size_t fill_buffer(docset::DocBuffer buffer) override { return u().fill_buffer(buffer); }
  DocId doc() const override { return docset::deref(underlying_).doc(); }
  uint32_t size_hint() const override { return docset::deref(underlying_).size_hint(); }
  uint32_t count(const fastfield::AliveBitSet& alive) override { return u().count(alive); }
  uint32_t count_including_deleted() override { return u().count_including_deleted(); }
  // Computed on each call from the wrapped score: 1.0 with a boost of 1.5 gives 1.5.
  float score() override { return u().score() * boost_; }
  // Passes damage in the wrapped scorer up, so that boosting does not hide it from callers.
  bool damaged() override { return damaged_of(underlying_); }

 private:
  // Non-const access for calls that move the cursor; the const methods call docset::deref on the
  // member themselves.
  auto& u() { return docset::deref(underlying_); }
  S underlying_;
  float boost_;
};

// Stands at TERMINATED from construction on, so a loop that tests doc() first ends without calling
// advance.
class EmptyScorer final : public ScorerBase<EmptyScorer> {
 public:
  EmptyScorer() = default;
  // Stands for scorers that met damaged postings before they had a common document.
  explicit EmptyScorer(bool damaged) : damaged_(damaged) {}

  DocId advance() override { return TERMINATED; }
  DocId seek(DocId) override { return TERMINATED; }
  size_t fill_buffer(docset::DocBuffer) override { return 0; }
  DocId doc() const override { return TERMINATED; }
  uint32_t size_hint() const override { return 0; }
  uint32_t count(const fastfield::AliveBitSet&) override { return 0; }
  uint32_t count_including_deleted() override { return 0; }
  // May be called even though there is no current document.
  float score() override { return 0.0f; }
  bool damaged() override { return damaged_; }

 private:
  // Lets a caller tell "nothing matched" from "reading stopped on damage", as both look the same
  // through doc().
  bool damaged_ = false;
};

// Has no state, so one instance serves segments of any size; the document limit is read from the
// reader on each call.
class AllWeight final : public Weight {
 public:
  Result<BoxedScorer> scorer(const index::SegmentReader& reader, float boost) const override;
  Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const override;
  // Leaves deleted documents out when the segment has an alive bitset, whereas explain checks just
  // the id range.
  Result<uint32_t> count(const index::SegmentReader& reader) const override;
};

// Gives the same weight whether scoring is enabled or not, and asks for no statistics.
class AllQuery final : public QueryBase<AllQuery> {
 public:
  std::string fmt() const override { return "AllQuery"; }
  Result<std::unique_ptr<Weight>> weight(EnableScoring enable_scoring) const override;
};

// Overrides the iteration methods too, so they finish without building a scorer.
class EmptyWeight final : public Weight {
 public:
  Result<BoxedScorer> scorer(const index::SegmentReader& reader, float boost) const override;
  // Refuses every document, including ids inside the segment.
  Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const override;
  Result<uint32_t> count(const index::SegmentReader& reader) const override;
  Result<void> for_each(const index::SegmentReader& reader,
                        ForEachCallback callback) const override;
  Result<void> for_each_no_score(const index::SegmentReader& reader,
                                 ForEachNoScoreCallback callback) const override;
  Result<void> for_each_pruning(float threshold, const index::SegmentReader& reader,
                                PruningCallback callback) const override;
};

class EmptyQuery final : public QueryBase<EmptyQuery> {
 public:
  std::string fmt() const override { return "EmptyQuery"; }
  Result<std::unique_ptr<Weight>> weight(EnableScoring enable_scoring) const override;
  // 0, without building a weight.
  Result<uint64_t> count(const core::Searcher& searcher) const override;
};

// Owns the inner weight and changes scores and explanations alone; counts pass through, as a
// factor cannot alter which documents match.
class BoostWeight final : public Weight {
 public:
  // The inner weight must not be null: each method dereferences it without a check.
  BoostWeight(std::unique_ptr<Weight> weight, float boost)
      : weight_(std::move(weight)), boost_(boost) {}

  Result<BoxedScorer> scorer(const index::SegmentReader& reader, float boost) const override;
  Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const override;
  Result<uint32_t> count(const index::SegmentReader& reader) const override;

 private:
  std::unique_ptr<Weight> weight_;
  float boost_;
};

// Holds its query through a unique_ptr and so cannot be copied by a copy constructor, which is why
// box_clone and type_id are written out here.
class BoostQuery final : public Query {
 public:
  BoostQuery(std::unique_ptr<Query> query, float boost) : query_(std::move(query)), boost_(boost) {}

  std::unique_ptr<Query> box_clone() const override;
  TypeId type_id() const override { return type_id_of<BoostQuery>(); }
  std::string fmt() const override;
  // With scoring disabled this is the wrapped query's weight itself, unboosted.
  Result<std::unique_ptr<Weight>> weight(EnableScoring enable_scoring) const override;
  // A boost adds no terms of its own, so the visitor sees exactly those of the wrapped query.
  void query_terms(TermVisitor visitor) const override { query_->query_terms(visitor); }

  // The reference is valid as long as this BoostQuery lives.
  const Query& query() const { return *query_; }
  float boost() const { return boost_; }

 private:
  std::unique_ptr<Query> query_;
  float boost_;
};

}  // namespace brennox::query
