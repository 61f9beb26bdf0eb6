// Agreement of the BM25 ranking with an independent implementation (bm25s, default scoring,
// k1 1.2 and b 0.75). bench/bm25s_agreement.py writes the corpus, the queries and bm25s's
// scores to a JSON file and runs this test with BRENNOX_BM25S_AGREEMENT naming it; without the
// variable the test is skipped. The documents have at most 40 tokens, so field norms are exact
// and every score is bm25s's times 2.2 (the K1 + 1 factor bm25s leaves out).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text_engine/core/collector/top_docs.h"
#include "text_engine/core/query/boolean_query.h"
#include "text_engine/core/query/term_query.h"
#include "text_engine/core/query/text_index_test_util.h"

namespace brennox::query {
namespace {

bool close(float ours, double theirs) {
  const double want = theirs * 2.2;
  return std::abs(static_cast<double>(ours) - want) <= 1e-6 * std::abs(want);
}

TEST(Bm25sAgreement, ScoresAndTopTenMatchBm25s) {
  const char* path = std::getenv("BRENNOX_BM25S_AGREEMENT");
  if (path == nullptr) GTEST_SKIP() << "run through bench/bm25s_agreement.py";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  const nlohmann::json data = nlohmann::json::parse(in);
  std::vector<std::vector<std::string>> docs = data.at("docs");
  testing::TextIndex idx({testing::SegmentWords(docs)});
  const core::Searcher& searcher = idx.searcher();
  const index::SegmentReader& reader = idx.reader(0);
  size_t hits = 0;
  for (const auto& q : data.at("queries")) {
    const std::vector<std::string> words = q.at("words");
    std::map<uint32_t, double> theirs;
    for (const auto& [doc, score] :
         q.at("scores").get<std::vector<std::pair<uint32_t, double>>>()) {
      theirs[doc] = score;
    }
    std::unique_ptr<Query> query;
    if (words.size() == 1) {
      query = std::make_unique<TermQuery>(testing::text_term(testing::kBody, words[0]),
                                          IndexRecordOption::kWithFreqs);
    } else {
      std::vector<BooleanQuery::Clause> clauses;
      for (const auto& w : words) {
        clauses.emplace_back(Occur::kShould,
                             std::make_unique<TermQuery>(testing::text_term(testing::kBody, w),
                                                         IndexRecordOption::kWithFreqs));
      }
      query = std::make_unique<BooleanQuery>(std::move(clauses));
    }
    auto weight = query->weight(EnableScoring::enabled_from_searcher(searcher)).value();
    size_t matched = 0;
    ASSERT_TRUE(weight->for_each(reader, [&](DocId d, float s) {
      ++matched;
      auto it = theirs.find(d);
      ASSERT_TRUE(it != theirs.end()) << d;
      ASSERT_TRUE(close(s, it->second)) << d << ": " << s << " vs " << it->second * 2.2;
    }));
    ASSERT_EQ(matched, theirs.size());
    hits += matched;
    std::vector<std::pair<double, uint32_t>> ranked;
    for (const auto& [d, s] : theirs) ranked.emplace_back(s, d);
    std::sort(ranked.begin(), ranked.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    auto top = searcher.search(*query, collector::TopDocs::with_limit(10)).value();
    ASSERT_EQ(top.size(), std::min<size_t>(10, ranked.size()));
    // Equal sequences (each hit's own score agreeing too, above): ids can then differ only
    // among equal scores.
    for (size_t i = 0; i < top.size(); ++i) {
      ASSERT_TRUE(close(top[i].first, ranked[i].first)) << i;
    }
  }
  EXPECT_GT(hits, 0u);
}

}  // namespace
}  // namespace brennox::query
