// Test helpers: a temporary directory removed at destruction, random vectors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <vector>

namespace kovadb::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// n vectors of dimension d with components uniform in [lo, hi), deterministic per seed.
std::vector<std::vector<float>> random_vectors(size_t n, size_t d, uint64_t seed, float lo = -1.0f,
                                               float hi = 1.0f);

}  // namespace kovadb::testing
