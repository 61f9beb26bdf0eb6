/*
 * Parses JSON on demand: the caller asks for a value of a given shape and the reader moves pos_
 * over it, building no tree. Typed reads look at the first byte, let a lex_* method take the
 * token, then check its range. Container reads count a level with enter(), consume the bracket and
 * run object_body or array_body, which call back for each value and ask after_value whether to go
 * on. Failures end in fail_at, which keeps a message and an offset until the error is asked for.
 * Strings with escapes share scratch_, so a later one overwrites an earlier view.
 */
#include "text_engine/common/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/common/debug.h"

namespace brennox::common {

namespace {

// The 128th open container is accepted and the 129th fails, since enter() tests the depth before
// adding to it. Nested values are read by recursion, so this bounds the call stack on input such
// as a long run of `[`.
constexpr int kMaxDepth = 128;

// The length that a UTF-8 lead byte announces, 0 for a byte that cannot lead.
size_t utf8_lead_length(unsigned char b0) {
  // C0 and C1 are left out because they could only start overlong two-byte forms, and F5 upward
  // because it would encode values above U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) return 2;
  if (b0 >= 0xE0 && b0 <= 0xEF) return 3;
  if (b0 >= 0xF0 && b0 <= 0xF4) return 4;
  return 0;
}

// The length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  const unsigned b0 = byte(i);
  const size_t len = utf8_lead_length(static_cast<unsigned char>(b0));
  // This must come before any look at the later bytes. A sequence cut short by the end of the text
  // gives 0 like a malformed one; fail_bad_utf8 tells the two apart.
  if (len == 0 || i + len > s.size()) return 0;
  unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 == 0xE0) lo = 0xA0;      // overlong
  if (b0 == 0xED) hi = 0x9F;      // surrogates
  if (b0 == 0xF0) lo = 0x90;      // overlong
  if (b0 == 0xF4) hi = 0x8F;      // above U+10FFFF
  // Only the second byte has bounds that depend on the lead: E0 80 80 is refused because 80 is
  // below A0, while E0 A0 80 is U+0800. The bytes after it need just the continuation pattern
  // 10xxxxxx.
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

// Encodes without checking, so surrogates and values above U+10FFFF must be kept out by the
// caller, as lex_escape does. U+00E9 takes the second branch: 0xC0 | 3 gives C3 and 0x80 | 0x29
// gives A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a run of decimal digits; false when it does not fit 64 bits.
bool parse_magnitude(std::string_view digits, uint64_t& out) {
  uint64_t v = 0;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap unnoticed. With v =
    // 1844674407370955161 a next digit 5 reaches exactly the 64-bit maximum and passes, while a 6
    // lowers the quotient by one and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Roughly the power of ten of a well-formed JSON number, enough to tell a number too large for
// a double from one too small.
int64_t decimal_magnitude(std::string_view number) {
  size_t i = number[0] == '-' ? 1 : 0;
  int64_t magnitude = 0;
  while (i < number.size() && number[i] == '0') ++i;
  const size_t int_start = i;
  while (i < number.size() && is_digit(number[i])) ++i;
  // Integer digits after the leading zeros count up; when there are none, zeros right after the
  // point count down: 123.4 gives 3 and 0.05 gives -1. With the exponent added, 1e400 gives 401
  // and 1e-400 gives -399.
  magnitude = static_cast<int64_t>(i - int_start);
  if (i < number.size() && number[i] == '.') {
    ++i;
    if (magnitude == 0) {
      while (i < number.size() && number[i] == '0') {
        --magnitude;
        ++i;
      }
    }
    while (i < number.size() && is_digit(number[i])) ++i;
  }
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    const bool negative = number[i] == '-';
    if (number[i] == '-' || number[i] == '+') ++i;
    int64_t exponent = 0;
    for (; i < number.size(); ++i) {
      // The cap keeps a long run of exponent digits from overflowing int64_t, and a million is
      // already far outside the range of a double.
      exponent = std::min<int64_t>(exponent * 10 + (number[i] - '0'), 1'000'000);
    }
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude;
}

// Decrements a nesting counter when a container read ends, however it ends.
class DepthGuard {
 public:
  // Takes over a level that enter() has already counted. Built after a refused enter(), it would
  // take off a level that was never added.
  explicit DepthGuard(int& depth) : depth_(depth) {}
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& depth_;
};

}  // namespace

// Prints the stored line and column as they are; they stay 0 until locate_error has run, which
// error() and take_error() see to.
std::string JsonError::display() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string JsonError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", debug_str(message), line, column);
}

