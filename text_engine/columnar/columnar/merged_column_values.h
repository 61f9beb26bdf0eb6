// The values of a merged column, streamed from the inputs in the merge order: for a stacked
// merge every value of every input in stored order, for a shuffled merge the values of each
// new row's old row. Every pass re-reads the inputs; nothing is collected.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "text_engine/columnar/column_index/column_index.h"
#include "text_engine/columnar/column_values/column_values.h"
#include "text_engine/columnar/columnar/merge_row_order.h"

namespace brennox::columnar {

template <typename T>
using ValuesPtr = std::shared_ptr<const ColumnValues<T>>;

// The value as stored.
struct KeepValue {
  template <typename T>
  T operator()(size_t /*segment*/, T v) const {
    return v;
  }
};

// Walks the merge order and hands out map(segment, value) for every merged value. Borrows the
// indexes, the value views and the order.
template <typename T, typename Map>
class MergedValuesIter final : public ValueIterator<T> {
 public:
  MergedValuesIter(std::span<const ColumnIndex> indexes, std::span<const ValuesPtr<T>> values,
                   const MergeRowOrder& order, Map map)
      : indexes_(indexes), values_(values), shuffled_(order.shuffled()), map_(std::move(map)) {}

  std::optional<T> next() override {
    while (next_ >= end_) {
      if (!open_next_range()) return std::nullopt;
    }
    return map_(segment_, current_->get_val(next_++));
  }

  size_t next_batch(std::span<T> out) override {
    size_t n = 0;
    while (n < out.size()) {
      if (next_ >= end_) {
        if (!open_next_range()) break;
        continue;
      }
      const size_t take = std::min<size_t>(out.size() - n, end_ - next_);
      std::span<T> dst = out.subspan(n, take);
      current_->get_range(next_, dst);
      for (T& v : dst) v = map_(segment_, v);
      next_ += static_cast<uint32_t>(take);
      n += take;
    }
    return n;
  }

  std::pair<size_t, std::optional<size_t>> size_hint() const override {
    const size_t left = end_ - next_;
    const bool done =
        shuffled_ ? pos_ >= shuffled_->new_row_id_to_old_row_id.size() : input_ >= values_.size();
    return {left, done ? std::optional<size_t>(left) : std::nullopt};
  }

 private:
  // Moves to the next range of value rows (possibly empty); false when none is left.
  bool open_next_range() {
    if (shuffled_ == nullptr) {
      while (input_ < values_.size()) {
        const size_t s = input_++;
        if (!values_[s]) continue;
        open(s, RowRange{0, values_[s]->num_vals()});
        return true;
      }
      return false;
    }
    const auto& addrs = shuffled_->new_row_id_to_old_row_id;
    while (pos_ < addrs.size()) {
      const RowAddr a = addrs[pos_++];
      if (!values_[a.segment_ord]) continue;
      open(a.segment_ord, indexes_[a.segment_ord].value_row_ids(a.doc_id));
      return true;
    }
    return false;
  }

  void open(size_t s, RowRange r) {
    segment_ = s;
    current_ = values_[s].get();
    const uint32_t num_vals = current_->num_vals();
    next_ = std::min(r.start, num_vals);
    end_ = std::max(next_, std::min(r.end, num_vals));
  }

  std::span<const ColumnIndex> indexes_;
  std::span<const ValuesPtr<T>> values_;
  const ShuffleMergeOrder* shuffled_;
  Map map_;
  size_t input_ = 0;
  size_t pos_ = 0;
  size_t segment_ = 0;
  const ColumnValues<T>* current_ = nullptr;
  uint32_t next_ = 0;
  uint32_t end_ = 0;
};

// One index and one optional value view per input; inputs without a view contribute no value.
template <typename T>
class MergedColumnValues final : public Iterable<T> {
 public:
  MergedColumnValues(std::span<const ColumnIndex> indexes, std::span<const ValuesPtr<T>> values,
                     const MergeRowOrder& order)
      : indexes_(indexes), values_(values), order_(&order) {}
  std::span<const ColumnIndex> indexes() const { return indexes_; }
  std::span<const ValuesPtr<T>> values() const { return values_; }
  std::unique_ptr<ValueIterator<T>> boxed_iter() const override {
    return std::make_unique<MergedValuesIter<T, KeepValue>>(indexes_, values_, *order_,
                                                            KeepValue{});
  }

 private:
  std::span<const ColumnIndex> indexes_;
  std::span<const ValuesPtr<T>> values_;
  const MergeRowOrder* order_;
};

}  // namespace brennox::columnar
