// Bm25Weight: what BM25 needs for one term or one phrase (the idf, the weight multiplying
// every score, and the length normalisation of each fieldnorm id). A value type, copied freely.
//
// Every step runs in f32 in a fixed order, so that a score computed here, in a block-max bound
// or in a pruned search is bit-identical.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/core/query/explanation.h"
#include "text_engine/core/query/query_error.h"

namespace brennox::query {

inline constexpr float K1 = 1.2f;
inline constexpr float B = 0.75f;
inline constexpr float K1_PLUS_1 = 2.2f;  // the factor of the weight

// ln(1 + (N - n + 0.5) / (n + 0.5)) in f32. REQUIRES: n <= N (asserted with "{N} >= {n}").
float idf(uint64_t doc_freq, uint64_t total_num_docs);

// DataCorruption when a term is said to occur in more documents than the index has: the
// counts come from stored bytes (term infos, meta.json), and idf has no value for them.
Result<void> check_doc_freq(uint64_t doc_freq, uint64_t total_num_docs);

class Bm25Weight {
 public:
  // weight = 2.2 x the explanation's value; cache from the average field length.
  Bm25Weight(Explanation idf_explanation, float average_fieldnorm);

  static Bm25Weight for_one_term(uint64_t term_doc_freq, uint64_t total_num_docs,
                                 float average_fieldnorm);

  // The weight of one term, or of several terms of one field (their idfs summed, in list
  // order). `statistics` answers total_num_tokens(field), total_num_docs() and doc_freq(term)
  // with results; `terms` have a field(). Errors of the statistics are returned at once, and a
  // document frequency above the document count is DataCorruption.
  // REQUIRES: at least one term, all of one field.
  template <typename Statistics, typename TermT>
  static Result<Bm25Weight> for_terms(const Statistics& statistics, std::span<const TermT> terms);

  float score(uint8_t fieldnorm_id, uint32_t term_freq) const {
    float tf = static_cast<float>(term_freq);
    return weight_ * (tf / (tf + cache_[fieldnorm_id]));
  }
  // An upper bound of every score of this weight: the weight (0 for a negative weight).
  float max_score() const;
  Bm25Weight boost_by(float boost) const;
  Explanation explain(uint8_t fieldnorm_id, uint32_t term_freq) const;

  float weight() const { return weight_; }
  float average_fieldnorm() const { return average_fieldnorm_; }
  const Explanation& idf_explanation() const { return idf_explanation_; }
  const std::array<float, 256>& cache() const { return cache_; }

 private:
  Explanation idf_explanation_;
  float weight_;
  std::array<float, 256> cache_;
  float average_fieldnorm_;
};

template <typename Statistics, typename TermT>
Result<Bm25Weight> Bm25Weight::for_terms(const Statistics& statistics,
                                         std::span<const TermT> terms) {
  KOVA_CHECK(!terms.empty(), "Bm25 requires at least one term");
  auto field = terms[0].field();
  for (const TermT& t : terms) {
    KOVA_CHECK(t.field() == field, "All terms must belong to the same field.");
  }
  KOVA_ASSIGN_OR_RETURN(uint64_t total_num_tokens, statistics.total_num_tokens(field));
  KOVA_ASSIGN_OR_RETURN(uint64_t total_num_docs, statistics.total_num_docs());
  float average_fieldnorm =
      static_cast<float>(total_num_tokens) / static_cast<float>(total_num_docs);
  if (terms.size() == 1) {
    KOVA_ASSIGN_OR_RETURN(uint64_t doc_freq, statistics.doc_freq(terms[0]));
    KOVA_TRY(check_doc_freq(doc_freq, total_num_docs));
    return for_one_term(doc_freq, total_num_docs, average_fieldnorm);
  }
  float idf_sum = 0.0f;
  for (const TermT& t : terms) {
    KOVA_ASSIGN_OR_RETURN(uint64_t doc_freq, statistics.doc_freq(t));
    KOVA_TRY(check_doc_freq(doc_freq, total_num_docs));
    idf_sum += idf(doc_freq, total_num_docs);
  }
  return Bm25Weight(Explanation("idf", idf_sum), average_fieldnorm);
}

}  // namespace brennox::query
