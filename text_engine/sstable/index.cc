/*
 * Builds, stores and searches the map from keys to blocks. While a table is written, the builder
 * collects one index key and address per block, then serializes them as a transducer followed by
 * the address store. On reading, a key is resolved to the first block whose index key is not below
 * it, and the block number is then turned into an address. SSTableIndex forwards these steps to
 * whichever of its three forms it holds.
 */
#include "text_engine/sstable/index.h"

#include <algorithm>
#include <compare>

#include "src/common/bytes.h"
#include "src/common/check.h"
#include "text_engine/fst/builder.h"
#include "text_engine/sstable/block_reader.h"

namespace brennox::sstable {

// Raises one byte after the first difference and cuts the rest. For "abcdef" against "abd" two
// bytes are common; the scan starts at index 3, turns 'd' into 'e' and leaves "abce".
void shorten_index_key(std::vector<uint8_t>& left, Bytes right) {
  KOVA_CHECK(std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end()),
             "assertion failed: &left[..] < right");
  size_t common = 0;
  while (common < left.size() && common < right.size() && left[common] == right[common]) {
    ++common;
  }
  // `left` is a prefix of `right`, and raising a byte could push it past `right`.
  if (common == left.size()) return;
  // Skips the differing byte itself, because raising it could reach `right`: 'c' plus one in "abc"
  // gives "abd". Bytes of 255 cannot be raised, and if only those remain the key is left whole.
  for (size_t p = common + 1; p < left.size(); ++p) {
    if (left[p] < 255) {
      left[p] += 1;
      left.resize(p + 1);
      return;
    }
  }
}

// The position in blocks_ becomes the block number stored in the map, so blocks must be added in
// table order.
void SSTableIndexBuilder::add_block(Bytes index_key, ByteRange range, uint64_t first_ordinal) {
  blocks_.push_back(BlockMeta{std::vector<uint8_t>(index_key.begin(), index_key.end()),
                              BlockAddr{range, first_ordinal}});
}

void SSTableIndexBuilder::shorten_last_block_key_given_next_key(Bytes next_key) {
  if (blocks_.empty()) return;
  shorten_index_key(blocks_.back().last_key_or_greater, next_key);
}

IoResult<uint64_t> SSTableIndexBuilder::serialize(common::ByteSink& output) const {
  // The zero returned here is what DictionaryCore::open takes as the sign of a table without an
  // index.
  if (blocks_.size() < 2) return uint64_t{0};
  // The map goes straight to the output, and counting on the way yields the length that a reader
  // needs to split it from the address store.
  common::CountingWriter counter(output);
  auto builder = fst::Builder::new_type(counter, 0);
  if (!builder.has_value()) return kovadb::unexpected(builder.error().into_io_error());
  for (size_t i = 0; i < blocks_.size(); ++i) {
    auto r = builder->insert(blocks_[i].last_key_or_greater, i);
    if (!r.has_value()) return kovadb::unexpected(r.error().into_io_error());
  }
  auto fin = builder->finish();
  if (!fin.has_value()) return kovadb::unexpected(fin.error().into_io_error());
  const uint64_t fst_len = counter.written_bytes();

  BlockAddrStoreWriter store;
  for (const BlockMeta& b : blocks_) store.write_block_meta(b.block_addr);
  store.flush_block();
  std::vector<uint8_t> head;
  // The metadata size comes first so that load() can tell metadata from packed bits.
  kovadb::append_le<uint64_t>(head, store.metadata().size());
  KOVA_TRY(output.write_all(head));
  KOVA_TRY(output.write_all(store.metadata()));
  KOVA_TRY(output.write_all(store.packed()));
  return fst_len;
}

// Undoes serialize(): map, 8-byte metadata length, metadata, packed bits. Both lengths are checked
// before they are used to split.
IoResult<SSTableIndexV3> SSTableIndexV3::load(common::SharedBytes bytes, uint64_t fst_len) {
  if (fst_len > bytes.size()) return kovadb::unexpected(corruption());
  auto [fst_bytes, rest] = bytes.split(static_cast<size_t>(fst_len));
  auto map = fst::Fst::open(std::move(fst_bytes));
  if (!map.has_value()) return kovadb::unexpected(corruption());
  common::SharedBytes reader = rest;
  auto meta_len = reader.read_u64();
  if (!meta_len.has_value() || *meta_len > reader.size()) return kovadb::unexpected(corruption());
  auto [meta, packed] = reader.split(static_cast<size_t>(*meta_len));
  SSTableIndexV3 index;
  index.fst_ = std::move(map).value();
  KOVA_ASSIGN_OR_RETURN(index.store_, BlockAddrStore::open(std::move(meta), std::move(packed)));
  return index;
}

