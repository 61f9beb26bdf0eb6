/*
 * Builds one scorer per segment out of a boolean query's clauses and walks it to match, count,
 * explain or prune. weight() collects the sub-queries' weights into a BooleanWeight, which opens a
 * scorer per clause, groups them by Occur and combines them in complex_scorer. The result may stay
 * a list of term scorers, which for_each_pruning can walk with pruning; the other walks flatten it
 * through into_box_scorer. Damage can end a cursor early, so walks over a boxed scorer ask
 * walk_intact once they are done.
 */
#include "text_engine/core/query/boolean_query.h"

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/core/query/all_query.h"
#include "text_engine/core/query/buffered_union.h"
#include "text_engine/core/query/disjunction.h"
#include "text_engine/core/query/intersection.h"
#include "text_engine/core/query/max_score_union.h"

namespace brennox::query {

// ---- BooleanQuery

namespace {
// Two Should clauses give 1, Should with MustNot gives 0. In the second case complex_scorer still
// asks for one Should match, because no Must clause supplies documents.
uint64_t default_minimum(const std::vector<BooleanQuery::Clause>& clauses) {
  for (const auto& c : clauses) {
    if (c.first != Occur::kShould) return 0;
  }
  return 1;
}
}  // namespace

// The minimum is computed from the member, as the parameter has been moved from by then. This
// relies on subqueries_ being declared before minimum_number_should_match_.
BooleanQuery::BooleanQuery(std::vector<Clause> subqueries)
    : subqueries_(std::move(subqueries)),
      minimum_number_should_match_(default_minimum(subqueries_)) {}

BooleanQuery::BooleanQuery(std::vector<Clause> subqueries, uint64_t minimum_number_should_match)
    : subqueries_(std::move(subqueries)),
      minimum_number_should_match_(minimum_number_should_match) {}

// Passes the stored minimum on; the one-argument constructor would compute a default again and
// lose a minimum set by the caller.
std::unique_ptr<Query> BooleanQuery::box_clone() const {
  std::vector<Clause> clauses;
  clauses.reserve(subqueries_.size());
  for (const auto& [occur, q] : subqueries_) clauses.emplace_back(occur, q->box_clone());
  return std::make_unique<BooleanQuery>(std::move(clauses), minimum_number_should_match_);
}

std::string BooleanQuery::fmt() const {
  std::string clauses;
  for (const auto& [occur, q] : subqueries_) {
    if (!clauses.empty()) clauses += ", ";
    clauses += fmt::format("({}, {})", query_grammar::occur_name(occur), q->fmt());
  }
  return fmt::format("BooleanQuery {{ subqueries: [{}], minimum_number_should_match: {} }}",
                     clauses, minimum_number_should_match_);
}

Result<std::unique_ptr<Weight>> BooleanQuery::weight(EnableScoring enable_scoring) const {
  std::vector<BooleanWeight<SumCombiner>::WeightClause> weights;
  weights.reserve(subqueries_.size());
  for (const auto& [occur, q] : subqueries_) {
    KOVA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> w, q->weight(enable_scoring));
    weights.emplace_back(occur, std::move(w));
  }
  return std::unique_ptr<Weight>(std::make_unique<BooleanWeight<SumCombiner>>(
      std::move(weights), minimum_number_should_match_, enable_scoring.is_scoring_enabled()));
}

void BooleanQuery::query_terms(TermVisitor visitor) const {
  for (const auto& [occur, q] : subqueries_) q->query_terms(visitor);
}

// ---- Building blocks

