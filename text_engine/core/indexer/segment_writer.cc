/*
 * Turns documents into the postings, field norms, fast fields and stored bytes of one segment. The
 * factory sets up a postings writer and an analyzer per field, both looked up later by field id.
 * Each added document goes to the fast fields, then the postings, then the store, all before the
 * document counter moves on. Finishing consumes the writer and works in a fixed order, because the
 * postings step reads back the field norms written just before it. The term, path and sorting
 * buffers are reused between documents, so their contents mean nothing once a document is done.
 */
#include "text_engine/core/indexer/segment_writer.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "text_engine/common/debug.h"
#include "text_engine/core/schema/term.h"
#include "text_engine/core/tokenizer/pre_tokenized.h"
#include "text_engine/core/tokenizer/unicode.h"

namespace brennox::indexer {

namespace {

using schema::FieldTypeKind;
using schema::Type;
using schema::document::LeafKind;
using schema::document::ReferenceValue;

// The switch has no default case, so a compiler that warns about unhandled enumerators can point
// out a new kind. The return after it serves only values outside the listed ones.
Type type_of(FieldTypeKind kind) {
  switch (kind) {
    case FieldTypeKind::kStr:
      return Type::kStr;
    case FieldTypeKind::kU64:
      return Type::kU64;
    case FieldTypeKind::kI64:
      return Type::kI64;
    case FieldTypeKind::kF64:
      return Type::kF64;
    case FieldTypeKind::kBool:
      return Type::kBool;
    case FieldTypeKind::kDate:
      return Type::kDate;
    case FieldTypeKind::kFacet:
      return Type::kFacet;
    case FieldTypeKind::kBytes:
      return Type::kBytes;
    case FieldTypeKind::kJsonObject:
      return Type::kJson;
    case FieldTypeKind::kIpAddr:
      return Type::kIpAddr;
  }
  return Type::kStr;
}

// Facet fields and the single-value kinds report a mismatched value with this error; text fields
// skip such a value instead.
error::BrennoxError expected_error(Type type, const std::string& field_name) {
  return error::BrennoxError::schema_error(fmt::format(
      "Expected a {} for field {}", schema::debug_name(type), common::debug_str(field_name)));
}

}  // namespace

error::Result<size_t> compute_initial_table_size(uint64_t per_thread_memory_budget) {
  // The division drops the remainder, and the comparison below is strict. 24579 / 3 = 8193 exceeds
  // the 8192 bytes of 1024 cells, while 24578 / 3 = 8192 does not, which fixes the minimum budget.
  const uint64_t table_budget = per_thread_memory_budget / 3;
  size_t cells = 0;
  for (unsigned p = 10; p <= 19; ++p) {
    const uint64_t n = uint64_t{1} << p;
    // Sizes are tried upwards and each fit overwrites the last, so the largest wins. A budget of
    // 100000 gives 33333: 4096 cells need 32768 bytes and fit, 8192 cells need 65536 and do not. A
    // budget of 20000000 stops at the cap of 524288 cells.
    if (8 * n < table_budget) cells = static_cast<size_t>(n);
  }
  if (cells == 0) {
    return kovadb::unexpected(error::BrennoxError::invalid_argument(
        fmt::format("per thread memory budget (={}) is too small. Raise the memory budget or "
                    "lower the number of threads.",
                    per_thread_memory_budget)));
  }
  return cells;
}

// Members are initialised in declaration order, and `schema_` is declared after
// `fieldnorms_writer_`, so the field-norms writer reads the parameter before it is moved from.
// Swapping those declarations would hand it a moved-from schema.
SegmentWriter::SegmentWriter(schema::Schema schema, size_t table_size, SegmentSerializer serializer,
                             PerFieldPostingsWriter postings_writers,
                             std::vector<tokenizer::TextAnalyzer> text_analyzers,
                             fastfield::FastFieldsWriter fast_field_writers)
    : ctx_(std::make_unique<postings::IndexingContext>(table_size)),
      per_field_postings_writers_(std::move(postings_writers)),
      fieldnorms_writer_(fieldnorm::FieldNormsWriter::for_schema(schema)),
      segment_serializer_(std::move(serializer)),
      fast_field_writers_(std::move(fast_field_writers)),
      text_analyzers_(std::move(text_analyzers)),
      schema_(std::move(schema)) {
  // A first allocation only, not a limit on documents.
  opstamps_.reserve(1000);
  ascii_length_limits_.reserve(text_analyzers_.size());
  // Loops over the member because the parameter of similar name has been moved from. Each limit
  // lands at the index of its analyzer; an empty one sends that field's texts through the token
  // stream.
  for (const tokenizer::TextAnalyzer& analyzer : text_analyzers_) {
    ascii_length_limits_.push_back(analyzer.simple_lowercase_length_limit());
  }
}

error::Result<SegmentWriter> SegmentWriter::for_segment(uint64_t memory_budget,
                                                        index::Segment segment) {
  // The schema and both tokenizer managers are taken now because `segment` is moved into the
  // serializer below.
  const schema::Schema schema = segment.schema();
  const tokenizer::TokenizerManager tokenizers = segment.index().tokenizers();
  const tokenizer::TokenizerManager fast_field_tokenizers = segment.index().fast_field_tokenizer();
  // Done before the serializer is created, so a budget that is too small returns before the
  // segment's files are made.
  KOVA_ASSIGN_OR_RETURN(const size_t table_size, compute_initial_table_size(memory_budget));
  KOVA_ASSIGN_OR_RETURN(SegmentSerializer serializer,
                        SegmentSerializer::for_segment(std::move(segment)));
  PerFieldPostingsWriter postings_writers = postings_writers_for_schema(schema);
  std::vector<tokenizer::TextAnalyzer> analyzers;
  analyzers.reserve(schema.num_fields());
  for (const schema::FieldEntry& entry : schema.fields()) {
    const schema::FieldType& type = entry.field_type();
    // Fields without a tokenizer of their own, numbers included, still get the "default" analyzer.
    // This keeps the vector aligned with the field ids, and it means "default" must be registered
    // even when no field names it.
    std::string_view name = "default";
    if (const auto* text = type.text_options(); text && text->indexing) {
      name = text->indexing->tokenizer.name();
    } else if (const auto* json = type.json_object_options(); json && json->indexing) {
      name = json->indexing->tokenizer.name();
    }
    std::optional<tokenizer::TextAnalyzer> analyzer = tokenizers.get(name);
    if (!analyzer) {
      return kovadb::unexpected(error::BrennoxError::schema_error(
          fmt::format("Error getting tokenizer for field: {}", entry.name())));
    }
    analyzers.push_back(std::move(*analyzer));
  }
  KOVA_ASSIGN_OR_RETURN(fastfield::FastFieldsWriter fast_fields,
                        fastfield::FastFieldsWriter::for_schema(schema, fast_field_tokenizers));
  return SegmentWriter(schema, table_size, std::move(serializer), std::move(postings_writers),
                       std::move(analyzers), std::move(fast_fields));
}

// Opstamps, analyzers and the sorting buffer are not counted. The parts are dereferenced
// unchecked, so call this only on a writer that has not been moved from or finished.
uint64_t SegmentWriter::memory_usage() const {
  return ctx_->mem_usage() + fieldnorms_writer_.mem_usage() + fast_field_writers_->mem_usage() +
         segment_serializer_->memory_usage();
}

error::Result<void> SegmentWriter::add_document(const AddOperation& operation) {
  const schema::document::CompactDoc& doc = operation.document;
  // After each successful call there are as many opstamps as documents, and entry i belongs to
  // document i. A failure further down leaves one extra.
  opstamps_.push_back(operation.opstamp);
  fastfield::FastFieldsWriter& fast = *fast_field_writers_;
  KOVA_TRY(fast.add_document(doc));
  KOVA_TRY(index_document(doc));
  KOVA_TRY(segment_serializer_->store_writer().store_document(doc, schema_));
  // Must come last: index_document uses the old value as this document's id, and a failed document
  // must not be counted.
  ++max_doc_;
  return {};
}

// Handles all values of one field together, because token positions and norms run over the whole
// field, not over a single value. The first mismatched value ends the call, with the postings of
// earlier values already in memory.
error::Result<void> SegmentWriter::index_document(const schema::document::CompactDoc& doc) {
  const uint32_t doc_id = max_doc_;
  sorted_values_.clear();
  for (uint32_t i = 0; i < doc.size(); ++i) {
    // For values of fields 2, 0, 2 the pairs are (2,0), (0,1), (2,2), which sort to (0,1), (2,0),
    // (2,2): field 0 first, then both values of field 2 in document order.
    sorted_values_.emplace_back(doc.field_value_addrs()[i].field, i);
  }
  // By field, then by place in the document: the order of a stable sort by field, without the
  // scratch buffer std::stable_sort allocates on every call.
  std::sort(sorted_values_.begin(), sorted_values_.end());
  postings::IndexingContext& ctx = *ctx_;
  size_t begin = 0;
  while (begin < sorted_values_.size()) {
    const uint32_t field_id = sorted_values_[begin].first;
    size_t end = begin;
    while (end < sorted_values_.size() && sorted_values_[end].first == field_id) ++end;
    const auto group = std::span(sorted_values_).subspan(begin, end - begin);
    // Advanced before the group is processed, so that the `continue` for a field that is not
    // indexed moves on instead of looping forever on the same group.
    begin = end;

    const schema::Field field(field_id);
    const schema::FieldEntry& entry = schema_.get_field_entry(field);
    if (!entry.is_indexed()) continue;
    const FieldTypeKind kind = entry.field_type().kind();
    const Type type = type_of(kind);
    postings::PostingsWriter& writer = *per_field_postings_writers_[field_id];
    // Sets the part of the term that all values of this group share; the branches below add or
    // replace only the value bytes after it.
    term_buffer_.set_field_and_type(field, type);
    auto value_of = [&](uint32_t i) { return doc.field_value(i).second; };

    switch (kind) {
      case FieldTypeKind::kStr: {
        // Declared outside the loop so that one position state carries through all values of the
        // field, and its token count covers them all.
        postings::IndexingPosition pos;
        tokenizer::TextAnalyzer& analyzer = text_analyzers_[field_id];
        const std::optional<uint64_t> ascii_limit = ascii_length_limits_[field_id];
        for (const auto& [f, i] : group) {
          ReferenceValue rv = value_of(i).as_value();
          if (!rv.is_leaf()) continue;
          const auto& leaf = rv.leaf();
          if (const auto* text = std::get_if<std::string_view>(&leaf)) {
            // The shortcut needs an analyzer with a known length limit, pure ASCII text and the
            // writer's agreement. If any of these is lacking, the same text takes the general path
            // below.
            if (ascii_limit && tokenizer::is_ascii(*text) &&
                writer.index_ascii_text(doc_id, *text, *ascii_limit, term_buffer_, ctx, pos)) {
              continue;
            }
            writer.index_text(doc_id, analyzer.reused_token_stream(*text), term_buffer_, ctx, pos);
          } else if (auto* pre = std::get_if<tokenizer::PreTokenizedString>(&rv.leaf())) {
            // Tokens supplied with the document bypass the field's analyzer. They are moved out of
            // the local `rv`.
            tokenizer::PreTokenizedStream stream =
                tokenizer::make_pre_tokenized_stream(std::move(*pre));
            writer.index_text(doc_id, stream, term_buffer_, ctx, pos);
          }
          // Any other kind of value is not text and is skipped.
        }
        // Recorded even if every value was skipped, in which case the count is whatever `pos`
        // started with.
        if (entry.has_fieldnorms()) fieldnorms_writer_.record(doc_id, field, pos.num_tokens);
        break;
      }
      case FieldTypeKind::kFacet: {
        for (const auto& [f, i] : group) {
          ReferenceValue rv = value_of(i).as_value();
          const auto* facet =
              rv.is_leaf() ? std::get_if<schema::document::FacetStr>(&rv.leaf()) : nullptr;
          if (facet == nullptr) return kovadb::unexpected(expected_error(type, entry.name()));
          // A new position state for each facet, unlike text: one facet value does not continue
          // another. No field norm is recorded for facets here.
          postings::IndexingPosition pos;
          tokenizer::FacetTokenStream stream(facet->encoded, facet_token_);
          writer.index_text(doc_id, stream, term_buffer_, ctx, pos);
        }
        break;
      }
      case FieldTypeKind::kJsonObject: {
        // Cleared once per group, not per value, so several JSON values of one field share their
        // positions per path, while nothing carries over from another field or document.
        json_positions_per_path_.clear();
        // The path writer is shared by all JSON fields, so the option has to be set again for each
        // group; otherwise the previous field's setting would apply.
        json_path_writer_.set_expand_dots(
            entry.field_type().json_object_options()->expand_dots_enabled);
        tokenizer::TextAnalyzer& analyzer = text_analyzers_[field_id];
        for (const auto& [f, i] : group) {
          // Each value starts from an empty path, whatever the one before it left behind.
          json_path_writer_.clear();
          core::json_utils::index_json_value(doc_id, value_of(i), analyzer, term_buffer_,
                                             json_path_writer_, writer, ctx,
                                             json_positions_per_path_);
        }
        break;
      }
      default: {
        uint32_t count = 0;
        for (const auto& [f, i] : group) {
          ReferenceValue rv = value_of(i).as_value();
          if (!rv.is_leaf()) return kovadb::unexpected(expected_error(type, entry.name()));
          const auto& leaf = rv.leaf();
          // Drops the previous value's bytes but keeps the field and type set above. Without it,
          // the second value's term would begin with the first value.
          term_buffer_.truncate_value_bytes(0);
          bool ok = true;
          switch (kind) {
            // The stored kind must match exactly, with no conversion between number types: an
            // int64_t in a kU64 field is an error even when it is positive.
            case FieldTypeKind::kU64:
              if (const auto* v = std::get_if<uint64_t>(&leaf)) {
                term_buffer_.append_u64_be(*v);
              } else {
                ok = false;
              }
              break;
            case FieldTypeKind::kI64:
              if (const auto* v = std::get_if<int64_t>(&leaf)) {
                term_buffer_.append_u64_be(schema::i64_to_u64(*v));
              } else {
                ok = false;
              }
              break;
            case FieldTypeKind::kF64:
              if (const auto* v = std::get_if<double>(&leaf)) {
                term_buffer_.append_u64_be(schema::f64_to_u64(*v));
              } else {
                ok = false;
              }
              break;
            case FieldTypeKind::kBool:
              if (const auto* v = std::get_if<bool>(&leaf)) {
                term_buffer_.append_u64_be(*v ? 1 : 0);
              } else {
                ok = false;
              }
              break;
            case FieldTypeKind::kDate:
              if (const auto* v = std::get_if<common::DateTime>(&leaf)) {
                // Terms have second precision: 1.2 s and 1.9 s after the epoch both become
                // 1000000000 ns and share one term. A term built for searching must be truncated
                // the same way to match.
                const common::DateTime d = v->truncate(common::DateTimePrecision::kSeconds);
                term_buffer_.append_u64_be(schema::i64_to_u64(d.into_timestamp_nanos()));
              } else {
                ok = false;
              }
              break;
            case FieldTypeKind::kBytes:
              if (const auto* v = std::get_if<std::span<const uint8_t>>(&leaf)) {
                term_buffer_.append_bytes(common::as_string_view(*v));
              } else {
                ok = false;
              }
              break;
            case FieldTypeKind::kIpAddr:
              if (const auto* v = std::get_if<schema::document::IpAddrOctets>(&leaf)) {
                term_buffer_.append_bytes(
                    std::string_view(reinterpret_cast<const char*>(v->data()), v->size()));
              } else {
                ok = false;
              }
              break;
            default:
              ok = false;
              break;
          }
          if (!ok) return kovadb::unexpected(expected_error(type, entry.name()));
          // These values have no token order, so each is posted at position 0.
          writer.subscribe(doc_id, 0, term_buffer_, ctx);
          ++count;
        }
        // The norm here is the number of values: three numbers in the field record 3.
        if (entry.has_fieldnorms()) fieldnorms_writer_.record(doc_id, field, count);
        break;
      }
    }
  }
  return {};
}

error::Result<std::vector<uint64_t>> SegmentWriter::finish_segment() && {
  // Moving everything into a local ties its release to this call: on an early error return too,
  // the remaining buffers go with `self`.
  SegmentWriter self = std::move(*this);
  SegmentSerializer& serializer = *self.segment_serializer_;
  // Documents that had no value for a field recorded no norm for it. The gaps, including those at
  // the end, must be filled before the norms are written.
  self.fieldnorms_writer_.fill_up_to_max_doc(self.max_doc_);
  if (std::optional<fieldnorm::FieldNormsSerializer> fieldnorms =
          serializer.take_fieldnorms_serializer()) {
    KOVA_TRY(std::move(self.fieldnorms_writer_).serialize(std::move(*fieldnorms)));
  }
  const index::Segment& segment = serializer.segment();
  // Opens the file written just above, so the norms must be fully serialized first; the postings
  // step takes them from these readers.
  KOVA_ASSIGN_OR_RETURN(common::FileSlice fieldnorm_file,
                        segment.open_read(index::SegmentFileKind::kFieldNorms));
  KOVA_ASSIGN_OR_RETURN(fieldnorm::FieldNormReaders fieldnorm_readers,
                        fieldnorm::FieldNormReaders::open(fieldnorm_file));
  // The result is kept instead of returned at once, so that the release below also happens on
  // failure.
  error::Result<void> postings =
      serialize_postings(*self.ctx_, self.schema_, self.per_field_postings_writers_,
                         fieldnorm_readers, serializer.postings_serializer());
  // The postings memory goes before the fast fields are written, whatever the outcome.
  self.ctx_.reset();
  self.per_field_postings_writers_.clear();
  KOVA_TRY(postings);
  KOVA_TRY(std::move(*self.fast_field_writers_).serialize(serializer.fast_field_output()));
  self.fast_field_writers_.reset();
  // Comes after every component is written. `serializer` and `segment` refer into the object
  // consumed here and must not be used afterwards.
  KOVA_TRY(std::move(*self.segment_serializer_).close());
  // The explicit move is needed because a member of a local is not moved implicitly on return;
  // without it the vector would be copied.
  return std::move(self.opstamps_);
}

}  // namespace brennox::indexer
