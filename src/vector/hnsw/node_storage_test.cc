/*
 * Checks NodeStorage in memory: where the fields of a record lie, how the record block grows, and
 * how the norms, code sums and upper-level lists kept beside it follow the nodes. A node is
 * allocated first, and its vector, slot, level and links are then set by id. The SQ8 tests follow
 * vectors from the training buffer into codes and compare the ways of computing a distance. The
 * last tests renumber the nodes and read a storage laid over existing bytes.
 */
#include "src/vector/hnsw/node_storage.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/check.h"
#include "src/testing/temp_dir.h"

namespace kovadb::hnsw {
namespace {

// Steps of 0.25 from the small whole starts used here are exact in a float, so the results can be
// compared for equality.
std::vector<float> iota_vector(size_t d, float start) {
  std::vector<float> v(d);
  for (size_t i = 0; i < d; ++i) v[i] = start + 0.25f * static_cast<float>(i);
  return v;
}

TEST(NodeStorageTest, LayoutOfFullPrecisionAndSq8Records) {
  // An m of 16 gives 32 level-0 ids, so the vector starts at 4 + 32 * 4 = 132. It ends at 644 as
  // 128 floats and at 260 as 128 codes. The record is then filled up to a multiple of 64, giving
  // 704 and 320.
  NodeStorage full = NodeStorage::make(128, 16, 8);
  EXPECT_EQ(full.neighbors_offset(), 4u);
  EXPECT_EQ(full.vector_offset(), 132u);
  EXPECT_EQ(full.metadata_offset(), 644u);
  EXPECT_EQ(full.node_size(), 704u);
  EXPECT_EQ(full.max_neighbors_l0(), 32u);
  NodeStorage sq8 = NodeStorage::make_sq8(128, 16, 8);
  EXPECT_EQ(sq8.vector_offset(), 132u);
  EXPECT_EQ(sq8.metadata_offset(), 260u);
  EXPECT_EQ(sq8.node_size(), 320u);
  EXPECT_EQ(NodeStorage::make(3, 16, 8).node_size(), 192u);
}

TEST(NodeStorageTest, GrowthDoublesAndKeepsRecords) {
  NodeStorage s = NodeStorage::make(5, 4, 8);
  for (uint32_t i = 0; i < 64; ++i) {
    ASSERT_EQ(s.allocate_node(), i);
    s.set_vector(i, iota_vector(5, static_cast<float>(i)));
    s.set_slot(i, 1000 + i);
    s.set_level(i, static_cast<uint8_t>(i % 3));
    // The list names the node itself and nodes not yet allocated: the setter stores the ids as
    // given.
    std::vector<uint32_t> links = {i, i + 1, i + 2};
    s.set_neighbors_at_level(i, 0, links);
  }
  EXPECT_EQ(s.capacity(), 64u);
  ASSERT_EQ(s.allocate_node(), 64u);
  EXPECT_EQ(s.capacity(), 128u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s.record(0)) % 64, 0u);
  for (uint32_t i = 0; i < 64; ++i) {
    EXPECT_EQ(s.slot(i), 1000 + i);
    EXPECT_EQ(s.level(i), i % 3);
    EXPECT_EQ(s.neighbors_at_level(i, 0), (std::vector<uint32_t>{i, i + 1, i + 2}));
    auto v = s.vector_f32(i);
    EXPECT_EQ(std::vector<float>(v.begin(), v.end()), iota_vector(5, static_cast<float>(i)));
  }
  // The new record is zeroed.
  EXPECT_TRUE(s.neighbors_at_level(64, 0).empty());
  EXPECT_EQ(s.slot(64), 0u);
}

TEST(NodeStorageTest, ReserveMakesRoomBeyondTheBatchAndRecordsStillStartZeroed) {
  NodeStorage s = NodeStorage::make(5, 4, 8);
  ASSERT_EQ(s.allocate_node(), 0u);
  s.set_slot(0, 77);
  // The 1000 is a total that includes node 0, and half as much again is added, which gives the
  // capacity of 1500.
  s.reserve(1000);
  EXPECT_EQ(s.slot(0), 77u);
  const uint8_t* first = s.record(0);
  // The batch's nodes and the single nodes after it (half as many again) move nothing.
  for (uint32_t i = 1; i < 1500; ++i) {
    ASSERT_EQ(s.allocate_node(), i);
    const uint8_t* r = s.record(i);
    EXPECT_TRUE(std::all_of(r, r + s.node_size(), [](uint8_t b) { return b == 0; })) << i;
    s.set_slot(i, i);
  }
  EXPECT_EQ(s.record(0), first);
  EXPECT_EQ(s.capacity(), 1500u);
  // The array is full here, so a request for ten more nodes would have to grow it. As a total, 10
  // is already met.
  s.reserve(10);
  EXPECT_EQ(s.capacity(), 1500u);
  // Past the room the array doubles, as it does without a reservation.
  ASSERT_EQ(s.allocate_node(), 1500u);
  EXPECT_EQ(s.capacity(), 3000u);
  EXPECT_EQ(s.slot(1499), 1499u);
}

TEST(NodeStorageTest, NormsArePaddedByNodeId) {
  NodeStorage s = NodeStorage::make(3, 4, 8);
  for (int i = 0; i < 6; ++i) (void)s.allocate_node();
  // Setting node 5 alone fills the entries before it with zeros, so norms can be indexed by node
  // id. The norm is kept squared: 1 + 4 + 4 = 9.
  s.set_vector(5, std::vector<float>{1.0f, 2.0f, 2.0f});
  EXPECT_EQ(s.norms(), (std::vector<float>{0, 0, 0, 0, 0, 9.0f}));
  EXPECT_TRUE(s.code_sums().empty());
}

TEST(NodeStorageTest, KernelNormsReadTheSameWhetherKeptOrNot) {
  NodeStorage s = NodeStorage::make(5, 4, 8);
  const auto vectors = testing::random_vectors(6, 5, 3, -1.0f, 2.0f);
  for (uint32_t i = 0; i < 3; ++i) s.set_vector(s.allocate_node(), vectors[i]);
  // Three vectors are set before the norms are dropped and three after. Both groups must give the
  // bits of norm_squared, a stricter test than ==, which takes 0 and -0 as equal.
  s.drop_kernel_norms();
  for (uint32_t i = 3; i < 6; ++i) s.set_vector(s.allocate_node(), vectors[i]);
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>(s.kernel_norm(i)),
              std::bit_cast<uint32_t>(distance::norm_squared(vectors[i])))
        << i;
  }
}

