/*
 * Checks the builder and the reader against each other and against plain std::map references.
 * Small maps are compared byte for byte with hand-written images, which pins the stored layout;
 * larger random maps are built, reopened and compared with the reference through lookups, streams,
 * automata and unions. A last group damages the bytes and walks whatever still opens. The random
 * generators use fixed seeds, so a failing round can be repeated.
 */
#include "text_engine/fst/fst.h"

#include <map>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "src/common/check.h"
#include "text_engine/fst/builder.h"

namespace brennox::fst {
namespace {

using ByteVec = std::vector<uint8_t>;
using Map = std::map<std::string, uint64_t>;

// A std::map of strings iterates in unsigned byte order, which is the order insert() demands, so
// no sorting is needed even for bytes such as 0xFF.
ByteVec build(const Map& m) {
  common::VecSink sink;
  Builder b = Builder::new_type(sink, 0).value();
  for (const auto& [k, v] : m) EXPECT_TRUE(b.insert(k, v).has_value()) << k;
  EXPECT_TRUE(b.finish().has_value());
  EXPECT_EQ(b.bytes_written(), sink.buffer().size());
  return sink.take();
}

std::shared_ptr<const Fst> open_map(ByteVec bytes) {
  return Fst::open(common::SharedBytes(std::move(bytes))).value();
}

ByteVec le64(uint64_t v) {
  ByteVec out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}

// Node addresses count from the start of the map, so the first byte in nodes has address 16 and a
// root of 18 names the third.
ByteVec image(std::initializer_list<uint8_t> nodes, uint64_t count, uint64_t root) {
  ByteVec out = le64(2);
  ByteVec type = le64(0);
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), nodes);
  ByteVec c = le64(count), r = le64(root);
  out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Each key is copied at once because the view lasts only until the next call. An error fails the
// test and ends the loop.
std::vector<std::pair<std::string, uint64_t>> collect(Stream s) {
  std::vector<std::pair<std::string, uint64_t>> out;
  while (true) {
    auto r = s.next();
    EXPECT_TRUE(r.has_value());
    if (!r.has_value() || !*r) break;
    Bytes k = s.key();
    out.emplace_back(std::string(k.begin(), k.end()), s.value());
  }
  return out;
}

std::vector<std::string> keys_of(const std::vector<std::pair<std::string, uint64_t>>& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v) out.push_back(k);
  return out;
}

TEST(FstBuilderTest, ByteImages) {
  // A map with no keys still has a root: pack byte, count byte and state byte, all zero, which
  // decode as a non-final node without transitions. The lone empty key below needs no node, as
  // root address 0 is already final.
  EXPECT_EQ(build({}), image({0x00, 0x00, 0x00}, 0, 18));
  EXPECT_EQ(build({}).size(), 35u);
  EXPECT_EQ(build({{"", 0}}), image({}, 1, 0));
  // Read from the end: 0xC5 is 'a' and 0xDA is 'b', each with its target just below, then 0x8A is
  // 'c' with pack byte 0x10 and a one-byte delta of 0, the empty final node.
  EXPECT_EQ(build({{"abc", 0}}), image({0x00, 0x10, 0x8A, 0xDA, 0xC5}, 1, 20));
  // The root at 31 has two transitions: 'a' with output 0 and delta 1, which leads from its start
  // at 24 to the node at 23, and 'b' with output 2 and delta 0. In the node at 23, 'c' carries
  // output 1, so "ac" sums to 0 + 1.
  EXPECT_EQ(build({{"ab", 0}, {"ac", 1}, {"b", 2}}),
            image({0x01, 0x00, 0x00, 0x00, 0x63, 0x62, 0x11, 0x02, 0x02, 0x00, 0x00, 0x01, 0x62,
                   0x61, 0x11, 0x02},
                  3, 31));
}

