/*
 * Builds a block-compressed document store. StoreWriter collects serialized documents and their
 * start offsets in one raw block and, once it is large enough, hands it to BlockCompressorImpl,
 * which compresses it, appends it to the output and records a checkpoint. The hand-over is a
 * direct call or a message over a bounded channel to the thread of DedicatedCompressor, which
 * drives the same implementation. Existing stores can be stacked in between without recompressing
 * their blocks. Only closing writes the skip index and footer after the last block.
 */
#include "text_engine/core/store/writer.h"

#include <climits>
#include <cstring>
#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <lz4.h>

#include "src/common/check.h"
#include "text_engine/common/thread_name.h"
#include "text_engine/core/schema/document/stored_document.h"
#include "text_engine/core/store/channel.h"
#include "text_engine/core/store/doc_store_footer.h"
#include "text_engine/core/store/messages.h"

namespace brennox::store {
namespace {

using common::IoResult;

std::atomic<uint64_t> g_lz4_blocks{0};

common::IoError invalid_input(std::string message) {
  return common::IoError(common::IoErrorKind::kInvalidInput, std::move(message));
}

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t buf[4];
  std::memcpy(buf, &v, 4);  // little-endian targets
  out.insert(out.end(), buf, buf + 4);
}

// The first options object found decides; a field type with none of them counts as not stored.
bool is_stored(const schema::FieldEntry& entry) {
  const schema::FieldType& t = entry.field_type();
  if (auto* o = t.text_options()) return o->stored;
  if (auto* o = t.numeric_options()) return o->stored;
  if (auto* o = t.date_options()) return o->stored;
  if (auto* o = t.facet_options()) return o->stored;
  if (auto* o = t.bytes_options()) return o->stored;
  if (auto* o = t.json_object_options()) return o->stored;
  if (auto* o = t.ip_addr_options()) return o->stored;
  return false;
}

}  // namespace

uint64_t lz4_blocks_compressed() { return g_lz4_blocks.load(std::memory_order_relaxed); }

// ---- BlockCompressorImpl ----

BlockCompressorImpl::BlockCompressorImpl(compressors::Compressor compressor,
                                         std::unique_ptr<common::TerminatingWrite> output)
    : compressor_(compressor),
      output_(std::move(output)),
      counting_(std::make_unique<common::CountingWriter>(*output_)) {}

// Document ids and the skip index advance only after the write succeeded. With next_doc_ at 10, a
// block of 3 documents written to bytes 500 to 620 gives the checkpoint {10, 13, 500, 620} and
// moves next_doc_ to 13.
IoResult<void> BlockCompressorImpl::compress_block_and_write(common::Bytes raw_block,
                                                             uint32_t num_docs) {
  KOVA_CHECK(num_docs > 0, "assertion failed: num_docs_in_block > 0");
  scratch_.clear();
  if (compressor_ == compressors::Compressor::kLz4) {
    // Must come before the casts below, because LZ4 takes its lengths as int.
    if (raw_block.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
      return kovadb::unexpected(common::invalid_data(
          fmt::format(messages::kBlockTooLarge, raw_block.size(), LZ4_MAX_INPUT_SIZE)));
    }
    const int raw_len = static_cast<int>(raw_block.size());
    const int bound = LZ4_compressBound(raw_len);
    // An LZ4 block does not record its decompressed size, so the raw length goes in front as 4
    // bytes. The buffer is sized for the worst case here and trimmed to the real length
    // afterwards.
    scratch_.resize(4 + static_cast<size_t>(bound));
    const uint32_t len32 = static_cast<uint32_t>(raw_len);
    std::memcpy(scratch_.data(), &len32, 4);
    const int written =
        LZ4_compress_default(reinterpret_cast<const char*>(raw_block.data()),
                             reinterpret_cast<char*>(scratch_.data() + 4), raw_len, bound);
    // Counted before the result is checked, so a failed attempt is included.
    g_lz4_blocks.fetch_add(1, std::memory_order_relaxed);
    if (written <= 0) {
      return kovadb::unexpected(
          common::invalid_data(fmt::format(messages::kLz4CompressFailed, raw_len)));
    }
    scratch_.resize(4 + static_cast<size_t>(written));
  } else {
    // Without LZ4 the block is written as it is, with no length prefix.
    scratch_.assign(raw_block.begin(), raw_block.end());
  }
  const uint64_t start = counting_->written_bytes();
  KOVA_TRY(counting_->write_all(scratch_));
  const uint64_t end = counting_->written_bytes();
  skip_index_.insert(Checkpoint{next_doc_, next_doc_ + num_docs, start, end});
  next_doc_ += num_docs;
  return {};
}

