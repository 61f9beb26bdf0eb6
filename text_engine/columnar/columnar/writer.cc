/*
 * Collects typed column values row by row and writes them out as one column-store file. Each
 * record call finds or creates a small state for its column in the map of the value's type family
 * and appends to operation lists in a shared arena. serialize gathers the states, sorts them into
 * key order and replays the operations of each as one blob. Around a blob, start_column sets the
 * key and start offset, finalize enters the byte range in the directory, and finish appends
 * directory and footer. The key lives in the serializer, so a column must be finalized before the
 * next one starts.
 */
#include "text_engine/columnar/columnar/writer.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "text_engine/columnar/columnar/column_writers.h"

namespace brennox::columnar {

// Goes through the owner's counting sink, so written_bytes() moves along with the blob and
// finalize can take the end offset from it.
common::IoResult<size_t> ColumnSerializer::write(common::Bytes bytes) {
  return owner_->sink_.write(bytes);
}
common::IoResult<void> ColumnSerializer::write_all(common::Bytes bytes) {
  return owner_->sink_.write_all(bytes);
}
common::IoResult<void> ColumnSerializer::flush() { return owner_->sink_.flush(); }

// The blob ends wherever the counting sink stands now, so nothing else may go to the sink after
// start_column. A blob begun at offset 120 and holding 30 bytes gets the range [120, 150).
common::IoResult<void> ColumnSerializer::finalize() {
  sstable::ByteRange range{start_, owner_->sink_.written_bytes()};
  KOVA_TRY(owner_->directory_->insert(common::Bytes(owner_->key_), range));
  owner_->key_.clear();
  return {};
}

ColumnarSerializer::ColumnarSerializer(common::ByteSink& sink)
    : sink_(sink), directory_bytes_(std::vector<uint8_t>()) {
  directory_bytes_.buffer().reserve(100000);
  // The directory is built in memory because its entries arrive while blobs are still going to the
  // sink; finish copies it out behind the last blob.
  directory_ = std::make_unique<sstable::RangeSSTableWriter>(directory_bytes_);
}

ColumnSerializer ColumnarSerializer::start_column(std::string_view name, ColumnType type) {
  // Name "a" with type code 1 becomes 61 00 01. The zero byte makes a name sort ahead of longer
  // names that begin with it, and the type code orders columns of equal name.
  key_.assign(name.begin(), name.end());
  key_.push_back(0);
  key_.push_back(static_cast<uint8_t>(type));
  return ColumnSerializer(*this, sink_.written_bytes());
}

common::IoResult<void> ColumnarSerializer::finish(uint32_t num_rows) {
  // Finishing the table completes directory_bytes_, so its size and contents may only be read
  // after this. The writer is then destroyed, and no column can be finalized any more.
  KOVA_TRY(directory_->finish());
  directory_.reset();
  const std::vector<uint8_t>& dir = directory_bytes_.buffer();
  KOVA_TRY(sink_.write_all(common::Bytes(dir)));
  // Fixed size and last in the file, so a reader can start from the end: the length at offset 0 of
  // these 20 bytes tells how far before the footer the directory begins.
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
  uint64_t total = arena_ ? arena_->mem_usage() : 0;
  for (const std::optional<stacker::ArenaHashMap>* m :
       {&numerical_field_hash_map_, &datetime_field_hash_map_, &bool_field_hash_map_,
        &ip_addr_field_hash_map_, &bytes_field_hash_map_, &str_field_hash_map_}) {
    if (*m) total += (*m)->mem_usage();
  }
  // The terms of the dictionaries sit in the shared arena and are counted there; what is added
  // here is their tables.
  for (const stacker::SharedArenaHashMap& d : dictionaries_) total += d.mem_usage();
  return total;
}

namespace {

// Updates (or creates) the state of `name` in `map` with f(state, created).
template <typename State, typename F>
void update_column(stacker::ArenaHashMap& map, std::string_view name, F&& f) {
  // The state is handled by value: copied out, changed by f and stored again from the return
  // value. f must therefore not keep a reference to it. A new name starts from State{} with
  // created set to true.
  map.mutate_or_create<State>(name, [&](std::optional<State> current) {
    State state = current.value_or(State{});
    f(state, !current.has_value());
    return state;
  });
}

}  // namespace

stacker::MemoryArena& ColumnarWriter::arena() {
  if (!arena_) arena_.emplace();
  return *arena_;
}

// Only recording and declaring come through here. memory_usage and serialize test the slot
// instead, so looking at a writer creates no map.
stacker::ArenaHashMap& ColumnarWriter::map(std::optional<stacker::ArenaHashMap>& slot) {
  if (!slot) slot.emplace();
  return *slot;
}

// An id is an index into dictionaries_, which only grows, so the ids kept in column states stay
// valid when the vector reallocates. Str and Bytes columns draw from the same sequence.
uint32_t ColumnarWriter::new_dictionary() {
  dictionaries_.emplace_back();
  return static_cast<uint32_t>(dictionaries_.size() - 1);
}

// All numerical kinds share one map, so a name has a single numerical column. Its type is asked
// from the state when the file is written.
void ColumnarWriter::record_numerical(uint32_t row, std::string_view column_name,
                                      NumericalValue value) {
  update_column<NumericalColumnWriter>(
      map(numerical_field_hash_map_), column_name,
      [&](NumericalColumnWriter& c, bool) { c.record_numerical_value(row, value, arena()); });
}

void ColumnarWriter::record_datetime(uint32_t row, std::string_view column_name,
                                     common::DateTime value) {
  update_column<ColumnWriter>(
      map(datetime_field_hash_map_), column_name, [&](ColumnWriter& c, bool) {
        // Stored as a plain I64 so that serialize can replay it through the numerical path; just
        // the type code in the key marks the column as a DateTime.
        c.record(row, NumericalValue::i64(value.into_timestamp_nanos()), arena());
      });
}

void ColumnarWriter::record_bool(uint32_t row, std::string_view column_name, bool value) {
  update_column<ColumnWriter>(map(bool_field_hash_map_), column_name,
                              [&](ColumnWriter& c, bool) { c.record(row, value, arena()); });
}

void ColumnarWriter::record_ip_addr(uint32_t row, std::string_view column_name,
                                    const Ipv6Addr& value) {
  update_column<ColumnWriter>(map(ip_addr_field_hash_map_), column_name,
                              [&](ColumnWriter& c, bool) { c.record(row, value, arena()); });
}

void ColumnarWriter::record_str(uint32_t row, std::string_view column_name, std::string_view text) {
  update_column<StrOrBytesColumnWriter>(
      map(str_field_hash_map_), column_name, [&](StrOrBytesColumnWriter& c, bool created) {
        // Must run before record_bytes, which looks to the state's id for its dictionary. Later
        // values of the same name find created false and keep using that dictionary.
        if (created) c.dictionary_id = new_dictionary();
        c.record_bytes(row, common::as_bytes(text), dictionaries_, arena());
      });
}

// A name recorded both as text and as bytes has a state in each map, and so two dictionaries and
// two columns in the file.
void ColumnarWriter::record_bytes(uint32_t row, std::string_view column_name,
                                  std::span<const uint8_t> bytes) {
  update_column<StrOrBytesColumnWriter>(map(bytes_field_hash_map_), column_name,
                                        [&](StrOrBytesColumnWriter& c, bool created) {
                                          if (created) c.dictionary_id = new_dictionary();
                                          c.record_bytes(row, bytes, dictionaries_, arena());
                                        });
}

// Also works on a column that already exists: its operations stay, and just the forced type or the
// sort flag is changed.
void ColumnarWriter::declare_column(std::string_view column_name, ColumnType type,
                                    bool sort_values_within_row) {
  auto declare_dictionary_column = [&](stacker::ArenaHashMap& map) {
    update_column<StrOrBytesColumnWriter>(map, column_name,
                                          [&](StrOrBytesColumnWriter& c, bool created) {
                                            if (created) c.dictionary_id = new_dictionary();
                                            c.sort_values_within_row = sort_values_within_row;
                                          });
  };
  auto touch = [&](stacker::ArenaHashMap& map) {
    // The empty callback still stores a default state, which is enough for serialize to find the
    // column and write it without values.
    update_column<ColumnWriter>(map, column_name, [](ColumnWriter&, bool) {});
  };
  switch (type) {
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64:
      update_column<NumericalColumnWriter>(
          map(numerical_field_hash_map_), column_name, [&](NumericalColumnWriter& c, bool) {
            // The cast relies on NumericalType using the same codes as ColumnType for these three
            // types; gather in serialize casts back the same way.
            c.force(static_cast<NumericalType>(static_cast<uint8_t>(type)));
          });
      return;
    case ColumnType::kBytes:
      return declare_dictionary_column(map(bytes_field_hash_map_));
    case ColumnType::kStr:
      return declare_dictionary_column(map(str_field_hash_map_));
    case ColumnType::kBool:
      return touch(map(bool_field_hash_map_));
    case ColumnType::kIpAddr:
      return touch(map(ip_addr_field_hash_map_));
    case ColumnType::kDateTime:
      return touch(map(datetime_field_hash_map_));
  }
}

// Stops at the first error, leaving the bytes written up to then in the sink.
common::IoResult<void> ColumnarWriter::serialize(uint32_t num_rows, common::ByteSink& sink) const {
  struct Entry {
    std::string name;
    ColumnType type;
    const stacker::ArenaHashMap* map;
    stacker::Addr state;
  };
  std::vector<Entry> columns;
  auto gather = [&](const std::optional<stacker::ArenaHashMap>& slot,
                    std::optional<ColumnType> type) {
    if (!slot) return;
    const stacker::ArenaHashMap& map = *slot;
    map.for_each([&](std::span<const uint8_t> key, stacker::Addr state) {
      // Only the numerical map passes no type, since its columns can differ; there the type is
      // read from each state.
      ColumnType t = type ? *type
                          : static_cast<ColumnType>(static_cast<uint8_t>(
                                map.arena().read<NumericalColumnWriter>(state).numerical_type()));
      columns.push_back(Entry{std::string(key.begin(), key.end()), t, &map, state});
    });
  };
  gather(numerical_field_hash_map_, std::nullopt);
  gather(bytes_field_hash_map_, ColumnType::kBytes);
  gather(str_field_hash_map_, ColumnType::kStr);
  gather(bool_field_hash_map_, ColumnType::kBool);
  gather(ip_addr_field_hash_map_, ColumnType::kIpAddr);
  gather(datetime_field_hash_map_, ColumnType::kDateTime);
  // std::string compares as unsigned bytes, a prefix first.
  std::sort(columns.begin(), columns.end(), [](const Entry& a, const Entry& b) {
    if (int c = a.name.compare(b.name); c != 0) return c < 0;
    // One name can come from several maps, and the directory needs strictly increasing keys, so
    // ties follow the type code just as the key's last byte does.
    return a.type < b.type;
  });

  // Declared columns may have no value, and so no shared arena, yet.
  std::optional<stacker::MemoryArena> no_values;
  if (!arena_ && !columns.empty()) no_values.emplace();
  const stacker::MemoryArena* shared_arena = arena_ ? &*arena_ : no_values ? &*no_values : nullptr;

  ColumnarSerializer serializer(sink);
  ScratchBuffers scratch;
  for (const Entry& e : columns) {
    // A zero inside the name would be taken for the separator: the name 61 00 62 would read like
    // column 61 with type code 62.
    if (e.name.find('\0') != std::string::npos) continue;
    // The pointer is null only when there are no columns, and then this loop does not run.
    const stacker::MemoryArena& shared = *shared_arena;
    // States live in the map's own arena and operations in the shared one, so an address is valid
    // only with the arena it came from.
    const stacker::MemoryArena& states = e.map->arena();
    ColumnSerializer out = serializer.start_column(e.name, e.type);
    switch (e.type) {
      case ColumnType::kI64:
      case ColumnType::kU64:
      case ColumnType::kF64: {
        // The type read here must be the one that the record calls stored in this map.
        const auto c = states.read<NumericalColumnWriter>(e.state);
        KOVA_TRY(serialize_numerical_column(
            c.column_writer.get_cardinality(num_rows), num_rows, c.numerical_type(),
            c.column_writer.operation_iterator<NumericalValue>(shared, scratch.operations), scratch,
            out));
        break;
      }
      case ColumnType::kDateTime: {
        const auto c = states.read<ColumnWriter>(e.state);
        KOVA_TRY(serialize_numerical_column(
            c.get_cardinality(num_rows), num_rows, NumericalType::kI64,
            c.operation_iterator<NumericalValue>(shared, scratch.operations), scratch, out));
        break;
      }
      case ColumnType::kBool: {
        const auto c = states.read<ColumnWriter>(e.state);
        KOVA_TRY(serialize_bool_column(c.get_cardinality(num_rows), num_rows,
                                       c.operation_iterator<bool>(shared, scratch.operations),
                                       scratch, out));
        break;
      }
      case ColumnType::kIpAddr: {
        const auto c = states.read<ColumnWriter>(e.state);
        KOVA_TRY(serialize_ip_addr_column(
            c.get_cardinality(num_rows), num_rows,
            c.operation_iterator<Ipv6Addr>(shared, scratch.operations), scratch, out));
        break;
      }
      case ColumnType::kBytes:
      case ColumnType::kStr: {
        const auto c = states.read<StrOrBytesColumnWriter>(e.state);
        // The recorded values are u32 ids of terms, not the terms, so the dictionary and the
        // shared arena holding its terms go along.
        KOVA_TRY(serialize_bytes_or_str_column(
            c.column_writer.get_cardinality(num_rows), num_rows, c.sort_values_within_row,
            dictionaries_[c.dictionary_id],
            c.column_writer.operation_iterator<uint32_t>(shared, scratch.operations), scratch,
            shared, out));
        break;
      }
    }
    // Reached only when the blob was written in full, so a failed column gets no directory entry.
    KOVA_TRY(out.finalize());
  }
  return serializer.finish(num_rows);
}

}  // namespace brennox::columnar
