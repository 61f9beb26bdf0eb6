/*
 * Serves reads and cuts by moving bounds over shared bytes instead of copying them. A FileSlice
 * keeps its range in the coordinates of its handle, so each read adds the slice's start to the
 * caller's offsets and passes the sum on; a SharedBytes handle answers with a sub-view that shares
 * its owner. Bad ranges are raised as assertion failures, while IoResult carries I/O errors.
 * Deferred reads wrap the same calls in a closure, so their range checks run when driven, not when
 * created.
 */
#include "text_engine/common/file_slice.h"

#include <algorithm>
#include <cstring>

#include "src/common/check.h"

namespace brennox::common {

namespace {

// The shared empty buffers are never destroyed: an engine thread still running while the
// process exits (a merge, a reload) may copy them after static destruction has begun.
const std::shared_ptr<const void>& empty_owner() {
  // A function-local static is initialised once even with several threads, so default views share
  // this one owner and allocate nothing after the first.
  static const auto* owner =
      new std::shared_ptr<const void>(std::make_shared<const std::vector<uint8_t>>());
  return *owner;
}

}  // namespace

std::string debug_string(const ByteRange& r) { return fmt::format("{}..{}", r.start, r.end); }

DeferredRead::DeferredRead(std::function<IoResult<SharedBytes>()> run) : run_(std::move(run)) {}
// Defined here, where SharedBytes is complete; the header only forward-declares it before this
// class. done_ moves along, so a completed read stays completed.
DeferredRead::DeferredRead(DeferredRead&&) noexcept = default;
DeferredRead& DeferredRead::operator=(DeferredRead&&) noexcept = default;
DeferredRead::~DeferredRead() = default;

IoResult<SharedBytes> DeferredRead::drive() {
  KOVA_CHECK(!done_, "deferred read driven after it completed");
  // Set before the call, so a read whose closure throws also counts as driven.
  done_ = true;
  // The local takes over the closure, so what it captured is released on return and not when this
  // object dies.
  auto run = std::move(run_);
  return run();
}

DeferredRead FileHandle::read_bytes_async(uint64_t from, uint64_t to) const {
  // Captures a bare this, so the handle must outlive the read. SharedBytes and FileSlice override
  // this method and capture a copy instead.
  return DeferredRead([this, from, to] { return read_bytes(from, to); });
}

SharedBytes::SharedBytes() : owner_(empty_owner()), data_(nullptr), len_(0) {}

SharedBytes::SharedBytes(std::vector<uint8_t> bytes) {
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  // Pointer and length must be taken before owned is moved away below. The owner_ type is erased
  // to const void, but the control block still destroys the vector correctly.
  data_ = owned->data();
  len_ = owned->size();
  owner_ = std::move(owned);
}

SharedBytes::SharedBytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t len)
    : owner_(std::move(owner)), data_(data), len_(len) {}

std::string SharedBytes::debug_string() const {
  std::string out = "SharedBytes([";
  size_t shown = std::min<size_t>(len_, 10);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(data_[i]);
  }
  if (len_ > shown) out += ", ..";
  out += fmt::format("], len: {})", len_);
  return out;
}

SharedBytes SharedBytes::slice(size_t from, size_t to) const {
  // Order is tested first, so slice(5, 4) reports the reversed range whatever the length. After
  // both checks from <= to <= len_ holds and the subtraction cannot wrap.
  if (from > to) {
    kovadb::throw_assertion_failure(
        fmt::format("slice index starts at {} but ends at {}", from, to));
  }
  if (to > len_) {
    kovadb::throw_assertion_failure(
        fmt::format("range end index {} out of range for slice of length {}", to, len_));
  }
  return SharedBytes(owner_, data_ + from, to - from);
}

IoResult<SharedBytes> SharedBytes::read_bytes(uint64_t from, uint64_t to) const {
  return slice(static_cast<size_t>(from), static_cast<size_t>(to));
}

DeferredRead SharedBytes::read_bytes_async(uint64_t from, uint64_t to) const {
  // The copy holds a reference to the owner, so the bytes live until the read is driven.
  SharedBytes self = *this;
  return DeferredRead([self, from, to] { return self.read_bytes(from, to); });
}

std::pair<SharedBytes, SharedBytes> SharedBytes::split(size_t at) const {
  KOVA_CHECK(at <= len_, "mid > len");
  return {SharedBytes(owner_, data_, at), SharedBytes(owner_, data_ + at, len_ - at)};
}

// Only this view's front moves; other views of the owner keep their bounds, and the skipped bytes
// stay allocated.
void SharedBytes::advance(size_t n) {
  KOVA_CHECK(n <= len_, "mid > len");
  data_ += n;
  len_ -= n;
}

