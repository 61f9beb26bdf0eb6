/*
 * Checks the BM25 arithmetic from idf to score, bound and explanation, then the building of a
 * weight from index statistics. Most expected values repeat the same f32 steps and are compared
 * exactly, because a reordered operation would change the bits; tolerances appear where the
 * reference is a double, a rounded decimal or a different sequence of operations. The last tests
 * separate two kinds of failure: broken preconditions throw, while failing statistics or
 * impossible stored counts come back as error results.
 */
#include "text_engine/core/query/bm25.h"

#include <cmath>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/fieldnorm/fieldnorm_table.h"
#include "text_engine/core/query/enable_scoring.h"
#include "text_engine/core/schema/term.h"

namespace brennox::query {
namespace {

// Statistics from fixed numbers; counts every call.
class FixedStats final : public Bm25StatisticsProvider {
 public:
  Result<uint64_t> total_num_tokens(schema::Field) const override {
    ++calls;
    return tokens;
  }
  Result<uint64_t> total_num_docs() const override {
    ++calls;
    return docs;
  }
  Result<uint64_t> doc_freq(const schema::Term& t) const override {
    ++calls;
    // The call is counted before it can fail, so `calls` includes failed lookups.
    if (fail_doc_freq) return kovadb::unexpected(BrennoxError::system_error("x"));
    // A term absent from the map makes `at` throw, so a test must list each term whose count it
    // lets be read.
    return freqs.at(t);
  }
  // With 10 documents this gives an average field length of 100 / 10 = 10, the figure the tests
  // below pass to for_one_term by hand.
  uint64_t tokens = 100;
  uint64_t docs = 10;
  std::map<schema::Term, uint64_t> freqs;
  bool fail_doc_freq = false;
  // Mutable because the interface's methods are const.
  mutable int calls = 0;
};

schema::Term term(uint32_t field, uint64_t key) {
  return schema::Term::from_field_u64(schema::Field(field), key);
}

// The difference is taken in double and only the ratio is narrowed; `b` must not be zero.
float rel_err(float a, double b) { return static_cast<float>(std::abs(a - b) / std::abs(b)); }

TEST(Bm25Weight, IdfAndWeight) {
  Bm25Weight w = Bm25Weight::for_one_term(1, 10, 10.0f);
  EXPECT_LT(rel_err(w.idf_explanation().value(), std::log(1.0 + 9.5 / 1.5)), 1e-6f);
  // For n = 1 and N = 10 the ratio is 9.5 / 1.5 = 6.3333, and ln(7.3333) = 1.99243; times 2.2 that
  // is the weight, 4.38335.
  EXPECT_NEAR(w.idf_explanation().value(), 1.99243f, 1e-5f);
  EXPECT_NEAR(w.weight(), 4.38335f, 1e-5f);
  EXPECT_EQ(w.weight(), w.idf_explanation().value() * 2.2f);

  const Explanation& e = w.idf_explanation();
  EXPECT_EQ(e.description(), "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))");
  ASSERT_TRUE(e.details().has_value());
  ASSERT_EQ(e.details()->size(), 2u);
  EXPECT_EQ((*e.details())[0].description(), "n, number of docs containing this term");
  EXPECT_EQ((*e.details())[0].value(), 1.0f);
  EXPECT_EQ((*e.details())[1].description(), "N, total number of docs");
  EXPECT_EQ((*e.details())[1].value(), 10.0f);

  // A term in every document still has a positive idf.
  for (uint64_t n : {1ull, 10ull, 1000000ull}) {
    float v = idf(n, n);
    // With n = N the logarithm's argument is 1 + 0.5 / (n + 0.5). Even at a million documents the
    // added 5e-7 is several f32 steps above 1, so it is not rounded away.
    EXPECT_GT(v, 0.0f) << n;
    EXPECT_EQ(v, std::log(1.0f + 0.5f / (static_cast<float>(n) + 0.5f)));
  }
}

TEST(Bm25Weight, CacheScoreAndMaxScore) {
  Bm25Weight w = Bm25Weight::for_one_term(1, 10, 10.0f);
  // A field of exactly average length has 0.25 + 0.75 = 1 as its length factor, which leaves K1
  // alone. One occurrence then scores weight x 1 / (1 + 1.2), the weight / 2.2 expected next.
  EXPECT_EQ(w.cache()[10], 1.2f);
  EXPECT_FLOAT_EQ(w.score(10, 1), w.weight() / 2.2f);
  // Every entry follows the one f32 order of operations.
  for (int i = 0; i < 256; ++i) {
    float f = static_cast<float>(fieldnorm::FIELDNORM_TABLE[i]);
    ASSERT_EQ(w.cache()[i], 1.2f * (0.25f + (0.75f * f) / 10.0f)) << i;
  }
  // Between 2^30 and 2^31 neighbouring f32 values are 128 apart, so this frequency loses its last
  // 24 when converted.
  EXPECT_EQ(static_cast<float>(2013265944u), 2013265920.0f);
  // The bound holds for every fieldnorm id and frequency; the score of the longest field at
  // the largest frequency would not (a short field with tf 10 beats it).
  EXPECT_EQ(w.max_score(), w.weight());
  // A field of length 1 against an average of 10 has a cache entry of 1.2 x 0.325 = 0.39, so ten
  // occurrences reach 10 / 10.39, about 0.96 of the weight. When the frequency equals a huge
  // length the ratio only nears 1 / 1.09, about 0.92.
  EXPECT_GT(w.score(1, 10), w.score(255, 2013265944u));
  for (int id = 0; id < 256; ++id) {
    for (uint32_t tf : {1u, 10u, 255u, 2013265944u, UINT32_MAX}) {
      // Not strictly less: at a huge frequency a small cache entry vanishes in the f32 sum, the
      // ratio becomes exactly 1 and the score equals the weight.
      ASSERT_LE(w.score(static_cast<uint8_t>(id), tf), w.max_score()) << id << " " << tf;
    }
  }
}

TEST(Bm25Weight, ExplanationMatchesScoreWhenBoosted) {
  Bm25Weight w = Bm25Weight::for_one_term(3, 50, 7.5f).boost_by(3.0f);
  for (uint8_t id : {uint8_t{0}, uint8_t{7}, uint8_t{60}}) {
    for (uint32_t tf : {1u, 4u}) {
      Explanation e = w.explain(id, tf);
      EXPECT_EQ(e.description(), "TermQuery, product of...");
      // explain works the value out itself instead of calling score, so exact equality holds only
      // while both keep the same order of operations.
      EXPECT_EQ(e.value(), w.score(id, tf));
      const auto& d = *e.details();
      ASSERT_EQ(d.size(), 3u);
      EXPECT_EQ(d[0].description(), "(K1+1)");
      EXPECT_EQ(d[0].value(), 2.2f);
      EXPECT_EQ(d[1].value(), idf(3, 50));  // the idf child shows no boost either
      const auto& f = *d[2].details();
      ASSERT_EQ(f.size(), 5u);
      EXPECT_EQ(d[2].description(), "freq / (freq + k1 * (1 - b + b * dl / avgdl))");
      EXPECT_EQ(f[0].value(), static_cast<float>(tf));
      EXPECT_EQ(f[1].value(), 1.2f);
      EXPECT_EQ(f[2].value(), 0.75f);
      EXPECT_EQ(f[3].value(), static_cast<float>(fieldnorm::id_to_fieldnorm(id)));
      EXPECT_EQ(f[4].value(), 7.5f);
      EXPECT_EQ(f[4].description(), "avgdl, average length of field");
    }
  }
  Bm25Weight base = Bm25Weight::for_one_term(3, 50, 7.5f);
  EXPECT_EQ(w.weight(), base.weight() * 3.0f);
  // A boost scales the weight alone; length normalisation is copied unchanged.
  EXPECT_EQ(w.cache(), base.cache());
}

TEST(Bm25Weight, ForTerms) {
  FixedStats stats;
  stats.freqs = {{term(0, 1), 1}, {term(0, 2), 4}};
  std::vector<schema::Term> one = {term(0, 1)};
  auto w1 = Bm25Weight::for_terms(stats, std::span<const schema::Term>(one));
  ASSERT_TRUE(w1.has_value());
  EXPECT_EQ(w1->weight(), Bm25Weight::for_one_term(1, 10, 10.0f).weight());
  EXPECT_EQ(w1->average_fieldnorm(), 10.0f);

  std::vector<schema::Term> two = {term(0, 1), term(0, 2)};
  auto w2 = Bm25Weight::for_terms(stats, std::span<const schema::Term>(two));
  ASSERT_TRUE(w2.has_value());
  EXPECT_EQ(w2->idf_explanation().description(), "idf");
  EXPECT_FALSE(w2->idf_explanation().details().has_value());
  // The sum starts at 0.0f and follows list order, as for_terms does, since f32 addition can round
  // differently in another order.
  EXPECT_EQ(w2->idf_explanation().value(), 0.0f + idf(1, 10) + idf(4, 10));
  EXPECT_EQ(w2->weight(), w2->idf_explanation().value() * 2.2f);

  stats.fail_doc_freq = true;
  auto bad = Bm25Weight::for_terms(stats, std::span<const schema::Term>(two));
  ASSERT_FALSE(bad.has_value());
  // The token and document totals still succeed here, so this is the first doc_freq error, passed
  // on unchanged.
  EXPECT_EQ(*bad.error().get_if<error::ErrorKind::kSystemError>(), "x");
}

TEST(Bm25Weight, BrokenPreconditionsStopWithTheirTexts) {
  FixedStats stats;
  stats.freqs = {{term(0, 1), 11}};
  // The check runs only if the call throws AssertionFailure; a normal return is recorded as a
  // failure and lets the remaining cases run.
  auto expect_assert = [](auto&& f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "no assertion for " << text;
    } catch (const kovadb::AssertionFailure& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  };
  std::vector<schema::Term> none;
  std::vector<schema::Term> mixed = {term(0, 1), term(1, 1)};
  expect_assert([&] { (void)Bm25Weight::for_terms(stats, std::span<const schema::Term>(none)); },
                "Bm25 requires at least one term");
  expect_assert([&] { (void)Bm25Weight::for_terms(stats, std::span<const schema::Term>(mixed)); },
                "All terms must belong to the same field.");
  expect_assert([&] { (void)Bm25Weight::for_one_term(11, 10, 1.0f); }, "10 >= 11");
  // Both for_terms calls stop at their checks on the term list, before asking for any statistic,
  // and for_one_term takes plain numbers. The frequency of 11 set above is therefore never read.
  EXPECT_EQ(stats.calls, 0);
}

// Statistics read from stored bytes that give a term more documents than the index has, for
// one term or one of several, are damage: an error, not a stop.
TEST(Bm25Weight, ATermInMoreDocumentsThanTheIndexIsDataCorruption) {
  FixedStats stats;
  stats.freqs = {{term(0, 1), 11}, {term(0, 2), 4}};
  // The second list puts the sound term first, 4 of 10 documents, so the error appears only if the
  // check is repeated for later terms. It must also come before idf, which would throw on 11 of
  // 10.
  for (std::vector<schema::Term> terms :
       {std::vector<schema::Term>{term(0, 1)}, std::vector<schema::Term>{term(0, 2), term(0, 1)}}) {
    auto w = Bm25Weight::for_terms(stats, std::span<const schema::Term>(terms));
    ASSERT_FALSE(w.has_value());
    const auto* corruption = w.error().get_if<error::ErrorKind::kDataCorruption>();
    ASSERT_NE(corruption, nullptr);
    EXPECT_EQ(corruption->description, "a term occurs in 11 documents of an index of 10 documents");
  }
}

}  // namespace
}  // namespace brennox::query
