/*
 * Merges the column indexes of several segments into one description for the writer, without
 * building the merged rows in memory. The cardinality is settled first; a full result needs
 * nothing more, while the others get views that walk the inputs each time an iterator is
 * requested. A stack merge goes through the segments in turn and shifts their rows, and a shuffle
 * merge follows a list of old row addresses. In both, the view of rows and the view of start
 * offsets must agree on which rows have values, or offsets would belong to the wrong rows. The
 * views refer to the indexes and the order without owning them, so both must outlive
 * serialization.
 */
#include "text_engine/columnar/column_index/merge_column_index.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "src/common/check.h"

namespace brennox::columnar {

namespace {

using Indexes = std::span<const ColumnIndex>;

// Rows with at least one value of a stacked merge, segment after segment, each shifted by the
// segment's first new row. A segment's rows must increase and stay below its row count, or
// they would land among another segment's rows: a damaged index ends the rows and sets
// `damaged`.
class StackedRowsIter final : public ValueIterator<uint32_t> {
 public:
  StackedRowsIter(Indexes indexes, const StackMergeOrder& order, bool allow_multivalued,
                  std::shared_ptr<bool> damaged)
      : indexes_(indexes),
        order_(&order),
        allow_multivalued_(allow_multivalued),
        damaged_(std::move(damaged)) {}

  // Segments are opened only when reached, and the loop passes over those that yield no row, so
  // nullopt means that all of them are finished or that damage was found.
  std::optional<uint32_t> next() override {
    while (true) {
      if (!open_) {
        if (segment_ >= indexes_.size()) return std::nullopt;
        open_segment();
      }
      if (std::optional<uint32_t> row = next_in_segment()) {
        // With 10 rows starting at new row 100, an old row 10 would become 110, the first row of
        // the next segment. Stopping here also keeps a bad row away from the writer's own check,
        // which would throw instead of reporting invalid data.
        if (*row < next_min_row_ || *row >= num_rows_) {
          *damaged_ = true;
          open_ = false;
          // Moves past the last segment, so further calls keep returning nullopt.
          segment_ = indexes_.size();
          return std::nullopt;
        }
        next_min_row_ = uint64_t{*row} + 1;
        return base_ + *row;
      }
      open_ = false;
      ++segment_;
    }
  }

 private:
  enum class Mode : uint8_t { kNone, kRange, kOptional, kV1 };

  // Resets the per-segment state, row minimum included, since each segment numbers its rows from 0
  // again.
  void open_segment() {
    open_ = true;
    const ColumnIndex& index = indexes_[segment_];
    const auto [base, end] = order_->row_range(segment_);
    base_ = base;
    num_rows_ = end - base;
    next_min_row_ = 0;
    next_ = 0;
    mode_ = Mode::kNone;
    switch (index.kind()) {
      // Yields no rows, yet the segment's rows still count: the next base comes from the merge
      // order, not from the rows yielded here.
      case ColumnIndex::Kind::kEmpty:
        return;
      case ColumnIndex::Kind::kFull:
        mode_ = Mode::kRange;
        end_ = end - base;
        return;
      case ColumnIndex::Kind::kOptional:
        mode_ = Mode::kOptional;
        docs_.emplace(index.optional_index());
        return;
      case ColumnIndex::Kind::kMultivalued:
        break;
    }
    // The caller allows multi-valued inputs only when the merged cardinality is multi-valued as
    // well.
    KOVA_CHECK(allow_multivalued_, kNoMultivaluedWhenStacking);
    const MultivaluedIndex& m = index.multivalued_index();
    // V2 keeps the set of rows that have values, so it is walked like an optional index. V1 has a
    // start for each row instead, and rows with values have to be found by comparing neighbours.
    if (m.version() == MultivaluedIndex::Version::kV2) {
      mode_ = Mode::kOptional;
      docs_.emplace(m.optional_index());
    } else {
      mode_ = Mode::kV1;
      starts_ = &m.start_index_column();
      // The starts hold one closing entry after the last row, so there is one row fewer than
      // entries.
      end_ = starts_->num_vals() - 1;
      prev_start_ = starts_->get_val(0);
    }
  }