IoResult<uint64_t> SharedBytes::read_u64() {
  // A short read uses up the rest: with 12 bytes, the first call leaves 4 and the second fails and
  // leaves 0.
  if (len_ < 8) {
    data_ += len_;
    len_ = 0;
    return kovadb::unexpected(fill_buffer_error());
  }
  uint64_t v;
  // memcpy copes with any alignment of data_. The value takes the host's byte order, so the
  // little-endian result relies on a little-endian host.
  std::memcpy(&v, data_, 8);
  advance(8);
  return v;
}

FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle) : data_(std::move(handle)) {
  // Goes through data_ because handle has already been moved from.
  range_ = ByteRange{0, data_->len()};
}

FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle, ByteRange range)
    : data_(std::move(handle)), range_(range) {
  KOVA_CHECK(range_.start <= range_.end && range_.end <= data_->len(),
             "assertion failed: end <= orig_range.end");
}

FileSlice FileSlice::empty() {
  static const auto* handle =
      new std::shared_ptr<const FileHandle>(std::make_shared<const SharedBytes>());
  return FileSlice(*handle, ByteRange{0, 0});
}

FileSlice FileSlice::from(std::vector<uint8_t> bytes) {
  return FileSlice(std::make_shared<const SharedBytes>(std::move(bytes)));
}

std::string FileSlice::debug_string() const {
  return fmt::format("FileSlice({}, {})", data_->debug_string(), common::debug_string(range_));
}

FileSlice FileSlice::slice(uint64_t from, uint64_t to) const {
  // Offsets are relative: on the range 100..110, slice(2, 5) gives 102..105. The order of the
  // checks decides which message a bad cut reports.
  uint64_t s = range_.start + from;
  // A wrapped sum shows up as s < start.
  KOVA_CHECK(s >= range_.start && s <= range_.end, "assertion failed: start <= orig_range.end");
  uint64_t e = range_.start + to;
  // Also catches a wrapped end: start 100 plus 2^64 - 51 becomes 49, which is below s.
  KOVA_CHECK(e >= s && e >= range_.start, "assertion failed: end >= start");
  KOVA_CHECK(e <= range_.end, "assertion failed: end <= orig_range.end");
  FileSlice out = *this;
  out.range_ = ByteRange{s, e};
  return out;
}

std::pair<FileSlice, FileSlice> FileSlice::split(uint64_t at) const {
  // The byte at mid goes to the right half: split(6) of 100..110 gives 100..106 and 106..110.
  uint64_t mid = range_.start + at;
  KOVA_CHECK(mid >= range_.start, "assertion failed: end >= start");
  KOVA_CHECK(mid <= range_.end, "assertion failed: end <= orig_range.end");
  FileSlice left = *this;
  FileSlice right = *this;
  left.range_ = ByteRange{range_.start, mid};
  right.range_ = ByteRange{mid, range_.end};
  return {std::move(left), std::move(right)};
}

IoResult<SharedBytes> FileSlice::read_bytes() const {
  return data_->read_bytes(range_.start, range_.end);
}

IoResult<SharedBytes> FileSlice::read_bytes_slice(uint64_t from, uint64_t to) const {
  // Measured against this slice and not the handle, so a read cannot run on into bytes of the
  // handle beyond the slice's end.
  if (to > len()) {
    kovadb::throw_assertion_failure(
        fmt::format("end of requested range exceeds the fileslice length ({} > {})", to, len()));
  }
  return data_->read_bytes(range_.start + from, range_.start + to);
}

DeferredRead FileSlice::read_bytes_slice_async(uint64_t from, uint64_t to) const {
  FileSlice self = *this;
  return DeferredRead([self, from, to]() -> IoResult<SharedBytes> {
    // The second condition catches a wrapped sum, which would be smaller than to.
    KOVA_CHECK(self.range_.start + to <= self.range_.end && self.range_.start + to >= to,
               "`to` exceeds the fileslice length");
    // The inner read is driven at once, so one drive of the outer read completes it through every
    // nested slice.
    return self.data_->read_bytes_async(self.range_.start + from, self.range_.start + to).drive();
  });
}

}  // namespace brennox::common

namespace brennox::common {

std::pair<SharedBytes, SharedBytes> SharedBytes::rsplit(size_t n) const {
  if (n > len_) kovadb::throw_assertion_failure("mid > len");
  return split(len_ - n);
}

uint32_t SharedBytes::read_u32_from_end() const {
  // The copy below starts 4 bytes before the end, so a shorter view would read in front of its
  // data. The view itself is not consumed.
  KOVA_CHECK(len_ >= 4, "mid > len");
  uint32_t v;
  std::memcpy(&v, data_ + len_ - 4, 4);
  return v;
}

}  // namespace brennox::common