std::string unknown_variant_message(std::string_view value,
                                    std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return fmt::format("unknown variant `{}`, there are no variants", value);
    case 1:
      return fmt::format("unknown variant `{}`, expected `{}`", value, names[0]);
    case 2:
      return fmt::format("unknown variant `{}`, expected `{}` or `{}`", value, names[0], names[1]);
    default:
      break;
  }
  std::string out = fmt::format("unknown variant `{}`, expected one of ", value);
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Steps over sequences with the same check lex_string uses, so i rests on the start of a character
// at each turn. Empty input is valid.
bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// ---- errors ----

bool JsonReader::fail_at(size_t end, JsonError::Category category, std::string message) {
  // The line and column are worked out when the error is looked at: a failed alternative of an
  // untagged value is dropped without ever being located.
  error_ = JsonError{std::move(message), 0, 0, category};
  error_end_ = std::min(end, text_.size());
  has_error_ = true;
  // Without this, a second failure after a located one would keep the zero line and column just
  // stored.
  located_ = false;
  return false;
}

void JsonReader::locate_error() const {
  if (located_) return;
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < error_end_; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_.line = line;
  error_.column = error_end_ - line_start;
  located_ = true;
}

// A syntax fault at the byte ahead, which is consumed so the position names it.
bool JsonReader::fail_syntax(std::string message) {
  if (!at_end()) ++pos_;
  return fail_at(pos_, JsonError::Category::kSyntax, std::move(message));
}

// A malformed UTF-8 sequence at pos_; one cut short by the end of the text is an early end.
bool JsonReader::fail_bad_utf8() {
  const auto lead = static_cast<unsigned char>(text_[pos_]);
  const size_t len = utf8_lead_length(lead);
  // If the text ends in E2 82, the lead announces three bytes and two are left, so the category is
  // kEof. A stray 80 announces no length and is a syntax fault.
  if (len != 0 && pos_ + len > text_.size()) return fail_eof("a string");
  return fail_syntax("invalid unicode code point");
}

// Moves to the end first, so the position names the last byte of the text wherever the lexer had
// stopped.
bool JsonReader::fail_eof(std::string_view what) {
  pos_ = text_.size();
  return fail_at(pos_, JsonError::Category::kEof, fmt::format("EOF while parsing {}", what));
}

// Consumes nothing, unlike fail_syntax: the typed reads call it after lexing, when pos_ is already
// just past the offending token.
bool JsonReader::fail(std::string message) {
  return fail_at(pos_, JsonError::Category::kData, std::move(message));
}

const JsonError& JsonReader::error() const {
  KOVA_CHECK(has_error_, "JsonReader::error() called without a failed read");
  locate_error();
  return error_;
}

// Moves the error out and clears the flag, so a second call without a new failure trips the check,
// as does a callback that returned false with no error recorded.
JsonError JsonReader::take_error() {
  KOVA_CHECK(has_error_, "a JSON read returned false without recording an error");
  locate_error();
  has_error_ = false;
  return std::move(error_);
}

// ---- tokens ----

void JsonReader::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    ++pos_;
  }
}

