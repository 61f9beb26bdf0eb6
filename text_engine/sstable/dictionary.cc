/*
 * Opens a sorted string table and hands out raw byte ranges of its blocks. Opening works from the
 * end of the slice: the fixed 20-byte footer says where the index begins, the index is then read
 * and parsed, and the blocks before it stay an unread slice. Later reads go through read_range,
 * which checks each range against that slice.
 */
#include "text_engine/sstable/dictionary.h"

#include <algorithm>
#include <compare>

#include <fmt/format.h>

#include "src/common/bytes.h"

namespace brennox::sstable {

int compare_bytes(Bytes a, Bytes b) {
  auto c = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

IoResult<DictionaryCore> DictionaryCore::open(const common::FileSlice& slice) {
  if (slice.len() < 20) return kovadb::unexpected(common::fill_buffer_error());
  auto [body, footer_slice] = slice.split_from_end(20);
  KOVA_ASSIGN_OR_RETURN(common::SharedBytes footer, footer_slice.read_bytes());
  const uint64_t index_offset = kovadb::load_le<uint64_t>(footer.data());
  const uint64_t num_terms = kovadb::load_le<uint64_t>(footer.data() + 8);
  const uint32_t version = kovadb::load_le<uint32_t>(footer.data() + 16);
  if (version != 2 && version != 3) {
    return kovadb::unexpected(common::other_error(
        fmt::format("Unsupported sstable version, expected one of [2, 3], found {}", version)));
  }
  // Must precede the split: the offset comes from the footer and could exceed the bytes before it.
  if (index_offset > body.len()) return kovadb::unexpected(corruption());
  auto [data, index_slice] = body.split(index_offset);
  KOVA_ASSIGN_OR_RETURN(common::SharedBytes index_bytes, index_slice.read_bytes());

  DictionaryCore core;
  core.data_ = data;
  core.num_terms_ = num_terms;
  if (version == 2) {
    auto v2 = sstable_index_v2::SSTableIndex::load(std::move(index_bytes));
    if (!v2.has_value()) return kovadb::unexpected(corruption());
    core.index_ = std::make_shared<const SSTableIndex>(SSTableIndex::v2(std::move(v2).value()));
    return core;
  }
  if (index_bytes.size() < 8) return kovadb::unexpected(corruption());
  auto [index_body, len_bytes] = index_bytes.split(index_bytes.size() - 8);
  const uint64_t fst_len = kovadb::load_le<uint64_t>(len_bytes.data());
  // A zero length means the writer stored no index, so the bytes before the index act as one block
  // whose first ordinal is 0.
  if (fst_len == 0) {
    core.index_ = std::make_shared<const SSTableIndex>(
        SSTableIndex::single_block(BlockAddr{ByteRange{0, index_offset}, 0}));
    return core;
  }
  auto v3 = SSTableIndexV3::load(std::move(index_body), fst_len);
  if (!v3.has_value()) return kovadb::unexpected(corruption());
  core.index_ = std::make_shared<const SSTableIndex>(SSTableIndex::v3(std::move(v3).value()));
  return core;
}

IoResult<common::SharedBytes> DictionaryCore::read_range(ByteRange range) const {
  // An empty range (start equal to end) passes.
  if (range.start > range.end || range.end > data_.len()) return kovadb::unexpected(corruption());
  return data_.read_bytes_slice(range.start, range.end);
}

}  // namespace brennox::sstable
