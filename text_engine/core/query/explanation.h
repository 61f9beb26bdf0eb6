// Explanation: a tree of numbers with descriptions telling how a score came about. A node owns
// its children; copying copies the whole tree.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brennox::query {

class Explanation {
 public:
  Explanation(std::string description, float value)
      : value_(value), description_(std::move(description)) {}

  float value() const { return value_; }
  const std::string& description() const { return description_; }
  // Absent until the first child is added.
  const std::optional<std::vector<Explanation>>& details() const { return details_; }
  const std::optional<std::vector<std::string>>& context() const { return context_; }

  void add_detail(Explanation child);
  void add_const(std::string description, float value);
  void add_context(std::string text);

 private:
  float value_;
  std::string description_;
  std::optional<std::vector<Explanation>> details_;
  std::optional<std::vector<std::string>> context_;
};

}  // namespace brennox::query
