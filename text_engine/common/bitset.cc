/*
 * Stores sets of u32 values as 64-bit words, with value v at bit v % 64 of word v / 64. BitSet is
 * changed in memory and keeps len_ in step with its bits, so its size needs no scan. Its
 * serialised bytes are what ReadOnlyBitSet::open takes, and that class decodes words on demand
 * instead of unpacking them. The two meet in intersect_update_with_words, which narrows a BitSet
 * by the stored words of a ReadOnlyBitSet.
 */
#include "text_engine/common/bitset.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "src/common/check.h"

namespace brennox::common {

namespace {

// Counted in 64 bits: max_value + 63 overflows 32 bits above 2^32 - 64.
size_t num_words(uint32_t max_value) {
  return static_cast<size_t>((uint64_t{max_value} + 63) / 64);
}

}  // namespace

BitSet BitSet::with_max_value(uint32_t max_value) {
  BitSet s;
  s.max_value_ = max_value;
  s.words_.assign(num_words(max_value), TinySet::empty());
  return s;
}

BitSet BitSet::with_max_value_and_full(uint32_t max_value) {
  BitSet s;
  s.max_value_ = max_value;
  s.words_.assign(num_words(max_value), TinySet::full());
  // For max_value 70 the last word keeps 70 % 64 = 6 low bits, 0x3F. A multiple of 64 must skip
  // this step, because range_lower(0) would clear a word that is entirely in use; the test also
  // keeps back() off the empty vector when max_value is 0.
  if (max_value % 64 != 0) s.words_.back() = TinySet::range_lower(max_value % 64);
  s.len_ = max_value;
  return s;
}

bool BitSet::contains(uint32_t v) const {
  if (v / 64 >= words_.size()) return false;
  return words_[v / 64].contains(v % 64);
}

void BitSet::insert(uint32_t v) {
  KOVA_CHECK(v < max_value_, "bit set value out of range");
  // A value already present leaves len_ alone, so duplicates are not counted twice.
  if (words_[v / 64].insert_mut(v % 64)) ++len_;
}

void BitSet::remove(uint32_t v) {
  if (v / 64 >= words_.size()) return;
  if (words_[v / 64].remove_mut(v % 64)) --len_;
}

TinySet BitSet::tinyset(uint32_t bucket) const {
  KOVA_CHECK(bucket < words_.size(), "bit set bucket out of range");
  return words_[bucket];
}

std::optional<uint32_t> BitSet::first_non_empty_bucket(uint32_t bucket) const {
  for (size_t i = bucket; i < words_.size(); ++i) {
    if (!words_[i].is_empty()) return static_cast<uint32_t>(i);
  }
  return std::nullopt;
}

std::vector<uint8_t> BitSet::serialize_to_vec() const {
  std::vector<uint8_t> out(4 + 8 * words_.size());
  std::memcpy(out.data(), &max_value_, 4);
  for (size_t i = 0; i < words_.size(); ++i)
    std::memcpy(out.data() + 4 + 8 * i, &words_[i].bits, 8);
  return out;
}

IoResult<void> BitSet::serialize(ByteSink& sink) const {
  std::vector<uint8_t> bytes = serialize_to_vec();
  return sink.write_all(bytes);
}

void BitSet::intersect_update_with_words(const ReadOnlyBitSet& other) {
  size_t n = std::min<size_t>(words_.size(), other.num_buckets());
  const uint8_t* p = other.word_bytes().data();
  for (size_t i = 0; i < n; ++i) {
    uint64_t w;
    // Copied with memcpy because the stored bytes carry no promise of 8-byte alignment.
    std::memcpy(&w, p + 8 * i, 8);
    words_[i].bits &= w;
  }
  // The AND can clear several bits per word, so len_ is rebuilt from the words rather than
  // adjusted.
  uint64_t count = 0;
  for (const TinySet& w : words_) count += w.len();
  len_ = count;
}

ReadOnlyBitSet ReadOnlyBitSet::open(const SharedBytes& bytes) {
  auto [head, words] = bytes.split(4);
  ReadOnlyBitSet s;
  std::memcpy(&s.max_value_, head.data(), 4);
  // Only whole words are checked for here; the word count is not compared with max_value, which is
  // why contains tests both limits.
  if (words.size() % 8 != 0) {
    kovadb::throw_assertion_failure(
        fmt::format("assertion `left == right` failed\n  left: {}\n right: 0", words.size() % 8));
  }
  s.words_ = std::move(words);
  return s;
}

TinySet ReadOnlyBitSet::tinyset(uint32_t bucket) const {
  KOVA_CHECK(bucket < num_buckets(), "bit set bucket out of range");
  uint64_t w;
  std::memcpy(&w, words_.data() + 8 * size_t{bucket}, 8);
  return TinySet{w};
}

std::optional<uint32_t> ReadOnlyBitSet::first_non_empty_bucket(uint32_t bucket) const {
  // A start bucket past the end skips the loop and yields nullopt.
  for (uint32_t i = bucket; i < num_buckets(); ++i) {
    if (!tinyset(i).is_empty()) return i;
  }
  return std::nullopt;
}

bool ReadOnlyBitSet::contains(uint32_t v) const {
  if (v >= max_value_ || v / 64 >= num_buckets()) return false;
  return tinyset(v / 64).contains(v % 64);
}

uint64_t ReadOnlyBitSet::num_set_bits() const {
  uint64_t n = 0;
  for (uint32_t i = 0; i < num_buckets(); ++i) n += tinyset(i).len();
  return n;
}

std::vector<uint32_t> ReadOnlyBitSet::values() const {
  std::vector<uint32_t> out;
  for_each([&](uint32_t v) { out.push_back(v); });
  return out;
}

}  // namespace brennox::common
