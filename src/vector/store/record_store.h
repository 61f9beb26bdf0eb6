// RecordStore: the table of a store's records, addressed by slot and by id.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/common/error.h"
#include "src/common/result.h"
#include "src/common/roaring.h"

namespace kovadb::store {

// One stored record. The metadata is held behind a pointer so that this header needs only the
// forward declaration of the JSON type; a null pointer means the record was stored without
// metadata. Copies are deep.
struct Record {
  std::string id;
  std::vector<float> vector;
  std::unique_ptr<nlohmann::json> metadata;

  Record();
  Record(std::string record_id, std::vector<float> values,
         std::unique_ptr<nlohmann::json> meta = nullptr);
  ~Record();
  Record(const Record& other);
  Record& operator=(const Record& other);
  Record(Record&& other) noexcept;
  Record& operator=(Record&& other) noexcept;
};

// Frees the records of a batch whose copies the table now holds. After a large batch the
// freed heap pages go back to the operating system at once: a batch arrives as one heap block
// per vector, and the allocator would otherwise keep those blocks as free heap that the table,
// holding its vectors in one array, never reuses.
// `vector_bytes` is what the batch's vectors took.
void release_written_batch(std::vector<Record> batch, size_t vector_bytes);

// A stored vector read in place, valid until the table next changes. It converts to a
// std::vector<float> copy and compares equal to one with the same values.
class VectorRef : public std::span<const float> {
 public:
  using const_iterator = iterator;

  VectorRef() = default;
  VectorRef(std::span<const float> values) : std::span<const float>(values) {}  // NOLINT

  operator std::vector<float>() const { return std::vector<float>(begin(), end()); }  // NOLINT
  friend bool operator==(VectorRef a, const std::vector<float>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
};

// A stored id read in place, valid until the table next changes. It converts to a std::string
// copy.
class IdRef : public std::string_view {
 public:
  IdRef() = default;
  IdRef(std::string_view id) : std::string_view(id) {}  // NOLINT

  operator std::string() const { return std::string(data(), size()); }  // NOLINT
};

// The metadata of a stored record: null when the record was stored without metadata, else the
// stored JSON value (read in place, valid until the record's metadata or the table changes).
class MetadataRef {
 public:
  MetadataRef() = default;
  explicit MetadataRef(const nlohmann::json* value) : value_(value) {}

  const nlohmann::json* get() const { return value_; }
  const nlohmann::json& operator*() const { return *value_; }
  const nlohmann::json* operator->() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }
  bool operator==(std::nullptr_t) const { return value_ == nullptr; }

 private:
  const nlohmann::json* value_ = nullptr;
};

// One stored record as the table holds it, read in place.
struct RecordView {
  IdRef id;
  VectorRef vector;
  MetadataRef metadata;
};

// A stored record or nothing, used like a pointer to a RecordView: `ref->vector`, `ref ==
// nullptr`. Valid until the table next changes.
class RecordRef {
 public:
  RecordRef() = default;
  RecordRef(std::nullptr_t) {}  // NOLINT
  explicit RecordRef(const RecordView& view) : view_(view) {}

  const RecordView* operator->() const { return &*view_; }
  const RecordView& operator*() const { return *view_; }
  explicit operator bool() const { return view_.has_value(); }
  bool operator==(std::nullptr_t) const { return !view_.has_value(); }

 private:
  std::optional<RecordView> view_;
};

// The records of one store. Every record gets a slot (u32), its position in the table; slots are
// never reused: a replaced or deleted record keeps its slot, which is marked deleted, and every
// new or replaced record is appended. Deleted slots keep their records in place; only the deleted
// set and the id map say that they are gone.
//
// Layout: the vectors of all slots lie one after another in a single float array. While every
// slot holds a vector of the table's dimension d (the usual case) slot s lies at [s*d, (s+1)*d)
// and no offsets are kept; the first slot that breaks this (an empty slot of a snapshot, a
// vector of another length) makes the table keep each slot's end (slot s at [ends[s-1],
// ends[s])) from then on. The ids lie one after another in one character array, with each
// slot's end. Metadata is held only where a record has a non-empty value: a record stored
// without metadata and one stored with the empty object take no heap object (the latter still
// reads back as {}). The id map holds slots only and finds them through the id array.
//
// Owns its records. Not thread-safe: the store's lock guards it (shared for reads, exclusive for
// upsert, remove and construction).
class RecordStore {
 public:
  // A live slot and its record, as yielded by iter_live().
  struct LiveEntry {
    uint32_t slot;
    RecordView record;
  };

