// SlotSet: an owning RAII wrapper of a Roaring bitmap of u32 values with the portable
// serialisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/common/function_ref.h"

struct roaring_bitmap_s;

namespace kovadb {

class SlotSet {
 public:
  SlotSet();
  ~SlotSet();
  SlotSet(const SlotSet& other);
  SlotSet& operator=(const SlotSet& other);
  SlotSet(SlotSet&& other) noexcept;
  SlotSet& operator=(SlotSet&& other) noexcept;

  static SlotSet from_values(std::span<const uint32_t> values);
  // The values in [begin, end).
  static SlotSet range(uint32_t begin, uint32_t end);

  void insert(uint32_t v);
  // Returns true when v was present.
  bool remove(uint32_t v);
  bool contains(uint32_t v) const;
  uint64_t cardinality() const;
  bool empty() const;
  void clear();
  std::optional<uint32_t> min() const;
  std::optional<uint32_t> max() const;

  SlotSet operator&(const SlotSet& other) const;
  SlotSet operator|(const SlotSet& other) const;
  SlotSet operator-(const SlotSet& other) const;
  SlotSet& operator&=(const SlotSet& other);
  SlotSet& operator|=(const SlotSet& other);
  SlotSet& operator-=(const SlotSet& other);
  bool operator==(const SlotSet& other) const;

  // Values in ascending order.
  std::vector<uint32_t> to_vector() const;
  // Calls f(v) for each value in ascending order; f returns false to stop.
  void for_each(FunctionRef<bool(uint32_t)> f) const;
  // The same a run of up to kChunkValues values at a time, read in bulk: for loops over many
  // values, where a call per value would cost more than the loop's own work.
  static constexpr size_t kChunkValues = 256;
  void for_each_chunk(FunctionRef<bool(std::span<const uint32_t>)> f) const;
  // Sets (or, with `set` false, clears) bit v % 64 of words[v / 64] for every value v below
  // 64 * words.size(), container by container: a dense copy of many values costs about one
  // word operation per 64 possible values, not a call per value.
  void apply_to_words(std::span<uint64_t> words, bool set) const;

  // The portable (cross-language) serialisation.
  size_t portable_size() const;
  std::vector<uint8_t> serialize_portable() const;
  void serialize_portable_into(std::vector<uint8_t>& out) const;
  // Reads a portable serialisation from untrusted bytes; nothing when they are not a valid
  // bitmap. On success *consumed (if given) receives the number of bytes read.
  static std::optional<SlotSet> deserialize_portable(std::span<const uint8_t> bytes,
                                                     size_t* consumed = nullptr);

  const roaring_bitmap_s* raw() const { return bitmap_; }

 private:
  explicit SlotSet(roaring_bitmap_s* owned) : bitmap_(owned) {}
  roaring_bitmap_s* bitmap_;
};

}  // namespace kovadb