TEST(FstBuilderTest, OrderErrors) {
  common::VecSink sink;
  Builder b = Builder::new_type(sink, 0).value();
  ASSERT_TRUE(b.insert("b", 1).has_value());
  auto dup = b.insert("b", 2);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().display(), "Error inserting duplicate key: b.");
  auto ooo = b.insert("a", 2);
  ASSERT_FALSE(ooo.has_value());
  EXPECT_EQ(ooo.error().display(),
            "Error inserting out-of-order key: a. (Previous key was b.) Keys must be\n"
            "inserted in lexicographic order.");
  EXPECT_EQ(ooo.error().debug_string(), "Fst(" + ooo.error().display() + ")");
  ByteVec bad = {0xFF, 0x00};
  common::VecSink sink2;
  Builder b2 = Builder::new_type(sink2, 0).value();
  ASSERT_TRUE(b2.insert(bad, 0).has_value());
  EXPECT_EQ(b2.insert(bad, 0).error().display(), "Error inserting duplicate key: [255, 0].");
  // The failed inserts changed nothing.
  ASSERT_TRUE(b.insert("c", 3).has_value());
  ASSERT_TRUE(b.finish().has_value());
  auto f = open_map(sink.take());
  EXPECT_EQ(f->len(), 2u);
  EXPECT_EQ(f->get("b").value(), 1u);
  EXPECT_EQ(f->get("c").value(), 3u);
}

TEST(FstBuilderTest, WideNodesAndRareBytes) {
  // Root with n transitions on bytes 0..n-1; each key maps to its byte.
  auto wide = [](unsigned n) {
    Map m;
    for (unsigned i = 0; i < n; ++i) m[std::string(1, static_cast<char>(i))] = i;
    return m;
  };
  // The widths straddle the limits: 32 and 33 for the index, 63 and 64 for the count held in the
  // state byte, 255 and 256 for the count byte, where 256 is written as 1.
  for (unsigned n : {32u, 33u, 63u, 64u, 255u, 256u}) {
    SCOPED_TRACE(n);
    ByteVec bytes = build(wide(n));
    // Root = last node: state byte before the trailer.
    const size_t state_at = bytes.size() - 17;
    const uint8_t state = bytes[state_at];
    if (n <= 63) {
      EXPECT_EQ(state, n);
    } else {
      EXPECT_EQ(state, 0);
      EXPECT_EQ(bytes[state_at - 1], n == 256 ? 1 : n);
    }
    // outputs (1 byte each) + deltas (1 byte each, all 0) + inputs + index? + pack + count?
    const size_t expected = n + n + n + (n > 32 ? 256 : 0) + 1 + (n > 63 ? 1 : 0) + 1;
    EXPECT_EQ(bytes.size(), 32 + expected);
    auto f = open_map(bytes);
    auto root = f->root().value();
    EXPECT_EQ(root.has_index(), n > 32);
    EXPECT_EQ(root.len(), n);
    for (unsigned i = 0; i < n; ++i) {
      EXPECT_EQ(f->get(std::string(1, static_cast<char>(i))).value(), i);
    }
    auto streamed = collect(f->stream().value());
    ASSERT_EQ(streamed.size(), n);
    for (unsigned i = 0; i < n; ++i) EXPECT_EQ(streamed[i].second, i);
  }

  // Bytes of rank 63 or more carry their own input byte and code 0.
  for (uint8_t b : {uint8_t{0x00}, uint8_t{0xFF}}) {
    ByteVec bytes = build({{std::string(1, static_cast<char>(b)) + "t", 0}});
    // node for "t": one-transition form with code of 't' (rank 0 -> code 1): 00 10 81
    // root: next form with the rare byte stored before the state: b C0
    EXPECT_EQ(bytes, image({0x00, 0x10, 0x81, b, 0xC0}, 1, 20));
    EXPECT_EQ(open_map(bytes)->get(std::string(1, static_cast<char>(b)) + "t").value(), 0u);
  }
}

// A key's value may be larger than those of its extensions: a is 10 but abd is 1. Outputs add up
// along a path, so the transition on 'a' can carry at most 1, and the other 9 or more must be the
// final output of its node.
TEST(FstBuilderTest, SurplusMovesDown) {
  Map m = {{"a", 10}, {"ab", 3}, {"abc", 7}, {"abd", 1}, {"b", 0}, {"ba", 100}};
  auto f = open_map(build(m));
  for (const auto& [k, v] : m) EXPECT_EQ(f->get(k).value(), v) << k;
  EXPECT_EQ(f->get("abe").value(), std::nullopt);
  EXPECT_EQ(f->get("").value(), std::nullopt);
  EXPECT_EQ(collect(f->stream().value()),
            (std::vector<std::pair<std::string, uint64_t>>(m.begin(), m.end())));
}

