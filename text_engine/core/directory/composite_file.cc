/*
 * Packs many sections into one stream and finds each again by address, without storing any
 * section's length. Writing remembers the byte count at each start, and closing appends those
 * starts as deltas behind the data. Reading goes backwards: the last four bytes locate the table,
 * the table gives the starts, and a section ends where the next begins. Each section must
 * therefore be complete before the next is started.
 */
#include "text_engine/core/directory/composite_file.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/common/binary.h"

namespace brennox::directory {

using common::ByteRange;
using common::FileSlice;
using common::IoResult;

CompositeWrite::CompositeWrite(std::unique_ptr<WriteHandle> handle)
    : handle_(std::move(handle)),
      counting_writer_(std::make_unique<common::CountingWriter>(*handle_)) {}

// Every call returns the same writer, so bytes written through an earlier reference after this
// call count towards the new section.
common::CountingWriter& CompositeWrite::section_writer(uint32_t field, size_t index) {
  const FileAddr file_addr{field, index};
  for (const auto& entry : offsets_) {
    KOVA_CHECK(!(entry.first == file_addr),
               "assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)");
  }
  offsets_.emplace_back(file_addr, counting_writer_->written_bytes());
  return *counting_writer_;
}

IoResult<void> CompositeWrite::close() {
  KOVA_CHECK(handle_ != nullptr, "composite file closed twice");
  const uint64_t table_start = counting_writer_->written_bytes();
  std::vector<uint8_t> table;
  table.reserve(1 + offsets_.size() * 8);
  common::VInt::serialize_into_vec(offsets_.size(), table);
  uint64_t previous = 0;
  // offsets_ is in call order and the byte count only grows, so no delta is negative. Sections of
  // 3 and 2 bytes start at 0 and 3, which gives the deltas 0 and 3.
  for (const auto& [addr, start] : offsets_) {
    common::VInt::serialize_into_vec(start - previous, table);
    uint8_t field[4];
    std::memcpy(field, &addr.field, 4);  // little-endian targets
    table.insert(table.end(), field, field + 4);
    common::VInt::serialize_into_vec(addr.index, table);
    previous = start;
  }
  KOVA_TRY(counting_writer_->write_all(table));
  const uint32_t table_len = static_cast<uint32_t>(counting_writer_->written_bytes() - table_start);
  KOVA_TRY(common::BinarySerializable<uint32_t>::serialize(table_len, *counting_writer_));
  // The counting writer borrows the handle, so it must go before the handle is given away.
  counting_writer_.reset();
  return common::terminate(std::move(handle_));
}

CompositeFile CompositeFile::empty() { return CompositeFile(FileSlice::empty(), {}); }

IoResult<CompositeFile> CompositeFile::open(const FileSlice& file) {
  const uint64_t len = file.len();
  if (len < 4) {
    return kovadb::unexpected(common::unexpected_eof(fmt::format(
        "Composite file corrupted: it is too short to hold its table length (len={}).", len)));
  }
  KOVA_ASSIGN_OR_RETURN(common::SharedBytes len_bytes, file.read_bytes_slice(len - 4, len));
  KOVA_ASSIGN_OR_RETURN(uint32_t table_len,
                        common::BinarySerializable<uint32_t>::deserialize(len_bytes));
  // Without this check the subtraction below could wrap. In a 22-byte file, a table length of 13
  // puts the table at 5.
  if (table_len > len - 4) {
    return kovadb::unexpected(common::invalid_data(
        fmt::format("Composite file corrupted: its table length {} exceeds the file (len={}).",
                    table_len, len)));
  }
  const uint64_t table_start = len - 4 - table_len;
  KOVA_ASSIGN_OR_RETURN(common::SharedBytes table, file.read_bytes_slice(table_start, len - 4));

  KOVA_ASSIGN_OR_RETURN(uint64_t num_sections, common::read_vint(table));
  // Neither vector is sized from num_sections, so a damaged count fails at a read instead of
  // asking for a huge allocation.
  std::vector<FileAddr> addrs;
  std::vector<uint64_t> offsets;
  uint64_t offset = 0;
  // Each entry takes at least 6 bytes, so the loop ends when the table runs out.
  for (uint64_t i = 0; i < num_sections; ++i) {
    KOVA_ASSIGN_OR_RETURN(uint64_t delta, common::read_vint(table));
    // offset never exceeds table_start, so this subtraction cannot wrap, whereas offset + delta
    // could: 1 plus 2^64 - 1 would give 0 and pass.
    if (delta > table_start - offset) {
      return kovadb::unexpected(common::invalid_data(fmt::format(
          "Composite file corrupted: section {} starts past the table (offset {} + {} > {}).", i,
          offset, delta, table_start)));
    }
    offset += delta;
    KOVA_ASSIGN_OR_RETURN(uint32_t field, common::BinarySerializable<uint32_t>::deserialize(table));
    KOVA_ASSIGN_OR_RETURN(uint64_t index, common::read_vint(table));
    if (index > std::numeric_limits<size_t>::max()) {
      return kovadb::unexpected(
          common::invalid_data("Composite file corrupted: a section index is too large."));
    }
    addrs.push_back(FileAddr{field, static_cast<size_t>(index)});
    offsets.push_back(offset);
  }
  // Ends the last section and makes offsets one longer than addrs, which the i + 1 below relies
  // on.
  offsets.push_back(table_start);

  std::unordered_map<FileAddr, ByteRange, FileAddrHash> sections;
  sections.reserve(addrs.size());
  for (size_t i = 0; i < addrs.size(); ++i) {
    // When a table names one address twice, the later entry wins.
    sections.insert_or_assign(addrs[i], ByteRange{offsets[i], offsets[i + 1]});
  }
  return CompositeFile(file.slice_to(table_start), std::move(sections));
}

std::optional<FileSlice> CompositeFile::open_read_with_idx(uint32_t field, size_t index) const {
  auto it = sections_.find(FileAddr{field, index});
  if (it == sections_.end()) return std::nullopt;
  return data_.slice(it->second.start, it->second.end);
}

}  // namespace brennox::directory