  // Forward iteration over the live slots in increasing slot order. Valid until the table is
  // next changed.
  class LiveIterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = LiveEntry;
    using difference_type = std::ptrdiff_t;

    LiveIterator(const RecordStore* table, size_t slot) : table_(table), slot_(slot) {
      skip_dead();
    }
    LiveEntry operator*() const {
      const auto slot = static_cast<uint32_t>(slot_);
      return LiveEntry{slot, table_->view_at(slot)};
    }
    LiveIterator& operator++() {
      ++slot_;
      skip_dead();
      return *this;
    }
    bool operator==(const LiveIterator& other) const { return slot_ == other.slot_; }

   private:
    void skip_dead();
    const RecordStore* table_;
    size_t slot_;
  };

  class LiveRange {
   public:
    explicit LiveRange(const RecordStore* table) : table_(table) {}
    LiveIterator begin() const { return LiveIterator(table_, 0); }
    LiveIterator end() const { return LiveIterator(table_, table_->slot_count()); }

   private:
    const RecordStore* table_;
  };

  // An empty table; dimensions 0 means the first record fixes the dimension.
  explicit RecordStore(uint32_t dimensions = 0);
  ~RecordStore();
  RecordStore(const RecordStore& other);
  RecordStore& operator=(const RecordStore& other);
  RecordStore(RecordStore&& other) noexcept;
  RecordStore& operator=(RecordStore&& other) noexcept;

  // Builds a table from stored slots: records[i] is the record of slot i or nothing. Every slot
  // that holds a record and is not in `deleted` is live and enters the id map (when two live
  // slots carry one id the later slot wins; both are counted).
  static RecordStore from_snapshot(std::vector<std::optional<Record>> records, SlotSet deleted,
                                   uint32_t dimensions);
  // The same with every record's vector taken from vector_of(slot) (read while the table is
  // built) instead of its own, which is ignored.
  static RecordStore from_snapshot(
      std::vector<std::optional<Record>> records, SlotSet deleted, uint32_t dimensions,
      const std::function<std::span<const float>(uint32_t)>& vector_of);

  // A table of copies of the live records in slot order, numbered from 0, with this table's
  // dimension and nothing deleted.
  RecordStore live_records() const;

  // The id given to a stored slot whose id is unknown: "__slot_{slot}".
  static std::string placeholder_id(uint32_t slot);

  // The live record of an id, or nothing. Valid until the table is next changed.
  RecordRef get(std::string_view id) const;

  // Stores a record under the next slot and returns that slot. A live record of the same id is
  // marked deleted first. Fails with "Vector dimension mismatch: expected {}, got {}" when the
  // vector's length differs from a fixed dimension; the table is then unchanged.
  Result<uint32_t, CoreError> upsert(std::string id, std::vector<float> vector);
  Result<uint32_t, CoreError> upsert(std::string id, std::vector<float> vector,
                                     nlohmann::json metadata);
  Result<uint32_t, CoreError> upsert(std::string id, std::vector<float> vector,
                                     std::unique_ptr<nlohmann::json> metadata);

  // Deletes the live record of an id and returns its slot; nothing when the id is unknown. The
  // record stays in its slot.
  std::optional<uint32_t> remove(std::string_view id);

  // Where the table ends now, for roll_back().
  struct Mark {
    size_t slots = 0;
    uint32_t live = 0;
    uint32_t dimensions = 0;
    bool kept_ends = false;  // whether each slot's vector end was kept
  };
  Mark mark() const { return Mark{kinds_.size(), live_count_, dimensions_, !ends_.empty()}; }
  // Takes back every record stored since `mark` (the id of each goes back to the slot it had
  // then, or out of the id map) and makes the `revived` slots live again: the slots those
  // records replaced, live at the mark. REQUIRES: only upserts since the mark.
  void roll_back(const Mark& mark, std::span<const uint32_t> revived);

  // Makes room for `records` more records of the table's dimension (or `dimensions` while it
  // is 0) whose ids take `id_bytes` in all, so that appending them moves nothing.
  void reserve(size_t records, uint32_t dimensions = 0, size_t id_bytes = 0);

  LiveRange iter_live() const { return LiveRange(this); }
  // Copies of the vectors of the live records in increasing slot order.
  std::vector<std::vector<float>> collect_vectors() const;

