#include "text_engine/core/fastfield/fast_fields_writer.h"

#include <bit>
#include <cstring>
#include <variant>

#include "src/common/check.h"
#include "text_engine/common/debug.h"

namespace brennox::fastfield {

namespace {

using columnar::ColumnarWriter;
using columnar::ColumnType;
using columnar::NumericalValue;
using schema::FieldTypeKind;
using schema::document::LeafKind;
using schema::document::ReferenceValue;
using schema::document::ReferenceValueLeaf;

constexpr uint32_t kJsonDepthLimit = 20;

// The text as one term, or each token of the fast-field tokenizer.
void record_text(ColumnarWriter& w, uint32_t doc, std::string_view column, std::string_view text,
                 tokenizer::TextAnalyzer* tokenizer) {
  if (tokenizer == nullptr) {
    w.record_str(doc, column, text);
    return;
  }
  tokenizer::BoxTokenStream stream = tokenizer->token_stream(text);
  while (const tokenizer_api::Token* token = stream->next()) {
    w.record_str(doc, column, token->text);
  }
}

// The leaves that every column family shares (text, numbers, booleans); false for the
// others.
bool record_common_leaf(ColumnarWriter& w, uint32_t doc, std::string_view column,
                        const ReferenceValueLeaf& leaf, tokenizer::TextAnalyzer* tokenizer) {
  switch (schema::document::leaf_kind(leaf)) {
    case LeafKind::kNull:
      return true;
    case LeafKind::kString:
      record_text(w, doc, column, std::get<std::string_view>(leaf), tokenizer);
      return true;
    case LeafKind::kU64:
      w.record_numerical(doc, column, NumericalValue::u64(std::get<uint64_t>(leaf)));
      return true;
    case LeafKind::kI64:
      w.record_numerical(doc, column, NumericalValue::i64(std::get<int64_t>(leaf)));
      return true;
    case LeafKind::kF64:
      w.record_numerical(doc, column, NumericalValue::f64(std::get<double>(leaf)));
      return true;
    case LeafKind::kBool:
      w.record_bool(doc, column, std::get<bool>(leaf));
      return true;
    default:
      return false;
  }
}

void record_json_value_to_columnar_writer(uint32_t doc, ReferenceValue value, uint32_t depth,
                                          common::JsonPathWriter& path, ColumnarWriter& w,
                                          tokenizer::TextAnalyzer* tokenizer);

void record_json_obj_to_columnar_writer(uint32_t doc, schema::document::ObjectIter& entries,
                                        uint32_t depth, common::JsonPathWriter& path,
                                        ColumnarWriter& w, tokenizer::TextAnalyzer* tokenizer) {
  while (auto entry = entries.next()) {
    path.push(entry->first);
    record_json_value_to_columnar_writer(doc, entry->second.as_value(), depth, path, w, tokenizer);
    path.pop();
  }
}

// Facets, bytes, IP addresses and pre-tokenized texts have no column inside JSON objects and
// are skipped.
void record_json_value_to_columnar_writer(uint32_t doc, ReferenceValue value, uint32_t depth,
                                          common::JsonPathWriter& path, ColumnarWriter& w,
                                          tokenizer::TextAnalyzer* tokenizer) {
  if (depth == 0) return;
  if (value.is_array()) {
    while (auto element = value.array().next()) {
      record_json_value_to_columnar_writer(doc, element->as_value(), depth - 1, path, w, tokenizer);
    }
    return;
  }
  if (value.is_object()) {
    record_json_obj_to_columnar_writer(doc, value.object(), depth - 1, path, w, tokenizer);
    return;
  }
  const ReferenceValueLeaf& leaf = value.leaf();
  if (record_common_leaf(w, doc, path.as_str(), leaf, tokenizer)) return;
  if (const auto* date = std::get_if<common::DateTime>(&leaf)) {
    w.record_datetime(doc, path.as_str(), *date);
  }
}

}  // namespace

error::Result<FastFieldsWriter> FastFieldsWriter::for_schema(
    const schema::Schema& schema, const tokenizer::TokenizerManager& tokenizers) {
  FastFieldsWriter w;
  const size_t n = schema.num_fields();
  w.fast_field_names_.resize(n);
  w.per_field_tokenizer_.resize(n);
  w.date_precisions_.assign(n, common::DateTimePrecision::kSeconds);
  w.expand_dots_.assign(n, false);
  auto find_tokenizer = [&](size_t field,
                            const schema::FastFieldTextOptions& fast) -> error::Result<void> {
    const schema::TokenizerName* name = fast.with_tokenizer();
    if (name == nullptr) return {};
    std::optional<tokenizer::TextAnalyzer> analyzer = tokenizers.get(name->name());
    if (!analyzer) {
      return kovadb::unexpected(error::BrennoxError::invalid_argument(
          "Tokenizer " + common::debug_str(name->name()) + " not found"));
    }
    w.per_field_tokenizer_[field] = std::move(*analyzer);
    return {};
  };
  ColumnarWriter& columns = w.columnar_writer_;
  for (size_t field = 0; field < n; ++field) {
    const schema::FieldEntry& entry = schema.fields()[field];
    if (!entry.is_fast()) continue;
    const std::string& name = entry.name();
    w.fast_field_names_[field] = name;
    const schema::FieldType& type = entry.field_type();
    switch (type.kind()) {
      case FieldTypeKind::kStr:
        KOVA_TRY(find_tokenizer(field, type.text_options()->fast));
        columns.declare_column(name, ColumnType::kStr, false);
        break;
      case FieldTypeKind::kU64:
        columns.declare_column(name, ColumnType::kU64, false);
        break;
      case FieldTypeKind::kI64:
        columns.declare_column(name, ColumnType::kI64, false);
        break;
      case FieldTypeKind::kF64:
        columns.declare_column(name, ColumnType::kF64, false);
        break;
      case FieldTypeKind::kBool:
        columns.declare_column(name, ColumnType::kBool, false);
        break;
      case FieldTypeKind::kDate:
        w.date_precisions_[field] = type.date_options()->precision;
        columns.declare_column(name, ColumnType::kDateTime, false);
        break;
      case FieldTypeKind::kFacet:
        columns.declare_column(name, ColumnType::kStr, true);
        break;
      case FieldTypeKind::kBytes:
        columns.declare_column(name, ColumnType::kBytes, false);
        break;
      case FieldTypeKind::kIpAddr:
        columns.declare_column(name, ColumnType::kIpAddr, false);
        break;
      case FieldTypeKind::kJsonObject:
        KOVA_TRY(find_tokenizer(field, type.json_object_options()->fast));
        w.expand_dots_[field] = type.json_object_options()->expand_dots_enabled;
        break;
    }
  }
  return w;
}

error::Result<void> FastFieldsWriter::add_document(const schema::document::CompactDoc& doc) {
  // The same as add_doc_value for each value, with numbers and booleans read straight from
  // the document's bytes (see CompactDoc for their encoding) instead of through a value view.
  const std::vector<uint8_t>& bytes = doc.value_bytes();
  for (const schema::document::FieldValueAddr& entry : doc.field_value_addrs()) {
    const uint32_t field = entry.field;
    const uint8_t type_id = entry.type_id;
    const uint32_t val = entry.val;
    KOVA_CHECK(field < fast_field_names_.size(), "field outside the schema");
    const std::optional<std::string>& name = fast_field_names_[field];
    if (!name) continue;
    if (type_id == static_cast<uint8_t>(LeafKind::kBool)) {
      columnar_writer_.record_bool(num_docs_, *name, val != 0);
      continue;
    }
    const bool number = type_id >= static_cast<uint8_t>(LeafKind::kU64) &&
                        type_id <= static_cast<uint8_t>(LeafKind::kF64);
    if (number && uint64_t{val} + 8 <= bytes.size()) {
      uint64_t bits;
      std::memcpy(&bits, bytes.data() + val, 8);
      columnar_writer_.record_numerical(num_docs_, *name,
                                        type_id == static_cast<uint8_t>(LeafKind::kU64)
                                            ? NumericalValue::u64(bits)
                                        : type_id == static_cast<uint8_t>(LeafKind::kI64)
                                            ? NumericalValue::i64(static_cast<int64_t>(bits))
                                            : NumericalValue::f64(std::bit_cast<double>(bits)));
      continue;
    }
    ReferenceValue value = schema::document::CompactDocValue(doc, {type_id, val}).as_value();
    record_value(num_docs_, field, *name, value);
  }
  ++num_docs_;
  return {};
}

error::Result<void> FastFieldsWriter::add_doc_value(
    uint32_t doc, schema::document::FieldId field, const schema::document::CompactDocValue& value) {
  KOVA_CHECK(field < fast_field_names_.size(), "field outside the schema");
  const std::optional<std::string>& name = fast_field_names_[field];
  if (!name) return {};
  ReferenceValue view = value.as_value();
  record_value(doc, field, *name, view);
  return {};
}

void FastFieldsWriter::record_value(uint32_t doc, schema::document::FieldId field,
                                    const std::string& name, ReferenceValue& value) {
  if (value.is_array()) {
    while (auto element = value.array().next()) {
      ReferenceValue view = element->as_value();
      record_value(doc, field, name, view);
    }
    return;
  }
  std::optional<tokenizer::TextAnalyzer>& analyzer = per_field_tokenizer_[field];
  tokenizer::TextAnalyzer* tokenizer = analyzer ? &*analyzer : nullptr;
  if (value.is_object()) {
    json_path_buffer_.clear();
    json_path_buffer_.set_expand_dots(false);
    json_path_buffer_.push(name);
    json_path_buffer_.set_expand_dots(expand_dots_[field]);
    record_json_obj_to_columnar_writer(doc, value.object(), kJsonDepthLimit, json_path_buffer_,
                                       columnar_writer_, tokenizer);
    return;
  }
  const ReferenceValueLeaf& leaf = value.leaf();
  ColumnarWriter& w = columnar_writer_;
  if (record_common_leaf(w, doc, name, leaf, tokenizer)) return;
  switch (schema::document::leaf_kind(leaf)) {
    case LeafKind::kDateTime:
      w.record_datetime(doc, name,
                        std::get<common::DateTime>(leaf).truncate(date_precisions_[field]));
      return;
    case LeafKind::kFacet:
      w.record_str(doc, name, std::get<schema::document::FacetStr>(leaf).encoded);
      return;
    case LeafKind::kBytes:
      w.record_bytes(doc, name, std::get<std::span<const uint8_t>>(leaf));
      return;
    case LeafKind::kIpAddr:
      w.record_ip_addr(doc, name,
                       columnar::Ipv6Addr{std::get<schema::document::IpAddrOctets>(leaf)});
      return;
    case LeafKind::kPreTokStr:
      for (const tokenizer_api::Token& token :
           std::get<schema::document::PreTokenizedString>(leaf).tokens) {
        w.record_str(doc, name, token.text);
      }
      return;
    default:
      return;
  }
}

common::IoResult<void> FastFieldsWriter::serialize(common::ByteSink& output) && {
  return columnar_writer_.serialize(num_docs_, output);
}

}  // namespace brennox::fastfield
