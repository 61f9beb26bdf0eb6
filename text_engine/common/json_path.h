// Paths inside a JSON field, in the internal form the index keys them by.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brennox::common {

// Builds the internal form of a path inside a JSON field: segments joined by 0x01.
class JsonPathWriter {
 public:
  static constexpr char kSegmentSeparator = '\x01';

  JsonPathWriter() = default;
  explicit JsonPathWriter(bool expand_dots) : expand_dots_(expand_dots) {}

  void set_expand_dots(bool expand_dots) { expand_dots_ = expand_dots; }
  void push(std::string_view segment);
  // Removes the last pushed segment; nothing when none was pushed.
  void pop();
  void clear();
  const std::string& as_str() const { return path_; }

 private:
  std::string path_;
  std::vector<size_t> indices_;
  bool expand_dots_ = false;
};

}  // namespace brennox::common
