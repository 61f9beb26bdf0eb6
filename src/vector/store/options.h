// VectorStoreOptions: how a new store is set up, and the in-memory constructor.
#pragma once

#include <cstdint>
#include <optional>

#include "src/common/error.h"
#include "src/common/result.h"
#include "src/distance/ops.h"

namespace kovadb::store {

class VectorStore;

// The settings of a new store. Absent values take the defaults given beside them when the store
// is made. Nothing is validated here: the graph refuses bad parameters when one is made, and the
// Python module checks its arguments before it builds options.
struct VectorStoreOptions {
  std::optional<uint64_t> m;                       // HNSW M; 16
  std::optional<uint64_t> ef_construction;         // 100
  std::optional<uint64_t> ef_search;               // default search width; 100
  std::optional<uint64_t> text_search;             // text index writer buffer in MB; no text index
  std::optional<float> oversample;                 // 2.0 when quantised, else 1.0
  uint64_t dimensions = 0;                         // 0: fixed by the first record; kept as u32
  bool quantization = false;                       // SQ8 vectors in the graphs and segments
  std::optional<bool> rescore;                     // the value of `quantization`
  std::optional<distance::DistanceMetric> metric;  // L2

  // An in-memory store (no data file, no path). A graph is made at once when the store is not
  // quantised, has a dimension and the options give m or ef_construction; its parameter error
  // is returned when the graph refuses them.
  Result<VectorStore, CoreError> build() const;
};

// The defaults of the settings above.
inline constexpr uint64_t kDefaultM = 16;
inline constexpr uint64_t kDefaultEfConstruction = 100;
inline constexpr uint64_t kDefaultEfSearch = 100;
// Capacity (nodes) of the graph made at once by build().
inline constexpr uint64_t kEagerGraphCapacity = 10000;

}  // namespace kovadb::store
