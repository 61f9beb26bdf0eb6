/*
 * Checks the graph's serialised form by writing blobs, reading them back and comparing bytes,
 * search results and error texts. One test pins the exact bytes of an empty graph; the others
 * start from graphs filled by insertion and use round trips, hand-patched fields or random damage.
 * small_blob supplies a tiny graph with the positions of its header fields, so that a case can
 * change one field and leave the rest intact. Most inputs are built from fixed seeds or fixed
 * vectors, which makes a failure repeatable.
 */
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/bytes.h"
#include "src/common/check.h"
#include "src/testing/vectors.h"
#include "src/vector/hnsw/index/mod.h"
#include "src/vector/hnsw_index/hnsw_index.h"

namespace kovadb::hnsw {
namespace {

using distance::DistanceMetric;

HNSWIndex make_graph(size_t dims, uint64_t m, DistanceMetric metric, bool sq8) {
  return HNSWIndex::make(dims, HNSWParams::with_defaults(m, 100), metric, sq8).value();
}

// Inserts in data order, so node ids equal the vectors' positions. The helper returns a value,
// which rules out the ASSERT macros; a failed insert is recorded and the loop goes on.
HNSWIndex build_graph(const testing::Dataset& data, uint64_t m, DistanceMetric metric, bool sq8) {
  HNSWIndex g = make_graph(data.dims, m, metric, sq8);
  for (const auto& v : data.vectors) EXPECT_TRUE(g.insert(v).has_value());
  return g;
}

// An accepted blob yields a text that no error case expects, so wrongly accepting one shows up as
// an ordinary mismatch.
std::string read_error(std::span<const uint8_t> bytes) {
  auto r = HNSWIndex::from_bytes(bytes);
  return r.has_value() ? std::string("(accepted)") : r.error().message();
}

// Pins the format byte for byte. A round trip alone would still pass if the writer and the reader
// changed together, although blobs already stored could no longer be read.
TEST(GraphBlobTest, EmptyGraphIsTheFixedBytes) {
  HNSWIndex g = make_graph(3, 16, DistanceMetric::kL2, false);
  auto bytes = g.to_bytes();
  ASSERT_TRUE(bytes.has_value());
  std::vector<uint8_t> expected = {
      0x48, 0x4E, 0x53, 0x57, 0x49, 0x44, 0x58, 0x00,                          // magic
      0x04, 0x00, 0x00, 0x00,                                                  // version
      0x00,                                                                    // no entry point
      0x01, 0x00, 0x00, 0x00, 0x00,                                            // metric field: L2
      0x08, 0x00, 0x00, 0x00, 0x10, 0x64, 0x3B, 0xAA, 0xB8, 0x3E, 0x2A, 0x08,  // params
      42,   0,    0,    0,    0,    0,    0,    0,                             // rng_state
      91,   0,    0,    0,    0,    0,    0,    0,                             // storage_len
  };
  // The storage section opens with seven u64 values: node count, record size, the offsets of
  // neighbours, vector and metadata, dimensions, and level-0 capacity. For 3 dimensions and m 16
  // the vector starts at 4 + 16 * 8 = 132, the metadata at 132 + 12 = 144, and 149 bytes round up
  // to 192.
  for (uint64_t field : {0, 192, 4, 132, 144, 3, 32}) append_le<uint64_t>(expected, field);
  expected.insert(expected.end(), {0, 0});                       // full precision, not trained
  append_le<uint64_t>(expected, 0);                              // node bytes
  expected.push_back(0);                                         // no SQ8 parameters
  for (int i = 0; i < 3; ++i) append_le<uint64_t>(expected, 0);  // norms, sums, upper
  // The index's own fields take 46 bytes, 8 + 4 + 1 + 5 + 12 + 8 + 8, and the storage section
  // takes the 91 announced in storage_len.
  ASSERT_EQ(expected.size(), 137u);
  EXPECT_EQ(*bytes, expected);

  auto back = HNSWIndex::from_bytes(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_FALSE(back->entry_point().has_value());
  EXPECT_EQ(back->len(), 0u);
  EXPECT_EQ(back->rng_state(), 42u);
  EXPECT_EQ(back->params().ml, g.params().ml);
  EXPECT_EQ(back->to_bytes().value(), *bytes);
  std::vector<float> q = {1, 2, 3};
  // With no entry point a search must succeed with an empty result rather than fail.
  EXPECT_TRUE(back->search(q, 1, 1).value().empty());
}

TEST(GraphBlobTest, PopulatedGraphsRoundTripAndKeepGrowingTheSameWay) {
  const size_t n = testing::kSanitized ? 600 : 3000;
  // The 20 vectors beyond n are held back; they are inserted into both the original and the loaded
  // graph at the end.
  const auto data = testing::gaussian_mixture(n + 20, 12, 10, 0.3f, 5, 6);
  // The same mixture seed with another sample seed gives queries from the same clusters that are
  // not copies of the stored points.
  const auto queries = testing::gaussian_mixture(20, 12, 10, 0.3f, 5, 99);
  struct Config {
    DistanceMetric metric;
    bool sq8;
  };
  for (Config c : {Config{DistanceMetric::kL2, false}, Config{DistanceMetric::kCosine, true},
                   Config{DistanceMetric::kNegDot, false}}) {
    SCOPED_TRACE(static_cast<int>(c.metric));
    testing::Dataset first{data.dims, {data.vectors.begin(), data.vectors.begin() + n}};
    HNSWIndex g = build_graph(first, 8, c.metric, c.sq8);
    if (c.sq8) {
      // Makes sure the blob under test holds quantised codes and not the untrained state, in which
      // the vectors still wait in the training buffer.
      ASSERT_TRUE(g.storage().sq8_trained());
    }
    auto bytes = g.to_bytes().value();
    auto back_or = HNSWIndex::from_bytes(bytes);
    ASSERT_TRUE(back_or.has_value()) << back_or.error().message();
    HNSWIndex back = std::move(back_or).value();

    // Node bytes, norms, code sums, upper lists, parameters, metric, entry point and the
    // generator state all come back: the copy writes the same blob.
    EXPECT_EQ(back.to_bytes().value(), bytes);
    EXPECT_EQ(back.entry_point(), g.entry_point());
    EXPECT_EQ(back.metric(), c.metric);
    for (const auto& q : queries.vectors) {
      auto a = g.search(q, 10, 50).value();
      auto b = back.search(q, 10, 50).value();
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].id, b[i].id);
        // Distances are compared exactly: the loaded graph works on the same stored bytes, so even
        // the last bit has to agree.
        EXPECT_EQ(a[i].distance, b[i].distance);
      }
    }
    // The loaded graph continues the same level sequence and links the same way.
    for (size_t i = n; i < data.vectors.size(); ++i) {
      ASSERT_EQ(g.insert(data.vectors[i]).value(), back.insert(data.vectors[i]).value());
    }
    // Equal ids alone would not show a difference in links or levels; equal blobs after the extra
    // inserts do.
    EXPECT_EQ(back.to_bytes().value(), g.to_bytes().value());
  }
}

