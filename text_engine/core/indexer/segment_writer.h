// indexer::SegmentWriter: builds one new segment in memory. Each added document gets the next
// id; its values become postings in the indexing context, field norms, fast-field values and
// stored bytes. `finish_segment` writes what is still in memory into the segment's files.
//
// Thread safety: owned by one indexing worker thread; the schema and analyzers it got at
// creation are its own copies or shared read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "text_engine/common/json_path.h"
#include "text_engine/core/core/json_utils.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/fastfield/fast_fields_writer.h"
#include "text_engine/core/fieldnorm/fieldnorm.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/indexer/operation.h"
#include "text_engine/core/indexer/segment_serializer.h"
#include "text_engine/core/indexer/serialize_postings.h"
#include "text_engine/core/postings/indexing_context.h"
#include "text_engine/core/tokenizer/tokenizer.h"

namespace brennox::indexer {

// The smallest per-thread memory budget a segment writer accepts.
inline constexpr uint64_t kMinMemoryBudget = 24579;

// The number of cells of the term table for a budget: the largest 2^p, 10 <= p <= 19, whose
// cells (8 bytes each) take less than a third of it. InvalidArgument below kMinMemoryBudget.
error::Result<size_t> compute_initial_table_size(uint64_t per_thread_memory_budget);

class SegmentWriter {
 public:
  // Creates the segment's six files and the in-memory state of an empty segment.
  static error::Result<SegmentWriter> for_segment(uint64_t memory_budget, index::Segment segment);

  SegmentWriter(SegmentWriter&&) noexcept = default;
  SegmentWriter& operator=(SegmentWriter&&) noexcept = default;

  // Adds the document as document max_doc(). Not atomic: after an error the writer must be
  // dropped (the opstamp and part of the document may already be recorded). The document is
  // only read: the caller decides where it is freed.
  error::Result<void> add_document(const AddOperation& operation);

  // The memory estimate: term table cells x 8, both arenas' pages, field-norm capacities, the
  // fast-field estimate and the document store's buffers.
  uint64_t memory_usage() const;
  uint32_t max_doc() const { return max_doc_; }

  // Writes the field norms, postings, fast fields and closes every file; returns the opstamp
  // of each document. Consumes the writer, also on error (the files then stay incomplete).
  error::Result<std::vector<uint64_t>> finish_segment() &&;

  // For tests and benchmarks.
  const postings::IndexingContext& indexing_context() const { return *ctx_; }
  const fieldnorm::FieldNormsWriter& fieldnorms_writer() const { return fieldnorms_writer_; }
  const fastfield::FastFieldsWriter& fast_fields_writer() const { return *fast_field_writers_; }
  const std::vector<uint64_t>& opstamps() const { return opstamps_; }
  SegmentSerializer& segment_serializer() { return *segment_serializer_; }

 private:
  SegmentWriter(schema::Schema schema, size_t table_size, SegmentSerializer serializer,
                PerFieldPostingsWriter postings_writers,
                std::vector<tokenizer::TextAnalyzer> text_analyzers,
                fastfield::FastFieldsWriter fast_field_writers);

  error::Result<void> index_document(const schema::document::CompactDoc& doc);

  uint32_t max_doc_ = 0;
  std::unique_ptr<postings::IndexingContext> ctx_;
  PerFieldPostingsWriter per_field_postings_writers_;
  fieldnorm::FieldNormsWriter fieldnorms_writer_;
  common::JsonPathWriter json_path_writer_;
  core::json_utils::IndexingPositionsPerPath json_positions_per_path_;
  std::optional<SegmentSerializer> segment_serializer_;
  std::optional<fastfield::FastFieldsWriter> fast_field_writers_;
  std::vector<uint64_t> opstamps_;
  std::vector<tokenizer::TextAnalyzer> text_analyzers_;
  // Per field, the long-token limit of a "default"-shaped analyzer, whose ASCII texts the
  // postings writer splits itself.
  std::vector<std::optional<uint64_t>> ascii_length_limits_;
  postings::IndexingTerm term_buffer_;
  schema::Schema schema_;
  // (field, position in the document) of the document being indexed; reused.
  std::vector<std::pair<uint32_t, uint32_t>> sorted_values_;
  tokenizer::Token facet_token_;
};

}  // namespace brennox::indexer
