/*
 * Opens a document store and serves documents from it, either one by one or in order. A lookup
 * goes from the document number through the skip index to a checkpoint, from there to a
 * decompressed block, which comes from the cache when possible, and last through the block's
 * offset table to the document's bytes. RawDocIterator walks the bottom layer instead and keeps
 * the current block at hand. Both compare a block's own document count with its checkpoint,
 * because a wrong count would make later documents resolve to the wrong bytes.
 */
#include "text_engine/core/store/reader.h"

#include <climits>
#include <cstring>

#include <fmt/format.h>
#include <lz4.h>

#include "text_engine/core/fastfield/alive_bitset.h"
#include "text_engine/core/schema/document/stored_document.h"
#include "text_engine/core/store/doc_store_footer.h"
#include "text_engine/core/store/messages.h"

namespace brennox::store {
namespace {

using common::IoResult;
using common::SharedBytes;

// Copying, rather than casting the pointer, lets the number lie at an unaligned address.
uint32_t read_u32_at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);  // little-endian targets
  return v;
}

// LZ4 expands a block at most about 255-fold; a larger declared length is damage, refused
// before anything is allocated for it.
constexpr uint64_t kLz4MaxRatio = 255;

// The stored form is a 4-byte decompressed length followed by one LZ4 block.
IoResult<SharedBytes> decompress_lz4(const SharedBytes& stored) {
  if (stored.size() < 4) {
    return kovadb::unexpected(
        common::invalid_data(fmt::format(messages::kLz4BlockTooShort, stored.size())));
  }
  const uint32_t raw_len = read_u32_at(stored.data());
  const size_t compressed_len = stored.size() - 4;
  // LZ4 takes its sizes as int, so both must fit. With 100 stored bytes, 96 are compressed and the
  // declared length may be at most 96 * 255 + 16 = 24496.
  if (compressed_len > static_cast<size_t>(INT_MAX) ||
      raw_len > static_cast<uint64_t>(compressed_len) * kLz4MaxRatio + 16 || raw_len > INT_MAX) {
    return kovadb::unexpected(
        common::invalid_data(fmt::format(messages::kLz4RawLengthTooLarge, stored.size(), raw_len)));
  }
  std::vector<uint8_t> raw(raw_len);
  // One spare byte keeps the destination pointer valid for an empty block.
  raw.reserve(static_cast<size_t>(raw_len) + 1);
  const int decoded = LZ4_decompress_safe(
      reinterpret_cast<const char*>(stored.data() + 4), reinterpret_cast<char*>(raw.data()),
      static_cast<int>(compressed_len), static_cast<int>(raw_len));
  // On malformed input LZ4 returns minus the input position, minus one: -8 stands for byte 7.
  if (decoded < 0) {
    return kovadb::unexpected(
        common::invalid_data(fmt::format(messages::kLz4DecodeFailed, -decoded - 1)));
  }
  // LZ4 treats raw_len as a capacity and succeeds when it writes less, so a short result has to be
  // caught here.
  if (static_cast<uint32_t>(decoded) != raw_len) {
    return kovadb::unexpected(
        common::invalid_data(std::string(messages::kNotCompletelyDecompressed)));
  }
  return SharedBytes(std::move(raw));
}

// Asking for a document the store does not hold is the caller's mistake, so it gets another error
// kind than damage, which goes through corruption.
error::BrennoxError lookup_failed(uint32_t doc) {
  return error::BrennoxError::invalid_argument(fmt::format(messages::kLookupFailed, doc));
}

error::BrennoxError corruption(std::string text) {
  return error::BrennoxError::data_corruption(error::DataCorruption::comment_only(std::move(text)));
}

// A block records how many documents it holds in its last four bytes; a checkpoint that counts
// another number places every later document of the store in the wrong block. A block too short
// for the count is left to block_read_index.
error::Result<void> check_block_count(const SharedBytes& block, const Checkpoint& checkpoint) {
  if (block.size() < 4) return {};
  const uint32_t held = read_u32_at(block.data() + block.size() - 4);
  const uint32_t counted = checkpoint.doc_end - checkpoint.doc_start;
  if (held == counted) return {};
  return kovadb::unexpected(corruption(
      fmt::format(messages::kBlockCountMismatch, held, checkpoint.debug_string(), counted)));
}

}  // namespace

// A hit moves the entry to the front of the list. splice relinks the node without invalidating
// iterators, so index_ stays correct. With capacity 0 each call counts as a miss and takes no
// lock.
std::optional<SharedBytes> BlockCache::get(uint64_t key) {
  if (capacity_ > 0) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      // Taken while the lock is held, since a put on another thread could evict the entry right
      // after it is released.
      SharedBytes block = it->second->second;
      hits_.fetch_add(1, std::memory_order_relaxed);
      return block;
    }
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

