// Text-carrying records and hybrid search: the store's text index, its commits, its state
// across reopening, crashes and failed commits, and the fusion of the two rankings.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/kova/memory_file_system.h"
#include "src/testing/temp_dir.h"
#include "src/text/text_index.h"
#include "src/vector/store/test_util.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

using testutil::dims_options;
using testutil::kill_process;
using testutil::ok;
using Vec = std::vector<float>;
using nlohmann::json;

const char kNotEnabled[] = "Text search not enabled. Call enable_text_search() first.";
const char kArenaMinimum[] = "The memory arena in bytes per thread needs to be at least 15000000.";

// The ids the text index returns for `query`, best first.
std::vector<std::string> text_ids(const VectorStore& store, const std::string& query,
                                  uint64_t k = 10) {
  auto hits = store.text_index()->search(query, k);
  EXPECT_TRUE(hits.has_value()) << hits.error().message();
  std::vector<std::string> out;
  if (hits.has_value()) {
    for (const auto& [id, score] : *hits) out.push_back(id);
  }
  return out;
}

VectorStore text_store(uint64_t dims = 3) {
  VectorStoreOptions options = dims_options(dims);
  options.text_search = 50;
  return testutil::build(options);
}

void set_text(VectorStore& store, const std::string& id, Vec v, const std::string& text,
              json metadata = json::object()) {
  auto r = store.set_with_text(id, std::move(v), text, std::move(metadata));
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

std::string text_dir(const std::filesystem::path& db) { return (db / "text_index").string(); }

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- enabling ----

TEST(TextIndexTest, EnablingPicksTheBudgetOnceAndCanRetryAfterAFailure) {
  VectorStore s = testutil::build_with_dims(3);
  EXPECT_FALSE(s.has_text_index());

  auto small = s.enable_text_search_with_config(10);
  ASSERT_FALSE(small.has_value());
  EXPECT_NE(small.error().message().find(kArenaMinimum), std::string::npos)
      << small.error().message();
  EXPECT_FALSE(s.has_text_index());

  // No size anywhere: 50 MB. A second call keeps the first index and its budget.
  ASSERT_TRUE(s.enable_text_search_with_config(std::nullopt).has_value());
  const text::TextIndex* first = s.text_index();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(s.text_index_buffer_mb(), 50u);
  ASSERT_TRUE(s.enable_text_search_with_config(80).has_value());
  EXPECT_EQ(s.text_index(), first);
  EXPECT_EQ(s.text_index_buffer_mb(), 50u);

  // The options' size applies when the call names none; build fails on a size too small.
  VectorStoreOptions options = dims_options(3);
  options.text_search = 70;
  EXPECT_EQ(testutil::build(options).text_index_buffer_mb(), 70u);
  options.text_search = 10;
  auto refused = options.build();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find(kArenaMinimum), std::string::npos);
}

TEST(TextIndexTest, PersistentIndexLivesUnderThePathAndIsReopened) {
  testing::TempDir dir;
  const std::filesystem::path db = dir.file("db");
  {
    VectorStore s = ok(VectorStore::open(db.string()));
    ASSERT_TRUE(s.enable_text_search_with_config(60).has_value());
    EXPECT_TRUE(std::filesystem::is_directory(text_dir(db)));
    set_text(s, "a", {1, 0, 0}, "lighthouse keeper");
    ASSERT_TRUE(s.flush().has_value());
  }
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(text_dir(db)) / "meta.json"));
  // Reopened with the default budget; the stored index is opened, not replaced.
  VectorStore again = ok(VectorStore::open(db.string()));
  ASSERT_TRUE(again.has_text_index());
  EXPECT_EQ(again.text_index_buffer_mb(), 50u);
  EXPECT_EQ(text_ids(again, "lighthouse"), std::vector<std::string>{"a"});

  // A new persistent store asked for text search opens its index at once.
  VectorStoreOptions options = dims_options(3);
  options.text_search = 40;
  VectorStore fresh = ok(VectorStore::open_with_options(dir.file("new").string(), options));
  EXPECT_TRUE(fresh.has_text_index());
  EXPECT_EQ(fresh.text_index_buffer_mb(), 40u);
  EXPECT_TRUE(std::filesystem::is_directory(text_dir(dir.file("new"))));
}

