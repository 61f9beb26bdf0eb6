/*
 * Keeps records in parallel arrays indexed by slot, with an id map that stores slot numbers and
 * reads the id text back from the table. Appending validates the vector, marks the id's earlier
 * slot deleted, pushes one entry onto the arrays and then points the map at the new slot; the push
 * comes first because the map hashes through the id array. Removal touches only the deleted set,
 * the live count and the map. For the same hashing reason, roll_back() repairs the map before it
 * cuts the arrays back.
 */
#include "src/vector/store/record_store.h"

#include <limits>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/common/check.h"
#include "src/common/release_memory.h"
#include "src/vector/store/errors.h"

namespace kovadb::store {

Record::Record() = default;
Record::Record(std::string record_id, std::vector<float> values,
               std::unique_ptr<nlohmann::json> meta)
    : id(std::move(record_id)), vector(std::move(values)), metadata(std::move(meta)) {}
Record::~Record() = default;
Record::Record(const Record& other)
    : id(other.id),
      vector(other.vector),
      metadata(other.metadata ? std::make_unique<nlohmann::json>(*other.metadata) : nullptr) {}
// Copying into a temporary first means that a failed allocation leaves this record as it was; the
// move that follows does not throw.
Record& Record::operator=(const Record& other) {
  if (this != &other) {
    Record copy(other);
    *this = std::move(copy);
  }
  return *this;
}
// Being noexcept lets a std::vector<Record> move its elements when it grows instead of
// deep-copying them.
Record::Record(Record&& other) noexcept = default;
Record& Record::operator=(Record&& other) noexcept = default;

// The id map is a hash set of slots that hashes and compares through the table's id array, so
// that every id is held once (in that array) and the map costs a few bytes per record.
class RecordStore::IdIndex {
 public:
  // The hash and equality functors hold the address of this index, not of the table. A copy's
  // functors would still point at the source, so copying is deleted. The table keeps the index on
  // the heap, so a move leaves that address unchanged and only table_ has to be updated.
  explicit IdIndex(const RecordStore* table) : table_(table), set_(0, Hash{this}, Eq{this}) {}
  IdIndex(const IdIndex&) = delete;
  IdIndex& operator=(const IdIndex&) = delete;

  // Points the index at the table that now owns it.
  void rebind(const RecordStore* table) { table_ = table; }

  std::optional<uint32_t> find(std::string_view id) const {
    auto it = set_.find(id);
    if (it == set_.end()) return std::nullopt;
    return *it;
  }
  // Maps the id of `slot` to `slot`, replacing the slot its id had.
  void assign(uint32_t slot) {
    // The table must already hold the slot's id. The erase is needed because two slots are
    // compared by number: with "a" at slot 0 and again at slot 4, inserting 4 alone would leave
    // both in the set.
    auto it = set_.find(id_of(slot));
    if (it != set_.end()) set_.erase(it);
    set_.insert(slot);
  }
  // Removes the id, returning whether it was there.
  bool erase(std::string_view id) {
    // The lookup compares id text, so the slot's characters must still be in the table when this
    // runs.
    auto it = set_.find(id);
    if (it == set_.end()) return false;
    set_.erase(it);
    return true;
  }
  void reserve(size_t n) { set_.reserve(n); }
  size_t size() const { return set_.size(); }
  // Counts the slot number and one control byte for each place in the hash table, filled or not.
  size_t memory_bytes() const { return set_.capacity() * (sizeof(uint32_t) + 1); }
  // The slots in the map, in no particular order.
  std::vector<uint32_t> slots() const { return std::vector<uint32_t>(set_.begin(), set_.end()); }

 private:
  std::string_view id_of(uint32_t slot) const { return table_->id_at(slot); }

