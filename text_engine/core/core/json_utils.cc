#include "text_engine/core/core/json_utils.h"

namespace brennox::core::json_utils {

std::vector<std::string> split_json_path(std::string_view path) {
  std::vector<std::string> segments;
  std::string current;
  bool escaped = false;
  for (char c : path) {
    if (escaped) {
      current += c;
      escaped = false;
    } else if (c == '.') {
      segments.push_back(std::move(current));
      current.clear();
    } else if (c == '\\') {
      escaped = true;
    } else {
      current += c;
    }
  }
  segments.push_back(std::move(current));
  return segments;
}

}  // namespace brennox::core::json_utils
