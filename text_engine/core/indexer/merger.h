// IndexMerger: writes one new segment out of several segments of an index. The live documents
// of the inputs are renumbered consecutively, input after input and by increasing id; field
// norms, postings, the document store and the column store of the new segment all use that
// numbering.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "text_engine/columnar/columnar/column_type.h"
#include "text_engine/columnar/columnar/merge.h"
#include "text_engine/common/bitset.h"
#include "text_engine/common/doc_address.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/index/segment_reader.h"
#include "text_engine/core/indexer/segment_serializer.h"
#include "text_engine/core/schema/schema.h"

namespace brennox::indexer {

// What a merge stopped by its cancellation flag ends with (inside a SystemError).
inline constexpr char kMergeCancelled[] = "The merge was cancelled";

// The SystemError kMergeCancelled once `cancelled` (when given) is true.
error::Result<void> check_merge_not_cancelled(const std::atomic<bool>* cancelled);

// Largest document count of a merged segment (row ids of the merge must fit below 2^31).
inline constexpr uint64_t kMaxMergedDocs = uint64_t{1} << 31;

// Which input document becomes which document of the new segment.
struct SegmentDocIdMapping {
  // Entry n is the input document (segment ordinal, id) that becomes document n.
  std::vector<common::DocAddress> old_doc_addrs;
  // Per input, in ordinal order: its alive bits, absent when every document is alive.
  std::vector<std::optional<common::ReadOnlyBitSet>> alive_bitsets;
  // True when no input has deletes: the new numbering is the plain concatenation.
  bool stacked = true;

  uint32_t num_docs() const { return static_cast<uint32_t>(old_doc_addrs.size()); }
  // The column store's view of the mapping; the arrays are moved out.
  columnar::MergeDocMapping into_columnar() &&;
};

// (field name, column type) of every fast field of the schema, in field order: text, numbers,
// dates, bytes and IP addresses when marked fast, facets always (as Str), JSON never.
std::vector<std::pair<std::string, columnar::ColumnType>> extract_fast_field_required_columns(
    const schema::Schema& schema);

// Refuses a merge of `total_live_docs` documents when they would not fit in one segment.
error::Result<void> check_merged_doc_count(uint64_t total_live_docs);

// Owns the readers of the inputs. One merger serves one merge, on one thread.
class IndexMerger {
 public:
  // Opens a reader for every segment with at least one live document, in order; the position
  // among those is the input's segment ordinal. A reader error is returned; more than
  // 2^31 - 1 live documents in total are refused with InvalidArgument.
  static error::Result<IndexMerger> open(schema::Schema schema,
                                         std::span<const index::Segment> segments);

  const std::vector<index::SegmentReader>& readers() const { return readers_; }
  uint32_t max_doc() const { return max_doc_; }

  // The new numbering, with each input's alive bits.
  SegmentDocIdMapping get_doc_id_from_concatenated_data() const;

  // Makes write stop with SystemError kMergeCancelled at its next check once `*cancelled` is
  // true: between fields, terms and documents, and before the column store. REQUIRES: the flag
  // outlives the write.
  void cancel_when(const std::atomic<bool>* cancelled) { cancelled_ = cancelled; }

  // Writes every component of the new segment through `serializer` and closes it; returns the
  // new segment's document count. On failure the serializer is dropped unclosed.
  error::Result<uint32_t> write(SegmentSerializer serializer) &&;

 private:
  IndexMerger(schema::Schema schema, std::vector<index::SegmentReader> readers, uint32_t max_doc)
      : schema_(std::move(schema)), readers_(std::move(readers)), max_doc_(max_doc) {}

  // DataCorruption when an input's alive count differs from the documents the mapping takes
  // from it.
  error::Result<void> check_mapping(const SegmentDocIdMapping& mapping) const;
  error::Result<fieldnorm::FieldNormReaders> write_fieldnorms(
      SegmentSerializer& serializer, const SegmentDocIdMapping& mapping) const;
  error::Result<void> write_storable_fields(store::StoreWriter& store_writer) const;
  error::Result<void> write_fast_fields(common::ByteSink& sink, SegmentDocIdMapping mapping) const;

  schema::Schema schema_;
  std::vector<index::SegmentReader> readers_;
  uint32_t max_doc_;
  const std::atomic<bool>* cancelled_ = nullptr;  // set by cancel_when
};

}  // namespace brennox::indexer
