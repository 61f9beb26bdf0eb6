/*
 * Scans the text for bracket depth before parsing it, so text over the limit is refused before a
 * JSON value is built from it.
 */
#include "src/kova/stored_json.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kovadb::kova {

size_t json_text_depth(std::string_view text) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The byte after a backslash is consumed unseen, so `\"` keeps the string open.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer at depth 0 is skipped, since the unsigned count would wrap.
      --depth;
    }
  }
  return deepest;
}

std::optional<nlohmann::json> parse_stored_json(std::string_view text) {
  if (json_text_depth(text) > kMaxMetadataDepth) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text comes back as a discarded value.
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace kovadb::kova