// Appends the source's compressed bytes unchanged and re-registers its checkpoints, shifted to
// this store's position. All checks run before the first write, so a rejected source leaves
// output, index and next_doc_ untouched.
IoResult<void> BlockCompressorImpl::stack(StoreReader source) {
  if (source.compressor() != compressor_) {
    return kovadb::unexpected(invalid_input(fmt::format(messages::kStackCompressorMismatch,
                                                        compressors::json_name(source.compressor()),
                                                        compressors::json_name(compressor_))));
  }
  // The source's checkpoints must tile its block data from the start and count what its
  // blocks hold, or the shifted ones would misplace every later document of this store.
  KOVA_TRY(source.check_checkpoints());
  const std::vector<Checkpoint> checkpoints = source.checkpoints();
  // Starting from zeros puts the first checkpoint under the same test as the later ones. For a
  // source without checkpoints prev stays zero, so only empty block data passes the length check
  // below.
  Checkpoint prev{0, 0, 0, 0};
  for (const Checkpoint& c : checkpoints) {
    if (!c.follows(prev) || c.doc_end <= c.doc_start) {
      return kovadb::unexpected(common::invalid_data(
          fmt::format(messages::kStackDamagedSource, c.debug_string(), prev.debug_string())));
    }
    prev = c;
  }
  if (prev.byte_end != source.block_data_len()) {
    return kovadb::unexpected(common::invalid_data(
        fmt::format(messages::kStackDamagedSource, "end of block data", prev.debug_string())));
  }
  // Summed in 64 bits, since a u32 sum would wrap: 4,000,000,000 present plus 300,000,000 stacked
  // documents exceeds 4,294,967,295 and is refused.
  if (static_cast<uint64_t>(next_doc_) + prev.doc_end > UINT32_MAX) {
    return kovadb::unexpected(
        common::invalid_data(fmt::format(messages::kStackDocOverflow, prev.doc_end, next_doc_)));
  }
  // Both shifts are taken before the write, which moves the byte counter. With 100 documents and
  // 4000 bytes already written, a source checkpoint {0, 20, 0, 900} becomes {100, 120, 4000,
  // 4900}.
  const uint32_t doc_shift = next_doc_;
  const uint64_t byte_shift = counting_->written_bytes();
  KOVA_ASSIGN_OR_RETURN(common::SharedBytes data, source.block_data());
  KOVA_TRY(counting_->write_all(data.as_slice()));
  for (const Checkpoint& c : checkpoints) {
    skip_index_.insert(Checkpoint{c.doc_start + doc_shift, c.doc_end + doc_shift,
                                  c.byte_start + byte_shift, c.byte_end + byte_shift});
  }
  next_doc_ = doc_shift + prev.doc_end;
  return {};
}

// The skip index starts where the block data ends, and the footer records that offset, so it has
// to be read before the tail is written.
IoResult<void> BlockCompressorImpl::close() {
  const uint64_t skip_index_offset = counting_->written_bytes();
  std::vector<uint8_t> tail;
  skip_index_.finish_into(tail);
  DocStoreFooter footer;
  footer.offset = skip_index_offset;
  footer.compressor_code = static_cast<uint8_t>(compressor_);
  const auto footer_bytes = footer.to_bytes();
  tail.insert(tail.end(), footer_bytes.begin(), footer_bytes.end());
  KOVA_TRY(counting_->write_all(tail));
  KOVA_TRY(counting_->flush());
  // The counter refers to *output_, so it goes before the output is given away. Nothing can be
  // written through this object afterwards.
  counting_.reset();
  return common::terminate(std::move(output_));
}

// ---- the compressor thread ----

namespace {

// Either "compress and write" (a raw block and its document count) or "stack" (a source
// store, handed over to the thread).
struct BlockCompressorMessage {
  std::vector<uint8_t> raw_block;
  uint32_t num_docs = 0;
  // Non-null selects stacking; raw_block and num_docs are then ignored.
  std::unique_ptr<StoreReader> source;
};

// What the thread leaves behind for the joiner; written by the thread before it ends and read
// after the join.
struct ThreadOutcome {
  // Stays empty if the thread ends without a result, which the joiner reports as a panic.
  std::optional<IoResult<void>> result;
  bool panicked = false;
};

}  // namespace

