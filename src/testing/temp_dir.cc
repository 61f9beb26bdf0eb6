/*
 * Makes a uniquely named directory that lives as long as its object, and draws reproducible float
 * vectors from a seeded generator.
 */
#include "src/testing/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace kovadb::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kova-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in tmpl itself, so path_ can only be set afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With ec, a failed removal is not thrown out of the destructor, which would terminate the
  // program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::vector<float>> random_vectors(size_t n, size_t d, uint64_t seed, float lo,
                                               float hi) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<std::vector<float>> out(n, std::vector<float>(d));
  for (auto& v : out)
    for (auto& x : v) x = dist(rng);
  return out;
}

}  // namespace kovadb::testing
