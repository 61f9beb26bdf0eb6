// The one JSON reader of the engine's records (file footers, ".managed.json", meta.json with its
// schema and settings, pre-tokenised text, tokens): a pull reader over a text that is read
// straight into the records, with a member table per record and fixed error texts.
//
// Rules every record follows:
// - An object's members may come in any order; members with other names are skipped whatever
//   their value; a member named twice fails with "duplicate field `{}`"; a required member that
//   is absent fails with "missing field `{}`" (the first absent one in declaration order).
// - A record may also be given as a JSON array of exactly its members' values in declaration
//   order; any other count fails with "invalid length {}, expected {} with {} elements".
// - A value of the wrong kind fails with "invalid type: {}, expected {}": what was found
//   (`map`, `sequence`, `string "x"`, `integer `5``, `floating point `1.5``, `boolean `true``,
//   `null`), then what the caller expected ("struct Footer", "u32", "a string", ...).
// - Enumeration values are read by name or by 0-based position (`read_variant`).
// - Only whitespace may follow the top-level value ("trailing characters").
//
// Declaring a record:
//
//   constexpr JsonMember kFooterMembers[] = {{"version"}, {"crc"}};
//   constexpr JsonRecord kFooterRecord{"struct Footer", kFooterMembers};
//
//   bool read_footer(JsonReader& r, Footer& f) {
//     return r.read_record(kFooterRecord, [&](size_t member) {
//       return member == 0 ? read_version(r, f.version) : r.read_u32(f.crc);
//     });
//   }
//   Result<Footer, JsonError> footer = read_json<Footer>(text, read_footer);
//
// Other shapes, inside such a callback:
//
//   r.read_seq("a sequence", [&] { return read_segment(r, segments.emplace_back()); });
//   return r.take_null() || read_deletes(r, deletes.emplace());   // null or a record
//   return r.read_variant(kCompressorNames, index);               // "lz4" or 1
//   return r.fail("UUID parsing failed: ...");   // the caller's own message, at this token
//
// Every read_* call returns true on success; on failure it records the error in the reader
// (see `error()`) and returns false, and the caller returns false at once. Callbacks follow the
// same contract: a callback that returns false must have failed through the reader.
//
// Members with a default are declared {"name", false}; the caller sets the default before the
// read, or asks for the mask of members seen. A member whose reading depends on another one (a
// field entry's options on its type) keeps a `Mark` of its value, skips it, and reads it after
// the record with `read_at`. An untagged choice between shapes is `read_untagged`.
//
// Error positions: the line (1-based) and column of the reader when it found the fault, the
// column counting the bytes consumed on that line. Faults are found at the end of a token (a
// whole string, number or literal, or one bracket or punctuation byte), so the column is the
// 1-based column of that token's last byte: a type error at the end of the offending scalar or
// at the opening bracket, "missing field" and "invalid length" at the closing bracket,
// "duplicate field" at the end of the repeated key, "trailing characters" at the first byte
// after the value, an early end at the last byte of the text. doc/formats/text-json-records.md
// describes the same rules for the stored files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "src/common/function_ref.h"
#include "src/common/result.h"

namespace brennox::common {

// A failed read: the message, and where the reader stood (see the header comment).
struct JsonError {
  enum class Category : uint8_t {
    kSyntax,  // not JSON
    kData,    // JSON of the wrong shape or with values out of range
    kEof,     // the text ended inside a value
  };

  std::string message;
  size_t line = 0;
  size_t column = 0;
  Category category = Category::kSyntax;

  // "missing field `crc` at line 1 column 9"
  std::string display() const;
  // Error("missing field `crc`", line: 1, column: 9), the message in its quoted form.
  std::string debug() const;
  bool is_eof() const { return category == Category::kEof; }
  bool operator==(const JsonError&) const = default;
};

enum class JsonKind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kEnd, kOther };

// One member of a record: its JSON name and whether an object must hold it.
struct JsonMember {
  std::string_view name;
  bool required = true;
};

// A record's members in declaration order (at most 64) and the name of the record that type
// errors quote ("struct Footer"). The array form holds exactly the first `array_members`
// members (all by default): members added to a record later are read from objects only, so
// arrays written before them stay readable.
struct JsonRecord {
  std::string_view expected;
  std::span<const JsonMember> members;
  size_t array_members = SIZE_MAX;
};

// "unknown variant `x`, expected `a`" / "... expected `a` or `b`" /
// "... expected one of `a`, `b`, `c`" / "... there are no variants".
std::string unknown_variant_message(std::string_view value,
                                    std::span<const std::string_view> names);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Reads JSON values from one text. Not thread-safe; the text must outlive the reader.
