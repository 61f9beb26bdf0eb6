// The windowed MaxScore walk of term unions against exhaustive scoring over real postings:
// random segments of dense and sparse terms, deleted documents, ties, rising thresholds.
#include "text_engine/core/query/max_score_union.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/collector/top_docs.h"
#include "text_engine/core/fieldnorm/fieldnorm_table.h"
#include "text_engine/core/query/buffered_union.h"
#include "text_engine/core/query/term_corpus_test_util.h"

namespace brennox::query {
namespace {

using collector::ComparableDoc;
using collector::TopNComputer;
using common::DocAddress;
using postings::testing::TermSpec;
using schema::IndexRecordOption;
using testing::Corpus;
using testing::make_corpus;
using testing::same_hits;

constexpr float kLowest = std::numeric_limits<float>::lowest();

// A segment where every document has the same length and each term occurs once or twice: each
// term's scores take two values, so equal scores are everywhere.
Corpus tie_corpus(uint32_t seed, uint32_t max_doc, const std::vector<double>& densities) {
  std::mt19937 rng(seed);
  Corpus c;
  c.max_doc = max_doc;
  c.norms.docs = max_doc;
  c.norms.ids.assign(max_doc, 20);
  const uint64_t tokens = uint64_t{max_doc} * fieldnorm::id_to_fieldnorm(20);
  testing::add_random_terms(c, rng, densities, [](std::mt19937& r, uint32_t) {
    return 1 + static_cast<uint32_t>(r() % 2);
  });
  testing::write_corpus(c, tokens);
  return c;
}

uint64_t tokens_of(const Corpus& c) {
  uint64_t n = 0;
  for (uint8_t id : c.norms.ids) n += fieldnorm::id_to_fieldnorm(id);
  return n;
}

// Several segments sharing one vocabulary, scored with index-wide statistics (so the skip
// entries were chosen under each segment's own average), with deleted documents.
struct Index {
  std::vector<Corpus> segments;
  std::vector<std::vector<bool>> deleted;
  std::vector<uint64_t> doc_freq;
  uint64_t num_docs = 0;
  float average = 0.0f;

