#include "text_engine/tokenizer_api/token.h"

#include <array>
#include <cctype>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/common/check.h"

namespace brennox::tokenizer_api {

void Token::reset() {
  offset_from = 0;
  offset_to = 0;
  position = std::numeric_limits<uint64_t>::max();
  text.clear();
  position_length = 1;
}

bool TokenListStream::advance() {
  if (!started_) {
    started_ = true;
    current_ = 0;
  } else if (current_ < tokens_.size()) {
    ++current_;
  }
  return current_ < tokens_.size();
}

const Token& TokenListStream::token() const {
  KOVA_CHECK(started_, "TokenStream not initialized. You should call advance() at least once.");
  KOVA_CHECK(current_ < tokens_.size(), "TokenStream is exhausted");
  return tokens_[current_];
}

Token& TokenListStream::token_mut() {
  KOVA_CHECK(started_, "TokenStream not initialized. You should call advance() at least once.");
  KOVA_CHECK(current_ < tokens_.size(), "TokenStream is exhausted");
  return tokens_[current_];
}

std::string tokens_to_json(const std::vector<Token>& tokens) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const Token& t : tokens) {
    nlohmann::ordered_json o;
    o["offset_from"] = t.offset_from;
    o["offset_to"] = t.offset_to;
    o["position"] = t.position;
    o["text"] = t.text;
    o["position_length"] = t.position_length;
    arr.push_back(std::move(o));
  }
  return arr.dump();
}

namespace {

constexpr std::array<std::string_view, 5> kFieldNames = {"offset_from", "offset_to", "position",
                                                         "text", "position_length"};

struct ParseError {
  std::string message;
};

// A small pull reader for exactly this shape. Unknown values are skipped whole.
class TokenJsonReader {
 public:
  explicit TokenJsonReader(std::string_view s) : s_(s) {}

  kovadb::Result<std::vector<Token>, std::string> read() {
    std::vector<Token> out;
    skip_ws();
    if (peek() != '[') return fail(invalid_type_here("a sequence"));
    ++pos_;
    skip_ws();
    if (peek() == ']') {
      ++pos_;
    } else {
      while (true) {
        skip_ws();
        Token t;
        if (!read_token(t)) return kovadb::unexpected(error_);
        out.push_back(std::move(t));
        skip_ws();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == ']') {
          ++pos_;
          break;
        }
        return fail(at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
      }
    }
    skip_ws();
    if (!at_end()) return fail("trailing characters");
    return out;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  void skip_ws() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
      ++pos_;
  }