TEST(NodeStorageTest, NeighbourListsAtEveryLevel) {
  NodeStorage s = NodeStorage::make(2, 2, 8);  // level 0 holds at most 4 ids
  (void)s.allocate_node();
  // A stored count above the capacity reads as the capacity.
  uint16_t count = 9;
  // The level-0 count is the first two bytes of the record. Only four ids fit, so a reader that
  // believed the 9 would run on into the vector.
  std::memcpy(const_cast<uint8_t*>(s.record(0)), &count, 2);
  EXPECT_EQ(s.neighbors_at_level(0, 0).size(), 4u);

  // Upper levels of a node without an entry are empty.
  EXPECT_TRUE(s.neighbors_at_level(0, 1).empty());
  // Setting level 2 creates levels 1 and 2, the first empty.
  std::vector<uint32_t> l2 = {7, 8};
  s.set_neighbors_at_level(0, 2, l2);
  // The upper lists start at level 1, so level 2 is the second of them.
  ASSERT_EQ(s.upper_lists(0).size(), 2u);
  EXPECT_TRUE(s.neighbors_at_level(0, 1).empty());
  EXPECT_EQ(s.neighbors_at_level(0, 2), l2);
  // A level beyond the node's lists is empty.
  EXPECT_TRUE(s.neighbors_at_level(0, 3).empty());
  // allocate_upper_levels only extends.
  s.allocate_upper_levels(0, 1);
  EXPECT_EQ(s.upper_lists(0).size(), 2u);
  s.allocate_upper_levels(0, 4);
  EXPECT_EQ(s.upper_lists(0).size(), 4u);
  EXPECT_EQ(s.neighbors_at_level(0, 2), l2);
}

