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
#include "src/vector/store/store_test_util.h"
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

// The value of a successful call; a failure fails the test with its message.
template <typename T>
T value_of(Result<T, CoreError> r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.has_value() ? std::move(r).value() : T{};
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

  // Every refusal of a write, for a replacement of the committed record "a" and for a new id,
  // alone and as the second item of a batch after a good one: neither the refused text nor the
  // good item's text is ever found, the old text stays, also after reopening.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    Vec vector;
    json metadata;
    std::string text;
    std::string message;                        // a part of the single write's error
    std::vector<std::string> ids = {"a", "b"};  // the ids written
    bool empty_store = false;                   // nothing written before: no dimension yet
  };
  const std::vector<Case> cases = {
      {"wrong dimension", {1, 0}, json::object(), "phantom", "store expects 3, got 2"},
      {"NaN", {nan, 0, 0}, json::object(), "phantom", "invalid values"},
      {"infinity", {0, inf, 0}, json::object(), "phantom", "invalid values"},
      {"NaN into a store without vector index",
       {nan, 0, 0},
       json::object(),
       "phantom",
       "invalid values",
       {"b"},
       true},
      {"metadata over the log's limit",
       {0, 0, 1},
       json{{"blob", std::string(17 * 1024 * 1024, 'y')}},
       "phantom",
       "Metadata too large: 17825803 bytes (max 16777216)"},
      {"vector over the log's limit",
       Vec(1048577, 1.0f),
       json::object(),
       "phantom",
       "Vector dimension 1048577 exceeds maximum 1048576",
       {"b"},
       true},
      {"text over the log's limit",
       {0, 0, 1},
       json::array({1}),
       "phantom " + std::string(64 * 1024 * 1024, 'p'),
       "Text too large: 67108872 bytes (max 67108864)"},
      {"id too long for text search",
       {0, 0, 1},
       json::object(),
       "phantom",
       "Record id too long for text search: 65531 bytes (max 65530)",
       {std::string(kMaxTextIdBytes + 1, 'x')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.file("db").string();
    auto unchanged = [&](const VectorStore& s) {
      EXPECT_EQ(s.len(), c.empty_store ? 0u : 1u);
      EXPECT_EQ(text_ids(s, "original"),
                c.empty_store ? std::vector<std::string>{} : std::vector<std::string>{"a"});
      EXPECT_TRUE(text_ids(s, "phantom").empty());
      EXPECT_TRUE(text_ids(s, "fresh").empty());
    };
    {
      VectorStore s = ok(VectorStore::open(path));
      ASSERT_TRUE(s.enable_text_search_with_config(std::nullopt).has_value());
      if (!c.empty_store) set_text(s, "a", {1, 0, 0}, "original words");
      ASSERT_TRUE(s.flush().has_value());
      for (const std::string& id : c.ids) {
        auto single = s.set_with_text(id, c.vector, c.text, c.metadata);
        ASSERT_FALSE(single.has_value()) << id;
        EXPECT_NE(single.error().message().find(c.message), std::string::npos)
            << single.error().message();
        std::vector<Record> batch;
        batch.push_back(testutil::item("c", {0, 1, 0}));
        batch.push_back(testutil::item(id, c.vector, c.metadata));
        const std::vector<std::optional<std::string>> texts = {"fresh words", c.text};
        EXPECT_FALSE(s.set_batch_with_texts(std::move(batch), texts).has_value()) << id;
      }
      ASSERT_TRUE(s.flush().has_value());
      unchanged(s);
    }
    VectorStore again = ok(VectorStore::open(path));
    ASSERT_TRUE(again.flush().has_value());
    unchanged(again);
  }

  // The longest accepted id is found, and records without text keep taking longer ids.
  VectorStore s = text_store();
  const std::string too_long(kMaxTextIdBytes + 1, 'x');
  const std::string longest(kMaxTextIdBytes, 'y');
  set_text(s, longest, {1, 2, 3}, "hello");
  ASSERT_TRUE(s.set(too_long, {1, 2, 3}, json::object()).has_value());
  ASSERT_TRUE(s.flush().has_value());
  EXPECT_EQ(text_ids(s, "hello"), std::vector<std::string>{longest});
}

// The copy of a record's text lives under "text" of a metadata object, and only there.
TEST(TextIndexTest, TheTextCopyLivesUnderTextOfAMetadataObject) {
  struct Case {
    json metadata;
    const char* copy;  // what text_of() finds, or null
    bool named;        // names_text()
    json after_put;    // the metadata after put_text(metadata, "new")
  };
  const std::vector<Case> cases = {
      {json{{"text", "old"}, {"k", 1}}, "old", true, json{{"text", "new"}, {"k", 1}}},
      {json{{"text", 7}}, nullptr, true, json{{"text", "new"}}},
      {json::object(), nullptr, false, json{{"text", "new"}}},
      {json::array({"text", "old"}), nullptr, false, json::array({"text", "old"})},
      {json("text"), nullptr, false, json("text")},
      {json(nullptr), nullptr, false, json(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata.dump());
    const std::string* copy = text_of(&c.metadata);
    if (c.copy == nullptr) {
      EXPECT_EQ(copy, nullptr);
    } else {
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(*copy, c.copy);
    }
    EXPECT_EQ(names_text(c.metadata), c.named);
    json written = c.metadata;
    put_text(written, "new");
    EXPECT_EQ(written, c.after_put);
  }
  EXPECT_EQ(text_of(nullptr), nullptr);
}

// A text search reads the last commit and gives each hit its live record's metadata.
TEST(TextIndexTest, TextSearchGivesTheLastCommitsHitsWithMetadata) {
  VectorStore plain = testutil::build_with_dims(3);
  EXPECT_FALSE(plain.text_commit_pending());
  plain.commit_text_index_for_search();
  auto refused = plain.search_text("apple", 3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kNotEnabled);

  VectorStore s = text_store();
  set_text(s, "a", {1, 0, 0}, "red apple pie", json{{"k", 1}});
  set_text(s, "b", {0, 1, 0}, "apple apple apple");
  EXPECT_TRUE(s.text_commit_pending());
  EXPECT_TRUE(value_of(s.search_text("apple", 10)).empty());
  s.commit_text_index_for_search();
  EXPECT_FALSE(s.text_commit_pending());
  auto ids_and_metadata = [&] {
    std::vector<std::pair<std::string, json>> out;
    for (const HybridHit& hit : value_of(s.search_text("apple", 10))) {
      EXPECT_GT(hit.score, 0.0f);
      out.emplace_back(hit.id, *hit.metadata);
    }
    return out;
  };
  using Hits = std::vector<std::pair<std::string, json>>;
  EXPECT_EQ(ids_and_metadata(), (Hits{{"b", json::object()}, {"a", json{{"k", 1}}}}));
  // Until the next commit the deleted record is still a hit, without metadata.
  ASSERT_EQ(value_of(s.delete_batch(std::vector<std::string>{"a"})), 1u);
  EXPECT_EQ(ids_and_metadata(), (Hits{{"b", json::object()}, {"a", json::object()}}));
  EXPECT_EQ(value_of(s.search_text("apple", 1)).size(), 1u);
}

// update_with_text(): a full write that keeps what is not given and puts the text's copy into
// the metadata; its refusals come before anything changes.
TEST(TextIndexTest, UpdateWithATextRewritesTheRecordAndItsCopy) {
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "with a text index" : "without one");
    VectorStore s = indexed ? text_store() : testutil::build_with_dims(3);
    ASSERT_TRUE(s.set("a", {1, 0, 0}, json{{"k", 1}}).has_value());
    ASSERT_TRUE(s.set("b", {0, 1, 0}, json{{"k", 2}}).has_value());
    ASSERT_TRUE(s.set("c", {0, 0, 1}, json::object()).has_value());

    struct Refusal {
      const char* id;
      std::optional<Vec> vector;
      std::optional<json> metadata;
      std::string message;
    };
    const std::vector<Refusal> refusals = {
        {"nope", std::nullopt, std::nullopt, "Vector with ID 'nope' not found"},
        {"nope", Vec{1, 0}, json{{"text", "x"}}, "Vector with ID 'nope' not found"},
        {"a", std::nullopt, json{{"text", 1}},
         "Cannot provide both 'text' parameter and 'metadata.text' - use one or the other"},
        {"a", Vec{1, 0}, std::nullopt, "Vector dimension mismatch: store expects 3, got 2"},
    };
    for (const Refusal& r : refusals) {
      auto refused = s.update_with_text(r.id, r.vector, r.metadata, "phantom");
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message(), r.message);
    }
    EXPECT_EQ(*s.get("a")->metadata, (json{{"k", 1}}));

    ASSERT_TRUE(s.update_with_text("a", std::nullopt, std::nullopt, "red apple").has_value());
    ASSERT_TRUE(s.update_with_text("b", Vec{0, 0, 2}, json{{"n", 5}}, "green pear").has_value());
    ASSERT_TRUE(s.update_with_text("a", std::nullopt, std::nullopt, "ripe apple").has_value());
    const Record a = *s.get("a");
    EXPECT_EQ(a.vector, (Vec{1, 0, 0}));
    EXPECT_EQ(*a.metadata, (json{{"k", 1}, {"text", "ripe apple"}}));
    const Record b = *s.get("b");
    EXPECT_EQ(b.vector, (Vec{0, 0, 2}));
    EXPECT_EQ(*b.metadata, (json{{"n", 5}, {"text", "green pear"}}));
    // Each is a full write: the records move to the end of the slot order.
    EXPECT_EQ(s.ids(), (std::vector<std::string>{"c", "b", "a"}));
    ASSERT_TRUE(s.commit_text_index().has_value());
    EXPECT_EQ(s.has_text_index(), indexed);
    if (indexed) {
      EXPECT_EQ(text_ids(s, "apple"), std::vector<std::string>{"a"});
      EXPECT_EQ(text_ids(s, "pear"), std::vector<std::string>{"b"});
      EXPECT_TRUE(text_ids(s, "phantom").empty());
    }
  }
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

