#include "text_engine/core/indexer/apply_deletes.h"

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/core/fastfield/alive_bitset.h"
#include "text_engine/core/index/segment_reader.h"
#include "text_engine/core/query/weight.h"

namespace brennox::indexer {

namespace {

// Clears bit d; the set's count drops only when the bit was set.
void delete_doc(common::BitSet& alive, uint32_t doc) { alive.remove(doc); }

}  // namespace

error::Result<bool> compute_deleted_bitset(common::BitSet& alive,
                                           const index::SegmentReader& reader, DeleteCursor& cursor,
                                           DocOpstampMapping mapping, Opstamp target) {
  bool changed = false;
  while (const DeleteOperation* op = cursor.current()) {
    if (op->opstamp > target) break;
    const Opstamp delete_stamp = op->opstamp;
    auto run = op->target->for_each_no_score(reader, [&](std::span<const query::DocId> docs) {
      for (query::DocId doc : docs) {
        if (mapping.has_value()) {
          if (doc >= mapping->size()) {
            kovadb::throw_assertion_failure(
                fmt::format("document {} beyond the {} document opstamps", doc, mapping->size()));
          }
          if ((*mapping)[doc] >= delete_stamp) continue;
        }
        delete_doc(alive, doc);
        changed = true;
      }
    });
    if (!run.has_value()) return kovadb::unexpected(std::move(run.error()));
    cursor.advance();
  }
  return changed;
}

error::Result<void> advance_deletes(index::Segment& segment, SegmentEntry& entry, Opstamp target) {
  const auto& deletes = entry.meta.deletes();
  if (deletes.has_value() && deletes->opstamp == target) return {};
  if (!entry.alive_bitset.has_value() && entry.delete_cursor.current() == nullptr) return {};

  KOVA_ASSIGN_OR_RETURN(const index::SegmentReader reader, index::SegmentReader::open(segment));
  const uint32_t deleted_before = segment.meta().num_deleted_docs();
  // The deletes known before (the entry's own, the segment's file), less what the pending
  // deletes remove: clearing bits and ANDing with the file commute.
  common::BitSet alive =
      fastfield::apply_deletes(entry.alive_bitset.has_value() ? &*entry.alive_bitset : nullptr,
                               reader.max_doc(), {}, reader.alive_bitset());
  auto computed = compute_deleted_bitset(alive, reader, entry.delete_cursor, std::nullopt, target);
  if (!computed.has_value()) return kovadb::unexpected(std::move(computed.error()));

  KOVA_ASSIGN_OR_RETURN(
      std::optional<uint32_t> deleted,
      fastfield::write_alive_bitset_if_grown(alive, deleted_before, segment.index().directory(),
                                             segment.meta().deletes_path(target)));
  if (deleted.has_value()) {
    segment = segment.with_delete_meta(*deleted, target);
    // The file holds the entry's own deletes now: dropping them keeps later calls from
    // reopening and rescanning the segment when no new delete is pending.
    entry.alive_bitset.reset();
  }
  entry.meta = segment.meta();
  return {};
}

}  // namespace brennox::indexer