// Runs one BlockCompressorImpl on its own thread. The first failure there ends the message loop
// and reaches the caller through a later send or through close.
class DedicatedCompressor {
 public:
  // The thread keeps a raw pointer to the object, hence the heap allocation: its address must stay
  // fixed while the thread runs. If spawning throws, thread_ is still empty and the destructor has
  // nothing to join.
  static IoResult<std::unique_ptr<DedicatedCompressor>> start(
      std::unique_ptr<BlockCompressorImpl> impl) {
    auto self = std::unique_ptr<DedicatedCompressor>(new DedicatedCompressor());
    DedicatedCompressor* raw = self.get();
    try {
      raw->thread_ = common::spawn_named_thread(
          std::string(kCompressorThreadName),
          [raw, impl = std::move(impl)]() mutable { raw->run(std::move(impl)); });
    } catch (const std::system_error& e) {
      return kovadb::unexpected(
          common::other_error(fmt::format(messages::kThreadStartFailed, e.what())));
    }
    return self;
  }

  ~DedicatedCompressor() {
    if (thread_) {
      // Set before the sender closes, so that the thread sees the flag when its loop ends and does
      // not finish the file with an index and footer.
      abandoned_.store(true);
      channel_.close_sender();
      thread_->join();
    }
  }

  // A refused message means the receiver is gone, so the thread is joined and its own error
  // returned. The generic error remains for a thread that ended without one.
  IoResult<void> send(BlockCompressorMessage message) {
    if (channel_.send(std::move(message))) return {};
    KOVA_TRY(harvest_thread_result(take_thread()));
    return kovadb::unexpected(common::other_error(std::string(messages::kUnidentifiedError)));
  }

  IoResult<void> close() {
    // Has to precede the join: the closed channel is what ends the receive loop and lets the
    // thread finish the store.
    channel_.close_sender();
    return harvest_thread_result(take_thread());
  }

 private:
  DedicatedCompressor() : channel_(kCompressorChannelCapacity) {}

  std::optional<std::thread> take_thread() {
    std::optional<std::thread> t = std::move(thread_);
    // A moved-from optional still holds a value, so without the reset the destructor would try to
    // join an empty thread.
    thread_.reset();
    return t;
  }

  IoResult<void> harvest_thread_result(std::optional<std::thread> thread) {
    if (!thread) {
      return kovadb::unexpected(common::other_error(std::string(messages::kThreadAlreadyJoined)));
    }
    // The join also makes the thread's writes to outcome_ visible here; reading it earlier would
    // be a data race.
    thread->join();
    if (outcome_.panicked || !outcome_.result) {
      return kovadb::unexpected(common::other_error(std::string(messages::kThreadPanicked)));
    }
    return std::move(*outcome_.result);
  }

  // Catches everything, since an exception leaving a thread function terminates the process. The
  // outcome is set before the receiver is dropped.
  void run(std::unique_ptr<BlockCompressorImpl> impl) {
    try {
      outcome_.result = run_messages(*impl);
    } catch (...) {
      outcome_.panicked = true;
    }
    // Every exit leaves the channel, so a blocked or later send learns of it.
    channel_.drop_receiver();
  }

  IoResult<void> run_messages(BlockCompressorImpl& impl) {
    while (std::optional<BlockCompressorMessage> message = channel_.recv()) {
      if (message->source) {
        KOVA_TRY(impl.stack(std::move(*message->source)));
        message->source.reset();
      } else {
        KOVA_TRY(impl.compress_block_and_write(message->raw_block, message->num_docs));
      }
    }
    // A writer dropped without close leaves its file incomplete.
    if (abandoned_.load()) return {};
    return impl.close();
  }

  BoundedChannel<BlockCompressorMessage> channel_;
  std::optional<std::thread> thread_;
  std::atomic<bool> abandoned_{false};
  ThreadOutcome outcome_;
};

// ---- StoreWriter ----

StoreWriter::StoreWriter(compressors::Compressor compressor, size_t block_size)
    : block_size_(block_size), compressor_(compressor) {}

// Defaulted here because DedicatedCompressor is a complete type only in this source file.
StoreWriter::StoreWriter(StoreWriter&&) noexcept = default;
StoreWriter& StoreWriter::operator=(StoreWriter&&) noexcept = default;
StoreWriter::~StoreWriter() = default;

