/*
 * Merges the columns of several readers into one columnar store, one group of equal name and type
 * category at a time. merge_column_stores checks the row order, groups the column handles, then
 * for each group opens the columns, drops those with no value in a kept row, settles on one type,
 * converts to it and lets merge_column write the result. Lists of columns, indexes and values are
 * addressed by input position throughout, so an input without the column keeps an empty slot. IP
 * addresses are merged through their compact codes where the inputs allow it, and otherwise by
 * value.
 */
#include "text_engine/columnar/columnar/merge.h"

#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "text_engine/columnar/column_index/merge_column_index.h"
#include "text_engine/columnar/column_values/compact_space.h"
#include "text_engine/columnar/column_values/u64_based.h"
#include "text_engine/columnar/columnar/merge_dict_column.h"
#include "text_engine/columnar/columnar/merged_column_values.h"
#include "text_engine/columnar/columnar/writer.h"

namespace brennox::columnar {

StackMergeOrder StackMergeOrder::stack(std::span<const ColumnarReader* const> readers) {
  std::vector<uint32_t> rows;
  for (const ColumnarReader* r : readers) rows.push_back(r->num_rows());
  return from_num_rows(rows);
}

// Keeps running totals, so entry i is the merged row just past input i: counts 3, 0 and 5 give 3,
// 3 and 8. An input without rows repeats the total before it and so keeps its place.
StackMergeOrder StackMergeOrder::from_num_rows(std::span<const uint32_t> num_rows_per_input) {
  StackMergeOrder o;
  uint32_t sum = 0;
  for (uint32_t n : num_rows_per_input) {
    sum += n;  // wraps at 32 bits; merges stay below 2^31 rows
    o.cumulated_.push_back(sum);
  }
  return o;
}

common::IoResult<void> check_merge_row_order(const MergeRowOrder& order,
                                             std::span<const uint32_t> num_rows_per_input) {
  auto bad = [](std::string message) {
    return kovadb::unexpected(common::IoError(common::IoErrorKind::kInvalidInput, message));
  };
  const size_t n = num_rows_per_input.size();
  if (const StackMergeOrder* stack = order.stack()) {
    // Inputs are matched to the order by position alone, so a differing count would shift rows to
    // the wrong input.
    if (stack->num_inputs() != n) {
      return bad(
          fmt::format("stacked merge order of {} inputs for {} inputs", stack->num_inputs(), n));
    }
    return {};
  }
  const ShuffleMergeOrder& s = *order.shuffled();
  if (s.alive_bitsets.size() != n) {
    return bad(
        fmt::format("merge order has {} alive-bit lists for {} inputs", s.alive_bitsets.size(), n));
  }
  for (const RowAddr& a : s.new_row_id_to_old_row_id) {
    // The ordinal is tested first because it then indexes the row counts. With counts 3 and 5, row
    // 4 of input 1 passes and row 5 is refused.
    if (a.segment_ord >= n || a.doc_id >= num_rows_per_input[a.segment_ord]) {
      return bad(fmt::format("merge order names row {} of input {}, which does not exist", a.doc_id,
                             a.segment_ord));
    }
  }
  return {};
}

MergeRowOrder build_merge_row_order(std::span<const ColumnarReader* const> readers,
                                    MergeDocMapping mapping) {
  // Without deletes the merged rows are the inputs laid end to end, so the row counts are enough
  // and the mapping's lists are not used.
  if (!mapping.has_deletes) return MergeRowOrder{StackMergeOrder::stack(readers)};
  return MergeRowOrder{
      ShuffleMergeOrder{std::move(mapping.new_to_old), std::move(mapping.alive_bitsets)}};
}

namespace merge {

namespace {

uint32_t num_vals_of(const DynamicColumn& column) {
  return std::visit(
      [](const auto& c) -> uint32_t {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, BytesColumn>) {
          // A dictionary column is counted by its ordinals, one for each stored value, not by its
          // distinct terms.
          return c.ords().num_vals();
        } else if constexpr (std::is_same_v<C, StrColumn>) {
          return c.column.ords().num_vals();
        } else {
          return c.num_vals();
        }
      },
      column.variant());
}

// The result points into `column`, which must outlive it; null means the column has no dictionary.
const BytesColumn* bytes_column_of(const DynamicColumn& column) {
  if (const auto* b = column.get_if<BytesColumn>()) return b;
  if (const auto* s = column.get_if<StrColumn>()) return &s->column;
  return nullptr;
}

// The values of a u64-mappable column as their u64 codes.
template <typename T>
ValuesPtr<uint64_t> to_internal(const Column<T>& c) {
  if constexpr (std::is_same_v<T, uint64_t>) {
    // A u64 is its own code, so the values are shared without a view around them.
    return c.values_ptr();
  } else {
    using View = MonotonicMappingColumn<ValuesPtr<T>, StrictlyMonotonicMappingToInternal<T>, T>;
    return std::make_shared<const View>(c.values_ptr());
  }
}

ValuesPtr<uint64_t> u64_view(const DynamicColumn& column) {
  return std::visit(
      [](const auto& c) -> ValuesPtr<uint64_t> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Column<bool>> || std::is_same_v<C, Column<int64_t>> ||
                      std::is_same_v<C, Column<uint64_t>> || std::is_same_v<C, Column<double>> ||
                      std::is_same_v<C, Column<DateTime>>) {
          return to_internal(c);
        } else {
          // IpAddr, Bytes and Str have no u64 codes here; merge_values_column treats the null as
          // an input without the column.
          return nullptr;
        }
      },
      column.variant());
}

