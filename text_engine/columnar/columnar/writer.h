// The column-store file writers: ColumnarSerializer (column blobs, the column directory and
// the footer) and ColumnarWriter (the columns recorded while a segment is indexed).
//
// File layout: column blobs back to back in key order; the column directory (a sorted table of
// key -> byte range); u64 directory length; u32 row count; u32 format version 2; magic
// 02 71 77 42. A column key is the name's bytes, 0x00, the type code.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "text_engine/columnar/columnar/column_type.h"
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

// The column writers of one segment: six maps of columns by family, one shared arena for the
// operation lists and the dictionaries' terms. Belongs to one indexing thread.
class ColumnarWriter {
 public:
  ColumnarWriter() = default;
  ColumnarWriter(ColumnarWriter&&) noexcept = default;

  // Whole pages of the seven arenas plus 8 bytes per table cell of the six maps and of every
  // dictionary. A fresh writer: 7 * 1,048,576 + 6 * 4 * 8 = 7,340,224.
  uint64_t memory_usage() const;

  // Writes the whole file for `num_rows` rows. A recorded column whose blob this build cannot
  // write yet fails with the I/O error "unsupported column type".
  common::IoResult<void> serialize(uint32_t num_rows, common::ByteSink& sink) const;

 private:
  stacker::ArenaHashMap numerical_field_hash_map_;
  stacker::ArenaHashMap datetime_field_hash_map_;
  stacker::ArenaHashMap bool_field_hash_map_;
  stacker::ArenaHashMap ip_addr_field_hash_map_;
  stacker::ArenaHashMap bytes_field_hash_map_;
  stacker::ArenaHashMap str_field_hash_map_;
  stacker::MemoryArena arena_;
  std::vector<stacker::SharedArenaHashMap> dictionaries_;
};

// The interim error of a column whose blob this build cannot write or merge.
common::IoError unsupported_column_type(ColumnType type);

}  // namespace brennox::columnar
