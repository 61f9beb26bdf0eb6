#include "text_engine/columnar/columnar/writer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace brennox::columnar {

common::IoError unsupported_column_type(ColumnType type) {
  return common::other_error(std::string("unsupported column type ") +
                             std::string(debug_name(type)));
}

common::IoResult<size_t> ColumnSerializer::write(common::Bytes bytes) {
  return owner_->sink_.write(bytes);
}
common::IoResult<void> ColumnSerializer::write_all(common::Bytes bytes) {
  return owner_->sink_.write_all(bytes);
}
common::IoResult<void> ColumnSerializer::flush() { return owner_->sink_.flush(); }

common::IoResult<void> ColumnSerializer::finalize() {
  sstable::ByteRange range{start_, owner_->sink_.written_bytes()};
  KOVA_TRY(owner_->directory_->insert(common::Bytes(owner_->key_), range));
  owner_->key_.clear();
  return {};
}

ColumnarSerializer::ColumnarSerializer(common::ByteSink& sink)
    : sink_(sink), directory_bytes_(std::vector<uint8_t>()) {
  directory_bytes_.buffer().reserve(100000);
  directory_ = std::make_unique<sstable::RangeSSTableWriter>(directory_bytes_);
}

ColumnSerializer ColumnarSerializer::start_column(std::string_view name, ColumnType type) {
  key_.assign(name.begin(), name.end());
  key_.push_back(0);
  key_.push_back(static_cast<uint8_t>(type));
  return ColumnSerializer(*this, sink_.written_bytes());
}

common::IoResult<void> ColumnarSerializer::finish(uint32_t num_rows) {
  KOVA_TRY(directory_->finish());
  directory_.reset();
  const std::vector<uint8_t>& dir = directory_bytes_.buffer();
  KOVA_TRY(sink_.write_all(common::Bytes(dir)));
  uint8_t footer[kFooterLen];
  uint64_t dir_len = dir.size();
  std::memcpy(footer, &dir_len, 8);
  std::memcpy(footer + 8, &num_rows, 4);
  std::memcpy(footer + 12, &kFormatVersion, 4);
  std::memcpy(footer + 16, kMagic, 4);
  KOVA_TRY(sink_.write_all(common::Bytes(footer, kFooterLen)));
  return sink_.flush();
}

uint64_t ColumnarWriter::memory_usage() const {
  uint64_t total = arena_.mem_usage();
  for (const stacker::ArenaHashMap* m :
       {&numerical_field_hash_map_, &datetime_field_hash_map_, &bool_field_hash_map_,
        &ip_addr_field_hash_map_, &bytes_field_hash_map_, &str_field_hash_map_}) {
    total += m->mem_usage();
  }
  for (const stacker::SharedArenaHashMap& d : dictionaries_) total += d.mem_usage();
  return total;
}

common::IoResult<void> ColumnarWriter::serialize(uint32_t num_rows, common::ByteSink& sink) const {
  ColumnarSerializer serializer(sink);
  // Gather (name, type), sort by name then type code.
  std::vector<std::pair<std::string, ColumnType>> columns;
  auto gather = [&](const stacker::ArenaHashMap& map, ColumnType type) {
    map.for_each([&](std::span<const uint8_t> key, stacker::Addr) {
      columns.emplace_back(std::string(key.begin(), key.end()), type);
    });
  };
  // The numerical map's type comes from each column's type state, which recording keeps; until
  // then its columns are gathered as I64.
  gather(numerical_field_hash_map_, ColumnType::kI64);
  gather(bytes_field_hash_map_, ColumnType::kBytes);
  gather(str_field_hash_map_, ColumnType::kStr);
  gather(bool_field_hash_map_, ColumnType::kBool);
  gather(ip_addr_field_hash_map_, ColumnType::kIpAddr);
  gather(datetime_field_hash_map_, ColumnType::kDateTime);
  std::sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) {
    int c = std::memcmp(a.first.data(), b.first.data(), std::min(a.first.size(), b.first.size()));
    if (c != 0) return c < 0;
    if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
    return a.second < b.second;
  });
  for (const auto& [name, type] : columns) {
    if (name.find('\0') != std::string::npos) continue;
    return kovadb::unexpected(unsupported_column_type(type));
  }
  return serializer.finish(num_rows);
}

}  // namespace brennox::columnar
