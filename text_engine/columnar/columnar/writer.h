// The column-store file writers: ColumnarSerializer (column blobs, the column directory and
// the footer) and ColumnarWriter (the columns recorded while a segment is indexed).
//
// File layout: column blobs back to back in key order; the column directory (a sorted table of
// key -> byte range); u64 directory length; u32 row count; u32 format version 2; magic
// 02 71 77 42. A column key is the name's bytes, 0x00, the type code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "text_engine/columnar/columnar/column_operation.h"
#include "text_engine/columnar/columnar/column_type.h"
#include "text_engine/common/date_time.h"
#include "text_engine/common/io.h"
#include "text_engine/sstable/writer.h"
#include "text_engine/stacker/arena_hashmap.h"
#include "text_engine/stacker/memory_arena.h"

namespace brennox::columnar {

inline constexpr uint32_t kFormatVersion = 2;
inline constexpr uint8_t kMagic[4] = {0x02, 0x71, 0x77, 0x42};
inline constexpr size_t kFooterLen = 20;

class ColumnarSerializer;

// The byte sink of one column's blob; every byte goes to the file's counting sink.
class ColumnSerializer final : public common::ByteSink {
 public:
  common::IoResult<size_t> write(common::Bytes bytes) override;
  common::IoResult<void> write_all(common::Bytes bytes) override;
  common::IoResult<void> flush() override;
  // Records (key, [start, current offset)) in the directory.
  common::IoResult<void> finalize();

 private:
  friend class ColumnarSerializer;
  ColumnSerializer(ColumnarSerializer& owner, uint64_t start) : owner_(&owner), start_(start) {}
  ColumnarSerializer* owner_;
  uint64_t start_;
};

// Writes one column-store file into a borrowed sink. One column open at a time, keys strictly
// increasing. Belongs to one thread.
class ColumnarSerializer {
 public:
  explicit ColumnarSerializer(common::ByteSink& sink);
  ColumnarSerializer(const ColumnarSerializer&) = delete;
  ColumnarSerializer& operator=(const ColumnarSerializer&) = delete;

  ColumnSerializer start_column(std::string_view name, ColumnType type);
  // Writes the directory, its length and the footer, then flushes the sink.
  common::IoResult<void> finish(uint32_t num_rows);

 private:
  friend class ColumnSerializer;
  common::CountingWriter sink_;
  common::VecSink directory_bytes_;
  std::unique_ptr<sstable::RangeSSTableWriter> directory_;
  std::vector<uint8_t> key_;
};

// The column writers of one segment: six maps of columns by family (numerical, DateTime,
// Bool, IpAddr, Bytes, Str; one name may live in several), one shared arena for the operation
// lists and the dictionaries' terms, and one dictionary per Str or Bytes column. Column names
// and terms are cut to their first 65,535 bytes. Each map and the shared arena is created on
// its first use, so a writer of a schema without fast fields holds no arena page at all.
// Belongs to one indexing thread.
//
// Calling order: declare_column for the schema's fast fields, recording with non-decreasing
// rows per column, then serialize once with a row count above every recorded row.
class ColumnarWriter {
 public:
  ColumnarWriter() = default;
  ColumnarWriter(ColumnarWriter&&) noexcept = default;

  void record_numerical(uint32_t row, std::string_view column_name, NumericalValue value);
  // Recorded as the I64 nanoseconds; truncation to a precision is the caller's.
  void record_datetime(uint32_t row, std::string_view column_name, common::DateTime value);
  void record_bool(uint32_t row, std::string_view column_name, bool value);
  void record_ip_addr(uint32_t row, std::string_view column_name, const Ipv6Addr& value);
  void record_str(uint32_t row, std::string_view column_name, std::string_view text);
  void record_bytes(uint32_t row, std::string_view column_name, std::span<const uint8_t> bytes);
  // Creates the column before any value. A numerical type is forced on the column; it must be
  // one its values still accept (else AssertionFailure). `sort_values_within_row` applies to
  // Str and Bytes columns.
  void declare_column(std::string_view column_name, ColumnType type, bool sort_values_within_row);

  // Whole pages of the arenas created so far plus 8 bytes per table cell of the maps created
  // so far and of every dictionary. A fresh writer: 0; one map and the shared arena in use:
  // 2 * 1,048,576 + 4 * 8 at least.
  uint64_t memory_usage() const;

  // Writes the whole file for `num_rows` rows: the columns sorted by name then type code
  // (names holding 0x00 are left out), then the directory and footer.
  common::IoResult<void> serialize(uint32_t num_rows, common::ByteSink& sink) const;

 private:
  // Appends an empty dictionary; returns its id.
  uint32_t new_dictionary();
  // The shared arena, created on first use.
  stacker::MemoryArena& arena();
  // The map, created on first use.
  static stacker::ArenaHashMap& map(std::optional<stacker::ArenaHashMap>& slot);

  std::optional<stacker::ArenaHashMap> numerical_field_hash_map_;
  std::optional<stacker::ArenaHashMap> datetime_field_hash_map_;
  std::optional<stacker::ArenaHashMap> bool_field_hash_map_;
  std::optional<stacker::ArenaHashMap> ip_addr_field_hash_map_;
  std::optional<stacker::ArenaHashMap> bytes_field_hash_map_;
  std::optional<stacker::ArenaHashMap> str_field_hash_map_;
  std::optional<stacker::MemoryArena> arena_;
  std::vector<stacker::SharedArenaHashMap> dictionaries_;
};

}  // namespace brennox::columnar