template <ScoreCombiner F>
SpecializedScorer scorer_union(std::vector<BoxedScorer> scorers) {
  KOVA_CHECK(!scorers.empty(), "assertion failed: !scorers.is_empty()");
  if (scorers.size() == 1) return std::move(scorers[0]);
  // Checks every scorer before taking one apart, so that a list with a non-term scorer goes to the
  // boxed union whole.
  for (const BoxedScorer& s : scorers) {
    if (downcast_ref<TermScorer>(*s) == nullptr) {
      return BoxedScorer(BufferedUnionScorer<BoxedScorer, F>::build(std::move(scorers)));
    }
  }
  std::vector<TermScorer> terms;
  terms.reserve(scorers.size());
  bool all_decode_freqs = true;
  for (BoxedScorer& s : scorers) {
    std::unique_ptr<TermScorer> t = downcast_owned<TermScorer>(s);
    all_decode_freqs = all_decode_freqs && t->decodes_freqs();
    terms.push_back(std::move(*t));
  }
  // One term without frequencies rules out the list form, but the union can still be built over
  // the concrete TermScorer type.
  if (all_decode_freqs) return terms;
  return BoxedScorer(BufferedUnionScorer<TermScorer, F>::build(std::move(terms)));
}

template <ScoreCombiner F>
BoxedScorer into_box_scorer(SpecializedScorer scorer) {
  if (auto* terms = std::get_if<std::vector<TermScorer>>(&scorer)) {
    return BufferedUnionScorer<TermScorer, F>::build(std::move(*terms));
  }
  return std::move(std::get<BoxedScorer>(scorer));
}

namespace {

SpecializedScorer empty_form() { return BoxedScorer(std::make_unique<EmptyScorer>()); }

template <ScoreCombiner F>
BoxedScorer scorer_disjunction(std::vector<BoxedScorer> scorers, F combiner, size_t minimum) {
  if (scorers.size() == 1) return std::move(scorers[0]);
  return std::make_unique<Disjunction<F>>(std::move(scorers), combiner, minimum);
}

}  // namespace

// ---- BooleanWeight

template <ScoreCombiner Combiner>
auto BooleanWeight<Combiner>::per_occur_scorers(const index::SegmentReader& reader,
                                                float boost) const -> Result<PerOccur> {
  PerOccur table;
  for (const auto& [occur, w] : weights_) {
    KOVA_ASSIGN_OR_RETURN(BoxedScorer s, w->scorer(reader, boost));
    switch (occur) {
      case Occur::kShould:
        table.should.push_back(std::move(s));
        break;
      case Occur::kMust:
        table.must.push_back(std::move(s));
        break;
      case Occur::kMustNot:
        table.must_not.push_back(std::move(s));
        break;
    }
  }
  return table;
}

