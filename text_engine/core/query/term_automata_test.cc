/*
 * Checks the automaton and range walks against a plain filter over the corpus's terms. Random
 * corpora come from fixed seeds, so a failure repeats. Each random test builds a corpus, runs the
 * walk, and compares members of the resulting bit set with brute_force under an equivalent
 * predicate; small hand-written corpora cover JSON paths and the edges of ranges.
 */
#include "text_engine/core/query/term_automata.h"

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "text_engine/core/query/expansion_corpus_test_util.h"

namespace brennox::query {
namespace {

using testing::TermCorpus;
using Bound = common::Bound<std::string>;
using Range = common::BoundsRange<std::string>;

// Lists the set in ascending order, the same order brute_force returns, so the two vectors compare
// directly.
std::vector<DocId> members(const common::BitSet& b) {
  std::vector<DocId> out;
  for (uint32_t d = 0; d < b.max_value(); ++d) {
    if (b.contains(d)) out.push_back(d);
  }
  return out;
}

// The documents of the terms the predicate keeps, at most `limit` of them in byte order.
template <typename Keep>
std::vector<DocId> brute_force(const TermCorpus& c, Keep keep, size_t limit = SIZE_MAX) {
  // A document held by several kept terms must appear once, as it does in a bit set.
  std::set<DocId> docs;
  size_t taken = 0;
  for (const auto& [term, ds] : c.terms()) {
    // Only kept terms use up the limit, so rejected terms before them cost nothing, and a limit of
    // 0 keeps none.
    if (!keep(term) || taken == limit) continue;
    ++taken;
    docs.insert(ds.begin(), ds.end());
  }
  return std::vector<DocId>(docs.begin(), docs.end());
}

// Terms have 0 to 4 bytes out of 5 letters, so at most 1 + 5 + 25 + 125 + 625 = 781 differ; a
// larger num_terms would loop forever.
TermCorpus random_corpus(std::mt19937& rng, size_t num_terms, uint32_t num_docs) {
  std::map<std::string, std::set<uint32_t>> terms;
  // The last two bytes form one UTF-8 character but are drawn separately, so terms may hold broken
  // sequences.
  const std::string letters = "abc\xC3\xA9";
  while (terms.size() < num_terms) {
    std::string t;
    for (size_t n = rng() % 5; n > 0; --n) t += letters[rng() % letters.size()];
    // A repeated term gains more documents but does not grow the map, so the loop counts distinct
    // terms.
    auto& ds = terms[t];
    for (size_t k = 1 + rng() % 4; k > 0; --k) ds.insert(static_cast<uint32_t>(rng() % num_docs));
  }
  return TermCorpus(std::move(terms));
}

// The expected terms come from running the same automaton over each whole term, so this tests the
// walk and its pruning, not the distance computation.
TEST(TermAutomataTest, FuzzyWalkMatchesTheTermsWithinTheDistance) {
  std::mt19937 rng(5);
  TermCorpus corpus = random_corpus(rng, 150, 500);
  auto open = [&](const termdict::TermInfo& i) { return corpus.open(i); };
  for (const std::string text : {"abc", "", "b\xC3\xA9"}) {
    for (bool prefix : {false, true}) {
      const auto& builder = levenshtein_builder(1, true);
      LevenshteinDfa dfa = prefix ? builder.build_prefix_dfa(text) : builder.build_dfa(text);
      // The wrapper holds its own copy, leaving dfa usable for eval below.
      DfaWrapper automaton(dfa);
      auto got = automaton_docs(corpus.dict(), automaton, std::nullopt, 500, open);
      ASSERT_TRUE(got.has_value());
      auto want = brute_force(corpus, [&](const std::string& t) { return dfa.eval(t).exact; });
      EXPECT_EQ(members(*got), want) << text << " " << prefix;
    }
  }
}

TEST(TermAutomataTest, SetWalkMatchesTheMembers) {
  std::mt19937 rng(8);
  TermCorpus corpus = random_corpus(rng, 120, 400);
  auto open = [&](const termdict::TermInfo& i) { return corpus.open(i); };
  std::vector<std::string> dict_terms;
  for (const auto& [t, d] : corpus.terms()) dict_terms.push_back(t);
  for (int round = 0; round < 30; ++round) {
    // A std::set hands its keys over sorted and without duplicates, as build_key_set needs.
    std::set<std::string> wanted;
    // A draw of 0 builds a map without keys, whose walk must find nothing.
    for (size_t k = rng() % 12; k > 0; --k) {
      wanted.insert(rng() % 3 == 0 ? "zz" + std::to_string(rng() % 9)  // not in the dictionary
                                   : dict_terms[rng() % dict_terms.size()]);
    }
    auto map = build_key_set(std::vector<std::string>(wanted.begin(), wanted.end()));
    ASSERT_TRUE(map.has_value());
    SetDfaWrapper automaton(*map);
    auto got = automaton_docs(corpus.dict(), automaton, std::nullopt, 400, open);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(members(*got),
              brute_force(corpus, [&](const std::string& t) { return wanted.count(t) > 0; }));
  }
  // Keys out of order or twice: an I/O error carrying the map's text.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"b", "a"}, std::vector<std::string>{"a", "a"}}) {
    auto r = build_key_set(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), error::ErrorKind::kIoError);
  }
}

