// Small helpers shared by the query benchmarks: results that must succeed, the synthetic
// vocabulary's words, and field norms held in memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "text_engine/core/postings/serializer.h"

namespace brennox::bench {

// The value of a result that must succeed here; a failure ends the benchmark.
template <typename R>
auto must(R&& r, const char* what) {
  if (!r.has_value()) {
    std::fprintf(stderr, "benchmark setup: %s failed\n", what);
    std::abort();
  }
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return std::move(r).value();
  }
}

// The word of vocabulary rank `rank`.
inline std::string word(uint32_t rank) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "w%06u", rank);
  return buf;
}

// Field-norm ids of one segment, by document.
struct NormIds final : postings::FieldNormSource {
  std::vector<uint8_t> ids;
  uint8_t fieldnorm_id(uint32_t doc) const override { return ids[doc]; }
  uint32_t num_docs() const override { return static_cast<uint32_t>(ids.size()); }
};

}  // namespace brennox::bench
