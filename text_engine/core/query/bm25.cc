#include "text_engine/core/query/bm25.h"

#include <algorithm>
#include <cmath>

#include "text_engine/core/fieldnorm/fieldnorm_table.h"

namespace brennox::query {

float idf(uint64_t doc_freq, uint64_t total_num_docs) {
  if (doc_freq > total_num_docs) {
    kovadb::throw_assertion_failure(fmt::format("{} >= {}", total_num_docs, doc_freq));
  }
  float x = static_cast<float>(total_num_docs - doc_freq) + 0.5f;
  float y = static_cast<float>(doc_freq) + 0.5f;
  return std::log(1.0f + x / y);
}

Result<void> check_doc_freq(uint64_t doc_freq, uint64_t total_num_docs) {
  if (doc_freq <= total_num_docs) return {};
  return kovadb::unexpected(
      BrennoxError::data_corruption(error::DataCorruption::comment_only(fmt::format(
          "a term occurs in {} documents of an index of {} documents", doc_freq, total_num_docs))));
}

Bm25Weight::Bm25Weight(Explanation idf_explanation, float average_fieldnorm)
    : idf_explanation_(std::move(idf_explanation)),
      weight_(idf_explanation_.value() * K1_PLUS_1),
      average_fieldnorm_(average_fieldnorm) {
  for (size_t i = 0; i < cache_.size(); ++i) {
    float f = static_cast<float>(fieldnorm::FIELDNORM_TABLE[i]);
    cache_[i] = K1 * (0.25f + (0.75f * f) / average_fieldnorm);
  }
}

Bm25Weight Bm25Weight::for_one_term(uint64_t term_doc_freq, uint64_t total_num_docs,
                                    float average_fieldnorm) {
  float value = idf(term_doc_freq, total_num_docs);
  Explanation e("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", value);
  e.add_const("n, number of docs containing this term", static_cast<float>(term_doc_freq));
  e.add_const("N, total number of docs", static_cast<float>(total_num_docs));
  return Bm25Weight(std::move(e), average_fieldnorm);
}

// Every score is weight x (tf / (tf + cache[id])), and in f32 that ratio never exceeds 1
// (tf + cache rounds to at least tf for a non-negative cache), so the weight itself bounds
// every score. The score of the longest field at a huge frequency, score(255, 2,013,265,944),
// does not: a short field with a few occurrences scores higher.
float Bm25Weight::max_score() const { return std::max(weight_, 0.0f); }

Bm25Weight Bm25Weight::boost_by(float boost) const {
  Bm25Weight w = *this;
  w.weight_ = weight_ * boost;
  return w;
}

Explanation Bm25Weight::explain(uint8_t fieldnorm_id, uint32_t term_freq) const {
  float tf = static_cast<float>(term_freq);
  float t = tf / (tf + cache_[fieldnorm_id]);
  Explanation freq("freq / (freq + k1 * (1 - b + b * dl / avgdl))", t);
  freq.add_const("freq, occurrences of term within document", tf);
  freq.add_const("k1, term saturation parameter", K1);
  freq.add_const("b, length normalization parameter", B);
  freq.add_const("dl, length of field",
                 static_cast<float>(fieldnorm::id_to_fieldnorm(fieldnorm_id)));
  freq.add_const("avgdl, average length of field", average_fieldnorm_);
  Explanation result("TermQuery, product of...", weight_ * t);
  result.add_const("(K1+1)", K1_PLUS_1);
  result.add_detail(idf_explanation_);
  result.add_detail(std::move(freq));
  return result;
}

}  // namespace brennox::query
