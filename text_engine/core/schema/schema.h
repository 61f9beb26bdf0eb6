// The schema of an index: the fixed, ordered list of its fields, each a name with a type and
// that type's options. A field is named everywhere else by its `Field`, its position here.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text_engine/core/error/error.h"
#include "text_engine/core/schema/field_type.h"

namespace brennox::common {
class JsonReader;
class JsonWriter;
}  // namespace brennox::common

namespace brennox::schema {

// The 0-based position of a field entry in its schema; meaningless outside that schema.
class Field {
 public:
  constexpr Field() = default;
  constexpr explicit Field(uint32_t id) : id_(id) {}
  constexpr uint32_t field_id() const { return id_; }
  std::string debug_string() const;  // Field(3)
  auto operator<=>(const Field&) const = default;

 private:
  uint32_t id_ = 0;
};

// One field: a name (unique in its schema, otherwise free) and its type with options.
class FieldEntry {
 public:
  FieldEntry(std::string name, FieldType field_type)
      : name_(std::move(name)), field_type_(std::move(field_type)) {}

  const std::string& name() const { return name_; }
  const FieldType& field_type() const { return field_type_; }
  // Whether one fieldnorm byte per document is recorded for this field.
  bool has_fieldnorms() const { return field_type_.has_fieldnorms(); }
  // Whether the field has an inverted index.
  bool is_indexed() const { return field_type_.is_indexed(); }
  bool is_fast() const { return field_type_.is_fast(); }

  bool operator==(const FieldEntry&) const = default;

 private:
  std::string name_;
  FieldType field_type_;
};

namespace detail {
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using FieldsMap = std::unordered_map<std::string, Field, NameHash, std::equal_to<>>;
}  // namespace detail

class Schema;

// Collects field entries for a new schema. Belongs to one thread.
class SchemaBuilder {
 public:
  SchemaBuilder() = default;

  // Appends the entry and returns its Field, the number of entries before it.
  // REQUIRES: no entry of that name yet ("Field already exists in schema {}" otherwise).
  Field add_field(FieldEntry entry);
  bool contains(std::string_view name) const { return fields_map_.contains(name); }
  Schema build() &&;

 private:
  std::vector<FieldEntry> fields_;
  detail::FieldsMap fields_map_;
};

// A shared handle on an immutable schema; copies share the content, which any number of
// threads may read at once.
class Schema {
 public:
  // An empty schema.
  Schema();

  // The Field of the name (exact, case-sensitive), or FieldNotFound carrying the name.
  error::Result<Field> get_field(std::string_view name) const;
  // REQUIRES: `field` comes from this schema.
  const FieldEntry& get_field_entry(Field field) const;
  // The entries in Field order; the entry at index i is Field(i).
  const std::vector<FieldEntry>& fields() const { return inner_->fields; }
  size_t num_fields() const { return inner_->fields.size(); }

  // Resolves a reference made of a field name, optionally followed by a dot and a path inside
  // that field: the whole reference first, then its unescaped dots from last to first, each
  // prefix looked up as written and with its escaped dots unescaped. The remaining path is a
  // view of `reference`, with its escapes kept.
  std::optional<std::pair<Field, std::string_view>> find_field(std::string_view reference) const;

  // Two schemas are equal when their entries are.
  bool operator==(const Schema& other) const {
    return inner_ == other.inner_ || inner_->fields == other.inner_->fields;
  }

 private:
  friend class SchemaBuilder;
  struct Inner {
    std::vector<FieldEntry> fields;
    detail::FieldsMap fields_map;
  };
  explicit Schema(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const Inner> inner_;
};

// Writes the schema as a JSON array of {"name", "type", "options"} objects, in Field order,
// at the writer's current nesting depth.
void write_schema_json(common::JsonWriter& writer, const Schema& schema);
// Reads that array. A name given twice fails with "Field already exists in schema {}".
bool read_schema_json(common::JsonReader& reader, Schema& out);

}  // namespace brennox::schema

template <>
struct std::hash<brennox::schema::Field> {
  size_t operator()(brennox::schema::Field f) const noexcept {
    return std::hash<uint32_t>{}(f.field_id());
  }
};
