// Debug forms that the engine's error texts embed: quoted strings and paths, optional values,
// tuple and struct forms of enumeration values, and the fixed form of an I/O error.
//
// The forms:
//   string / path   "a\"b"   between double quotes; a double quote or backslash is preceded by
//                            a backslash; \t \r \n \0 for those characters, \u{1b} (lowercase
//                            hex) for every other control character (U+0000..U+001F, U+007F,
//                            U+0080..U+009F); a byte that is not part of valid UTF-8 as \xFF.
//   optional        None, or Some(<debug form of the value>)
//   tuple           Name, or Name(<field>, <field>)
//   struct          Name, or Name { first: <field>, second: <field> }
//   I/O error       IoError { kind: NotFound, code: 2, message: "No such file or directory" }
//                   where kind is the name of the IoErrorKind without its k, code the errno
//                   (left out when the error has none) and message the message's string form.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "text_engine/common/io.h"

namespace brennox::common {

std::string debug_str(std::string_view text);
std::string debug_path(const std::filesystem::path& path);

// None, or Some(show(*value)).
template <typename T, typename Show>
std::string debug_option(const std::optional<T>& value, Show&& show) {
  if (!value.has_value()) return "None";
  return "Some(" + std::string(show(*value)) + ")";
}
inline std::string debug_option(const std::optional<std::string>& value) {
  return debug_option(value, [](const std::string& s) { return debug_str(s); });
}

// "NotFound", "InvalidData", ...
std::string_view io_error_kind_name(IoErrorKind kind);
std::string debug_io_error(const IoError& error);

// Builds Name(a, b); fields are given as finished debug texts.
class DebugTuple {
 public:
  explicit DebugTuple(std::string_view name) : out_(name) {}
  DebugTuple& field(std::string_view debug_text);
  std::string finish() const { return has_fields_ ? out_ + ")" : out_; }

 private:
  std::string out_;
  bool has_fields_ = false;
};

// Builds Name { a: x, b: y }; fields are given as finished debug texts.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  DebugStruct& field(std::string_view name, std::string_view debug_text);
  std::string finish() const { return has_fields_ ? out_ + " }" : out_; }

 private:
  std::string out_;
  bool has_fields_ = false;
};

// A visitor made of lambdas, for printing the alternatives of a std::variant.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace brennox::common