TEST(TermAutomataTest, JsonPathPrefixKeepsTheWalkInsideThePath) {
  // The explicit lengths keep the zero byte, which would otherwise end the literal.
  const std::string a = std::string("a\0s", 3), ab = std::string("ab\0s", 4);
  TermCorpus corpus({{a + "x", {1}}, {a + "y", {2}}, {ab + "x", {3}}, {"b", {4}}});
  auto open = [&](const termdict::TermInfo& i) { return corpus.open(i); };
  // Accepts every key: only the path decides.
  LevenshteinDfa every = levenshtein_builder(0, false).build_prefix_dfa("");
  DfaWrapper automaton(every);
  // The key of document 3 also starts with 'a', but its second byte is 'b' instead of zero, so it
  // lies outside the path.
  auto got = automaton_docs(corpus.dict(), automaton, std::string("a\0", 2), 10, open);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(members(*got), (std::vector<DocId>{1, 2}));
  auto all = automaton_docs(corpus.dict(), automaton, std::nullopt, 10, open);
  EXPECT_EQ(members(*all), (std::vector<DocId>{1, 2, 3, 4}));
}

TEST(TermAutomataTest, RangesEqualDictionaryFiltering) {
  std::mt19937 rng(13);
  TermCorpus corpus = random_corpus(rng, 100, 300);
  auto open = [&](const termdict::TermInfo& i) { return corpus.open(i); };
  // The two bounds are drawn independently, so the lower may exceed the upper; both sides must
  // then agree on an empty result.
  auto random_bound = [&]() {
    std::string v;
    for (size_t n = rng() % 4; n > 0; --n) v += "abc\xC3"[rng() % 4];
    switch (rng() % 3) {
      case 0:
        return Bound::included(v);
      case 1:
        return Bound::excluded(v);
      default:
        return Bound::unbounded();
    }
  };
  // std::string compares its bytes as unsigned, so 0xC3 sorts after 'c' here, in line with
  // byte-wise bounds.
  auto within = [](const Range& r, const std::string& t) {
    const auto& lo = r.lower_bound;
    const auto& hi = r.upper_bound;
    if (lo.kind == Bound::Kind::kIncluded && t < lo.value) return false;
    if (lo.kind == Bound::Kind::kExcluded && t <= lo.value) return false;
    if (hi.kind == Bound::Kind::kIncluded && t > hi.value) return false;
    if (hi.kind == Bound::Kind::kExcluded && t >= hi.value) return false;
    return true;
  };
  for (int round = 0; round < 200; ++round) {
    Range r{random_bound(), random_bound()};
    std::optional<uint64_t> limit;
    // Every fourth round takes a limit of 0 to 9 terms, the others none.
    if (round % 4 == 0) limit = rng() % 10;
    auto got = range_docs(corpus.dict(), r, limit, 300, open);
    ASSERT_TRUE(got.has_value());
    auto keep = [&](const std::string& t) { return within(r, t); };
    EXPECT_EQ(members(*got), brute_force(corpus, keep, limit ? *limit : SIZE_MAX));
  }
}

TEST(TermAutomataTest, RangeEdges) {
  // Each term has one document, numbered by the term's place in byte order, so the expected lists
  // read as term positions.
  TermCorpus corpus({{"", {0}}, {"b", {1}}, {"c", {2}}, {"d", {3}}, {"e", {4}}});
  auto open = [&](const termdict::TermInfo& i) { return corpus.open(i); };
  auto docs = [&](Range r, std::optional<uint64_t> limit = std::nullopt) {
    return members(range_docs(corpus.dict(), r, limit, 5, open).value());
  };
  EXPECT_EQ(docs({Bound::included("b"), Bound::included("d")}), (std::vector<DocId>{1, 2, 3}));
  EXPECT_EQ(docs({Bound::excluded("b"), Bound::excluded("d")}), (std::vector<DocId>{2}));
  EXPECT_TRUE(docs({Bound::included("d"), Bound::included("b")}).empty());  // lower > upper
  // Excluding both ends at the same key leaves nothing between them.
  EXPECT_TRUE(docs({Bound::excluded("c"), Bound::excluded("c")}).empty());
  // An unbounded lower side starts with the empty term.
  EXPECT_EQ(docs({Bound::unbounded(), Bound::excluded("c")}), (std::vector<DocId>{0, 1}));
  EXPECT_TRUE(docs({Bound::unbounded(), Bound::unbounded()}, 0).empty());
  // The limit counts from the lower bound: "b" and "c" are taken, "d" is not.
  EXPECT_EQ(docs({Bound::included("b"), Bound::unbounded()}, 2), (std::vector<DocId>{1, 2}));
  // A limit equal to the number of terms cuts nothing off.
  EXPECT_EQ(docs({Bound::unbounded(), Bound::unbounded()}, 5).size(), 5u);
}

}  // namespace
}  // namespace brennox::query
