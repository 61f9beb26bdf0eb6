// PhrasePrefixQuery: an exact phrase followed directly by a term that begins with a prefix (the
// last term by offset); a query that holds only the prefix is answered as a bounded term range.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "text_engine/core/query/phrase_prefix_scorer.h"
#include "text_engine/core/query/phrase_query.h"

namespace brennox::query {

class PhrasePrefixQuery final : public QueryBase<PhrasePrefixQuery> {
 public:
  static constexpr uint32_t kMaxExpansions = 50;

  // Sorts the pairs by offset (stably); the last becomes the prefix. REQUIRES: at least one
  // pair ("A phrase prefix query is required to have at least one term."), all of one field.
  static PhrasePrefixQuery new_with_offset(std::vector<TermPair> terms);

  // PhrasePrefixQuery { field: .., phrase_terms: [..], prefix: (1, Term(..)), max_expansions: 50 }
  std::string fmt() const override;
  Result<std::unique_ptr<Weight>> weight(EnableScoring enable_scoring) const override;
  // The phrase terms only, with positions needed.
  void query_terms(TermVisitor visitor) const override;

  schema::Field field() const { return field_; }
  const std::vector<TermPair>& phrase_terms() const { return phrase_terms_; }
  const TermPair& prefix() const { return prefix_; }
  uint32_t max_expansions() const { return max_expansions_; }

 private:
  PhrasePrefixQuery(schema::Field field, std::vector<TermPair> phrase, TermPair prefix)
      : field_(field), phrase_terms_(std::move(phrase)), prefix_(std::move(prefix)) {}

  schema::Field field_;
  std::vector<TermPair> phrase_terms_;
  TermPair prefix_;
  uint32_t max_expansions_ = kMaxExpansions;
};

// Immutable once built.
class PhrasePrefixWeight final : public PositionWeight<PhrasePrefixWeight> {
 public:
  static constexpr const char* kDescription = "Phrase Prefix Scorer";

  PhrasePrefixWeight(std::vector<TermPair> phrase, TermPair prefix, std::optional<Bm25Weight> bm25,
                     uint32_t max_expansions)
      : PositionWeight(std::move(phrase), std::move(bm25)),
        prefix_(std::move(prefix)),
        max_expansions_(max_expansions) {}

  // None when the segment lacks a phrase term.
  Result<std::optional<PhrasePrefixScorer>> phrase_scorer(const index::SegmentReader& reader,
                                                          float boost) const;

 private:
  TermPair prefix_;
  uint32_t max_expansions_;
};

}  // namespace brennox::query