// REQUIRES: the opening quote is ahead. The view points into text_ when there is no escape and
// into scratch_ otherwise, so a caller that reads on must copy it first.
bool JsonReader::lex_string(std::string_view& out) {
  const size_t start = ++pos_;  // past the opening quote
  // Fast path: no escapes, the view points into the text.
  while (pos_ < text_.size()) {
    // Unsigned, because where char is signed the bytes from 0x80 up would be negative and pass for
    // control characters below.
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      out = text_.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    if (c == '\\') break;
    if (c < 0x20) {
      return fail_syntax("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    const size_t len = utf8_sequence_length(text_, pos_);
    if (len == 0) return fail_bad_utf8();
    pos_ += len;
  }
  // The loop above also ends at a backslash, left unconsumed so that the loop below handles it as
  // its first byte.
  if (at_end()) return fail_eof("a string");
  // Slow path: unescape into the scratch buffer.
  scratch_.assign(text_.substr(start, pos_ - start));
  while (pos_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      out = scratch_;
      ++pos_;
      return true;
    }
    if (c == '\\') {
      ++pos_;
      if (!lex_escape()) return false;
      continue;
    }
    if (c < 0x20) {
      return fail_syntax("control character (\\u0000-\\u001F) found while parsing a string");
    }
    size_t len = 1;
    if (c >= 0x80) {
      len = utf8_sequence_length(text_, pos_);
      if (len == 0) return fail_bad_utf8();
    }
    scratch_.append(text_.substr(pos_, len));
    pos_ += len;
  }
  return fail_eof("a string");
}

// One escape after its backslash, appended to the scratch buffer.
bool JsonReader::lex_escape() {
  if (at_end()) return fail_eof("a string");
  const char e = text_[pos_];
  char simple = 0;
  switch (e) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      return fail_syntax("invalid escape");
  }
  ++pos_;
  if (simple != 0) {
    scratch_.push_back(simple);
    return true;
  }
  // Takes exactly four digits, shifting each into the low four bits: `00e9` runs through 0, 0, 0xE
  // and 0xE9.
  auto hex4 = [&](uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_eof("a string");
      const char h = text_[pos_];
      uint32_t d;
      if (h >= '0' && h <= '9') {
        d = static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        d = static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        d = static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return fail_syntax("invalid escape");
      }
      ++pos_;
      cp = cp << 4 | d;
    }
    return true;
  };
  uint32_t cp = 0;
  if (!hex4(cp)) return false;
  // A low half with no high half before it. The digits are already consumed, so this calls
  // fail_at; fail_syntax would take one more byte and shift the column.
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return fail_at(pos_, JsonError::Category::kSyntax, "lone trailing surrogate in hex escape");
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // substr stops at the end of the text, so a high half standing last compares unequal instead
    // of reading past it, and counts as a syntax fault, not as an early end.
    if (text_.substr(pos_, 2) != "\\u") {
      return fail_at(pos_, JsonError::Category::kSyntax, "lone leading surrogate in hex escape");
    }
    pos_ += 2;
    uint32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) {
      return fail_at(pos_, JsonError::Category::kSyntax, "lone leading surrogate in hex escape");
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(scratch_, cp);
  return true;
}

// REQUIRES: a byte is ahead. Checks the grammar and keeps the raw text, leaving conversion to the
// callers; messages can thus quote the number as written, and skip_value accepts one of any size.
bool JsonReader::lex_number(Number& out) {
  const size_t start = pos_;
  out.negative = false;
  out.fraction_or_exponent = false;
  if (text_[pos_] == '-') {
    out.negative = true;
    ++pos_;
  }
  auto digits = [&] {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  };
  if (at_end()) return fail_eof("a value");
  if (text_[pos_] == '0') {
    ++pos_;
    // JSON has no leading zeros: `01` fails at the 1, while `0`, `-0` and `0.5` go on.
    if (!at_end() && is_digit(text_[pos_])) return fail_syntax("invalid number");
  } else if (is_digit(text_[pos_])) {
    digits();
  } else {
    return fail_syntax("invalid number");
  }
  if (!at_end() && text_[pos_] == '.') {
    out.fraction_or_exponent = true;
    ++pos_;
    if (at_end()) return fail_eof("a value");
    if (!is_digit(text_[pos_])) return fail_syntax("invalid number");
    digits();
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    out.fraction_or_exponent = true;
    ++pos_;
    // The sign may be absent but a digit must follow: `1e` at the end of the text is an early end,
    // and `1ex` is an invalid number at the x.
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end()) return fail_eof("a value");
    if (!is_digit(text_[pos_])) return fail_syntax("invalid number");
    digits();
  }
  out.text = text_.substr(start, pos_ - start);
  return true;
}

