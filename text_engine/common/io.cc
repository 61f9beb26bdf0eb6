/*
 * Moves bytes through chains of sinks, with each wrapper handing them to the one inside it. An
 * error ends the call at once and is returned to the caller. BufWriter gathers small writes and
 * passes them on when they no longer fit or on flush, flush_buffer, into_inner or terminate_ref;
 * its destructor writes nothing, so one of these must come last.
 */
#include "text_engine/common/io.h"

#include "src/common/check.h"

namespace brennox::common {

IoResult<size_t> ByteSink::write_vectored(std::span<const Bytes> buffers) {
  for (Bytes b : buffers) {
    if (!b.empty()) return write(b);
  }
  return size_t{0};
}

IoResult<void> ByteSink::write_all(Bytes bytes) {
  while (!bytes.empty()) {
    KOVA_ASSIGN_OR_RETURN(size_t n, write(bytes));
    // A sink that accepts nothing would keep this loop running forever.
    if (n == 0)
      return kovadb::unexpected(IoError(IoErrorKind::kWriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(n);
  }
  return {};
}

IoResult<void> ByteSink::write_all_vectored(std::span<const Bytes> buffers) {
  for (Bytes b : buffers) KOVA_TRY(write_all(b));
  return {};
}

IoResult<size_t> VecSink::write(Bytes bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

IoResult<void> VecSink::write_all(Bytes bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

IoResult<size_t> CountingWriter::write(Bytes bytes) {
  KOVA_ASSIGN_OR_RETURN(size_t n, inner_->write(bytes));
  // Adds what was accepted, not what was offered: 3 of 5 bytes add 3.
  count_ += n;
  return n;
}

IoResult<void> CountingWriter::write_all(Bytes bytes) {
  KOVA_TRY(inner_->write_all(bytes));
  count_ += bytes.size();
  return {};
}

IoResult<void> terminate(std::unique_ptr<TerminatingWrite> writer) {
  IoResult<void> result = writer->terminate_ref();
  writer.reset();
  return result;
}

BufWriter::BufWriter(ByteSink& inner, size_t capacity) : inner_(&inner), capacity_(capacity) {
  buffer_.reserve(capacity_);
}

BufWriter::BufWriter(std::unique_ptr<TerminatingWrite> inner, size_t capacity)
    : owned_(std::move(inner)), inner_(owned_.get()), capacity_(capacity) {
  buffer_.reserve(capacity_);
}

IoResult<void> BufWriter::flush_buffer() {
  if (buffer_.empty()) return {};
  IoResult<void> r = inner_->write_all(buffer_);
  // Emptied even after a failed write, so a later flush does not send the same bytes twice.
  buffer_.clear();
  return r;
}

IoResult<std::unique_ptr<TerminatingWrite>> BufWriter::into_inner() {
  KOVA_CHECK(owned_ != nullptr, "into_inner on a buffered writer that borrows its sink");
  // A failure returns here, before ownership moves.
  KOVA_TRY(flush_buffer());
  inner_ = nullptr;
  return std::move(owned_);
}

IoResult<size_t> BufWriter::write(Bytes bytes) {
  // With capacity 8192 and 8000 bytes held, 300 more flush first and are then buffered.
  if (buffer_.size() + bytes.size() > capacity_) KOVA_TRY(flush_buffer());
  // Large writes skip the buffer; the flush above keeps them behind earlier bytes.
  if (bytes.size() >= capacity_) return inner_->write(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

IoResult<void> BufWriter::write_all(Bytes bytes) {
  if (buffer_.size() + bytes.size() > capacity_) KOVA_TRY(flush_buffer());
  if (bytes.size() >= capacity_) return inner_->write_all(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

IoResult<void> BufWriter::flush() {
  KOVA_TRY(flush_buffer());
  return inner_->flush();
}

IoResult<void> BufWriter::terminate_ref() {
  KOVA_TRY(flush_buffer());
  KOVA_TRY(inner_->flush());
  if (owned_) return owned_->terminate_ref();
  return {};
}

}  // namespace brennox::common