  std::optional<uint32_t> next_in_segment() {
    switch (mode_) {
      case Mode::kNone:
        return std::nullopt;
      case Mode::kRange:
        if (next_ >= end_) return std::nullopt;
        return next_++;
      case Mode::kOptional:
        return docs_->next();
      case Mode::kV1:
        break;
    }
    // Starts 0, 2, 2, 5 yield rows 0 and 2: row 1 starts and ends at 2. Keeping the previous start
    // means each entry is read once.
    while (next_ < end_) {
      const uint32_t d = next_++;
      const uint32_t start = prev_start_;
      prev_start_ = starts_->get_val(d + 1);
      if (start < prev_start_) return d;
    }
    return std::nullopt;
  }

  Indexes indexes_;
  const StackMergeOrder* order_;
  bool allow_multivalued_;
  std::shared_ptr<bool> damaged_;
  size_t segment_ = 0;
  bool open_ = false;
  Mode mode_ = Mode::kNone;
  uint32_t base_ = 0;
  uint32_t num_rows_ = 0;      // of the open segment
  uint64_t next_min_row_ = 0;  // the open segment's rows stay at or above this
  uint32_t next_ = 0;
  uint32_t end_ = 0;
  uint32_t prev_start_ = 0;
  const ColumnValues<uint32_t>* starts_ = nullptr;
  std::optional<OptionalIndexDocIter> docs_;
};

// 0, then the running total of the value counts of the stacked rows that have values.
class StackedStartOffsetsIter final : public ValueIterator<uint32_t> {
 public:
  StackedStartOffsetsIter(Indexes indexes, const StackMergeOrder& order)
      : indexes_(indexes), order_(&order) {}

  // The leading 0 gives one entry more than there are rows with values, as the writer's input
  // requires. Counts of 1, 1 and 3 come out as 0, 1, 2, 5.
  std::optional<uint32_t> next() override {
    if (!started_) {
      started_ = true;
      return 0;
    }
    while (true) {
      if (!open_) {
        if (segment_ >= indexes_.size()) return std::nullopt;
        open_segment();
      }
      if (std::optional<uint32_t> count = next_count()) {
        // The total is kept across segments, which is what turns each segment's own offsets into
        // offsets over the merged values.
        total_ += *count;
        return total_;
      }
      open_ = false;
      ++segment_;
    }
  }

 private:
  void open_segment() {
    open_ = true;
    const ColumnIndex& index = indexes_[segment_];
    next_ = 0;
    end_ = 0;
    // Null tells next_count that each row has exactly one value. A pointer left from an earlier
    // multi-valued segment would be read for this one.
    starts_ = nullptr;
    switch (index.kind()) {
      case ColumnIndex::Kind::kEmpty:
        return;
      case ColumnIndex::Kind::kFull: {
        const auto [base, end] = order_->row_range(segment_);
        end_ = end - base;
        return;
      }
      case ColumnIndex::Kind::kOptional:
        // With one value per row the number of rows is enough, so the set itself is not walked.
        end_ = index.optional_index().num_non_null_rows();
        return;
      case ColumnIndex::Kind::kMultivalued:
        break;
    }
    const MultivaluedIndex& m = index.multivalued_index();
    starts_ = &m.start_index_column();
    v1_ = m.version() == MultivaluedIndex::Version::kV1;
    end_ = starts_->num_vals() - 1;
    prev_start_ = starts_->get_val(0);
  }

  // The next count of the segment; V1 rows without values give none.
  std::optional<uint32_t> next_count() {
    while (next_ < end_) {
      // Advancing first makes next_ the index of the row's end, which is also the start of the
      // following row.
      ++next_;
      if (starts_ == nullptr) return 1;
      const uint32_t start = prev_start_;
      prev_start_ = starts_->get_val(next_);
      // A start that goes down counts as zero values, so the subtraction cannot wrap.
      const uint32_t count = prev_start_ > start ? prev_start_ - start : 0;
      // A V1 row without values is skipped because StackedRowsIter skips it too. V2 has an entry
      // for each row of its set, so even a zero count must be returned, or all later offsets would
      // shift against their rows.
      if (count > 0 || !v1_) return count;
    }
    return std::nullopt;
  }

