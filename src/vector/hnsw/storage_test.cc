/*
 * Exercises the graph's vector storage in its two modes, 8-bit codes and plain floats, reading the
 * mode's fields directly next to the results of the calls. Inserts hand out ids counting up from
 * 0, so stored row i can be compared with data[i]. In SQ8 mode the floats wait in a buffer until
 * the 256th insert trains the parameters and codes the whole buffer; later inserts are coded with
 * those fixed parameters. The last two tests cover input that is refused or cannot be trained on.
 */
#include "src/vector/hnsw/storage.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "src/distance/ops.h"
#include "src/testing/temp_dir.h"

namespace kovadb::hnsw {
namespace {

namespace scalar = compression::scalar;
using kovadb::testing::random_vectors;

TEST(VectorStorageSq8, TrainsExactlyAtThe256thInsert) {
  const size_t dims = 24;
  auto data = random_vectors(300, dims, 31);
  VectorStorage storage(VectorStorage::SQ8{dims});
  for (uint32_t i = 0; i < 255; ++i) ASSERT_EQ(storage.insert(data[i]).value(), i);

  // A reference into the storage: the checks after the 256th insert read the new state through it
  // without fetching it again.
  const VectorStorage::SQ8& s = *storage.sq8();
  EXPECT_FALSE(s.trained);
  EXPECT_EQ(s.count, 255u);
  EXPECT_TRUE(s.codes.empty());
  EXPECT_TRUE(s.norms.empty());
  EXPECT_EQ(s.training_buffer.size(), 255 * dims);
  EXPECT_EQ(s.params.scale, 1.0f / 255.0f);
  EXPECT_EQ(s.params.offset, 0.0f);
  EXPECT_FALSE(storage.sq8_distance(data[0], 0).has_value());

  ASSERT_EQ(storage.insert(data[255]).value(), 255u);
  EXPECT_TRUE(s.trained);
  EXPECT_EQ(s.count, 256u);
  EXPECT_EQ(s.codes.size(), 256 * dims);
  EXPECT_EQ(s.norms.size(), 256u);
  EXPECT_EQ(s.code_sums.size(), 256u);
  EXPECT_TRUE(s.training_buffer.empty());
  // clear() alone would keep the allocation. Capacity 0 shows that the 256 * 24 floats, 24576
  // bytes, were given back.
  EXPECT_EQ(s.training_buffer.capacity(), 0u);

  // The vector that triggers training is part of the training set, so the expected parameters come
  // from the first 256 vectors, not 255.
  auto want = scalar::ScalarParams::train_with_percentiles(std::span(data).first(256));
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(s.params.scale, want->scale);
  EXPECT_EQ(s.params.offset, want->offset);

  for (uint32_t i = 256; i < 300; ++i) ASSERT_EQ(storage.insert(data[i]).value(), i);
  ASSERT_EQ(s.codes.size(), 300 * dims);
  // Rows 0, 100 and 255 were coded when training ran, 256 and 299 on their own insert. Both paths
  // must give the same codes as quantize().
  for (size_t i : {0, 100, 255, 256, 299}) {
    const std::vector<uint8_t> codes = s.params.quantize(data[i]);
    EXPECT_TRUE(std::equal(codes.begin(), codes.end(), s.codes.begin() + i * dims)) << i;
    // The stored norm belongs to the decoded vector, not to the original floats.
    EXPECT_EQ(s.norms[i], scalar::dequantized_norm(s.params, codes)) << i;
    EXPECT_EQ(s.code_sums[i], scalar::code_sum(codes)) << i;
  }
}

TEST(VectorStorageSq8, Distances) {
  const size_t dims = 16;
  auto data = random_vectors(260, dims, 32);
  VectorStorage storage(VectorStorage::SQ8{dims});
  for (const auto& v : data) ASSERT_TRUE(storage.insert(v).has_value());
  const VectorStorage::SQ8& s = *storage.sq8();
  const auto& query = data[3];
  // Prepared from s.params, so it has to be made after the 256th insert has fixed them.
  const scalar::PreparedQuery prepared = scalar::PreparedQuery::make(s.params, query);

  for (uint32_t id : {0u, 7u, 259u}) {
    const float want = scalar::sq8_distance(s.params, prepared, s.codes.data() + id * dims,
                                            s.norms[id], s.code_sums[id]);
    EXPECT_EQ(storage.distance_sq8(prepared, id), want);
    EXPECT_EQ(storage.sq8_distance(query, id), want);
    // The query norm is deliberately wrong: with SQ8 storage it must not influence the result.
    EXPECT_EQ(storage.distance_l2_decomposed(query, 12345.0f, id), want);
  }
  // 260 vectors have the ids 0 to 259, so 260 is the first id out of range.
  EXPECT_FALSE(storage.distance_sq8(prepared, 260).has_value());
  EXPECT_FALSE(storage.sq8_distance(query, 260).has_value());
  const std::vector<float> short_query(dims - 1, 0.0f);
  EXPECT_FALSE(storage.sq8_distance(short_query, 0).has_value());
}

TEST(VectorStorageFullPrecision, NormsAndDecomposedDistance) {
  const size_t dims = 33;
  auto data = random_vectors(10, dims, 33);
  VectorStorage storage(VectorStorage::FullPrecision{dims});
  for (uint32_t i = 0; i < data.size(); ++i) ASSERT_EQ(storage.insert(data[i]).value(), i);
  const VectorStorage::FullPrecision& s = *storage.full_precision();
  ASSERT_EQ(s.vectors.size(), 10 * dims);
  EXPECT_TRUE(std::equal(data[4].begin(), data[4].end(), s.vectors.begin() + 4 * dims));

  const auto& q = data[0];
  const float qn = distance::norm_squared(q);
  for (uint32_t i = 0; i < data.size(); ++i) {
    EXPECT_NEAR(s.norms[i], distance::norm_squared(data[i]), 1e-5f);
    const std::optional<float> d = storage.distance_l2_decomposed(q, qn, i);
    ASSERT_TRUE(d.has_value());
    // A tolerance is needed because the value built from norms is rounded differently from the
    // direct sum of squares; at i = 0 the query meets itself and the true distance is 0.
    EXPECT_NEAR(*d, distance::l2_distance_squared(q, data[i]), 1e-4f) << i;
  }
  EXPECT_FALSE(storage.distance_l2_decomposed(q, qn, 10).has_value());
  EXPECT_FALSE(storage.sq8_distance(q, 0).has_value());
  EXPECT_FALSE(storage.trained());
}

TEST(VectorStorage, DimensionMismatchChangesNothing) {
  VectorStorage full(VectorStorage::FullPrecision{4});
  VectorStorage sq8(VectorStorage::SQ8{4});
  // One short of training: if the refused vector were counted, it would be the 256th and trigger
  // it.
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(sq8.insert({1, 2, 3, 4}).has_value());
  for (VectorStorage* storage : {&full, &sq8}) {
    const uint64_t before = storage->count();
    auto r = storage->insert({1, 2, 3});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Vector dimension mismatch: expected 4, got 3");
    EXPECT_EQ(storage->count(), before);
  }
  EXPECT_EQ(full.full_precision()->vectors.size(), 0u);
  EXPECT_EQ(sq8.sq8()->training_buffer.size(), 255u * 4);
  EXPECT_FALSE(sq8.trained());  // the refused vector did not count towards training
}

TEST(VectorStorage, Sq8OfDimensionZeroReportsTheTrainingFailure) {
  VectorStorage storage(VectorStorage::SQ8{0});
  // An empty vector has the right length for dimension 0, so it passes the length check and is
  // counted.
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(storage.insert({}).has_value());
  auto r = storage.insert({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Need at least one value to train");
  // The insert that reported the failure is still counted, unlike one refused for its length.
  EXPECT_EQ(storage.count(), 256u);
  EXPECT_FALSE(storage.trained());
  EXPECT_FALSE(storage.sq8_distance({}, 0).has_value());
  EXPECT_TRUE(storage.insert({}).has_value());  // later inserts stay buffered
}

}  // namespace
}  // namespace kovadb::hnsw
