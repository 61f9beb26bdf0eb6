// Damaged files: one file of a committed index on disk is damaged at random (a bit flipped, a
// byte or a number overwritten, a run zeroed, the tail cut); the index is then opened,
// searched and merged. Every step may fail with an error, but none may crash, and a merge that
// succeeds must leave a segment whose documents can all be fetched, each a sound record, none
// a deleted one, and no live one missing: the engine checks every file against its footer, and
// meta.json against its checksum, before it trusts them.
//
// Stored ids carry a check value, so a document garbled by damage is told apart from a sound
// record.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/testing/temp_dir.h"
#include "text_engine/core/collector/top_docs.h"
#include "text_engine/core/directory/mmap_directory.h"
#include "text_engine/core/index/segment_fixture_test_util.h"
#include "text_engine/core/indexer/merge_test_util.h"
#include "text_engine/core/query/all_query.h"
#include "text_engine/core/query/term_query.h"
#include "text_engine/core/reader/index_reader.h"
#include "text_engine/core/store/reader.h"
#include "text_engine/testing/text_schema.h"

namespace brennox::indexer {
namespace {

namespace fs = std::filesystem;
using schema::document::CompactDoc;

using ::brennox::testing::kIdField;
using ::brennox::testing::kTextField;
constexpr uint32_t kRankField = 2;

// The system's text schema and a fast u64 column, so that the column store holds data.
schema::Schema fuzz_schema() {
  schema::SchemaBuilder b = ::brennox::testing::id_text_schema_builder(/*text_stored=*/false);
  schema::NumericOptions rank;
  rank.fast = true;
  b.add_field(schema::FieldEntry("rank", schema::FieldType::u64(rank)));
  return std::move(b).build();
}

uint32_t check_of(uint32_t n) { return (n * 2654435761u) >> 16; }
std::string record_id(uint32_t n) { return fmt::format("r{}-{:04x}", n, check_of(n)); }
// The record number of a sound id, or none for a garbled one.
std::optional<uint32_t> parse_id(std::string_view id) {
  unsigned n = 0, check = 0;
  char tail = 0;
  if (std::sscanf(std::string(id).c_str(), "r%u-%4x%c", &n, &check, &tail) != 2) {
    return std::nullopt;
  }
  if (record_id(n) != id) return std::nullopt;
  return n;
}

CompactDoc record(uint32_t n) {
  CompactDoc d;
  EXPECT_TRUE(d.add_text(kIdField, record_id(n)));
  EXPECT_TRUE(d.add_text(kTextField, fmt::format("common w{} w{} v{}", n % 7, n % 11, n)));
  const schema::document::OwnedValue rank(uint64_t{n});
  EXPECT_TRUE(d.push_field_value(kRankField, schema::document::Value(rank)));
  return d;
}

// The committed index every case starts from, and which records it holds.
struct Pristine {
  kovadb::testing::TempDir dir;
  std::set<uint32_t> alive;
  std::set<uint32_t> deleted;
};

const Pristine& pristine() {
  static const Pristine* built = [] {
    auto* p = new Pristine;
    index::IndexBuilder builder;
    builder.set_schema(fuzz_schema());
    index::IndexSettings settings;
    settings.docstore_blocksize = 256;  // many blocks: inputs without deletes get stacked
    builder.set_settings(settings);
    index::Index idx = builder
                           .create(std::make_unique<directory::MmapDirectory>(
                               directory::MmapDirectory::open(p->dir.path()).value()))
                           .value();
    // (documents, deleted ones) per segment.
    const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> layout = {
        {70, {}}, {100, {0, 5, 63, 64, 99}}, {10, {3}}, {130, {1, 8, 15, 64, 127, 128, 129}}};
    std::vector<index::SegmentMeta> metas;
    uint32_t next = 0;
    for (const auto& [count, deleted] : layout) {
      std::vector<CompactDoc> docs;
      for (uint32_t i = 0; i < count; ++i) docs.push_back(record(next + i));
      index::SegmentMeta meta = testing::write_docs(idx, std::move(docs));
      if (!deleted.empty()) meta = testing::delete_docs(idx, meta, deleted, 9);
      for (uint32_t i = 0; i < count; ++i) {
        const bool gone = std::find(deleted.begin(), deleted.end(), i) != deleted.end();
        (gone ? p->deleted : p->alive).insert(next + i);
      }
      next += count;
      metas.push_back(meta);
    }
    index::testing::commit(idx, metas, 10);
    return p;
  }();
  return *built;
}

const std::vector<std::string>& file_kinds() {
  static const std::vector<std::string> kinds = {".del", ".fieldnorm", ".store", ".idx",
                                                 ".pos", ".term",      ".fast",  "meta.json"};
  return kinds;
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Damages one file of `kind` in `dir`; returns what was done.
std::string damage(const fs::path& dir, const std::string& kind, std::mt19937_64& rng) {
  std::vector<fs::path> candidates;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().ends_with(kind)) candidates.push_back(entry.path());
  }
  std::sort(candidates.begin(), candidates.end());
  if (candidates.empty()) return "no " + kind + " file";
  const fs::path path = candidates[rng() % candidates.size()];
  std::vector<uint8_t> bytes = read_file(path);
  if (bytes.empty()) return "empty " + path.filename().string();
  auto offset = [&] {
    // Half of the damage goes to the tail, where tables, lengths and footers live.
    const size_t tail = std::min<size_t>(bytes.size(), 96);
    return rng() % 2 ? bytes.size() - 1 - rng() % tail : rng() % bytes.size();
  };
  std::string what;
  const size_t at = offset();
  switch (rng() % 6) {
    case 0: {
      const int bit = static_cast<int>(rng() % 8);
      bytes[at] ^= static_cast<uint8_t>(1 << bit);
      what = fmt::format("flip bit {} of byte {}", bit, at);
      break;
    }
    case 1: {
      const uint8_t v = static_cast<uint8_t>(rng());
      what = fmt::format("byte {} = {:#x}", at, v);
      bytes[at] = v;
      break;
    }
    case 2: {
      static const uint32_t kValues[] = {0, 1, 2, 15, 16, 255, 0x7fffffff, 0x80000000, 0xffffffff};
      const uint32_t v =
          rng() % 2 ? kValues[rng() % std::size(kValues)] : static_cast<uint32_t>(rng());
      for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i) {
        bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
      }
      what = fmt::format("u32 {:#x} at {}", v, at);
      break;
    }
    case 3: {
      const size_t len = rng() % bytes.size();
      what = fmt::format("cut to {} of {} bytes", len, bytes.size());
      bytes.resize(len);
      break;
    }
    case 4: {
      const size_t len = 1 + rng() % 16;
      for (size_t i = at; i < std::min(bytes.size(), at + len); ++i) bytes[i] = 0;
      what = fmt::format("zero {} bytes at {}", len, at);
      break;
    }
    default: {
      // A digit of a text file (meta.json) or a small change of a number in a binary one.
      std::vector<size_t> digits;
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] >= '0' && bytes[i] <= '9') digits.push_back(i);
      }
      const size_t i = digits.empty() ? at : digits[rng() % digits.size()];
      const uint8_t v = digits.empty() ? static_cast<uint8_t>(bytes[i] + 1)
                                       : static_cast<uint8_t>('0' + rng() % 10);
      what = fmt::format("byte {} {:#x} -> {:#x}", i, bytes[i], v);
      bytes[i] = v;
      break;
    }
  }
  write_file(path, bytes);
  return path.filename().string() + ": " + what;
}