  struct Hash {
    using is_transparent = void;
    const IdIndex* index;
    size_t operator()(std::string_view id) const { return absl::Hash<std::string_view>{}(id); }
    // A slot hashes as its id does, so a lookup by text finds an entry inserted by slot. The id
    // bytes of a slot in the set must therefore not change.
    size_t operator()(uint32_t slot) const { return (*this)(index->id_of(slot)); }
  };
  struct Eq {
    using is_transparent = void;
    const IdIndex* index;
    // Comparing numbers is enough because assign() leaves at most one slot per id.
    bool operator()(uint32_t a, uint32_t b) const { return a == b; }
    bool operator()(uint32_t a, std::string_view b) const { return index->id_of(a) == b; }
    bool operator()(std::string_view a, uint32_t b) const { return a == index->id_of(b); }
  };

  const RecordStore* table_;
  absl::flat_hash_set<uint32_t, Hash, Eq> set_;
};

namespace {

// Room for `more` further elements and for half as many elements again as the array then
// holds: many small reservations stay linear, and the single records appended after a batch
// that reserved (or after opening) move nothing until the array doubles as push_back doubles
// it. Room that is never written costs no memory.
template <typename T>
void reserve_more(std::vector<T>& v, size_t more) {
  // With 100 elements, capacity 110 and 20 more to come, need is 120 and 180 are reserved, leaving
  // room for 60 after those 20.
  const size_t need = v.size() + more;
  if (need > v.capacity()) v.reserve(need + need / 2);
}

const nlohmann::json& empty_object() {
  // Allocated once and not freed, so references to it stay valid even during static destruction.
  static const auto* const kEmpty = new nlohmann::json(nlohmann::json::object());
  return *kEmpty;
}

}  // namespace

void release_written_batch(std::vector<Record> batch, size_t vector_bytes) {
  // The records have to be gone before free heap is released; the parameter itself would keep them
  // until the function returns.
  batch = std::vector<Record>();
  release_free_heap_after(vector_bytes);
}

RecordStore::RecordStore(uint32_t dimensions)
    : id_index_(std::make_unique<IdIndex>(this)), dimensions_(dimensions) {}
RecordStore::~RecordStore() = default;

// The id map cannot be copied as it is, since its functors read ids from the source. A new one is
// filled in the body, after the initialisers have copied the id arrays it hashes through. A
// moved-from source has no map and yields an empty one.
RecordStore::RecordStore(const RecordStore& other)
    : floats_(other.floats_),
      ends_(other.ends_),
      id_chars_(other.id_chars_),
      id_ends_(other.id_ends_),
      kinds_(other.kinds_),
      deleted_(other.deleted_),
      id_index_(std::make_unique<IdIndex>(this)),
      live_count_(other.live_count_),
      dimensions_(other.dimensions_) {
  metadata_.reserve(other.metadata_.size());
  for (const auto& m : other.metadata_) {
    metadata_.push_back(m ? std::make_unique<nlohmann::json>(*m) : nullptr);
  }
  if (other.id_index_ != nullptr) {
    id_index_->reserve(other.id_index_->size());
    for (uint32_t slot : other.id_index_->slots()) id_index_->assign(slot);
  }
}

RecordStore& RecordStore::operator=(const RecordStore& other) {
  if (this != &other) {
    RecordStore copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The id map keeps its heap address, so its entries stay valid once it is rebound. The source is
// left without a map or live records but keeps its dimension; append() makes it a new map if it is
// used again.
RecordStore::RecordStore(RecordStore&& other) noexcept
    : floats_(std::move(other.floats_)),
      ends_(std::move(other.ends_)),
      id_chars_(std::move(other.id_chars_)),
      id_ends_(std::move(other.id_ends_)),
      kinds_(std::move(other.kinds_)),
      metadata_(std::move(other.metadata_)),
      deleted_(std::move(other.deleted_)),
      id_index_(std::move(other.id_index_)),
      live_count_(std::exchange(other.live_count_, 0)),
      dimensions_(other.dimensions_) {
  if (id_index_ != nullptr) id_index_->rebind(this);
}

RecordStore& RecordStore::operator=(RecordStore&& other) noexcept {
  if (this != &other) {
    floats_ = std::move(other.floats_);
    ends_ = std::move(other.ends_);
    id_chars_ = std::move(other.id_chars_);
    id_ends_ = std::move(other.id_ends_);
    kinds_ = std::move(other.kinds_);
    metadata_ = std::move(other.metadata_);
    deleted_ = std::move(other.deleted_);
    id_index_ = std::move(other.id_index_);
    live_count_ = std::exchange(other.live_count_, 0);
    dimensions_ = other.dimensions_;
    if (id_index_ != nullptr) id_index_->rebind(this);
  }
  return *this;
}

RecordStore RecordStore::from_snapshot(std::vector<std::optional<Record>> records, SlotSet deleted,
                                       uint32_t dimensions) {
  return from_snapshot(std::move(records), std::move(deleted), dimensions, nullptr);
}

RecordStore RecordStore::from_snapshot(
    std::vector<std::optional<Record>> records, SlotSet deleted, uint32_t dimensions,
    const std::function<std::span<const float>(uint32_t)>& vector_of) {
  KOVA_CHECK(records.size() <= std::numeric_limits<uint32_t>::max(),
             "record table holds more slots than a u32 can address");
  RecordStore table(dimensions);
  size_t floats = 0;
  size_t id_bytes = 0;
  // An empty slot or a vector of another length rules out computing offsets from the slot number.
  // Finding this out in the first pass tells whether room for ends_ is worth reserving.
  bool every_vector_fits = true;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!records[i].has_value()) {
      every_vector_fits = false;
      continue;
    }
    const size_t length =
        vector_of ? vector_of(static_cast<uint32_t>(i)).size() : records[i]->vector.size();
    floats += length;
    every_vector_fits = every_vector_fits && length == dimensions;
    id_bytes += records[i]->id.size();
  }
  reserve_more(table.floats_, floats);
  if (!every_vector_fits) reserve_more(table.ends_, records.size());
  reserve_more(table.id_chars_, id_bytes);
  reserve_more(table.id_ends_, records.size());
  reserve_more(table.kinds_, records.size());
  table.id_index_->reserve(records.size() + records.size() / 2);
  uint32_t live = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    auto slot = static_cast<uint32_t>(i);
    std::optional<Record>& r = records[i];
    if (!r.has_value()) {
      table.push_slot(false, {}, {}, nullptr);
      continue;
    }
    table.push_slot(true, r->id, vector_of ? vector_of(slot) : std::span<const float>(r->vector),
                    std::move(r->metadata));
    // The table has copied the id and the vector, so the record's own buffers are freed at once.
    // Otherwise the whole snapshot would be held twice by the end of the loop.
    std::string().swap(r->id);
    std::vector<float>().swap(r->vector);
    if (deleted.contains(slot)) continue;
    table.id_index_->assign(slot);
    ++live;
  }
  // Handed over last because the loop still reads it.
  table.deleted_ = std::move(deleted);
  table.live_count_ = live;
  return table;
}

