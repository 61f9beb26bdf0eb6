// Field norms of a segment: one fieldnorm id per document for every field that keeps them.
//
// The ".fieldnorm" component is a composite file with one section per such field (key
// (field, 0)), each exactly one byte per document in document order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "text_engine/common/file_slice.h"
#include "text_engine/common/io.h"
#include "text_engine/core/directory/composite_file.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/fieldnorm/fieldnorm_table.h"
#include "text_engine/core/schema/schema.h"

namespace brennox::fieldnorm {

// Writes the sections of one field-norm file. Owns the composite write over the component.
class FieldNormsSerializer {
 public:
  explicit FieldNormsSerializer(directory::CompositeWrite composite)
      : composite_(std::move(composite)) {}

  // Writes the section of `field` and flushes it. A field written twice is a broken invariant.
  common::IoResult<void> serialize_field(schema::Field field, std::span<const uint8_t> ids);
  // Writes the table of sections and terminates the file.
  common::IoResult<void> close();

 private:
  directory::CompositeWrite composite_;
};

// Collects the fieldnorm ids of a segment being written. Belongs to one indexing thread.
class FieldNormsWriter {
 public:
  static constexpr size_t kInitialCapacity = 1000;

  // The indexed fields whose options ask for field norms, in schema order.
  static std::vector<schema::Field> fields_with_fieldnorm(const schema::Schema& schema);
  static FieldNormsWriter for_schema(const schema::Schema& schema);

  // Stores the id of `fieldnorm` as the byte of `doc`; documents skipped so far get id 0.
  // Ignored for a field without field norms. A second record of one document and field
  // throws AssertionFailure "Cannot register a given fieldnorm twice".
  void record(uint32_t doc, schema::Field field, uint32_t fieldnorm);
  // Brings every present slot to exactly max_doc bytes, new bytes being id 0.
  void fill_up_to_max_doc(uint32_t max_doc);
  // The capacities of the present slots, in bytes.
  uint64_t mem_usage() const;
  // Writes every present slot in field order, then closes the serializer.
  common::IoResult<void> serialize(FieldNormsSerializer serializer) &&;

  // The ids recorded for a field (none when it keeps no field norms). For tests.
  const std::vector<uint8_t>* slot(schema::Field field) const;

 private:
  std::vector<std::optional<std::vector<uint8_t>>> slots_;
};

// The ids of one field of one segment, over the section's bytes or constant. Cheap to copy.
class FieldNormReader {
 public:
  static error::Result<FieldNormReader> open(const common::FileSlice& section);
  // Every document of num_docs has the given id.
  static FieldNormReader constant(uint32_t num_docs, uint8_t fieldnorm_id);
  explicit FieldNormReader(common::SharedBytes bytes) : bytes_(std::move(bytes)) {}

  // REQUIRES: doc < num_docs().
  uint8_t fieldnorm_id(uint32_t doc) const {
    return is_constant_ ? constant_id_ : bytes_.data()[doc];
  }
  uint32_t fieldnorm(uint32_t doc) const { return id_to_fieldnorm(fieldnorm_id(doc)); }
  uint32_t num_docs() const {
    return is_constant_ ? num_docs_ : static_cast<uint32_t>(bytes_.size());
  }

 private:
  FieldNormReader() = default;
  common::SharedBytes bytes_;
  bool is_constant_ = false;
  uint8_t constant_id_ = 0;
  uint32_t num_docs_ = 0;
};

// The opened field-norm file of a segment; copies share it.
class FieldNormReaders {
 public:
  static error::Result<FieldNormReaders> open(const common::FileSlice& file);
  // The field's reader, or none when the file has no section for it.
  error::Result<std::optional<FieldNormReader>> get_field(schema::Field field) const;
  // The byte length of the field's section, or none when there is no section.
  std::optional<uint64_t> section_len(schema::Field field) const;

 private:
  explicit FieldNormReaders(std::shared_ptr<const directory::CompositeFile> file)
      : file_(std::move(file)) {}
  std::shared_ptr<const directory::CompositeFile> file_;
};

}  // namespace brennox::fieldnorm
