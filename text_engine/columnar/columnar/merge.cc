#include "text_engine/columnar/columnar/merge.h"

#include <map>

#include "text_engine/columnar/columnar/writer.h"

namespace brennox::columnar {

StackMergeOrder StackMergeOrder::stack(std::span<const ColumnarReader* const> readers) {
  StackMergeOrder o;
  uint32_t sum = 0;
  for (const ColumnarReader* r : readers) {
    sum += r->num_rows();  // wraps at 32 bits; merges stay below 2^31 rows
    o.cumulated_.push_back(sum);
  }
  return o;
}

MergeRowOrder build_merge_row_order(std::span<const ColumnarReader* const> readers,
                                    MergeDocMapping mapping) {
  if (!mapping.has_deletes) return MergeRowOrder{StackMergeOrder::stack(readers)};
  return MergeRowOrder{ShuffleMergeOrder{std::move(mapping.new_to_old),
                                         std::move(mapping.alive_bitsets)}};
}

namespace merge {
common::IoResult<void> merge_column(ColumnType merged_type, std::span<const uint32_t>,
                                    std::vector<std::optional<DynamicColumnHandle>>,
                                    const MergeRowOrder&, common::ByteSink&) {
  return kovadb::unexpected(unsupported_column_type(merged_type));
}
}  // namespace merge

namespace {

struct GroupKey {
  std::string name;
  ColumnTypeCategory category;
  bool operator<(const GroupKey& o) const {
    // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
    if (int c = name.compare(o.name); c != 0) return c < 0;
    return category < o.category;
  }
};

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

  std::map<GroupKey, GroupedColumns> groups;
  auto group_of = [&](const std::string& name, ColumnType type) -> GroupedColumns& {
    GroupedColumns& g = groups[GroupKey{name, category_of(type)}];
    g.columns.resize(readers.size());
    return g;
  };
  for (const auto& [name, type] : required_columns) {
    // A name with 0x00 would break the key order of the directory; such a column cannot exist
    // in any input either, so it is left out.
    if (name.find('\0') != std::string::npos) continue;
    GroupedColumns& g = group_of(name, type);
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
      group_of(name, handle.column_type()).columns[i] = std::move(handle);
    }
  }
  for (auto& [key, group] : groups) {
    bool any = group.required_type.has_value();
    std::optional<ColumnType> merged_type = group.required_type;
    for (const auto& h : group.columns) {
      if (!h) continue;
      any = true;
      if (!merged_type) merged_type = h->column_type();
    }
    if (!any) continue;
    ColumnSerializer column = serializer.start_column(key.name, *merged_type);
    KOVA_TRY(merge::merge_column(*merged_type, num_rows_per_input, std::move(group.columns), order,
                                 column));
    KOVA_TRY(column.finalize());
  }
  return serializer.finish(order.num_rows());
}

}  // namespace brennox::columnar