// Live slots 1 and 4 become slots 0 and 1, and the data of deleted slots is left behind. The first
// pass adds up the id bytes so that the second can append without moving the arrays.
RecordStore RecordStore::live_records() const {
  RecordStore table(dimensions_);
  size_t id_bytes = 0;
  for (LiveEntry e : iter_live()) id_bytes += e.record.id.size();
  table.reserve(live_count_, 0, id_bytes);
  for (LiveEntry e : iter_live()) {
    const auto slot = static_cast<uint32_t>(table.kinds_.size());
    table.push_slot(
        true, e.record.id, e.record.vector,
        e.record.metadata ? std::make_unique<nlohmann::json>(*e.record.metadata) : nullptr);
    table.id_index_->assign(slot);
  }
  table.live_count_ = static_cast<uint32_t>(table.kinds_.size());
  return table;
}

std::string RecordStore::placeholder_id(uint32_t slot) { return fmt::format("__slot_{}", slot); }

MetadataRef RecordStore::metadata_at(uint32_t slot) const {
  // metadata_ is indexed only for kMetadata because it may be shorter than the slot number. The
  // slot itself is not checked against the table's size here.
  switch (kinds_[slot]) {
    case Kind::kEmpty:
    case Kind::kNoMetadata:
      return MetadataRef();
    case Kind::kEmptyObject:
      return MetadataRef(&empty_object());
    case Kind::kMetadata:
      return MetadataRef(metadata_[slot].get());
  }
  return MetadataRef();
}

