// The in-memory layout of the metadata index's fields, shared by the field operations
// (metadata.cc) and the byte form (metadata_codec.cc).
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/container/node_hash_map.h>
#include <absl/strings/string_view.h>

#include "src/kova/metadata.h"

namespace kovadb::kova::metadata_internal {

// The IEEE 754 total order as an unsigned key: negative values (and negative NaNs) below -0.0,
// then +0.0 and the positive values, then the positive NaNs. The mapping is a bijection.
constexpr uint64_t kSignBit = uint64_t{1} << 63;

inline uint64_t total_order_key(double v) {
  auto bits = std::bit_cast<uint64_t>(v);
  return (bits & kSignBit) != 0 ? ~bits : (bits | kSignBit);
}

inline double from_total_order_key(uint64_t key) {
  return std::bit_cast<double>((key & kSignBit) != 0 ? (key & ~kSignBit) : ~key);
}

// One (value, slot) pair, the value held as its order key so that comparisons are integer ones.
struct NumericEntry {
  static NumericEntry of(double value, uint32_t slot) {
    return NumericEntry{total_order_key(value), slot};
  }
  double value() const { return from_total_order_key(key); }

  uint64_t key;
  uint32_t slot;
};

struct NumericEntryLess {
  bool operator()(const NumericEntry& a, const NumericEntry& b) const {
    return a.key != b.key ? a.key < b.key : a.slot < b.slot;
  }
};

// Abseil's heterogeneous lookup takes its own string_view type.
inline absl::string_view absl_view(std::string_view s) {
  return absl::string_view(s.data(), s.size());
}

}  // namespace kovadb::kova::metadata_internal

namespace kovadb::kova {

using metadata_internal::NumericEntry;
using metadata_internal::NumericEntryLess;

struct KeywordField::Impl {
  using Terms = absl::node_hash_map<std::string, SlotSet>;
  using TermNode = Terms::value_type;

  Impl() = default;
  Impl(const Impl& other) : terms(other.terms) { rebuild_slot_terms(); }
  Impl& operator=(const Impl&) = delete;

  // Derives slot_terms from terms.
  void rebuild_slot_terms() {
    slot_terms.clear();
    for (TermNode& node : terms) {
      node.second.for_each([&](uint32_t slot) {
        slot_terms[slot].push_back(&node);
        return true;
      });
    }
  }

  Terms terms;
  // The terms whose set holds each slot (node addresses are stable), so that removing a slot
  // touches only its own terms. A slot is in a term's set exactly when the term is listed here.
  absl::flat_hash_map<uint32_t, absl::InlinedVector<TermNode*, 1>> slot_terms;
};

struct NumericField::Impl {
  // Builds the reverse maps from entries and common values as a stored index gives them.
  void rebuild_reverse_maps() {
    slot_values.clear();
    stray_keys.clear();
    for (const NumericEntry& e : entries) slot_values[e.slot].push_back(e.value());
    for (const auto& [key, slots] : common) {
      slots.for_each([&, k = key](uint32_t slot) {
        bool explained = false;
        if (auto it = slot_values.find(slot); it != slot_values.end()) {
          for (double v : it->second) explained = explained || common_key(v) == k;
        }
        if (!explained) stray_keys[slot].push_back(k);
        return true;
      });
    }
  }

  void remove_common(int64_t key, uint32_t slot) {
    auto it = common.find(key);
    if (it == common.end()) return;
    it->second.remove(slot);
    if (it->second.empty()) common.erase(it);
  }

  absl::btree_multiset<NumericEntry, NumericEntryLess> entries;
  absl::flat_hash_map<int64_t, SlotSet> common;
  // The entry values of each slot, so that a removal finds its entries by binary search.
  absl::flat_hash_map<uint32_t, absl::InlinedVector<double, 1>> slot_values;
  // Common-value memberships that no entry of the slot explains. Only a stored index that was
  // not written from memory can hold them; they are kept so that a removal still clears them.
  absl::flat_hash_map<uint32_t, absl::InlinedVector<int64_t, 1>> stray_keys;
};

struct MetadataIndex::Impl {
  FieldIndex& field(const std::string& name, FieldKind kind) {
    return fields.try_emplace(name, kind).first->second;
  }

  absl::flat_hash_map<std::string, FieldIndex> fields;
};

}  // namespace kovadb::kova
