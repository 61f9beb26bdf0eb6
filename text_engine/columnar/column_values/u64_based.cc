/*
 * Turns a sequence of values into a blob led by its codec byte, and such a blob back into a typed
 * column. Both writers reduce their input to two callables, one that walks the values and one that
 * makes a fresh iterator, and serialize_values does the rest. Because the codec is chosen on the
 * first walk and written from the second, the input must give the same values in the same order
 * both times. Loading checks and strips the codec byte, then load_view gives the remaining bytes
 * to that codec and wraps its reader.
 */
#include "text_engine/columnar/column_values/u64_based.h"

#include <vector>

namespace brennox::columnar {

namespace {

// Maps each pulled value of an inner iterator to u64.
template <typename T>
class MappedIterator final : public ValueIterator<uint64_t> {
 public:
  explicit MappedIterator(std::unique_ptr<ValueIterator<T>> inner) : inner_(std::move(inner)) {}
  std::optional<uint64_t> next() override {
    std::optional<T> v = inner_->next();
    if (!v) return std::nullopt;
    return MonotonicallyMappableToU64<T>::to_u64(*v);
  }
  std::pair<size_t, std::optional<size_t>> size_hint() const override {
    // One value comes out for each value pulled, so the inner hint holds unchanged.
    return inner_->size_hint();
  }