RecordRef RecordStore::get(std::string_view id) const {
  auto slot = slot_of(id);
  if (!slot.has_value()) return nullptr;
  return record_at(*slot);
}

std::optional<uint32_t> RecordStore::slot_of(std::string_view id) const {
  // A moved-from table has no map and answers as an empty one.
  if (id_index_ == nullptr || id_index_->size() == 0) return std::nullopt;
  std::optional<uint32_t> slot = id_index_->find(id);
  if (!slot.has_value() || deleted_.contains(*slot)) return std::nullopt;
  return slot;
}

RecordRef RecordStore::record_at(uint32_t slot) const {
  if (slot >= kinds_.size() || kinds_[slot] == Kind::kEmpty) return nullptr;
  return RecordRef(view_at(slot));
}

std::unique_ptr<nlohmann::json> RecordStore::set_metadata(
    uint32_t slot, std::unique_ptr<nlohmann::json> metadata) {
  KOVA_CHECK(slot < kinds_.size() && kinds_[slot] != Kind::kEmpty,
             "metadata set on a slot without a record");
  // What metadata_at() gave for the slot.
  std::unique_ptr<nlohmann::json> held;
  // Moving the value out leaves a null entry, so a slot that changes kind keeps no stale value.
  // For kinds that store no value, the result is rebuilt from the kind.
  if (slot < metadata_.size()) held = std::move(metadata_[slot]);
  if (kinds_[slot] != Kind::kMetadata) {
    held = kinds_[slot] == Kind::kEmptyObject
               ? std::make_unique<nlohmann::json>(nlohmann::json::object())
               : nullptr;
  }
  // Only a null pointer means no metadata. A pointer to a JSON null is not an object, so it is
  // stored as a value.
  if (metadata == nullptr) {
    kinds_[slot] = Kind::kNoMetadata;
  } else if (metadata->is_object() && metadata->empty()) {
    kinds_[slot] = Kind::kEmptyObject;
  } else {
    // A first value at slot 5 grows the array to six entries, the first five of them null.
    if (metadata_.size() <= slot) metadata_.resize(size_t{slot} + 1);
    metadata_[slot] = std::move(metadata);
    kinds_[slot] = Kind::kMetadata;
  }
  return held;
}

bool RecordStore::is_live(uint32_t slot) const {
  return slot < kinds_.size() && kinds_[slot] != Kind::kEmpty && !deleted_.contains(slot);
}

size_t RecordStore::id_count() const { return id_index_ != nullptr ? id_index_->size() : 0; }

void RecordStore::reserve(size_t records, uint32_t dimensions, size_t id_bytes) {
  const size_t dims = dimensions_ != 0 ? dimensions_ : dimensions;
  reserve_more(floats_, records * dims);
  // Room for ends is reserved only when the table already keeps them.
  if (!ends_.empty()) reserve_more(ends_, records);
  reserve_more(id_chars_, id_bytes);
  reserve_more(id_ends_, records);
  reserve_more(kinds_, records);
  if (id_index_ != nullptr) {
    const size_t ids = id_index_->size() + records;
    id_index_->reserve(ids + ids / 2);
  }
}

