// The read interface of column values (`ColumnValues`), the pull iterator and the re-readable
// value source shared by the column writers, and `MonotonicMappingColumn`, the typed view that
// puts a strictly increasing mapping in front of an inner column.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/common/check.h"
#include "text_engine/columnar/column_values/monotonic_mapping.h"

namespace brennox::columnar {

// An inclusive range [lo, hi] of values.
template <typename T>
struct ValueRange {
  T lo;
  T hi;
};

// A half-open range [start, end) of row ids.
struct RowRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

// A pull iterator over values. Not thread-safe; belongs to the thread that made it.
template <typename T>
class ValueIterator {
 public:
  virtual ~ValueIterator() = default;
  virtual std::optional<T> next() = 0;
  // Lower bound and optional upper bound of the number of items left.
  virtual std::pair<size_t, std::optional<size_t>> size_hint() const { return {0, std::nullopt}; }
  // Pulls and drops n items; returns how many of the n steps were left when the items ran out
  // (0 when all n were taken).
  virtual size_t advance_by(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (!next()) return n - i;
    }
    return 0;
  }
  // Fills `out` from the front with the next items; returns how many were written (fewer
  // than out.size() only when the items ran out).
  virtual size_t next_batch(std::span<T> out) {
    size_t n = 0;
    for (; n < out.size(); ++n) {
      std::optional<T> v = next();
      if (!v) break;
      out[n] = *v;
    }
    return n;
  }
  // The item after skipping n items, or nothing (the iterator is then exhausted).
  std::optional<T> nth(size_t n) {
    if (advance_by(n) != 0) return std::nullopt;
    return next();
  }
};

// Values that can be read several times in the same order: each call gives a fresh iterator.
template <typename T>
class Iterable {
 public:
  virtual ~Iterable() = default;
  virtual std::unique_ptr<ValueIterator<T>> boxed_iter() const = 0;
};

// An in-memory array seen as an Iterable. The array is borrowed.
template <typename T>
class SpanIterable final : public Iterable<T> {
 public:
  explicit SpanIterable(std::span<const T> values) : values_(values) {}
  std::unique_ptr<ValueIterator<T>> boxed_iter() const override {
    struct It final : ValueIterator<T> {
      std::span<const T> rest;
      explicit It(std::span<const T> r) : rest(r) {}
      std::optional<T> next() override {
        if (rest.empty()) return std::nullopt;
        T v = rest.front();
        rest = rest.subspan(1);
        return v;
      }
      std::pair<size_t, std::optional<size_t>> size_hint() const override {
        return {rest.size(), rest.size()};
      }
      size_t next_batch(std::span<T> out) override {
        const size_t n = std::min(out.size(), rest.size());
        std::copy(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(n), out.begin());
        rest = rest.subspan(n);
        return n;
      }
    };
    return std::make_unique<It>(values_);
  }

 private:
  std::span<const T> values_;
};

inline constexpr const char* kGetValsLengthMismatch =
    "assertion failed: indexes.len() == output.len()";

// The shared behaviour of the non-virtual operations, over any row getter; the typed views
// use them with their inlined decode so no per-value call goes through an interface.
namespace column_ops {

// Out is T, or std::optional<T> for get_vals_opt (every slot is then present).
template <typename Out, typename Get>
void get_vals(const Get& get, std::span<const uint32_t> indexes, std::span<Out> output) {
  KOVA_CHECK(indexes.size() == output.size(), kGetValsLengthMismatch);
  size_t i = 0;
  for (; i + 4 <= indexes.size(); i += 4) {
    output[i] = get(indexes[i]);
    output[i + 1] = get(indexes[i + 1]);
    output[i + 2] = get(indexes[i + 2]);
    output[i + 3] = get(indexes[i + 3]);
  }
  for (; i < indexes.size(); ++i) output[i] = get(indexes[i]);
}

template <typename T, typename Get>
void get_range(const Get& get, uint64_t start, std::span<T> output) {
  for (size_t i = 0; i < output.size(); ++i) {
    output[i] = get(static_cast<uint32_t>(start + i));
  }
}

// Appends the rows of `rows` (clamped to num_vals) whose value lies in `range`.
template <typename T, typename Get>
void scan_row_ids(const Get& get, uint32_t num_vals, const ValueRange<T>& range, RowRange rows,
                  std::vector<uint32_t>& hits) {
  const uint32_t end = rows.end < num_vals ? rows.end : num_vals;
  for (uint32_t r = rows.start; r < end; ++r) {
    T v = get(r);
    if (range.lo <= v && v <= range.hi) hits.push_back(r);
  }
}

}  // namespace column_ops

// Read-only values of a column, one per row. Implementations are immutable and may be read
// from several threads at once. The concrete type behind the interface is recovered with
// dynamic_cast / std::dynamic_pointer_cast.
//
// Row indexes at or above num_vals() are outside the contract; implementations never read
// outside their bytes for them (they may stop with an AssertionFailure).
template <typename T = uint64_t>
class ColumnValues {
 public:
  using Value = T;
  virtual ~ColumnValues() = default;

