/*
 * Checks PhrasePrefixScorer and expand_prefix against small token lists with known answers, and
 * then against a plain scan of random ones. The helper make builds a scorer much as the phrase
 * prefix weight does, from postings and expansions, and docs_of drains it into a list of document
 * ids. Document ids are the indexes of the token lists given to the corpus.
 */
#include "text_engine/core/query/phrase_prefix_scorer.h"

#include <random>

#include <gtest/gtest.h>

#include "text_engine/core/query/position_corpus_test_util.h"

namespace brennox::query {
namespace {

using testing::PositionCorpus;
using testing::tokens;

Bm25Weight some_weight() { return Bm25Weight::for_one_term(1, 10, 1.0f); }

// The scorer of the phrase words (offsets 0, 1, ...) followed by the prefix, or none when a
// phrase word is missing.
std::optional<PhrasePrefixScorer> make(const PositionCorpus& corpus, const std::string& phrase,
                                       const std::string& prefix, bool scoring,
                                       uint32_t max_expansions = 50) {
  std::vector<PhraseScorer::Pair> pairs;
  uint64_t offset = 0;
  for (const std::string& w : tokens(phrase)) {
    auto p = corpus.postings(w);
    if (!p) return std::nullopt;
    // After the loop offset equals the number of words, which puts the prefix right behind the
    // phrase.
    pairs.emplace_back(offset++, std::move(*p));
  }
  auto open = [&](const termdict::TermInfo& i) { return corpus.open(i); };
  auto suffixes = expand_prefix(corpus.dict(), prefix, max_expansions, open).value();
  std::optional<Bm25Weight> bm25;
  if (scoring) bm25 = some_weight();
  return PhrasePrefixScorer::make(std::move(pairs), bm25,
                                  fieldnorm::FieldNormReader::constant(corpus.num_docs(), 1),
                                  std::move(suffixes), offset);
}

std::vector<DocId> docs_of(std::optional<PhrasePrefixScorer> s) {
  std::vector<DocId> out;
  if (!s) return out;
  for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) out.push_back(d);
  return out;
}

TEST(PhrasePrefixScorerTest, SingleTermFollowedByAnExpansion) {
  // In document 4 big at 1 is followed by cab at 2. Document 3 holds both words, but cat at 0
  // comes before big at 1.
  PositionCorpus corpus({tokens("big cat"), tokens("big car"), tokens("big dog"), tokens("cat big"),
                         tokens("x big cab")});
  EXPECT_EQ(docs_of(make(corpus, "big", "ca", false)), (std::vector<DocId>{0, 1, 4}));
  auto s = make(corpus, "big", "ca", true);
  ASSERT_EQ(s->doc(), 0u);
  EXPECT_EQ(s->score(), 1.0f);  // BM25 never applies to the single form
  EXPECT_TRUE(docs_of(make(corpus, "big", "zz", false)).empty());
  // Document 3 holds big with nothing after it, so the seek settles on 4.
  EXPECT_EQ(s->seek(3), 4u);
}

TEST(PhrasePrefixScorerTest, PhraseScoresWithItsOwnCount) {
  // The places right after a b are 2 and 6 in document 0, and c1 stands at 2 alone. In document 2
  // they are 2 and 5, taken by cc and cd, one each.
  PositionCorpus corpus({tokens("a b c1 x a b y"), tokens("a b y"), tokens("a b cc a b cd")});
  auto s = make(corpus, "a b", "c", true);
  ASSERT_EQ(s->doc(), 0u);
  EXPECT_EQ(s->phrase_count(), 1u);                  // one occurrence is followed by an expansion
  EXPECT_EQ(s->score(), some_weight().score(1, 2));  // the phrase itself occurs twice
  EXPECT_EQ(s->advance(), 2u);
  EXPECT_EQ(s->phrase_count(), 2u);
  EXPECT_EQ(s->advance(), TERMINATED);
}

TEST(PhrasePrefixScorerTest, AtMostMaxExpansionsInByteOrder) {
  std::vector<std::vector<std::string>> docs;
  for (int i = 0; i < 60; ++i) {
    // Two digits make byte order and document order agree, so the cap of 50 keeps documents 0 to
    // 49.
    docs.push_back({"big", std::string("t") + char('0' + i / 10) + char('0' + i % 10)});
  }
  PositionCorpus corpus(docs);
  auto got = docs_of(make(corpus, "big", "t", false));
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.back(), 49u);  // t50..t59 were not tried
}

TEST(PhrasePrefixScorerTest, AgreesWithAPositionScan) {
  std::mt19937 rng(21);
  // Words that begin one another let a prefix expand to several terms; eight words stay well below
  // the cap of 50.
  const std::vector<std::string> vocab{"a", "ab", "abc", "b", "ba", "c", "ca", "cab"};
  std::vector<std::vector<std::string>> docs(800);
  for (auto& d : docs) {
    for (size_t n = 1 + rng() % 12; n > 0; --n) d.push_back(vocab[rng() % vocab.size()]);
  }
  PositionCorpus corpus(docs);
  for (int q = 0; q < 40; ++q) {
    std::vector<std::string> phrase;
    // One word takes the single-term path, two or three the PhraseScorer path.
    for (size_t n = 1 + q % 3; n > 0; --n) phrase.push_back(vocab[rng() % vocab.size()]);
    std::string prefix = vocab[rng() % vocab.size()].substr(0, 1 + rng() % 2);
    std::string words;
    for (auto& w : phrase) words += w + " ";
    std::vector<DocId> want;
    for (uint32_t d = 0; d < docs.size(); ++d) {
      const auto& t = docs[d];
      bool hit = false;
      for (size_t s = 0; s + phrase.size() < t.size() && !hit; ++s) {
        bool all = true;
        for (size_t i = 0; i < phrase.size() && all; ++i) all = t[s + i] == phrase[i];
        hit = all && t[s + phrase.size()].compare(0, prefix.size(), prefix) == 0;
      }
      if (hit) want.push_back(d);
    }
    // Scoring alternates, as it must not change which documents match.
    EXPECT_EQ(docs_of(make(corpus, words, prefix, q % 2 == 0)), want) << words << prefix;
  }
}

}  // namespace
}  // namespace brennox::query
