/*
 * Keeps the path in one string and, for each pushed segment, the length before it, so pop() cuts a
 * segment and its separator together: with "a" and "b" pushed, it returns to length 1.
 */
#include "text_engine/common/json_path.h"

namespace brennox::common {

void JsonPathWriter::push(std::string_view segment) {
  size_t start = path_.size();
  indices_.push_back(start);
  if (indices_.size() >= 2) path_.push_back(kSegmentSeparator);
  size_t appended_from = path_.size();
  path_.append(segment);
  if (expand_dots_) {
    for (size_t i = appended_from; i < path_.size(); ++i) {
      if (path_[i] == '.') path_[i] = kSegmentSeparator;
    }
  }
}

void JsonPathWriter::pop() {
  if (indices_.empty()) return;
  path_.resize(indices_.back());
  indices_.pop_back();
}

void JsonPathWriter::clear() {
  path_.clear();
  indices_.clear();
}

}  // namespace brennox::common