ValuesPtr<u128> ip_view(const DynamicColumn& column) {
  const auto* c = column.get_if<Column<Ipv6Addr>>();
  if (c == nullptr) return nullptr;
  using View = MonotonicMappingColumn<ValuesPtr<Ipv6Addr>,
                                      StrictlyMonotonicMappingToInternal<Ipv6Addr>, Ipv6Addr>;
  // write_ip_values_by_code recognises this exact view type by dynamic_cast. If the type changes
  // here and not there, the cast fails and IP merges take the slower path by value.
  return std::make_shared<const View>(c->values_ptr());
}

// [merged column index][values written by write_values][u32 index length].
template <typename T, typename W>
common::IoResult<void> merge_values_column(std::span<const uint32_t> num_rows_per_input,
                                           std::span<const std::optional<DynamicColumn>> columns,
                                           const MergeRowOrder& order, common::ByteSink& sink,
                                           ValuesPtr<T> (*view)(const DynamicColumn&),
                                           W&& write_values) {
  std::vector<ColumnIndex> indexes;
  std::vector<ValuesPtr<T>> values;
  for (size_t i = 0; i < columns.size(); ++i) {
    ValuesPtr<T> v = columns[i] ? view(*columns[i]) : nullptr;
    // An input with no usable column still has rows in the merged order, so it gets an empty index
    // of its own row count. Skipping it would shift the inputs after it.
    indexes.push_back(v ? columns[i]->column_index() : ColumnIndex::empty(num_rows_per_input[i]));
    values.push_back(std::move(v));
  }
  KOVA_ASSIGN_OR_RETURN(SerializableColumnIndex index, merge_column_index(indexes, order));
  // The index goes out before the values, and its length is known only once it is written, hence
  // the length at the end.
  KOVA_ASSIGN_OR_RETURN(uint32_t index_len, serialize_column_index(std::move(index), sink));
  // The values are read with the same indexes and order that built the merged index, which keeps
  // the two in step row by row.
  KOVA_TRY(write_values(MergedColumnValues<T>(indexes, values, order)));
  return write_u32_le(sink, index_len);
}

common::IoResult<bool> write_ip_values_by_code(std::span<const ColumnIndex> indexes,
                                               std::span<const ValuesPtr<u128>> values,
                                               const MergeRowOrder& order, common::ByteSink& sink);

common::IoResult<void> write_ip_values(const MergedColumnValues<u128>& values,
                                       const MergeRowOrder& order, common::ByteSink& sink) {
  // The fallback below writes to the same sink, so a false result must mean that nothing has been
  // written yet.
  KOVA_ASSIGN_OR_RETURN(bool written,
                        write_ip_values_by_code(values.indexes(), values.values(), order, sink));
  if (written) return {};
  return serialize_u128_based_column_values(values, sink);
}

// IP addresses merged in the inputs' code spaces: a first pass marks the codes the merged rows
// read, their values form the merged space, and the second pass maps every old code through
// a per-input table, so no value is decoded or searched per row.
using IpView = MonotonicMappingColumn<CompactSpaceDecompressor, InternalToValue<Ipv6Addr>, u128>;

