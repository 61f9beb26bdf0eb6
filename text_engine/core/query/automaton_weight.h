// AutomatonWeight: the documents of every term of a field that an automaton accepts, all
// scoring the same constant (the boost); InvertedIndexRangeWeight: the documents of every term
// between two bounds, likewise. Each scorer call gathers the segment's matches into a bit set.
//
// Thread safety: weights are immutable and may be used by several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "text_engine/core/index/segment_reader.h"
#include "text_engine/core/query/term_automata.h"
#include "text_engine/core/query/weight.h"
#include "text_engine/core/schema/term.h"

namespace brennox::query {

template <typename A>
class AutomatonWeight final : public Weight {
 public:
  AutomatonWeight(schema::Field field, std::shared_ptr<const A> automaton,
                  std::optional<std::string> json_path_prefix = std::nullopt)
      : field_(field),
        automaton_(std::move(automaton)),
        json_path_prefix_(std::move(json_path_prefix)) {}

  // A ConstScorer over the matches scoring `boost`.
  Result<BoxedScorer> scorer(const index::SegmentReader& reader, float boost) const override;
  // "AutomatonScorer" 1.0, or InvalidArgument "Document does not exist".
  Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const override;

  schema::Field field() const { return field_; }
  const A& automaton() const { return *automaton_; }
  const std::optional<std::string>& json_path_prefix() const { return json_path_prefix_; }

 private:
  schema::Field field_;
  std::shared_ptr<const A> automaton_;
  std::optional<std::string> json_path_prefix_;
};

extern template class AutomatonWeight<DfaWrapper>;
extern template class AutomatonWeight<SetDfaWrapper>;

class InvertedIndexRangeWeight final : public Weight {
 public:
  // Each set bound keeps its kind, reduced to its term's value bytes.
  InvertedIndexRangeWeight(schema::Field field, const common::BoundsRange<schema::Term>& bounds,
                           std::optional<uint64_t> term_limit);
  // Bounds already over value bytes.
  InvertedIndexRangeWeight(schema::Field field, common::BoundsRange<std::string> bounds,
                           std::optional<uint64_t> term_limit)
      : field_(field), bounds_(std::move(bounds)), term_limit_(term_limit) {}

  Result<BoxedScorer> scorer(const index::SegmentReader& reader, float boost) const override;
  // "RangeQuery" 1.0, or "Document #({}) does not match".
  Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const override;

  schema::Field field() const { return field_; }
  const common::BoundsRange<std::string>& bounds() const { return bounds_; }
  std::optional<uint64_t> term_limit() const { return term_limit_; }

 private:
  schema::Field field_;
  common::BoundsRange<std::string> bounds_;
  std::optional<uint64_t> term_limit_;
};

}  // namespace brennox::query