// ---- writing ----

TEST(TextIndexTest, RefusedTextWritesChangeNothing) {
  VectorStore plain = testutil::build_with_dims(3);
  auto r = plain.set_with_text("a", {1, 2, 3}, "hello", json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kNotEnabled);
  EXPECT_EQ(plain.len(), 0u);

  VectorStore s = text_store();
  const std::string too_long(kMaxTextIdBytes + 1, 'x');
  r = s.set_with_text(too_long, {1, 2, 3}, "hello", json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Record id too long for text search: 65531 bytes (max 65530)");
  EXPECT_EQ(s.len(), 0u);
  ASSERT_TRUE(s.flush().has_value());
  EXPECT_TRUE(text_ids(s, "hello").empty());
  // The longest accepted id is found, and records without text keep taking longer ids.
  const std::string longest(kMaxTextIdBytes, 'y');
  set_text(s, longest, {1, 2, 3}, "hello");
  ASSERT_TRUE(s.set(too_long, {1, 2, 3}, json::object()).has_value());
  ASSERT_TRUE(s.flush().has_value());
  EXPECT_EQ(text_ids(s, "hello"), std::vector<std::string>{longest});
}

TEST(TextIndexTest, TextsAreSearchableAfterTheFlushAndReplacedById) {
  VectorStore s = text_store();
  set_text(s, "a", {1, 0, 0}, "red apple");
  set_text(s, "b", {0, 1, 0}, "green pear");
  EXPECT_TRUE(text_ids(s, "apple").empty());
  ASSERT_TRUE(s.flush().has_value());
  EXPECT_EQ(text_ids(s, "apple"), std::vector<std::string>{"a"});

  // The same id again: one document, with the second text.
  set_text(s, "a", {1, 0, 0}, "yellow banana");
  ASSERT_TRUE(s.flush().has_value());
  EXPECT_TRUE(text_ids(s, "apple").empty());
  EXPECT_EQ(text_ids(s, "banana"), std::vector<std::string>{"a"});
  EXPECT_EQ(s.len(), 2u);

  // A deletion leaves text search at the next flush; ids never written are skipped.
  ASSERT_EQ(s.delete_batch(std::vector<std::string>{"b", "nosuch"}).value(), 1u);
  EXPECT_EQ(text_ids(s, "pear"), std::vector<std::string>{"b"});
  ASSERT_TRUE(s.flush().has_value());
  EXPECT_TRUE(text_ids(s, "pear").empty());
}

TEST(TextIndexTest, PersistentFlushCommitsTextsEvenWhenTheDataFileIsUnchanged) {
  testing::TempDir dir;
  VectorStore s = ok(VectorStore::open(dir.file("db").string()));
  ASSERT_TRUE(s.enable_text_search_with_config(std::nullopt).has_value());
  set_text(s, "a", {1, 0, 0}, "quiet harbour");
  ASSERT_TRUE(s.flush().has_value());
  const std::string meta = read_file(std::filesystem::path(text_dir(dir.file("db"))) / "meta.json");
  ASSERT_TRUE(s.flush().has_value());  // nothing changed: no checkpoint, no commit
  EXPECT_EQ(read_file(std::filesystem::path(text_dir(dir.file("db"))) / "meta.json"), meta);
  EXPECT_EQ(text_ids(s, "harbour"), std::vector<std::string>{"a"});

  // A text written through a failed set (a NaN vector) is still committed with nothing else
  // changed in the data file.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ASSERT_FALSE(s.set_with_text("ghost", {nan, 0, 0}, "harbour ghost", json::object()));
  ASSERT_TRUE(s.flush().has_value());
  EXPECT_EQ(text_ids(s, "ghost"), std::vector<std::string>{"ghost"});
  EXPECT_FALSE(s.contains("ghost"));
}

// Moves a directory away for as long as it lives: every file the text index then writes fails
// to open, so its commits fail (the writer keeps its lock file open).
class DirectoryAway {
 public:
  explicit DirectoryAway(std::filesystem::path dir)
      : dir_(std::move(dir)), away_(dir_.string() + ".away") {
    std::filesystem::rename(dir_, away_);
  }
  ~DirectoryAway() { std::filesystem::rename(away_, dir_); }
  DirectoryAway(const DirectoryAway&) = delete;
  DirectoryAway& operator=(const DirectoryAway&) = delete;

 private:
  std::filesystem::path dir_;
  std::filesystem::path away_;
};

std::vector<std::string> sorted_text_ids(const VectorStore& store, const std::string& query) {
  std::vector<std::string> ids = text_ids(store, query);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Texts on both sides of a checkpoint: "a" replaced, "b" new, "gone" deleted after it. The
// metadata holds a copy of each text, as the binding writes it.
void write_around_a_checkpoint(VectorStore& s) {
  ASSERT_TRUE(s.enable_text_search_with_config(std::nullopt).has_value());
  for (const auto& [id, text] :
       std::vector<std::pair<std::string, std::string>>{{"a", "alpha first"},
                                                        {"gone", "doomed words"},
                                                        {"", ""},
                                                        {"b", "bravo words"},
                                                        {"a", "alpha words"}}) {
    if (id.empty()) {
      ASSERT_TRUE(s.flush().has_value());
      continue;
    }
    set_text(s, id, {1, 0, 0}, text, json{{"text", text}});
  }
  ASSERT_EQ(s.delete_batch(std::vector<std::string>{"gone"}).value(), 1u);
}

// A persistent store whose data file lives in an injected file system and whose text index
// lives on disk beside it, holding the texts of write_around_a_checkpoint().
struct TextsAroundACheckpoint {
  testing::TempDir dir;
  kova::MemoryFileSystem fs;
  const std::string path = dir.file("db").string();
  std::optional<VectorStore> store;

  void open() {
    store.emplace(ok(VectorStore::open_with_options(path, dims_options(3), &fs)));
    write_around_a_checkpoint(*store);
  }
  uint64_t log_size() { return store->mutable_storage()->wal().logical_size(); }
  // Kills the process, reopens the store and commits what its log queued again: every text
  // is found once, and the deleted one not at all.
  void expect_every_text_once_after_a_kill() {
    kill_process(fs, store);
    VectorStore again = ok(VectorStore::open(path, &fs));
    ASSERT_TRUE(again.flush().has_value());
    EXPECT_EQ(sorted_text_ids(again, "words"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(text_ids(again, "alpha"), std::vector<std::string>{"a"});
    EXPECT_TRUE(text_ids(again, "first").empty());
    EXPECT_TRUE(text_ids(again, "doomed").empty());
    EXPECT_EQ(again.len(), 2u);
  }
};

// A crash after the text commit but before the checkpoint empties the log replays entries
// whose texts are committed already.
TEST(TextIndexTest, ACheckpointFailingAfterTheTextCommitReplaysNothingTwice) {
  TextsAroundACheckpoint t;
  ASSERT_NO_FATAL_FAILURE(t.open());
  t.fs.fail_after(kova::FsOp::kWrite, 0, /*sticky=*/true);
  ASSERT_FALSE(t.store->flush().has_value());
  t.fs.clear_failures();
  EXPECT_EQ(sorted_text_ids(*t.store, "words"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(text_ids(*t.store, "doomed").empty());
  t.expect_every_text_once_after_a_kill();
}

// A failed text commit, in a flush or in the commit that a text search makes, leaves searches
// on the last commit and is returned by every later flush, which then leaves the log whole:
// the texts it held are queued again when the store is reopened.
TEST(TextIndexTest, AFailedTextCommitKeepsTheLogForTheNextOpening) {
  for (const bool in_flush : {true, false}) {
    SCOPED_TRACE(in_flush ? "flush" : "text commit");
    TextsAroundACheckpoint t;
    ASSERT_NO_FATAL_FAILURE(t.open());
    const uint64_t log_size = t.log_size();
    std::string message;
    {
      DirectoryAway away(text_dir(t.dir.file("db")));
      auto failed = in_flush ? t.store->flush() : t.store->commit_text_index();
      ASSERT_FALSE(failed.has_value());
      message = failed.error().message();
    }
    EXPECT_EQ(sorted_text_ids(*t.store, "doomed"), std::vector<std::string>{"gone"});
    EXPECT_TRUE(text_ids(*t.store, "bravo").empty());
    for (int i = 0; i < 2; ++i) {
      auto flushed = t.store->flush();
      ASSERT_FALSE(flushed.has_value());
      EXPECT_EQ(flushed.error().message(), message);
    }
    EXPECT_FALSE(t.store->compact().has_value());
    EXPECT_EQ(t.log_size(), log_size);
    EXPECT_EQ(t.store->len(), 2u);
    t.expect_every_text_once_after_a_kill();
  }
}

// The commit of a text search writes no checkpoint; the log it leaves replays to the same
// texts.
TEST(TextIndexTest, TheTextCommitAloneMakesTextsSearchable) {
  TextsAroundACheckpoint t;
  ASSERT_NO_FATAL_FAILURE(t.open());
  const uint64_t log_size = t.log_size();
  ASSERT_TRUE(t.store->commit_text_index().has_value());
  EXPECT_EQ(sorted_text_ids(*t.store, "words"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(text_ids(*t.store, "doomed").empty());
  EXPECT_EQ(t.log_size(), log_size);
  EXPECT_TRUE(t.store->mutable_storage()->has_changes_since_checkpoint());
  t.expect_every_text_once_after_a_kill();
}

// A store dropped without a flush loses what its text index had queued, as a killed process
// does; the log keeps the records.
TEST(TextIndexTest, ReopeningRequeuesTheTextsTheLogReplays) {
  testing::TempDir dir;
  const std::string path = dir.file("db").string();
  {
    VectorStore s = ok(VectorStore::open(path));
    ASSERT_TRUE(s.enable_text_search_with_config(std::nullopt).has_value());
    set_text(s, "kept", {1, 0, 0}, "committed before", json{{"text", "committed before"}});
    set_text(s, "gone", {0, 1, 0}, "committed doomed", json{{"text", "committed doomed"}});
    ASSERT_TRUE(s.flush().has_value());
    // After the checkpoint: texts only queued, never committed.
    set_text(s, "new", {0, 0, 1}, "pending zebra", json{{"text", "pending zebra"}});
    set_text(s, "kept", {1, 0, 0}, "pending walrus", json{{"text", "pending walrus"}});
    ASSERT_EQ(s.delete_batch(std::vector<std::string>{"gone"}).value(), 1u);
    ASSERT_TRUE(s.set("plain", {1, 1, 1}, json{{"n", 1}}).has_value());
  }
  VectorStore again = ok(VectorStore::open(path));
  ASSERT_TRUE(again.has_text_index());
  ASSERT_TRUE(again.flush().has_value());
  EXPECT_EQ(text_ids(again, "zebra"), std::vector<std::string>{"new"});
  EXPECT_EQ(text_ids(again, "walrus"), std::vector<std::string>{"kept"});
  EXPECT_TRUE(text_ids(again, "before").empty());
  EXPECT_TRUE(text_ids(again, "doomed").empty());
  EXPECT_EQ(again.len(), 3u);
}

// ---- hybrid search ----

// Four records on a line; texts chosen so that the text ranking differs from the vector one.
VectorStore hybrid_store() {
  VectorStore s = text_store(2);
  set_text(s, "v0", {0, 0}, "alpha", json{{"kind", "x"}, {"n", 0}});
  set_text(s, "v1", {1, 0}, "beta", json{{"kind", "y"}, {"n", 1}});
  set_text(s, "v2", {2, 0}, "gamma", json{{"kind", "x"}, {"n", 2}});
  set_text(s, "t", {50, 0}, "alpha alpha alpha", json{{"kind", "x"}});
  EXPECT_TRUE(s.flush().has_value());
  return s;
}

float rrf(float weight, uint64_t rrf_k, uint64_t rank) {
  return weight * (1.0f / static_cast<float>(rrf_k + rank + 1));
}

TEST(HybridSearchTest, ErrorsComeInTheirOrder) {
  VectorStore plain = testutil::build_with_dims(3);
  ASSERT_TRUE(plain.set("a", {1, 2, 3}, json::object()).has_value());
  const Vec four = {1, 2, 3, 4};
  auto r = plain.hybrid_search_with_rrf_k(four, "x", 3, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Query vector dimension 4 does not match store dimension 3");
  const Vec three = {1, 2, 3};
  auto s = plain.hybrid_search_with_filter_subscores(three, "x", 3, MetadataFilter::eq("a", 1),
                                                     std::nullopt, std::nullopt);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), kNotEnabled);

  VectorStore t = hybrid_store();
  const Vec q = {0, 0};
  auto bad = t.hybrid_search_with_rrf_k(q, "nosuch:a", 3, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("Invalid query"), std::string::npos);
}

TEST(HybridSearchTest, FusedScoresFollowTheRanks) {
  VectorStore s = hybrid_store();
  const Vec q = {0, 0};
  // A blank text: the vector ranking alone.
  auto blank = s.hybrid_search_with_rrf_k(q, "   ", 3, 0.3f, 10).value();
  ASSERT_EQ(blank.size(), 3u);
  for (size_t r = 0; r < blank.size(); ++r) {
    EXPECT_EQ(blank[r].id, "v" + std::to_string(r));
    EXPECT_FLOAT_EQ(blank[r].score, rrf(0.3f, 10, r));
  }
  // Each fused score is the sum of its two shares; sub-scores are there for the sides that
  // listed the id.
  auto both = s.hybrid_search_with_subscores(q, "alpha", 4, std::nullopt, std::nullopt).value();
  ASSERT_FALSE(both.empty());
  // The text ranking of "alpha": "t" and "v0", in the order the text index gives.
  std::vector<std::string> text_order = text_ids(s, "alpha", 8);
  ASSERT_EQ(text_order.size(), 2u);
  for (const auto& [hit, meta] : both) {
    const std::vector<std::string> vec_order = {"v0", "v1", "v2", "t"};
    float expected = 0;
    const auto v = std::find(vec_order.begin(), vec_order.end(), hit.id) - vec_order.begin();
    expected += rrf(0.5f, 60, static_cast<uint64_t>(v));
    const auto tpos = std::find(text_order.begin(), text_order.end(), hit.id);
    if (tpos != text_order.end()) {
      expected += rrf(0.5f, 60, static_cast<uint64_t>(tpos - text_order.begin()));
      EXPECT_TRUE(hit.keyword_score.has_value()) << hit.id;
    } else {
      EXPECT_FALSE(hit.keyword_score.has_value()) << hit.id;
    }
    EXPECT_TRUE(hit.semantic_score.has_value()) << hit.id;
    EXPECT_FLOAT_EQ(hit.score, expected) << hit.id;
    EXPECT_EQ(*meta, s.get(hit.id)->metadata ? *s.get(hit.id)->metadata : json::object());
  }
  // First in both lists with the defaults: 1/61.
  VectorStore one = text_store(2);
  set_text(one, "only", {0, 0}, "word");
  ASSERT_TRUE(one.flush().has_value());
  auto single = one.hybrid_search_with_rrf_k(q, "word", 1, std::nullopt, std::nullopt).value();
  ASSERT_EQ(single.size(), 1u);
  EXPECT_NEAR(single[0].score, 0.016393442f, 1e-9);
  EXPECT_EQ(*single[0].metadata, json::object());
}

TEST(HybridSearchTest, AlphaOnePutsTextOnlyHitsLast) {
  VectorStore s = text_store(2);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.set("v" + std::to_string(i), {float(i), 0}, json::object()).has_value());
  }
  // A text hit without a live record: committed, then its record deleted without a flush.
  set_text(s, "t", {100, 0}, "needle");
  ASSERT_TRUE(s.flush().has_value());
  ASSERT_EQ(s.delete_batch(std::vector<std::string>{"t"}).value(), 1u);  // not flushed
  const Vec q = {0, 0};
  auto hits = s.hybrid_search_with_subscores(q, "needle", 5, 1.0f, std::nullopt).value();
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits.back().first.id, "t");
  EXPECT_EQ(hits.back().first.score, 0.0f);
  EXPECT_FALSE(hits.back().first.semantic_score.has_value());
  EXPECT_TRUE(hits.back().first.keyword_score.has_value());
  EXPECT_EQ(*hits.back().second, json::object());  // no live record: {}
  for (size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(hits[r].first.id, "v" + std::to_string(r));
    EXPECT_FALSE(hits[r].first.keyword_score.has_value());
    EXPECT_FLOAT_EQ(*hits[r].first.semantic_score, static_cast<float>(r));
  }
}

TEST(HybridSearchTest, AReplacedRecordAppearsOnce) {
  VectorStore s = text_store(2);
  set_text(s, "a", {0, 0}, "one");
  set_text(s, "a", {0.1f, 0}, "one two");
  set_text(s, "b", {5, 0}, "two");
  ASSERT_TRUE(s.flush().has_value());
  const Vec q = {0, 0};
  auto hits = s.hybrid_search_with_rrf_k(q, "one", 5, std::nullopt, std::nullopt).value();
  std::vector<std::string> ids;
  for (const HybridHit& h : hits) ids.push_back(h.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

TEST(HybridSearchTest, FilterDropsTextHitsWithoutMatchingMetadata) {
  VectorStore s = text_store(2);
  set_text(s, "x1", {0, 0}, "shared", json{{"kind", "x"}});
  set_text(s, "y1", {1, 0}, "shared", json{{"kind", "y"}});
  set_text(s, "bare", {2, 0}, "shared", json());  // no metadata object at all
  ASSERT_TRUE(s.set("x2", {3, 0}, json{{"kind", "x"}}).has_value());
  ASSERT_TRUE(s.flush().has_value());
  const Vec q = {0, 0};
  const MetadataFilter kind_x = MetadataFilter::eq("kind", "x");
  auto hits =
      s.hybrid_search_with_filter_subscores(q, "shared", 5, kind_x, std::nullopt, std::nullopt)
          .value();
  std::vector<std::string> ids;
  for (const auto& [h, meta] : hits) {
    ids.push_back(h.id);
    EXPECT_EQ((*meta)["kind"], "x");
    EXPECT_EQ(h.keyword_score.has_value(), h.id == "x1") << h.id;
    EXPECT_TRUE(h.semantic_score.has_value());
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"x1", "x2"}));
  auto plain =
      s.hybrid_search_with_filter_rrf_k(q, "shared", 5, kind_x, 0.0f, std::nullopt).value();
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].id, "x1");  // the only text hit, with all the weight on text
}

}  // namespace
}  // namespace kovadb::store