// Used as the code mapping of the first pass, for its side effects: it passes the code on
// unchanged while recording that it was seen. `count` grows with each value read, so three rows
// with one address add 3 to it but mark a single code.
struct MarkCode {
  std::vector<std::vector<bool>>* used;
  uint32_t* count;
  uint64_t operator()(size_t s, uint64_t code) const {
    (*used)[s][code] = true;  // stored codes lie in 1..amplitude (checked at open)
    ++*count;
    return code;
  }
};

// Turns an input's old code into the merged one, with `s` choosing the input's table. Codes that
// the first pass did not mark map to 0, so it must run over the same rows as that pass.
struct RemapCode {
  const std::vector<std::vector<uint32_t>>* table;
  uint64_t operator()(size_t s, uint64_t code) const { return (*table)[s][code]; }
};

// The merged codes as a sequence that can be read more than once, since each boxed_iter starts a
// new pass. It holds only spans and pointers, so the indexes, codes, order and table must outlive
// it.
class RemappedCodes final : public Iterable<uint64_t> {
 public:
  RemappedCodes(std::span<const ColumnIndex> indexes, std::span<const ValuesPtr<uint64_t>> codes,
                const MergeRowOrder& order, const std::vector<std::vector<uint32_t>>& table)
      : indexes_(indexes), codes_(codes), order_(&order), table_(&table) {}
  std::unique_ptr<ValueIterator<uint64_t>> boxed_iter() const override {
    return std::make_unique<MergedValuesIter<uint64_t, RemapCode>>(indexes_, codes_, *order_,
                                                                   RemapCode{table_});
  }

 private:
  std::span<const ColumnIndex> indexes_;
  std::span<const ValuesPtr<uint64_t>> codes_;
  const MergeRowOrder* order_;
  const std::vector<std::vector<uint32_t>>* table_;
};

// Writes the values blob through the inputs' codes; false (nothing written) when an input's
// values are not a compact space of a size near its value count.
common::IoResult<bool> write_ip_values_by_code(std::span<const ColumnIndex> indexes,
                                               std::span<const ValuesPtr<u128>> values,
                                               const MergeRowOrder& order, common::ByteSink& sink) {
  std::vector<const CompactSpaceDecompressor*> inputs;
  std::vector<ValuesPtr<uint64_t>> codes;
  std::vector<std::vector<bool>> used;
  for (const ValuesPtr<u128>& v : values) {
    const CompactSpaceDecompressor* d = nullptr;
    if (v) {
      // Peels off two layers: the view made by ip_view from addresses to u128, then the one over
      // the compact space. Values of another make have no codes to reuse, and one such input sends
      // the whole column to the fallback.
      const auto* mapped = dynamic_cast<const MonotonicMappingColumn<
          ValuesPtr<Ipv6Addr>, StrictlyMonotonicMappingToInternal<Ipv6Addr>, Ipv6Addr>*>(v.get());
      const auto* view = mapped ? dynamic_cast<const IpView*>(&mapped->inner()) : nullptr;
      if (view == nullptr) return false;
      d = &view->inner();
      // The mark and remap tables take one entry per code, so their size is bounded by the value
      // count. An input with 100 values may have an amplitude of up to 1224; a sparser space is
      // merged by value.
      if (d->space().amplitude() > 2 * uint64_t{d->num_vals()} + 1024) return false;
    }
    inputs.push_back(d);
    codes.push_back(d ? std::make_shared<const CompactSpaceU64Accessor>(*d) : nullptr);
    // Codes start at 1, so amplitude + 1 entries let a code serve directly as the position; entry
    // 0 stays unset.
    used.emplace_back(d ? size_t{d->space().amplitude()} + 1 : 0, false);
  }
  uint32_t count = 0;
  {
    MergedValuesIter<uint64_t, MarkCode> it(indexes, codes, order, MarkCode{&used, &count});
    uint64_t chunk[256];
    // The codes in `chunk` are thrown away; draining the iterator is what fills `used` and
    // `count`, and both must be complete before the space is built.
    while (it.next_batch(chunk) != 0) {
    }
  }
  std::vector<u128> distinct;
  for (size_t s = 0; s < inputs.size(); ++s) {
    for (uint32_t c = 1; c < used[s].size(); ++c) {
      // Only marked codes are decoded, so addresses found solely in deleted rows do not enter the
      // merged space.
      if (used[s][c]) distinct.push_back(inputs[s]->space().code_to_value(c));
    }
  }
  // Each input lists its own values, and two inputs may hold the same address. Sorting first
  // brings equal ones together for std::unique, and also puts the minimum and maximum at the ends.
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // With no values at all, front() and back() would be undefined, so both bounds are set to 0.
  const u128 min = distinct.empty() ? 0 : distinct.front();
  const u128 max = distinct.empty() ? 0 : distinct.back();
  // `count` is the number of merged values with repeats, not the size of `distinct`: five rows
  // sharing two addresses pass 5 and two values.
  KOVA_ASSIGN_OR_RETURN(CompactSpace space, get_compact_space(distinct, count, kCostPerBlankBits));
  std::vector<std::vector<uint32_t>> table(inputs.size());
  for (size_t s = 0; s < inputs.size(); ++s) {
    table[s].assign(used[s].size(), 0);
    for (uint32_t c = 1; c < used[s].size(); ++c) {
      // Goes from old code to address to new code, once for each marked code. If code 3 of input 0
      // and code 7 of input 1 are the same address, both entries receive the same merged code.
      if (used[s][c])
        table[s][c] = space.value_to_code(inputs[s]->space().code_to_value(c)).value_or(0);
    }
  }
  KOVA_TRY(serialize_compact_codes(space, min, max, count,
                                   RemappedCodes(indexes, codes, order, table), sink));
  return true;
}

}  // namespace