// A record written again without a text has none: its old words no longer find it, in every
// write form, live and after a crash replays the writes. update() keeps the text.
TEST(TextIndexTest, ReplacingARecordWithoutATextDropsItsText) {
  testing::TempDir dir;
  const std::string path = dir.file("db").string();
  auto check = [](const VectorStore& s) {
    for (const char* gone : {"single", "batch", "twice"}) {
      EXPECT_TRUE(text_ids(s, gone).empty()) << gone;
    }
    EXPECT_EQ(text_ids(s, "vectorkept"), std::vector<std::string>{"v"});
    EXPECT_EQ(text_ids(s, "metadatakept"), std::vector<std::string>{"m"});
    EXPECT_EQ(text_ids(s, "later"), std::vector<std::string>{"l"});
    EXPECT_EQ(s.len(), 7u);
  };
  {
    VectorStore s = ok(VectorStore::open(path));
    ASSERT_TRUE(s.enable_text_search_with_config(std::nullopt).has_value());
    set_text(s, "s", {1, 0, 0}, "single words");
    set_text(s, "b", {0, 1, 0}, "batch words");
    set_text(s, "v", {0, 0, 1}, "vectorkept words");
    set_text(s, "m", {1, 1, 0}, "metadatakept words");
    set_text(s, "l", {1, 1, 1}, "later words");
    ASSERT_TRUE(s.flush().has_value());

    ASSERT_TRUE(s.set("s", {2, 0, 0}, json{{"text", "single words"}}).has_value());
    ASSERT_TRUE(s.set_batch({testutil::item("b", {0, 2, 0}), testutil::item("new", {3, 3, 3})})
                    .has_value());
    ASSERT_TRUE(s.update("v", Vec{0, 0, 2}, std::nullopt).has_value());
    ASSERT_TRUE(s.update("m", std::nullopt, json{{"k", 1}}).has_value());
    // Within one batch a later item of an id wins: a text, then none, then a text again.
    std::vector<Record> batch;
    batch.push_back(testutil::item("t", {5, 5, 5}));
    batch.push_back(testutil::item("t", {5, 5, 6}));
    batch.push_back(testutil::item("l", {6, 6, 6}));
    batch.push_back(testutil::item("l", {6, 6, 7}));
    const std::vector<std::optional<std::string>> texts = {"twice", std::nullopt, std::nullopt,
                                                           "later again"};
    ASSERT_TRUE(s.set_batch_with_texts(std::move(batch), texts).has_value());
    ASSERT_TRUE(s.flush().has_value());
    check(s);
  }
  {
    // The same writes after a checkpoint, then the process ends before the next: replay.
    VectorStore s = ok(VectorStore::open(path));
    set_text(s, "s", {1, 0, 0}, "single words");
    set_text(s, "b", {0, 1, 0}, "batch words");
    ASSERT_TRUE(s.flush().has_value());
    ASSERT_TRUE(s.set("s", {2, 0, 0}, json::object()).has_value());
    ASSERT_TRUE(s.set_batch({testutil::item("b", {0, 2, 0})}).has_value());
    ASSERT_TRUE(s.update("v", Vec{0, 0, 3}, std::nullopt).has_value());
    ASSERT_TRUE(s.update("m", std::nullopt, json{{"k", 2}}).has_value());
  }
  VectorStore again = ok(VectorStore::open(path));
  ASSERT_TRUE(again.flush().has_value());
  check(again);
}