  std::string located(std::string_view message) const {
    size_t line = 1, column = 0;
    size_t end = std::min(pos_, s_.size());
    for (size_t i = 0; i < end; ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    if (pos_ < s_.size()) ++column;
    return fmt::format("{} at line {} column {}", message, line, column);
  }
  kovadb::Unexpected<std::string> fail(std::string_view message) {
    return kovadb::unexpected(located(message));
  }
  bool set_error(std::string_view message) {
    error_ = located(message);
    return false;
  }

  // A description of the value that starts here, for "invalid type" errors.
  std::string describe_here() {
    char c = peek();
    if (c == '{') return "map";
    if (c == '[') return "sequence";
    if (c == '"') {
      size_t save = pos_;
      std::string str;
      bool ok = read_string(str);
      pos_ = save;
      return ok ? fmt::format("string \"{}\"", str) : "string";
    }
    if (c == 't') return "boolean `true`";
    if (c == 'f') return "boolean `false`";
    if (c == 'n') return "null";
    size_t e = pos_;
    while (e < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[e])) || s_[e] == '-' ||
                             s_[e] == '+' || s_[e] == '.' || s_[e] == 'e' || s_[e] == 'E'))
      ++e;
    std::string_view num = s_.substr(pos_, e - pos_);
    if (num.empty()) return "value";
    bool is_float = num.find_first_of(".eE") != std::string_view::npos;
    return fmt::format("{} `{}`", is_float ? "floating point" : "integer", num);
  }
  std::string invalid_type_here(std::string_view expected) {
    if (at_end()) return "EOF while parsing a value";
    return fmt::format("invalid type: {}, expected {}", describe_here(), expected);
  }

  bool read_string(std::string& out) {
    if (peek() != '"') return set_error(invalid_type_here("a string"));
    ++pos_;
    while (true) {
      if (at_end()) return set_error("EOF while parsing a string");
      char c = s_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) {
        return set_error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_end()) return set_error("EOF while parsing a string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo = 0;
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              pos_ += 2;
              if (!read_hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return set_error("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              return set_error("lone leading surrogate in hex escape");
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return set_error("lone trailing surrogate in hex escape");
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return set_error("invalid escape");
      }
    }
  }
  bool read_hex4(uint32_t& cp) {
    if (pos_ + 4 > s_.size()) return set_error("EOF while parsing a string");
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char h = s_[pos_++];
      cp <<= 4;
      if (h >= '0' && h <= '9') cp |= h - '0';
      else if (h >= 'a' && h <= 'f') cp |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') cp |= h - 'A' + 10;
      else return set_error("invalid escape");
    }
    return true;
  }
  static void append_utf8(std::string& out, uint32_t cp) {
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

  bool read_u64(uint64_t& v) {
    char c = peek();
    if (c == '-') {
      size_t save = pos_;
      std::string d = describe_here();
      pos_ = save;
      if (d.rfind("integer", 0) == 0) {
        return set_error(fmt::format("invalid value: {}, expected u64", d));
      }
      return set_error(fmt::format("invalid type: {}, expected u64", d));
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) return set_error(invalid_type_here("u64"));
    size_t start = pos_;
    size_t e = pos_;
    while (e < s_.size() && std::isdigit(static_cast<unsigned char>(s_[e]))) ++e;
    if (e < s_.size() && (s_[e] == '.' || s_[e] == 'e' || s_[e] == 'E')) {
      return set_error(invalid_type_here("u64"));
    }
    v = 0;
    for (size_t i = start; i < e; ++i) {
      uint64_t d = static_cast<uint64_t>(s_[i] - '0');
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        return set_error("number out of range");
      }
      v = v * 10 + d;
    }
    if (e - start > 1 && s_[start] == '0') return set_error("invalid number");
    pos_ = e;
    return true;
  }

  bool skip_value(int depth = 0) {
    if (depth > 128) return set_error("recursion limit exceeded");
    skip_ws();
    char c = peek();
    if (at_end()) return set_error("EOF while parsing a value");
    if (c == '"') {
      std::string ignored;
      return read_string(ignored);
    }
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++pos_;
      skip_ws();
      if (peek() == close) {
        ++pos_;
        return true;
      }
      while (true) {
        skip_ws();
        if (c == '{') {
          std::string key;
          if (!read_string(key)) return false;
          skip_ws();
          if (peek() != ':') return set_error("expected `:`");
          ++pos_;
        }
        if (!skip_value(depth + 1)) return false;
        skip_ws();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == close) {
          ++pos_;
          return true;
        }
        return set_error(at_end() ? "EOF while parsing a value" : "expected `,` or closing bracket");
      }
    }
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s_.substr(pos_, lit.size()) == lit) {
        pos_ += lit.size();
        return true;
      }
    }
    size_t e = pos_;
    if (e < s_.size() && s_[e] == '-') ++e;
    size_t digits = e;
    while (e < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[e])) || s_[e] == '.' ||
                             s_[e] == 'e' || s_[e] == 'E' || s_[e] == '+' || s_[e] == '-'))
      ++e;
    if (e == digits) return set_error("expected value");
    pos_ = e;
    return true;
  }

  bool read_field(size_t index, Token& t) {
    switch (index) {
      case 0: return read_u64(t.offset_from);
      case 1: return read_u64(t.offset_to);
      case 2: return read_u64(t.position);
      case 3: t.text.clear(); return read_string(t.text);
      default: return read_u64(t.position_length);
    }
  }

  bool read_token(Token& t) {
    char c = peek();
    if (c == '{') {
      ++pos_;
      std::array<bool, 5> seen{};
      skip_ws();
      if (peek() == '}') {
        ++pos_;
      } else {
        while (true) {
          skip_ws();
          std::string key;
          if (!read_string(key)) return false;
          skip_ws();
          if (peek() != ':') return set_error(at_end() ? "EOF while parsing an object" : "expected `:`");
          ++pos_;
          skip_ws();
          size_t index = kFieldNames.size();
          for (size_t i = 0; i < kFieldNames.size(); ++i) {
            if (key == kFieldNames[i]) index = i;
          }
          if (index < kFieldNames.size()) {
            if (seen[index]) return set_error(fmt::format("duplicate field `{}`", kFieldNames[index]));
            seen[index] = true;
            if (!read_field(index, t)) return false;
          } else if (!skip_value()) {
            return false;
          }
          skip_ws();
          if (peek() == ',') {
            ++pos_;
            continue;
          }
          if (peek() == '}') {
            ++pos_;
            break;
          }
          return set_error(at_end() ? "EOF while parsing an object" : "expected `,` or `}`");
        }
      }
      for (size_t i = 0; i < kFieldNames.size(); ++i) {
        if (!seen[i]) return set_error(fmt::format("missing field `{}`", kFieldNames[i]));
      }
      return true;
    }
    if (c == '[') {
      ++pos_;
      size_t count = 0;
      while (true) {
        skip_ws();
        if (peek() == ']') {
          ++pos_;
          break;
        }
        if (count > 0) {
          if (peek() != ',') return set_error(at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
          ++pos_;
          skip_ws();
        }
        if (count == 5) return set_error("trailing characters");
        if (!read_field(count, t)) return false;
        ++count;
      }
      if (count < 5) {
        return set_error(
            fmt::format("invalid length {}, expected struct Token with 5 elements", count));
      }
      return true;
    }
    return set_error(invalid_type_here("struct Token"));
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

kovadb::Result<std::vector<Token>, std::string> tokens_from_json(std::string_view json) {
  TokenJsonReader reader(json);
  return reader.read();
}

}  // namespace brennox::tokenizer_api
