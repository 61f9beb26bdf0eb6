// Loading the stored state of a data file into a KovaSnapshot.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "src/kova/file.h"
#include "src/kova/stored_json.h"

namespace kovadb::kova {

KovaSnapshot::KovaSnapshot() = default;
KovaSnapshot::~KovaSnapshot() = default;
KovaSnapshot::KovaSnapshot(KovaSnapshot&&) noexcept = default;
KovaSnapshot& KovaSnapshot::operator=(KovaSnapshot&&) noexcept = default;
KovaSnapshot::KovaSnapshot(const KovaSnapshot&) = default;
KovaSnapshot& KovaSnapshot::operator=(const KovaSnapshot&) = default;

namespace {

// Reads of stored vectors are joined into one read when the next vector starts within this
// many bytes of the previous one's end (and the read stays below kMaxReadBytes); vectors
// further apart, such as small vectors on their own 8192-byte boundaries, are read one by one.
constexpr uint64_t kMaxJoinGapBytes = 4096;
constexpr uint64_t kMaxReadBytes = uint64_t{1} << 20;

// The number of slots that the manifest's vector locations cover: a vector location's
// position in the list is its slot.
size_t vector_slots(const std::vector<NodeLocation>& locations) {
  size_t slots = 0;
  for (size_t i = 0; i < locations.size(); ++i)
    if (locations[i].kind == NodeKind::kVector) slots = i + 1;
  return slots;
}

bool readable_vector(const NodeLocation& loc, uint64_t length) {
  return loc.kind == NodeKind::kVector && loc.offset <= length && loc.length <= length - loc.offset;
}

}  // namespace

void KovaFile::note_stored_vectors(KovaSnapshot& snap) const {
  const auto& locations = manifest_.node_locations;
  const size_t slots = vector_slots(locations);
  const uint64_t length = mapped_bytes().size();
  snap.stored_vectors.assign(slots, false);
  for (size_t i = 0; i < slots; ++i) snap.stored_vectors[i] = readable_vector(locations[i], length);
}

Result<void, IoError> KovaFile::read_stored_vectors(KovaSnapshot& snap) const {
  const auto& locations = manifest_.node_locations;
  const size_t slots = vector_slots(locations);
  snap.vectors.resize(slots);
  const uint64_t length = mapped_bytes().size();
  std::vector<uint8_t> run;
  size_t i = 0;
  while (i < slots) {
    const NodeLocation& first = locations[i];
    if (!readable_vector(first, length)) {
      ++i;
      continue;
    }
    // The run [first.offset, end) covers locations i .. j - 1, all readable and ascending.
    uint64_t end = first.offset + first.length;
    size_t j = i + 1;
    while (j < slots) {
      const NodeLocation& next = locations[j];
      if (!readable_vector(next, length) || next.offset < end ||
          next.offset - end > kMaxJoinGapBytes ||
          next.offset + next.length - first.offset > kMaxReadBytes)
        break;
      end = next.offset + next.length;
      ++j;
    }
    run.resize(static_cast<size_t>(end - first.offset));
    KOVA_TRY(read_exact_at(*file_, first.offset, run));
    for (size_t s = i; s < j; ++s) {
      const NodeLocation& loc = locations[s];
      const ByteSpan bytes(run.data() + (loc.offset - first.offset), loc.length);
      snap.vectors[s] = read_vector_from_bytes(bytes, dimensions_);
    }
    i = j;
  }
  return {};
}

Result<void, IoError> KovaFile::read_persisted_vectors(KovaSnapshot& snap) const {
  if (map_ == nullptr || manifest_.node_locations.empty()) return {};
  return read_stored_vectors(snap);
}

Result<KovaSnapshot, IoError> KovaFile::load_persisted_snapshot() const {
  if (map_ == nullptr && map_error_.has_value()) return unexpected(*map_error_);
  KovaSnapshot snap;
  snap.dimensions = dimensions_;
  if (map_ != nullptr && !manifest_.node_locations.empty()) {
    KOVA_TRY(read_stored_vectors(snap));
    if (auto graph = stored_graph()) snap.hnsw_bytes.emplace(graph->begin(), graph->end());
  }
  snap.id_to_slot = manifest_.id_to_slot;
  snap.deleted = manifest_.deleted.to_vector();
  for (const auto& [slot, text] : manifest_.slot_metadata) {
    // Text that does not decode (not JSON, or nested too deeply) leaves the slot out.
    std::optional<nlohmann::json> value = parse_stored_json(text);
    if (value.has_value()) snap.metadata.emplace(slot, std::move(*value));
  }
  snap.metadata_index_bytes = manifest_.metadata_index;
  return snap;
}

Result<KovaSnapshot, IoError> KovaFile::take_persisted_snapshot(bool read_vectors) {
  KovaSnapshot snap;
  snap.dimensions = dimensions_;
  if (map_ != nullptr && !manifest_.node_locations.empty()) {
    note_stored_vectors(snap);
    if (read_vectors) KOVA_TRY(read_stored_vectors(snap));
  }
  snap.id_to_slot = std::move(manifest_.id_to_slot);
  manifest_.id_to_slot.clear();
  manifest_.slot_to_id.clear();
  snap.deleted = manifest_.deleted.to_vector();
  for (auto it = manifest_.slot_metadata.begin(); it != manifest_.slot_metadata.end();) {
    std::optional<nlohmann::json> value = parse_stored_json(it->second);
    if (value.has_value()) snap.metadata.emplace(it->first, std::move(*value));
    it = manifest_.slot_metadata.erase(it);
  }
  snap.metadata_index_bytes = std::move(manifest_.metadata_index);
  manifest_.metadata_index.reset();
  return snap;
}

}  // namespace kovadb::kova
