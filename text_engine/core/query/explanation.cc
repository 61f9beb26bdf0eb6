/*
 * Adds children and context lines to a node, creating each list at its first entry so that an
 * unused one stays absent, not empty.
 */
#include "text_engine/core/query/explanation.h"

namespace brennox::query {

void Explanation::add_detail(Explanation child) {
  if (!details_) details_.emplace();
  details_->push_back(std::move(child));
}

void Explanation::add_const(std::string description, float value) {
  add_detail(Explanation(std::move(description), value));
}

void Explanation::add_context(std::string text) {
  if (!context_) context_.emplace();
  context_->push_back(std::move(text));
}

}  // namespace brennox::query
