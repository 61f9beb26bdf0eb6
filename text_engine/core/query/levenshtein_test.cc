/*
 * Checks the edit-distance automata against a plain table computation of the same distance, then
 * on hand-picked cases and for sharing between threads. The random test builds one automaton per
 * text and runs it over terms that are partly random and partly edited copies of that text.
 * Characters are kept as separate strings, so the table counts whole characters while the
 * automaton reads their joined bytes.
 */
#include "text_engine/core/query/levenshtein.h"

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brennox::query {
namespace {

using Chars = std::vector<std::string>;  // one UTF-8 character per entry

std::string join(const Chars& c) {
  std::string s;
  for (const auto& x : c) s += x;
  return s;
}

// Edit distance over characters; with `transposition`, an exchange of two adjacent characters
// costs one (restricted: no edit inside an exchanged pair).
uint32_t distance(const Chars& a, const Chars& b, bool transposition) {
  // Cell t[i][j] holds the distance between the first i characters of a and the first j of b; row
  // and column 0 compare with nothing, at one edit a character.
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<uint32_t>> t(n + 1, std::vector<uint32_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) t[i][0] = static_cast<uint32_t>(i);
  for (size_t j = 0; j <= m; ++j) t[0][j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      uint32_t sub = t[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      t[i][j] = std::min({t[i - 1][j] + 1, t[i][j - 1] + 1, sub});
      // Steps back two cells on both sides, so an exchanged pair takes no further edit: "ca" to
      // "abc" costs 3 here, not 2.
      if (transposition && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        t[i][j] = std::min(t[i][j], t[i - 2][j - 2] + 1);
      }
    }
  }
  return t[n][m];
}

// Tries each beginning of the term, the empty one included, and keeps the smallest distance, so
// the result never exceeds the text's length. Text "ab" against "abc" gives 0, from the beginning
// "ab".
uint32_t prefix_distance(const Chars& text, const Chars& term, bool transposition) {
  uint32_t best = UINT32_MAX;
  for (size_t k = 0; k <= term.size(); ++k) {
    Chars p(term.begin(), term.begin() + static_cast<std::ptrdiff_t>(k));
    best = std::min(best, distance(text, p, transposition));
  }
  return best;
}

Chars random_chars(std::mt19937& rng, const Chars& alphabet, size_t max_len) {
  Chars c(rng() % (max_len + 1));
  for (auto& x : c) x = alphabet[rng() % alphabet.size()];
  return c;
}

// A few random edits of the text, so that many candidates lie near it.
Chars mutate(std::mt19937& rng, Chars c, const Chars& alphabet) {
  size_t edits = rng() % 4;
  for (size_t k = 0; k < edits; ++k) {
    size_t op = rng() % 4;
    size_t at = c.empty() ? 0 : rng() % c.size();
    // An empty list can only take an insertion; testing for it first keeps the later branches from
    // erasing or indexing in it.
    if (op == 0 || c.empty()) {
      c.insert(c.begin() + static_cast<std::ptrdiff_t>(c.empty() ? 0 : at),
               alphabet[rng() % alphabet.size()]);
    } else if (op == 1) {
      c.erase(c.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (op == 2) {
      c[at] = alphabet[rng() % alphabet.size()];
    } else if (at + 1 < c.size()) {
      std::swap(c[at], c[at + 1]);
    }
  }
  return c;
}

TEST(LevenshteinTest, AcceptsExactlyTheTermsWithinTheDistance) {
  const Chars ascii{"a", "b", "c", "d"};
  // Characters of 1, 2, 2, 3 and 4 bytes; the two of 2 bytes share their first byte, so only the
  // second tells them apart.
  const Chars multibyte{"a", "\xC3\xA9", "\xC3\xBC", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
  std::mt19937 rng(11);
  size_t pairs = 0, accepted = 0;
  for (const Chars* alphabet : {&ascii, &multibyte}) {
    for (uint8_t d = 0; d < 3; ++d) {
      for (bool transposition : {false, true}) {
        for (bool prefix : {false, true}) {
          const LevenshteinAutomatonBuilder& builder = levenshtein_builder(d, transposition);
          for (int q = 0; q < 20; ++q) {
            Chars text = random_chars(rng, *alphabet, 7);
            LevenshteinDfa dfa =
                prefix ? builder.build_prefix_dfa(join(text)) : builder.build_dfa(join(text));
            for (int k = 0; k < 42; ++k) {
              // A third of the terms are drawn without regard to the text; the others carry zero
              // to three random edits, so they can fall on either side of d.
              Chars term =
                  k % 3 == 0 ? random_chars(rng, *alphabet, 9) : mutate(rng, text, *alphabet);
              uint32_t want = prefix ? prefix_distance(text, term, transposition)
                                     : distance(text, term, transposition);
              LevenshteinDistance got = dfa.eval(join(term));
              ++pairs;
              SCOPED_TRACE(join(text) + " vs " + join(term) + " d=" + std::to_string(d) +
                           " t=" + std::to_string(transposition) + " p=" + std::to_string(prefix));
              if (want <= d) {
                ++accepted;
                ASSERT_EQ(got, (LevenshteinDistance{true, static_cast<uint8_t>(want)}));
              } else {
                ASSERT_FALSE(got.exact);
              }
            }
          }
        }
      }
    }
  }
  // The loops make 2 * 3 * 2 * 2 * 20 * 42 = 40320 pairs; asking for more than 8064 accepted keeps
  // the test from passing on rejections alone.
  EXPECT_GE(pairs, 20000u);
  EXPECT_GT(accepted, pairs / 5);
}

TEST(LevenshteinTest, BytesThatBreakACharacterOrLeaveTheDistanceSink) {
  LevenshteinDfa dfa = levenshtein_builder(1, true).build_dfa("\xC3\xA9t\xC3\xA9");
  // One accented letter for another is one edit however many bytes it has.
  EXPECT_EQ(dfa.eval("\xE4\xB8\xADt\xC3\xA9"), (LevenshteinDistance{true, 1}));
  EXPECT_EQ(dfa.eval("t\xC3\xA9\xC3\xA9"), (LevenshteinDistance{true, 1}));  // "été" swapped
  // A character cut short is no match.
  EXPECT_FALSE(dfa.eval("\xC3\xA9t\xC3").exact);
  // Too far: the walk ends in the sink, which loops on every byte.
  uint32_t s = dfa.initial_state();
  // Wrapped in std::string because a loop over the literal would also feed its terminating zero
  // byte.
  for (char c : std::string("xyz")) s = dfa.transition(s, static_cast<uint8_t>(c));
  EXPECT_EQ(s, LevenshteinDfa::kSink);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(dfa.transition(0, static_cast<uint8_t>(b)), 0u);
  EXPECT_EQ(dfa.distance(0), (LevenshteinDistance{false, 2}));

  // Distance 0: the text itself, or with prefix every term starting with it.
  EXPECT_TRUE(levenshtein_builder(0, false).build_dfa("ab").eval("ab").exact);
  EXPECT_FALSE(levenshtein_builder(0, false).build_dfa("ab").eval("abc").exact);
  EXPECT_TRUE(levenshtein_builder(0, false).build_prefix_dfa("ab").eval("abc").exact);
  // A swap of two letters is one edit with transposition cost one, two without.
  EXPECT_EQ(levenshtein_builder(2, true).build_dfa("ab").eval("ba").value, 1);
  // The limit is 2, so a value of 2 is a real distance; past the limit it would be 3.
  EXPECT_EQ(levenshtein_builder(2, false).build_dfa("ab").eval("ba").value, 2);
}

TEST(LevenshteinTest, OneBuilderPerSettingSharedByAllThreads) {
  // Sized before the threads start: each writes its own element and nothing reallocates, so no
  // lock is needed, and the joins come before the reads.
  std::vector<const LevenshteinAutomatonBuilder*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &levenshtein_builder(2, i % 2 == 0); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], &levenshtein_builder(2, i % 2 == 0));
    EXPECT_EQ(seen[i]->max_distance(), 2);
    EXPECT_EQ(seen[i]->transposition_cost_one(), i % 2 == 0);
  }
  EXPECT_NE(&levenshtein_builder(2, true), &levenshtein_builder(2, false));
}

}  // namespace
}  // namespace brennox::query