template <ScoreCombiner Combiner>
template <ScoreCombiner F>
Result<SpecializedScorer> BooleanWeight<Combiner>::complex_scorer(
    const index::SegmentReader& reader, float boost) const {
  KOVA_ASSIGN_OR_RETURN(PerOccur table, per_occur_scorers(reader, boost));
  const uint64_t m = minimum_number_should_match_;
  std::vector<BoxedScorer> must = std::move(table.must);
  // kIgnored: the Should part is absent or has been moved into must. kOptional: beside Must
  // clauses it only adds score. kRequired: it has to match. should_part is set in the last two
  // cases only.
  enum class Method { kIgnored, kOptional, kRequired } method = Method::kIgnored;
  SpecializedScorer should_part;
  if (!table.should.empty()) {
    const uint64_t n = table.should.size();
    if (n < m) return empty_form();
    if (m == 0) {
      method = Method::kOptional;
      should_part = scorer_union<F>(std::move(table.should));
    } else if (m == 1) {
      method = Method::kRequired;
      should_part = scorer_union<F>(std::move(table.should));
    } else if (n == m) {
      // All Should clauses have to match, such as 3 of 3, so they join the Must clauses and one
      // intersection covers both; their scores still count.
      for (BoxedScorer& s : table.should) must.push_back(std::move(s));
    } else {
      method = Method::kRequired;
      should_part = scorer_disjunction(std::move(table.should), F{}, static_cast<size_t>(m));
    }
  } else if (m > 0) {
    // A minimum above 0 cannot be met without Should clauses, even where the Must clauses match.
    return empty_form();
  }

  BoxedScorer exclude;
  if (!table.must_not.empty()) {
    // Only the documents of MustNot clauses matter, so their scores are not combined even in a
    // scoring query.
    exclude = into_box_scorer<DoNothingCombiner>(
        scorer_union<DoNothingCombiner>(std::move(table.must_not)));
  }

  SpecializedScorer positive;
  if (method == Method::kIgnored) {
    // Reached with no clauses or only MustNot ones: there is nothing to subtract from, so the
    // result is empty, not every other document.
    if (must.empty()) return empty_form();
    positive = intersect_scorers(std::move(must));
  } else if (must.empty()) {
    // The Should part alone supplies the documents, so a minimum of 0 acts like 1 here. A term
    // list passes through unflattened, and without MustNot clauses it reaches for_each_pruning in
    // that form.
    positive = std::move(should_part);
  } else if (method == Method::kOptional) {
    // An optional clause changes scores but not which documents match, so without scoring its
    // scorer is dropped before it ever moves.
    if (scoring_enabled_) {
      positive =
          BoxedScorer(std::make_unique<RequiredOptionalScorer<BoxedScorer, BoxedScorer, Combiner>>(
              intersect_scorers(std::move(must)), into_box_scorer<F>(std::move(should_part))));
    } else {
      positive = intersect_scorers(std::move(must));
    }
  } else {
    must.push_back(into_box_scorer<F>(std::move(should_part)));
    positive = intersect_scorers(std::move(must));
  }

  if (!exclude) return positive;
  // Exclude filters a single scorer, so a term list is flattened here and for_each_pruning takes
  // its general path.
  return SpecializedScorer(BoxedScorer(std::make_unique<Exclude<BoxedScorer, BoxedScorer>>(
      into_box_scorer<F>(std::move(positive)), std::move(exclude))));
}

template <ScoreCombiner Combiner>
Result<BoxedScorer> BooleanWeight<Combiner>::scorer(const index::SegmentReader& reader,
                                                    float boost) const {
  if (weights_.empty()) return BoxedScorer(std::make_unique<EmptyScorer>());
  if (weights_.size() == 1) {
    // The clause's own scorer where it means the same as the general construction: a single
    // Should clause cannot meet a minimum above 1, nor a single Must clause one above 0.
    const Occur occur = weights_[0].first;
    if (occur == Occur::kMustNot) return BoxedScorer(std::make_unique<EmptyScorer>());
    const uint64_t m = minimum_number_should_match_;
    if ((occur == Occur::kShould && m <= 1) || (occur == Occur::kMust && m == 0)) {
      return weights_[0].second->scorer(reader, boost);
    }
  }
  // The scoring flag picks the combiner here, whereas for_each and for_each_pruning use Combiner
  // whatever the flag says.
  if (scoring_enabled_) {
    KOVA_ASSIGN_OR_RETURN(SpecializedScorer s, complex_scorer<Combiner>(reader, boost));
    return into_box_scorer<Combiner>(std::move(s));
  }
  KOVA_ASSIGN_OR_RETURN(SpecializedScorer s, complex_scorer<DoNothingCombiner>(reader, boost));
  return into_box_scorer<DoNothingCombiner>(std::move(s));
}

template <ScoreCombiner Combiner>
Result<Explanation> BooleanWeight<Combiner>::explain(const index::SegmentReader& reader,
                                                     DocId doc) const {
  KOVA_ASSIGN_OR_RETURN(BoxedScorer s, scorer(reader, 1.0f));
  // A scorer already past doc cannot go back to it, so that is tested before seeking.
  if (s->doc() > doc || s->seek(doc) != doc) return kovadb::unexpected(does_not_match(doc));
  if (!scoring_enabled_) return Explanation("BooleanQuery with no scoring", 1.0f);
  Explanation e("BooleanClause. sum of ...", s->score());
  for (const auto& [occur, w] : weights_) {
    if (occur == Occur::kMustNot) continue;
    // A Should clause that does not match doc gives an error instead of an explanation and adds no
    // detail; the document can still match through other clauses.
    Result<Explanation> child = w->explain(reader, doc);
    if (child) e.add_detail(std::move(child).value());
  }
  return e;
}

