/*
 * Implements a set of u32 values on the CRoaring C library, each set owning one bitmap that its
 * destructor frees. Copies and the binary operators build a new bitmap and pass it through
 * checked(), which turns a null result into std::bad_alloc, while the compound operators change
 * the left bitmap in place. Bulk readers avoid a call per value, and apply_to_words() goes
 * furthest by reading the library's containers directly.
 */
#include "src/common/roaring.h"

#include <algorithm>
#include <new>
#include <utility>

#include <roaring/roaring.h>

namespace kovadb {
namespace {

roaring_bitmap_t* checked(roaring_bitmap_t* b) {
  if (b == nullptr) throw std::bad_alloc();
  return b;
}

}  // namespace

SlotSet::SlotSet() : bitmap_(checked(roaring_bitmap_create())) {}
SlotSet::~SlotSet() {
  if (bitmap_ != nullptr) roaring_bitmap_free(bitmap_);
}
SlotSet::SlotSet(const SlotSet& other) : bitmap_(checked(roaring_bitmap_copy(other.bitmap_))) {}
// The copy is made before the old bitmap is freed, so a failed allocation throws with this set
// unchanged.
SlotSet& SlotSet::operator=(const SlotSet& other) {
  if (this != &other) {
    roaring_bitmap_t* copy = checked(roaring_bitmap_copy(other.bitmap_));
    roaring_bitmap_free(bitmap_);
    bitmap_ = copy;
  }
  return *this;
}
SlotSet::SlotSet(SlotSet&& other) noexcept : bitmap_(std::exchange(other.bitmap_, nullptr)) {
  // A moved-from set stays usable (empty).
  other.bitmap_ = roaring_bitmap_create();
}
// Nothing is freed here: other receives this set's old bitmap and releases it later. After the
// assignment other holds the old values and is not empty, unlike after move construction.
SlotSet& SlotSet::operator=(SlotSet&& other) noexcept {
  if (this != &other) std::swap(bitmap_, other.bitmap_);
  return *this;
}

SlotSet SlotSet::from_values(std::span<const uint32_t> values) {
  SlotSet s;
  roaring_bitmap_add_many(s.bitmap_, values.size(), values.data());
  return s;
}

SlotSet SlotSet::range(uint32_t begin, uint32_t end) {
  // The library answers an empty range with null, which checked() would report as exhausted
  // memory. As end is exclusive, the largest value a range can hold is 4294967294.
  if (begin >= end) return SlotSet();
  return SlotSet(checked(roaring_bitmap_from_range(begin, end, 1)));
}

void SlotSet::insert(uint32_t v) { roaring_bitmap_add(bitmap_, v); }
bool SlotSet::remove(uint32_t v) { return roaring_bitmap_remove_checked(bitmap_, v); }
bool SlotSet::contains(uint32_t v) const { return roaring_bitmap_contains(bitmap_, v); }
uint64_t SlotSet::cardinality() const { return roaring_bitmap_get_cardinality(bitmap_); }
bool SlotSet::empty() const { return roaring_bitmap_is_empty(bitmap_); }
void SlotSet::clear() { roaring_bitmap_clear(bitmap_); }
// The library returns a number for an empty bitmap as well, which could pass for a member, so
// emptiness is tested first.
std::optional<uint32_t> SlotSet::min() const {
  if (empty()) return std::nullopt;
  return roaring_bitmap_minimum(bitmap_);
}
std::optional<uint32_t> SlotSet::max() const {
  if (empty()) return std::nullopt;
  return roaring_bitmap_maximum(bitmap_);
}

SlotSet SlotSet::operator&(const SlotSet& o) const {
  return SlotSet(checked(roaring_bitmap_and(bitmap_, o.bitmap_)));
}
SlotSet SlotSet::operator|(const SlotSet& o) const {
  return SlotSet(checked(roaring_bitmap_or(bitmap_, o.bitmap_)));
}
SlotSet SlotSet::operator-(const SlotSet& o) const {
  return SlotSet(checked(roaring_bitmap_andnot(bitmap_, o.bitmap_)));
}
SlotSet& SlotSet::operator&=(const SlotSet& o) {
  roaring_bitmap_and_inplace(bitmap_, o.bitmap_);
  return *this;
}
SlotSet& SlotSet::operator|=(const SlotSet& o) {
  roaring_bitmap_or_inplace(bitmap_, o.bitmap_);
  return *this;
}
SlotSet& SlotSet::operator-=(const SlotSet& o) {
  roaring_bitmap_andnot_inplace(bitmap_, o.bitmap_);
  return *this;
}
bool SlotSet::operator==(const SlotSet& o) const {
  return roaring_bitmap_equals(bitmap_, o.bitmap_);
}

std::vector<uint32_t> SlotSet::to_vector() const {
  std::vector<uint32_t> out(cardinality());
  roaring_bitmap_to_uint32_array(bitmap_, out.data());
  return out;
}

// The C callback carries a single void pointer, so the address of f travels through it; f lives
// until the iteration returns.
void SlotSet::for_each(FunctionRef<bool(uint32_t)> f) const {
  roaring_iterate(
      bitmap_,
      [](uint32_t v, void* ctx) { return (*static_cast<FunctionRef<bool(uint32_t)>*>(ctx))(v); },
      &f);
}

// 600 values arrive as runs of 256, 256 and 88. The span refers to a stack buffer that the next
// read overwrites, so f must copy what it wants to keep, and it must not change this set while the
// iterator points into it.
void SlotSet::for_each_chunk(FunctionRef<bool(std::span<const uint32_t>)> f) const {
  roaring_uint32_iterator_t it;
  roaring_init_iterator(bitmap_, &it);
  uint32_t chunk[kChunkValues];
  while (it.has_value) {
    const uint32_t n = roaring_read_uint32_iterator(&it, chunk, kChunkValues);
    if (n == 0 || !f(std::span<const uint32_t>(chunk, n))) return;
  }
}

void SlotSet::apply_to_words(std::span<uint64_t> words, bool set) const {
  constexpr size_t kContainerWords = BITSET_CONTAINER_SIZE_IN_WORDS;  // 2^16 values
  const uint64_t limit = uint64_t{64} * words.size();
  auto apply = [&](size_t word, uint64_t bits) {
    if (set) {
      words[word] |= bits;
    } else {
      words[word] &= ~bits;
    }
  };
  // Works a word at a time: [60, 130) touches bits 60 to 63 of word 0, all of word 1 and bits 0
  // and 1 of word 2.
  auto apply_range = [&](uint64_t begin, uint64_t end) {  // [begin, end), end <= limit
    while (begin < end) {
      const size_t word = begin >> 6;
      const uint64_t low = begin & 63;
      const uint64_t count = std::min<uint64_t>(64 - low, end - begin);
      // Shifting a 64-bit value by 64 is undefined, so a full word gets its mask without a shift
      // by count.
      apply(word, (count == 64 ? ~uint64_t{0} : ((uint64_t{1} << count) - 1)) << low);
      begin += count;
    }
  };
  const roaring_array_t& ra = bitmap_->high_low_container;
  for (int32_t i = 0; i < ra.size; ++i) {
    // A key is the upper 16 bits of its container's values; the container stores the lower 16.
    const uint64_t base = uint64_t{ra.keys[i]} << 16;
    if (base >= limit) break;  // keys ascend
    uint8_t type = ra.typecodes[i];
    // A copy-on-write container sits inside a shared wrapper. Unwrapping also replaces type with
    // the inner code, so it has to come before the tests on type.
    const void* c = container_unwrap_shared(ra.containers[i], &type);
    if (type == BITSET_CONTAINER_TYPE_CODE) {
      const uint64_t* bits = static_cast<const bitset_container_t*>(c)->array;
      const size_t first = base >> 6;
      // words may end inside this container: with 1500 words and base 65536, first is 1024 and
      // only 476 words are combined.
      const size_t count = std::min(kContainerWords, words.size() - first);
      for (size_t w = 0; w < count; ++w) apply(first + w, bits[w]);
    } else if (type == ARRAY_CONTAINER_TYPE_CODE) {
      const auto* a = static_cast<const array_container_t*>(c);
      for (int32_t j = 0; j < a->cardinality; ++j) {
        const uint64_t v = base + a->array[j];
        if (v >= limit) break;
        apply(v >> 6, uint64_t{1} << (v & 63));
      }
    } else {
      const auto* r = static_cast<const run_container_t*>(c);
      for (int32_t j = 0; j < r->n_runs; ++j) {
        const uint64_t begin = base + r->runs[j].value;
        if (begin >= limit) break;
        // length counts the values after the first, hence the + 1: value 5 with length 2 covers 5,
        // 6 and 7.
        apply_range(begin, std::min(limit, begin + r->runs[j].length + 1));
      }
    }
  }
}

size_t SlotSet::portable_size() const { return roaring_bitmap_portable_size_in_bytes(bitmap_); }

std::vector<uint8_t> SlotSet::serialize_portable() const {
  std::vector<uint8_t> out;
  serialize_portable_into(out);
  return out;
}

// Appends after the bytes already in out. The data pointer is taken after the resize, which may
// move the buffer.
void SlotSet::serialize_portable_into(std::vector<uint8_t>& out) const {
  size_t at = out.size();
  out.resize(at + portable_size());
  roaring_bitmap_portable_serialize(bitmap_, reinterpret_cast<char*>(out.data() + at));
}

std::optional<SlotSet> SlotSet::deserialize_portable(std::span<const uint8_t> bytes,
                                                     size_t* consumed) {
  roaring_bitmap_t* b = roaring_bitmap_portable_deserialize_safe(
      reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (b == nullptr) return std::nullopt;
  SlotSet s(b);
  if (consumed != nullptr) *consumed = s.portable_size();
  return s;
}

}  // namespace kovadb