// Replay queues the texts that were written with a text, whatever the metadata holds, and no
// others. Entries written before the log recorded texts keep standing for the string under
// "text" of their metadata object.
TEST(TextIndexTest, ReplayRequeuesExactlyTheTextsWrittenWithOne) {
  testing::TempDir dir;
  const std::string path = dir.file("db").string();
  {
    VectorStore s = ok(VectorStore::open(path));
    ASSERT_TRUE(s.enable_text_search_with_config(std::nullopt).has_value());
    ASSERT_TRUE(s.flush().has_value());
    set_text(s, "copy", {1, 0, 0}, "copied words", json{{"text", "copied words"}});
    set_text(s, "list", {0, 1, 0}, "listed words", json::array({1, 2}));
    set_text(s, "other", {0, 0, 1}, "carried words", json{{"text", "something else"}});
    set_text(s, "none", {1, 1, 0}, "bare words", json());
    ASSERT_TRUE(s.set("plain", {1, 1, 1}, json{{"text", "plain words"}}).has_value());
    const std::string old_meta = R"({"text":"older words"})";
    ASSERT_TRUE(s.mutable_storage()
                    ->wal_append_insert("old", Vec{2, 2, 2},
                                        ByteSpan(reinterpret_cast<const uint8_t*>(old_meta.data()),
                                                 old_meta.size()),
                                        kova::WalText{kova::WalTextEffect::kUnrecorded, {}})
                    .has_value());
    ASSERT_TRUE(s.mutable_storage()->commit_log(kova::LoggedChange::kBatch).has_value());
  }
  VectorStore again = ok(VectorStore::open(path));
  ASSERT_TRUE(again.flush().has_value());
  EXPECT_EQ(text_ids(again, "copied"), std::vector<std::string>{"copy"});
  EXPECT_EQ(text_ids(again, "listed"), std::vector<std::string>{"list"});
  EXPECT_EQ(text_ids(again, "carried"), std::vector<std::string>{"other"});
  EXPECT_TRUE(text_ids(again, "else").empty());
  EXPECT_EQ(text_ids(again, "bare"), std::vector<std::string>{"none"});
  EXPECT_TRUE(text_ids(again, "plain").empty());
  EXPECT_EQ(text_ids(again, "older"), std::vector<std::string>{"old"});
  EXPECT_EQ(again.len(), 6u);
}

