// The ten field types of a schema and the options record of each: what the indexer does with a
// field's values (terms and their postings, field norms, the document store, the column store,
// the tokenizer), with the JSON form that the schema of meta.json holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "text_engine/common/date_time.h"

namespace brennox::common {
class JsonReader;
class JsonWriter;
}  // namespace brennox::common

namespace brennox::schema {

// What the postings of an indexed field record, ordered from least to most.
enum class IndexRecordOption : uint8_t {
  kBasic = 0,                  // document ids
  kWithFreqs = 1,              // and term frequencies
  kWithFreqsAndPositions = 2,  // and token positions
};
std::string_view json_name(IndexRecordOption o);   // "basic", "freq", "position"
std::string_view debug_name(IndexRecordOption o);  // "Basic", "WithFreqs", ...

// The name of a tokenizer registered in the tokenizer manager.
class TokenizerName {
 public:
  TokenizerName() : name_("default") {}
  explicit TokenizerName(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  std::string debug_string() const;  // TokenizerName("raw")
  bool operator==(const TokenizerName&) const = default;

 private:
  std::string name_;
};

// How a text or JSON field is turned into terms.
struct TextFieldIndexing {
  IndexRecordOption record = IndexRecordOption::kBasic;
  bool fieldnorms = true;
  TokenizerName tokenizer;

  std::string debug_string() const;
  bool operator==(const TextFieldIndexing&) const = default;
};

// Whether the values of a text or JSON field go to the column store: a flag, or always after
// normalising them with a named tokenizer.
class FastFieldTextOptions {
 public:
  FastFieldTextOptions() = default;
  static FastFieldTextOptions is_enabled_flag(bool enabled) {
    return FastFieldTextOptions(Repr(std::in_place_index<0>, enabled));
  }
  static FastFieldTextOptions enabled_with_tokenizer(TokenizerName name) {
    return FastFieldTextOptions(Repr(std::in_place_index<1>, std::move(name)));
  }

  // True for IsEnabled(true) and for EnabledWithTokenizer.
  bool is_enabled() const { return repr_.index() == 1 || std::get<0>(repr_); }
  // The tokenizer of EnabledWithTokenizer, else nullptr.
  const TokenizerName* with_tokenizer() const { return std::get_if<1>(&repr_); }

  std::string debug_string() const;  // IsEnabled(false), EnabledWithTokenizer { .. }
  bool operator==(const FastFieldTextOptions&) const = default;

 private:
  using Repr = std::variant<bool, TokenizerName>;
  explicit FastFieldTextOptions(Repr repr) : repr_(std::move(repr)) {}
  Repr repr_{std::in_place_index<0>, false};
};

struct TextOptions {
  std::optional<TextFieldIndexing> indexing;  // absent: not indexed
  bool stored = false;
  FastFieldTextOptions fast;
  bool coerce = false;

  std::string debug_string() const;
  bool operator==(const TextOptions&) const = default;
};

// The options of u64, i64, f64 and bool fields.
struct NumericOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  bool coerce = false;

  std::string debug_string() const;
  bool operator==(const NumericOptions&) const = default;
};

struct DateOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  common::DateTimePrecision precision = common::DateTimePrecision::kSeconds;

  std::string debug_string() const;
  bool operator==(const DateOptions&) const = default;
};

struct FacetOptions {
  bool stored = false;

  std::string debug_string() const;
  bool operator==(const FacetOptions&) const = default;
};

struct BytesOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;

  std::string debug_string() const;
  bool operator==(const BytesOptions&) const = default;
};

struct JsonObjectOptions {
  bool stored = false;
  std::optional<TextFieldIndexing> indexing;  // absent: not indexed
  FastFieldTextOptions fast;
  // A dot inside an object key also separates path segments.
  bool expand_dots_enabled = false;

  std::string debug_string() const;
  bool operator==(const JsonObjectOptions&) const = default;
};

struct IpAddrOptions {
  bool fast = false;
  bool stored = false;
  bool indexed = false;
  bool fieldnorms = false;

  std::string debug_string() const;
  bool operator==(const IpAddrOptions&) const = default;
};