 private:
  std::unique_ptr<ValueIterator<T>> inner_;
};

// For u64 input overload resolution prefers this function to the template below, so no mapping
// layer is added.
std::unique_ptr<ValueIterator<uint64_t>> fresh_iter(const Iterable<uint64_t>& values) {
  return values.boxed_iter();
}
template <typename T>
std::unique_ptr<ValueIterator<uint64_t>> fresh_iter(const Iterable<T>& values) {
  return std::make_unique<MappedIterator<T>>(values.boxed_iter());
}

// for_each(fn) runs the first pass; make_iter() gives the iterator of the second.
template <typename ForEach, typename MakeIter>
IoResult<void> serialize_values(const ForEach& for_each, const MakeIter& make_iter,
                                std::span<const CodecType> candidates, ByteSink& writer) {
  // Kept in the order of the candidates, since one index later selects both the estimator and its
  // codec byte.
  std::vector<std::unique_ptr<ColumnCodecEstimator>> estimators;
  estimators.reserve(candidates.size());
  for (CodecType c : candidates) estimators.push_back(make_estimator(c));
  StatsCollector stats_collector;
  // The estimators see the first pass in chunks, one interface call per chunk.
  uint64_t chunk[256];
  size_t in_chunk = 0;
  // Must also run once after the last value to pass on a partly filled chunk: 600 values go out as
  // 256, 256 and 88. With 512 values the final call passes an empty span.
  auto hand_over = [&] {
    for (auto& e : estimators) e->collect_all(std::span<const uint64_t>(chunk, in_chunk));
    in_chunk = 0;
  };
  for_each([&](uint64_t v) {
    stats_collector.collect(v);
    chunk[in_chunk++] = v;
    if (in_chunk == std::size(chunk)) hand_over();
  });
  hand_over();
  // Has to follow the last chunk and precede the first estimate.
  for (auto& e : estimators) e->finalize();
  const ColumnStats stats = stats_collector.stats();

  // An index past the end means no candidate yet, so an estimate of 0 needs no special treatment.
  size_t best = estimators.size();
  uint64_t best_estimate = 0;
  for (size_t i = 0; i < estimators.size(); ++i) {
    std::optional<uint64_t> e = estimators[i]->estimate(stats);
    if (!e) continue;
    // Strictly smaller, so on equal estimates the earlier candidate stays.
    if (best == estimators.size() || *e < best_estimate) {
      best = i;
      best_estimate = *e;
    }
  }
  // Returning before the first write leaves the writer untouched. A later failure does not: the
  // codec byte may already be out.
  if (best == estimators.size()) {
    return kovadb::unexpected(common::invalid_data("No available applicable codec."));
  }
  const uint8_t code = static_cast<uint8_t>(candidates[best]);
  KOVA_TRY(writer.write_all(Bytes(&code, 1)));
  std::unique_ptr<ValueIterator<uint64_t>> second = make_iter();
  // The estimator that saw the first pass also writes, so what it gathered there is still at hand.
  return estimators[best]->serialize(stats, *second, writer);
}

template <typename Codec, typename T>
IoResult<std::shared_ptr<const ColumnValues<T>>> load_view(SharedBytes bytes) {
  KOVA_ASSIGN_OR_RETURN(typename Codec::Reader reader, Codec::load(std::move(bytes)));
  return std::shared_ptr<const ColumnValues<T>>(
      std::make_shared<ReaderView<typename Codec::Reader, T>>(std::move(reader)));
}

}  // namespace

std::unique_ptr<ColumnCodecEstimator> make_estimator(CodecType codec) {
  switch (codec) {
    case CodecType::kBitpacked:
      return std::make_unique<BitpackedCodecEstimator>();
    case CodecType::kLinear:
      return std::make_unique<LinearCodecEstimator>();
    case CodecType::kBlockwiseLinear:
      return std::make_unique<BlockwiseLinearEstimator>();
  }
  // Reached only with a value outside the enumerators, such as one cast from an unchecked byte.
  kovadb::throw_assertion_failure("unknown codec type");
}

template <typename T>
IoResult<void> serialize_u64_based_column_values(const Iterable<T>& values,
                                                 std::span<const CodecType> candidates,
                                                 ByteSink& writer) {
  auto for_each = [&](const auto& fn) {
    std::unique_ptr<ValueIterator<uint64_t>> it = fresh_iter(values);
    uint64_t chunk[256];
    // A batch of 0 values marks the end of the input.
    while (const size_t n = it->next_batch(chunk)) {
      for (size_t i = 0; i < n; ++i) fn(chunk[i]);
    }
  };
  return serialize_values(for_each, [&] { return fresh_iter(values); }, candidates, writer);
}

IoResult<void> serialize_u64_based_column_values(std::span<const uint64_t> values,
                                                 std::span<const CodecType> candidates,
                                                 ByteSink& writer) {
  auto for_each = [&](const auto& fn) {
    for (uint64_t v : values) fn(v);
  };
  // The SpanIterable is gone once the lambda returns, so the iterator must depend on the caller's
  // span and not on that object.
  return serialize_values(
      for_each, [&] { return SpanIterable<uint64_t>(values).boxed_iter(); }, candidates, writer);
}

// The template body is visible only here, so a further value type needs its own instantiation or
// callers will not link.
template IoResult<void> serialize_u64_based_column_values<uint64_t>(const Iterable<uint64_t>&,
                                                                    std::span<const CodecType>,
                                                                    ByteSink&);
template IoResult<void> serialize_u64_based_column_values<uint32_t>(const Iterable<uint32_t>&,
                                                                    std::span<const CodecType>,
                                                                    ByteSink&);

template <typename T>
IoResult<std::shared_ptr<const ColumnValues<T>>> load_u64_based_column_values(SharedBytes bytes) {
  // The emptiness test must come first, as the second one reads byte 0. The bound relies on
  // kBlockwiseLinear being the highest code, so a codec added after it has to move this limit.
  if (bytes.empty() || bytes[0] > static_cast<uint8_t>(CodecType::kBlockwiseLinear)) {
    return kovadb::unexpected(common::invalid_data("Failed to read codec type"));
  }
  const auto codec = static_cast<CodecType>(bytes[0]);
  // The codecs expect the bytes after the codec byte.
  bytes.advance(1);
  switch (codec) {
    case CodecType::kBitpacked:
      return load_view<BitpackedCodec, T>(std::move(bytes));
    case CodecType::kLinear:
      return load_view<LinearCodec, T>(std::move(bytes));
    case CodecType::kBlockwiseLinear:
      break;
  }
  return load_view<BlockwiseLinearCodec, T>(std::move(bytes));
}

// Every type a caller loads must be listed here, for the same reason as with the writers.
#define BRENNOX_INSTANTIATE_LOAD(T)                                                          \
  template IoResult<std::shared_ptr<const ColumnValues<T>>> load_u64_based_column_values<T>( \
      SharedBytes);
BRENNOX_INSTANTIATE_LOAD(uint64_t)
BRENNOX_INSTANTIATE_LOAD(int64_t)
BRENNOX_INSTANTIATE_LOAD(double)
BRENNOX_INSTANTIATE_LOAD(bool)
BRENNOX_INSTANTIATE_LOAD(DateTime)
BRENNOX_INSTANTIATE_LOAD(uint32_t)
#undef BRENNOX_INSTANTIATE_LOAD

}  // namespace brennox::columnar