// Compares byte by byte so that the fault names the first wrong one: `nulx` fails at the x. What
// follows the word is not looked at; in `truex` the x is left for after_value or finish to refuse.
bool JsonReader::lex_literal(std::string_view literal) {
  for (char c : literal) {
    if (at_end()) return fail_eof("a value");
    if (text_[pos_] != c) return fail_syntax("expected value");
    ++pos_;
  }
  return true;
}

// Consumes what it describes: a scalar whole, a container only by its opening bracket, which fixes
// the column of the type error. Each description has text, so an empty one can stand for failure.
std::string JsonReader::describe_ahead() {
  // REQUIRES: whitespace skipped, not at the end. Returns "" after recording a syntax error.
  switch (text_[pos_]) {
    case '{':
      ++pos_;
      return "map";
    case '[':
      ++pos_;
      return "sequence";
    case '"': {
      std::string_view s;
      if (!lex_string(s)) return {};
      return "string " + debug_str(s);
    }
    case 't':
      return lex_literal("true") ? "boolean `true`" : "";
    case 'f':
      return lex_literal("false") ? "boolean `false`" : "";
    case 'n':
      return lex_literal("null") ? "null" : "";
    default:
      break;
  }
  if (text_[pos_] == '-' || is_digit(text_[pos_])) {
    Number n;
    if (!lex_number(n)) return {};
    return fmt::format("{} `{}`", n.fraction_or_exponent ? "floating point" : "integer", n.text);
  }
  fail_syntax("expected value");
  return {};
}

