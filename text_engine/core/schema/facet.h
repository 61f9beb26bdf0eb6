// Facet: a hierarchical path value (/category/books/fiction) for category-like fields. It is
// kept in its encoded form, the segments joined by the byte 0x00, so that a facet and all its
// ancestors share byte prefixes in the term dictionary.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <utility>

#include "src/common/result.h"

namespace brennox::schema {

// The text given to Facet::from_text was not a facet's text form.
class FacetParseError {
 public:
  explicit FacetParseError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  // "Failed to parse the facet string: '<text>'"
  std::string display() const;
  std::string debug_string() const;

 private:
  std::string text_;
};

class Facet {
 public:
  static constexpr char kSeparator = '\0';

  // The root facet, "/".
  Facet() = default;
  static Facet root() { return Facet(); }

  // Parses the text form: a leading slash, then segments separated by slashes, where a
  // backslash makes the next character part of the segment whatever it is (a backslash at the
  // very end is dropped). Fails for the empty text and a text that does not start with "/".
  static kovadb::Result<Facet, FacetParseError> from_text(std::string_view text);
  // REQUIRES: encoded is an encoded form (segments joined by 0x00).
  static Facet from_encoded_string(std::string encoded) { return Facet(std::move(encoded)); }

  const std::string& encoded_str() const { return encoded_; }
  bool is_root() const { return encoded_.empty(); }

  // The text form: each segment after a slash, with a slash inside a segment written as \/
  // and a backslash as \\, so that parsing the text gives this facet back.
  std::string to_string() const;
  // "Facet(/a/b)".
  std::string debug_string() const;

  auto operator<=>(const Facet&) const = default;

 private:
  explicit Facet(std::string encoded) : encoded_(std::move(encoded)) {}
  std::string encoded_;
};

}  // namespace brennox::schema
