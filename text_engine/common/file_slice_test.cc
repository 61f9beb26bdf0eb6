/*
 * Checks the range arithmetic, failure messages, sharing and debug text of FileSlice and
 * SharedBytes. Test data mostly comes from iota_bytes, where a byte's value is its offset, so the
 * value read shows where it came from. assertion_text turns the exception of a bad cut into text
 * that can be compared. The global allocation operators are replaced for the whole program, but
 * they count only on a thread that has set g_counting; a test compares the counter before and
 * after the counted stretch.
 */
#include "text_engine/common/file_slice.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <numeric>

#include <gtest/gtest.h>

#include "src/common/check.h"

// The replacement operators below pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts heap allocations made while a test asks for it, to show that cuts and copies of
// slices never allocate.
namespace {
// Atomic because operator new may run on several threads at once.
std::atomic<long> g_allocations{0};
// Per thread, so allocations made elsewhere during the counted stretch do not disturb the result.
thread_local bool g_counting = false;
}  // namespace

void* operator new(size_t n) {
  if (g_counting) g_allocations.fetch_add(1);
  // malloc(0) may return null, which would look like a failure here, so a request for zero bytes
  // asks for one.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Calls malloc itself rather than the single-object form, so an array allocation is counted once.
void* operator new[](size_t n) {
  if (g_counting) g_allocations.fetch_add(1);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  if (g_counting) g_allocations.fetch_add(1);
  // The nothrow form reports failure by returning null.
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  if (g_counting) g_allocations.fetch_add(1);
  return std::malloc(n == 0 ? 1 : n);
}
// All the delete forms end in free because all the new forms above take their memory from malloc.
// The sized ones ignore the size, which free does not need.
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace brennox::common {
namespace {

std::vector<uint8_t> iota_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  // Values wrap to 0 after 255, so offset and value agree only for the first 256 bytes.
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

template <typename F>
std::string assertion_text(F&& f) {
  try {
    f();
  } catch (const kovadb::AssertionFailure& e) {
    return e.what();
  }
  // Returned when nothing was thrown, so a missing assertion shows up as a readable mismatch.
  return "<no assertion>";
}

TEST(FileSliceTest, EmptySlice) {
  FileSlice empty = FileSlice::empty();
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_TRUE(empty.is_empty());
  EXPECT_EQ(empty.read_bytes().value().size(), 0u);
}

TEST(FileSliceTest, SplitEdges) {
  FileSlice s = FileSlice::from(iota_bytes(10));
  // Cuts at 0 and at the full length are legal and leave one side empty; 11 is the first position
  // past the end.
  auto [l0, r0] = s.split(0);
  EXPECT_EQ(l0.range(), (ByteRange{0, 0}));
  EXPECT_EQ(r0.range(), (ByteRange{0, 10}));
  auto [l1, r1] = s.split(10);
  EXPECT_EQ(l1.range(), (ByteRange{0, 10}));
  EXPECT_TRUE(r1.is_empty());
  EXPECT_EQ(assertion_text([&] { (void)s.split(11); }), "assertion failed: end <= orig_range.end");
}

TEST(FileSliceTest, CutsAreRelativeAndChecked) {
  FileSlice whole = FileSlice::from(iota_bytes(200));
  // A start of 100 exposes any cut that forgets to add the slice's own start.
  FileSlice s = whole.slice(100, 110);
  // Four from the end of ten is split(6), which puts the cut at 106.
  auto [left, right] = s.split_from_end(4);
  EXPECT_EQ(left.range(), (ByteRange{100, 106}));
  EXPECT_EQ(right.range(), (ByteRange{106, 110}));
  EXPECT_EQ(s.slice_from(3).range(), (ByteRange{103, 110}));
  EXPECT_EQ(s.slice_to(3).range(), (ByteRange{100, 103}));

  SharedBytes b = s.read_bytes_slice(2, 5).value();
  EXPECT_EQ(std::vector<uint8_t>(b.as_slice().begin(), b.as_slice().end()),
            (std::vector<uint8_t>{102, 103, 104}));
  // The handle has 200 bytes, but the limit is the slice's own 10.
  EXPECT_EQ(assertion_text([&] { (void)s.read_bytes_slice(0, 11); }),
            "end of requested range exceeds the fileslice length (11 > 10)");

  struct Cut {
    uint64_t from, to;
    const char* message;
  };
  // On 100..110 these become start 111, past the end; 105 with end 104; end 111; and a sum that
  // wraps to 49.
  const Cut bad[] = {
      {11, 11, "assertion failed: start <= orig_range.end"},
      {5, 4, "assertion failed: end >= start"},
      {2, 11, "assertion failed: end <= orig_range.end"},
      {0, ~uint64_t{0} - 50, "assertion failed: end >= start"},  // the sum wraps
  };
  for (const Cut& c : bad) {
    EXPECT_EQ(assertion_text([&] { (void)s.slice(c.from, c.to); }), c.message) << c.from;
  }
  // 10 - 11 wraps to 2^64 - 1, and adding 100 wraps again to 99, below the slice's start.
  EXPECT_EQ(assertion_text([&] { (void)s.split_from_end(11); }), "assertion failed: end >= start");
}

TEST(FileSliceTest, CopiesKeepBytesAliveAndCutsDoNotAllocate) {
  std::vector<FileSlice> copies;
  {
    FileSlice original = FileSlice::from(iota_bytes(64));
    // Reserved before counting starts, so the push_back calls below need no new storage.
    copies.reserve(8);
    long before = g_allocations.load();
    g_counting = true;
    // The ranges are a = 8..40, b = 8..18, c = 18..40 and d = 18..23.
    FileSlice a = original.slice(8, 40);
    auto [b, c] = a.split(10);
    FileSlice d = c.slice_to(5);
    copies.push_back(a);
    copies.push_back(b);
    copies.push_back(d);
    SharedBytes view = d.read_bytes().value();
    SharedBytes sub = view.slice(1, 3);
    // Switched off before the expectations, whose own allocations must not count.
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), before);
    // view starts at offset 18 and sub one byte later.
    EXPECT_EQ(sub[0], 19);
  }
  // original and the other locals are gone, so only the handles held by the copies keep the bytes
  // alive.
  SharedBytes bytes = copies[2].read_bytes().value();
  EXPECT_EQ(std::vector<uint8_t>(bytes.as_slice().begin(), bytes.as_slice().end()),
            (std::vector<uint8_t>{18, 19, 20, 21, 22}));
}

TEST(FileSliceTest, DebugText) {
  FileSlice s = FileSlice::from({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}).slice(3, 7);
  // The handle prints its own first ten bytes, not those of the slice; the range is in handle
  // coordinates.
  EXPECT_EQ(s.debug_string(), "FileSlice(" + s.handle()->debug_string() + ", 3..7)");
  EXPECT_EQ(s.handle()->debug_string(),
            "SharedBytes([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ..], len: 12)");
}

TEST(FileSliceTest, DeferredReads) {
  FileSlice s = FileSlice::from(iota_bytes(20)).slice(10, 20);
  // Relative 1..3 of a slice that starts at 10 reads the handle's bytes 11 and 12.
  DeferredRead r = s.read_bytes_slice_async(1, 3);
  SharedBytes b = r.drive().value();
  EXPECT_EQ(b[0], 11);
  EXPECT_EQ(b.size(), 2u);
  EXPECT_THROW((void)r.drive(), kovadb::AssertionFailure);
  // Creating an out-of-range read succeeds; the check fires in drive.
  DeferredRead past = s.read_bytes_slice_async(0, 11);
  EXPECT_EQ(assertion_text([&] { (void)past.drive(); }), "`to` exceeds the fileslice length");
}

TEST(SharedBytesTest, ViewsAndReader) {
  SharedBytes b(iota_bytes(12));
  EXPECT_EQ(b.use_count(), 1);
  {
    SharedBytes copy = b;
    EXPECT_EQ(b.use_count(), 2);
  }
  auto [l, r] = b.split(4);
  EXPECT_EQ(l.size(), 4u);
  EXPECT_EQ(r[0], 4);
  EXPECT_EQ(assertion_text([&] { (void)b.split(13); }), "mid > len");
  // Bad ranges throw even though read_bytes returns an IoResult.
  EXPECT_THROW((void)b.read_bytes(5, 4), kovadb::AssertionFailure);
  EXPECT_THROW((void)b.read_bytes(0, 13), kovadb::AssertionFailure);
  EXPECT_EQ(b.read_bytes(2, 4).value()[0], 2);

  // Reading consumes this copy only, so b keeps its 12 bytes.
  SharedBytes reader = b;
  // Bytes 0 to 7 in little-endian order put 07 at the top.
  EXPECT_EQ(reader.read_u64().value(), 0x0706050403020100u);
  EXPECT_EQ(reader.size(), 4u);
  // Four bytes are left, too few for a u64; the failed read also empties the view.
  auto short_read = reader.read_u64();
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().kind(), IoErrorKind::kUnexpectedEof);
  EXPECT_EQ(short_read.error().message(), "failed to fill whole buffer");
  EXPECT_TRUE(reader.empty());
}

}  // namespace
}  // namespace brennox::common