TEST(TextIndexTest, MergedRecordsBringTheirTexts) {
  VectorStore source = text_store();
  set_text(source, "x", {1, 0, 0}, "merged words", json{{"text", "merged words"}});
  ASSERT_TRUE(source.set("y", {0, 1, 0}, json{{"k", 1}}).has_value());
  ASSERT_TRUE(source.flush().has_value());
  VectorStore target = testutil::build_with_dims(3);
  ASSERT_TRUE(target.set("z", {0, 0, 1}, json::object()).has_value());
  ASSERT_EQ(target.merge_from(source).value(), 2u);
  ASSERT_TRUE(target.has_text_index());
  ASSERT_TRUE(target.flush().has_value());
  EXPECT_EQ(text_ids(target, "merged"), std::vector<std::string>{"x"});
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

  // A refused write (a NaN vector) queues nothing: there is nothing to commit either.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ASSERT_FALSE(s.set_with_text("ghost", {nan, 0, 0}, "harbour ghost", json::object()));
  ASSERT_TRUE(s.flush().has_value());
  EXPECT_EQ(read_file(std::filesystem::path(text_dir(dir.file("db"))) / "meta.json"), meta);
  EXPECT_EQ(text_ids(s, "harbour"), std::vector<std::string>{"a"});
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
// on the last commit, and every flush returns the error and leaves the log whole while the
// commits fail. The writer lost the texts it had queued: the next commit that succeeds
// queues them again, and its flush empties the log.
TEST(TextIndexTest, TheCommitAfterAFailedOneHoldsEveryText) {
  for (const bool in_flush : {true, false}) {
    SCOPED_TRACE(in_flush ? "flush" : "text commit");
    TextsAroundACheckpoint t;
    ASSERT_NO_FATAL_FAILURE(t.open());
    const uint64_t log_size = t.log_size();
    {
      DirectoryAway away(text_dir(t.dir.file("db")));
      auto failed = in_flush ? t.store->flush() : t.store->commit_text_index();
      ASSERT_FALSE(failed.has_value());
      ASSERT_FALSE(t.store->flush().has_value());
      EXPECT_NE(t.store->text_commit_error(), nullptr);
      EXPECT_EQ(t.log_size(), log_size);
    }
    EXPECT_EQ(sorted_text_ids(*t.store, "doomed"), std::vector<std::string>{"gone"});
    EXPECT_TRUE(text_ids(*t.store, "bravo").empty());
    auto flushed = t.store->flush();
    ASSERT_TRUE(flushed.has_value()) << flushed.error().message();
    EXPECT_EQ(t.store->text_commit_error(), nullptr);
    EXPECT_EQ(sorted_text_ids(*t.store, "words"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(text_ids(*t.store, "bravo"), std::vector<std::string>{"b"});
    EXPECT_TRUE(text_ids(*t.store, "doomed").empty());
    EXPECT_LT(t.log_size(), log_size);
    EXPECT_TRUE(t.store->compact().has_value());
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