TEST(NodeStorageTest, Sq8BuffersUntilThe256thVectorThenQuantises) {
  const size_t d = 8;
  NodeStorage s = NodeStorage::make_sq8(d, 4, 8);
  std::vector<std::vector<float>> vs;
  for (uint32_t i = 0; i < 256; ++i) {
    // The starts repeat every 17 vectors, so training sees values from -8 to 9.75.
    vs.push_back(iota_vector(d, static_cast<float>(i % 17) - 8.0f));
    ASSERT_EQ(s.allocate_node(), i);
    s.set_vector(i, vs.back());
    // Before training, reads come from the buffer and are exact, while the codes in the record are
    // still zero.
    if (i == 10) {
      EXPECT_EQ(s.get_dequantized(10), vs[10]);
      EXPECT_FALSE(s.get_dequantized(11).has_value());  // not set yet
      EXPECT_FALSE(s.sq8_trained());
      for (size_t j = 0; j < d; ++j) EXPECT_EQ(s.codes(10)[j], 0);
    }
  }
  // The 256th set_vector trained the storage: it coded the buffered vectors, filled in the norms
  // and code sums and emptied the buffer.
  ASSERT_TRUE(s.sq8_trained());
  ASSERT_TRUE(s.sq8_params().has_value());
  EXPECT_TRUE(s.training_buffer().empty());
  EXPECT_EQ(s.norms().size(), 256u);
  EXPECT_EQ(s.code_sums().size(), 256u);
  const auto& params = *s.sq8_params();
  auto back = s.get_dequantized(10);
  ASSERT_TRUE(back.has_value());
  uint32_t sum = 0;
  for (size_t j = 0; j < d; ++j) {
    // A code decodes as offset + scale * code, and the tolerance allows an error of one code step.
    EXPECT_EQ((*back)[j], params.offset + params.scale * s.codes(10)[j]);
    EXPECT_NEAR((*back)[j], vs[10][j], params.scale);
    sum += s.codes(10)[j];
  }
  EXPECT_EQ(s.code_sums()[10], sum);
  // The prepared form of every node's dequantised vector is its stored codes, norm and code
  // sum (the graph's node-to-node estimates rely on it).
  for (uint32_t i = 0; i < 256; ++i) {
    auto p = compression::scalar::PreparedQuery::make(params, *s.get_dequantized(i));
    ASSERT_EQ(p.codes, std::vector<uint8_t>(s.codes(i), s.codes(i) + d)) << i;
    ASSERT_EQ(p.norm, s.norms()[i]);
    ASSERT_EQ(p.code_sum, s.code_sums()[i]);
  }
  // After training, vectors are quantised on arrival.
  ASSERT_EQ(s.allocate_node(), 256u);
  // Node 3 was coded during training and node 256 on arrival; the same floats must give the same
  // codes and norm either way.
  s.set_vector(256, vs[3]);
  EXPECT_EQ(s.get_dequantized(256), s.get_dequantized(3));
  EXPECT_EQ(s.norms()[256], s.norms()[3]);
  // An exact query measures about 0 against its own node (up to the rounding of the
  // expanded form, which cancels two norms).
  auto q = compression::scalar::PreparedQuery::make(params, vs[3]);
  auto e = s.distance_sq8(q, 3);
  ASSERT_TRUE(e.has_value());
  EXPECT_LT(std::abs(*e), 1e-3f * s.norms()[3]);
  EXPECT_FALSE(s.distance_sq8(q, 257).has_value());
}

// The graph walk scores SQ8 nodes four at a time and from per-query terms: both give
// distance_sq8's bits, for odd and block-sized dimensions.
TEST(NodeStorageTest, Sq8DistancesFourAtOnceMatchSingleCalls) {
  std::mt19937 rng(31);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (size_t d : {1, 5, 16, 33, 128}) {
    NodeStorage s = NodeStorage::make_sq8(d, 4, 8);
    std::vector<float> v(d);
    // The first 256 vectors are coded together by training and the other 44 as they arrive, so
    // both kinds of node are scored.
    for (uint32_t i = 0; i < 300; ++i) {
      for (float& x : v) x = normal(rng);
      ASSERT_EQ(s.allocate_node(), i);
      s.set_vector(i, v);
    }
    ASSERT_TRUE(s.sq8_trained());
    for (float& x : v) x = normal(rng);
    const auto q = compression::scalar::PreparedQuery::make(*s.sq8_params(), v);
    const auto t = compression::scalar::Sq8QueryTerms::make(*s.sq8_params(), q);
    std::uniform_int_distribution<uint32_t> node(0, 299);
    for (int round = 0; round < 50; ++round) {
      const uint32_t ids[4] = {node(rng), node(rng), node(rng), node(rng)};
      float got[4];
      s.distances_sq8_x4(t, ids, got);
      for (size_t k = 0; k < 4; ++k) {
        // The calls that take query terms give bare floats and cannot report a missing estimate,
        // so its presence is checked separately.
        ASSERT_TRUE(s.has_sq8_estimate(ids[k]));
        const auto want = s.distance_sq8(q, ids[k]);
        ASSERT_TRUE(want.has_value());
        EXPECT_EQ(std::bit_cast<uint32_t>(got[k]), std::bit_cast<uint32_t>(*want)) << d;
        EXPECT_EQ(std::bit_cast<uint32_t>(s.distance_sq8_with(t, ids[k])),
                  std::bit_cast<uint32_t>(*want));
      }
    }
    EXPECT_FALSE(s.has_sq8_estimate(300));
  }
}

