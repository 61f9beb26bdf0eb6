// Sets of document ids as 64-bit words: TinySet (one word), BitSet (in memory) and
// ReadOnlyBitSet (read from its serialised form).
//
// Serialised form: u32 little-endian max_value, then ceil(max_value / 64) words, each a u64
// little-endian; word i holds the values 64 * i .. 64 * i + 63, bit b for value 64 * i + b.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "text_engine/common/file_slice.h"
#include "text_engine/common/io.h"

namespace brennox::common {

class ReadOnlyBitSet;

// One 64-value bucket of a bit set.
struct TinySet {
  uint64_t bits = 0;

  static constexpr TinySet empty() { return TinySet{0}; }
  static constexpr TinySet full() { return TinySet{~uint64_t{0}}; }
  static constexpr TinySet singleton(uint32_t b) { return TinySet{uint64_t{1} << b}; }
  // The values 0..n (n at most 64).
  static constexpr TinySet range_lower(uint32_t n) {
    return TinySet{n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1};
  }

  constexpr bool is_empty() const { return bits == 0; }
  constexpr bool contains(uint32_t b) const { return (bits >> b) & 1; }
  constexpr uint32_t len() const { return static_cast<uint32_t>(std::popcount(bits)); }
  // Inserts b; true when it was not there.
  constexpr bool insert_mut(uint32_t b) {
    bool was = contains(b);
    bits |= uint64_t{1} << b;
    return !was;
  }
  constexpr bool remove_mut(uint32_t b) {
    bool was = contains(b);
    bits &= ~(uint64_t{1} << b);
    return was;
  }
  // Removes and returns the lowest value, if any.
  std::optional<uint32_t> pop_lowest() {
    if (bits == 0) return std::nullopt;
    uint32_t b = static_cast<uint32_t>(std::countr_zero(bits));
    bits &= bits - 1;
    return b;
  }
  bool operator==(const TinySet&) const = default;
};

class BitSet {
 public:
  // An empty set over the values 0..max_value.
  static BitSet with_max_value(uint32_t max_value);
  // Every value 0..max_value present.
  static BitSet with_max_value_and_full(uint32_t max_value);

  uint32_t max_value() const { return max_value_; }
  uint64_t len() const { return len_; }
  bool contains(uint32_t v) const;
  void insert(uint32_t v);
  void remove(uint32_t v);
  uint32_t num_buckets() const { return static_cast<uint32_t>(words_.size()); }
  // The word of a bucket; a bucket beyond the words is a broken invariant.
  TinySet tinyset(uint32_t bucket) const;
  // The first non-empty bucket at or after `bucket`.
  std::optional<uint32_t> first_non_empty_bucket(uint32_t bucket) const;

  std::vector<uint8_t> serialize_to_vec() const;
  IoResult<void> serialize(ByteSink& sink) const;

  // The words, word i holding the values 64 * i .. 64 * i + 63.
  const std::vector<TinySet>& words() const { return words_; }
  // ANDs every word with the word of `other` at the same position (over the words both have;
  // words past the end of `other` are left as they are) and counts the set bits again.
  void intersect_update_with_words(const ReadOnlyBitSet& other);

 private:
  std::vector<TinySet> words_;
  uint64_t len_ = 0;
  uint32_t max_value_ = 0;
};

// A bit set read in place from its serialised form.
class ReadOnlyBitSet {
 public:
  // REQUIRES: at least 4 bytes ("mid > len") and a word part that is a multiple of 8 bytes
  // (an equality assertion); both are broken invariants since the file's footer has been
  // verified before.
  static ReadOnlyBitSet open(const SharedBytes& bytes);

  uint32_t max_value() const { return max_value_; }
  uint32_t num_buckets() const { return static_cast<uint32_t>(words_.size() / 8); }
  TinySet tinyset(uint32_t bucket) const;
  std::optional<uint32_t> first_non_empty_bucket(uint32_t bucket) const;
  bool contains(uint32_t v) const;
  // Population count over all words.
  uint64_t num_set_bits() const;

  // Calls f(value) for each value present, in increasing order, stopping at the first value
  // at or above max_value.
  template <typename F>
  void for_each(F&& f) const {
    for (uint32_t i = 0; i < num_buckets(); ++i) {
      TinySet w = tinyset(i);
      while (auto b = w.pop_lowest()) {
        uint64_t v = uint64_t{i} * 64 + *b;
        if (v >= max_value_) return;
        f(static_cast<uint32_t>(v));
      }
    }
  }
  std::vector<uint32_t> values() const;
  // The word bytes (8 per word, little-endian).
  const SharedBytes& word_bytes() const { return words_; }

 private:
  SharedBytes words_;
  uint32_t max_value_ = 0;
};

}  // namespace brennox::common