TEST(FstReaderTest, OpeningChecks) {
  auto err = [](ByteVec b) {
    auto r = Fst::open(common::SharedBytes(std::move(b)));
    return r.has_value() ? std::string("<opened>") : r.error().display();
  };
  const std::string format =
      "Error opening FST: An unknown error occurred. This usually means you're trying\n"
      "to read data that isn't actually an encoded FST.";
  EXPECT_EQ(err(ByteVec(31, 0)), format);
  ByteVec v0 = build({{"a", 1}});
  ByteVec v3 = v0;
  std::memcpy(v0.data(), le64(0).data(), 8);
  std::memcpy(v3.data(), le64(3).data(), 8);
  EXPECT_EQ(err(v0).rfind("Error opening FST: expected API version 2, got API version 0.\n", 0),
            0u);
  EXPECT_EQ(err(v3).rfind("Error opening FST: expected API version 2, got API version 3.\n", 0),
            0u);
  ByteVec root0 = build({{"a", 1}});
  std::memcpy(root0.data() + root0.size() - 8, le64(0).data(), 8);
  EXPECT_EQ(err(root0), format);

  auto only_empty = open_map(image({}, 1, 0));
  EXPECT_EQ(only_empty->get("").value(), 0u);
  EXPECT_EQ(only_empty->get("a").value(), std::nullopt);

  auto none = open_map(build({}));
  EXPECT_EQ(none->get("").value(), std::nullopt);
  EXPECT_EQ(none->get("x").value(), std::nullopt);
  EXPECT_TRUE(collect(none->stream().value()).empty());
  EXPECT_TRUE(collect(none->range().ge("a").le("z").into_stream().value()).empty());
}

TEST(FstStreamTest, BoundsOnSmallMap) {
  auto f = open_map(build({{"a", 1}, {"b", 2}, {"ba", 3}, {"c", 4}}));
  using V = std::vector<std::string>;
  EXPECT_EQ(keys_of(collect(f->range().ge("b").lt("c").into_stream().value())), (V{"b", "ba"}));
  EXPECT_EQ(keys_of(collect(f->range().gt("b").into_stream().value())), (V{"ba", "c"}));
  // bb is not stored; the seek goes down to b, finds no larger input there and returns to the root
  // for c.
  EXPECT_EQ(keys_of(collect(f->range().ge("bb").into_stream().value())), (V{"c"}));
  EXPECT_EQ(keys_of(collect(f->range().le("b").into_stream().value())), (V{"a", "b"}));
  EXPECT_TRUE(collect(f->range().lt("a").into_stream().value()).empty());
  EXPECT_EQ(collect(f->range().ge("ba").le("ba").into_stream().value()),
            (std::vector<std::pair<std::string, uint64_t>>{{"ba", 3}}));

  auto with_empty = open_map(build({{"", 5}, {"a", 1}}));
  EXPECT_EQ(collect(with_empty->stream().value()),
            (std::vector<std::pair<std::string, uint64_t>>{{"", 5}, {"a", 1}}));
  EXPECT_EQ(keys_of(collect(with_empty->range().gt("").into_stream().value())), (V{"a"}));
  // An excluded empty upper bound leaves nothing: the empty key's output isn't loaded, and a
  // already exceeds the bound.
  EXPECT_TRUE(collect(with_empty->range().lt("").into_stream().value()).empty());
  EXPECT_EQ(keys_of(collect(with_empty->range().ge("").le("").into_stream().value())), (V{""}));
}

// Accepts keys whose bytes sum to a multiple of 3.
class SumMod3 : public Automaton {
 public:
  // The start state matches, so the empty key is accepted. can_match() keeps its default, so this
  // automaton filters without pruning.
  State start() const override { return 0; }
  State accept(State s, uint8_t b) const override { return (s + b) % 3; }
  bool is_match(State s) const override { return s == 0; }
};

