/*
 * Derives the default graph parameters from m and checks a parameter set, stopping at the first
 * broken rule.
 */
#include "src/vector/hnsw/types.h"

#include <cmath>

namespace kovadb::hnsw {

float level_factor(uint64_t m) {
  float ln_m = static_cast<float>(std::log(static_cast<double>(m)));
  return 1.0f / ln_m;
}

HNSWParams HNSWParams::with_defaults(uint64_t m, uint64_t ef_construction) {
  HNSWParams p;
  p.m = m;
  p.ef_construction = ef_construction;
  p.ml = level_factor(m);
  p.seed = 42;
  p.max_level = 8;
  return p;
}

Result<void, std::string> HNSWParams::validate() const {
  // Tested first so that m = 0 is reported as such: with_defaults(0) gives ml = 1 / -infinity =
  // -0, which the ml rule would refuse too.
  if (m == 0) return unexpected(std::string("M must be greater than 0"));
  if (ef_construction < m) return unexpected(std::string("ef_construction must be >= M"));
  if (ml <= 0.0f) return unexpected(std::string("ml must be greater than 0"));
  if (max_level == 0) return unexpected(std::string("max_level must be greater than 0"));
  return {};
}

}  // namespace kovadb::hnsw