// A malformed token wins over the type error: a boolean read on `tru,` reports "expected value" at
// the comma, because describe_ahead has already recorded that fault.
bool JsonReader::fail_invalid_type(std::string_view expected) {
  skip_ws();
  if (at_end()) return fail_eof("a value");
  std::string found = describe_ahead();
  if (found.empty()) return false;
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool JsonReader::finish() {
  skip_ws();
  if (at_end()) return true;
  return fail_syntax("trailing characters");
}

// ---- scalars ----

bool JsonReader::read_bool(bool& out) {
  skip_ws();
  if (!at_end() && text_[pos_] == 't' && text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    out = true;
    return true;
  }
  if (!at_end() && text_[pos_] == 'f' && text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    out = false;
    return true;
  }
  return fail_invalid_type("a boolean");
}

// An integer ahead, with its magnitude when that fits 64 bits; a number with a fraction or an
// exponent is a type error, anything else one of the expected kind.
bool JsonReader::lex_integer(std::string_view expected, Number& n, bool& fits,
                             uint64_t& magnitude) {
  skip_ws();
  if (at_end() || (text_[pos_] != '-' && !is_digit(text_[pos_]))) {
    return fail_invalid_type(expected);
  }
  if (!lex_number(n)) return false;
  // Judged by form and not by value, so `1.0` and `1e3` are refused although they are whole
  // numbers.
  if (n.fraction_or_exponent) {
    return fail(fmt::format("invalid type: floating point `{}`, expected {}", n.text, expected));
  }
  // Not fitting is reported to the caller and not failed here, because read_variant words that
  // case differently from the integer reads.
  fits = parse_magnitude(n.text.substr(n.negative ? 1 : 0), magnitude);
  return true;
}

bool JsonReader::read_unsigned(uint64_t max, std::string_view expected, uint64_t& out) {
  Number n;
  bool fits = false;
  uint64_t v = 0;
  if (!lex_integer(expected, n, fits, v)) return false;
  if (!fits) return fail("number out of range");
  // `-0` passes and gives 0, while `-5` fails, as does 4294967296 when max is that of u32.
  if ((n.negative && v != 0) || v > max) {
    return fail(fmt::format("invalid value: integer `{}`, expected {}", n.text, expected));
  }
  out = v;
  return true;
}

bool JsonReader::read_u64(uint64_t& out) {
  return read_unsigned(std::numeric_limits<uint64_t>::max(), "u64", out);
}

bool JsonReader::read_u32(uint32_t& out) {
  uint64_t v = 0;
  if (!read_unsigned(std::numeric_limits<uint32_t>::max(), "u32", v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool JsonReader::read_usize(size_t& out) {
  uint64_t v = 0;
  if (!read_unsigned(std::numeric_limits<size_t>::max(), "usize", v)) return false;
  out = static_cast<size_t>(v);
  return true;
}

bool JsonReader::read_i64(int64_t& out) {
  Number n;
  bool fits = false;
  uint64_t v = 0;
  if (!lex_integer("i64", n, fits, v)) return false;
  if (!fits) return fail("number out of range");
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus sign.
  const uint64_t limit = n.negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return fail(fmt::format("invalid value: integer `{}`, expected i64", n.text));
  // Negates in unsigned arithmetic, since 2^63 has no positive int64_t to negate. ~v + 1 gives the
  // two's complement pattern, so a magnitude of 5 becomes -5 and 2^63 the smallest value.
  out = n.negative ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
  return true;
}

bool JsonReader::read_f64(double& out) {
  skip_ws();
  if (at_end() || (text_[pos_] != '-' && !is_digit(text_[pos_]))) {
    return fail_invalid_type("f64");
  }
  Number n;
  if (!lex_number(n)) return false;
  double v = 0;
  auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  // from_chars reports overflow and underflow with the same code and leaves v unchanged, so the
  // magnitude decides: 1e400 fails, and -1e-400 becomes -0.0, keeping its sign.
  if (ec == std::errc::result_out_of_range) {
    // Underflow is read as zero; only a magnitude too large fails.
    if (decimal_magnitude(n.text) > 0) return fail("number out of range");
    v = n.negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != n.text.data() + n.text.size()) {
    return fail("invalid number");
  }
  out = v;
  return true;
}

bool JsonReader::read_string_view(std::string_view& out) {
  skip_ws();
  if (at_end() || text_[pos_] != '"') return fail_invalid_type("a string");
  return lex_string(out);
}

bool JsonReader::read_string(std::string& out) {
  std::string_view s;
  if (!read_string_view(s)) return false;
  out.assign(s);
  return true;
}

// Records no error when it returns false, and only leading whitespace is gone by then, so a caller
// can go on to read the same value as something else. A partial word such as `nul` is left for
// that read to report.
bool JsonReader::take_null() {
  skip_ws();
  if (text_.substr(pos_, 4) != "null") return false;
  pos_ += 4;
  return true;
}

// Judges by the first byte alone, so the kind does not promise a valid value: `nope` gives kNull
// and a bare `-` gives kNumber. The read that follows finds the fault.
JsonKind JsonReader::peek_kind() {
  skip_ws();
  if (at_end()) return JsonKind::kEnd;
  switch (text_[pos_]) {
    case 'n':
      return JsonKind::kNull;
    case 't':
    case 'f':
      return JsonKind::kBool;
    case '"':
      return JsonKind::kString;
    case '[':
      return JsonKind::kArray;
    case '{':
      return JsonKind::kObject;
    default:
      break;
  }
  return text_[pos_] == '-' || is_digit(text_[pos_]) ? JsonKind::kNumber : JsonKind::kOther;
}

// ---- containers ----

bool JsonReader::enter() {
  // Callers enter before they consume the bracket, so that fail_syntax steps over it and the error
  // names the bracket that went too deep.
  if (depth_ >= kMaxDepth) return fail_syntax("recursion limit exceeded");
  ++depth_;
  return true;
}

// After a value inside a container: a comma, then more must follow, or the closing bracket.
JsonReader::Step JsonReader::after_value(char close, std::string_view where) {
  skip_ws();
  if (at_end()) {
    fail_eof(where);
    return Step::kError;
  }
  const char c = text_[pos_];
  if (c == ',') {
    ++pos_;
    skip_ws();
    if (at_end()) {
      fail_eof(where);
      return Step::kError;
    }
    // Without this test, `[1,]` would go back to the element callback with the bracket ahead. On
    // kNext, pos_ is at the next value or key; on kClose, it is past the bracket.
    if (text_[pos_] == close) {
      fail_syntax("trailing comma");
      return Step::kError;
    }
    return Step::kNext;
  }
  if (c == close) {
    ++pos_;
    return Step::kClose;
  }
  fail_syntax(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
  return Step::kError;
}

bool JsonReader::object_body(
    kovadb::FunctionRef<bool(std::string_view key, size_t key_end)> on_member) {
  skip_ws();
  if (at_end()) return fail_eof("an object");
  // The empty object is settled before the loop, where a `}` in the place of a key is an error.
  if (text_[pos_] == '}') {
    ++pos_;
    return true;
  }
  while (true) {
    skip_ws();
    if (at_end()) return fail_eof("an object");
    if (text_[pos_] != '"') return fail_syntax("key must be a string");
    std::string_view key;
    if (!lex_string(key)) return false;
    // Kept before the whitespace and colon are passed, so that read_record can place a duplicate
    // at the closing quote of the key.
    const size_t key_end = pos_;
    skip_ws();
    if (at_end()) return fail_eof("an object");
    if (text_[pos_] != ':') return fail_syntax("expected `:`");
    ++pos_;
    // The callback must consume exactly one value, as after_value expects a comma or the closing
    // bracket next. The key view may be overwritten as soon as that value holds a string.
    if (!on_member(key, key_end)) return false;
    switch (after_value('}', "an object")) {
      case Step::kNext:
        break;
      case Step::kClose:
        return true;
      case Step::kError:
        return false;
    }
  }
}

bool JsonReader::array_body(kovadb::FunctionRef<bool(size_t index)> on_element) {
  skip_ws();
  if (at_end()) return fail_eof("a list");
  if (text_[pos_] == ']') {
    ++pos_;
    return true;
  }
  for (size_t index = 0;; ++index) {
    if (!on_element(index)) return false;
    switch (after_value(']', "a list")) {
      case Step::kNext:
        break;
      case Step::kClose:
        return true;
      case Step::kError:
        return false;
    }
  }
}

bool JsonReader::read_seq(std::string_view expected, kovadb::FunctionRef<bool()> element) {
  skip_ws();
  if (at_end() || text_[pos_] != '[') return fail_invalid_type(expected);
  if (!enter()) return false;
  // Lives until the body returns, so the level is given back on failure too. read_untagged depends
  // on this when it tries another alternative after a failed one.
  DepthGuard guard(depth_);
  ++pos_;
  return array_body([&](size_t) { return element(); });
}

bool JsonReader::read_map(std::string_view expected,
                          kovadb::FunctionRef<bool(std::string_view key)> value) {
  skip_ws();
  if (at_end() || text_[pos_] != '{') return fail_invalid_type(expected);
  if (!enter()) return false;
  DepthGuard guard(depth_);
  ++pos_;
  return object_body([&](std::string_view key, size_t) {
    // The key may live in the scratch buffer, which reading the value reuses.
    const std::string owned(key);
    return value(owned);
  });
}

bool JsonReader::read_record(const JsonRecord& record,
                             kovadb::FunctionRef<bool(size_t member)> member, uint64_t* seen_out) {
  const size_t n = record.members.size();
  // `seen` has one bit per member, and shifting a 64-bit value by 64 or more is undefined.
  KOVA_CHECK(n <= 64, "a JSON record has at most 64 members");
  skip_ws();
  if (at_end() || (text_[pos_] != '{' && text_[pos_] != '[')) {
    return fail_invalid_type(record.expected);
  }
  if (!enter()) return false;
  DepthGuard guard(depth_);
  uint64_t seen = 0;
  // Consumes the bracket in both forms, since object_body and array_body start after it.
  if (text_[pos_++] == '{') {
    const bool ok = object_body([&](std::string_view key, size_t key_end) {
      size_t index = 0;
      while (index < n && record.members[index].name != key) ++index;
      if (index == n) return skip_value();
      const uint64_t bit = uint64_t{1} << index;
      // Tested before the value is read, so a repeated key never overwrites what its first
      // occurrence stored.
      if (seen & bit) {
        return fail_at(key_end, JsonError::Category::kData,
                       fmt::format("duplicate field `{}`", record.members[index].name));
      }
      seen |= bit;
      return member(index);
    });
    if (!ok) return false;
    for (size_t i = 0; i < n; ++i) {
      if (record.members[i].required && !(seen & (uint64_t{1} << i))) {
        return fail(fmt::format("missing field `{}`", record.members[i].name));
      }
    }
  } else {
    const size_t m = std::min(n, record.array_members);
    size_t count = 0;
    const bool ok = array_body([&](size_t index) {
      count = index + 1;
      // Surplus elements are skipped and still counted, so the message gives the full length: with
      // m = 2, `[1,2,3]` fails as length 3 only once its closing bracket has been read.
      return index < m ? member(index) : skip_value();
    });
    if (!ok) return false;
    if (count != m) {
      return fail(fmt::format("invalid length {}, expected {} with {} elements", count,
                              record.expected, m));
    }
    // Sets the low m bits, 0b111 for m = 3. 64 is handled apart because the shift would be
    // undefined.
    seen = m == 64 ? ~uint64_t{0} : (uint64_t{1} << m) - 1;
  }
  if (seen_out != nullptr) *seen_out = seen;
  return true;
}

bool JsonReader::read_variant(std::span<const std::string_view> names, size_t& index) {
  skip_ws();
  if (!at_end() && text_[pos_] == '"') {
    std::string_view s;
    if (!lex_string(s)) return false;
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) {
        index = i;
        return true;
      }
    }
    return fail(unknown_variant_message(s, names));
  }
  Number n;
  bool fits = false;
  uint64_t v = 0;
  if (!lex_integer("variant identifier", n, fits, v)) return false;
  // With an empty list of names any integer is refused, and `-0` selects the first name. A number
  // too large for 64 bits gets this message as well, where the integer reads say "number out of
  // range".
  if (!fits || (n.negative && v != 0) || v >= names.size()) {
    return fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}",
                            n.text, names.size()));
  }
  index = static_cast<size_t>(v);
  return true;
}

