// The in-memory layout of the metadata index's fields, shared by the field operations
// (metadata.cc) and the byte form (metadata_codec.cc).
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/container/node_hash_map.h>
#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include "src/common/function_ref.h"
#include "src/common/roaring.h"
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

// A slot set that keeps a single slot in place, with no bitmap made for it: `first` alone, or
// all of them in `more`. The slots of a long term, and of an integral value of a numeric field,
// are mostly one (a field of distinct numbers has no other), and a bitmap takes several heap
// blocks, made and freed with every such value that comes and goes.
struct CompactSlots {
  CompactSlots() = default;
  explicit CompactSlots(uint32_t slot) : first(slot) {}
  CompactSlots(const CompactSlots& other)
      : first(other.first), more(other.more ? std::make_unique<SlotSet>(*other.more) : nullptr) {}
  CompactSlots& operator=(const CompactSlots& other) {
    if (this != &other) *this = CompactSlots(other);
    return *this;
  }
  CompactSlots(CompactSlots&&) noexcept = default;
  CompactSlots& operator=(CompactSlots&&) noexcept = default;

  explicit CompactSlots(SlotSet slots) {
    if (slots.cardinality() == 1) {
      first = *slots.min();
    } else {
      more = std::make_unique<SlotSet>(std::move(slots));
    }
  }

  bool contains(uint32_t slot) const { return more ? more->contains(slot) : first == slot; }
  void insert(uint32_t slot) {
    if (!more) {
      if (first == slot) return;
      more = std::make_unique<SlotSet>();
      more->insert(first);
    }
    more->insert(slot);
  }
  // Removes `slot` and returns whether none is left.
  bool remove(uint32_t slot) {
    if (!more) return first == slot;
    more->remove(slot);
    if (more->cardinality() > 1) return false;
    if (more->empty()) return true;
    first = *more->min();
    more.reset();
    return false;
  }
  SlotSet to_set() const { return more ? *more : SlotSet::from_values({&first, 1}); }
  // Calls f(slot) in ascending order until it returns false.
  void for_each(FunctionRef<bool(uint32_t)> f) const {
    if (more) {
      more->for_each(f);
    } else {
      f(first);
    }
  }

  uint32_t first = 0;
  std::unique_ptr<SlotSet> more;
};

// The long terms sharing one hash, in one word: the usual single term held by a single slot is
// the slot itself, tagged in the low bit; anything more is a bucket on the heap, the terms in
// the order they came.
class LongEntry {
 public:
  using Bucket = absl::InlinedVector<CompactSlots, 1>;

  explicit LongEntry(uint32_t slot) : word_(tagged(slot)) {}
  explicit LongEntry(CompactSlots t) : LongEntry(t.first) {
    if (t.more) bucket().front() = std::move(t);
  }
  ~LongEntry() { delete heap(); }
  LongEntry(const LongEntry& other)
      : word_(other.heap() ? to_word(new Bucket(*other.heap())) : other.word_) {}
  LongEntry& operator=(const LongEntry& other) {
    if (this != &other) *this = LongEntry(other);
    return *this;
  }
  LongEntry(LongEntry&& other) noexcept : word_(std::exchange(other.word_, tagged(0))) {}
  LongEntry& operator=(LongEntry&& other) noexcept {
    if (this != &other) {
      delete heap();
      word_ = std::exchange(other.word_, tagged(0));
    }
    return *this;
  }

  size_t size() const { return heap() ? heap()->size() : 1; }
  bool empty() const { return heap() && heap()->empty(); }
  // Calls f(term) for every term in order until it returns false.
  void for_each(FunctionRef<bool(const CompactSlots&)> f) const {
    if (const Bucket* b = heap()) {
      for (const CompactSlots& t : *b) {
        if (!f(t)) return;
      }
    } else {
      f(CompactSlots(static_cast<uint32_t>(word_ >> 1)));
    }
  }
  // The terms for changing them; settle() afterwards folds the single-slot form back.
  Bucket& bucket() {
    if (!heap()) {
      auto* b = new Bucket();
      b->emplace_back(static_cast<uint32_t>(word_ >> 1));
      word_ = to_word(b);
    }
    return *heap();
  }
  void settle() {
    Bucket* b = heap();
    if (b == nullptr || b->size() != 1 || b->front().more) return;
    word_ = tagged(b->front().first);
    delete b;
  }

 private:
  static uint64_t tagged(uint32_t slot) { return (uint64_t{slot} << 1) | 1; }
  static uint64_t to_word(Bucket* b) { return reinterpret_cast<uintptr_t>(b); }
  Bucket* heap() const {
    return (word_ & 1) != 0 ? nullptr : reinterpret_cast<Bucket*>(static_cast<uintptr_t>(word_));
  }

  uint64_t word_;
};

inline uint64_t long_term_hash(std::string_view term) {
  return absl::Hash<absl::string_view>()(metadata_internal::absl_view(term));
}

struct KeywordField::Impl {
  using Terms = absl::node_hash_map<std::string, SlotSet>;
  using TermNode = Terms::value_type;

  Impl() = default;
  Impl(const Impl& other)
      : name(other.name),
        terms(other.terms),
        long_terms(other.long_terms),
        long_count(other.long_count) {
    rebuild_slot_terms();
  }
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