// A valid blob of a small graph and the positions of its header fields.
struct SmallBlob {
  std::vector<uint8_t> bytes;
  // 8 + 4 + 1 + 4 = 17. These defaults hold only for a blob with an entry point and a metric that
  // fits in one byte.
  size_t metric_len = 17;  // after magic, version, has_entry 1 and the entry point
  // Four length bytes and one metric byte after metric_len: 17 + 4 + 1 = 22.
  size_t params_len = 22;
  size_t params = 26;
  // The positions from here on depend on the length of the parameter field, so small_blob computes
  // them from the blob itself.
  size_t rng_state;
  size_t storage_len;
  size_t section;
};

// Five points on a line, (0, 1) to (4, 1), with m 2. The records are 64 bytes: the vector starts
// at 20, the metadata at 28, and 33 bytes round up to 64.
SmallBlob small_blob() {
  HNSWIndex g = make_graph(2, 2, DistanceMetric::kL2, false);
  for (int i = 0; i < 5; ++i) {
    std::vector<float> v = {static_cast<float>(i), 1.0f};
    EXPECT_TRUE(g.insert(v).has_value());
  }
  SmallBlob b;
  b.bytes = g.to_bytes().value();
  uint32_t params_len = load_le<uint32_t>(b.bytes.data() + b.params_len);
  b.rng_state = b.params + params_len;
  b.storage_len = b.rng_state + 8;
  b.section = b.storage_len + 8;
  return b;
}