// Sets exactly one of dedicated_ and same_thread_; the later methods choose their path by testing
// dedicated_.
IoResult<StoreWriter> StoreWriter::create(std::unique_ptr<common::TerminatingWrite> output,
                                          compressors::Compressor compressor, size_t block_size,
                                          bool dedicated_thread) {
  StoreWriter writer(compressor, block_size);
  auto impl = std::make_unique<BlockCompressorImpl>(compressor, std::move(output));
  if (dedicated_thread) {
    KOVA_ASSIGN_OR_RETURN(writer.dedicated_, DedicatedCompressor::start(std::move(impl)));
  } else {
    writer.same_thread_ = std::move(impl);
  }
  return writer;
}

// Serializes the stored fields straight into the current block. On failure the block and offsets
// are cut back, so the documents before it stay intact.
IoResult<void> StoreWriter::store_document(const schema::document::CompactDoc& doc,
                                           const schema::Schema& schema) {
  if (closed_) return kovadb::unexpected(common::other_error(std::string(messages::kWriterClosed)));
  const size_t before = block_.size();
  offsets_.push_back(static_cast<uint32_t>(before));
  auto written = schema::document::StoredDocumentWriter(block_).write_document(
      doc, [&schema](schema::document::FieldId field) {
        // The range check guards the index; a field id outside the schema counts as not stored.
        return field < schema.num_fields() && is_stored(schema.fields()[field]);
      });
  if (!written) {
    block_.resize(before);
    offsets_.pop_back();
    return written;
  }
  return after_document_added();
}

// Takes bytes that are already serialized, so no schema filter applies.
IoResult<void> StoreWriter::store_raw(common::Bytes doc_bytes) {
  if (closed_) return kovadb::unexpected(common::other_error(std::string(messages::kWriterClosed)));
  offsets_.push_back(static_cast<uint32_t>(block_.size()));
  block_.insert(block_.end(), doc_bytes.begin(), doc_bytes.end());
  return after_document_added();
}

IoResult<void> StoreWriter::after_document_added() {
  // Start offsets are u32: a block never reaches 4 GiB.
  if (block_.size() + 4 * offsets_.size() + 4 > UINT32_MAX) {
    return kovadb::unexpected(invalid_input(fmt::format(
        messages::kBlockTooLarge, block_.size() + 4 * offsets_.size() + 4, UINT32_MAX)));
  }
  // Tested after adding, so a block may exceed block_size_ by its last document. Each document
  // counts 8 bytes extra: at a block size of 16384, 100 documents are sent once their data passes
  // 15584 bytes.
  if (block_.size() + 8 * offsets_.size() > block_size_) {
    return send_current_block_to_compressor();
  }
  return {};
}

IoResult<void> StoreWriter::send_current_block_to_compressor() {
  // The count, not the buffer, decides: a document may be empty.
  if (offsets_.empty()) return {};
  // The block ends with the start offsets and then the count. Documents of 5 and 3 bytes are
  // followed by 0, 5 and 2, making 20 bytes in all.
  for (uint32_t offset : offsets_) append_u32(block_, offset);
  const uint32_t num_docs = static_cast<uint32_t>(offsets_.size());
  append_u32(block_, num_docs);
  if (dedicated_) {
    KOVA_TRY(
        dedicated_->send(BlockCompressorMessage{std::vector<uint8_t>(block_), num_docs, nullptr}));
  } else {
    KOVA_TRY(same_thread_->compress_block_and_write(block_, num_docs));
  }
  block_.clear();
  offsets_.clear();
  return {};
}

IoResult<void> StoreWriter::stack(StoreReader source) {
  if (closed_) return kovadb::unexpected(common::other_error(std::string(messages::kWriterClosed)));
  // Pending documents go out first, so they keep lower ids than the stacked ones.
  KOVA_TRY(send_current_block_to_compressor());
  if (dedicated_)
    return dedicated_->send(
        BlockCompressorMessage{{}, 0, std::make_unique<StoreReader>(std::move(source))});
  return same_thread_->stack(std::move(source));
}

IoResult<void> StoreWriter::close() {
  if (closed_) return kovadb::unexpected(common::other_error(std::string(messages::kWriterClosed)));
  // Set before any work, so a failed close cannot be repeated.
  closed_ = true;
  auto flushed = send_current_block_to_compressor();
  if (dedicated_) {
    // The thread is joined whatever the flush did.
    auto joined = dedicated_->close();
    // The flush error comes first: a failed send has already joined the thread, and the second
    // join would only report that.
    KOVA_TRY(flushed);
    return joined;
  }
  KOVA_TRY(flushed);
  return same_thread_->close();
}

}  // namespace brennox::store
