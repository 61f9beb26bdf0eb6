/*
 * Merges the live documents of several segments into one new segment. Opening reads the inputs
 * that have live documents and limits their total; writing then builds a single mapping from new
 * to old document ids, which the field norms, postings, stored documents and fast fields must all
 * agree with. Inputs are joined in the order given and deleted documents dropped, so new ids run
 * from 0 without gaps. The norms come first because the postings phase takes the merged norms,
 * read back from the new segment. The first error or noticed cancellation ends the merge before
 * the serializer is closed.
 */
#include "text_engine/core/indexer/merger.h"

#include <fmt/format.h>

#include "text_engine/core/indexer/merge_postings.h"
#include "text_engine/core/store/reader.h"

namespace brennox::indexer {
namespace {

// An input store is stacked only when it has at least this many blocks; the count stops at
// kStackCountLimit so that it never walks a large skip index.
constexpr size_t kMinStackedBlocks = 6;
// Must not be below kMinStackedBlocks, or the capped count could never reach the minimum and no
// store would be stacked.
constexpr size_t kStackCountLimit = 7;

// Counts the entries of the skip index's lowest layer, capped at the limit: 3 entries give 3,
// while 1000 give 7 after seven steps.
size_t count_blocks_up_to_limit(const store::StoreReader& reader) {
  if (reader.skip_index().empty()) return 0;
  store::LayerCursor cursor = reader.skip_index().bottom_layer();
  size_t n = 0;
  while (n < kStackCountLimit && cursor.next()) ++n;
  return n;
}

}  // namespace

// Consumes the mapping: both vectors are moved out, so the caller must have finished with it. The
// order of the documents stays the same, and has_deletes is just the reverse of `stacked`.
columnar::MergeDocMapping SegmentDocIdMapping::into_columnar() && {
  columnar::MergeDocMapping out;
  out.new_to_old = std::move(old_doc_addrs);
  out.alive_bitsets = std::move(alive_bitsets);
  out.has_deletes = !stacked;
  old_doc_addrs.clear();
  alive_bitsets.clear();
  return out;
}

// Lists the name and column type of each fast field, for the column merge to treat as required.
// JSON fields are left out, as no single column type is assigned to them.
std::vector<std::pair<std::string, columnar::ColumnType>> extract_fast_field_required_columns(
    const schema::Schema& schema) {
  using columnar::ColumnType;
  using schema::FieldTypeKind;
  std::vector<std::pair<std::string, ColumnType>> out;
  for (const schema::FieldEntry& entry : schema.fields()) {
    const schema::FieldType& type = entry.field_type();
    if (type.kind() == FieldTypeKind::kJsonObject || !type.is_fast()) continue;
    std::optional<ColumnType> column;
    switch (type.kind()) {
      case FieldTypeKind::kStr:
        column = ColumnType::kStr;
        break;
      case FieldTypeKind::kU64:
        column = ColumnType::kU64;
        break;
      case FieldTypeKind::kI64:
        column = ColumnType::kI64;
        break;
      case FieldTypeKind::kF64:
        column = ColumnType::kF64;
        break;
      case FieldTypeKind::kBool:
        column = ColumnType::kBool;
        break;
      case FieldTypeKind::kDate:
        column = ColumnType::kDateTime;
        break;
      case FieldTypeKind::kFacet:
        // Facets share the string column type, so this list does not tell them from text fields.
        column = ColumnType::kStr;
        break;
      case FieldTypeKind::kBytes:
        column = ColumnType::kBytes;
        break;
      case FieldTypeKind::kIpAddr:
        column = ColumnType::kIpAddr;
        break;
      case FieldTypeKind::kJsonObject:
        break;
    }
    if (column) out.emplace_back(entry.name(), *column);
  }
  return out;
}

// A null flag means the merge cannot be cancelled. Relaxed order is enough because the flag only
// asks to stop and publishes no other data; a request is noticed at the next check, not at once.
error::Result<void> check_merge_not_cancelled(const std::atomic<bool>* cancelled) {
  if (cancelled != nullptr && cancelled->load(std::memory_order_relaxed)) {
    return kovadb::unexpected(error::BrennoxError::system_error(kMergeCancelled));
  }
  return {};
}

error::Result<void> check_merged_doc_count(uint64_t total_live_docs) {
  // The limit itself is refused too: the largest merge allowed has kMaxMergedDocs - 1 documents.
  if (total_live_docs >= kMaxMergedDocs) {
    return kovadb::unexpected(error::BrennoxError::invalid_argument(fmt::format(
        "The segment resulting from this merge would have {} docs,which exceeds the limit {}.",
        total_live_docs, kMaxMergedDocs)));
  }
  return {};
}

error::Result<IndexMerger> IndexMerger::open(schema::Schema schema,
                                             std::span<const index::Segment> segments) {
  std::vector<index::SegmentReader> readers;
  uint64_t total = 0;
  for (const index::Segment& segment : segments) {
    // Segments without live documents get no reader, so segment ordinals from here on are
    // positions in `readers` and not in `segments`: of A, B and C with B fully deleted, C has
    // ordinal 1. It also means that each reader has at least one document.
    if (segment.meta().num_docs() == 0) continue;
    KOVA_ASSIGN_OR_RETURN(index::SegmentReader reader,
                          index::SegmentReader::open_with_custom_alive_set(segment, std::nullopt));
    total += reader.num_docs();
    readers.push_back(std::move(reader));
  }
  // Runs on the 64-bit sum, before the total is narrowed to 32 bits below.
  KOVA_TRY(check_merged_doc_count(total));
  return IndexMerger(std::move(schema), std::move(readers), static_cast<uint32_t>(total));
}

// Lists the old address of each new document. With a first input of 3 documents whose document 1
// is deleted and a second of 2, the list is (0,0), (0,2), (1,0), (1,1), so old document 0 of the
// second input becomes new document 2.
SegmentDocIdMapping IndexMerger::get_doc_id_from_concatenated_data() const {
  SegmentDocIdMapping mapping;
  mapping.old_doc_addrs.reserve(max_doc_);
  mapping.alive_bitsets.reserve(readers_.size());
  for (uint32_t ord = 0; ord < readers_.size(); ++ord) {
    const index::SegmentReader& reader = readers_[ord];
    // One input with deletes is enough to clear this for the whole merge.
    if (reader.has_deletes()) mapping.stacked = false;
    if (const fastfield::AliveBitSet* alive = reader.alive_bitset()) {
      mapping.alive_bitsets.emplace_back(alive->bitset());
      alive->iter_alive([&](uint32_t doc) {
        // Bits at or past max_doc are ignored, so the mapping cannot name a document the segment
        // does not have.
        if (doc < reader.max_doc()) mapping.old_doc_addrs.push_back({ord, doc});
      });
    } else {
      // The empty entry keeps the list aligned: alive_bitsets[ord] belongs to readers_[ord].
      mapping.alive_bitsets.emplace_back(std::nullopt);
      for (uint32_t doc = 0; doc < reader.max_doc(); ++doc) {
        mapping.old_doc_addrs.push_back({ord, doc});
      }
    }
  }
  return mapping;
}

error::Result<fieldnorm::FieldNormReaders> IndexMerger::write_fieldnorms(
    SegmentSerializer& serializer, const SegmentDocIdMapping& mapping) const {
  // When the serializer has no field norms output to give, writing is skipped, but the file is
  // still opened and read below.
  if (std::optional<fieldnorm::FieldNormsSerializer> out =
          serializer.take_fieldnorms_serializer()) {
    std::vector<uint8_t> ids;
    ids.reserve(mapping.num_docs());
    std::vector<fieldnorm::FieldNormReader> inputs;
    inputs.reserve(readers_.size());
    for (schema::Field field : fieldnorm::FieldNormsWriter::fields_with_fieldnorm(schema_)) {
      KOVA_TRY(check_merge_not_cancelled(cancelled_));
      inputs.clear();
      // Filled in the order of `readers_`, since the loop below picks the input by segment
      // ordinal.
      for (const index::SegmentReader& reader : readers_) {
        KOVA_ASSIGN_OR_RETURN(fieldnorm::FieldNormReader r, reader.get_fieldnorms_reader(field));
        inputs.push_back(std::move(r));
      }
      ids.clear();
      for (const common::DocAddress& a : mapping.old_doc_addrs) {
        // The one-byte norm ids are copied as they are, without decoding, so merging loses no
        // further precision.
        ids.push_back(inputs[a.segment_ord].fieldnorm_id(a.doc_id));
      }
      KOVA_TRY(out->serialize_field(field, ids));
    }
    // The file has to be complete before it is opened for reading just below.
    KOVA_TRY(out->close());
  }
  KOVA_ASSIGN_OR_RETURN(common::FileSlice file,
                        serializer.segment().open_read(index::SegmentFileKind::kFieldNorms));
  return fieldnorm::FieldNormReaders::open(file);
}

error::Result<void> IndexMerger::write_storable_fields(store::StoreWriter& store_writer) const {
  for (const index::SegmentReader& reader : readers_) {
    KOVA_TRY(check_merge_not_cancelled(cancelled_));
    KOVA_ASSIGN_OR_RETURN(store::StoreReader input,
                          store::StoreReader::open(reader.store_file(), 1));
    // The new store must hold exactly the mapping's documents of this input, in its order:
    // the input's store ends with the segment's last document (readers have max_doc >= 1).
    const std::optional<store::Checkpoint> last = input.locate(reader.max_doc() - 1);
    // Three things must hold. With max_doc 100, document 99 must be found, its block must end at
    // 100, and document 100 must not be found. A shorter or longer store would shift the stored
    // documents of every later input against their new ids.
    if (!last || last->doc_end != reader.max_doc() || input.locate(reader.max_doc())) {
      return kovadb::unexpected(
          error::BrennoxError::data_corruption(error::DataCorruption::comment_only(
              fmt::format("The document store of segment {} does not end at its document {}",
                          reader.segment_id().uuid_string(), reader.max_doc()))));
    }
    // Stacking takes the input store whole, so deleted documents would come along; the compressors
    // must match as well. An input of 5 blocks is copied document by document, one of 6 can be
    // stacked.
    if (!reader.has_deletes() && count_blocks_up_to_limit(input) >= kMinStackedBlocks &&
        input.compressor() == store_writer.compressor()) {
      KOVA_TRY(store_writer.stack(std::move(input)));
      continue;
    }
    uint32_t copied = 0;
    store::RawDocIterator docs = input.iter_raw(reader.alive_bitset());
    while (std::optional<error::Result<common::SharedBytes>> doc = docs.next()) {
      KOVA_TRY(check_merge_not_cancelled(cancelled_));
      KOVA_ASSIGN_OR_RETURN(common::SharedBytes bytes, std::move(*doc));
      KOVA_TRY(store_writer.store_raw(bytes.as_slice()));
      ++copied;
    }
    // Too few or too many copied documents would also shift the later inputs, so the count is
    // checked per input.
    if (copied != reader.num_docs()) {
      return kovadb::unexpected(
          error::BrennoxError::data_corruption(error::DataCorruption::comment_only(fmt::format(
              "{} of the {} alive documents of segment {} were read from its document store",
              copied, reader.num_docs(), reader.segment_id().uuid_string()))));
    }
  }
  return {};
}

error::Result<void> IndexMerger::write_fast_fields(common::ByteSink& sink,
                                                   SegmentDocIdMapping mapping) const {
  KOVA_TRY(check_merge_not_cancelled(cancelled_));
  // These point into `readers_`, which outlives the call, and keep its order so that the mapping's
  // segment ordinals fit them.
  std::vector<const columnar::ColumnarReader*> columnars;
  columnars.reserve(readers_.size());
  for (const index::SegmentReader& reader : readers_) {
    columnars.push_back(&reader.fast_fields().columnar());
  }
  const auto required = extract_fast_field_required_columns(schema_);
  columnar::MergeRowOrder order =
      columnar::build_merge_row_order(columnars, std::move(mapping).into_columnar());
  KOVA_TRY(columnar::merge_column_stores(columnars, required, std::move(order), sink));
  return {};
}

error::Result<void> IndexMerger::check_mapping(const SegmentDocIdMapping& mapping) const {
  std::vector<uint64_t> mapped(readers_.size(), 0);
  // Counts the mapped documents of each input. If a segment claims 8 live documents but its bitset
  // marks only 7 of 10, the merge stops here, before any phase writes.
  for (const common::DocAddress& a : mapping.old_doc_addrs) ++mapped[a.segment_ord];
  for (uint32_t ord = 0; ord < readers_.size(); ++ord) {
    const index::SegmentReader& reader = readers_[ord];
    if (mapped[ord] == reader.num_docs()) continue;
    return kovadb::unexpected(
        error::BrennoxError::data_corruption(error::DataCorruption::comment_only(fmt::format(
            "Segment {} counts {} alive documents, its deletes mark {} of its {} documents "
            "alive",
            reader.segment_id().uuid_string(), reader.num_docs(), mapped[ord], reader.max_doc()))));
  }
  return {};
}

error::Result<uint32_t> IndexMerger::write(SegmentSerializer serializer) && {
  SegmentDocIdMapping mapping = get_doc_id_from_concatenated_data();
  // Every phase sizes itself by the mapping, and the store and postings phases decide by the
  // readers' counts whether an input has deletes: they must agree.
  KOVA_TRY(check_mapping(mapping));
  // Taken now because the mapping is moved away in the fast field phase.
  const uint32_t num_docs = mapping.num_docs();
  KOVA_ASSIGN_OR_RETURN(fieldnorm::FieldNormReaders new_fieldnorms,
                        write_fieldnorms(serializer, mapping));
  KOVA_TRY(write_merged_postings(readers_, schema_, mapping, new_fieldnorms,
                                 serializer.postings_serializer(), cancelled_));
  KOVA_TRY(write_storable_fields(serializer.store_writer()));
  // Has to stay the last phase that uses the mapping, which it consumes.
  KOVA_TRY(write_fast_fields(serializer.fast_field_output(), std::move(mapping)));
  // Reached only when all phases succeeded; an earlier error returns without closing the
  // serializer.
  KOVA_TRY(std::move(serializer).close());
  return num_docs;
}

}  // namespace brennox::indexer