TEST(NodeStorageTest, PermuteRenumbersRecordsAndSideLists) {
  NodeStorage s = NodeStorage::make(2, 2, 8);
  for (uint32_t i = 0; i < 4; ++i) {
    (void)s.allocate_node();
    s.set_vector(i, std::vector<float>{static_cast<float>(i), 0.0f});
    s.set_slot(i, i);
  }
  std::vector<uint32_t> l0 = {1, 3};
  s.set_neighbors_at_level(0, 0, l0);
  std::vector<uint32_t> up = {0};
  s.set_neighbors_at_level(3, 1, up);
  std::vector<uint32_t> order = {3, 0, 2, 1};  // new i = old order[i]
  // Read backwards, the order sends old node 0 to 1, old 1 to 3 and old 3 to 0, while 2 stays.
  ASSERT_TRUE(s.permute(order));
  EXPECT_EQ(s.slot(0), 3u);
  EXPECT_EQ(s.slot(1), 0u);
  // Links are translated as well as moved: old node 0's {1, 3} becomes node 1's {3, 0}, in the
  // same order, and old node 3's upper link to 0 becomes node 0's link to 1.
  EXPECT_EQ(s.neighbors_at_level(1, 0), (std::vector<uint32_t>{3, 0}));
  EXPECT_EQ(s.neighbors_at_level(0, 1), (std::vector<uint32_t>{1}));
  EXPECT_EQ(s.norms(), (std::vector<float>{9.0f, 0.0f, 4.0f, 1.0f}));
  EXPECT_EQ(s.vector_f32(0)[0], 3.0f);
  EXPECT_TRUE(s.code_sums().empty());
  // The renumbered block keeps room for the inserts that follow, as a reservation does.
  const uint8_t* first = s.record(0);
  // Four nodes and half as many again make room for six.
  for (uint32_t i = 4; i < 6; ++i) ASSERT_EQ(s.allocate_node(), i);
  EXPECT_EQ(s.record(0), first);
}

TEST(NodeStorageTest, ReadOnlyViewRefusesWritesAndGrowth) {
  NodeStorage owned = NodeStorage::make(2, 2, 8);
  (void)owned.allocate_node();
  owned.set_vector(0, std::vector<float>{1.0f, 2.0f});
  owned.set_slot(0, 77);
  std::vector<uint8_t> bytes(owned.node_bytes().begin(), owned.node_bytes().end());
  NodeStorage view = NodeStorage::view_of(2, 2, 8, false, bytes);
  // A view starts with no nodes counted, although the bytes hold one record. Allocating takes that
  // record in as it stands, without zeroing it, so the slot still reads 77.
  ASSERT_EQ(view.allocate_node(), 0u);
  EXPECT_EQ(view.slot(0), 77u);
  EXPECT_EQ(view.vector_f32(0)[1], 2.0f);
  // FAIL returns from the test if the write does not throw.
  try {
    view.set_vector(0, std::vector<float>{0.0f, 0.0f});
    FAIL();
  } catch (const AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "Cannot mutate mmap-backed storage");
  }
  // The bytes hold a single record, already taken, so a second node would need the block to grow.
  try {
    (void)view.allocate_node();
    FAIL();
  } catch (const AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "Cannot grow mmap-backed storage");
  }
}

}  // namespace
}  // namespace kovadb::hnsw
