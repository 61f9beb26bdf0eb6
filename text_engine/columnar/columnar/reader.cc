/*
 * Opens a column-store file from its end: the fixed-size footer gives the length of the directory
 * before it, and what remains in front is the column data. The directory maps each key, made of a
 * column name, a separator byte and a type code, to a byte range in that data. Lookups walk the
 * directory and turn its entries into handles, checking the type code and the range on the way. A
 * handle reads its blob when one of its open methods is called, and its type then picks the
 * decoder.
 */
#include "text_engine/columnar/columnar/reader.h"

#include <cstring>

#include <fmt/format.h>

#include "text_engine/columnar/columnar/writer.h"

namespace brennox::columnar {

namespace {

common::IoResult<void> fail(std::string message) {
  return kovadb::unexpected(common::invalid_data(std::move(message)));
}

}  // namespace

common::IoResult<DynamicColumn> DynamicColumnHandle::open() const {
  KOVA_ASSIGN_OR_RETURN(common::SharedBytes bytes, file_slice_.read_bytes());
  // The openers return differently typed columns, so this generic lambda brings them to one result
  // type and passes an error on unchanged.
  auto wrap = [](auto column) -> common::IoResult<DynamicColumn> {
    if (!column) return kovadb::unexpected(std::move(column.error()));
    return DynamicColumn(std::move(*column));
  };
  switch (type_) {
    case ColumnType::kI64:
      return wrap(open_column_u64<int64_t>(bytes, format_version_));
    case ColumnType::kU64:
      return wrap(open_column_u64<uint64_t>(bytes, format_version_));
    case ColumnType::kF64:
      return wrap(open_column_u64<double>(bytes, format_version_));
    case ColumnType::kBool:
      return wrap(open_column_u64<bool>(bytes, format_version_));
    case ColumnType::kDateTime:
      return wrap(open_column_u64<common::DateTime>(bytes, format_version_));
    case ColumnType::kIpAddr:
      return wrap(open_column_ip_addr(bytes, format_version_));
    case ColumnType::kBytes:
      return wrap(open_column_bytes(bytes, format_version_));
    // Str shares the Bytes decoder but must end up as a StrColumn, so it leaves the switch and is
    // wrapped below.
    case ColumnType::kStr:
      break;
  }
  KOVA_ASSIGN_OR_RETURN(BytesColumn column, open_column_bytes(bytes, format_version_));
  return DynamicColumn(StrColumn{std::move(column)});
}

common::IoResult<std::optional<Column<uint64_t>>> DynamicColumnHandle::open_u64_lenient() const {
  KOVA_ASSIGN_OR_RETURN(common::SharedBytes bytes, file_slice_.read_bytes());
  auto wrap = [](auto column) -> common::IoResult<std::optional<Column<uint64_t>>> {
    if (!column) return kovadb::unexpected(std::move(column.error()));
    return std::optional<Column<uint64_t>>(std::move(*column));
  };
  switch (type_) {
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64:
    case ColumnType::kBool:
    case ColumnType::kDateTime:
      // The element type is uint64_t whatever the column's type is, so the codes are not turned
      // back into typed values.
      return wrap(open_column_u64<uint64_t>(bytes, format_version_));
    case ColumnType::kIpAddr:
      return wrap(open_column_ip_addr_as_u64(bytes, format_version_));
    case ColumnType::kBytes:
    case ColumnType::kStr:
      break;
  }
  KOVA_ASSIGN_OR_RETURN(BytesColumn c, open_column_bytes(bytes, format_version_));
  // Only the ordinals are kept; the column is moved from and must not be used afterwards.
  return std::optional<Column<uint64_t>>(std::move(c).into_ords());
}

common::IoResult<ColumnarReader> ColumnarReader::open(const common::FileSlice& file) {
  // Must come before the split, which needs a whole footer to cut off.
  if (file.len() < kFooterLen) {
    return kovadb::unexpected(common::invalid_data(
        fmt::format("column-store file of {} bytes is shorter than its footer", file.len())));
  }
  auto [rest, footer_slice] = file.split_from_end(kFooterLen);
  KOVA_ASSIGN_OR_RETURN(common::SharedBytes footer, footer_slice.read_bytes());
  uint64_t dir_len;
  uint32_t num_rows, version;
  // Footer layout: directory length in bytes 0 to 7, row count in 8 to 11, version in 12 to 15,
  // magic in 16 to 19. Copying with memcpy needs no alignment of the buffer and takes the numbers
  // in the host's byte order.
  std::memcpy(&dir_len, footer.data(), 8);
  std::memcpy(&num_rows, footer.data() + 8, 4);
  std::memcpy(&version, footer.data() + 12, 4);
  if (std::memcmp(footer.data() + 16, kMagic, 4) != 0 || (version != 1 && version != 2)) {
    return kovadb::unexpected(common::invalid_data("Invalid data"));
  }
  // The length comes from the file, so it is checked before it is used to split. In a 120-byte
  // file with a 20-byte footer, a directory length of 30 puts column data in bytes 0 to 69 and the
  // directory in 70 to 99; a length of 101 is refused.
  if (dir_len > rest.len()) {
    return kovadb::unexpected(common::invalid_data(
        fmt::format("column directory of {} bytes is longer than the {} bytes before the footer",
                    dir_len, rest.len())));
  }
  auto [column_data, dir_slice] = rest.split_from_end(dir_len);
  KOVA_ASSIGN_OR_RETURN(sstable::RangeDictionary directory,
                        sstable::RangeDictionary::open(dir_slice));
  return ColumnarReader(std::move(directory), std::move(column_data), num_rows, version);
}

common::IoResult<DynamicColumnHandle> ColumnarReader::handle_for(common::Bytes key,
                                                                 common::ByteRange range) const {
  // The type code is the key's last byte, so callers must rule out an empty key first.
  std::optional<ColumnType> type = column_type_from_code(key.back());
  if (!type) {
    return kovadb::unexpected(
        common::invalid_data(fmt::format("Unknown column code `{}`", key.back())));
  }
  // The end is exclusive: with 70 bytes of column data, 70..70 passes as an empty blob and 60..71
  // fails.
  if (range.start > range.end || range.end > column_data_.len()) {
    return kovadb::unexpected(common::invalid_data(
        fmt::format("column range {}..{} lies outside the {} bytes of column data", range.start,
                    range.end, column_data_.len())));
  }
  return DynamicColumnHandle(column_data_.slice(range.start, range.end), format_version_, *type);
}

common::IoResult<std::vector<DynamicColumnHandle>> ColumnarReader::read_columns(
    std::string_view name) const {
  // The bounds enclose the keys that start with the name and a zero byte. For "ab", the key of
  // "abc" sorts after the upper bound because 'c' is greater than 1, so longer names like it stay
  // out.
  std::string lower(name);
  lower.push_back('\0');
  std::string upper(name);
  upper.push_back('\x01');
  KOVA_ASSIGN_OR_RETURN(auto stream, directory_.range().ge(lower).lt(upper).into_stream());
  std::vector<DynamicColumnHandle> out;
  while (true) {
    KOVA_ASSIGN_OR_RETURN(bool more, stream.advance());
    if (!more) break;
    if (stream.key().empty()) {
      KOVA_TRY(fail("Empty column name."));
    }
    KOVA_ASSIGN_OR_RETURN(DynamicColumnHandle h, handle_for(stream.key(), stream.value()));
    out.push_back(std::move(h));
  }
  return out;
}

common::IoResult<std::vector<std::pair<std::string, DynamicColumnHandle>>>
ColumnarReader::iter_columns() const {
  KOVA_ASSIGN_OR_RETURN(auto stream, directory_.stream());
  std::vector<std::pair<std::string, DynamicColumnHandle>> out;
  while (true) {
    KOVA_ASSIGN_OR_RETURN(bool more, stream.advance());
    if (!more) break;
    common::Bytes key = stream.key();
    // The separator and type code take two bytes, and a shorter key would make the unsigned size()
    // - 2 below wrap around. A key of exactly two bytes passes and gives an empty name.
    if (key.size() < 2) {
      KOVA_TRY(
          fail(fmt::format("column key of {} bytes has no name separator and type", key.size())));
    }
    KOVA_ASSIGN_OR_RETURN(DynamicColumnHandle h, handle_for(key, stream.value()));
    // The name is copied into an owned string, so the result does not depend on the stream's key
    // once the stream advances.
    out.emplace_back(common::as_string_view(key.first(key.size() - 2)), std::move(h));
  }
  return out;
}

}  // namespace brennox::columnar