  // Derives long_count from long_terms.
  void count_long_terms() {
    long_count = 0;
    for (const auto& [hash, entry] : long_terms) long_count += entry.size();
  }

  // The value of this field in a slot's metadata when it is a string.
  std::optional<std::string_view> value_at(uint32_t slot, MetadataOf records) const;
  // The text of a long term: the value of the first of its slots that holds a string here,
  // preferring slots other than `besides`. Nothing when none does.
  std::optional<std::string_view> text_of(const CompactSlots& t, MetadataOf records,
                                          std::optional<uint32_t> besides = std::nullopt) const;

  // The field's name, under which the records' metadata holds the text of long terms.
  std::string name;
  Terms terms;
  // The terms whose set holds each slot (node addresses are stable), so that removing a slot
  // touches only its own terms. A slot is in a term's set exactly when the term is listed here.
  absl::flat_hash_map<uint32_t, absl::InlinedVector<TermNode*, 1>> slot_terms;
  // Long terms by hash. A removal finds a slot's long term from the slot's own value.
  absl::flat_hash_map<uint64_t, LongEntry> long_terms;
  size_t long_count = 0;
};

// The entries of a numeric field in two flat arrays in their order, for range queries: a scan
// of these costs a fraction of a walk through the tree, whose nodes lie all over the heap. The
// second query after a change builds them (the first walks the tree, so that a store writing
// between its queries never pays for a copy it does not use); any change drops them. Queries
// run side by side under the index's shared hold, so the build takes a lock of its own; a copy
// of the field starts without the arrays.
class SortedEntries {
 public:
  using Entries = absl::btree_multiset<NumericEntry, NumericEntryLess>;

  SortedEntries() = default;
  SortedEntries(const SortedEntries&) {}
  SortedEntries& operator=(const SortedEntries&) {
    drop();
    return *this;
  }

  // REQUIRES: the caller holds the index exclusively (no query runs).
  void drop() {
    if (ready_.load(std::memory_order_relaxed)) {
      ready_.store(false, std::memory_order_relaxed);
      std::vector<uint64_t>().swap(keys_);
      std::vector<uint32_t>().swap(slots_);
    }
    queries_.store(0, std::memory_order_relaxed);
  }

  // Counts a query of `entries` and returns true when the arrays hold them, built now if this
  // is the second query since the last change.
  bool ready_for(const Entries& entries) const {
    if (ready_.load(std::memory_order_acquire)) return true;
    if (queries_.fetch_add(1, std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> hold(build_);
    if (!ready_.load(std::memory_order_relaxed)) {
      keys_.reserve(entries.size());
      slots_.reserve(entries.size());
      for (const NumericEntry& e : entries) {
        keys_.push_back(e.key);
        slots_.push_back(e.slot);
      }
      ready_.store(true, std::memory_order_release);
    }
    return true;
  }
  // The order keys and the slots of the entries. REQUIRES: ready_for() returned true.
  const std::vector<uint64_t>& keys() const { return keys_; }
  const std::vector<uint32_t>& slots() const { return slots_; }

 private:
  mutable std::mutex build_;
  mutable std::atomic<bool> ready_{false};
  mutable std::atomic<uint32_t> queries_{0};
  mutable std::vector<uint64_t> keys_;   // written under build_ before ready_ is set
  mutable std::vector<uint32_t> slots_;  // likewise
};

struct NumericField::Impl {
  // Builds the reverse maps from entries and common values as a stored index gives them.
  void rebuild_reverse_maps() {
    slot_values.clear();
    stray_keys.clear();
    entry_slots.clear();
    sorted.drop();
    for (const NumericEntry& e : entries) {
      slot_values[e.slot].push_back(e.value());
      entry_slots.insert(e.slot);
    }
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

  void add_common(int64_t key, uint32_t slot) {
    auto [it, added] = common.try_emplace(key, slot);
    if (!added) it->second.insert(slot);
  }
  void remove_common(int64_t key, uint32_t slot) {
    auto it = common.find(key);
    if (it != common.end() && it->second.remove(slot)) common.erase(it);
  }

  absl::btree_multiset<NumericEntry, NumericEntryLess> entries;
  absl::flat_hash_map<int64_t, CompactSlots> common;
  // The entry values of each slot, so that a removal finds its entries by binary search.
  absl::flat_hash_map<uint32_t, absl::InlinedVector<double, 1>> slot_values;
  // The slots that hold an entry (the keys of slot_values), for ranges that select most of
  // them: those are the slots less the few outside the range.
  SlotSet entry_slots;
  SortedEntries sorted;
  // Common-value memberships that no entry of the slot explains. Only a stored index that was
  // not written from memory can hold them; they are kept so that a removal still clears them.
  absl::flat_hash_map<uint32_t, absl::InlinedVector<int64_t, 1>> stray_keys;
};

struct MetadataIndex::Impl {
  FieldIndex& field(const std::string& name, FieldKind kind) {
    auto [it, added] = fields.try_emplace(name, kind);
    if (added) name_keyword(it->first, it->second);
    return it->second;
  }
  // Tells a keyword field its name, under which the records hold its long terms.
  static void name_keyword(std::string_view name, FieldIndex& f) {
    if (auto* k = std::get_if<KeywordField>(&f.v_)) k->impl_->name = std::string(name);
  }

  absl::flat_hash_map<std::string, FieldIndex> fields;
};

}  // namespace kovadb::kova