template <ScoreCombiner Combiner>
Result<uint32_t> BooleanWeight<Combiner>::count(const index::SegmentReader& reader) const {
  KOVA_ASSIGN_OR_RETURN(BoxedScorer s, scorer(reader, 1.0f));
  const uint32_t n = count_scorer(*s, segment_access::alive_bitset(reader));
  // Without this check, a cursor ended early by damage would pass for a smaller count.
  KOVA_TRY(walk_intact(*s));
  return n;
}

template <ScoreCombiner Combiner>
Result<void> BooleanWeight<Combiner>::for_each(const index::SegmentReader& reader,
                                               ForEachCallback callback) const {
  KOVA_ASSIGN_OR_RETURN(SpecializedScorer s, complex_scorer<Combiner>(reader, 1.0f));
  BoxedScorer boxed = into_box_scorer<Combiner>(std::move(s));
  for_each_scorer(*boxed, callback);
  return walk_intact(*boxed);
}

template <ScoreCombiner Combiner>
Result<void> BooleanWeight<Combiner>::for_each_no_score(const index::SegmentReader& reader,
                                                        ForEachNoScoreCallback callback) const {
  KOVA_ASSIGN_OR_RETURN(SpecializedScorer s, complex_scorer<DoNothingCombiner>(reader, 1.0f));
  // The term-union form is combined with the weight's own combiner.
  BoxedScorer boxed = into_box_scorer<Combiner>(std::move(s));
  for_each_no_score_docset(*boxed, callback);
  return walk_intact(*boxed);
}

template <ScoreCombiner Combiner>
Result<void> BooleanWeight<Combiner>::for_each_pruning(float threshold,
                                                       const index::SegmentReader& reader,
                                                       PruningCallback callback) const {
  KOVA_ASSIGN_OR_RETURN(SpecializedScorer s, complex_scorer<Combiner>(reader, 1.0f));
  if (auto* terms = std::get_if<std::vector<TermScorer>>(&s)) {
    block_wand_runs_.fetch_add(1, std::memory_order_relaxed);
    // The pruned walk reports damage through its return value, so walk_intact is not needed on
    // this path.
    if (!prune_term_union(std::move(*terms), threshold, callback)) {
      return kovadb::unexpected(damaged_postings());
    }
    return {};
  }
  BoxedScorer& general = std::get<BoxedScorer>(s);
  for_each_pruning_scorer(*general, threshold, callback);
  return walk_intact(*general);
}

template class BooleanWeight<SumCombiner>;
template class BooleanWeight<DoNothingCombiner>;
// Instantiating the class does not instantiate its member templates, so each pair of combiners
// that callers in other files link against needs its own line.
template Result<SpecializedScorer> BooleanWeight<SumCombiner>::complex_scorer<SumCombiner>(
    const index::SegmentReader&, float) const;
template Result<SpecializedScorer> BooleanWeight<SumCombiner>::complex_scorer<DoNothingCombiner>(
    const index::SegmentReader&, float) const;
template Result<SpecializedScorer>
BooleanWeight<DoNothingCombiner>::complex_scorer<DoNothingCombiner>(const index::SegmentReader&,
                                                                    float) const;
template SpecializedScorer scorer_union<SumCombiner>(std::vector<BoxedScorer>);
template SpecializedScorer scorer_union<DoNothingCombiner>(std::vector<BoxedScorer>);
template BoxedScorer into_box_scorer<SumCombiner>(SpecializedScorer);
template BoxedScorer into_box_scorer<DoNothingCombiner>(SpecializedScorer);

}  // namespace brennox::query
