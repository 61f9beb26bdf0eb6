// Read-only byte sources of the text engine: shared byte buffers, file handles and cheap
// views of byte ranges of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "text_engine/common/io.h"

namespace brennox::common {

// A half-open byte range start..end.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t len() const { return end > start ? end - start : 0; }
  bool operator==(const ByteRange&) const = default;
};

std::string debug_string(const ByteRange& r);  // "3..7"

class HasLen {
 public:
  virtual ~HasLen() = default;
  virtual uint64_t len() const = 0;
  bool is_empty() const { return len() == 0; }
};

class SharedBytes;

// A read that runs when it is first driven. The engine's own handles complete it at once;
// driving it a second time is a broken invariant.
class DeferredRead {
 public:
  explicit DeferredRead(std::function<IoResult<SharedBytes>()> run);
  DeferredRead(DeferredRead&&) noexcept;
  DeferredRead& operator=(DeferredRead&&) noexcept;
  ~DeferredRead();

  IoResult<SharedBytes> drive();

 private:
  std::function<IoResult<SharedBytes>()> run_;
  bool done_ = false;
};

// A readable, immutable byte source that many threads may share.
class FileHandle : public HasLen {
 public:
  virtual std::string debug_string() const = 0;
  // Exactly the bytes of from..to in the handle's coordinates, or an I/O error.
  virtual IoResult<SharedBytes> read_bytes(uint64_t from, uint64_t to) const = 0;
  virtual DeferredRead read_bytes_async(uint64_t from, uint64_t to) const;
};

// A reference-counted owner of immutable bytes plus a view of a range of them. Copies and
// sub-views share the owner. As a reader it consumes from its front.
class SharedBytes final : public FileHandle {
 public:
  // The empty view of a static empty buffer.
  SharedBytes();
  // Takes the vector over without copying its bytes.
  explicit SharedBytes(std::vector<uint8_t> bytes);
  // A view of bytes owned by `owner` (a memory map, for example). REQUIRES: data..data+len
  // stays valid while owner lives.
  SharedBytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t len);

  SharedBytes(const SharedBytes&) = default;
  SharedBytes(SharedBytes&&) noexcept = default;
  SharedBytes& operator=(const SharedBytes&) = default;
  SharedBytes& operator=(SharedBytes&&) noexcept = default;

  uint64_t len() const override { return len_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::string debug_string() const override;
  IoResult<SharedBytes> read_bytes(uint64_t from, uint64_t to) const override;
  DeferredRead read_bytes_async(uint64_t from, uint64_t to) const override;

  Bytes as_slice() const { return Bytes(data_, len_); }
  const uint8_t* data() const { return data_; }
  uint8_t operator[](size_t i) const { return data_[i]; }

  // A sub-view from..to sharing the owner. from > to or to > len is a broken invariant.
  SharedBytes slice(size_t from, size_t to) const;
  SharedBytes slice_from(size_t from) const { return slice(from, len_); }
  // The views 0..at and at..len. at > len stops with "mid > len".
  std::pair<SharedBytes, SharedBytes> split(size_t at) const;
  // The view without its last n bytes, and those n bytes. n > len stops with "mid > len".
  std::pair<SharedBytes, SharedBytes> rsplit(size_t n) const;
  // The little-endian u32 of the last 4 bytes. REQUIRES: at least 4 bytes.
  uint32_t read_u32_from_end() const;

  // Reader operations, consuming from the front.
  void advance(size_t n);
  // A little-endian u64; with fewer than 8 bytes left, "failed to fill whole buffer" and the
  // view is left empty.
  IoResult<uint64_t> read_u64();

  // Number of live views of this owner (for tests).
  long use_count() const { return owner_.use_count(); }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_;
  size_t len_;
};

// A read-only, cheaply copied view of the byte range start..end of a shared handle. Cuts
// and copies never touch the bytes and never allocate.
class FileSlice final : public FileHandle {
 public:
  // The whole handle.
  explicit FileSlice(std::shared_ptr<const FileHandle> handle);
  FileSlice(std::shared_ptr<const FileHandle> handle, ByteRange range);

  static FileSlice empty();
  static FileSlice from(std::vector<uint8_t> bytes);

  FileSlice(const FileSlice&) = default;
  FileSlice(FileSlice&&) noexcept = default;
  FileSlice& operator=(const FileSlice&) = default;
  FileSlice& operator=(FileSlice&&) noexcept = default;

  uint64_t len() const override {
    return range_.end > range_.start ? range_.end - range_.start : 0;
  }
  std::string debug_string() const override;
  // As a handle: read_bytes_slice.
  IoResult<SharedBytes> read_bytes(uint64_t from, uint64_t to) const override {
    return read_bytes_slice(from, to);
  }
  DeferredRead read_bytes_async(uint64_t from, uint64_t to) const override {
    return read_bytes_slice_async(from, to);
  }

  // Cuts, relative to this slice; out-of-range cuts are broken invariants of the caller.
  FileSlice slice(uint64_t from, uint64_t to) const;
  FileSlice slice_from(uint64_t from) const { return slice(from, len()); }
  FileSlice slice_to(uint64_t to) const { return slice(0, to); }
  std::pair<FileSlice, FileSlice> split(uint64_t at) const;
  std::pair<FileSlice, FileSlice> split_from_end(uint64_t n) const { return split(len() - n); }

  IoResult<SharedBytes> read_bytes() const;
  IoResult<SharedBytes> read_bytes_slice(uint64_t from, uint64_t to) const;
  DeferredRead read_bytes_slice_async(uint64_t from, uint64_t to) const;

  ByteRange range() const { return range_; }
  const std::shared_ptr<const FileHandle>& handle() const { return data_; }

 private:
  std::shared_ptr<const FileHandle> data_;
  ByteRange range_;
};

}  // namespace brennox::common
