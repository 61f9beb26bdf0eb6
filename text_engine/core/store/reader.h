// The document store reader: fetches one document's bytes by id through the skip index and a
// cache of decompressed blocks, iterates the alive documents in id order for merges, and hands
// its block data and bottom-layer checkpoints to a writer that stacks whole stores.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "text_engine/common/file_slice.h"
#include "text_engine/common/io.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/schema/document/compact_doc.h"
#include "text_engine/core/store/checkpoint.h"
#include "text_engine/core/store/compressor.h"
#include "text_engine/core/store/skip_index.h"

namespace brennox::fastfield {
class AliveBitSet;
}

namespace brennox::store {

struct CacheStats {
  size_t num_entries = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;
};

// A least-recently-used map from a block's start offset to its decompressed bytes, holding at
// most `capacity` blocks; capacity 0 keeps nothing and every lookup is a miss. Thread-safe: the
// map sits behind `mu_`, held only for one lookup or one insertion; the counters are atomic.
class BlockCache {
 public:
  explicit BlockCache(size_t capacity) : capacity_(capacity) {}

  // The cached block (now the most recently used), counting a hit or a miss.
  std::optional<common::SharedBytes> get(uint64_t key);
  // Inserts or replaces the block, evicting the least recently used one when full.
  void put(uint64_t key, common::SharedBytes block);
  CacheStats stats() const;
  size_t capacity() const { return capacity_; }

 private:
  using Entry = std::pair<uint64_t, common::SharedBytes>;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // guarded by mu_; front is the most recently used
  std::unordered_map<uint64_t, std::list<Entry>::iterator> index_;  // guarded by mu_
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

class StoreReader;

// The bytes of the alive documents of a store in id order, one result per alive document,
// reading each block once as the caller advances. Borrows the reader, which must outlive it.
class RawDocIterator {
 public:
  // The next document's bytes or its error; nothing at the end. After the error of a skip
  // index that runs out of checkpoints, the iteration ends.
  std::optional<error::Result<common::SharedBytes>> next();

 private:
  friend class StoreReader;
  RawDocIterator(const StoreReader& reader, const fastfield::AliveBitSet* alive);
  void load_block();

  const StoreReader* reader_;
  const fastfield::AliveBitSet* alive_;
  std::shared_ptr<const SkipIndex> skip_index_;
  LayerCursor cursor_;
  uint32_t last_doc_ = 0;
  uint32_t doc_ = 0;
  uint32_t position_ = 0;
  std::optional<Checkpoint> checkpoint_;
  common::IoResult<common::SharedBytes> block_;
  // Set when the current block holds another number of documents than its checkpoint counts.
  std::optional<error::BrennoxError> block_count_error_;
  bool finished_ = false;
};

// Reads one store. Every member but the cache is immutable after `open`, so a reader may be
// used from several threads at once. Move-only.
class StoreReader {
 public:
  // Opens the store's bytes (without the managed directory's footer) with a cache of
  // `cache_num_blocks` decompressed blocks. Damaged trailers and skip indexes are refused.
  static common::IoResult<StoreReader> open(common::FileSlice store_file, size_t cache_num_blocks);

  StoreReader(StoreReader&&) noexcept = default;
  StoreReader& operator=(StoreReader&&) noexcept = default;

  // The bytes of document `doc`, a view into its cached decompressed block.
  error::Result<common::SharedBytes> doc_bytes(uint32_t doc) const;
  // The stored document, decoded with this store's version.
  error::Result<schema::document::CompactDoc> get(uint32_t doc) const;

  // The bottom-layer checkpoint whose documents include `doc`, or nothing.
  std::optional<Checkpoint> locate(uint32_t doc) const { return skip_index_->seek(doc); }
  // The decompressed block of a bottom-layer checkpoint, through the cache.
  common::IoResult<common::SharedBytes> read_block(const Checkpoint& checkpoint) const;
  // The byte range of the document at `position` inside a decompressed block.
  static error::Result<common::ByteRange> block_read_index(const common::SharedBytes& block,
                                                           uint32_t position);

  // The alive documents in id order (every document when `alive` is null). The bit set is
  // borrowed and must outlive the iterator.
  RawDocIterator iter_raw(const fastfield::AliveBitSet* alive) const {
    return RawDocIterator(*this, alive);
  }

  const SkipIndex& skip_index() const { return *skip_index_; }
  std::vector<Checkpoint> checkpoints() const { return skip_index_->checkpoints(); }
  // The whole block-data region (what stacking copies).
  common::IoResult<common::SharedBytes> block_data() const { return data_.read_bytes(); }
  uint64_t block_data_len() const { return data_.len(); }

  // Checks what a stacking writer copies without reading it: that the layers of the skip index
  // fit together and, for a store of one layer, that each block holds the documents its
  // checkpoint counts. Invalid data otherwise.
  common::IoResult<void> check_checkpoints() const;

  compressors::Compressor compressor() const { return compressor_; }
  uint32_t doc_store_version() const { return doc_store_version_; }
  CacheStats cache_stats() const { return cache_->stats(); }

 private:
  friend class RawDocIterator;
  StoreReader(compressors::Compressor compressor, uint32_t version, common::FileSlice data,
              std::shared_ptr<const SkipIndex> skip_index, size_t cache_num_blocks);

  // The first document of the first block that holds another number of documents than its
  // checkpoint counts (reading every block), UINT32_MAX when there is none.
  uint32_t first_miscounted_doc() const;

  // A store of one layer has nothing above its checkpoints to check them against: its blocks'
  // counts are checked once, on the first document read. Small: the layer has at most eight.
  struct OneLayerCheck {
    std::once_flag once;
    uint32_t first_bad_doc = UINT32_MAX;  // written under `once`
  };

  compressors::Compressor compressor_;
  uint32_t doc_store_version_;
  common::FileSlice data_;
  std::shared_ptr<const SkipIndex> skip_index_;
  std::unique_ptr<BlockCache> cache_;
  std::unique_ptr<OneLayerCheck> one_layer_;  // set for a store of one layer
};

}  // namespace brennox::store