// The type tags, in their fixed order (also the position accepted for a type name in JSON).
enum class FieldTypeKind : uint8_t {
  kStr = 0,
  kU64 = 1,
  kI64 = 2,
  kF64 = 3,
  kBool = 4,
  kDate = 5,
  kFacet = 6,
  kBytes = 7,
  kJsonObject = 8,
  kIpAddr = 9,
};
inline constexpr size_t kFieldTypeCount = 10;
std::string_view json_name(FieldTypeKind k);   // "text", "u64", ..., "json_object", "ip_addr"
std::string_view debug_name(FieldTypeKind k);  // "Str", "U64", ..., "JsonObject", "IpAddr"

// A type tag with the options of that type.
class FieldType {
 public:
  // A text field that is neither indexed, stored nor fast.
  FieldType() = default;
  static FieldType str(TextOptions o) { return FieldType(Repr(std::in_place_index<0>, o)); }
  static FieldType u64(NumericOptions o) { return FieldType(Repr(std::in_place_index<1>, o)); }
  static FieldType i64(NumericOptions o) { return FieldType(Repr(std::in_place_index<2>, o)); }
  static FieldType f64(NumericOptions o) { return FieldType(Repr(std::in_place_index<3>, o)); }
  static FieldType boolean(NumericOptions o) { return FieldType(Repr(std::in_place_index<4>, o)); }
  static FieldType date(DateOptions o) { return FieldType(Repr(std::in_place_index<5>, o)); }
  static FieldType facet(FacetOptions o) { return FieldType(Repr(std::in_place_index<6>, o)); }
  static FieldType bytes(BytesOptions o) { return FieldType(Repr(std::in_place_index<7>, o)); }
  static FieldType json_object(JsonObjectOptions o) {
    return FieldType(Repr(std::in_place_index<8>, std::move(o)));
  }
  static FieldType ip_addr(IpAddrOptions o) { return FieldType(Repr(std::in_place_index<9>, o)); }

  FieldTypeKind kind() const { return static_cast<FieldTypeKind>(repr_.index()); }

  // The options of the kind, or nullptr for another kind. `numeric_options` serves the four
  // numeric kinds (u64, i64, f64, bool).
  const TextOptions* text_options() const { return std::get_if<0>(&repr_); }
  const NumericOptions* numeric_options() const;
  const DateOptions* date_options() const { return std::get_if<5>(&repr_); }
  const FacetOptions* facet_options() const { return std::get_if<6>(&repr_); }
  const BytesOptions* bytes_options() const { return std::get_if<7>(&repr_); }
  const JsonObjectOptions* json_object_options() const { return std::get_if<8>(&repr_); }
  const IpAddrOptions* ip_addr_options() const { return std::get_if<9>(&repr_); }

  // Whether the values become terms of the inverted index: text and JSON fields with indexing
  // options, the other typed fields when `indexed`, facets always.
  bool is_indexed() const;
  // What the postings of an indexed field record (the `record` of the indexing options for
  // text and JSON fields, Basic for the others); none when the field is not indexed.
  std::optional<IndexRecordOption> index_record_option() const;
  // Whether the field has a column in the column store.
  bool is_fast() const;
  // Whether a fieldnorm is recorded per document: text with indexing options whose fieldnorms
  // flag is set; numeric and date fields that are indexed with fieldnorms; bytes and ip
  // addresses by their fieldnorms flag alone; never for facets and JSON objects.
  bool has_fieldnorms() const;
  // The tokenizer of the indexing options of a text or JSON field, else "default".
  std::string_view indexing_tokenizer() const;

  // Str(TextOptions { .. }), U64(NumericOptions { .. }), ...
  std::string debug_string() const;
  bool operator==(const FieldType&) const = default;

 private:
  using Repr =
      std::variant<TextOptions, NumericOptions, NumericOptions, NumericOptions, NumericOptions,
                   DateOptions, FacetOptions, BytesOptions, JsonObjectOptions, IpAddrOptions>;
  explicit FieldType(Repr repr) : repr_(std::move(repr)) {}
  Repr repr_;
};

// Writes the options of `type` as the JSON object of its kind, members in declaration order
// ("coerce" only when set, an absent "indexing" as null).
void write_field_type_options(common::JsonWriter& writer, const FieldType& type);
// Reads the options object of a field of kind `kind` into `out`, with the defaults and the
// required members of that kind.
bool read_field_type_options(common::JsonReader& reader, FieldTypeKind kind, FieldType& out);
// Reads a type name, or its position in the list of the ten names.
bool read_field_type_kind(common::JsonReader& reader, FieldTypeKind& out);

}  // namespace brennox::schema
