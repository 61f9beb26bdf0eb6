// The text engine's I/O vocabulary: its error type, byte sinks, the counting writer, the
// buffered writer and writers with an explicit final step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/common/error.h"
#include "src/common/result.h"

namespace brennox::common {

using IoError = kovadb::IoError;
using IoErrorKind = kovadb::IoErrorKind;
template <typename T>
using IoResult = kovadb::Result<T, IoError>;

using Bytes = std::span<const uint8_t>;

inline IoError invalid_data(std::string message) {
  return IoError(IoErrorKind::kInvalidData, std::move(message));
}
inline IoError unexpected_eof(std::string message) {
  return IoError(IoErrorKind::kUnexpectedEof, std::move(message));
}
inline IoError other_error(std::string message) {
  return IoError(IoErrorKind::kOther, std::move(message));
}
// The error of a fixed-width read that ran out of bytes.
inline IoError fill_buffer_error() { return unexpected_eof("failed to fill whole buffer"); }

inline Bytes as_bytes(std::string_view s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view as_string_view(Bytes b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// A byte sink. `write` may accept fewer bytes than offered and returns how many it took;
// `write_all` loops until every byte is accepted. Not thread-safe.
class ByteSink {
 public:
  virtual ~ByteSink() = default;

  virtual IoResult<size_t> write(Bytes bytes) = 0;
  // Writes from the first non-empty buffer, as far as the sink takes it.
  virtual IoResult<size_t> write_vectored(std::span<const Bytes> buffers);
  virtual bool is_write_vectored() const { return false; }
  virtual IoResult<void> flush() = 0;
  virtual IoResult<void> write_all(Bytes bytes);
  IoResult<void> write_all_vectored(std::span<const Bytes> buffers);
  template <typename... Args>
  IoResult<void> write_fmt(fmt::format_string<Args...> format, Args&&... args) {
    std::string text = fmt::format(format, std::forward<Args>(args)...);
    return write_all(as_bytes(text));
  }
};

// Appends everything to a byte vector; writes never fail.
class VecSink final : public ByteSink {
 public:
  VecSink() = default;
  explicit VecSink(std::vector<uint8_t> initial) : buffer_(std::move(initial)) {}

  IoResult<size_t> write(Bytes bytes) override;
  IoResult<void> write_all(Bytes bytes) override;
  IoResult<void> flush() override { return {}; }

  const std::vector<uint8_t>& buffer() const { return buffer_; }
  std::vector<uint8_t>& buffer() { return buffer_; }
  std::vector<uint8_t> take() { return std::move(buffer_); }

 private:
  std::vector<uint8_t> buffer_;
};

// Counts the bytes that the inner sink accepted since the wrapper was made; writers use the
// count as the offset at which their next byte lands. The inner sink is borrowed and must
// outlive the wrapper.
class CountingWriter final : public ByteSink {
 public:
  explicit CountingWriter(ByteSink& inner) : inner_(&inner) {}
  // Wraps another counting writer (without this, overload resolution would pick a copy).
  explicit CountingWriter(CountingWriter& inner) : inner_(&inner) {}
  CountingWriter(const CountingWriter&) = delete;
  CountingWriter& operator=(const CountingWriter&) = delete;

  IoResult<size_t> write(Bytes bytes) override;
  IoResult<void> write_all(Bytes bytes) override;
  IoResult<void> flush() override { return inner_->flush(); }

  uint64_t written_bytes() const { return count_; }
  ByteSink& inner() { return *inner_; }

 private:
  ByteSink* inner_;
  uint64_t count_ = 0;
};

// A byte sink with a final step (flushing, syncing, writing a footer) distinct from being
// dropped. A file is complete only after `terminate`.
class TerminatingWrite : public ByteSink {
 public:
  virtual IoResult<void> terminate_ref() = 0;
};

// Takes the writer over, runs its final step and destroys it, whatever the outcome.
IoResult<void> terminate(std::unique_ptr<TerminatingWrite> writer);

// A buffered writer. It either borrows a plain sink or owns a terminating writer; in the
// second form its final step writes out the buffer, flushes the inner writer and then runs
// the inner writer's final step.
class BufWriter final : public TerminatingWrite {
 public:
  static constexpr size_t kDefaultCapacity = 8192;

  explicit BufWriter(ByteSink& inner, size_t capacity = kDefaultCapacity);
  explicit BufWriter(std::unique_ptr<TerminatingWrite> inner, size_t capacity = kDefaultCapacity);
  BufWriter(const BufWriter&) = delete;
  BufWriter& operator=(const BufWriter&) = delete;

  IoResult<size_t> write(Bytes bytes) override;
  IoResult<void> write_all(Bytes bytes) override;
  IoResult<void> flush() override;
  IoResult<void> terminate_ref() override;

  // Writes the buffered bytes to the inner sink without flushing it.
  IoResult<void> flush_buffer();
  // Writes out the buffer and hands the owned writer over; afterwards this writer must not be
  // used. A failed write of the buffer keeps the writer here. REQUIRES: the owning form.
  IoResult<std::unique_ptr<TerminatingWrite>> into_inner();
  size_t buffered() const { return buffer_.size(); }

 private:
  std::unique_ptr<TerminatingWrite> owned_;
  ByteSink* inner_;
  size_t capacity_;
  std::vector<uint8_t> buffer_;
};

}  // namespace brennox::common
