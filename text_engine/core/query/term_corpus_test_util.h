// A field of one segment written in memory with real postings and field norms, and the term
// scorers over it, for the tests of the term scorers and of the weights built on them.
#pragma once

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "text_engine/core/postings/postings_test_util.h"
#include "text_engine/core/query/term_scorer.h"

namespace brennox::query::testing {

using postings::testing::TermSpec;
using schema::IndexRecordOption;

// One field of one segment: per-document field norms and terms of various densities, the
// longer documents holding more occurrences.
struct Corpus {
  uint32_t max_doc = 0;
  postings::testing::ConstantNorms norms;
  std::vector<TermSpec> terms;
  postings::testing::WrittenField field;
  float average = 0.0f;
  uint32_t field_id = 1;

  TermScorer scorer(size_t t, float boost = 1.0f,
                    IndexRecordOption requested = IndexRecordOption::kWithFreqs) const {
    auto p = field.open(t, requested).value();
    auto w = Bm25Weight::for_one_term(terms[t].docs.size(), max_doc, average).boost_by(boost);
    return TermScorer(std::move(p), fieldnorm::FieldNormReader(common::SharedBytes(norms.ids)), w);
  }
};

// Adds one term per density ("t100", "t101", ...): each document holds it with that
// probability, with the frequency tf_of(rng, doc) draws.
template <typename TfOf>
void add_random_terms(Corpus& c, std::mt19937& rng, const std::vector<double>& densities,
                      TfOf tf_of) {
  std::uniform_real_distribution<double> u(0, 1);
  for (size_t t = 0; t < densities.size(); ++t) {
    TermSpec term_postings;
    term_postings.term = "t" + std::to_string(100 + t);
    for (uint32_t d = 0; d < c.max_doc; ++d) {
      if (u(rng) >= densities[t]) continue;
      term_postings.docs.push_back(d);
      term_postings.tfs.push_back(tf_of(rng, d));
    }
    c.terms.push_back(std::move(term_postings));
  }
}

// Writes the corpus's terms and norms as its field; tokens is the field's total length.
inline void write_corpus(Corpus& c, uint64_t tokens) {
  c.field = postings::testing::write_field(c.field_id, c.terms, &c.norms, tokens);
  c.average = static_cast<float>(tokens) / static_cast<float>(c.max_doc);
}

inline Corpus make_corpus(uint32_t seed, uint32_t max_doc, std::vector<double> densities,
                          uint32_t field_id = 1) {
  std::mt19937 rng(seed);
  Corpus c;
  c.max_doc = max_doc;
  c.field_id = field_id;
  c.norms.docs = max_doc;
  uint64_t tokens = 0;
  for (uint32_t d = 0; d < max_doc; ++d) {
    uint8_t id = static_cast<uint8_t>(1 + rng() % 70);
    c.norms.ids.push_back(id);
    tokens += fieldnorm::id_to_fieldnorm(id);
  }
  add_random_terms(c, rng, densities, [&](std::mt19937& r, uint32_t d) {
    return 1 + static_cast<uint32_t>(r() % (1 + c.norms.ids[d] / 8));
  });
  write_corpus(c, tokens);
  return c;
}

// Equal hit lists: the same documents in the same order with bit-identical scores.
inline bool same_hits(const std::vector<collector::ComparableDoc<uint32_t>>& a,
                      const std::vector<collector::ComparableDoc<uint32_t>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].doc != b[i].doc ||
        std::bit_cast<uint32_t>(a[i].feature) != std::bit_cast<uint32_t>(b[i].feature)) {
      return false;
    }
  }
  return true;
}

}  // namespace brennox::query::testing
