/*
 * Appends vectors to a flat store and estimates squared L2 distances from a query to a stored
 * vector by id. Inserts go through one length and capacity check, then to the overload for the
 * active variant. SQ8 storage collects raw floats until its training insert, which encodes the
 * backlog, and later vectors are encoded on arrival. Distance calls return nullopt until codes
 * exist.
 */
#include "src/vector/hnsw/storage.h"

#include <limits>

#include <fmt/format.h>

#include "src/distance/ops.h"

namespace kovadb::hnsw {
namespace {

namespace scalar = compression::scalar;

// Ids are u32: a storage holds at most 2^32 vectors.
constexpr uint64_t kMaxVectors = uint64_t{std::numeric_limits<uint32_t>::max()} + 1;

// Sums squares strictly in element order. The start value -0.0f is the exact identity of float
// addition, so an empty span yields -0.0f.
float ordered_norm(std::span<const float> v) {
  float norm = -0.0f;
  for (float x : v) norm = norm + x * x;
  return norm;
}

// Requires trained params and v of length dims. Codes, norms and code_sums grow together here,
// which keeps one id valid across all three.
void append_codes(VectorStorage::SQ8& s, std::span<const float> v) {
  const size_t at = s.codes.size();
  s.codes.resize(at + s.dims);
  // The pointer is taken after the resize, since growing the vector may move its buffer.
  s.params.quantize_into(v, s.codes.data() + at);
  const std::span<const uint8_t> codes(s.codes.data() + at, s.dims);
  s.norms.push_back(scalar::dequantized_norm(s.params, codes));
  s.code_sums.push_back(scalar::code_sum(codes));
}

Result<void, std::string> insert_into(VectorStorage::FullPrecision& s, std::vector<float> v) {
  s.norms.push_back(ordered_norm(v));
  s.vectors.insert(s.vectors.end(), v.begin(), v.end());
  ++s.count;
  return {};
}

Result<void, std::string> insert_into(VectorStorage::SQ8& s, std::vector<float> v) {
  if (s.trained) {
    append_codes(s, v);
    ++s.count;
    return {};
  }
  s.training_buffer.insert(s.training_buffer.end(), v.begin(), v.end());
  ++s.count;
  // Equality limits training to a single insert, the one that brings count to 256.
  if (s.count != VectorStorage::kTrainingVectors) return {};

  KOVA_ASSIGN_OR_RETURN(
      s.params, scalar::ScalarParams::train_with_percentiles_flat(s.training_buffer, s.dims));
  s.trained = true;
  const std::span<const float> buffered(s.training_buffer);
  // Encoding in buffer order preserves ids: with dims 4, vector 3 is read from floats 12 to 15 and
  // its codes land at bytes 12 to 15.
  for (uint64_t i = 0; i < s.count; ++i) append_codes(s, buffered.subspan(i * s.dims, s.dims));
  // Swapping with an empty vector releases the memory, whereas clear() would keep the capacity.
  std::vector<float>().swap(s.training_buffer);
  return {};
}

}  // namespace

Result<uint32_t, std::string> VectorStorage::insert(std::vector<float> vector) {
  const uint64_t expected = dims();
  if (vector.size() != expected) {
    return unexpected(
        fmt::format("Vector dimension mismatch: expected {}, got {}", expected, vector.size()));
  }
  // Read before the visit, because insert_into increments count.
  const uint64_t id = count();
  if (id >= kMaxVectors) return unexpected(std::string("Vector storage is full"));
  KOVA_TRY(std::visit([&](auto& s) { return insert_into(s, std::move(vector)); }, data_));
  return static_cast<uint32_t>(id);
}

std::optional<float> VectorStorage::distance_sq8(const scalar::PreparedQuery& query,
                                                 uint32_t id) const {
  const SQ8* s = sq8();
  if (s == nullptr || !s->trained || id >= s->count || id >= s->norms.size() ||
      id >= s->code_sums.size() || query.codes.size() != s->dims) {
    return std::nullopt;
  }
  return scalar::sq8_distance(s->params, query, s->codes.data() + uint64_t{id} * s->dims,
                              s->norms[id], s->code_sums[id]);
}

std::optional<float> VectorStorage::sq8_distance(std::span<const float> query, uint32_t id) const {
  const SQ8* s = sq8();
  // Tested before make so that no query is prepared for a call that must return nothing.
  if (s == nullptr || !s->trained || id >= s->count || query.size() != s->dims) {
    return std::nullopt;
  }
  return distance_sq8(scalar::PreparedQuery::make(s->params, query), id);
}

std::optional<float> VectorStorage::distance_l2_decomposed(std::span<const float> query,
                                                           float query_norm, uint32_t id) const {
  if (sq8() != nullptr) return sq8_distance(query, id);
  // Non-null here: the variant has two alternatives and SQ8 was ruled out above.
  const FullPrecision& s = *full_precision();
  if (id >= s.count || query.size() != s.dims) return std::nullopt;
  const std::span<const float> v(s.vectors.data() + uint64_t{id} * s.dims, s.dims);
  const float dot = distance::dot_product(query, v);
  // Uses |q|² + |v|² - 2q·v, so query_norm must be squared. For q = (1, 2) and v = (3, 4): 5 + 25
  // - 2 * 11 = 8.
  return (query_norm + s.norms[id]) - 2.0f * dot;
}

uint64_t VectorStorage::count() const {
  return std::visit([](const auto& s) { return s.count; }, data_);
}

uint64_t VectorStorage::dims() const {
  return std::visit([](const auto& s) { return s.dims; }, data_);
}

bool VectorStorage::trained() const {
  const SQ8* s = sq8();
  return s != nullptr && s->trained;
}

}  // namespace kovadb::hnsw