void RecordStore::set_dimensions(uint32_t dimensions) {
  if (dimensions_ != 0 || dimensions == 0) return;
  // The slots stored so far hold vectors of length 0, which the new dimension no longer
  // describes.
  if (!kinds_.empty()) keep_vector_ends();
  // Assigned after the ends are written, because they are computed from the dimension: three slots
  // of length 0 must get the ends 0, 0, 0 and not 4, 8, 12 when the new dimension is 4.
  dimensions_ = dimensions;
}

void RecordStore::keep_vector_ends() {
  if (!ends_.empty()) return;
  ends_.reserve(std::max(kinds_.size() + 1, kinds_.capacity()));
  // With dimension 2, three slots get the ends 2, 4 and 6.
  for (size_t s = 0; s < kinds_.size(); ++s) ends_.push_back((s + 1) * size_t{dimensions_});
}

void RecordStore::push_slot(bool present, std::string_view id, std::span<const float> vector,
                            std::unique_ptr<nlohmann::json> metadata) {
  const bool fits = present && vector.size() == dimensions_;
  // Must run before kinds_ grows, since the number of earlier slots is taken from it. An absent
  // slot counts as not fitting even when the dimension is 0.
  if (!fits) keep_vector_ends();
  floats_.insert(floats_.end(), vector.begin(), vector.end());
  // ends_ is still empty when the very first slot does not fit, hence both conditions. With
  // dimension 2, a full slot, an empty one and another full one give the ends 2, 2, 4.
  if (!fits || !ends_.empty()) ends_.push_back(floats_.size());
  id_chars_.insert(id_chars_.end(), id.begin(), id.end());
  id_ends_.push_back(id_chars_.size());
  kinds_.push_back(present ? Kind::kNoMetadata : Kind::kEmpty);
  // set_metadata() requires a slot with a record, so the kind is pushed as kNoMetadata and
  // corrected here.
  if (present) (void)set_metadata(static_cast<uint32_t>(kinds_.size() - 1), std::move(metadata));
}

Result<uint32_t, CoreError> RecordStore::upsert(std::string id, std::vector<float> vector) {
  return append(std::move(id), std::move(vector), nullptr);
}

Result<uint32_t, CoreError> RecordStore::upsert(std::string id, std::vector<float> vector,
                                                nlohmann::json metadata) {
  // The pointer is not null even for a JSON null, so this overload never marks a record as having
  // no metadata.
  return append(std::move(id), std::move(vector),
                std::make_unique<nlohmann::json>(std::move(metadata)));
}

Result<uint32_t, CoreError> RecordStore::upsert(std::string id, std::vector<float> vector,
                                                std::unique_ptr<nlohmann::json> metadata) {
  return append(std::move(id), std::move(vector), std::move(metadata));
}

Result<uint32_t, CoreError> RecordStore::append(std::string id, std::vector<float> vector,
                                                std::unique_ptr<nlohmann::json> metadata) {
  // Checked before any change, so a refused record leaves the table as it was. While the dimension
  // is 0 this test lets any length through, and an empty vector leaves the dimension at 0.
  if (dimensions_ != 0 && vector.size() != dimensions_) {
    return unexpected(CoreError(vector_dimension_message(dimensions_, vector.size())));
  }
  KOVA_CHECK(kinds_.size() < std::numeric_limits<uint32_t>::max(),
             "record table has no free slot left in the u32 slot space");
  KOVA_CHECK(vector.size() <= std::numeric_limits<uint32_t>::max(),
             "vector length does not fit the u32 dimension");
  // Set before the push so that the first vector already counts as fitting.
  set_dimensions(static_cast<uint32_t>(vector.size()));
  if (id_index_ == nullptr) id_index_ = std::make_unique<IdIndex>(this);

  std::optional<uint32_t> old = id_index_->find(id);
  // A replacement takes one off the live count here and adds one below, so the total stays the
  // same.
  if (old.has_value() && !deleted_.contains(*old)) {
    deleted_.insert(*old);
    --live_count_;
  }
  auto slot = static_cast<uint32_t>(kinds_.size());
  push_slot(true, id, vector, std::move(metadata));
  id_index_->assign(slot);
  ++live_count_;
  return slot;
}