  Indexes indexes_;
  const StackMergeOrder* order_;
  bool started_ = false;
  size_t segment_ = 0;
  bool open_ = false;
  uint32_t next_ = 0;
  uint32_t end_ = 0;
  uint32_t prev_start_ = 0;
  bool v1_ = false;
  const ColumnValues<uint32_t>* starts_ = nullptr;
  uint32_t total_ = 0;
};

// New rows whose old row has a value.
class ShuffledIndexIter final : public ValueIterator<uint32_t> {
 public:
  ShuffledIndexIter(Indexes indexes, const ShuffleMergeOrder& order)
      : indexes_(indexes), addrs_(order.new_row_id_to_old_row_id) {}
  std::optional<uint32_t> next() override {
    while (pos_ < addrs_.size()) {
      const RowAddr a = addrs_[pos_];
      // The new row id is the position in the address list, so the rows yielded increase strictly
      // whatever order the old rows come in.
      const uint32_t row = static_cast<uint32_t>(pos_++);
      // segment_ord is used without a test here; merge_column_index has compared each one with the
      // number of indexes.
      if (indexes_[a.segment_ord].has_value(a.doc_id)) return row;
    }
    return std::nullopt;
  }

 private:
  Indexes indexes_;
  std::span<const RowAddr> addrs_;
  size_t pos_ = 0;
};

// 0, then the running total after every new row with values.
class ShuffledStartOffsetsIter final : public ValueIterator<uint32_t> {
 public:
  ShuffledStartOffsetsIter(Indexes indexes, const ShuffleMergeOrder& order)
      : indexes_(indexes), addrs_(order.new_row_id_to_old_row_id) {}
  std::optional<uint32_t> next() override {
    if (!started_) {
      started_ = true;
      return 0;
    }
    while (pos_ < addrs_.size()) {
      const RowAddr a = addrs_[pos_++];
      const uint32_t n = num_values_of_row(indexes_[a.segment_ord], a.doc_id);
      // Rows without values add no offset, matching ShuffledIndexIter, which leaves them out of
      // the set.
      if (n > 0) {
        total_ += n;
        return total_;
      }
    }
    return std::nullopt;
  }

 private:
  Indexes indexes_;
  std::span<const RowAddr> addrs_;
  size_t pos_ = 0;
  bool started_ = false;
  uint32_t total_ = 0;
};

// Keeps the iterator's arguments and builds a new one on each call, so a second pass starts from
// the beginning. Iterators made from one view copy the same shared pointer in `extra_`, and so
// report damage through one flag.
template <typename It, typename Order, typename... Extra>
class ViewIterable final : public Iterable<uint32_t> {
 public:
  ViewIterable(Indexes indexes, const Order& order, Extra... extra)
      : indexes_(indexes), order_(&order), extra_(extra...) {}
  std::unique_ptr<ValueIterator<uint32_t>> boxed_iter() const override {
    return std::apply([&](auto... e) { return std::make_unique<It>(indexes_, *order_, e...); },
                      extra_);
  }