// Writes one merged column to `column_sink`. The columns must already have the merged type, as
// coerce_to_merged_type leaves them; a slot is empty where an input lacks the column. The
// u64-coded types share one path, IP addresses have their own, and Bytes and Str leave the switch
// for the dictionary merge.
common::IoResult<void> merge_column(ColumnType merged_type,
                                    std::span<const uint32_t> num_rows_per_input,
                                    std::vector<std::optional<DynamicColumn>> columns,
                                    const MergeRowOrder& order, common::ByteSink& column_sink) {
  if (columns.size() != num_rows_per_input.size()) {
    return kovadb::unexpected(common::IoError(
        common::IoErrorKind::kInvalidInput,
        fmt::format("{} columns for {} inputs", columns.size(), num_rows_per_input.size())));
  }
  // merge_column can be called without merge_column_stores, so the order is checked here as well
  // before rows are looked up through it.
  KOVA_TRY(check_merge_row_order(order, num_rows_per_input));
  switch (merged_type) {
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64:
    case ColumnType::kBool:
    case ColumnType::kDateTime:
      return merge_values_column<uint64_t>(num_rows_per_input, columns, order, column_sink,
                                           &u64_view, [&](const Iterable<uint64_t>& values) {
                                             return serialize_u64_based_column_values(
                                                 values, kDefaultCodecs, column_sink);
                                           });
    case ColumnType::kIpAddr:
      return merge_values_column<u128>(num_rows_per_input, columns, order, column_sink, &ip_view,
                                       [&](const MergedColumnValues<u128>& values) {
                                         return write_ip_values(values, order, column_sink);
                                       });
    case ColumnType::kBytes:
    case ColumnType::kStr:
      break;
  }
  std::vector<ColumnIndex> indexes;
  std::vector<const BytesColumn*> bytes_columns;
  for (size_t i = 0; i < columns.size(); ++i) {
    const BytesColumn* c = columns[i] ? bytes_column_of(*columns[i]) : nullptr;
    // As with plain values, an input without the column adds an index of empty rows, and its null
    // pointer holds the same position in `bytes_columns`.
    indexes.push_back(c ? c->ords().index() : ColumnIndex::empty(num_rows_per_input[i]));
    bytes_columns.push_back(c);
  }
  KOVA_ASSIGN_OR_RETURN(SerializableColumnIndex index, merge_column_index(indexes, order));
  return merge_dict_column(std::move(index), bytes_columns, order, column_sink);
}