void BlockCache::put(uint64_t key, SharedBytes block) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  // Two threads can miss the same block and both read it; the second put then replaces the value
  // instead of adding a duplicate key.
  if (it != index_.end()) {
    it->second->second = std::move(block);
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  if (lru_.size() >= capacity_) {
    // The key is read from the list's last node, so the index entry has to go before the node
    // does.
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.emplace_front(key, std::move(block));
  index_.emplace(key, lru_.begin());
}

CacheStats BlockCache::stats() const {
  CacheStats s;
  {
    std::lock_guard lock(mu_);
    s.num_entries = lru_.size();
  }
  // The counters are read outside the lock, so under concurrent use they need not match
  // num_entries exactly.
  s.hits = hits_.load(std::memory_order_relaxed);
  s.misses = misses_.load(std::memory_order_relaxed);
  return s;
}

StoreReader::StoreReader(compressors::Compressor compressor, uint32_t version,
                         common::FileSlice data, std::shared_ptr<const SkipIndex> skip_index,
                         size_t cache_num_blocks)
    : compressor_(compressor),
      doc_store_version_(version),
      data_(std::move(data)),
      skip_index_(std::move(skip_index)),
      cache_(std::make_unique<BlockCache>(cache_num_blocks)) {
  // A null one_layer_ later tells doc_bytes to skip the whole-store count check. std::once_flag
  // cannot be moved, so keeping it behind a pointer leaves the reader movable.
  if (skip_index_->layers().size() == 1) one_layer_ = std::make_unique<OneLayerCheck>();
}

// The file is block data, then the skip index, then the footer. With 1000 bytes and a footer
// offset of 900, the body has 972 bytes, of which 0 to 900 are data and 900 to 972 are the skip
// index. The footer is validated before anything is cut by it.
IoResult<StoreReader> StoreReader::open(common::FileSlice store_file, size_t cache_num_blocks) {
  const uint64_t len = store_file.len();
  if (len < DocStoreFooter::kSizeInBytes) {
    return kovadb::unexpected(common::unexpected_eof(fmt::format(messages::kFileTooShort, len)));
  }
  auto [body, footer_slice] = store_file.split_from_end(DocStoreFooter::kSizeInBytes);
  KOVA_ASSIGN_OR_RETURN(SharedBytes footer_bytes, footer_slice.read_bytes());
  // from_bytes fails its check on another length, so a short read must become an ordinary error
  // first.
  if (footer_bytes.size() != DocStoreFooter::kSizeInBytes) {
    return kovadb::unexpected(common::fill_buffer_error());
  }
  const DocStoreFooter footer = DocStoreFooter::from_bytes(footer_bytes.as_slice());
  if (footer.doc_store_version != 1 && footer.doc_store_version != 2) {
    return kovadb::unexpected(
        common::invalid_data(fmt::format(messages::kInvalidVersion, footer.doc_store_version)));
  }
  // kLz4 is the highest code, so passing this test makes the cast to the enum below valid.
  if (footer.compressor_code > static_cast<uint8_t>(compressors::Compressor::kLz4)) {
    return kovadb::unexpected(
        common::invalid_data(fmt::format(messages::kUnknownCompressor, footer.compressor_code)));
  }
  if (footer.offset > body.len()) {
    return kovadb::unexpected(common::invalid_data(
        fmt::format(messages::kSkipOffsetBeyondBody, footer.offset, body.len())));
  }
  auto [data, skip_slice] = body.split(footer.offset);
  KOVA_ASSIGN_OR_RETURN(SharedBytes skip_bytes, skip_slice.read_bytes());
  KOVA_ASSIGN_OR_RETURN(SkipIndex skip_index, SkipIndex::open(std::move(skip_bytes)));
  return StoreReader(static_cast<compressors::Compressor>(footer.compressor_code),
                     footer.doc_store_version, std::move(data),
                     std::make_shared<const SkipIndex>(std::move(skip_index)), cache_num_blocks);
}

// Blocks are cached by their start offset in decompressed form, so a hit skips both the read and
// the LZ4 work. Failures are not cached and are tried again by the next call.
IoResult<SharedBytes> StoreReader::read_block(const Checkpoint& checkpoint) const {
  if (auto cached = cache_->get(checkpoint.byte_start)) return std::move(*cached);
  // The range comes from the stored index, so it must be ordered and inside the data before it is
  // used for a slice.
  if (checkpoint.byte_start > checkpoint.byte_end || checkpoint.byte_end > data_.len()) {
    return kovadb::unexpected(common::invalid_data(fmt::format(
        messages::kBlockOutsideData, checkpoint.byte_start, checkpoint.byte_end, data_.len())));
  }
  KOVA_ASSIGN_OR_RETURN(SharedBytes stored,
                        data_.read_bytes_slice(checkpoint.byte_start, checkpoint.byte_end));
  SharedBytes block;
  if (compressor_ == compressors::Compressor::kLz4) {
    KOVA_ASSIGN_OR_RETURN(block, decompress_lz4(stored));
  } else {
    block = std::move(stored);
  }
  cache_->put(checkpoint.byte_start, block);
  return block;
}

// A block holds the documents' bytes, one 32-bit start offset per document, and the count in the
// last four bytes. Documents of 3 and 5 bytes give 8 + 8 + 4 = 20 bytes with offsets 0 and 3; the
// table begins at 20 - 4 - 8 = 8, so position 0 is 0..3 and position 1 is 3..8.
error::Result<common::ByteRange> StoreReader::block_read_index(const SharedBytes& block,
                                                               uint32_t position) {
  const size_t len = block.size();
  if (len < 4) return kovadb::unexpected(common::fill_buffer_error());
  const uint32_t n = read_u32_at(block.data() + len - 4);
  if (position > n) {
    return kovadb::unexpected(
        error::BrennoxError::internal_error(std::string(messages::kWrongBlock)));
  }
  // Computed in 64 bits, since 4 * n can exceed 32 bits. It must hold before offsets_begin is
  // derived, or that subtraction would wrap.
  if (4 + 4 * static_cast<uint64_t>(n) > len) {
    return kovadb::unexpected(common::invalid_data(fmt::format(messages::kBlockTooShort, len, n)));
  }
  const size_t offsets_begin = len - 4 - 4 * static_cast<size_t>(n);
  if (position == n) return kovadb::unexpected(common::fill_buffer_error());
  const uint8_t* offsets = block.data() + offsets_begin;
  const uint64_t start = read_u32_at(offsets + 4 * static_cast<size_t>(position));
  // The last document has no following offset and ends where the offset table begins.
  const uint64_t end = position + 1 < n
                           ? read_u32_at(offsets + 4 * (static_cast<size_t>(position) + 1))
                           : offsets_begin;
  // Offsets are stored data too: a falling pair or one reaching into the table would give a wrong
  // slice.
  if (start > end || end > offsets_begin) {
    return kovadb::unexpected(common::invalid_data(
        fmt::format(messages::kDocRangeOutsideBlock, start, end, offsets_begin)));
  }
  return common::ByteRange{start, end};
}

error::Result<SharedBytes> StoreReader::doc_bytes(uint32_t doc) const {
  // A store without layers holds no document.
  if (skip_index_->empty()) return kovadb::unexpected(lookup_failed(doc));
  const SkipIndex::Found found = skip_index_->find(doc);
  if (found.damaged) {
    return kovadb::unexpected(corruption(fmt::format(messages::kSkipIndexDamaged, doc)));
  }
  const std::optional<Checkpoint>& checkpoint = found.checkpoint;
  if (!checkpoint) return kovadb::unexpected(lookup_failed(doc));
  // Without this test, doc - doc_start below would wrap to a huge position.
  if (doc < checkpoint->doc_start) {
    return kovadb::unexpected(
        corruption(fmt::format(messages::kDocNotInCheckpoint, doc, checkpoint->debug_string())));
  }
  KOVA_ASSIGN_OR_RETURN(SharedBytes block, read_block(*checkpoint));
  KOVA_TRY(check_block_count(block, *checkpoint));
  if (one_layer_) {
    // With no layer above its checkpoints, an earlier block's count is all that says where
    // this block's documents start.
    std::call_once(one_layer_->once, [&] { one_layer_->first_bad_doc = first_miscounted_doc(); });
    // If the checkpoint for documents 0 to 3 covers a block that holds only 2, first_bad_doc is 0,
    // and a lookup of document 4 in the next block fails here even though that block's own count
    // is right.
    if (checkpoint->doc_start >= one_layer_->first_bad_doc) {
      return kovadb::unexpected(
          corruption(fmt::format(messages::kAfterMiscountedBlock, doc, one_layer_->first_bad_doc)));
    }
  }
  KOVA_ASSIGN_OR_RETURN(common::ByteRange range,
                        block_read_index(block, doc - checkpoint->doc_start));
  return block.slice(static_cast<size_t>(range.start), static_cast<size_t>(range.end));
}

// Returns the first document of the first block whose count disagrees with its checkpoint, or
// UINT32_MAX when none does. The blocks pass through read_block and therefore through the cache.
uint32_t StoreReader::first_miscounted_doc() const {
  for (const Checkpoint& c : skip_index_->checkpoints()) {
    // A block that cannot be read is reported by its own reads.
    IoResult<SharedBytes> block = read_block(c);
    if (block && !check_block_count(*block, c)) return c.doc_start;
  }
  return UINT32_MAX;
}

// Checks the index as a whole instead of per lookup. The block counts are read only for a
// single-layer index, the same case in which doc_bytes needs them.
IoResult<void> StoreReader::check_checkpoints() const {
  if (!skip_index_->layers_fit()) {
    return kovadb::unexpected(common::invalid_data(std::string(messages::kLayersDoNotFit)));
  }
  if (skip_index_->layers().size() == 1) {
    const uint32_t bad = first_miscounted_doc();
    if (bad != UINT32_MAX) {
      return kovadb::unexpected(common::invalid_data(fmt::format(messages::kMiscountedBlock, bad)));
    }
  }
  return {};
}

error::Result<schema::document::CompactDoc> StoreReader::get(uint32_t doc) const {
  KOVA_ASSIGN_OR_RETURN(SharedBytes bytes, doc_bytes(doc));
  // The version goes along because version 1 and 2 stores differ in the unit of stored dates.
  auto loaded = schema::document::load_stored_document(bytes.as_slice(), doc_store_version_);
  if (!loaded) {
    return kovadb::unexpected(error::BrennoxError::deserialize_error(std::move(loaded).error()));
  }
  return std::move(loaded).value();
}

// The iterator holds a plain pointer to the reader, which must outlive it.
RawDocIterator::RawDocIterator(const StoreReader& reader, const fastfield::AliveBitSet* alive)
    : reader_(&reader),
      alive_(alive),
      skip_index_(reader.skip_index_),
      cursor_(skip_index_->bottom_layer()) {
  // A second cursor runs through the whole bottom layer to find the end of the last document,
  // leaving cursor_ at the start for the iteration itself.
  LayerCursor walk = skip_index_->bottom_layer();
  while (auto c = walk.next()) last_doc_ = c->doc_end;
  checkpoint_ = cursor_.next();
  load_block();
}

// Errors are kept, not returned: next reports them when it reaches a live document of this block,
// so a damaged block whose documents are all deleted goes unreported.
void RawDocIterator::load_block() {
  position_ = 0;
  block_count_error_.reset();
  if (!checkpoint_) return;
  block_ = reader_->read_block(*checkpoint_);
  if (!block_) return;
  if (auto checked = check_block_count(*block_, *checkpoint_); !checked) {
    block_count_error_ = std::move(checked).error();
  }
}

std::optional<error::Result<SharedBytes>> RawDocIterator::next() {
  while (!finished_ && doc_ < last_doc_) {
    const uint32_t doc = doc_;
    // A loop, because a checkpoint may cover zero documents and must then be passed over at once.
    while (checkpoint_ && doc >= checkpoint_->doc_end) {
      const Checkpoint prev = *checkpoint_;
      checkpoint_ = cursor_.next();
      // Positions are counted from the start of each block, so a gap or an overlap would pair
      // documents with the wrong bytes; iteration ends here.
      if (checkpoint_ && checkpoint_->doc_start != prev.doc_end) {
        finished_ = true;
        return error::Result<SharedBytes>(kovadb::unexpected(corruption(fmt::format(
            messages::kCheckpointGap, checkpoint_->debug_string(), prev.debug_string()))));
      }
      load_block();
    }
    if (checkpoint_ && doc < checkpoint_->doc_start) {
      // Only the first checkpoint can start late: the others were checked to follow.
      finished_ = true;
      return error::Result<SharedBytes>(kovadb::unexpected(corruption(fmt::format(
          messages::kCheckpointGap, checkpoint_->debug_string(), "the start of the store"))));
    }
    // Both counters advance before the alive test, because deleted documents still occupy their
    // place in the block. In a block starting at document 4, skipping a deleted 5 leaves 6 at
    // position 2.
    ++doc_;
    const uint32_t position = position_++;
    if (alive_ != nullptr && !alive_->is_alive(doc)) continue;
    if (!checkpoint_) {
      finished_ = true;
      return error::Result<SharedBytes>(
          kovadb::unexpected(corruption(std::string(messages::kCheckpointNone))));
    }
    // finished_ stays false: the checkpoint still says which documents the block covers, so each
    // live one gets this error and iteration can go on to the next block.
    if (!block_) {
      return error::Result<SharedBytes>(kovadb::unexpected(
          common::IoError(block_.error().kind(), std::string(messages::kBlockReadFailed))));
    }
    if (block_count_error_) {
      // The documents after a miscounted block cannot be placed either.
      finished_ = true;
      return error::Result<SharedBytes>(kovadb::unexpected(*block_count_error_));
    }
    // The position came from counting, not from a lookup. A bad range fails this document alone,
    // and the next call continues with the one after it.
    auto range = StoreReader::block_read_index(*block_, position);
    if (!range) return error::Result<SharedBytes>(kovadb::unexpected(std::move(range).error()));
    return error::Result<SharedBytes>(
        block_->slice(static_cast<size_t>(range->start), static_cast<size_t>(range->end)));
  }
  finished_ = true;
  return std::nullopt;
}

}  // namespace brennox::store
