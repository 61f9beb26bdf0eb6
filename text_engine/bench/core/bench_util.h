// Small helpers shared by the core's benchmarks: the kilobyte-record corpus (and the one the
// indexing benchmarks share), results that must succeed, the synthetic vocabulary's words, and
// field norms held in memory.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "text_engine/core/postings/serializer.h"

namespace brennox::bench {

// Records of about 1 KB of text each ("rec-{n}" ids), drawn from a skewed vocabulary of 30,000
// lowercase words; the same seed gives the same records in every benchmark.
struct KilobyteCorpus {
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  size_t bytes = 0;   // ids and texts
  size_t tokens = 0;  // words in all texts
};

inline KilobyteCorpus make_kilobyte_corpus(size_t docs) {
  std::mt19937_64 rng(5);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 30'000; ++i) {
    std::string w;
    const int len = 2 + static_cast<int>(rng() % 9);
    for (int k = 0; k < len; ++k) w.push_back(static_cast<char>('a' + rng() % 26));
    vocabulary.push_back(std::move(w));
  }
  std::uniform_real_distribution<double> u(0.0, 1.0);
  KilobyteCorpus out;
  for (size_t d = 0; d < docs; ++d) {
    std::string text;
    const size_t target = 800 + rng() % 450;
    while (text.size() < target) {
      // Zipf-like: rank ~ n^(u^2)
      const double x = u(rng);
      const size_t rank = static_cast<size_t>(std::pow(30'000.0, x * x)) - 1;
      if (!text.empty()) text.push_back(' ');
      text += vocabulary[rank];
      ++out.tokens;
    }
    out.ids.push_back("rec-" + std::to_string(d));
    out.bytes += text.size() + out.ids.back().size();
    out.texts.push_back(std::move(text));
  }
  return out;
}

// The records the indexing benchmarks write (index writer, segment writer, FTS5), made once per
// process however many of them run.
inline constexpr size_t kIndexingDocs = 100'000;
inline const KilobyteCorpus& indexing_corpus() {
  static const KilobyteCorpus c = make_kilobyte_corpus(kIndexingDocs);
  return c;
}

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