// The first map key at or above the probe names the block, because index keys ascend with block
// numbers.
IoResult<std::optional<uint64_t>> SSTableIndexV3::locate_with_key(Bytes key) const {
  auto stream = fst_->range().ge(key).into_stream();
  if (!stream.has_value()) return kovadb::unexpected(corruption());
  auto has = stream->next();
  if (!has.has_value()) return kovadb::unexpected(corruption());
  if (!*has) return std::optional<uint64_t>();
  return std::optional<uint64_t>(stream->value());
}

namespace sstable_index_v2 {

IoResult<SSTableIndex> SSTableIndex::load(common::SharedBytes bytes) {
  SSTableIndex index;
  DeltaReader<IndexValueReader> reader(std::move(bytes));
  std::vector<uint8_t> key;
  while (true) {
    KOVA_ASSIGN_OR_RETURN(bool has, reader.advance());
    if (!has) break;
    // Index keys are stored as differences like table keys, so the same limit on kept bytes
    // applies.
    if (reader.keep() > key.size()) return kovadb::unexpected(corruption());
    key.resize(static_cast<size_t>(reader.keep()));
    key.insert(key.end(), reader.suffix().begin(), reader.suffix().end());
    index.blocks_.push_back(BlockMeta{key, reader.value()});
  }
  return index;
}

std::optional<uint64_t> SSTableIndex::locate_with_key(Bytes key) const {
  // The binary search relies on the entries being in ascending key order, which load() keeps as
  // read and does not verify.
  auto it = std::partition_point(blocks_.begin(), blocks_.end(), [&](const BlockMeta& b) {
    return std::lexicographical_compare(b.last_key_or_greater.begin(), b.last_key_or_greater.end(),
                                        key.begin(), key.end());
  });
  if (it == blocks_.end()) return std::nullopt;
  return static_cast<uint64_t>(it - blocks_.begin());
}

uint64_t SSTableIndex::locate_with_ord(uint64_t ordinal) const {
  // No block has this number, so get_block() answers none for it.
  if (blocks_.empty()) return ~uint64_t{0};
  // With first ordinals 0, 500 and 1000, ordinal 500 gives block 1, 499 gives block 0 and 5000
  // gives block 2.
  auto it = std::partition_point(blocks_.begin(), blocks_.end(), [&](const BlockMeta& b) {
    return b.block_addr.first_ordinal < ordinal;
  });
  if (it != blocks_.end() && it->block_addr.first_ordinal == ordinal) {
    return static_cast<uint64_t>(it - blocks_.begin());
  }
  // The last entry whose first ordinal is below the ordinal (0 when none is).
  size_t pos = static_cast<size_t>(it - blocks_.begin());
  return pos == 0 ? 0 : pos - 1;
}

std::optional<BlockAddr> SSTableIndex::get_block(uint64_t block) const {
  if (block >= blocks_.size()) return std::nullopt;
  return blocks_[block].block_addr;
}

}  // namespace sstable_index_v2

IoResult<std::optional<uint64_t>> SSTableIndex::locate_with_key(Bytes key) const {
  if (const auto* v2 = std::get_if<sstable_index_v2::SSTableIndex>(&v_)) {
    return v2->locate_with_key(key);
  }
  if (const auto* v3 = std::get_if<SSTableIndexV3>(&v_)) return v3->locate_with_key(key);
  // The single block is named even for a key above all its keys, so the scan itself finds the
  // ordinal past the end.
  return std::optional<uint64_t>(0);
}

uint64_t SSTableIndex::locate_with_ord(uint64_t ordinal) const {
  if (const auto* v2 = std::get_if<sstable_index_v2::SSTableIndex>(&v_)) {
    return v2->locate_with_ord(ordinal);
  }
  if (const auto* v3 = std::get_if<SSTableIndexV3>(&v_)) return v3->locate_with_ord(ordinal);
  return 0;
}

std::optional<BlockAddr> SSTableIndex::get_block(uint64_t block) const {
  if (const auto* v2 = std::get_if<sstable_index_v2::SSTableIndex>(&v_)) {
    return v2->get_block(block);
  }
  if (const auto* v3 = std::get_if<SSTableIndexV3>(&v_)) return v3->get_block(block);
  // The block number is ignored, so asking for the block after the first returns the same one.
  return std::get<BlockAddr>(v_);
}

IoResult<std::optional<BlockAddr>> SSTableIndex::get_block_with_key(Bytes key) const {
  KOVA_ASSIGN_OR_RETURN(std::optional<uint64_t> block, locate_with_key(key));
  if (!block) return std::optional<BlockAddr>();
  return get_block(*block);
}

}  // namespace brennox::sstable
