#include "src/vector/store/record_store.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include <absl/strings/string_view.h>
#include <nlohmann/json.hpp>

#include "src/common/check.h"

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
Record& Record::operator=(const Record& other) {
  if (this != &other) {
    Record copy(other);
    *this = std::move(copy);
  }
  return *this;
}
Record::Record(Record&& other) noexcept = default;
Record& Record::operator=(Record&& other) noexcept = default;

RecordStore::RecordStore(uint32_t dimensions) : dimensions_(dimensions) {}

RecordStore RecordStore::from_snapshot(std::vector<std::optional<Record>> records,
                                       SlotSet deleted, uint32_t dimensions) {
  KOVA_CHECK(records.size() <= std::numeric_limits<uint32_t>::max(),
             "record table holds more slots than a u32 can address");
  RecordStore table(dimensions);
  table.id_to_slot_.reserve(records.size());
  uint32_t live = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    auto slot = static_cast<uint32_t>(i);
    if (!records[i].has_value() || deleted.contains(slot)) continue;
    table.id_to_slot_.insert_or_assign(records[i]->id, slot);
    ++live;
  }
  table.records_ = std::move(records);
  table.deleted_ = std::move(deleted);
  table.live_count_ = live;
  return table;
}

std::string RecordStore::placeholder_id(uint32_t slot) { return fmt::format("__slot_{}", slot); }

const Record* RecordStore::get(std::string_view id) const {
  auto slot = slot_of(id);
  if (!slot.has_value()) return nullptr;
  if (*slot >= records_.size() || !records_[*slot].has_value()) return nullptr;
  return &*records_[*slot];
}

std::optional<uint32_t> RecordStore::slot_of(std::string_view id) const {
  if (id_to_slot_.empty()) return std::nullopt;
  auto it = id_to_slot_.find(absl::string_view(id.data(), id.size()));
  if (it == id_to_slot_.end() || deleted_.contains(it->second)) return std::nullopt;
  return it->second;
}

const Record* RecordStore::record_at(uint32_t slot) const {
  if (slot >= records_.size() || !records_[slot].has_value()) return nullptr;
  return &*records_[slot];
}

Record* RecordStore::mutable_record_at(uint32_t slot) {
  if (slot >= records_.size() || !records_[slot].has_value()) return nullptr;
  return &*records_[slot];
}

bool RecordStore::is_live(uint32_t slot) const {
  return slot < records_.size() && records_[slot].has_value() && !deleted_.contains(slot);
}

Result<uint32_t, CoreError> RecordStore::upsert(std::string id, std::vector<float> vector) {
  return append(std::move(id), std::move(vector), nullptr);
}

Result<uint32_t, CoreError> RecordStore::upsert(std::string id, std::vector<float> vector,
                                                nlohmann::json metadata) {
  return append(std::move(id), std::move(vector),
                std::make_unique<nlohmann::json>(std::move(metadata)));
}

Result<uint32_t, CoreError> RecordStore::upsert(std::string id, std::vector<float> vector,
                                                std::unique_ptr<nlohmann::json> metadata) {
  return append(std::move(id), std::move(vector), std::move(metadata));
}

Result<uint32_t, CoreError> RecordStore::append(std::string id, std::vector<float> vector,
                                                std::unique_ptr<nlohmann::json> metadata) {
  if (dimensions_ != 0 && vector.size() != dimensions_) {
    return unexpected(CoreError(
        fmt::format("Vector dimension mismatch: expected {}, got {}", dimensions_, vector.size())));
  }
  KOVA_CHECK(records_.size() < std::numeric_limits<uint32_t>::max(),
             "record table has no free slot left in the u32 slot space");
  KOVA_CHECK(vector.size() <= std::numeric_limits<uint32_t>::max(),
             "vector length does not fit the u32 dimension");
  if (dimensions_ == 0) dimensions_ = static_cast<uint32_t>(vector.size());

  auto it = id_to_slot_.find(absl::string_view(id.data(), id.size()));
  if (it != id_to_slot_.end() && !deleted_.contains(it->second)) {
    deleted_.insert(it->second);
    --live_count_;
  }
  auto slot = static_cast<uint32_t>(records_.size());
  if (it != id_to_slot_.end()) {
    it->second = slot;
    records_.emplace_back(Record(std::move(id), std::move(vector), std::move(metadata)));
  } else {
    id_to_slot_.emplace(id, slot);
    records_.emplace_back(Record(std::move(id), std::move(vector), std::move(metadata)));
  }
  ++live_count_;
  return slot;
}

std::optional<uint32_t> RecordStore::remove(std::string_view id) {
  if (id_to_slot_.empty()) return std::nullopt;
  auto it = id_to_slot_.find(absl::string_view(id.data(), id.size()));
  if (it == id_to_slot_.end()) return std::nullopt;
  uint32_t slot = it->second;
  if (deleted_.contains(slot)) return std::nullopt;
  deleted_.insert(slot);
  if (live_count_ > 0) --live_count_;
  id_to_slot_.erase(it);
  return slot;
}

std::vector<std::vector<float>> RecordStore::collect_vectors() const {
  std::vector<std::vector<float>> out;
  out.reserve(live_count_);
  for (LiveEntry e : iter_live()) out.push_back(e.record.vector);
  return out;
}

}  // namespace kovadb::store
