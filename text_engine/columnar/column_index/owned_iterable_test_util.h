// An Iterable that owns its values, for the column index tests; it can count its passes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "text_engine/columnar/column_values/column_values.h"

namespace brennox::columnar {

class OwnedIterable final : public Iterable<uint32_t> {
 public:
  explicit OwnedIterable(std::vector<uint32_t> v, int* passes = nullptr)
      : values_(std::move(v)), passes_(passes) {}
  std::unique_ptr<ValueIterator<uint32_t>> boxed_iter() const override {
    if (passes_) ++*passes_;
    return SpanIterable<uint32_t>(values_).boxed_iter();
  }

 private:
  std::vector<uint32_t> values_;
  int* passes_;
};

}  // namespace brennox::columnar
