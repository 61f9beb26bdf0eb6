/*
 * Opens column blobs and looks up dictionary terms. The layouts end in a u32 length, so an opener
 * reads that footer first, checks it against the bytes before it and only then slices the blob. A
 * dictionary blob wraps a whole u64 column, so its opener strips the outer footer and hands the
 * rest to the u64 opener, which strips the inner one. A term lookup goes from an ordinal to its
 * sstable block and decodes that block from its first term onwards.
 */
#include "text_engine/columnar/columnar/column.h"

#include <fmt/format.h>

#include "text_engine/columnar/column_values/compact_space.h"
#include "text_engine/columnar/column_values/u64_based.h"
#include "text_engine/sstable/block_reader.h"

namespace brennox::columnar {

namespace {

kovadb::Unexpected<common::IoError> bad(std::string message) {
  return kovadb::unexpected(common::invalid_data(std::move(message)));
}

// Splits [column index][values][u32 index length] and opens the index.
struct Frame {
  ColumnIndex index;
  SharedBytes values;
};

// For a blob of 100 bytes whose footer says 30, the index is bytes 0 to 30 and the values are
// bytes 30 to 96; the last 4 bytes belong to neither.
IoResult<Frame> open_frame(const SharedBytes& bytes, uint32_t format_version) {
  if (bytes.size() < 4) {
    return bad(fmt::format("column blob of {} bytes has no column index length", bytes.size()));
  }
  const uint32_t index_len = bytes.read_u32_from_end();
  const size_t body = bytes.size() - 4;
  // Must come before the slices below, which rely on index_len <= body. Equality passes and leaves
  // an empty values slice for the values loader to judge.
  if (index_len > body) {
    return bad(fmt::format("column index of {} bytes is longer than the {} bytes of its column",
                           index_len, body));
  }
  KOVA_ASSIGN_OR_RETURN(ColumnIndex index,
                        open_column_index(bytes.slice(0, index_len), format_version));
  return Frame{std::move(index), bytes.slice(index_len, body)};
}

}  // namespace

template <typename T>
IoResult<Column<T>> open_column_u64(SharedBytes bytes, uint32_t format_version) {
  KOVA_ASSIGN_OR_RETURN(Frame frame, open_frame(bytes, format_version));
  KOVA_ASSIGN_OR_RETURN(std::shared_ptr<const ColumnValues<T>> values,
                        load_u64_based_column_values<T>(std::move(frame.values)));
  return Column<T>(std::move(frame.index), std::move(values));
}

// The template body lives in this source file, so other translation units can link only against
// the types instantiated here. A new value type needs its own line.
template IoResult<Column<uint64_t>> open_column_u64<uint64_t>(SharedBytes, uint32_t);
template IoResult<Column<int64_t>> open_column_u64<int64_t>(SharedBytes, uint32_t);
template IoResult<Column<double>> open_column_u64<double>(SharedBytes, uint32_t);
template IoResult<Column<bool>> open_column_u64<bool>(SharedBytes, uint32_t);
template IoResult<Column<DateTime>> open_column_u64<DateTime>(SharedBytes, uint32_t);

IoResult<Column<Ipv6Addr>> open_column_ip_addr(SharedBytes bytes, uint32_t format_version) {
  KOVA_ASSIGN_OR_RETURN(Frame frame, open_frame(bytes, format_version));
  KOVA_ASSIGN_OR_RETURN(std::shared_ptr<const ColumnValues<Ipv6Addr>> values,
                        open_u128_mapped(std::move(frame.values)));
  return Column<Ipv6Addr>(std::move(frame.index), std::move(values));
}

IoResult<Column<uint64_t>> open_column_ip_addr_as_u64(SharedBytes bytes, uint32_t format_version) {
  KOVA_ASSIGN_OR_RETURN(Frame frame, open_frame(bytes, format_version));
  KOVA_ASSIGN_OR_RETURN(std::shared_ptr<const ColumnValues<uint64_t>> values,
                        open_u128_as_compact_u64(std::move(frame.values)));
  return Column<uint64_t>(std::move(frame.index), std::move(values));
}

// With 200 bytes and a dictionary length of 50, the dictionary is bytes 0 to 50 and the ordinal
// column is bytes 50 to 196. That column still ends in its own index length, which open_frame
// reads.
IoResult<BytesColumn> open_column_bytes(SharedBytes bytes, uint32_t format_version) {
  if (bytes.size() < 4) {
    return bad(
        fmt::format("dictionary column blob of {} bytes has no dictionary length", bytes.size()));
  }
  const uint32_t dictionary_len = bytes.read_u32_from_end();
  const size_t body = bytes.size() - 4;
  if (dictionary_len > body) {
    return bad(fmt::format("dictionary of {} bytes is longer than the {} bytes of its column",
                           dictionary_len, body));
  }
  common::FileSlice dictionary_slice(
      std::make_shared<const SharedBytes>(bytes.slice(0, dictionary_len)));
  KOVA_ASSIGN_OR_RETURN(sstable::VoidDictionary dictionary,
                        sstable::VoidDictionary::open(dictionary_slice));
  KOVA_ASSIGN_OR_RETURN(
      Column<uint64_t> ords,
      open_column_u64<uint64_t>(bytes.slice(dictionary_len, body), format_version));
  return BytesColumn(std::make_shared<const sstable::VoidDictionary>(std::move(dictionary)),
                     std::move(ords));
}

// Terms are stored as differences from the term before, so one cannot be read alone: the block is
// replayed from its first ordinal until ord is reached.
IoResult<bool> BytesColumn::ord_to_bytes(uint64_t ord, std::vector<uint8_t>& out) const {
  const sstable::DictionaryCore& core = dictionary_->core();
  if (ord >= core.num_terms()) return false;
  std::optional<sstable::BlockAddr> block =
      core.index().get_block(core.index().locate_with_ord(ord));
  // A block that starts after ord would make the loop below begin past its target and miss it.
  if (!block || block->first_ordinal > ord) return kovadb::unexpected(sstable::corruption());
  KOVA_ASSIGN_OR_RETURN(SharedBytes bytes, core.read_range(block->range));
  sstable::DeltaReader<sstable::VoidValueReader> reader(std::move(bytes));
  // Starts empty, so the first entry of a block must keep 0 bytes. After "abc", an entry that
  // keeps 2 and has the suffix "d" gives "abd".
  std::vector<uint8_t> key;
  for (uint64_t o = block->first_ordinal;; ++o) {
    KOVA_ASSIGN_OR_RETURN(bool has, reader.advance());
    // The term count promised a term here.
    if (!has || reader.keep() > key.size()) return kovadb::unexpected(sstable::corruption());
    key.resize(static_cast<size_t>(reader.keep()));
    key.insert(key.end(), reader.suffix().begin(), reader.suffix().end());
    if (o == ord) break;
  }
  // Assigned only once the term is complete, so an error halfway leaves out as it was.
  out = std::move(key);
  return true;
}

IoResult<bool> BytesColumn::ord_to_str(uint64_t ord, std::string& out) const {
  std::vector<uint8_t> bytes;
  KOVA_ASSIGN_OR_RETURN(bool found, ord_to_bytes(ord, bytes));
  if (found) out.assign(bytes.begin(), bytes.end());
  return found;
}

}  // namespace brennox::columnar
