// TextIndex beside SQLite FTS5 over the same texts and queries, in the same run.
//
// Search: KOVA_TEXT_BENCH_DOCS documents (default "100000,1000000") of 80 to 120 words drawn
// from a Zipf vocabulary of 200,000 words (exponent 1), added and committed through TextIndex
// (on disk in a temporary directory, writer budget KOVA_TEXT_BENCH_BUFFER_MB, default 50) and
// inserted into an in-memory FTS5 table in one transaction. After the commit the index is left
// to merge its segments in the background, as a loaded store would, until the merge policy has
// nothing left to merge (KOVA_TEXT_BENCH_SETTLE=0 searches right after the commit instead); the
// counter "segments" gives the segment count the searches ran over. Queries: 1 to 4 distinct words
// among the 10,000 most frequent, 64 per word count, run round robin; TextIndex::search(words, 10)
// against `SELECT id FROM t WHERE t MATCH 'w1 OR w2' ORDER BY rank LIMIT 10` (plain words in a text
// query are optional, so the FTS5 peer is their disjunction). Counters give the hits per query.
//
// Writes: 100,000 documents of about 1 KB (120 to 136 words) added and committed to a TextIndex
// on disk at the default 50 MB budget, against FTS5 inserts into a table on disk in one
// transaction; documents per second.
//
// Open: KOVA_TEXT_OPEN_DOCS documents (default 421000) of 20 to 60 words, added and committed
// through TextIndex on disk (left to merge as above) and inserted into an FTS5 table in a file.
// Each iteration opens the index as a reopened store does (budget 50 MB, its reader and writer)
// and runs one one-word query (a word of rank 1000, in about 1 % of the documents); the time
// is the open's, the counter "first_search_ms" the query's. The FTS5 peer opens its file, prepares
// the query and runs it, all timed. The counter "index_mib" gives the size of the index's files.
//
// Run with repetitions for min and median, e.g.
//   build/release/bench/kova_text_search_bench --benchmark_repetitions=5
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "src/testing/temp_dir.h"
#include "src/text/text_index.h"
#include "text_engine/core/index/index_meta.h"
#include "text_engine/core/indexer/merge_policy.h"

namespace {

using kovadb::text::TextIndex;

constexpr uint32_t kVocabulary = 200000;
constexpr size_t kQueriesPerSet = 64;
constexpr uint64_t kTopK = 10;
constexpr uint64_t kWriteDocs = 100000;

template <typename R>
auto must(R&& r, const char* what) {
  if (!r.has_value()) {
    std::fprintf(stderr, "benchmark setup: %s failed: %s\n", what, r.error().message().c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return std::move(r).value();
  }
}

void sql(sqlite3* db, const char* statement) {
  char* err = nullptr;
  if (sqlite3_exec(db, statement, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", statement, err ? err : "?");
    std::abort();
  }
}

std::string word(uint32_t rank) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "w%06u", rank);
  return buf;
}

// Texts of a seeded Zipf corpus, generated one by one so that neither side keeps them all.
class Corpus {
 public:
  Corpus(uint64_t seed, uint32_t min_words, uint32_t max_words)
      : rng_(seed), min_words_(min_words), span_(max_words - min_words + 1) {
    cdf_.resize(kVocabulary);
    double sum = 0;
    for (uint32_t r = 0; r < kVocabulary; ++r) cdf_[r] = sum += 1.0 / (r + 1.0);
    uniform_ = std::uniform_real_distribution<double>(0, sum);
  }
  const std::string& next() {
    text_.clear();
    const uint32_t len = min_words_ + static_cast<uint32_t>(rng_() % span_);
    for (uint32_t i = 0; i < len; ++i) {
      const auto rank = static_cast<uint32_t>(
          std::lower_bound(cdf_.begin(), cdf_.end(), uniform_(rng_)) - cdf_.begin());
      if (!text_.empty()) text_ += ' ';
      text_ += word(std::min(rank, kVocabulary - 1));
    }
    return text_;
  }

