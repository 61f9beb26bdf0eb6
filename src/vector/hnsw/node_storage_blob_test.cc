/*
 * Checks the byte form of NodeStorage: serialize_full writes a storage into one buffer, and
 * deserialize_full rebuilds it or returns an error text. One helper builds a ring of nodes as
 * input and another compares a rebuilt storage with its source. The refusal tests cut or patch a
 * good blob at hand-computed byte offsets and compare the whole error text, so a change to the
 * blob layout, the order of the checks or a message shows up here.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/bytes.h"
#include "src/testing/temp_dir.h"
#include "src/vector/hnsw/node_storage.h"

namespace kovadb::hnsw {
namespace {

// A storage of n nodes with vectors, slots, levels and links at levels 0 and 1 (a ring).
NodeStorage ring_storage(bool sq8, size_t n, size_t dims = 4, size_t m = 2) {
  NodeStorage s = sq8 ? NodeStorage::make_sq8(dims, m, 8) : NodeStorage::make(dims, m, 8);
  auto vectors = testing::random_vectors(n, dims, 7);
  for (size_t i = 0; i < n; ++i) {
    auto id = s.allocate_node();
    s.set_vector(id, vectors[i]);
    s.set_slot(id, static_cast<uint32_t>(100 + i));
    // Adding n before subtracting keeps node 0 from wrapping below zero: with n 6 it lists 1 and
    // 5.
    std::vector<uint32_t> l0 = {static_cast<uint32_t>((i + 1) % n),
                                static_cast<uint32_t>((i + n - 1) % n)};
    s.set_neighbors_at_level(id, 0, l0);
    if (i % 3 == 0) {
      s.set_level(id, 2);
      s.allocate_upper_levels(id, 2);
      std::vector<uint32_t> l1 = {static_cast<uint32_t>((i + 3) % n)};
      s.set_neighbors_at_level(id, 1, l1);
    }
  }
  return s;
}

// A failed ASSERT returns from this helper alone, and the calling test goes on. The ASSERTs guard
// what follows them: the byte counts must match before memcmp, and both parameter sets must be
// present or absent before they are read.
void expect_same_storage(const NodeStorage& a, const NodeStorage& b) {
  ASSERT_EQ(a.len(), b.len());
  EXPECT_EQ(a.node_size(), b.node_size());
  EXPECT_EQ(a.vector_offset(), b.vector_offset());
  EXPECT_EQ(a.metadata_offset(), b.metadata_offset());
  EXPECT_EQ(a.dims(), b.dims());
  EXPECT_EQ(a.m(), b.m());
  EXPECT_EQ(a.sq8_enabled(), b.sq8_enabled());
  EXPECT_EQ(a.sq8_trained(), b.sq8_trained());
  ASSERT_EQ(a.node_bytes().size(), b.node_bytes().size());
  EXPECT_EQ(0, std::memcmp(a.node_bytes().data(), b.node_bytes().data(), a.node_bytes().size()));
  EXPECT_EQ(a.norms(), b.norms());
  EXPECT_EQ(a.code_sums(), b.code_sums());
  ASSERT_EQ(a.sq8_params().has_value(), b.sq8_params().has_value());
  if (a.sq8_params()) {
    EXPECT_EQ(a.sq8_params()->scale, b.sq8_params()->scale);
    EXPECT_EQ(a.sq8_params()->offset, b.sq8_params()->offset);
    EXPECT_EQ(b.sq8_params()->dims, a.dims());
  }
  for (uint32_t i = 0; i < a.len(); ++i) EXPECT_EQ(a.upper_lists(i), b.upper_lists(i)) << i;
}

TEST(NodeStorageBlobTest, RoundTripsFullPrecisionAndSq8) {
  for (bool sq8 : {false, true}) {
    SCOPED_TRACE(sq8);
    NodeStorage s = ring_storage(sq8, 300);
    if (sq8) {
      ASSERT_TRUE(s.sq8_trained());
    }
    auto bytes = s.serialize_full();
    auto back = NodeStorage::deserialize_full(bytes);
    ASSERT_TRUE(back.has_value()) << back.error();
    expect_same_storage(s, *back);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(back->record(0)) % 64, 0u);
    // Writing the copy again must give the same bytes, which also covers serialised state that the
    // comparison above leaves out.
    EXPECT_EQ(back->serialize_full(), bytes);
    // The copy owns its records and has room beyond them: the inserts after a graph is read
    // back move nothing.
    const uint8_t* first = back->record(0);
    for (uint32_t i = 300; i < 450; ++i) ASSERT_EQ(back->allocate_node(), i);
    EXPECT_EQ(back->record(0), first);
    EXPECT_EQ(back->slot(299), 399u);
  }
}

TEST(NodeStorageBlobTest, UntrainedSq8DropsItsTrainingBuffer) {
  // Ten vectors are too few to train, so their values exist only in the training buffer, which the
  // blob does not carry. Read back, node 3 has neither a usable code nor a buffered vector.
  NodeStorage s = ring_storage(true, 10);
  ASSERT_FALSE(s.sq8_trained());
  auto back = NodeStorage::deserialize_full(s.serialize_full());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(back->training_buffer().empty());
  EXPECT_FALSE(back->sq8_params().has_value());
  EXPECT_FALSE(back->get_dequantized(3).has_value());
}

TEST(NodeStorageBlobTest, RefusesTruncatedAndMalformedSections) {
  // With m 1 a record has room for 2 level-0 ids: the count is at 0, the ids at 4, two floats at
  // 12 and the metadata at 20, with the level 4 bytes into it.
  NodeStorage s = NodeStorage::make(2, 1, 8);  // node_size 64
  for (int i = 0; i < 3; ++i) {
    auto id = s.allocate_node();
    std::vector<float> v = {1.0f, 2.0f};
    s.set_vector(id, v);
  }
  const std::vector<uint8_t> good = s.serialize_full();
  // Node bytes start at 66, after their own length at 58, so three records put the parameter flag
  // at 258. A full-precision blob has no parameters after it: the 8-byte norms count follows, and
  // the first norm is at 267.
  const size_t has_params = 66 + 3 * 64;
  const size_t norms = has_params + 1 + 8;
  ASSERT_TRUE(NodeStorage::deserialize_full(good).has_value());

  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  auto with_byte = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  auto with_u64 = [&](size_t at, uint64_t v) {
    auto b = good;
    store_le<uint64_t>(b.data() + at, v);
    return b;
  };
  const std::string have = std::to_string(good.size());
  // Each blob must pass the checks that run before the one it targets. Cutting at norms + 6 leaves
  // one whole norm and two bytes of the next, so the error names norms + 4. A norms count of 2^61
  // fails only when the reads reach the end of the blob.
  std::vector<Case> cases = {
      {"57 bytes", cut(57), "Data too short for header"},
      {"mode 2", with_byte(56, 2), "Invalid storage mode: 2"},
      {"cut in node_bytes_len", cut(60), "Data too short: need 8 bytes at position 58, have 60"},
      {"cut in node bytes", cut(100), "Data too short: need 192 bytes at position 66, have 100"},
      {"huge node_bytes_len", with_u64(58, ~uint64_t{0}),
       "Data too short: need 18446744073709551615 bytes at position 66, have " + have},
      {"cut inside the norms", cut(norms + 4 + 2),
       "Data too short: need 4 bytes at position " + std::to_string(norms + 4) + ", have " +
           std::to_string(norms + 6)},
      {"huge norms count", with_u64(has_params + 1, uint64_t{1} << 61),
       "Data too short: need 4 bytes at position " + have + ", have " + have},
      {"len past node bytes", with_u64(0, 4),
       "Invalid segment: len=4 * node_size=64 exceeds data.len()=192"},
      {"len * node_size overflows", with_u64(8, uint64_t{1} << 63),
       "Invalid segment: len=3 * node_size=9223372036854775808 exceeds data.len()=192"},
      {"vector offset past node size", with_u64(24, 64),
       "Invalid segment: vector_offset 64 >= node_size 64"},
      {"neighbors offset past node size", with_u64(16, 64),
       "Invalid segment: neighbors_offset 64 >= node_size 64"},
      {"non-standard layout", with_u64(32, 24),
       "Invalid layout: node_size=64 neighbors_offset=4 vector_offset=12 metadata_offset=24 for "
       "dims=2 and max_neighbors_l0=2"},
      {"trained without parameters", with_byte(57, 1), "SQ8 marked trained without parameters"},
      {"level above 7", with_byte(66 + 64 + 20 + 4, 8), "Node 1 has level 8, more than 7"},
      {"level-0 count past its cap", with_byte(66 + 2 * 64, 3),
       "Node 2 lists 3 neighbours at level 0, more than 2"},
  };
  {
    // The count is 0 until patched, so an id alone would lie outside the list. Id 3 is the
    // smallest that three nodes rule out.
    auto b = with_byte(66 + 64, 1);                 // node 1 gets one level-0 link ...
    store_le<uint32_t>(b.data() + 66 + 64 + 4, 3);  // ... to a node that does not exist
    cases.push_back(
        {"link past node count", b, "Node 1 links to node 3 at level 0, past node count 3"});
  }
  for (const Case& c : cases) {
    auto r = NodeStorage::deserialize_full(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
}

// Record sizes that do not divide the node bytes: the block takes the whole records (none at
// all for a record larger than the bytes), never the bytes past them, and the layout check
// refuses the blob.
TEST(NodeStorageBlobTest, AnOversizedRecordNeverCopiesPastItsBlock) {
  NodeStorage s = NodeStorage::make(2, 1, 8);  // node_size 64, no upper levels
  for (int i = 0; i < 300; ++i) {
    std::vector<float> v = {1.0f, float(i)};
    s.set_vector(s.allocate_node(), v);
  }
  const std::vector<uint8_t> good = s.serialize_full();
  const uint64_t node_bytes = load_le<uint64_t>(good.data() + 58);
  ASSERT_EQ(node_bytes, 300u * 64);
  // Both pairs pass the len * node_size check and so reach the layout check: 1 * 9601 and 0 *
  // 19201 fit in 19200 bytes. The first leaves 9599 bytes past its one whole record.
  for (const auto& [len, node_size] :
       {std::pair<uint64_t, uint64_t>{1, node_bytes / 2 + 1}, {0, node_bytes + 1}}) {
    SCOPED_TRACE(node_size);
    std::vector<uint8_t> b = good;
    store_le<uint64_t>(b.data(), len);
    store_le<uint64_t>(b.data() + 8, node_size);
    auto r = NodeStorage::deserialize_full(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Invalid layout: node_size=" + std::to_string(node_size) +
                             " neighbors_offset=4 vector_offset=12 metadata_offset=20 for dims=2 "
                             "and max_neighbors_l0=2");
  }
}

TEST(NodeStorageBlobTest, RefusesBadUpperLevelEntries) {
  NodeStorage s = ring_storage(false, 6, 2, 2);  // m 2: upper lists hold at most 2 ids
  const std::vector<uint8_t> good = s.serialize_full();
  // The upper-level entries come last: nodes 0 and 3, each with a level-1 list of one id and
  // an empty level-2 list (13 bytes).
  const size_t first = good.size() - 2 * 13;
  ASSERT_EQ(load_le<uint32_t>(good.data() + first), 0u);
  // Offsets count from the first upper-level entry. A width of 2 copies the low half of v, which
  // relies on a little-endian host.
  auto patched = [&](size_t at, uint32_t v, size_t width) {
    auto b = good;
    std::memcpy(b.data() + first + at, &v, width);
    return b;
  };
  // An entry holds a node id at 0, its number of lists at 4, then a two-byte count and the ids for
  // each list, so the level-1 count is at 5 and its id at 7. With a count of 0xFFFF, 19 bytes
  // remain from offset 7: four ids take 16 and the fifth finds only 3.
  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;
  } cases[] = {
      {patched(0, 9, 4), "Upper-level entry for node 9 past node count 6"},
      {patched(7, 6, 4), "Node 0 links to node 6 at level 1, past node count 6"},
      {patched(5, 0xFFFF, 2), "Data too short: need 4 bytes at position " +
                                  std::to_string(first + 7 + 16) + ", have " +
                                  std::to_string(good.size())},
  };
  for (const auto& c : cases) {
    auto r = NodeStorage::deserialize_full(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // A repeated entry replaces the earlier one.
  auto b = patched(13, 0, 4);
  auto r = NodeStorage::deserialize_full(b);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Node 0 ends up with node 3's lists, {0} at level 1 and an empty level 2, so a link from a node
  // to itself is accepted.
  EXPECT_EQ(r->upper_lists(0), s.upper_lists(3));
  EXPECT_TRUE(r->upper_lists(3).empty());
}

}  // namespace
}  // namespace kovadb::hnsw
