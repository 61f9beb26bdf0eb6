/*
 * Builds JSON text in one string, with a stack of open containers that decides about commas, line
 * breaks and indentation. Values go through before_value(), which either follows a key or starts
 * an array element, while key() does the separator work for object members. Calls in an impossible
 * order trip a check.
 */
#include "text_engine/common/json_writer.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "src/common/check.h"

namespace brennox::common {

namespace {

// Takes an unsigned char because a signed one would make UTF-8 bytes from 0x80 up negative, hence
// below 0x20, and escape them.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void append_json_string(std::string& out, std::string_view value) {
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (!needs_escape(c)) continue;
    // Copies the plain bytes before this one in a single append. For a"b, the a goes out at i = 1,
    // run becomes 2, and the append after the loop adds the b.
    out.append(value.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, 6);
      }
    }
  }
  out.append(value.substr(run));
  out.push_back('"');
}

JsonWriter::JsonWriter(Style style, size_t initial_capacity) : style_(style) {
  out_.reserve(initial_capacity);
}

void JsonWriter::newline_indent(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
  // key() has already written the comma, the line break and the colon, so the value follows
  // directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) {
    KOVA_CHECK(out_.empty(), "JsonWriter: a second top-level value");
    return;
  }
  Frame& top = stack_.back();
  KOVA_CHECK(!top.is_object, "JsonWriter: a member value without a key");
  if (top.has_members) out_.push_back(',');
  top.has_members = true;
  if (style_ == Style::kPretty) newline_indent(stack_.size());
}

JsonWriter& JsonWriter::key(std::string_view name) {
  KOVA_CHECK(!stack_.empty() && stack_.back().is_object && !after_key_,
             "JsonWriter: a key outside an object");
  Frame& top = stack_.back();
  if (top.has_members) out_.push_back(',');
  top.has_members = true;
  if (style_ == Style::kPretty) newline_indent(stack_.size());
  append_json_string(out_, name);
  out_.push_back(':');
  if (style_ == Style::kPretty) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back(Frame{true, false});
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(Frame{false, false});
  return *this;
}

void JsonWriter::end_container(bool is_object, char close) {
  KOVA_CHECK(!stack_.empty() && stack_.back().is_object == is_object && !after_key_,
             "JsonWriter: unbalanced brackets");
  // Read before pop_back() removes the frame. The depth after the pop is that of the line with the
  // opening bracket. Without members no line break is written, which gives [] or {}.
  const bool had_members = stack_.back().has_members;
  stack_.pop_back();
  if (had_members && style_ == Style::kPretty) newline_indent(stack_.size());
  out_.push_back(close);
}

JsonWriter& JsonWriter::end_object() {
  end_container(true, '}');
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  end_container(false, ']');
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
  return *this;
}

template <typename Int>
JsonWriter& JsonWriter::integer(Int value) {
  before_value();
  // The longest values, 18446744073709551615 and -9223372036854775808, take 20 characters, so
  // to_chars cannot run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::u64(uint64_t value) { return integer(value); }
JsonWriter& JsonWriter::i64(int64_t value) { return integer(value); }

JsonWriter& JsonWriter::f64(double value) {
  // null() calls before_value() itself; calling it here first would write a second comma in an
  // array.
  if (!std::isfinite(value)) return null();
  before_value();
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  out_.append(text);
  // to_chars gives 2 for 2.0, which then gets ".0", while 0.5 and 1e+30 are left alone.
  if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

std::string JsonWriter::take() {
  KOVA_CHECK(stack_.empty() && !after_key_, "JsonWriter: a container left open");
  return std::move(out_);
}

}  // namespace brennox::common