 private:
  Indexes indexes_;
  const Order* order_;
  std::tuple<Extra...> extra_;
};

// Relies on the enum values rising from full through optional to multi-valued.
Cardinality max_card(Cardinality a, Cardinality b) { return a < b ? b : a; }

// The lowest cardinality that can hold a row with n values.
Cardinality count_cardinality(uint32_t n) {
  return n == 0 ? Cardinality::kOptional : n == 1 ? Cardinality::kFull : Cardinality::kMultivalued;
}

}  // namespace

// A stack merge takes the highest cardinality its inputs declare. A shuffle merge may drop rows,
// so it looks at the remaining ones and can end lower: a multi-valued index whose remaining rows
// have one value each counts as full.
Cardinality merged_cardinality(Indexes indexes, const MergeRowOrder& order) {
  Cardinality merged = Cardinality::kFull;
  if (order.is_stack()) {
    for (const ColumnIndex& i : indexes) merged = max_card(merged, i.cardinality());
    return merged;
  }
  const ShuffleMergeOrder& shuffled = *order.shuffled();
  const size_t n = std::min(indexes.size(), shuffled.alive_bitsets.size());
  for (size_t s = 0; s < n; ++s) {
    const ColumnIndex& index = indexes[s];
    const Cardinality own = index.cardinality();
    Cardinality result = own;
    const auto& alive = shuffled.alive_bitsets[s];
    // Without a bitset, or when the index is already full, the declared cardinality stands and no
    // row is read.
    if (alive && own != Cardinality::kFull) {
      Cardinality seen = Cardinality::kFull;
      // The scan stops as soon as the declared level is reached. For a multi-valued index with
      // remaining rows of 1, 0 and 1 values, `seen` goes from full to optional and stays there, so
      // the result is optional. With no remaining rows it stays full and does not raise the merged
      // result.
      const bool settled = any_set_row(*alive, [&](uint32_t row) {
        seen = max_card(seen, count_cardinality(num_values_of_row(index, row)));
        return seen >= own;
      });
      result = settled ? own : seen;
    }
    // Nothing ranks above multi-valued, so the other segments need no scan.
    if (result == Cardinality::kMultivalued) return result;
    merged = max_card(merged, result);
  }
  return merged;
}

IoResult<SerializableColumnIndex> merge_column_index(Indexes indexes, const MergeRowOrder& order) {
  auto mismatch = [] {
    return kovadb::unexpected(common::IoError(
        common::IoErrorKind::kInvalidInput, "merge order does not fit the merged column indexes"));
  };
  // The order is compared with the inputs before anything else, because the code below and the
  // iterators index by segment without further tests.
  if (const StackMergeOrder* stack = order.stack()) {
    if (stack->num_inputs() != indexes.size()) return mismatch();
  } else {
    const ShuffleMergeOrder& s = *order.shuffled();
    if (s.alive_bitsets.size() != indexes.size()) return mismatch();
    for (const RowAddr& a : s.new_row_id_to_old_row_id) {
      if (a.segment_ord >= indexes.size()) return mismatch();
    }
  }
  const Cardinality cardinality = merged_cardinality(indexes, order);
  const uint32_t num_rows = order.num_rows();
  if (cardinality == Cardinality::kFull) return SerializableColumnIndex::full();
  if (const StackMergeOrder* stack = order.stack()) {
    using Rows = ViewIterable<StackedRowsIter, StackMergeOrder, bool, std::shared_ptr<bool>>;
    // Shared by the row view, which sets the flag during serialization, and the returned index,
    // through which the writer reads it afterwards.
    auto damaged = std::make_shared<bool>(false);
    SerializableColumnIndex merged;
    if (cardinality == Cardinality::kOptional) {
      merged = SerializableColumnIndex::optional(
          std::make_unique<Rows>(indexes, *stack, false, damaged), num_rows);
    } else {
      SerializableMultivalueIndex m;
      m.doc_ids_with_values = {std::make_unique<Rows>(indexes, *stack, true, damaged), num_rows};
      m.start_offsets =
          std::make_unique<ViewIterable<StackedStartOffsetsIter, StackMergeOrder>>(indexes, *stack);
      merged = SerializableColumnIndex::multivalued(std::move(m));
    }
    // Set last, because optional() and multivalued() return an index with a null flag that the
    // assignments above would put back.
    merged.source_damaged = std::move(damaged);
    return merged;
  }
  // No damage flag is needed here: the new rows are list positions and cannot go backwards, so
  // source_damaged stays null and the writer skips that test.
  const ShuffleMergeOrder& shuffled = *order.shuffled();
  using Rows = ViewIterable<ShuffledIndexIter, ShuffleMergeOrder>;
  if (cardinality == Cardinality::kOptional) {
    return SerializableColumnIndex::optional(std::make_unique<Rows>(indexes, shuffled), num_rows);
  }
  SerializableMultivalueIndex m;
  m.doc_ids_with_values = {std::make_unique<Rows>(indexes, shuffled), num_rows};
  m.start_offsets = std::make_unique<ViewIterable<ShuffledStartOffsetsIter, ShuffleMergeOrder>>(
      indexes, shuffled);
  return SerializableColumnIndex::multivalued(std::move(m));
}

}  // namespace brennox::columnar
