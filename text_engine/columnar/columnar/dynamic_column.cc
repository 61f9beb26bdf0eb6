/*
 * Tells the type and row index of an opened column whatever variant it holds, and converts
 * numerical columns between I64, U64 and F64. A conversion here rewrites no stored values: it
 * wraps them in a mapping view and passes the row index on. The integer conversions first check
 * the column's minimum or maximum, because their mappings keep the order only for values that fit
 * both types.
 */
#include "text_engine/columnar/columnar/dynamic_column.h"

namespace brennox::columnar {

namespace {

// The column's values seen through mapping M; the index is shared.
template <typename M>
Column<typename M::Output> map_column(const Column<typename M::Input>& c) {
  using In = typename M::Input;
  using View = MonotonicMappingColumn<std::shared_ptr<const ColumnValues<In>>, M, In>;
  return Column<typename M::Output>(c.index(), std::make_shared<const View>(c.values_ptr()));
}

}  // namespace

ColumnType DynamicColumn::column_type() const {
  // Indexed by the variant's position, so the entries must keep the order of
  // DynamicColumn::Variant: index 1, Column<int64_t>, gives kI64.
  static constexpr ColumnType kTypes[] = {
      ColumnType::kBool,   ColumnType::kI64,      ColumnType::kU64,   ColumnType::kF64,
      ColumnType::kIpAddr, ColumnType::kDateTime, ColumnType::kBytes, ColumnType::kStr};
  return kTypes[v_.index()];
}

const ColumnIndex& DynamicColumn::column_index() const {
  return std::visit(
      [](const auto& c) -> const ColumnIndex& {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, BytesColumn>) {
          return c.ords().index();
        } else if constexpr (std::is_same_v<C, StrColumn>) {
          return c.column.ords().index();
        } else {
          return c.index();
        }
      },
      v_);
}

std::optional<DynamicColumn> DynamicColumn::coerce_to_numerical_type(DynamicColumn column,
                                                                     NumericalType target) {
  if (const auto* i = column.get_if<Column<int64_t>>()) {
    switch (target) {
      case NumericalType::kI64:
        return column;
      case NumericalType::kU64:
        // As a u64, -1 would become 2^64 - 1 and sort above the positive values, so a negative
        // minimum refuses the whole column.
        if (i->min_value() < 0) return std::nullopt;
        return DynamicColumn(map_column<MapI64ToU64>(*i));
      case NumericalType::kF64:
        return DynamicColumn(map_column<MapI64ToF64>(*i));
    }
  }
  if (const auto* u = column.get_if<Column<uint64_t>>()) {
    switch (target) {
      case NumericalType::kI64:
        // A maximum of 2^63 - 1 still passes; 2^63 would turn negative and is refused.
        if (u->max_value() > uint64_t{std::numeric_limits<int64_t>::max()}) return std::nullopt;
        return DynamicColumn(map_column<MapU64ToI64>(*u));
      case NumericalType::kU64:
        return column;
      case NumericalType::kF64:
        return DynamicColumn(map_column<MapU64ToF64>(*u));
    }
  }
  if (column.get_if<Column<double>>() && target == NumericalType::kF64) return column;
  return std::nullopt;
}

}  // namespace brennox::columnar
