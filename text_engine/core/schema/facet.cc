/*
 * Converts a facet's slash-separated text to its encoded form and back, with from_text removing
 * the backslash escapes that to_string puts in.
 */
#include "text_engine/core/schema/facet.h"

#include "text_engine/common/debug.h"

namespace brennox::schema {

std::string FacetParseError::display() const {
  return "Failed to parse the facet string: '" + text_ + "'";
}

std::string FacetParseError::debug_string() const {
  return common::DebugTuple("FacetParseError").field(common::debug_str(text_)).finish();
}

kovadb::Result<Facet, FacetParseError> Facet::from_text(std::string_view text) {
  if (text.empty() || text.front() != '/') {
    return kovadb::unexpected(FacetParseError(std::string(text)));
  }
  std::string encoded;
  encoded.reserve(text.size());
  bool escaped = false;
  for (char c : text.substr(1)) {
    // Tested before the slash, so an escaped slash stays inside its segment: /a\/b gives the one
    // segment a/b.
    if (escaped) {
      encoded += c;
      escaped = false;
    } else if (c == '/') {
      encoded += kSeparator;
    } else if (c == '\\') {
      escaped = true;
    } else {
      encoded += c;
    }
  }
  return Facet(std::move(encoded));
}

std::string Facet::to_string() const {
  std::string out;
  out.reserve(encoded_.size() + 1);
  out += '/';
  for (char c : encoded_) {
    if (c == kSeparator) {
      // Only separators become bare slashes; the root has none and prints as the leading slash
      // alone.
      out += '/';
    } else if (c == '/' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Facet::debug_string() const { return "Facet(" + to_string() + ")"; }

}  // namespace brennox::schema