// Chooses the first of I64, U64 and F64 that suits all the present columns. A column that is
// neither I64 nor U64 rules out both integer types, and with no columns the answer is I64. For
// example, an I64 column with minimum -1 beside a U64 column reaching 2^63 gives F64, while a
// minimum of 0 there gives U64.
NumericalType merged_numerical_type(std::span<const std::optional<DynamicColumn>> columns) {
  bool fits_i64 = true;
  bool fits_u64 = true;
  for (const auto& c : columns) {
    if (!c) continue;
    if (const auto* i = c->get_if<Column<int64_t>>()) {
      if (i->min_value() < 0 || i->max_value() < 0) fits_u64 = false;
    } else if (const auto* u = c->get_if<Column<uint64_t>>()) {
      // 2^63 - 1 itself already leaves the I64 range of this rule.
      if (std::max(u->min_value(), u->max_value()) >=
          uint64_t{std::numeric_limits<int64_t>::max()}) {
        fits_i64 = false;
      }
    } else {
      fits_i64 = fits_u64 = false;
    }
  }
  if (fits_i64) return NumericalType::kI64;
  if (fits_u64) return NumericalType::kU64;
  return NumericalType::kF64;
}

// Tells whether `column` gives the merge at least one value. Columns that do not are left out
// before the type is chosen, so they neither influence it nor cause a conversion error.
bool column_survives_merge(const DynamicColumn& column, size_t input, const MergeRowOrder& order) {
  if (num_vals_of(column) == 0) return false;
  const ShuffleMergeOrder* shuffled = order.shuffled();
  // A stacked order, or an input without an alive list, drops no rows here, so the values already
  // counted are enough.
  if (shuffled == nullptr || input >= shuffled->alive_bitsets.size() ||
      !shuffled->alive_bitsets[input]) {
    return true;
  }
  const common::ReadOnlyBitSet& alive = *shuffled->alive_bitsets[input];
  const ColumnIndex& index = column.column_index();
  switch (index.kind()) {
    case ColumnIndex::Kind::kEmpty:
      return false;
    case ColumnIndex::Kind::kFull:
      // In a full index each row has a value, so one row left alive decides it.
      return alive.num_set_bits() > 0;
    case ColumnIndex::Kind::kOptional: {
      const OptionalIndex& rows = index.optional_index();
      OptionalIndexSelectCursor cursor = rows.select_cursor();
      for (uint32_t rank = 0; rank < rows.num_non_null_rows(); ++rank) {
        // Only rows that hold a value are looked up, and the first alive one ends the search.
        if (alive.contains(cursor.select(rank))) return true;
      }
      return false;
    }
    case ColumnIndex::Kind::kMultivalued:
      break;
  }
  // In a multivalued index a row may hold no values, so an alive row counts only when its value
  // count is above 0.
  return any_set_row(alive, [&](uint32_t row) { return num_values_of_row(index, row) > 0; });
}

common::IoResult<DynamicColumn> coerce_to_merged_type(DynamicColumn column,
                                                      ColumnType merged_type) {
  switch (merged_type) {
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64: {
      // The cast through uint8_t needs the three numerical types to have equal numbers in
      // ColumnType and NumericalType; renumbering one enum alone would pick a wrong target.
      std::optional<DynamicColumn> c = DynamicColumn::coerce_to_numerical_type(
          std::move(column), static_cast<NumericalType>(static_cast<uint8_t>(merged_type)));
      // Reached, for example, when a required type of U64 meets an I64 column with a negative
      // minimum.
      if (!c) return kovadb::unexpected(common::IoError(common::IoErrorKind::kInvalidInput, ""));
      return std::move(*c);
    }
    default:
      break;
  }
  // Outside the numerical types nothing is converted: a Str column does not become Bytes, even
  // though both are dictionary columns.
  if (column.column_type() != merged_type) {
    return kovadb::unexpected(
        common::IoError(common::IoErrorKind::kInvalidInput,
                        fmt::format("Cannot coerce column of type `{}` to `{}`",
                                    debug_name(column.column_type()), debug_name(merged_type))));
  }
  return column;
}

}  // namespace merge

namespace {

// Orders the groups by name and then by category. The map is walked in this order when columns are
// written, so it is also their order in the output.
struct GroupKey {
  std::string name;
  ColumnTypeCategory category;
  bool operator<(const GroupKey& o) const {
    // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
    if (int c = name.compare(o.name); c != 0) return c < 0;
    return category < o.category;
  }
};

// `columns` has one slot per reader, in reader order; `required_type`, when set, overrides the
// type that the columns themselves would give.
struct GroupedColumns {
  std::vector<std::optional<DynamicColumnHandle>> columns;
  std::optional<ColumnType> required_type;
};

}  // namespace