  virtual T get_val(uint32_t idx) const = 0;
  // REQUIRES: equal lengths (else stops with "assertion failed: indexes.len() == output.len()").
  virtual void get_vals(std::span<const uint32_t> indexes, std::span<T> output) const {
    column_ops::get_vals<T>([this](uint32_t i) { return get_val(i); }, indexes, output);
  }
  virtual void get_vals_opt(std::span<const uint32_t> indexes,
                            std::span<std::optional<T>> output) const {
    column_ops::get_vals<std::optional<T>>([this](uint32_t i) { return get_val(i); }, indexes,
                                           output);
  }
  // Rows start .. start + output.size(). REQUIRES: they lie below num_vals().
  virtual void get_range(uint64_t start, std::span<T> output) const {
    column_ops::get_range<T>([this](uint32_t i) { return get_val(i); }, start, output);
  }
  // The default appends matching rows to `hits` (never empties it) and clamps the row range
  // to num_vals(). Some codecs answer with their own search, which replaces `hits`.
  virtual void get_row_ids_for_value_range(ValueRange<T> range, RowRange rows,
                                           std::vector<uint32_t>& hits) const {
    column_ops::scan_row_ids<T>([this](uint32_t i) { return get_val(i); }, num_vals(), range, rows,
                                hits);
  }
  virtual T min_value() const = 0;
  virtual T max_value() const = 0;
  virtual uint32_t num_vals() const = 0;
  // Every value in row order; the iterator borrows the column.
  virtual std::unique_ptr<ValueIterator<T>> iter() const;
};

// Rows 0 .. num_vals() - 1 read through get_val.
template <typename T>
class RowIterator final : public ValueIterator<T> {
 public:
  explicit RowIterator(const ColumnValues<T>& column) : column_(&column), end_(column.num_vals()) {}
  std::optional<T> next() override {
    if (next_ >= end_) return std::nullopt;
    return column_->get_val(next_++);
  }
  std::pair<size_t, std::optional<size_t>> size_hint() const override {
    size_t left = end_ - next_;
    return {left, left};
  }

 private:
  const ColumnValues<T>* column_;
  uint32_t next_ = 0;
  uint32_t end_;
};

template <typename T>
std::unique_ptr<ValueIterator<T>> ColumnValues<T>::iter() const {
  return std::make_unique<RowIterator<T>>(*this);
}

namespace detail {
template <typename C>
struct IsSharedPtr : std::false_type {};
template <typename X>
struct IsSharedPtr<std::shared_ptr<X>> : std::true_type {};
}  // namespace detail

// A view of an inner column C (values of type Input) through the mapping M, which takes
// Input to the view's value type. C is a codec reader held by value (its decode and the
// conversion then compile into one routine) or a shared pointer to another ColumnValues.
// M carries no data.
template <typename C, typename M, typename Input>
class MonotonicMappingColumn final : public ColumnValues<typename M::Output> {
 public:
  using Output = typename M::Output;
  static_assert(std::is_same_v<typename M::Input, Input>);

  MonotonicMappingColumn(C inner, M mapping = M{}) : inner_(std::move(inner)), mapping_(mapping) {}

  const auto& inner() const {
    if constexpr (detail::IsSharedPtr<C>::value) {
      return *inner_;
    } else {
      return inner_;
    }
  }

  Output get_val(uint32_t idx) const override { return get_one(idx); }
  void get_vals(std::span<const uint32_t> indexes, std::span<Output> output) const override {
    column_ops::get_vals<Output>([this](uint32_t i) { return get_one(i); }, indexes, output);
  }
  void get_vals_opt(std::span<const uint32_t> indexes,
                    std::span<std::optional<Output>> output) const override {
    column_ops::get_vals<std::optional<Output>>([this](uint32_t i) { return get_one(i); }, indexes,
                                                output);
  }
  void get_range(uint64_t start, std::span<Output> output) const override {
    column_ops::get_range<Output>([this](uint32_t i) { return get_one(i); }, start, output);
  }
  // Converts both ends in and leaves everything else (order of the ends, clamping, whether
  // hits are replaced or appended to) to the inner column. A mapping that is not onto its
  // output type converts the range as a whole (inverse_range), since converting the ends one
  // by one could widen it.
  void get_row_ids_for_value_range(ValueRange<Output> range, RowRange rows,
                                   std::vector<uint32_t>& hits) const override {
    if constexpr (requires(const M& m) { m.inverse_range(range); }) {
      inner().get_row_ids_for_value_range(mapping_.inverse_range(range), rows, hits);
    } else {
      inner().get_row_ids_for_value_range(
          ValueRange<Input>{mapping_.inverse(range.lo), mapping_.inverse(range.hi)}, rows, hits);
    }
  }
  Output min_value() const override { return mapping_.mapping(inner().min_value()); }
  Output max_value() const override { return mapping_.mapping(inner().max_value()); }
  uint32_t num_vals() const override { return inner().num_vals(); }
  std::unique_ptr<ValueIterator<Output>> iter() const override {
    struct It final : ValueIterator<Output> {
      std::unique_ptr<ValueIterator<Input>> in;
      M map;
      It(std::unique_ptr<ValueIterator<Input>> i, M m) : in(std::move(i)), map(m) {}
      std::optional<Output> next() override {
        std::optional<Input> v = in->next();
        if (!v) return std::nullopt;
        return map.mapping(*v);
      }
      std::pair<size_t, std::optional<size_t>> size_hint() const override {
        return in->size_hint();
      }
    };
    return std::make_unique<It>(inner().iter(), mapping_);
  }

 private:
  // Calls the inner get_val directly (no virtual dispatch for a reader held by value).
  Output get_one(uint32_t idx) const {
    if constexpr (detail::IsSharedPtr<C>::value) {
      return mapping_.mapping(inner_->get_val(idx));
    } else {
      return mapping_.mapping(inner_.C::get_val(idx));
    }
  }

  C inner_;
  [[no_unique_address]] M mapping_;
};

}  // namespace brennox::columnar
