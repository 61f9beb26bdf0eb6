// The JSON writer of the engine's records, in two styles:
// - compact: no whitespace at all (file footers, ".managed.json", tokens, pre-tokenised text);
// - pretty (meta.json): each member or element on its own line, indented by two blanks per
//   nesting level, a comma at the end of every line but the last of a container, the closing
//   bracket on its own line at the indentation of the line that opened it, a key followed by
//   ": ", and an empty array or object written as [] or {} on one line.
// Strings are escaped as JSON requires (double quote, backslash, control characters) and
// other bytes are written as they are, so the caller hands over UTF-8.
//
//   JsonWriter w(JsonWriter::Style::kPretty);
//   w.begin_object();
//   w.key("opstamp").u64(7);
//   w.key("segments").begin_array().end_array();
//   w.end_object();
//   std::string text = w.take();   // {\n  "opstamp": 7,\n  "segments": []\n}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brennox::common {

// Appends JSON to an owned buffer. Misuse (a value without a key inside an object, unbalanced
// brackets) is a broken invariant.
class JsonWriter {
 public:
  enum class Style : uint8_t { kCompact, kPretty };

  explicit JsonWriter(Style style = Style::kCompact, size_t initial_capacity = 128);

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The key of the next member. REQUIRES: inside an object.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view value);
  JsonWriter& u64(uint64_t value);
  JsonWriter& i64(int64_t value);
  // The shortest text that reads back as the same double, always with a fraction or exponent;
  // a NaN or an infinity, which JSON cannot hold, is written as null.
  JsonWriter& f64(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();

  const std::string& text() const { return out_; }
  // The text written. REQUIRES: every container closed.
  std::string take();

 private:
  struct Frame {
    bool is_object;
    bool has_members;
  };

  template <typename Int>
  JsonWriter& integer(Int value);
  void before_value();
  void newline_indent(size_t depth);
  void end_container(bool is_object, char close);

  Style style_;
  std::string out_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

// Appends `value` as a JSON string (with its quotes) to `out`.
void append_json_string(std::string& out, std::string_view value);

}  // namespace brennox::common
