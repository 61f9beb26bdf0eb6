/*
 * Checks the bit set walk, the constant score, the gathering of term documents and the prefix
 * bound on small inputs with literal answers. bits_of builds a set and drain reads one back as a
 * list, so whole walks compare as plain vectors. Some ids sit next to multiples of 64, where the
 * cursor changes words, or next to the capacity. Seeks are also compared with a binary search over
 * random members.
 */
#include "text_engine/core/query/const_scorer.h"

#include <random>

#include <gtest/gtest.h>

#include "text_engine/core/query/expansion_corpus_test_util.h"

namespace brennox::query {
namespace {

common::BitSet bits_of(uint32_t max, std::initializer_list<uint32_t> docs) {
  auto b = common::BitSet::with_max_value(max);
  for (uint32_t d : docs) b.insert(d);
  return b;
}

// Reads doc() before the first advance(), since a doc set already stands on its first member once
// built; d ends on TERMINATED.
std::vector<DocId> drain(docset::DocSet& d) {
  std::vector<DocId> out;
  for (DocId doc = d.doc(); doc != TERMINATED; doc = d.advance()) out.push_back(doc);
  return out;
}

TEST(BitSetDocSetTest, WalksAndSeeksTheMembers) {
  BitSetDocSet empty(common::BitSet::with_max_value(0));
  EXPECT_EQ(empty.doc(), TERMINATED);
  EXPECT_EQ(empty.size_hint(), 0u);

  BitSetDocSet none(common::BitSet::with_max_value(300));
  EXPECT_EQ(none.doc(), TERMINATED);

  // 63 is the last bit of word 0 and 64 the first of word 1; 299 is the highest id a capacity of
  // 300 allows.
  BitSetDocSet all(bits_of(300, {0, 63, 64, 130, 299}));
  EXPECT_EQ(drain(all), (std::vector<DocId>{0, 63, 64, 130, 299}));
  EXPECT_EQ(all.size_hint(), 5u);  // does not shrink as the cursor moves

  BitSetDocSet s(bits_of(300, {3, 5, 70, 130, 200}));
  EXPECT_EQ(s.seek(4), 5u);
  EXPECT_EQ(s.seek(2), 5u);     // a target before the current document leaves it
  EXPECT_EQ(s.seek(71), 130u);  // a later word, bits below the target dropped
  EXPECT_EQ(s.seek(130), 130u);
  EXPECT_EQ(s.advance(), 200u);
  EXPECT_EQ(s.seek(300), TERMINATED);  // at the capacity
  BitSetDocSet t(bits_of(300, {3, 5, 70}));
  EXPECT_EQ(t.seek(65), 70u);
  // 71 falls in the word the cursor is already on, so the seek steps on from 70 and runs out of
  // members, although 71 is below the capacity.
  EXPECT_EQ(t.seek(71), TERMINATED);

  // Random seeks against the sorted members.
  std::mt19937 rng(3);
  for (int round = 0; round < 50; ++round) {
    uint32_t max = 1 + rng() % 1000;
    auto b = common::BitSet::with_max_value(max);
    std::vector<DocId> members;
    for (uint32_t d = 0; d < max; ++d) {
      if (rng() % 7 == 0) {
        b.insert(d);
        members.push_back(d);
      }
    }
    BitSetDocSet r(std::move(b));
    for (DocId target = 0; r.doc() != TERMINATED; target += rng() % 90) {
      // A target behind the current document is skipped: seek would stay put, while the binary
      // search could find an earlier member.
      if (target < r.doc()) continue;
      auto it = std::lower_bound(members.begin(), members.end(), target);
      ASSERT_EQ(r.seek(target), it == members.end() ? TERMINATED : *it);
    }
  }
}

TEST(ConstScorerTest, EveryDocumentScoresTheConstant) {
  ConstScorer<BitSetDocSet> s(BitSetDocSet(bits_of(100, {1, 2, 90})), 2.5f);
  EXPECT_EQ(s.doc(), 1u);
  EXPECT_EQ(s.score(), 2.5f);
  EXPECT_EQ(s.seek(50), 90u);
  EXPECT_EQ(s.score(), 2.5f);
  ConstScorer<BitSetDocSet> c(BitSetDocSet(bits_of(100, {1, 2, 90})), 1.0f);
  EXPECT_EQ(c.count_including_deleted(), 3u);
}

TEST(InsertTermDocsTest, GathersTheDocumentsOfTheStreamedTerms) {
  testing::TermCorpus corpus({{"a", {1, 2}}, {"b", {2, 3}}, {"c", {200, 201, 5}}, {"d", {9}}});
  auto open = [&](const termdict::TermInfo& i) { return corpus.open(i); };
  struct Case {
    std::optional<uint64_t> limit;
    std::vector<DocId> docs;
  };
  const Case cases[] = {
      {std::nullopt, {1, 2, 3, 5, 9, 200, 201}},
      {0, {}},
      {2, {1, 2, 3}},  // a document of two terms is set once
      {4, {1, 2, 3, 5, 9, 200, 201}},
  };
  // Each case takes a new stream, as the walk consumes it. A limit of 4 equals the number of
  // terms, so it gives the same result as no limit.
  for (const Case& c : cases) {
    auto stream = corpus.dict().range().into_stream().value();
    auto bits = common::BitSet::with_max_value(300);
    ASSERT_TRUE(insert_term_docs(stream, open, c.limit, bits).has_value());
    BitSetDocSet docs(std::move(bits));
    EXPECT_EQ(drain(docs), c.docs);
  }
  // A posting beyond the segment's documents is damage, not an out-of-range write.
  auto stream = corpus.dict().range().into_stream().value();
  // A capacity of 150 admits the documents of a and b, but not 200 and 201 of c.
  auto small = common::BitSet::with_max_value(150);
  auto r = insert_term_docs(stream, open, std::nullopt, small);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::ErrorKind::kDataCorruption);
}

TEST(PrefixEndTest, SmallestKeyAfterThePrefix) {
  EXPECT_EQ(prefix_end("ab"), "ac");
  EXPECT_EQ(prefix_end("a\xFF"), "b");
  // The explicit length keeps the zero byte, which would otherwise end the literal; it is raised
  // to 1 like any other byte.
  EXPECT_EQ(prefix_end(std::string("a\0", 2)), std::string("a\x01", 2));
  EXPECT_EQ(prefix_end(""), std::nullopt);
  EXPECT_EQ(prefix_end("\xFF\xFF"), std::nullopt);
}

}  // namespace
}  // namespace brennox::query
