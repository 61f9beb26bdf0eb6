/*
 * Turns a set of terms into a scorer that gives every matching document the same score. Both
 * weights take one path: fetch the field's inverted index, let a helper gather document ids from
 * the term dictionary into a bit set, and wrap that set in a constant scorer. Explaining a
 * document builds the same scorer at boost 1 and seeks in it, so it costs a whole gathering over
 * the segment.
 */
#include "text_engine/core/query/automaton_weight.h"

namespace brennox::query {

namespace {

// The block postings of one term of the field, document ids only.
auto block_opener(const index::InvertedIndexReader& inverted) {
  // The closure keeps a reference to the reader, so it must not outlive it; both scorers use it up
  // while their `inverted` is still in scope.
  return [&inverted](const termdict::TermInfo& info) {
    return inverted.read_block_postings_from_terminfo(info, schema::IndexRecordOption::kBasic);
  };
}

BoxedScorer const_scorer(common::BitSet docs, float boost) {
  return std::make_unique<ConstScorer<BitSetDocSet>>(BitSetDocSet(std::move(docs)), boost);
}

}  // namespace

template <typename A>
Result<BoxedScorer> AutomatonWeight<A>::scorer(const index::SegmentReader& reader,
                                               float boost) const {
  KOVA_ASSIGN_OR_RETURN(auto inverted, reader.inverted_index(field_));
  auto open = block_opener(*inverted);
  KOVA_ASSIGN_OR_RETURN(
      common::BitSet docs,
      automaton_docs(inverted->termdict(), *automaton_, json_path_prefix_, reader.max_doc(), open));
  return const_scorer(std::move(docs), boost);
}

template <typename A>
Result<Explanation> AutomatonWeight<A>::explain(const index::SegmentReader& reader,
                                                DocId doc) const {
  KOVA_ASSIGN_OR_RETURN(BoxedScorer s, scorer(reader, 1.0f));
  // Landing elsewhere, say on 9 when 7 was asked for, means the document is not in the set.
  if (s->seek(doc) != doc) {
    return kovadb::unexpected(BrennoxError::invalid_argument("Document does not exist"));
  }
  return Explanation("AutomatonScorer", 1.0f);
}

// The template's members are defined in this source file, so the header's extern declarations rely
// on these instantiations; another automaton type needs a line in both places.
template class AutomatonWeight<DfaWrapper>;
template class AutomatonWeight<SetDfaWrapper>;

InvertedIndexRangeWeight::InvertedIndexRangeWeight(schema::Field field,
                                                   const common::BoundsRange<schema::Term>& bounds,
                                                   std::optional<uint64_t> term_limit)
    : field_(field),
      bounds_(bounds.map_bound(
          [](const schema::Term& t) { return std::string(t.serialized_value_bytes()); })),
      term_limit_(term_limit) {}

Result<BoxedScorer> InvertedIndexRangeWeight::scorer(const index::SegmentReader& reader,
                                                     float boost) const {
  KOVA_ASSIGN_OR_RETURN(auto inverted, reader.inverted_index(field_));
  auto open = block_opener(*inverted);
  KOVA_ASSIGN_OR_RETURN(common::BitSet docs, range_docs(inverted->termdict(), bounds_, term_limit_,
                                                        reader.max_doc(), open));
  return const_scorer(std::move(docs), boost);
}

Result<Explanation> InvertedIndexRangeWeight::explain(const index::SegmentReader& reader,
                                                      DocId doc) const {
  KOVA_ASSIGN_OR_RETURN(BoxedScorer s, scorer(reader, 1.0f));
  if (s->seek(doc) != doc) return kovadb::unexpected(does_not_match(doc));
  return Explanation("RangeQuery", 1.0f);
}

}  // namespace brennox::query
