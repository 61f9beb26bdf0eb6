// The document store writer: packs documents into blocks, compresses each block on its own
// (on the caller's thread or on a dedicated "docstore-compressor-thread"), writes the blocks,
// the layered skip index and the 28-byte footer.
//
// Raw block: the documents back to back, one u32 start offset per document, u32 count.
// Stored block: the raw block (none), or u32 raw length + a raw LZ4 block (lz4).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "text_engine/common/io.h"
#include "text_engine/core/schema/document/compact_doc.h"
#include "text_engine/core/schema/schema.h"
#include "text_engine/core/store/compressor.h"
#include "text_engine/core/store/reader.h"
#include "text_engine/core/store/skip_index.h"

namespace brennox::store {

// The name of the thread that compresses and writes blocks.
inline constexpr std::string_view kCompressorThreadName = "docstore-compressor-thread";
// Messages queued to that thread at most.
inline constexpr size_t kCompressorChannelCapacity = 3;

// Compresses blocks and writes the file; owns the output. Not thread-safe: it lives on the
// writer's thread or on the compressor thread.
class BlockCompressorImpl {
 public:
  BlockCompressorImpl(compressors::Compressor compressor,
                      std::unique_ptr<common::TerminatingWrite> output);

  // REQUIRES: num_docs > 0.
  common::IoResult<void> compress_block_and_write(common::Bytes raw_block, uint32_t num_docs);
  // Appends the source's blocks unchanged and its shifted checkpoints, then releases it.
  common::IoResult<void> stack(StoreReader source);
  // Writes the skip index and the footer and terminates the output.
  common::IoResult<void> close();

 private:
  compressors::Compressor compressor_;
  uint32_t next_doc_ = 0;
  SkipIndexBuilder skip_index_;
  std::vector<uint8_t> scratch_;
  std::unique_ptr<common::TerminatingWrite> output_;
  std::unique_ptr<common::CountingWriter> counting_;  // over *output_
};

// Number of blocks LZ4-compressed by this process so far (lets tests see that stacking never
// recompresses).
uint64_t lz4_blocks_compressed();

class DedicatedCompressor;

// Writes one store. Belongs to one thread at a time. Calling order: any sequence of
// store_document, store_raw and stack, then close once. A writer that has failed is not used
// again. Destroyed without close, it stops its compressor thread without completing the file.
class StoreWriter {
 public:
  // Starts the compressor thread when `dedicated_thread` is set; failing to start it is an
  // I/O error.
  static common::IoResult<StoreWriter> create(std::unique_ptr<common::TerminatingWrite> output,
                                              compressors::Compressor compressor, size_t block_size,
                                              bool dedicated_thread);
  StoreWriter(StoreWriter&&) noexcept;
  StoreWriter& operator=(StoreWriter&&) noexcept;
  ~StoreWriter();

  // Appends the stored fields of `doc` (those the schema marks stored) as the next document.
  common::IoResult<void> store_document(const schema::document::CompactDoc& doc,
                                        const schema::Schema& schema);
  // Appends already serialised document bytes as the next document.
  common::IoResult<void> store_raw(common::Bytes doc_bytes);
  // Ends the open block, then appends the source store's blocks without recompressing them.
  // The source must use this writer's compressor and have an intact skip index.
  common::IoResult<void> stack(StoreReader source);
  // Block-buffer capacity plus four times the start-offset capacity.
  size_t memory_usage() const { return block_.capacity() + 4 * offsets_.capacity(); }
  compressors::Compressor compressor() const { return compressor_; }
  // Ends the open block, writes the skip index and footer and completes the file; with the
  // dedicated thread, joins it and returns its result.
  common::IoResult<void> close();

 private:
  StoreWriter(compressors::Compressor compressor, size_t block_size);
  common::IoResult<void> after_document_added();
  common::IoResult<void> send_current_block_to_compressor();

  std::vector<uint8_t> block_;
  std::vector<uint32_t> offsets_;
  size_t block_size_;
  compressors::Compressor compressor_;
  std::unique_ptr<BlockCompressorImpl> same_thread_;
  std::unique_ptr<DedicatedCompressor> dedicated_;
  bool closed_ = false;
};

}  // namespace brennox::store