TEST(GraphBlobTest, EveryReaderErrorFromACraftedBlob) {
  const SmallBlob b = small_blob();
  // Confirms the layout that the fixed positions in SmallBlob assume, so a format change fails
  // here and not in many unrelated cases.
  ASSERT_EQ(b.bytes[12], 1);  // has an entry point
  ASSERT_EQ(load_le<uint32_t>(b.bytes.data() + b.metric_len), 1u);
  const std::vector<uint8_t>& good = b.bytes;
  const std::string have = std::to_string(good.size());
  // Keeps the first n bytes. The helpers below work on a copy of good as well, so no case sees the
  // damage done by another.
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  auto set = [&](size_t at, std::initializer_list<uint8_t> v) {
    auto out = good;
    std::copy(v.begin(), v.end(), out.begin() + at);
    return out;
  };
  auto set_u32 = [&](size_t at, uint32_t v) {
    auto out = good;
    store_le<uint32_t>(out.data() + at, v);
    return out;
  };
  auto set_u64 = [&](size_t at, uint64_t v) {
    auto out = good;
    store_le<uint64_t>(out.data() + at, v);
    return out;
  };
  // Replaces the field that starts at `at` (u32 length + bytes) by `field`.
  auto replace_field = [&](size_t at, std::vector<uint8_t> field) {
    // The old length is read from the intact blob, so the tail is taken from the right place even
    // when the new field is shorter or longer.
    uint32_t old = load_le<uint32_t>(good.data() + at);
    std::vector<uint8_t> out(good.begin(), good.begin() + at);
    append_le<uint32_t>(out, static_cast<uint32_t>(field.size()));
    out.insert(out.end(), field.begin(), field.end());
    out.insert(out.end(), good.begin() + at + 4 + old, good.end());
    return out;
  };
  // A section field patched inside the blob.
  auto section_u64 = [&](size_t offset, uint64_t v) { return set_u64(b.section + offset, v); };

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  const std::string eob = "Serialization error: Hit the end of buffer, expected more data";
  const std::string long_varint = "Serialization error: Variable-length integer is too long";
  // Each case passes the checks that come before the one it names. The parameter field starts at
  // metric_len + 5, and its last byte, rng_state - 1, is max_level. In the storage section, offset
  // 24 is the vector offset, and offset 56, after seven u64 values, is the precision mode. Entry
  // point 5 is the first invalid one, as the five nodes have ids 0 to 4.
  std::vector<Case> cases = {
      {"11 bytes", cut(11), "Storage error: Data too short for header"},
      {"bad magic", set(0, {'h'}), "Storage error: Invalid magic bytes"},
      {"version 3", set(8, {3}), "Storage error: Unsupported version: 3 (expected 4)"},
      {"only the fixed header", cut(12),
       "Storage error: Data too short: need 1 bytes at position 12, have 12"},
      {"cut in the entry point", cut(15),
       "Storage error: Data too short: need 4 bytes at position 13, have 15"},
      {"cut in metric_len", cut(19),
       "Storage error: Data too short: need 4 bytes at position 17, have 19"},
      {"metric_len past the end", set_u32(b.metric_len, 1000),
       "Storage error: Data too short: need 1000 bytes at position 21, have " + have},
      {"empty metric field", replace_field(b.metric_len, {}), eob},
      {"unterminated metric varint", replace_field(b.metric_len, {0x80, 0x80}), eob},
      {"metric varint fifth byte 16", replace_field(b.metric_len, {0x80, 0x80, 0x80, 0x80, 16}),
       long_varint},
      {"metric varint fifth byte continues",
       replace_field(b.metric_len, {0x80, 0x80, 0x80, 0x80, 0x81, 0}), long_varint},
      {"metric 3", replace_field(b.metric_len, {3}),
       "Serialization error: Invalid value for the distance metric"},
      {"params field cut before ml", replace_field(b.metric_len + 5, {2, 100, 0}), eob},
      {"m varint too long",
       replace_field(b.metric_len + 5, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02,
                                        100, 0, 0, 0, 0, 42, 8}),
       long_varint},
      {"cut in rng_state", cut(b.rng_state + 3),
       "Storage error: Data too short: need 8 bytes at position " + std::to_string(b.rng_state) +
           ", have " + std::to_string(b.rng_state + 3)},
      {"storage_len past the end", set_u64(b.storage_len, ~uint64_t{0}),
       "Storage error: Data too short: need 18446744073709551615 bytes at position " +
           std::to_string(b.section) + ", have " + have},
      {"storage mode 2", set(b.section + 56, {2}),
       "Storage error: Failed to deserialize storage: Invalid storage mode: 2"},
      {"vector_offset past node_size", section_u64(24, 700),
       "Storage error: Failed to deserialize storage: Invalid segment: vector_offset 700 >= "
       "node_size 64"},
      {"entry point past the nodes", set_u32(13, 5),
       "Storage error: Inconsistent graph: entry point 5 past node count 5"},
      {"m disagrees with the layout", set(b.params, {3}),
       "Storage error: Inconsistent graph: m=3 does not match max_neighbors_l0=4"},
      {"max_level 0", set(b.rng_state - 1, {0}),
       "Storage error: Inconsistent graph: max_level=0 outside 1..8"},
      {"max_level 9", set(b.rng_state - 1, {9}),
       "Storage error: Inconsistent graph: max_level=9 outside 1..8"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.bytes), c.message) << c.name;

  // Lenient readings: has_entry 2 is "no entry point", bytes after the metric integer, after
  // the parameters and after the storage section are ignored.
  auto no_entry = good;
  no_entry[12] = 2;
  // Removes the four bytes of the entry point at 13 to 16; with has_entry 2 the reader would
  // otherwise take them for the metric length.
  no_entry.erase(no_entry.begin() + 13, no_entry.begin() + 17);
  auto g = HNSWIndex::from_bytes(no_entry);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_FALSE(g->entry_point().has_value());
  EXPECT_EQ(g->len(), 5u);

  // 0x01 has no continuation bit, so the integer ends there with the value 1, cosine; the zero is
  // left over and ignored.
  auto cosine = HNSWIndex::from_bytes(replace_field(b.metric_len, {0x01, 0x00}));
  ASSERT_TRUE(cosine.has_value()) << cosine.error().message();
  EXPECT_EQ(cosine->metric(), DistanceMetric::kCosine);

  // A copy of the valid parameter field without its length; replace_field writes the new length,
  // which counts the extra byte.
  std::vector<uint8_t> params(good.begin() + b.params, good.begin() + b.rng_state);
  params.push_back(0xEE);
  auto padded = HNSWIndex::from_bytes(replace_field(b.params_len, params));
  ASSERT_TRUE(padded.has_value()) << padded.error().message();

  auto trailing = good;
  trailing.insert(trailing.end(), {1, 2, 3});
  auto t = HNSWIndex::from_bytes(trailing);
  ASSERT_TRUE(t.has_value());
  // The ignored bytes are not kept: writing the loaded graph gives the blob without them.
  EXPECT_EQ(t->to_bytes().value(), good);
}

