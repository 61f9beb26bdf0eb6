#include "text_engine/core/indexer/apply_deletes.h"

#include <bit>
#include <cstring>
#include <filesystem>
#include <vector>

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
  const uint32_t max_doc = reader.max_doc();

  common::BitSet alive = entry.alive_bitset.has_value()
                             ? *entry.alive_bitset
                             : common::BitSet::with_max_value_and_full(max_doc);
  const uint32_t deleted_before = segment.meta().num_deleted_docs();

  auto computed = compute_deleted_bitset(alive, reader, entry.delete_cursor, std::nullopt, target);
  if (!computed.has_value()) return kovadb::unexpected(std::move(computed.error()));

  // The words to write: the alive set ANDed word by word with the segment's deletes file.
  std::vector<uint64_t> words(alive.num_buckets());
  for (uint32_t i = 0; i < words.size(); ++i) words[i] = alive.tinyset(i).bits;
  uint64_t num_alive = alive.len();
  if (const fastfield::AliveBitSet* in_file = reader.alive_bitset()) {
    const common::ReadOnlyBitSet& file_bits = in_file->bitset();
    const uint32_t common_words =
        std::min(static_cast<uint32_t>(words.size()), file_bits.num_buckets());
    num_alive = 0;
    for (uint32_t i = 0; i < words.size(); ++i) {
      if (i < common_words) words[i] &= file_bits.tinyset(i).bits;
      num_alive += static_cast<uint64_t>(std::popcount(words[i]));
    }
  }
  KOVA_CHECK(num_alive <= max_doc, "There cannot be more deleted docs than there are docs.");
  const uint32_t deleted = max_doc - static_cast<uint32_t>(num_alive);

  if (deleted > deleted_before) {
    segment = segment.with_delete_meta(deleted, target);
    // A deletes file of this name is one no commit refers to: the target is above the last
    // commit's opstamp, and the opstamps of a writer only grow. A process that ended between
    // writing it and saving meta.json left it behind, and a later writer numbers its
    // operations from that commit again, so the name comes back. (When it cannot be removed,
    // the creation below reports it.)
    const std::filesystem::path path = segment.relative_path(index::SegmentFileKind::kDelete);
    if (auto left = segment.index().directory().exists(path); left.has_value() && *left) {
      (void)segment.index().directory().delete_file(path);
    }
    auto file = segment.open_write(index::SegmentFileKind::kDelete);
    if (!file.has_value()) return kovadb::unexpected(error::BrennoxError(std::move(file.error())));
    std::vector<uint8_t> body(4 + 8 * words.size());
    std::memcpy(body.data(), &max_doc, 4);  // host order: little-endian
    if (!words.empty()) std::memcpy(body.data() + 4, words.data(), 8 * words.size());
    auto written = (*file)->write_all(body);
    if (written.has_value()) written = (*file)->flush();
    if (written.has_value()) written = (*file)->terminate_ref();
    if (!written.has_value()) return kovadb::unexpected(error::BrennoxError(written.error()));
    // The file holds the entry's own deletes now: dropping them keeps later calls from
    // reopening and rescanning the segment when no new delete is pending.
    entry.alive_bitset.reset();
  }
  entry.meta = segment.meta();
  return {};
}

}  // namespace brennox::indexer
