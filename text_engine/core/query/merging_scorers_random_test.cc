// Differential test of the merging scorers against set algebra over random id lists (up to
// 200,000, with gaps longer than a union window) and random interleavings of advance and seek.
#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/query/buffered_union.h"
#include "text_engine/core/query/disjunction.h"
#include "text_engine/core/query/docsets_test_util.h"
#include "text_engine/core/query/intersection.h"

namespace brennox::query {
namespace {

using testing::VecScorer;

constexpr DocId kMaxId = 200000;

struct List {
  std::vector<DocId> docs;
  std::vector<float> scores;
  float score_of(DocId d) const {
    auto it = std::lower_bound(docs.begin(), docs.end(), d);
    return it != docs.end() && *it == d ? scores[it - docs.begin()] : -1.0f;
  }
  bool contains(DocId d) const { return std::binary_search(docs.begin(), docs.end(), d); }
};

// The ids a trial's lists draw from: runs of consecutive ids separated by jumps, some longer
// than a union window.
std::vector<DocId> random_universe(std::mt19937& rng) {
  std::vector<DocId> ids;
  DocId d = rng() % 2 == 0 ? rng() % 16 : rng() % 20000;
  uint32_t step = rng() % 2 == 0 ? 1 : 1 + rng() % 40;
  while (d < kMaxId && ids.size() < 8000) {
    size_t run = 1 + rng() % 3000;
    for (size_t i = 0; i < run && d < kMaxId; ++i, d += 1 + rng() % step) ids.push_back(d);
    d += rng() % 3 == 0 ? 4097 + rng() % 40000 : 1 + rng() % 500;
  }
  return ids;
}

// A random subset of the universe, cut at a random length so that lists run out at different
// times. Dyadic scores add exactly in any order; the others show the order of the additions.
List random_list(std::mt19937& rng, const std::vector<DocId>& universe, bool dyadic) {
  List l;
  if (rng() % 10 == 0) return l;  // sometimes empty
  std::bernoulli_distribution keep(std::uniform_real_distribution<double>(0.05, 0.95)(rng));
  size_t cap = rng() % 2 == 0 ? SIZE_MAX : 1 + rng() % 5000;
  for (DocId d : universe) {
    if (l.docs.size() >= cap) break;
    if (!keep(rng)) continue;
    l.docs.push_back(d);
    l.scores.push_back(dyadic ? static_cast<float>(rng() % 64) / 8.0f
                              : std::ldexp(std::uniform_real_distribution<float>(1.0f, 2.0f)(rng),
                                           static_cast<int>(rng() % 24) - 12));
  }
  return l;
}

std::vector<BoxedScorer> scorers_of(const std::vector<List>& lists) {
  std::vector<BoxedScorer> out;
  for (const List& l : lists) out.push_back(std::make_unique<VecScorer>(l.docs, l.scores));
  return out;
}

// The union exactly as the buffered union adds: windows starting at the smallest current
// document, sub-scorers visited in array order, an exhausted one removed from it.
class UnionModel {
 public:
  explicit UnionModel(const std::vector<List>& lists) : lists_(&lists) {
    for (size_t i = 0; i < lists.size(); ++i) {
      if (!lists[i].docs.empty()) order_.push_back({i, 0});
    }
    if (!refill()) {
      doc_ = TERMINATED;
    } else {
      advance();
    }
  }
  DocId doc() const { return doc_; }
  float score() const { return score_; }
  DocId advance() {
    if (!pending_.empty()) return pop();
    if (!refill()) return doc_ = TERMINATED;
    return pop();
  }
  DocId seek(DocId t) {
    if (doc_ >= t) return doc_;
    if (t - window_start_ < kUnionWindowLen) {
      pending_.erase(pending_.begin(), pending_.lower_bound(t));
      DocId d = doc_;
      while (d < t) d = advance();
      return d;
    }
    pending_.clear();
    for (size_t i = 0; i < order_.size();) {
      Sub& s = order_[i];
      const auto& docs = (*lists_)[s.list].docs;
      if (docs[s.pos] < t) s.pos = std::lower_bound(docs.begin(), docs.end(), t) - docs.begin();
      if (s.pos == docs.size()) {
        remove(i);
        continue;
      }
      ++i;
    }
    if (!refill()) return doc_ = TERMINATED;
    return pop();
  }