  std::vector<TermScorer> scorers(uint32_t seg, const std::vector<size_t>& terms,
                                  const std::vector<float>& boosts) const {
    const Corpus& c = segments[seg];
    std::vector<TermScorer> out;
    for (size_t i = 0; i < terms.size(); ++i) {
      auto w = Bm25Weight::for_one_term(doc_freq[terms[i]], num_docs, average).boost_by(boosts[i]);
      out.emplace_back(c.field.open(terms[i], IndexRecordOption::kWithFreqs).value(),
                       fieldnorm::FieldNormReader(common::SharedBytes(c.norms.ids)), w, UINT32_MAX,
                       c.average);
    }
    return out;
  }
};

Index make_index(uint32_t seed) {
  // Term t has about the same density in each segment: from rare (a few blocks or only the
  // final one) to most documents.
  const std::vector<double> densities{0.003, 0.01, 0.04, 0.15, 0.4, 0.8};
  Index idx;
  idx.segments.push_back(make_corpus(seed, 7000, densities));
  idx.segments.push_back(make_corpus(seed + 1, 11000, {0.004, 0.02, 0.03, 0.2, 0.3, 0.9}));
  idx.segments.push_back(tie_corpus(seed + 2, 5000, densities));
  std::mt19937 rng(seed);
  uint64_t tokens = 0;
  idx.doc_freq.assign(densities.size(), 0);
  for (const Corpus& c : idx.segments) {
    idx.num_docs += c.max_doc;
    tokens += tokens_of(c);
    for (size_t t = 0; t < c.terms.size(); ++t) idx.doc_freq[t] += c.terms[t].docs.size();
    std::vector<bool> dead(c.max_doc);
    for (uint32_t d = 0; d < c.max_doc; ++d) dead[d] = rng() % 20 == 0;
    idx.deleted.push_back(std::move(dead));
  }
  idx.average = static_cast<float>(tokens) / static_cast<float>(idx.num_docs);
  return idx;
}

struct Offer {
  DocId doc;
  uint32_t score_bits;
  bool operator==(const Offer&) const = default;
};

// One segment's top-k as the collector takes it from a pruning walk: deleted documents are
// offered but not kept. Records the offers. The collector's threshold can fall back a little
// (a truncation drops the best of the buffer it holds then); `rising` keeps the highest one
// returned, under which every exact walk makes the same offers.
template <typename Walk>
std::vector<ComparableDoc<uint32_t>> collect(size_t k, const std::vector<bool>& deleted,
                                             std::vector<Offer>& offers, bool rising, Walk&& walk) {
  TopNComputer<uint32_t> top(k);
  float highest = kLowest;
  walk([&](DocId d, float score) {
    offers.push_back({d, std::bit_cast<uint32_t>(score)});
    if (!deleted[d]) top.push(score, d);
    const float t = top.threshold().value_or(kLowest);
    highest = std::max(highest, t);
    return rising ? highest : t;
  });
  return std::move(top).into_sorted_vec();
}

// Random unions of 2 to 9 terms against exhaustive scoring, with the window buffers scanned as
// `widest` allows.
void check_random_unions(BufferScan widest) {
  limit_buffer_scan_for_testing(widest);
  const Index idx = make_index(41);
  std::mt19937 rng(7);
  uint64_t scored_total = 0, matched_total = 0;
  for (int round = 0; round < 90; ++round) {
    // 2 to 9 terms: up to 8 buffered terms share a byte per document, more take bitsets.
    const size_t n = 2 + rng() % 8;
    std::vector<size_t> terms;
    std::vector<float> boosts;
    for (size_t i = 0; i < n; ++i) {
      terms.push_back(rng() % idx.doc_freq.size());  // a repeated term is allowed
      boosts.push_back(std::vector<float>{1.0f, 1.0f, 2.5f, 0.5f}[rng() % 4]);
    }
    const size_t k = std::vector<size_t>{1, 10, 100}[round % 3];
    TopNComputer<DocAddress> merged(k);
    std::vector<std::pair<float, DocAddress>> all;
    for (uint32_t s = 0; s < idx.segments.size(); ++s) {
      const std::vector<bool>& deleted = idx.deleted[s];
      // Exhaustive: every match of the union, in order, offered under the same rule.
      auto exhaustive = [&](bool rising, std::vector<Offer>& offers) {
        auto u = BufferedUnionScorer<TermScorer, SumCombiner>::build(idx.scorers(s, terms, boosts));
        return collect(k, deleted, offers, rising, [&](auto cb) {
          float threshold = kLowest;
          for (DocId d = u->doc(); d != TERMINATED; d = u->advance()) {
            const float score = u->score();
            if (rising) {
              ++matched_total;
              if (!deleted[d]) all.emplace_back(score, DocAddress{s, d});
            }
            if (score > threshold) threshold = cb(d, score);
          }
        });
      };
      auto pruned = [&](bool rising, std::vector<Offer>& offers, PruningStats* stats) {
        return collect(k, deleted, offers, rising, [&](auto cb) {
          EXPECT_TRUE(max_score_union(idx.scorers(s, terms, boosts), kLowest, cb, stats));
        });
      };
      // Under a rising threshold the offers are the same, one by one.
      std::vector<Offer> want_offers, got_offers;
      exhaustive(true, want_offers);
      PruningStats stats;
      pruned(true, got_offers, &stats);
      ASSERT_EQ(got_offers, want_offers) << "round " << round << " segment " << s;
      scored_total += stats.scored;
      // Under the collector's own threshold, the same top k.
      std::vector<Offer> unused;
      const auto top = pruned(false, unused, nullptr);
      ASSERT_TRUE(same_hits(top, exhaustive(false, unused))) << "round " << round;
      for (const auto& e : top) merged.push(e.feature, {s, e.doc});
    }
    std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
      return collector::comes_before<DocAddress>({x.first, x.second}, {y.first, y.second});
    });
    if (all.size() > k) all.resize(k);
    const auto got = std::move(merged).into_sorted_vec();
    ASSERT_EQ(got.size(), all.size()) << "round " << round;
    for (size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(got[i].doc, all[i].second) << "round " << round << " rank " << i;
      ASSERT_EQ(std::bit_cast<uint32_t>(got[i].feature), std::bit_cast<uint32_t>(all[i].first))
          << "round " << round << " rank " << i;
    }
  }
  EXPECT_LT(scored_total, matched_total / 4);
}

TEST(MaxScoreUnion, RandomUnionsEqualExhaustiveTopKBitForBit) {
  struct Widest {
    ~Widest() { limit_buffer_scan_for_testing(BufferScan::kWide); }
  } reset;
  for (BufferScan widest :
       {BufferScan::kWide, BufferScan::kByteShuffle, BufferScan::kPlain, BufferScan::kPortable}) {
    SCOPED_TRACE(static_cast<int>(widest));
    check_random_unions(widest);
    if (HasFatalFailure()) return;
  }
}

// Unions of many terms (the pruned walks at up to 128 terms, the whole union beyond) find the
// exhaustive top k, scores bit for bit.
TEST(MaxScoreUnion, UnionsOfManyTermsEqualExhaustiveTopK) {
  const Index idx = make_index(43);
  std::mt19937 rng(5);
  for (size_t n : {33, 128, 129, 400}) {
    std::vector<size_t> terms;
    std::vector<float> boosts;
    for (size_t i = 0; i < n; ++i) {
      terms.push_back(rng() % idx.doc_freq.size());
      boosts.push_back(std::vector<float>{1.0f, 2.5f, 0.5f, 0.01f}[rng() % 4]);
    }
    for (uint32_t s = 0; s < idx.segments.size(); ++s) {
      SCOPED_TRACE(::testing::Message() << n << " terms, segment " << s);
      std::vector<Offer> unused;
      auto u = BufferedUnionScorer<TermScorer, SumCombiner>::build(idx.scorers(s, terms, boosts));
      const auto want = collect(10, idx.deleted[s], unused, false, [&](auto cb) {
        float threshold = kLowest;
        for (DocId d = u->doc(); d != TERMINATED; d = u->advance()) {
          if (u->score() > threshold) threshold = cb(d, u->score());
        }
      });
      const auto got = collect(10, idx.deleted[s], unused, false, [&](auto cb) {
        EXPECT_TRUE(prune_term_union(idx.scorers(s, terms, boosts), kLowest, cb));
      });
      ASSERT_EQ(got.size(), 10u);
      ASSERT_TRUE(same_hits(got, want));
    }
  }
}