  // The current slot of a live id.
  std::optional<uint32_t> slot_of(std::string_view id) const;
  // The record stored at a slot (deleted or not), or nothing for an empty or unknown slot.
  RecordRef record_at(uint32_t slot) const;
  // The vector stored at a slot, read in place; empty for an empty slot. REQUIRES: slot <
  // slot_count().
  VectorRef vector_at(uint32_t slot) const {
    if (ends_.empty()) {
      return std::span<const float>(floats_.data() + size_t{slot} * dimensions_, dimensions_);
    }
    const uint64_t begin = slot == 0 ? 0 : ends_[slot - 1];
    return std::span<const float>(floats_.data() + begin, ends_[slot] - begin);
  }
  // The id stored at a slot (deleted or not), read in place; empty for an empty slot.
  // REQUIRES: slot < slot_count().
  std::string_view id_at(uint32_t slot) const {
    const uint64_t begin = slot == 0 ? 0 : id_ends_[slot - 1];
    return std::string_view(id_chars_.data() + begin, id_ends_[slot] - begin);
  }
  // Replaces the metadata of the record at a slot in place (null: none) and returns what the
  // record held (null: none; an empty object when it held one). REQUIRES: the slot holds a
  // record.
  std::unique_ptr<nlohmann::json> set_metadata(uint32_t slot,
                                               std::unique_ptr<nlohmann::json> metadata);
  bool is_deleted(uint32_t slot) const { return deleted_.contains(slot); }
  // True when the slot lies in the table, holds a record and is not deleted.
  bool is_live(uint32_t slot) const;

  const SlotSet& deleted() const { return deleted_; }
  // Number of slots, live or not.
  size_t slot_count() const { return kinds_.size(); }
  uint32_t live_count() const { return live_count_; }
  uint32_t dimensions() const { return dimensions_; }
  // Fixes the dimension while it is still 0 (the store does so before a vector index is made
  // for the first record, and opening does so for an empty table); does nothing once one is
  // set.
  void set_dimensions(uint32_t dimensions);
  // Number of ids in the id map.
  size_t id_count() const;

  // Bytes the table holds on the heap: its arrays (by the elements they hold), the id map and
  // the metadata values (by their serialised size, an estimate). The deleted set is not
  // counted.
  size_t memory_bytes() const;

 private:
  class IdIndex;
  // What a slot holds.
  enum class Kind : uint8_t { kEmpty, kNoMetadata, kEmptyObject, kMetadata };

  RecordView view_at(uint32_t slot) const {
    return RecordView{id_at(slot), vector_at(slot), metadata_at(slot)};
  }
  MetadataRef metadata_at(uint32_t slot) const;
  // Appends one slot (an empty one when `present` is false). REQUIRES: the id map is updated
  // by the caller.
  void push_slot(bool present, std::string_view id, std::span<const float> vector,
                 std::unique_ptr<nlohmann::json> metadata);
  // Starts keeping each slot's vector end, for a slot that does not hold a vector of the
  // table's dimension.
  void keep_vector_ends();
  Result<uint32_t, CoreError> append(std::string id, std::vector<float> vector,
                                     std::unique_ptr<nlohmann::json> metadata);

  std::vector<float> floats_;  // every slot's vector, in slot order
  // slot -> end of its vector in floats_; empty while every slot holds a vector of the table's
  // dimension
  std::vector<uint64_t> ends_;
  std::vector<char> id_chars_;     // every slot's id, in slot order (none for an empty slot)
  std::vector<uint64_t> id_ends_;  // slot -> end of its id in id_chars_
  std::vector<Kind> kinds_;        // slot -> what it holds
  // slot -> metadata, for kMetadata slots only; grown on demand, so that a table without
  // metadata keeps it empty.
  std::vector<std::unique_ptr<nlohmann::json>> metadata_;
  SlotSet deleted_;
  std::unique_ptr<IdIndex> id_index_;  // id -> slot of the live (or latest) record
  uint32_t live_count_ = 0;
  uint32_t dimensions_ = 0;
};

inline void RecordStore::LiveIterator::skip_dead() {
  const auto& kinds = table_->kinds_;
  while (slot_ < kinds.size() && (kinds[slot_] == Kind::kEmpty ||
                                  table_->deleted_.contains(static_cast<uint32_t>(slot_)))) {
    ++slot_;
  }
}

}  // namespace kovadb::store