// Searches every way the system does and fetches every hit; errors are allowed.
void search_all(const index::Index& idx) {
  auto reader = idx.reader_builder().reload_policy(reader::ReloadPolicy::kManual).try_into();
  if (!reader) return;
  core::Searcher searcher = reader->searcher();
  std::vector<std::unique_ptr<query::Query>> queries;
  queries.push_back(std::make_unique<query::AllQuery>());
  for (const char* word : {"common", "w3", "v150"}) {
    queries.push_back(
        std::make_unique<query::TermQuery>(schema::Term::with_bytes_and_field_and_payload(
                                               schema::Type::kStr, schema::Field(kTextField), word),
                                           schema::IndexRecordOption::kWithFreqsAndPositions));
  }
  queries.push_back(std::make_unique<query::TermQuery>(
      schema::Term::with_bytes_and_field_and_payload(schema::Type::kStr, schema::Field(kIdField),
                                                     record_id(120)),
      schema::IndexRecordOption::kBasic));
  for (const auto& q : queries) {
    auto top = searcher.search(*q, collector::TopDocs::with_limit(500));
    if (!top) continue;
    for (const auto& [score, address] : *top) (void)searcher.doc(address);
  }
}

struct Verdict {
  std::vector<std::string> faults;
  bool merged = false;
};

