/*
 * Reads and writes the options of each field type as JSON, prints them in debug form, and answers
 * queries on a FieldType by switching on its kind. When reading, a kind is found by its name, then
 * its options are filled in by a callback that receives the index of a member in that type's
 * member table. The tables are tied to the code by position: enum values index the name tables,
 * and member indexes select the cases in the readers. Reordering one side without the other would
 * silently mix up names or flags.
 */
#include "text_engine/core/schema/field_type.h"

#include <array>

#include "text_engine/common/debug.h"
#include "text_engine/common/json_reader.h"
#include "text_engine/common/json_writer.h"

namespace brennox::schema {
namespace {

using common::DebugStruct;
using common::DebugTuple;
using common::JsonMember;
using common::JsonReader;
using common::JsonRecord;
using common::JsonWriter;

// Indexed by the value of IndexRecordOption, for writing and for reading: "freq" is at 1, so it
// stands for the option whose debug name is WithFreqs.
constexpr std::string_view kRecordNames[] = {"basic", "freq", "position"};
constexpr std::string_view kRecordDebugNames[] = {"Basic", "WithFreqs", "WithFreqsAndPositions"};
// Indexed by the value of FieldTypeKind. The array size rejects an extra name at compile time, but
// a forgotten one would leave an empty name at the end.
constexpr std::string_view kTypeNames[kFieldTypeCount] = {
    "text", "u64", "i64", "f64", "bool", "date", "facet", "bytes", "json_object", "ip_addr"};
constexpr std::string_view kTypeDebugNames[kFieldTypeCount] = {
    "Str", "U64", "I64", "F64", "Bool", "Date", "Facet", "Bytes", "JsonObject", "IpAddr"};

std::string flag(bool b) { return b ? "true" : "false"; }

std::string debug_indexing(const std::optional<TextFieldIndexing>& indexing) {
  return common::debug_option(indexing,
                              [](const TextFieldIndexing& i) { return i.debug_string(); });
}

// The member tables, in declaration order.
constexpr JsonMember kIndexingMembers[] = {
    {"record", false}, {"fieldnorms", false}, {"tokenizer", false}};
constexpr JsonRecord kIndexingRecord{"struct TextFieldIndexing", kIndexingMembers};
constexpr JsonMember kWithTokenizerMembers[] = {{"with_tokenizer"}};
constexpr JsonRecord kWithTokenizerRecord{"struct EnabledWithTokenizer", kWithTokenizerMembers};
constexpr JsonMember kTextMembers[] = {
    {"indexing", false}, {"stored", false}, {"fast", false}, {"coerce", false}};
constexpr JsonRecord kTextRecord{"struct TextOptions", kTextMembers};
// One table serves u64, i64, f64 and bool fields. The positions are the case numbers in
// read_numeric_options, from 0 for indexed to 4 for coerce.
constexpr JsonMember kNumericMembers[] = {
    {"indexed"}, {"fieldnorms", false}, {"fast", false}, {"stored"}, {"coerce", false}};
constexpr JsonRecord kNumericRecord{"struct NumericOptionsDeser", kNumericMembers};
constexpr JsonMember kDateMembers[] = {
    {"indexed"}, {"fieldnorms"}, {"fast", false}, {"stored"}, {"precision", false}};
constexpr JsonRecord kDateRecord{"struct DateOptions", kDateMembers};
constexpr JsonMember kFacetMembers[] = {{"stored"}};
constexpr JsonRecord kFacetRecord{"struct FacetOptions", kFacetMembers};
constexpr JsonMember kBytesMembers[] = {{"indexed"}, {"fieldnorms", false}, {"fast"}, {"stored"}};
constexpr JsonRecord kBytesRecord{"struct BytesOptionsDeser", kBytesMembers};
constexpr JsonMember kJsonObjectMembers[] = {
    {"stored"}, {"indexing", false}, {"fast"}, {"expand_dots_enabled", false}};
constexpr JsonRecord kJsonObjectRecord{"struct JsonObjectOptions", kJsonObjectMembers};
// The order must match the flags array in read_ip_addr_options.
constexpr JsonMember kIpAddrMembers[] = {{"fast"}, {"stored"}, {"indexed"}, {"fieldnorms"}};
constexpr JsonRecord kIpAddrRecord{"struct IpAddrOptions", kIpAddrMembers};

// Fills out in place, so a member for which the callback is not called keeps the value it had
// before. On failure out may be partly changed.
bool read_indexing(JsonReader& r, TextFieldIndexing& out) {
  return r.read_record(kIndexingRecord, [&](size_t member) {
    switch (member) {
      case 0: {
        size_t index = 0;
        if (!r.read_variant(kRecordNames, index)) return false;
        // The index found in kRecordNames is the enum value itself, which is why that table must
        // follow the enum's order.
        out.record = static_cast<IndexRecordOption>(index);
        return true;
      }
      case 1:
        return r.read_bool(out.fieldnorms);
      default: {
        std::string name;
        if (!r.read_string(name)) return false;
        out.tokenizer = TokenizerName(std::move(name));
        return true;
      }
    }
  });
}

// null (absent) or an indexing record.
bool read_optional_indexing(JsonReader& r, std::optional<TextFieldIndexing>& out) {
  if (r.take_null()) {
    out.reset();
    return true;
  }
  // emplace() starts from a default TextFieldIndexing, so nothing of an earlier value remains. If
  // reading fails, out still holds the partly read record; read_field_type_options then drops the
  // whole options struct.
  return read_indexing(r, out.emplace());
}

// Accepts the two forms that write_fast_text produces: a bare boolean, or an object whose
// with_tokenizer member names a tokenizer. Each alternative assigns out only after its own reads
// have succeeded, so a failed attempt leaves out untouched.
bool read_fast_text(JsonReader& r, FastFieldTextOptions& out) {
  return r.read_untagged(
      "FastFieldTextOptions",
      {[&] {
         bool enabled = false;
         if (!r.read_bool(enabled)) return false;
         out = FastFieldTextOptions::is_enabled_flag(enabled);
         return true;
       },
       [&] {
         std::string name;
         // The member index is ignored because the record has a single member.
         if (!r.read_record(kWithTokenizerRecord, [&](size_t) { return r.read_string(name); })) {
           return false;
         }
         out = FastFieldTextOptions::enabled_with_tokenizer(TokenizerName(std::move(name)));
         return true;
       }});
}

// A fieldnorms flag that may be null (absent).
bool read_optional_flag(JsonReader& r, std::optional<bool>& out) {
  if (r.take_null()) {
    out.reset();
    return true;
  }
  return r.read_bool(out.emplace());
}

bool read_text_options(JsonReader& r, TextOptions& o) {
  return r.read_record(kTextRecord, [&](size_t member) {
    switch (member) {
      case 0:
        return read_optional_indexing(r, o.indexing);
      case 1:
        return r.read_bool(o.stored);
      case 2:
        return read_fast_text(r, o.fast);
      default:
        return r.read_bool(o.coerce);
    }
  });
}

bool read_numeric_options(JsonReader& r, NumericOptions& o) {
  // Held apart until the record has been read, because its fallback depends on indexed, which may
  // come later in the JSON.
  std::optional<bool> fieldnorms;
  const bool ok = r.read_record(kNumericRecord, [&](size_t member) {
    switch (member) {
      case 0:
        return r.read_bool(o.indexed);
      case 1:
        return read_optional_flag(r, fieldnorms);
      case 2:
        return r.read_bool(o.fast);
      case 3:
        return r.read_bool(o.stored);
      default:
        return r.read_bool(o.coerce);
    }
  });
  // An explicit flag wins, otherwise fieldnorms follows indexed: indexed true without fieldnorms
  // gives true, while indexed true with fieldnorms false gives false. This also runs after a
  // failed read, whose options the caller discards.
  o.fieldnorms = fieldnorms.value_or(o.indexed);
  return ok;
}

// Here fieldnorms is read straight into the options, with no null case and no fallback to indexed
// as in the numeric and bytes readers.
bool read_date_options(JsonReader& r, DateOptions& o) {
  return r.read_record(kDateRecord, [&](size_t member) {
    switch (member) {
      case 0:
        return r.read_bool(o.indexed);
      case 1:
        return r.read_bool(o.fieldnorms);
      case 2:
        return r.read_bool(o.fast);
      case 3:
        return r.read_bool(o.stored);
      default:
        return common::read_date_time_precision(r, o.precision);
    }
  });
}

bool read_facet_options(JsonReader& r, FacetOptions& o) {
  return r.read_record(kFacetRecord, [&](size_t) { return r.read_bool(o.stored); });
}

bool read_bytes_options(JsonReader& r, BytesOptions& o) {
  // Follows the same rule as in read_numeric_options: a null or absent flag takes the final value
  // of indexed.
  std::optional<bool> fieldnorms;
  const bool ok = r.read_record(kBytesRecord, [&](size_t member) {
    switch (member) {
      case 0:
        return r.read_bool(o.indexed);
      case 1:
        return read_optional_flag(r, fieldnorms);
      case 2:
        return r.read_bool(o.fast);
      default:
        return r.read_bool(o.stored);
    }
  });
  o.fieldnorms = fieldnorms.value_or(o.indexed);
  return ok;
}

// Shares the indexing and fast readers with text options, so both field types accept the same
// forms for these members.
bool read_json_object_options(JsonReader& r, JsonObjectOptions& o) {
  return r.read_record(kJsonObjectRecord, [&](size_t member) {
    switch (member) {
      case 0:
        return r.read_bool(o.stored);
      case 1:
        return read_optional_indexing(r, o.indexing);
      case 2:
        return read_fast_text(r, o.fast);
      default:
        return r.read_bool(o.expand_dots_enabled);
    }
  });
}

bool read_ip_addr_options(JsonReader& r, IpAddrOptions& o) {
  return r.read_record(kIpAddrRecord, [&](size_t member) {
    // Listed in the order of kIpAddrMembers, so member 2 reads indexed. The index is used
    // unchecked, and a member added to the table needs its pointer here too.
    bool* flags[] = {&o.fast, &o.stored, &o.indexed, &o.fieldnorms};
    return r.read_bool(*flags[member]);
  });
}

// Writes an absent indexing as an explicit null instead of leaving the key out;
// read_optional_indexing turns that null back into an absent value.
void write_indexing(JsonWriter& w, const std::optional<TextFieldIndexing>& indexing) {
  if (!indexing.has_value()) {
    w.key("indexing").null();
    return;
  }
  w.key("indexing").begin_object();
  w.key("record").string(json_name(indexing->record));
  w.key("fieldnorms").boolean(indexing->fieldnorms);
  w.key("tokenizer").string(indexing->tokenizer.name());
  w.end_object();
}

void write_fast_text(JsonWriter& w, const FastFieldTextOptions& fast) {
  w.key("fast");
  // with_tokenizer() gives a null pointer when no tokenizer is named, and then the plain boolean
  // form is written.
  if (const TokenizerName* name = fast.with_tokenizer()) {
    w.begin_object().key("with_tokenizer").string(name->name()).end_object();
  } else {
    w.boolean(fast.is_enabled());
  }
}

}  // namespace

// The name lookups here and below do not check the range, so the argument must be one of the
// enum's declared values.
std::string_view json_name(IndexRecordOption o) { return kRecordNames[static_cast<size_t>(o)]; }
std::string_view debug_name(IndexRecordOption o) {
  return kRecordDebugNames[static_cast<size_t>(o)];
}
std::string_view json_name(FieldTypeKind k) { return kTypeNames[static_cast<size_t>(k)]; }
std::string_view debug_name(FieldTypeKind k) { return kTypeDebugNames[static_cast<size_t>(k)]; }

std::string TokenizerName::debug_string() const {
  return DebugTuple("TokenizerName").field(common::debug_str(name_)).finish();
}

std::string TextFieldIndexing::debug_string() const {
  return DebugStruct("TextFieldIndexing")
      .field("record", debug_name(record))
      .field("fieldnorms", flag(fieldnorms))
      .field("tokenizer", tokenizer.debug_string())
      .finish();
}

std::string FastFieldTextOptions::debug_string() const {
  if (const TokenizerName* name = with_tokenizer()) {
    return DebugStruct("EnabledWithTokenizer")
        .field("with_tokenizer", name->debug_string())
        .finish();
  }
  // Reached only without a named tokenizer, when repr_ must hold its first alternative, the flag;
  // std::get would throw on any other.
  return DebugTuple("IsEnabled").field(flag(std::get<0>(repr_))).finish();
}

std::string TextOptions::debug_string() const {
  return DebugStruct("TextOptions")
      .field("indexing", debug_indexing(indexing))
      .field("stored", flag(stored))
      .field("fast", fast.debug_string())
      .field("coerce", flag(coerce))
      .finish();
}

// Numeric and bool fields print the same struct name here; FieldType::debug_string wraps it in the
// name of the kind.
std::string NumericOptions::debug_string() const {
  return DebugStruct("NumericOptions")
      .field("indexed", flag(indexed))
      .field("fieldnorms", flag(fieldnorms))
      .field("fast", flag(fast))
      .field("stored", flag(stored))
      .field("coerce", flag(coerce))
      .finish();
}

std::string DateOptions::debug_string() const {
  return DebugStruct("DateOptions")
      .field("indexed", flag(indexed))
      .field("fieldnorms", flag(fieldnorms))
      .field("fast", flag(fast))
      .field("stored", flag(stored))
      .field("precision", common::debug_name(precision))
      .finish();
}

std::string FacetOptions::debug_string() const {
  return DebugStruct("FacetOptions").field("stored", flag(stored)).finish();
}

std::string BytesOptions::debug_string() const {
  return DebugStruct("BytesOptions")
      .field("indexed", flag(indexed))
      .field("fieldnorms", flag(fieldnorms))
      .field("fast", flag(fast))
      .field("stored", flag(stored))
      .finish();
}

std::string JsonObjectOptions::debug_string() const {
  return DebugStruct("JsonObjectOptions")
      .field("stored", flag(stored))
      .field("indexing", debug_indexing(indexing))
      .field("fast", fast.debug_string())
      .field("expand_dots_enabled", flag(expand_dots_enabled))
      .finish();
}

std::string IpAddrOptions::debug_string() const {
  return DebugStruct("IpAddrOptions")
      .field("fast", flag(fast))
      .field("stored", flag(stored))
      .field("indexed", flag(indexed))
      .field("fieldnorms", flag(fieldnorms))
      .finish();
}

// Returns null for a kind without numeric options. The alternatives are fetched by position
// because four of them have the same type, NumericOptions, and a lookup by type would not compile.
// The positions 1 to 4 must stay in step with the variant's order.
const NumericOptions* FieldType::numeric_options() const {
  switch (kind()) {
    case FieldTypeKind::kU64:
      return &std::get<1>(repr_);
    case FieldTypeKind::kI64:
      return &std::get<2>(repr_);
    case FieldTypeKind::kF64:
      return &std::get<3>(repr_);
    case FieldTypeKind::kBool:
      return &std::get<4>(repr_);
    default:
      return nullptr;
  }
}

// Text and JSON object fields have no separate flag: they count as indexed when an indexing record
// is present. Facets are indexed whatever their options say.
bool FieldType::is_indexed() const {
  switch (kind()) {
    case FieldTypeKind::kStr:
      return text_options()->indexing.has_value();
    case FieldTypeKind::kJsonObject:
      return json_object_options()->indexing.has_value();
    case FieldTypeKind::kDate:
      return date_options()->indexed;
    case FieldTypeKind::kFacet:
      return true;
    case FieldTypeKind::kBytes:
      return bytes_options()->indexed;
    case FieldTypeKind::kIpAddr:
      return ip_addr_options()->indexed;
    default:
      // Only u64, i64, f64 and bool get here, so the pointer is not null. A new kind without its
      // own case would land here and dereference null.
      return numeric_options()->indexed;
  }
}

// Nothing for a field that is not indexed. Text and JSON object fields report the level chosen in
// their indexing record, and every other indexed kind reports kBasic, so a facet always does.
std::optional<IndexRecordOption> FieldType::index_record_option() const {
  if (const TextOptions* t = text_options()) {
    if (!t->indexing) return std::nullopt;
    return t->indexing->record;
  }
  if (const JsonObjectOptions* j = json_object_options()) {
    if (!j->indexing) return std::nullopt;
    return j->indexing->record;
  }
  if (!is_indexed()) return std::nullopt;
  return IndexRecordOption::kBasic;
}

// A facet is always fast. For text and JSON objects the answer comes from is_enabled(), as their
// fast setting may also name a tokenizer.
bool FieldType::is_fast() const {
  switch (kind()) {
    case FieldTypeKind::kStr:
      return text_options()->fast.is_enabled();
    case FieldTypeKind::kJsonObject:
      return json_object_options()->fast.is_enabled();
    case FieldTypeKind::kDate:
      return date_options()->fast;
    case FieldTypeKind::kFacet:
      return true;
    case FieldTypeKind::kBytes:
      return bytes_options()->fast;
    case FieldTypeKind::kIpAddr:
      return ip_addr_options()->fast;
    default:
      return numeric_options()->fast;
  }
}

// Numeric, bool and date fields need both flags, so fieldnorms true with indexed false gives
// false. For bytes and IP addresses the fieldnorms flag alone decides.
bool FieldType::has_fieldnorms() const {
  switch (kind()) {
    case FieldTypeKind::kStr: {
      const auto& indexing = text_options()->indexing;
      return indexing.has_value() && indexing->fieldnorms;
    }
    case FieldTypeKind::kDate:
      return date_options()->indexed && date_options()->fieldnorms;
    case FieldTypeKind::kFacet:
      return false;
    case FieldTypeKind::kBytes:
      return bytes_options()->fieldnorms;
    case FieldTypeKind::kJsonObject:
      // False even when the object's indexing record has fieldnorms set to true.
      return false;
    case FieldTypeKind::kIpAddr:
      return ip_addr_options()->fieldnorms;
    default:
      return numeric_options()->indexed && numeric_options()->fieldnorms;
  }
}

// Falls back to "default" both for a text or JSON object field without indexing and for a kind
// that has no tokenizer setting, such as u64; the result alone does not show that a field is
// tokenized.
std::string_view FieldType::indexing_tokenizer() const {
  const std::optional<TextFieldIndexing>* indexing = nullptr;
  if (const TextOptions* t = text_options()) indexing = &t->indexing;
  if (const JsonObjectOptions* j = json_object_options()) indexing = &j->indexing;
  // The pointer is null for the other kinds, so it is tested before the optional behind it.
  if (indexing == nullptr || !indexing->has_value()) return "default";
  return (*indexing)->tokenizer.name();
}

std::string FieldType::debug_string() const {
  return std::visit(
      [&](const auto& options) {
        // The outer name comes from kind() and not from the options type, since u64, i64, f64 and
        // bool share NumericOptions and would otherwise look alike.
        return DebugTuple(debug_name(kind())).field(options.debug_string()).finish();
      },
      repr_);
}

// Writes one complete JSON object with the member names that read_field_type_options expects for
// the same kind. The kind itself is not written, so the caller must record it for the options to
// be readable again.
void write_field_type_options(JsonWriter& w, const FieldType& type) {
  w.begin_object();
  switch (type.kind()) {
    case FieldTypeKind::kStr: {
      const TextOptions& o = *type.text_options();
      write_indexing(w, o.indexing);
      w.key("stored").boolean(o.stored);
      write_fast_text(w, o.fast);
      // Written only when true, so the key is missing from the output of a field that does not
      // coerce.
      if (o.coerce) w.key("coerce").boolean(true);
      break;
    }
    case FieldTypeKind::kDate: {
      const DateOptions& o = *type.date_options();
      w.key("indexed").boolean(o.indexed).key("fieldnorms").boolean(o.fieldnorms);
      w.key("fast").boolean(o.fast).key("stored").boolean(o.stored);
      w.key("precision").string(common::json_name(o.precision));
      break;
    }
    case FieldTypeKind::kFacet:
      w.key("stored").boolean(type.facet_options()->stored);
      break;
    case FieldTypeKind::kBytes: {
      const BytesOptions& o = *type.bytes_options();
      // fieldnorms is always written, even when it equals indexed. Without it, indexed true with
      // fieldnorms false would be read back as true through the fallback in read_bytes_options.
      w.key("indexed").boolean(o.indexed).key("fieldnorms").boolean(o.fieldnorms);
      w.key("fast").boolean(o.fast).key("stored").boolean(o.stored);
      break;
    }
    case FieldTypeKind::kJsonObject: {
      const JsonObjectOptions& o = *type.json_object_options();
      w.key("stored").boolean(o.stored);
      write_indexing(w, o.indexing);
      write_fast_text(w, o.fast);
      w.key("expand_dots_enabled").boolean(o.expand_dots_enabled);
      break;
    }
    case FieldTypeKind::kIpAddr: {
      const IpAddrOptions& o = *type.ip_addr_options();
      w.key("fast").boolean(o.fast).key("stored").boolean(o.stored);
      w.key("indexed").boolean(o.indexed).key("fieldnorms").boolean(o.fieldnorms);
      break;
    }
    // Covers u64, i64, f64 and bool, for which numeric_options() is not null.
    default: {
      const NumericOptions& o = *type.numeric_options();
      w.key("indexed").boolean(o.indexed).key("fieldnorms").boolean(o.fieldnorms);
      w.key("fast").boolean(o.fast).key("stored").boolean(o.stored);
      if (o.coerce) w.key("coerce").boolean(true);
      break;
    }
  }
  w.end_object();
}

// Each case reads into a fresh options struct and assigns out only once the whole read has
// succeeded, so out is unchanged when this returns false. The kind must be known beforehand,
// normally from read_field_type_kind, because the options do not name it.
bool read_field_type_options(JsonReader& r, FieldTypeKind kind, FieldType& out) {
  switch (kind) {
    case FieldTypeKind::kStr: {
      TextOptions o;
      if (!read_text_options(r, o)) return false;
      out = FieldType::str(std::move(o));
      return true;
    }
    case FieldTypeKind::kU64:
    case FieldTypeKind::kI64:
    case FieldTypeKind::kF64:
    case FieldTypeKind::kBool: {
      NumericOptions o;
      if (!read_numeric_options(r, o)) return false;
      // The four kinds read alike and differ only in the factory called here, which fixes the kind
      // of the resulting FieldType.
      out = kind == FieldTypeKind::kU64   ? FieldType::u64(o)
            : kind == FieldTypeKind::kI64 ? FieldType::i64(o)
            : kind == FieldTypeKind::kF64 ? FieldType::f64(o)
                                          : FieldType::boolean(o);
      return true;
    }
    case FieldTypeKind::kDate: {
      DateOptions o;
      if (!read_date_options(r, o)) return false;
      out = FieldType::date(o);
      return true;
    }
    case FieldTypeKind::kFacet: {
      FacetOptions o;
      if (!read_facet_options(r, o)) return false;
      out = FieldType::facet(o);
      return true;
    }
    case FieldTypeKind::kBytes: {
      BytesOptions o;
      if (!read_bytes_options(r, o)) return false;
      out = FieldType::bytes(o);
      return true;
    }
    case FieldTypeKind::kJsonObject: {
      JsonObjectOptions o;
      if (!read_json_object_options(r, o)) return false;
      out = FieldType::json_object(std::move(o));
      return true;
    }
    case FieldTypeKind::kIpAddr: {
      IpAddrOptions o;
      if (!read_ip_addr_options(r, o)) return false;
      out = FieldType::ip_addr(o);
      return true;
    }
  }
  // All ten kinds return inside the switch; this is left for a value outside the enum.
  return false;
}

// The inverse of json_name for kinds: "date" is found at index 5 and becomes kDate. An
// unsuccessful read leaves out unchanged.
bool read_field_type_kind(JsonReader& r, FieldTypeKind& out) {
  size_t index = 0;
  if (!r.read_variant(kTypeNames, index)) return false;
  out = static_cast<FieldTypeKind>(index);
  return true;
}

}  // namespace brennox::schema