common::IoResult<void> merge_column_stores(
    std::span<const ColumnarReader* const> readers,
    std::span<const std::pair<std::string, ColumnType>> required_columns, MergeRowOrder order,
    common::ByteSink& sink) {
  ColumnarSerializer serializer(sink);
  std::vector<uint32_t> num_rows_per_input;
  for (const ColumnarReader* r : readers) num_rows_per_input.push_back(r->num_rows());
  KOVA_TRY(check_merge_row_order(order, num_rows_per_input));

  std::map<GroupKey, GroupedColumns> groups;
  auto group_of = [&](const std::string& name, ColumnType type) -> GroupedColumns& {
    GroupedColumns& g = groups[GroupKey{name, category_of(type)}];
    // Gives a new group its empty slots, so that columns[i] is valid for each reader; for a group
    // already sized it changes nothing.
    g.columns.resize(readers.size());
    return g;
  };
  for (const auto& [name, type] : required_columns) {
    // A name with 0x00 would break the key order of the directory; the segment writer leaves
    // such columns out, and so does the merge.
    if (name.find('\0') != std::string::npos) continue;
    // This creates the group even when no reader has the column, and so a required column is
    // written with empty rows.
    GroupedColumns& g = group_of(name, type);
    // Naming the same column twice with one type is harmless; two types of one category, such as
    // I64 and F64 if both are numerical, would need two types for one group.
    if (!g.required_type) {
      g.required_type = type;
    } else if (*g.required_type != type) {
      return kovadb::unexpected(common::IoError(
          common::IoErrorKind::kInvalidInput,
          "Required column conflicts with another required column of the same type category."));
    }
  }
  for (size_t i = 0; i < readers.size(); ++i) {
    KOVA_ASSIGN_OR_RETURN(auto columns, readers[i]->iter_columns());
    for (auto& [name, handle] : columns) {
      // Only handles are collected here; a column is opened when its group's turn comes, and the
      // opened columns are released before the next group.
      group_of(name, handle.column_type()).columns[i] = std::move(handle);
    }
  }
  for (auto& [key, group] : groups) {
    std::vector<std::optional<DynamicColumn>> columns(readers.size());
    std::set<ColumnType> types;
    for (size_t i = 0; i < group.columns.size(); ++i) {
      if (!group.columns[i]) continue;
      KOVA_ASSIGN_OR_RETURN(DynamicColumn c, group.columns[i]->open());
      // The test precedes types.insert on purpose: if the only F64 column has lost all its valued
      // rows to deletes, the remaining I64 columns stay I64.
      if (!merge::column_survives_merge(c, i, order)) continue;
      types.insert(c.column_type());
      columns[i] = std::move(c);
    }
    ColumnType merged_type;
    if (group.required_type) {
      // Holds even when no column survived. Columns that cannot be converted to the required type
      // make the whole merge fail.
      merged_type = *group.required_type;
    } else if (types.empty()) {
      // No kept row has a value and nobody requires the column, so it disappears from the output.
      continue;
    } else if (types.size() == 1) {
      merged_type = *types.begin();
    } else {
      // Several types in one group are settled by the numerical rule, and the cast back again
      // relies on the shared enum numbers.
      merged_type =
          static_cast<ColumnType>(static_cast<uint8_t>(merge::merged_numerical_type(columns)));
    }
    for (auto& c : columns) {
      if (!c) continue;
      KOVA_ASSIGN_OR_RETURN(DynamicColumn coerced,
                            merge::coerce_to_merged_type(std::move(*c), merged_type));
      // Puts the converted column back in its slot, since the merge finds a column's rows by that
      // position.
      c = std::move(coerced);
    }
    // The column's bytes go through this serializer, which has to be finalized before the next
    // column starts on the same sink.
    ColumnSerializer column = serializer.start_column(key.name, merged_type);
    KOVA_TRY(
        merge::merge_column(merged_type, num_rows_per_input, std::move(columns), order, column));
    KOVA_TRY(column.finalize());
  }
  // Closes the store with the merged row count, taken from the order because deletes can make it
  // smaller than the sum of the inputs.
  return serializer.finish(order.num_rows());
}

}  // namespace brennox::columnar