bool JsonReader::read_untagged(std::string_view enum_name,
                               std::initializer_list<kovadb::FunctionRef<bool()>> alternatives) {
  skip_ws();
  const Mark start = mark();
  // Skipping first finds where the value ends and returns a syntax fault as it is, so the
  // alternatives run only on well-formed JSON.
  if (!skip_value()) return false;
  const Mark end = mark();
  for (const kovadb::FunctionRef<bool()>& alternative : alternatives) {
    seek(start);
    const bool ok = alternative();
    has_error_ = false;
    // An alternative that stops early is refused even when it returned true; otherwise the
    // enclosing container would go on from the middle of the value.
    if (ok && pos_ == end.offset) return true;
  }
  seek(end);
  return fail(fmt::format("data did not match any variant of untagged enum {}", enum_name));
}

// Recurses through the container bodies, so skipped values meet the same depth limit and string
// checks as values that are read. Numbers are checked for grammar only, so 1e999 passes, and
// repeated keys are not looked for.
bool JsonReader::skip_value() {
  skip_ws();
  if (at_end()) return fail_eof("a value");
  switch (text_[pos_]) {
    case '"': {
      std::string_view ignored;
      return lex_string(ignored);
    }
    case '{': {
      if (!enter()) return false;
      DepthGuard guard(depth_);
      ++pos_;
      return object_body([&](std::string_view, size_t) { return skip_value(); });
    }
    case '[': {
      if (!enter()) return false;
      DepthGuard guard(depth_);
      ++pos_;
      return array_body([&](size_t) { return skip_value(); });
    }
    case 't':
      return lex_literal("true");
    case 'f':
      return lex_literal("false");
    case 'n':
      return lex_literal("null");
    default:
      break;
  }
  if (text_[pos_] == '-' || is_digit(text_[pos_])) {
    Number ignored;
    return lex_number(ignored);
  }
  return fail_syntax("expected value");
}

bool JsonReader::read_at(Mark at, kovadb::FunctionRef<bool()> read) {
  const Mark here = mark();
  seek(at);
  // On failure the position is not restored, and the recorded error points into the revisited
  // value. On success the caller goes on from where it stood before the jump.
  if (!read()) return false;
  seek(here);
  return true;
}

}  // namespace brennox::common