// Accepts keys starting with a prefix; prunes every other branch.
class Prefix : public Automaton {
 public:
  explicit Prefix(std::string p) : p_(std::move(p)) {}
  static constexpr State kDead = ~State{0};
  State start() const override { return 0; }
  // The state counts the prefix bytes matched so far and stops at p_.size(), after which further
  // bytes leave it unchanged. kDead is larger than a prefix length, so it has to be tested before
  // the size comparison, which it would pass too.
  State accept(State s, uint8_t b) const override {
    if (s == kDead) return kDead;
    if (s >= p_.size()) return s;
    return static_cast<uint8_t>(p_[s]) == b ? s + 1 : kDead;
  }
  bool is_match(State s) const override { return s != kDead && s >= p_.size(); }
  bool can_match(State s) const override { return s != kDead; }

 private:
  std::string p_;
};

// Keys have 0 to 11 bytes drawn from eight values, so shared prefixes are frequent and the empty
// key can occur; 0x01 and 0xFF have no six-bit code and need their own input byte. Repeated keys
// replace each other, so the loop counts distinct keys, and n must not exceed the number of
// possible ones.
Map random_map(std::mt19937_64& rng, size_t n) {
  Map m;
  const std::string alphabet = "abcdet\x01\xff";
  while (m.size() < n) {
    size_t len = rng() % 12;
    std::string k;
    for (size_t i = 0; i < len; ++i) k.push_back(alphabet[rng() % alphabet.size()]);
    // About a quarter of the values range over the full 64 bits, which calls for wide output
    // fields; the rest stay below 1000.
    m[k] = rng() % 4 == 0 ? rng() : rng() % 1000;
  }
  return m;
}