void RecordStore::roll_back(const Mark& mark, std::span<const uint32_t> revived) {
  KOVA_CHECK(mark.slots <= kinds_.size(), "a roll-back past the end of the table");
  // Walks down from the last slot. An entry is erased only by the slot it points to: if "a" was
  // stored at slots 5 and 6, slot 6 removes it and slot 5 finds nothing. Slot 5 also loses its
  // deleted mark, because later appends will use that number again.
  for (size_t s = kinds_.size(); s-- > mark.slots;) {
    const auto slot = static_cast<uint32_t>(s);
    const std::string_view id = id_at(slot);
    if (kinds_[s] != Kind::kEmpty && id_index_->find(id) == slot) id_index_->erase(id);
    deleted_.remove(slot);
  }
  for (uint32_t slot : revived) {
    deleted_.remove(slot);
    id_index_->assign(slot);
  }
  const size_t slots = mark.slots;
  // Uses the current dimension, so that is restored last. Three slots of dimension 2 leave 6
  // floats. If the dimension was fixed after the mark while slots existed, set_dimensions() has
  // written their ends and those apply.
  const uint64_t float_end =
      slots == 0 ? 0 : (ends_.empty() ? slots * size_t{dimensions_} : ends_[slots - 1]);
  floats_.resize(float_end);
  // Without ends at the mark, the remaining slots all fit its dimension, so clearing ends_ returns
  // to computed offsets.
  if (mark.kept_ends) {
    ends_.resize(slots);
  } else {
    ends_.clear();
  }
  id_chars_.resize(slots == 0 ? 0 : id_ends_[slots - 1]);
  id_ends_.resize(slots);
  kinds_.resize(slots);
  // The array may already be shorter than the slot count, and resizing would then add null
  // entries.
  if (metadata_.size() > slots) metadata_.resize(slots);
  live_count_ = mark.live;
  dimensions_ = mark.dimensions;
}

std::optional<uint32_t> RecordStore::remove(std::string_view id) {
  if (id_index_ == nullptr || id_index_->size() == 0) return std::nullopt;
  std::optional<uint32_t> slot = id_index_->find(id);
  if (!slot.has_value()) return std::nullopt;
  if (deleted_.contains(*slot)) return std::nullopt;
  deleted_.insert(*slot);
  // The test keeps the unsigned count from wrapping below zero.
  if (live_count_ > 0) --live_count_;
  id_index_->erase(id);
  return slot;
}

std::vector<std::vector<float>> RecordStore::collect_vectors() const {
  std::vector<std::vector<float>> out;
  out.reserve(live_count_);
  for (LiveEntry e : iter_live()) out.emplace_back(e.record.vector.begin(), e.record.vector.end());
  return out;
}

size_t RecordStore::memory_bytes() const {
  // The arrays by the elements they hold: the room reserved beyond them is never written,
  // so it costs address space but no memory.
  size_t bytes = floats_.size() * sizeof(float) + ends_.size() * sizeof(uint64_t) +
                 id_chars_.size() + id_ends_.size() * sizeof(uint64_t) +
                 kinds_.size() * sizeof(Kind) + metadata_.size() * sizeof(metadata_[0]);
  for (const auto& m : metadata_) {
    // Serialises each value just to measure it, so the call takes time in proportion to the
    // metadata held.
    if (m != nullptr) bytes += sizeof(nlohmann::json) + m->dump().size();
  }
  if (id_index_ != nullptr) bytes += id_index_->memory_bytes();
  return bytes;
}

}  // namespace kovadb::store
