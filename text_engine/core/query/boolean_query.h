// BooleanQuery: sub-queries, each marked Should, Must or MustNot, with a minimum number of
// Should clauses a document must match. Its weight builds one scorer per segment from the
// clause scorers: unions, disjunctions, intersections, required-optional and exclusion scorers,
// and, for a plain disjunction of frequency-decoding terms, the term scorers themselves, so that
// the top-documents collector runs a block-max pruned walk over them (prune_term_union).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "text_engine/core/query/query.h"
#include "text_engine/core/query/score_combiner.h"
#include "text_engine/core/query/term_scorer.h"
#include "text_engine/query_grammar/user_input_ast.h"

namespace brennox::query {

using Occur = query_grammar::Occur;

class BooleanQuery final : public Query {
 public:
  using Clause = std::pair<Occur, std::unique_ptr<Query>>;

  // The minimum is 1 when every clause is Should, 0 otherwise.
  explicit BooleanQuery(std::vector<Clause> subqueries);
  BooleanQuery(std::vector<Clause> subqueries, uint64_t minimum_number_should_match);

  std::unique_ptr<Query> box_clone() const override;
  TypeId type_id() const override { return type_id_of<BooleanQuery>(); }
  // BooleanQuery { subqueries: [(Occur, sub-query), ...], minimum_number_should_match: m }
  std::string fmt() const override;
  // Every clause's weight with the same scoring (MustNot ones included); a BooleanWeight adding
  // the clause scores. The first failing clause ends it with its error.
  Result<std::unique_ptr<Weight>> weight(EnableScoring enable_scoring) const override;
  void query_terms(TermVisitor visitor) const override;

  const std::vector<Clause>& clauses() const { return subqueries_; }
  uint64_t minimum_number_should_match() const { return minimum_number_should_match_; }

 private:
  std::vector<Clause> subqueries_;
  uint64_t minimum_number_should_match_;
};

// The per-segment form of a clause mix before it becomes one scorer: at least two term scorers
// that decode frequencies, not yet combined, or one scorer.
using SpecializedScorer = std::variant<std::vector<TermScorer>, BoxedScorer>;

// Generic over the combiner of the clause scores (SumCombiner for boolean queries,
// DoNothingCombiner for term sets). Read-only once built; serves any number of segments.
template <ScoreCombiner Combiner>
class BooleanWeight final : public Weight {
 public:
  using WeightClause = std::pair<Occur, std::unique_ptr<Weight>>;

  BooleanWeight(std::vector<WeightClause> weights, uint64_t minimum_number_should_match,
                bool scoring_enabled)
      : weights_(std::move(weights)),
        minimum_number_should_match_(minimum_number_should_match),
        scoring_enabled_(scoring_enabled) {}

  Result<BoxedScorer> scorer(const index::SegmentReader& reader, float boost) const override;
  Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const override;
  Result<uint32_t> count(const index::SegmentReader& reader) const override;
  Result<void> for_each(const index::SegmentReader& reader,
                        ForEachCallback callback) const override;
  Result<void> for_each_no_score(const index::SegmentReader& reader,
                                 ForEachNoScoreCallback callback) const override;
  Result<void> for_each_pruning(float threshold, const index::SegmentReader& reader,
                                PruningCallback callback) const override;

  // How many for_each_pruning calls ran the pruned walk of a term union (block-max WAND or its
  // windowed MaxScore form; for tests and benchmarks).
  uint64_t block_wand_runs() const { return block_wand_runs_.load(std::memory_order_relaxed); }

  // The clause mix of one segment, its unions and disjunctions combining with F.
  template <ScoreCombiner F>
  Result<SpecializedScorer> complex_scorer(const index::SegmentReader& reader, float boost) const;

 private:
  struct PerOccur {
    std::vector<BoxedScorer> should, must, must_not;
  };
  Result<PerOccur> per_occur_scorers(const index::SegmentReader& reader, float boost) const;

  std::vector<WeightClause> weights_;
  uint64_t minimum_number_should_match_;
  bool scoring_enabled_;
  mutable std::atomic<uint64_t> block_wand_runs_{0};
};

// The union of a non-empty list: the scorer itself for one; the term-union form when all are
// term scorers decoding frequencies; a buffered union combining with F otherwise.
template <ScoreCombiner F>
SpecializedScorer scorer_union(std::vector<BoxedScorer> scorers);
// One scorer; the term-union form becomes a buffered union over the term scorers.
template <ScoreCombiner F>
BoxedScorer into_box_scorer(SpecializedScorer scorer);

extern template class BooleanWeight<SumCombiner>;
extern template class BooleanWeight<DoNothingCombiner>;

}  // namespace brennox::query
