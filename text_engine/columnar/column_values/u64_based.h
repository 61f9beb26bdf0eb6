// Column-values blobs of u64-mapped columns: [codec byte][statistics][codec body]. Writing
// gathers statistics and every candidate's estimate in one pass and writes the smallest
// candidate (the earlier on ties) in a second; loading picks the reader by the codec byte and
// wraps it into the typed view of the column's value type.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "text_engine/columnar/column_values/bitpacked.h"
#include "text_engine/columnar/column_values/column_codec.h"
#include "text_engine/columnar/column_values/linear.h"

namespace brennox::columnar {

// The candidate lists of the writers.
inline constexpr CodecType kDefaultCodecs[] = {CodecType::kBitpacked, CodecType::kBlockwiseLinear};
inline constexpr CodecType kOffsetCodecs[] = {CodecType::kBitpacked, CodecType::kLinear};

// Values of type T (u64 or u32) are mapped to u64 before use. With no candidate giving an
// estimate: "No available applicable codec." and nothing written.
template <typename T>
IoResult<void> serialize_u64_based_column_values(const Iterable<T>& values,
                                                 std::span<const CodecType> candidates,
                                                 ByteSink& writer);
IoResult<void> serialize_u64_based_column_values(std::span<const uint64_t> values,
                                                 std::span<const CodecType> candidates,
                                                 ByteSink& writer);

std::unique_ptr<ColumnCodecEstimator> make_estimator(CodecType codec);

// The typed view of a codec reader for value type T.
template <typename Reader, typename T>
using ReaderView = MonotonicMappingColumn<Reader, InternalToValue<T>, uint64_t>;

// T: u64, i64, f64, bool, DateTime or u32. An empty blob or an unknown codec byte is "Failed
// to read codec type"; a codec's load error is returned unchanged.
template <typename T>
IoResult<std::shared_ptr<const ColumnValues<T>>> load_u64_based_column_values(SharedBytes bytes);

}  // namespace brennox::columnar