 private:
  std::mt19937_64 rng_;
  uint32_t min_words_;
  uint32_t span_;
  std::vector<double> cdf_;
  std::uniform_real_distribution<double> uniform_;
  std::string text_;
};

// The segments of the last commit record in meta.json under `dir`.
std::vector<brennox::index::SegmentMeta> committed_segments(const std::filesystem::path& dir) {
  const brennox::index::AtomicRead read = [&dir](const std::filesystem::path& name)
      -> kovadb::Result<std::vector<uint8_t>, brennox::error::OpenReadError> {
    std::FILE* file = std::fopen((dir / name).c_str(), "rb");
    if (file == nullptr) std::abort();
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) {
      bytes.insert(bytes.end(), buf, buf + n);
    }
    std::fclose(file);
    return bytes;
  };
  auto metas = brennox::index::load_metas(read, brennox::index::SegmentMetaTracker());
  if (!metas.has_value()) std::abort();
  return std::move(metas).value().segments;
}

// Waits until the default merge policy proposes no merge over the committed segments (merges
// in flight publish a new meta.json when they end), then for the reader's reload of it.
// Returns the segment count.
size_t wait_for_merges(const std::filesystem::path& dir) {
  const auto start = std::chrono::steady_clock::now();
  const brennox::indexer::LogMergePolicy policy;
  std::vector<brennox::index::SegmentMeta> segments = committed_segments(dir);
  const size_t before = segments.size();
  while (!policy.compute_merge_candidates(segments).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    segments = committed_segments(dir);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::fprintf(stderr, "merges: %zu segments after the commit, %zu after %.1f s\n", before,
               segments.size(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return segments.size();
}

struct SearchFixture {
  uint64_t docs = 0;
  std::unique_ptr<kovadb::testing::TempDir> dir;
  std::unique_ptr<TextIndex> index;
  size_t segments = 0;
  sqlite3* db = nullptr;
  // Per word count: the text query and the FTS5 match expression.
  std::vector<std::string> queries[5];
  std::vector<std::string> matches[5];

  ~SearchFixture() {
    if (db) sqlite3_close(db);
  }
};

// One fixture at a time: asking for another size drops the previous one. main() drops the
// last before it returns, so that no merge of its index still runs while the process exits.
std::unique_ptr<SearchFixture> current_fixture;

SearchFixture& search_fixture(uint64_t docs) {
  if (current_fixture && current_fixture->docs == docs) return *current_fixture;
  current_fixture.reset();
  auto f = std::make_unique<SearchFixture>();
  f->docs = docs;
  const char* buffer_mb = std::getenv("KOVA_TEXT_BENCH_BUFFER_MB");
  f->dir = std::make_unique<kovadb::testing::TempDir>();
  const std::filesystem::path index_dir = f->dir->path() / "text_index";
  f->index = std::make_unique<TextIndex>(must(
      TextIndex::open_with_config(index_dir, buffer_mb ? std::stoull(buffer_mb) : 50), "open"));
  if (sqlite3_open(":memory:", &f->db) != SQLITE_OK) std::abort();
  sql(f->db, "CREATE VIRTUAL TABLE t USING fts5(id UNINDEXED, body)");
  sql(f->db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(f->db, "INSERT INTO t(id, body) VALUES (?1, ?2)", -1, &insert, nullptr);
  Corpus corpus(42, 80, 120);
  for (uint64_t d = 0; d < docs; ++d) {
    const std::string id = "r" + std::to_string(d);
    const std::string& text = corpus.next();
    must(f->index->add_document(id, text), "add");
    sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sql(f->db, "COMMIT");
  must(f->index->commit(), "commit");
  const char* settle = std::getenv("KOVA_TEXT_BENCH_SETTLE");
  if (settle != nullptr && std::string(settle) == "0") {
    f->segments = committed_segments(index_dir).size();
  } else {
    f->segments = wait_for_merges(index_dir);
  }

  std::mt19937_64 rng(7);
  for (size_t n = 1; n <= 4; ++n) {
    for (size_t q = 0; q < kQueriesPerSet; ++q) {
      std::vector<uint32_t> words;
      while (words.size() < n) {
        const auto w = static_cast<uint32_t>(rng() % 10000);
        if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
      }
      std::string query, match;
      for (uint32_t w : words) {
        if (!query.empty()) {
          query += ' ';
          match += " OR ";
        }
        query += word(w);
        match += word(w);
      }
      f->queries[n].push_back(query);
      f->matches[n].push_back(match);
    }
  }
  current_fixture = std::move(f);
  return *current_fixture;
}

void BM_TextIndexSearch(benchmark::State& state) {
  SearchFixture& f = search_fixture(static_cast<uint64_t>(state.range(0)));
  const auto& queries = f.queries[state.range(1)];
  size_t i = 0;
  uint64_t hits = 0;
  for (auto _ : state) {
    auto r = f.index->search(queries[i++ % queries.size()], kTopK);
    hits += must(r, "search").size();
  }
  state.counters["hits"] =
      benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kAvgIterations);
  state.counters["segments"] = static_cast<double>(f.segments);
}

void BM_Fts5Search(benchmark::State& state) {
  SearchFixture& f = search_fixture(static_cast<uint64_t>(state.range(0)));
  const auto& matches = f.matches[state.range(1)];
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(f.db, "SELECT id FROM t WHERE t MATCH ?1 ORDER BY rank LIMIT 10", -1, &stmt,
                     nullptr);
  size_t i = 0;
  uint64_t hits = 0;
  for (auto _ : state) {
    const std::string& m = matches[i++ % matches.size()];
    sqlite3_bind_text(stmt, 1, m.data(), static_cast<int>(m.size()), SQLITE_STATIC);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
      ++hits;
    }
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  state.counters["hits"] =
      benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kAvgIterations);
}

// About 1 KB per document: 120 to 136 words of 7 letters and a blank.
constexpr uint32_t kKbMinWords = 120;
constexpr uint32_t kKbMaxWords = 136;

// The documents of the write benchmarks, made once so that neither side's time includes them.
struct WriteDocs {
  std::vector<std::string> ids;
  std::vector<std::string> texts;
};
const WriteDocs& write_docs() {
  static const WriteDocs* docs = [] {
    auto* d = new WriteDocs;
    Corpus corpus(11, kKbMinWords, kKbMaxWords);
    for (uint64_t i = 0; i < kWriteDocs; ++i) {
      d->ids.push_back("r" + std::to_string(i));
      d->texts.push_back(corpus.next());
    }
    return d;
  }();
  return *docs;
}

void BM_TextIndexAddCommit(benchmark::State& state) {
  const WriteDocs& docs = write_docs();
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<kovadb::testing::TempDir>();
    state.ResumeTiming();
    TextIndex index = must(TextIndex::open_with_config(dir->path() / "text_index", 50), "open");
    for (uint64_t d = 0; d < kWriteDocs; ++d) {
      must(index.add_document(docs.ids[d], docs.texts[d]), "add");
    }
    must(index.commit(), "commit");
    state.PauseTiming();
    {
      TextIndex released = std::move(index);
    }
    dir.reset();
    state.ResumeTiming();
  }
  state.counters["docs_per_s"] =
      benchmark::Counter(static_cast<double>(kWriteDocs) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_Fts5InsertOneTransaction(benchmark::State& state) {
  const WriteDocs& docs = write_docs();
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<kovadb::testing::TempDir>();
    const std::string file = (dir->path() / "fts.db").string();
    state.ResumeTiming();
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sql(db, "CREATE VIRTUAL TABLE t USING fts5(id UNINDEXED, body)");
    sql(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(id, body) VALUES (?1, ?2)", -1, &insert, nullptr);
    for (uint64_t d = 0; d < kWriteDocs; ++d) {
      const std::string& id = docs.ids[d];
      const std::string& text = docs.texts[d];
      sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sql(db, "COMMIT");
    sqlite3_close(db);
    state.PauseTiming();
    dir.reset();
    state.ResumeTiming();
  }
  state.counters["docs_per_s"] =
      benchmark::Counter(static_cast<double>(kWriteDocs) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// The on-disk index and FTS5 file that the open benchmarks reopen, built once.
struct OpenFixture {
  kovadb::testing::TempDir dir;
  std::filesystem::path index_dir;
  std::string fts_file;
  double index_mib = 0;
  size_t segments = 0;
};

const OpenFixture& open_fixture() {
  static const OpenFixture* fixture = [] {
    auto* f = new OpenFixture;
    const char* env = std::getenv("KOVA_TEXT_OPEN_DOCS");
    const uint64_t docs = env ? std::stoull(env) : 421000;
    f->index_dir = f->dir.path() / "text_index";
    f->fts_file = (f->dir.path() / "fts.db").string();
    sqlite3* db = nullptr;
    if (sqlite3_open(f->fts_file.c_str(), &db) != SQLITE_OK) std::abort();
    sql(db, "CREATE VIRTUAL TABLE t USING fts5(id UNINDEXED, body)");
    sql(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(id, body) VALUES (?1, ?2)", -1, &insert, nullptr);
    {
      TextIndex index = must(TextIndex::open_with_config(f->index_dir, 50), "open");
      Corpus corpus(5, 20, 60);
      for (uint64_t d = 0; d < docs; ++d) {
        const std::string id = "r" + std::to_string(d);
        const std::string& text = corpus.next();
        must(index.add_document(id, text), "add");
        sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
      }
      must(index.commit(), "commit");
      f->segments = wait_for_merges(f->index_dir);
    }
    sqlite3_finalize(insert);
    sql(db, "COMMIT");
    sqlite3_close(db);
    uint64_t bytes = 0;
    for (const auto& e : std::filesystem::directory_iterator(f->index_dir)) {
      if (e.is_regular_file()) bytes += e.file_size();
    }
    f->index_mib = static_cast<double>(bytes) / (1 << 20);
    return f;
  }();
  return *fixture;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_TextIndexOpen(benchmark::State& state) {
  const OpenFixture& f = open_fixture();
  double search_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    TextIndex index = must(TextIndex::open_with_config(f.index_dir, 50), "open");
    state.SetIterationTime(seconds_since(start));
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(must(index.search(word(1000), kTopK), "search").size());
    search_s += seconds_since(start);
  }
  state.counters["first_search_ms"] = benchmark::Counter(
      search_s * 1e3 / static_cast<double>(state.iterations()), benchmark::Counter::kDefaults);
  state.counters["index_mib"] = f.index_mib;
  state.counters["segments"] = static_cast<double>(f.segments);
}

void BM_Fts5Open(benchmark::State& state) {
  const OpenFixture& f = open_fixture();
  const std::string match = word(1000);
  for (auto _ : state) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(f.fts_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      std::abort();
    }
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM t WHERE t MATCH ?1 ORDER BY rank LIMIT 10", -1, &stmt,
                       nullptr);
    sqlite3_bind_text(stmt, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    while (sqlite3_step(stmt) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
}

std::vector<int64_t> doc_counts() {
  const char* env = std::getenv("KOVA_TEXT_BENCH_DOCS");
  std::stringstream in(env ? env : "100000,1000000");
  std::vector<int64_t> out;
  for (std::string part; std::getline(in, part, ',');) out.push_back(std::stoll(part));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("TextIndexAddCommit/100k_1KB", BM_TextIndexAddCommit)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Fts5InsertOneTransaction/100k_1KB", BM_Fts5InsertOneTransaction)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RegisterBenchmark("TextIndexOpen", BM_TextIndexOpen)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime();
  benchmark::RegisterBenchmark("Fts5OpenAndFirstSearch", BM_Fts5Open)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  for (int64_t docs : doc_counts()) {
    for (int64_t words = 1; words <= 4; ++words) {
      benchmark::RegisterBenchmark("TextIndexSearch", BM_TextIndexSearch)
          ->Args({docs, words})
          ->ArgNames({"docs", "words"})
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark("Fts5Search", BM_Fts5Search)
          ->Args({docs, words})
          ->ArgNames({"docs", "words"})
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  current_fixture.reset();
  benchmark::Shutdown();
  return 0;
}