TEST(MaxScoreUnion, UnreachableThresholdsAndDamage) {
  Corpus c = make_corpus(6, 3000, {0.3, 0.3, 0.05});
  int calls = 0;
  auto count = [&](DocId, float s) {
    ++calls;
    return s;
  };
  EXPECT_TRUE(max_score_union({}, 0.0f, count));
  auto three = [&] {
    std::vector<TermScorer> v;
    for (size_t t = 0; t < 3; ++t) v.push_back(c.scorer(t));
    return v;
  };
  // At the sum of the overall bounds nothing is decoded or offered (two terms: from three on,
  // sums of bounds are widened for rounding).
  std::vector<TermScorer> v;
  v.push_back(c.scorer(0));
  v.push_back(c.scorer(2));
  const float sum = v[0].max_score() + v[1].max_score();
  PruningStats stats;
  EXPECT_TRUE(max_score_union(std::move(v), sum, count, &stats));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(stats.blocks_decoded, 0u);
  // At the best score: that document is not offered.
  auto u = BufferedUnionScorer<TermScorer, SumCombiner>::build(three());
  float best = kLowest;
  for (DocId d = u->doc(); d != TERMINATED; d = u->advance()) best = std::max(best, u->score());
  EXPECT_TRUE(max_score_union(three(), best, count));
  EXPECT_EQ(calls, 0);

  // Norms of only the first 1000 documents: later postings are damage, never read past.
  auto short_norms = fieldnorm::FieldNormReader(
      common::SharedBytes(std::vector<uint8_t>(c.norms.ids.begin(), c.norms.ids.begin() + 1000)));
  std::vector<TermScorer> damaged;
  damaged.emplace_back(c.field.open(0, IndexRecordOption::kWithFreqs).value(), short_norms,
                       Bm25Weight::for_one_term(c.terms[0].docs.size(), c.max_doc, c.average));
  damaged.push_back(c.scorer(1));
  EXPECT_FALSE(max_score_union(std::move(damaged), kLowest, [](DocId, float) { return kLowest; }));
}

// From three terms on a window spans up to two blocks of a term, and its bound covers both:
// here the first term's second block holds the only document above the threshold, its first
// block nothing near it, and the other terms start after the window.
TEST(MaxScoreUnion, WindowBoundsCoverEveryBlockInThem) {
  Corpus c;
  c.max_doc = 4000;
  c.norms.docs = c.max_doc;
  c.norms.ids.assign(c.max_doc, 20);
  TermSpec first;
  first.term = "t100";
  for (uint32_t d = 0; d < 1024; d += 2) {
    first.docs.push_back(d);
    first.tfs.push_back(d == 300 ? 40 : 1);  // entry 150: the second block
  }
  c.terms.push_back(first);
  for (uint32_t t = 1; t < 3; ++t) {
    TermSpec later;
    later.term = "t10" + std::to_string(t);
    for (uint32_t d = 2000 + t; d < 3000; d += 3) later.docs.push_back(d);
    c.terms.push_back(later);
  }
  testing::write_corpus(c, uint64_t{c.max_doc} * fieldnorm::id_to_fieldnorm(20));
  auto three = [&] {
    std::vector<TermScorer> v;
    for (size_t t = 0; t < 3; ++t) v.push_back(c.scorer(t));
    return v;
  };
  // Between the first term's frequency-1 score and the one of frequency 40.
  const TermScorer probe = c.scorer(0);
  const float low = probe.bm25_weight().score(20, 1), high = probe.bm25_weight().score(20, 40);
  ASSERT_LT(2.0f * low, high);
  const float threshold = 2.0f * low;
  std::vector<DocId> offered;
  EXPECT_TRUE(max_score_union(three(), threshold, [&](DocId d, float) {
    offered.push_back(d);
    return threshold;
  }));
  EXPECT_EQ(offered, std::vector<DocId>{300});
}

TEST(MaxScoreUnion, AppliesToPositiveWeightsOnly) {
  Corpus c = make_corpus(8, 2000, {0.2, 0.2});
  std::vector<TermScorer> v;
  v.push_back(c.scorer(0));
  v.push_back(c.scorer(1));
  EXPECT_TRUE(max_score_union_applies(v));
  v.push_back(c.scorer(1, -1.0f));
  EXPECT_FALSE(max_score_union_applies(v));
}

}  // namespace
}  // namespace brennox::query