// Opens, searches and merges the index in `dir`.
Verdict open_search_merge(const fs::path& dir, const Pristine& before) {
  Verdict v;
  auto opened = index::Index::open(
      std::make_unique<directory::MmapDirectory>(directory::MmapDirectory::open(dir).value()));
  if (!opened) return v;
  index::Index idx = std::move(*opened);
  search_all(idx);
  auto metas = idx.load_metas();
  if (!metas) return v;
  auto merged = testing::merge_segments(idx, metas->segments);
  if (!merged) return v;
  v.merged = true;

  auto reader = index::SegmentReader::open(idx.segment(*merged));
  if (!reader) {
    v.faults.push_back("the merged segment does not open: " + reader.error().display());
    return v;
  }
  if (reader->max_doc() > before.alive.size()) {
    v.faults.push_back(fmt::format("the merged segment claims {} documents, {} were alive",
                                   reader->max_doc(), before.alive.size()));
  }
  auto store = store::StoreReader::open(reader->store_file(), 4);
  if (!store) {
    v.faults.push_back("the merged store does not open");
    return v;
  }
  std::set<uint32_t> seen;
  for (uint32_t d = 0; d < reader->max_doc(); ++d) {
    auto doc = store->get(d);
    if (!doc) {
      v.faults.push_back(
          fmt::format("merged document {} cannot be fetched: {}", d, doc.error().display()));
      break;
    }
    auto id = doc->get_first(kIdField);
    std::optional<std::string_view> text = id ? id->as_str() : std::nullopt;
    std::optional<uint32_t> n = text ? parse_id(*text) : std::nullopt;
    if (!n) {
      v.faults.push_back(fmt::format("merged document {} holds no sound record id", d));
    } else if (before.deleted.contains(*n)) {
      v.faults.push_back(fmt::format("deleted record {} is back as document {}", *n, d));
    } else if (!seen.insert(*n).second) {
      v.faults.push_back(fmt::format("record {} is stored twice", *n));
    }
  }
  // Damage the checks let through changes nothing: the merge keeps every live record.
  if (v.faults.empty() && seen != before.alive) {
    v.faults.push_back(fmt::format("the merged segment holds {} records, {} were alive",
                                   seen.size(), before.alive.size()));
  }
  return v;
}

// Runs `seeds` cases from `first`, each kind in turn.
void run_seeds(uint64_t first, uint64_t seeds) {
  const Pristine& before = pristine();
  size_t merges = 0;
  for (uint64_t seed = first; seed < first + seeds; ++seed) {
    kovadb::testing::TempDir dir;
    fs::copy(before.dir.path(), dir.path(), fs::copy_options::recursive);
    std::mt19937_64 rng(seed);
    const std::string& kind = file_kinds()[seed % file_kinds().size()];
    const std::string what = damage(dir.path(), kind, rng);
    try {
      Verdict v = open_search_merge(dir.path(), before);
      merges += v.merged;
      for (const std::string& fault : v.faults) {
        ADD_FAILURE() << "seed " << seed << ", " << what << ": " << fault;
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "seed " << seed << ", " << what << ": threw " << e.what();
    }
  }
  // Damage that changes no checked byte (a footer's version digits, a key of meta.json's
  // checksum member) still merges.
  ::testing::Test::RecordProperty("merges", static_cast<int>(merges));
}

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(DamageFuzzTest, FewSeedsOfEveryFileKind) {
  run_seeds(env_or("KOVA_DAMAGE_FIRST_SEED", 1), 24);
}

TEST(SlowDamageFuzzTest, ManySeedsOfEveryFileKind) {
  run_seeds(env_or("KOVA_DAMAGE_FIRST_SEED", 1000), env_or("KOVA_DAMAGE_SEEDS", 2000));
}

}  // namespace
}  // namespace brennox::indexer