// Loads a graph blob through the outer hnsw_index class. The blob has no fields for ef_search or
// max_elements, so the wrapper has to supply both figures itself.
TEST(GraphBlobTest, WrapperConvertsAndCompletesItsFigures) {
  const SmallBlob b = small_blob();
  auto w = hnsw_index::HNSWIndex::from_bytes(b.bytes);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(w->len(), 5u);
  EXPECT_EQ(w->vector_count(), 5u);
  EXPECT_EQ(w->dimensions(), 2u);
  EXPECT_EQ(w->m(), 2u);
  EXPECT_EQ(w->ef_search(), 100u);
  EXPECT_EQ(w->max_elements(), 1000000u);
  EXPECT_EQ(w->to_bytes().value(), b.bytes);

  auto bad = b.bytes;
  bad[0] = 'X';
  auto e = hnsw_index::HNSWIndex::from_bytes(bad);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "Storage error: Invalid magic bytes");
  // The wrapper must keep the graph's own error as its source, so that callers can still tell the
  // kind and not only the text.
  const HNSWError* inner = e.error().source<HNSWError>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->kind(), HNSWError::Kind::kStorage);
}

// Cut and flipped blobs are refused or load to a graph that can be searched and grown
// without reading or writing outside its records (the sanitizer builds check the latter).
TEST(GraphBlobTest, TruncatedAndMutatedBlobsAreRefusedOrUsable) {
  const auto data = testing::gaussian_mixture(300, 4, 5, 0.3f, 1, 2);
  std::vector<std::vector<uint8_t>> blobs;
  for (bool sq8 : {false, true}) {
    HNSWIndex g = build_graph(data, 3, DistanceMetric::kL2, sq8);
    blobs.push_back(g.to_bytes().value());
  }
  std::mt19937_64 rng(1234);
  const std::vector<float> q = {0.1f, -0.2f, 0.3f, 0.0f};
  size_t accepted = 0;
  // The results are dropped on purpose, since either success or an error is fine for a damaged
  // graph. The order matters: searching, linking a new node, renumbering and writing each follow
  // the stored links in a different way.
  auto exercise = [&](std::span<const uint8_t> bytes) {
    auto g = HNSWIndex::from_bytes(bytes);
    if (!g.has_value()) return;
    ++accepted;
    (void)g->search(q, 5, 20);
    (void)g->insert(q);
    (void)g->search(q, 5, 20);
    (void)g->optimize_cache_locality();
    (void)g->to_bytes();
  };
  const int rounds = testing::kSanitized ? 600 : 2000;
  for (const auto& blob : blobs) {
    for (int i = 0; i < rounds; ++i) {
      // The remainder is at most size - 1, so at least one byte is missing and every cut must be
      // refused.
      std::span<const uint8_t> cut(blob.data(), rng() % blob.size());
      EXPECT_FALSE(HNSWIndex::from_bytes(cut).has_value());
    }
    for (int i = 0; i < rounds; ++i) {
      auto bytes = blob;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) {
        // Favour the header and the record metadata, where a flip changes the most.
        size_t at =
            rng() % 2 == 0 ? rng() % std::min<size_t>(bytes.size(), 200) : rng() % bytes.size();
        // The new byte may equal the old one, so some rounds change fewer bytes than flips says,
        // or none.
        bytes[at] = static_cast<uint8_t>(rng());
      }
      exercise(bytes);
    }
  }
  // Without this the test would also pass if every damaged blob were refused and the loaded graphs
  // were never exercised.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace kovadb::hnsw
