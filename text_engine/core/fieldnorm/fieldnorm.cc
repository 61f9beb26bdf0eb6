/*
 * Builds a segment's one-byte-per-document norm arrays in memory, writes them to a composite file
 * and reads them back. A writer made for a schema takes record calls with ascending documents per
 * field, and needs fill_up_to_max_doc before serialize, which writes the arrays at whatever length
 * they have. Reading goes through FieldNormReaders, which looks a section up under the same field
 * id and index 0 that serialize_field writes, and hands its bytes to a FieldNormReader.
 */
#include "text_engine/core/fieldnorm/fieldnorm.h"

#include "src/common/check.h"

namespace brennox::fieldnorm {

common::IoResult<void> FieldNormsSerializer::serialize_field(schema::Field field,
                                                             std::span<const uint8_t> ids) {
  common::CountingWriter& w = composite_.section_writer(field.field_id(), 0);
  KOVA_TRY(w.write_all(ids));
  return w.flush();
}

common::IoResult<void> FieldNormsSerializer::close() { return composite_.close(); }

std::vector<schema::Field> FieldNormsWriter::fields_with_fieldnorm(const schema::Schema& schema) {
  std::vector<schema::Field> out;
  const auto& entries = schema.fields();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_indexed() && entries[i].has_fieldnorms()) {
      out.emplace_back(static_cast<uint32_t>(i));
    }
  }
  return out;
}

FieldNormsWriter FieldNormsWriter::for_schema(const schema::Schema& schema) {
  FieldNormsWriter w;
  w.slots_.resize(schema.num_fields());
  for (schema::Field f : fields_with_fieldnorm(schema)) {
    // Fields without norms keep an empty optional, so a slot's index stays equal to its field id.
    auto& slot = w.slots_[f.field_id()].emplace();
    slot.reserve(kInitialCapacity);
  }
  return w;
}

void FieldNormsWriter::record(uint32_t doc, schema::Field field, uint32_t fieldnorm) {
  if (field.field_id() >= slots_.size() || !slots_[field.field_id()]) return;
  std::vector<uint8_t>& ids = *slots_[field.field_id()];
  // The size is one past the last document held, so documents must ascend within a field: after
  // document 1 the size is 2, and document 0 throws as well as document 1.
  if (ids.size() > doc) kovadb::throw_assertion_failure("Cannot register a given fieldnorm twice");
  // Growth doubles the capacity (std::vector), so mem_usage stays what the vectors hold.
  ids.resize(doc, 0);
  ids.push_back(fieldnorm_to_id(fieldnorm));
}

void FieldNormsWriter::fill_up_to_max_doc(uint32_t max_doc) {
  for (auto& slot : slots_) {
    // Padded documents count as recorded: a later record below max_doc throws.
    if (slot) slot->resize(max_doc, 0);
  }
}

uint64_t FieldNormsWriter::mem_usage() const {
  uint64_t total = 0;
  for (const auto& slot : slots_) {
    if (slot) total += slot->capacity();
  }
  return total;
}

common::IoResult<void> FieldNormsWriter::serialize(FieldNormsSerializer serializer) && {
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]) continue;
    // An error returns here before close, so the table of sections is not written.
    KOVA_TRY(serializer.serialize_field(schema::Field(static_cast<uint32_t>(i)), *slots_[i]));
  }
  return serializer.close();
}

const std::vector<uint8_t>* FieldNormsWriter::slot(schema::Field field) const {
  if (field.field_id() >= slots_.size() || !slots_[field.field_id()]) return nullptr;
  return &*slots_[field.field_id()];
}

error::Result<FieldNormReader> FieldNormReader::open(const common::FileSlice& section) {
  KOVA_ASSIGN_OR_RETURN(common::SharedBytes bytes, section.read_bytes());
  return FieldNormReader(std::move(bytes));
}

FieldNormReader FieldNormReader::constant(uint32_t num_docs, uint8_t fieldnorm_id) {
  FieldNormReader r;
  r.is_constant_ = true;
  // The id is held once and bytes_ stays empty, so the cost does not grow with num_docs.
  r.constant_id_ = fieldnorm_id;
  r.num_docs_ = num_docs;
  return r;
}

error::Result<FieldNormReaders> FieldNormReaders::open(const common::FileSlice& file) {
  KOVA_ASSIGN_OR_RETURN(directory::CompositeFile composite, directory::CompositeFile::open(file));
  return FieldNormReaders(std::make_shared<const directory::CompositeFile>(std::move(composite)));
}

error::Result<std::optional<FieldNormReader>> FieldNormReaders::get_field(
    schema::Field field) const {
  std::optional<common::FileSlice> section = file_->open_read_with_idx(field.field_id(), 0);
  // A missing section is a success holding no reader; errors are kept for sections that fail to
  // open.
  if (!section) return std::optional<FieldNormReader>();
  KOVA_ASSIGN_OR_RETURN(FieldNormReader r, FieldNormReader::open(*section));
  return std::optional<FieldNormReader>(std::move(r));
}

std::optional<uint64_t> FieldNormReaders::section_len(schema::Field field) const {
  std::optional<common::FileSlice> section = file_->open_read_with_idx(field.field_id(), 0);
  if (!section) return std::nullopt;
  return section->len();
}

}  // namespace brennox::fieldnorm