 private:
  struct Sub {
    size_t list;
    size_t pos;
  };
  void remove(size_t i) { order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(i)); }
  DocId pop() {
    auto it = pending_.begin();
    doc_ = it->first;
    score_ = it->second;
    pending_.erase(it);
    return doc_;
  }
  bool refill() {
    if (order_.empty()) return false;
    DocId m = TERMINATED;
    for (const Sub& s : order_) m = std::min(m, (*lists_)[s.list].docs[s.pos]);
    window_start_ = m;
    for (size_t i = 0; i < order_.size();) {
      Sub& s = order_[i];
      const List& l = (*lists_)[s.list];
      while (s.pos < l.docs.size() && l.docs[s.pos] < m + kUnionWindowLen) {
        auto [it, fresh] = pending_.try_emplace(l.docs[s.pos], 0.0f);
        it->second += l.scores[s.pos];
        ++s.pos;
      }
      if (s.pos == l.docs.size()) {
        remove(i);
        continue;
      }
      ++i;
    }
    return true;
  }

  const std::vector<List>* lists_;
  std::vector<Sub> order_;
  std::map<DocId, float> pending_;
  DocId window_start_ = 0;
  DocId doc_ = 0;
  float score_ = 0.0f;
};

// The next target of a seek: near (inside a window) or far, occasionally past every id.
DocId next_target(std::mt19937& rng, DocId current) {
  switch (rng() % 4) {
    case 0:
      return current + 1 + rng() % 64;
    case 1:
      return current + 1 + rng() % 4096;
    case 2:
      return current + 4096 + rng() % 50000;
    default:
      return rng() % 20 == 0 ? kMaxId + 5 : current + rng() % 8;  // may be at or below
  }
}

// Drives `s` and the expected stream in lockstep through random advances and seeks; checks
// every document, each score `expected_score(doc)` where asked, and finally the count of
// what remains.
template <typename S, typename ScoreFn>
void drive(S& s, const std::vector<DocId>& expected, std::mt19937& rng, ScoreFn&& expected_score,
           const char* what) {
  size_t pos = 0;
  auto exp_doc = [&] { return pos < expected.size() ? expected[pos] : TERMINATED; };
  ASSERT_EQ(s.doc(), exp_doc()) << what << " at start";
  size_t steps = rng() % 3 == 0 ? rng() % 50 : SIZE_MAX;  // sometimes count early
  while (s.doc() != TERMINATED && steps-- > 0) {
    if (rng() % 2 == 0) {
      float got = s.score();
      ASSERT_EQ(got, expected_score(exp_doc())) << what << " doc " << exp_doc();
    }
    DocId got;
    if (rng() % 6 != 0) {
      got = s.advance();
      ++pos;
    } else {
      DocId t = next_target(rng, s.doc());
      got = s.seek(t);
      if (t > exp_doc()) {
        pos = std::lower_bound(expected.begin() + pos, expected.end(), t) - expected.begin();
      }
    }
    ASSERT_EQ(got, exp_doc()) << what;
    ASSERT_EQ(s.doc(), exp_doc()) << what;
  }
  ASSERT_EQ(s.count_including_deleted(), static_cast<uint32_t>(expected.size() - pos)) << what;
}

std::vector<DocId> matched_at_least(const std::vector<List>& lists, size_t m) {
  std::map<DocId, size_t> hits;
  for (const List& l : lists) {
    for (DocId d : l.docs) ++hits[d];
  }
  std::vector<DocId> out;
  for (auto [d, n] : hits) {
    if (n >= m) out.push_back(d);
  }
  return out;
}

TEST(MergingScorersRandom, MatchSetAlgebra) {
  std::mt19937 rng(20261215);
  for (int trial = 0; trial < 1000; ++trial) {
    SCOPED_TRACE(trial);
    size_t k = 1 + rng() % 6;
    bool dyadic = rng() % 2 == 0;
    std::vector<DocId> universe = random_universe(rng);
    std::vector<List> lists;
    for (size_t i = 0; i < k; ++i) lists.push_back(random_list(rng, universe, dyadic));
    std::vector<DocId> all = matched_at_least(lists, 1);

    // Union, scoring: documents by set algebra, sums as the model adds them.
    {
      auto u = BufferedUnionScorer<BoxedScorer, SumCombiner>::build(scorers_of(lists));
      UnionModel model(lists);
      size_t pos = 0;
      ASSERT_EQ(u->doc(), model.doc());
      while (u->doc() != TERMINATED) {
        ASSERT_EQ(u->doc(), all[pos]);
        ASSERT_EQ(u->score(), model.score()) << u->doc();
        if (rng() % 8 == 0) {
          DocId t = next_target(rng, u->doc());
          ASSERT_EQ(u->seek(t), model.seek(t));
          if (t > all[pos]) pos = std::lower_bound(all.begin() + pos, all.end(), t) - all.begin();
        } else {
          ASSERT_EQ(u->advance(), model.advance());
          ++pos;
        }
        ASSERT_EQ(u->doc(), pos < all.size() ? all[pos] : TERMINATED);
      }
    }
    {
      auto u = BufferedUnionScorer<BoxedScorer, DoNothingCombiner>::build(scorers_of(lists));
      drive(*u, all, rng, [](DocId) { return 1.0f; }, "union");
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Disjunction with minimum m; dyadic sums are exact whatever the pop order.
    {
      size_t m = 1 + rng() % k;
      std::vector<DocId> want = matched_at_least(lists, m);
      if (dyadic) {
        Disjunction<SumCombiner> d(scorers_of(lists), SumCombiner{}, m);
        drive(
            d, want, rng,
            [&](DocId doc) {
              float s = 0.0f;
              for (const List& l : lists) {
                if (l.contains(doc)) s += l.score_of(doc);
              }
              return s;
            },
            "disjunction");
      } else {
        Disjunction<DoNothingCombiner> d(scorers_of(lists), {}, m);
        drive(d, want, rng, [](DocId) { return 1.0f; }, "disjunction");
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Intersection: (first + second) + others, by ascending size hint, stable.
    {
      std::vector<DocId> want = matched_at_least(lists, k);
      std::vector<size_t> by_size(k);
      for (size_t i = 0; i < k; ++i) by_size[i] = i;
      std::stable_sort(by_size.begin(), by_size.end(), [&](size_t a, size_t b) {
        return lists[a].docs.size() < lists[b].docs.size();
      });
      auto sum = [&](DocId doc) {
        if (k == 1) return lists[0].score_of(doc);
        float s = lists[by_size[0]].score_of(doc) + lists[by_size[1]].score_of(doc);
        for (size_t i = 2; i < k; ++i) s += lists[by_size[i]].score_of(doc);
        return s;
      };
      BoxedScorer s = intersect_scorers(scorers_of(lists));
      drive(*s, want, rng, sum, "intersection");
      if (::testing::Test::HasFatalFailure()) return;
      if (k >= 2) {
        std::vector<VecScorer> by_value;
        for (const List& l : lists) by_value.emplace_back(l.docs, l.scores);
        auto in = Intersection<VecScorer>::build(std::move(by_value));
        drive(in, want, rng, sum, "intersection by value");
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    // Exclusion and required-optional over the first list and the union of the others.
    if (k >= 2) {
      std::vector<List> rest(lists.begin() + 1, lists.end());
      std::vector<DocId> others = matched_at_least(rest, 1);
      std::set<DocId> other_set(others.begin(), others.end());
      std::vector<DocId> want;
      for (DocId d : lists[0].docs) {
        if (!other_set.count(d)) want.push_back(d);
      }
      Exclude<BoxedScorer, BoxedScorer> e(
          std::make_unique<VecScorer>(lists[0].docs, lists[0].scores),
          BufferedUnionScorer<BoxedScorer, DoNothingCombiner>::build(scorers_of(rest)));
      drive(e, want, rng, [&](DocId d) { return lists[0].score_of(d); }, "exclude");
      if (::testing::Test::HasFatalFailure()) return;

      RequiredOptionalScorer<BoxedScorer, BoxedScorer, SumCombiner> r(
          std::make_unique<VecScorer>(lists[0].docs, lists[0].scores),
          std::make_unique<VecScorer>(lists[1].docs, lists[1].scores));
      drive(
          r, lists[0].docs, rng,
          [&](DocId d) {
            float s = 0.0f + lists[0].score_of(d);
            if (lists[1].contains(d)) s += lists[1].score_of(d);
            return s;
          },
          "required-optional");
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace brennox::query
