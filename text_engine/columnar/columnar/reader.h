// ColumnarReader: an opened column-store file (footer checked, directory opened) and the
// handles of its columns. Immutable; any number of threads may use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text_engine/columnar/columnar/column_type.h"
#include "text_engine/columnar/columnar/dynamic_column.h"
#include "text_engine/common/file_slice.h"
#include "text_engine/common/io.h"
#include "text_engine/sstable/dictionary.h"

namespace brennox::columnar {

// One stored column: its blob, the file's format version and its type. Cheap to copy.
class DynamicColumnHandle {
 public:
  DynamicColumnHandle(common::FileSlice file_slice, uint32_t format_version, ColumnType type)
      : file_slice_(std::move(file_slice)), format_version_(format_version), type_(type) {}

  const common::FileSlice& file_slice() const { return file_slice_; }
  uint32_t format_version() const { return format_version_; }
  ColumnType column_type() const { return type_; }

  // Reads the blob and opens it as a column of its type.
  common::IoResult<DynamicColumn> open() const;
  // Reads the blob and opens it as a column of order-keeping u64 codes: the internal codes of
  // numbers, booleans and dates, the term ordinals of Str and Bytes columns, the compact codes
  // of IpAddr columns. The column is present for every type.
  common::IoResult<std::optional<Column<uint64_t>>> open_u64_lenient() const;

 private:
  common::FileSlice file_slice_;
  uint32_t format_version_;
  ColumnType type_;
};

class ColumnarReader {
 public:
  // Checks the footer ("Invalid data" for a wrong magic or a version other than 1 and 2; a file
  // under 20 bytes or a directory longer than the bytes before the footer is invalid data too)
  // and opens the directory.
  static common::IoResult<ColumnarReader> open(const common::FileSlice& file);

  uint32_t num_rows() const { return num_rows_; }
  uint32_t format_version() const { return format_version_; }

  // The columns named exactly `name`, in increasing type code.
  common::IoResult<std::vector<DynamicColumnHandle>> read_columns(std::string_view name) const;
  // Every column in key order, with its name's bytes as stored: names need not be UTF-8, and
  // two names that differ only in invalid sequences stay two columns.
  common::IoResult<std::vector<std::pair<std::string, DynamicColumnHandle>>> iter_columns() const;

 private:
  ColumnarReader(sstable::RangeDictionary directory, common::FileSlice column_data,
                 uint32_t num_rows, uint32_t format_version)
      : directory_(std::move(directory)),
        column_data_(std::move(column_data)),
        num_rows_(num_rows),
        format_version_(format_version) {}

  common::IoResult<DynamicColumnHandle> handle_for(common::Bytes key,
                                                   common::ByteRange range) const;

  sstable::RangeDictionary directory_;
  common::FileSlice column_data_;
  uint32_t num_rows_;
  uint32_t format_version_;
};

}  // namespace brennox::columnar
