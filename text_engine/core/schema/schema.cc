/*
 * Builds schemas, resolves field names and dotted references, and converts a schema to and from
 * JSON. The builder keeps the entries in a vector and their names in a map, and a field's id is
 * its position in that vector. Building moves both into one block that the Schema holds through a
 * shared pointer. Reading JSON goes through the same builder, so ids follow the order of the
 * array.
 */
#include "text_engine/core/schema/schema.h"

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/common/json_reader.h"
#include "text_engine/common/json_writer.h"
#include "text_engine/core/core/json_utils.h"

namespace brennox::schema {
namespace {

using common::JsonMember;
using common::JsonReader;
using common::JsonRecord;

// The order here sets the member index that read_schema_json switches on: 0 is the name, 1 the
// type, and the rest the options.
constexpr JsonMember kFieldEntryMembers[] = {{"name"}, {"type"}, {"options"}};
constexpr JsonRecord kFieldEntryRecord{"struct FieldEntry", kFieldEntryMembers};

// Joins the segments of a path with plain dots.
std::string join_segments(const std::vector<std::string>& segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += segments[i];
  }
  return out;
}

}  // namespace

std::string Field::debug_string() const { return fmt::format("Field({})", id_); }

Field SchemaBuilder::add_field(FieldEntry entry) {
  const Field field(static_cast<uint32_t>(fields_.size()));
  // A duplicate leaves the map as it was and fails before the vector grows, so the two stay in
  // step. The name is copied into the map before the entry is moved away.
  const auto [it, inserted] = fields_map_.try_emplace(entry.name(), field);
  if (!inserted) {
    kovadb::throw_assertion_failure(fmt::format("Field already exists in schema {}", entry.name()));
  }
  fields_.push_back(std::move(entry));
  return field;
}

// Callable only on an rvalue, because it empties the builder.
Schema SchemaBuilder::build() && {
  auto inner = std::make_shared<Schema::Inner>();
  inner->fields = std::move(fields_);
  inner->fields_map = std::move(fields_map_);
  return Schema(std::move(inner));
}

// An empty block instead of a null pointer lets the lookups dereference inner_ without a check.
Schema::Schema() : inner_(std::make_shared<const Inner>()) {}

error::Result<Field> Schema::get_field(std::string_view name) const {
  const auto it = inner_->fields_map.find(name);
  if (it == inner_->fields_map.end()) {
    return kovadb::unexpected(error::BrennoxError::field_not_found(std::string(name)));
  }
  return it->second;
}

// The field must come from this schema: the check catches only ids past the end, and a smaller id
// from elsewhere selects whatever entry has that position.
const FieldEntry& Schema::get_field_entry(Field field) const {
  KOVA_CHECK(field.field_id() < inner_->fields.size(), "field out of the schema's bounds");
  return inner_->fields[field.field_id()];
}

// An exact name wins, then the longest prefix that ends at an unescaped dot. With fields "a" and
// "a.b", the reference "a.b.c" gives "a.b" and the path "c". The returned path is a view into the
// reference, so the caller must keep that text alive.
std::optional<std::pair<Field, std::string_view>> Schema::find_field(
    std::string_view reference) const {
  const detail::FieldsMap& map = inner_->fields_map;
  if (const auto it = map.find(reference); it != map.end()) {
    return std::pair{it->second, std::string_view()};
  }
  std::vector<size_t> dots;
  // A backslash shields the next character, so in "a\.b.c" only the second dot is a split point.
  // After a double backslash a dot splits again.
  bool escaped = false;
  for (size_t i = 0; i < reference.size(); ++i) {
    if (escaped) {
      escaped = false;
    } else if (reference[i] == '\\') {
      escaped = true;
    } else if (reference[i] == '.') {
      dots.push_back(i);
    }
  }
  for (auto dot = dots.rbegin(); dot != dots.rend(); ++dot) {
    const std::string_view prefix = reference.substr(0, *dot);
    const std::string_view rest = reference.substr(*dot + 1);
    if (const auto it = map.find(prefix); it != map.end()) return std::pair{it->second, rest};
    // The raw prefix is tried first; this second lookup compares the parsed segments, rejoined
    // with plain dots, with the field names.
    const std::string unescaped = join_segments(core::json_utils::split_json_path(prefix));
    if (const auto it = map.find(unescaped); it != map.end()) return std::pair{it->second, rest};
  }
  return std::nullopt;
}

void write_schema_json(common::JsonWriter& w, const Schema& schema) {
  w.begin_array();
  for (const FieldEntry& entry : schema.fields()) {
    w.begin_object();
    w.key("name").string(entry.name());
    w.key("type").string(json_name(entry.field_type().kind()));
    w.key("options");
    write_field_type_options(w, entry.field_type());
    w.end_object();
  }
  w.end_array();
}

bool read_schema_json(JsonReader& r, Schema& out) {
  SchemaBuilder builder;
  const bool ok = r.read_seq("struct Schema", [&] {
    std::string name;
    FieldTypeKind kind = FieldTypeKind::kStr;
    JsonReader::Mark options;
    const bool entry_ok = r.read_record(kFieldEntryRecord, [&](size_t member) {
      switch (member) {
        case 0:
          return r.read_string(name);
        case 1:
          return read_field_type_kind(r, kind);
        default:
          // The options are read by the type, which may come later.
          options = r.mark();
          return r.skip_value();
      }
    });
    if (!entry_ok) return false;
    FieldType type;
    // By now the whole entry has been read, so the kind is known even when "options" came before
    // "type"; the reader goes back to the marked value.
    if (!r.read_at(options, [&] { return read_field_type_options(r, kind, type); })) {
      return false;
    }
    // A stored schema is outside input: a repeated name is a reading error, not a broken
    // contract of the builder.
    if (builder.contains(name)) {
      return r.fail(fmt::format("Field already exists in schema {}", name));
    }
    builder.add_field(FieldEntry(std::move(name), std::move(type)));
    return true;
  });
  if (!ok) return false;
  // Assigned only after every entry was read, so a failure leaves the caller's schema unchanged.
  out = std::move(builder).build();
  return true;
}

}  // namespace brennox::schema
