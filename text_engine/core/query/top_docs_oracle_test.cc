// The pruned top-10 of term and boolean queries (single-term block pruning, block-max WAND,
// the general scorers) against a brute-force evaluation: every match visited with for_each,
// deleted documents dropped, a full sort. Documents and scores must be identical to the bit.
#include <algorithm>
#include <bit>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/collector/top_docs.h"
#include "text_engine/core/query/boolean_query.h"
#include "text_engine/core/query/term_query.h"
#include "text_engine/core/query/text_index_test_util.h"

namespace brennox::query {
namespace {

using collector::TopDocsFruit;
using testing::kBody;
using testing::text_term;

// Checks top-10 search on random data that a seed drives. A corpus of word lists goes into an
// in-memory index, then random queries are drawn from the same generator, so the order of the
// draws decides both corpus and queries. Each query is answered through the collector's segment
// and merge steps, through the searcher, and by exhaustive evaluation, and the three results must
// agree. A final count makes sure that block-max WAND really ran.
struct OracleSize {
  uint32_t docs_per_segment;
  uint32_t segments;
  int queries;
};

// Zipf words ("w<rank>"), 1 to 60 per document; 5 % of the documents deleted.
std::vector<testing::SegmentWords> zipf_segments(std::mt19937& rng, const OracleSize& size) {
  constexpr size_t kVocabulary = 5000;
  std::vector<double> cdf(kVocabulary);
  double sum = 0;
  // Running sums of 1/(rank+1), not normalised: 1, 1.5, 1.833 and so on. The draw below therefore
  // spans 0 to the total instead of 0 to 1.
  for (size_t k = 0; k < kVocabulary; ++k) cdf[k] = sum += 1.0 / (k + 1.0);
  std::uniform_real_distribution<double> u(0, sum);
  std::vector<testing::SegmentWords> out;
  for (uint32_t s = 0; s < size.segments; ++s) {
    std::vector<std::vector<std::string>> docs(size.docs_per_segment);
    std::vector<bool> alive(size.docs_per_segment, true);
    for (uint32_t d = 0; d < size.docs_per_segment; ++d) {
      const uint32_t len = 1 + rng() % 60;
      for (uint32_t i = 0; i < len; ++i) {
        // The first rank whose running sum reaches the draw: 0.7 gives w0, 1.2 gives w1. A draw
        // equal to the total still finds the last rank, so the search cannot run off the end.
        auto rank = std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin();
        docs[d].push_back("w" + std::to_string(rank));
      }
      alive[d] = rng() % 20 != 0;
    }
    out.emplace_back(std::move(docs), std::move(alive));
  }
  return out;
}

std::unique_ptr<Query> term(uint32_t rank) {
  return std::make_unique<TermQuery>(text_term(kBody, "w" + std::to_string(rank)),
                                     IndexRecordOption::kWithFreqs);
}

TopDocsFruit brute_force(const Query& q, const core::Searcher& searcher, size_t k) {
  auto w = q.weight(EnableScoring::enabled_from_searcher(searcher)).value();
  TopDocsFruit all;
  for (uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    const index::SegmentReader& r = searcher.segment_reader(ord);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // one.
    EXPECT_TRUE(w->for_each(r, [&](DocId d, float s) {
      if (!r.is_deleted(d)) all.emplace_back(s, common::DocAddress{ord, d});
    }));
  }
  std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
    // The collector's own ordering, given score and address, so equal scores are ranked by the
    // same rule on both sides.
    return collector::comes_before<common::DocAddress>({x.first, x.second}, {y.first, y.second});
  });
  // Only ever shrinks: resizing a shorter list would pad it with made-up hits.
  if (all.size() > k) all.resize(k);
  return all;
}

bool bit_identical(const TopDocsFruit& a, const TopDocsFruit& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Comparing bits makes a difference in the last place fail, and even 0.0 against -0.0, which
    // == would accept.
    if (a[i].second != b[i].second ||
        std::bit_cast<uint32_t>(a[i].first) != std::bit_cast<uint32_t>(b[i].first)) {
      return false;
    }
  }
  return true;
}

void run_oracle(const OracleSize& size, uint32_t seed) {
  std::mt19937 rng(seed);
  testing::TextIndex idx(zipf_segments(rng, size));
  const core::Searcher& searcher = idx.searcher();
  // Words of many blocks (the first ranks) mixed with rarer ones.
  auto word = [&] { return static_cast<uint32_t>(rng() % 4 != 0 ? rng() % 40 : rng() % 1500); };
  uint64_t wand_runs = 0;
  for (int qi = 0; qi < size.queries; ++qi) {
    const int kind = qi % 6;  // 0-3: Should terms only; 4: with a Must; 5: with a MustNot
    const size_t n = 1 + rng() % 5;
    std::unique_ptr<Query> q;
    // A lone Should term becomes a bare term query; kinds 4 and 5 stay boolean even with one word.
    if (n == 1 && kind < 4) {
      q = term(word());
    } else {
      std::vector<BooleanQuery::Clause> clauses;
      // Words may repeat, within the Should terms or across the Must and MustNot ones, so
      // duplicate and self-excluding queries occur too.
      for (size_t i = 0; i < n; ++i) clauses.emplace_back(Occur::kShould, term(word()));
      if (kind == 4) clauses.emplace_back(Occur::kMust, term(static_cast<uint32_t>(rng() % 10)));
      if (kind == 5 || (kind == 4 && rng() % 2)) {
        clauses.emplace_back(Occur::kMustNot, term(static_cast<uint32_t>(rng() % 60)));
      }
      q = std::make_unique<BooleanQuery>(std::move(clauses));
    }
    // The collector's own steps, on a weight whose path can be asked afterwards.
    auto w = q->weight(EnableScoring::enabled_from_searcher(searcher)).value();
    // This limit must equal the count given to brute_force below.
    const auto top = collector::TopDocs::with_limit(10);
    std::vector<TopDocsFruit> per_segment;
    for (uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
      per_segment.push_back(top.collect_segment(*w, ord, searcher.segment_reader(ord)).value());
    }
    TopDocsFruit got = top.merge_segment_results(std::move(per_segment)).value();
    ASSERT_TRUE(bit_identical(got, searcher.search(*q, top).value()));
    if (auto* bw = dynamic_cast<const BooleanWeight<SumCombiner>*>(w.get())) {
      wand_runs += bw->block_wand_runs();
    }
    TopDocsFruit want = brute_force(*q, searcher, 10);
    ASSERT_TRUE(bit_identical(got, want)) << qi << " " << q->fmt();
  }
  // Without this, the comparisons could all pass with WAND never chosen. With 60 queries, more
  // than 60 runs are needed.
  EXPECT_GT(wand_runs, static_cast<uint64_t>(size.queries));  // several segments each
}

TEST(TopDocsOracle, PrunedTopTenEqualsBruteForce) { run_oracle({2000, 3, 60}, 17); }

TEST(TopDocsOracle, FiftyThousandDocumentsThreeHundredQueries) { run_oracle({16667, 3, 300}, 29); }

}  // namespace
}  // namespace brennox::query