TEST(FstPropertyTest, LookupsStreamsAndAutomataMatchReference) {
  std::mt19937_64 rng(42);
  Map m = random_map(rng, 10'000);
  auto f = open_map(build(m));
  EXPECT_EQ(f->len(), m.size());
  for (const auto& [k, v] : m) ASSERT_EQ(f->get(k).value(), v) << k;
  for (int i = 0; i < 2000; ++i) {
    Map probe = random_map(rng, 1);
    const std::string& k = probe.begin()->first;
    auto it = m.find(k);
    ASSERT_EQ(f->get(k).value(),
              it == m.end() ? std::nullopt : std::optional<uint64_t>(it->second));
  }
  EXPECT_EQ(collect(f->stream().value()),
            (std::vector<std::pair<std::string, uint64_t>>(m.begin(), m.end())));

  for (int round = 0; round < 300; ++round) {
    std::string lo = random_map(rng, 1).begin()->first;
    std::string hi = random_map(rng, 1).begin()->first;
    if (round % 3 == 0) {  // bounds that are keys
      auto it = m.begin();
      std::advance(it, rng() % m.size());
      lo = it->first;
    }
    // 0 leaves the side open, 1 includes the bound and 2 excludes it. lo may lie above hi, in
    // which case a range bounded on both sides is empty.
    const int lk = static_cast<int>(rng() % 3), uk = static_cast<int>(rng() % 3);
    StreamBuilder sb = f->range();
    if (lk == 1) sb.ge(lo);
    if (lk == 2) sb.gt(lo);
    if (uk == 1) sb.le(hi);
    if (uk == 2) sb.lt(hi);
    std::vector<std::pair<std::string, uint64_t>> expected;
    for (const auto& [k, v] : m) {
      if (lk == 1 && !(k >= lo)) continue;
      if (lk == 2 && !(k > lo)) continue;
      if (uk == 1 && !(k <= hi)) continue;
      if (uk == 2 && !(k < hi)) continue;
      expected.emplace_back(k, v);
    }
    ASSERT_EQ(collect(sb.into_stream().value()), expected) << lk << uk << " " << lo << " " << hi;
  }

  SumMod3 sum3;
  std::vector<std::pair<std::string, uint64_t>> expected3;
  for (const auto& [k, v] : m) {
    unsigned s = 0;
    for (unsigned char c : k) s += c;
    if (s % 3 == 0) expected3.emplace_back(k, v);
  }
  EXPECT_EQ(collect(f->search(sum3).into_stream().value()), expected3);

  Prefix prefix("ab");
  std::vector<std::pair<std::string, uint64_t>> expected_prefix;
  for (const auto& [k, v] : m) {
    if (k.rfind("ab", 0) == 0 && k >= "abc") expected_prefix.emplace_back(k, v);
  }
  // The seek feeds the bytes of the lower bound to the automaton too, so the stream starts with
  // the prefix already matched.
  EXPECT_EQ(collect(f->search(prefix).ge("abc").into_stream().value()), expected_prefix);
}

TEST(FstUnionTest, ThreeMaps) {
  std::mt19937_64 rng(5);
  std::vector<Map> maps = {random_map(rng, 3000), random_map(rng, 2000), random_map(rng, 10)};
  // The letters s, h and r are not in the random alphabet, so just maps 0 and 2 hold this key and
  // its count below is exactly 2.
  maps[0]["shared"] = 1;
  maps[2]["shared"] = 3;
  std::vector<std::unique_ptr<Streamer>> streams;
  for (const Map& m : maps) {
    auto f = open_map(build(m));
    // The stream keeps its own reference to the map, so f may go out of scope here.
    streams.push_back(std::make_unique<Stream>(f->stream().value()));
  }
  std::map<std::string, std::vector<Union::IndexedValue>> expected;
  for (size_t i = 0; i < maps.size(); ++i) {
    for (const auto& [k, v] : maps[i]) expected[k].push_back({i, v});
  }
  Union u = Union::make(std::move(streams)).value();
  std::map<std::string, std::vector<Union::IndexedValue>> got;
  std::string previous;
  bool first = true;
  while (u.next().value()) {
    std::string k(u.key().begin(), u.key().end());
    EXPECT_TRUE(first || k > previous);
    first = false;
    previous = k;
    auto values = u.values();
    // For one key the union gives values by rising output, while the reference lists them by
    // stream.
    std::sort(values.begin(), values.end(),
              [](const auto& a, const auto& b) { return a.index < b.index; });
    got[k] = values;
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got["shared"].size(), 2u);
  EXPECT_FALSE(u.next().value());
}

// Walks every key of a possibly damaged map; errors are fine, out-of-bounds reads are not.
void exercise(const ByteVec& bytes) {
  auto opened = Fst::open(common::SharedBytes(bytes));
  if (!opened.has_value()) return;
  auto f = *opened;
  for (const char* k : {"", "a", "abc", "t", "zz"}) (void)f->get(k);
  auto s = f->stream();
  if (!s.has_value()) return;
  // The steps are capped because damaged targets may let many paths share nodes, so a small map
  // can spell out far more keys than were inserted.
  for (int i = 0; i < 20'000; ++i) {
    auto r = s->next();
    if (!r.has_value() || !*r) break;
  }
  auto ranged = f->range().ge("b").lt("d").into_stream();
  if (ranged.has_value()) {
    for (int i = 0; i < 1000; ++i) {
      auto r = ranged->next();
      if (!r.has_value() || !*r) break;
    }
  }
}

TEST(FstCorruptionTest, MutationsAndTruncationsStayInBounds) {
  std::mt19937_64 rng(9);
  Map m = random_map(rng, 300);
  // 'w' is not in the random alphabet, so the node behind it has exactly these 40 transitions,
  // more than the threshold of 32.
  for (unsigned i = 0; i < 40; ++i) m[std::string("w") + static_cast<char>(i)] = i;  // an index
  const ByteVec good = build(m);
  for (int round = 0; round < 3000; ++round) {
    ByteVec bytes = good;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
    exercise(bytes);
  }
  for (size_t cut = 0; cut < good.size(); cut += 7) {
    // Cutting the end makes earlier bytes stand where the trailer is read, and cutting the front
    // shifts the version and the offsets.
    ByteVec head(good.begin(), good.begin() + cut);
    exercise(head);
    ByteVec tail(good.begin() + cut, good.end());
    exercise(tail);
  }
  // A root address pointing into the header or past the nodes is reported, not followed.
  for (uint64_t root : {uint64_t{2}, uint64_t{15}, uint64_t{good.size() - 16}, ~uint64_t{0}}) {
    ByteVec bad = good;
    std::memcpy(bad.data() + bad.size() - 8, le64(root).data(), 8);
    // Opening succeeds for these values since only a root of 0 is tested there; the lookup fails
    // when the root is decoded. good.size() - 16 is the first trailer byte, one past the last
    // possible state byte.
    auto f = open_map(bad);
    auto r = f->get("a");
    ASSERT_FALSE(r.has_value()) << root;
    EXPECT_TRUE(r.error().is_fst());
  }
}

}  // namespace
}  // namespace brennox::fst