class JsonReader {
 public:
  // A position in the text, to come back to with `seek` or `read_at`.
  struct Mark {
    size_t offset = 0;
  };

  explicit JsonReader(std::string_view text) : text_(text) {}

  // Scalars: each reads one whole value. Numbers must be integers for the integer reads; a
  // negative or too large integer fails with "invalid value: integer `{}`, expected u32".
  bool read_bool(bool& out);
  bool read_u64(uint64_t& out);
  bool read_u32(uint32_t& out);
  bool read_usize(size_t& out);
  bool read_i64(int64_t& out);
  bool read_f64(double& out);
  bool read_string(std::string& out);
  // The string as a view, valid until the next read from this reader.
  bool read_string_view(std::string_view& out);

  // Consumes a null and returns true; otherwise consumes nothing and returns false.
  bool take_null();
  // The kind of the value ahead (kEnd at the end of the text), consuming only whitespace.
  JsonKind peek_kind();

  // A JSON array; `element` reads each element. Anything else fails with `expected`.
  bool read_seq(std::string_view expected, kovadb::FunctionRef<bool()> element);
  // A JSON object with free keys; `value` reads the value of each key (the view lives until
  // `value` returns).
  bool read_map(std::string_view expected, kovadb::FunctionRef<bool(std::string_view key)> value);
  // A record as an object or an array (header comment). `member` reads the value of the member
  // at the given declaration index. `seen`, when given, receives bit i set for each member read.
  bool read_record(const JsonRecord& record, kovadb::FunctionRef<bool(size_t member)> member,
                   uint64_t* seen = nullptr);
  // An enumeration value: one of `names`, or its position as an integer. Errors: the unknown
  // variant text, "invalid value: integer `{}`, expected variant index 0 <= i < {}", or a type
  // error expecting "variant identifier".
  bool read_variant(std::span<const std::string_view> names, size_t& index);
  // A value that may have any of several shapes: each alternative is tried from the start of
  // the value until one reads it whole; when none does, "data did not match any variant of
  // untagged enum {}" at the end of the value. Alternatives may leave partial output behind.
  bool read_untagged(std::string_view enum_name,
                     std::initializer_list<kovadb::FunctionRef<bool()>> alternatives);
  // Skips one whole value, checking its syntax.
  bool skip_value();

  Mark mark() const { return Mark{pos_}; }
  void seek(Mark mark) { pos_ = mark.offset; }
  // Reads at `mark` with `read`, then returns to the current position.
  bool read_at(Mark mark, kovadb::FunctionRef<bool()> read);

  // Fails with "invalid type: {what is ahead}, expected {expected}", consuming the token ahead.
  bool fail_invalid_type(std::string_view expected);
  // Fails with a data error of the caller's wording at the current position.
  bool fail(std::string message);
  // Only whitespace may remain ("trailing characters").
  bool finish();

  // The error of the last failed read. REQUIRES: a read failed.
  const JsonError& error() const;
  JsonError take_error();

 private:
  struct Number {
    std::string_view text;
    bool negative = false;
    bool fraction_or_exponent = false;
  };

  bool at_end() const { return pos_ >= text_.size(); }
  void skip_ws();
  bool fail_at(size_t end, JsonError::Category category, std::string message);
  void locate_error() const;
  bool fail_syntax(std::string message);
  bool fail_eof(std::string_view what);
  bool fail_bad_utf8();
  bool lex_string(std::string_view& out);
  bool lex_escape();
  bool lex_number(Number& out);
  bool lex_literal(std::string_view literal);
  bool lex_integer(std::string_view expected, Number& n, bool& fits, uint64_t& magnitude);
  bool read_unsigned(uint64_t max, std::string_view expected, uint64_t& out);
  bool enter();
  void leave() { --depth_; }
  enum class Step : uint8_t { kNext, kClose, kError };
  Step after_value(char close, std::string_view where);
  // The members or elements of a container whose opening bracket was just consumed.
  bool object_body(kovadb::FunctionRef<bool(std::string_view key, size_t key_end)> on_member);
  bool array_body(kovadb::FunctionRef<bool(size_t index)> on_element);
  std::string describe_ahead();

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool has_error_ = false;
  // The last error; its line and column are filled in on first access.
  mutable JsonError error_;
  mutable bool located_ = false;
  size_t error_end_ = 0;
  std::string scratch_;  // unescaped string bytes behind the last string view
};

// Reads a whole text as a T with `read(JsonReader&, T&)`; only whitespace may follow.
template <typename T, typename F>
kovadb::Result<T, JsonError> read_json(std::string_view text, F&& read) {
  JsonReader reader(text);
  T value{};
  if (!read(reader, value) || !reader.finish()) return kovadb::unexpected(reader.take_error());
  return value;
}

}  // namespace brennox::common
