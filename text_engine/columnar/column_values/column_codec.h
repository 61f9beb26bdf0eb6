// The codec byte of a column-values blob and the estimator interface through which the
// writer compares candidate codecs on one pass over the values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "text_engine/columnar/column_values/column_stats.h"
#include "text_engine/columnar/column_values/column_values.h"

namespace brennox::columnar {

enum class CodecType : uint8_t {
  kBitpacked = 0,
  kLinear = 1,
  kBlockwiseLinear = 2,
};

// One candidate's view of the values while a column is written: fed every value of the first
// pass, asked for its size, and, when chosen, given a second pass to write its blob.
class ColumnCodecEstimator {
 public:
  virtual ~ColumnCodecEstimator() = default;
  virtual void collect(uint64_t value) = 0;
  // The same as collect() of each value in order; one call per chunk of the first pass.
  virtual void collect_all(std::span<const uint64_t> values) {
    for (uint64_t v : values) collect(v);
  }
  virtual void finalize() = 0;
  // Bytes of the statistics and the body (not the codec byte), or nothing when the codec
  // cannot encode these values.
  virtual std::optional<uint64_t> estimate(const ColumnStats& stats) const = 0;
  // Writes the statistics and the body; `values` yields the values of the first pass again.
  virtual IoResult<void> serialize(const ColumnStats& stats, ValueIterator<uint64_t>& values,
                                   ByteSink& writer) const = 0;
};

}  // namespace brennox::columnar
