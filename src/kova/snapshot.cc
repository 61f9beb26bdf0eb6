// Loading the stored state of a data file into a KovaSnapshot.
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

Result<KovaSnapshot, IoError> KovaFile::load_persisted_snapshot() const {
  KovaSnapshot snap;
  snap.dimensions = dimensions_;
  const ByteSpan mapped = mapped_bytes();

  if (map_ != nullptr && !manifest_.node_locations.empty()) {
    const auto& locations = manifest_.node_locations;
    for (size_t i = 0; i < locations.size(); ++i) {
      const NodeLocation& loc = locations[i];
      if (loc.kind != NodeKind::kVector) continue;
      // A vector location's position in the list is its slot.
      if (snap.vectors.size() < i + 1) snap.vectors.resize(i + 1);
      if (auto b = within(mapped, loc.offset, loc.length))
        snap.vectors[i] = read_vector_from_bytes(*b, dimensions_);
    }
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

}  // namespace kovadb::kova
