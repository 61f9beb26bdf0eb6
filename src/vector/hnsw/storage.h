// VectorStorage: a flat, append-only list of vectors without a graph, kept either in full
// precision or as SQ8 codes. Used to time distance computations in isolation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "src/common/result.h"
#include "src/compression/scalar.h"

namespace kovadb::hnsw {

// Owns its vectors. Not thread-safe for writes; const methods may run concurrently.
// Vector ids are insertion positions 0, 1, 2, ..., so vector i lies at offset i * dims of
// `vectors` or `codes`.
class VectorStorage {
 public:
  // An SQ8 storage buffers this many vectors raw, then trains on them.
  static constexpr uint64_t kTrainingVectors = 256;

  struct FullPrecision {
    explicit FullPrecision(uint64_t d) : dims(d) {}

    std::vector<float> vectors;  // dims floats per vector, in insertion order
    std::vector<float> norms;    // squared norm of each vector
    uint64_t count = 0;
    uint64_t dims = 0;
  };

  struct SQ8 {
    explicit SQ8(uint64_t d) : dims(d) { params.dims = d; }

    std::vector<uint8_t> codes;                // dims bytes per trained vector
    std::vector<float> norms;                  // squared norm of each dequantised vector
    std::vector<uint32_t> code_sums;           // sum of each vector's codes
    std::vector<float> training_buffer;        // vectors inserted before training
    compression::scalar::ScalarParams params;  // {dims, 1/255, 0} until trained
    uint64_t count = 0;                        // vectors inserted, buffered or not
    uint64_t dims = 0;
    bool trained = false;  // params trained and every vector has codes
  };

  explicit VectorStorage(FullPrecision empty) : data_(std::move(empty)) {}
  explicit VectorStorage(SQ8 empty) : data_(std::move(empty)) {}

  // Appends vector and returns its id (the old count). Refuses a vector whose length is not
  // dims with "Vector dimension mismatch: expected {dims}, got {length}", leaving the storage
  // unchanged. The 256th insert into an SQ8 storage trains it; a training failure is returned
  // as the message, and the vector stays buffered and counted.
  Result<uint32_t, std::string> insert(std::vector<float> vector);

  // SQ8 only: the quantised squared-L2 estimate between a query prepared with `params` and
  // vector id. Nothing on a full-precision storage, before training, for id >= count, or for
  // a query whose length is not dims.
  std::optional<float> distance_sq8(const compression::scalar::PreparedQuery& query,
                                    uint32_t id) const;
  // SQ8 only: as distance_sq8, preparing the float query on every call.
  std::optional<float> sq8_distance(std::span<const float> query, uint32_t id) const;
  // Squared L2 distance by decomposition. Full precision: query_norm + norms[id]
  // - 2 * dot_product(query, vector id). SQ8: sq8_distance(query, id); query_norm is unused.
  // Nothing for id >= count, an untrained SQ8 storage, or a query whose length is not dims.
  std::optional<float> distance_l2_decomposed(std::span<const float> query, float query_norm,
                                              uint32_t id) const;

  // The variant's fields, for callers that evaluate the distance formulas themselves.
  const FullPrecision* full_precision() const { return std::get_if<FullPrecision>(&data_); }
  const SQ8* sq8() const { return std::get_if<SQ8>(&data_); }

  uint64_t count() const;
  uint64_t dims() const;
  bool trained() const;  // false for full precision

 private:
  std::variant<FullPrecision, SQ8> data_;
};

}  // namespace kovadb::hnsw
