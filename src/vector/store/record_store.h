// RecordStore: the table of a store's records, addressed by slot and by id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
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

// The records of one store. Every record gets a slot (u32), its position in the table; slots are
// never reused: a replaced or deleted record keeps its slot, which is marked deleted, and every
// new or replaced record is appended. Deleted slots keep their records in place; only the deleted
// set and the id map say that they are gone.
//
// Owns its records. Not thread-safe: the store's lock guards it (shared for reads, exclusive for
// upsert, remove and construction).
class RecordStore {
 public:
  // A live slot and its record, as yielded by iter_live().
  struct LiveEntry {
    uint32_t slot;
    const Record& record;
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
      return LiveEntry{static_cast<uint32_t>(slot_), *table_->records_[slot_]};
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
    LiveIterator end() const { return LiveIterator(table_, table_->records_.size()); }

   private:
    const RecordStore* table_;
  };

  // An empty table; dimensions 0 means the first record fixes the dimension.
  explicit RecordStore(uint32_t dimensions = 0);

  // Builds a table from stored slots: records[i] is the record of slot i or nothing. Every slot
  // that holds a record and is not in `deleted` is live and enters the id map (when two live
  // slots carry one id the later slot wins; both are counted).
  static RecordStore from_snapshot(std::vector<std::optional<Record>> records, SlotSet deleted,
                                   uint32_t dimensions);

  // The id given to a stored slot whose id is unknown: "__slot_{slot}".
  static std::string placeholder_id(uint32_t slot);

  // The live record of an id, or nullptr. Valid until the table is next changed.
  const Record* get(std::string_view id) const;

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

  LiveRange iter_live() const { return LiveRange(this); }
  // Copies of the vectors of the live records in increasing slot order.
  std::vector<std::vector<float>> collect_vectors() const;

  // The current slot of a live id.
  std::optional<uint32_t> slot_of(std::string_view id) const;
  // The record stored at a slot (deleted or not), or nullptr for an empty or unknown slot.
  const Record* record_at(uint32_t slot) const;
  // The same, for an in-place edit of the record. The id must not be changed.
  Record* mutable_record_at(uint32_t slot);
  bool is_deleted(uint32_t slot) const { return deleted_.contains(slot); }
  // True when the slot lies in the table, holds a record and is not deleted.
  bool is_live(uint32_t slot) const;

  const SlotSet& deleted() const { return deleted_; }
  // Number of slots, live or not.
  size_t slot_count() const { return records_.size(); }
  uint32_t live_count() const { return live_count_; }
  uint32_t dimensions() const { return dimensions_; }
  // Fixes the dimension while it is still 0 (the store does so before a vector index is made
  // for the first record, and opening does so for an empty table); does nothing once one is
  // set.
  void set_dimensions(uint32_t dimensions) {
    if (dimensions_ == 0) dimensions_ = dimensions;
  }
  // Number of ids in the id map.
  size_t id_count() const { return id_to_slot_.size(); }

 private:
  Result<uint32_t, CoreError> append(std::string id, std::vector<float> vector,
                                     std::unique_ptr<nlohmann::json> metadata);

  std::vector<std::optional<Record>> records_;
  SlotSet deleted_;
  absl::flat_hash_map<std::string, uint32_t> id_to_slot_;
  uint32_t live_count_ = 0;
  uint32_t dimensions_ = 0;
};

inline void RecordStore::LiveIterator::skip_dead() {
  const auto& records = table_->records_;
  while (slot_ < records.size() &&
         (!records[slot_].has_value() || table_->deleted_.contains(static_cast<uint32_t>(slot_)))) {
    ++slot_;
  }
}

}  // namespace kovadb::store
