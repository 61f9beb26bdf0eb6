// Merging another store's records: the texts the copies bring, whatever form the source holds
// them in, and a persistent store's merge through failed log writes and ended processes.
#include <algorithm>
#include <filesystem>
#include <map>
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

using nlohmann::json;
using testutil::contents;
using testutil::dims_options;
using testutil::kill_process;
using testutil::ok;
using Vec = std::vector<float>;

VectorStoreOptions text_options() {
  VectorStoreOptions options = dims_options(2);
  options.text_search = 50;
  return options;
}

void must(const Result<void, CoreError>& r) { ASSERT_TRUE(r.has_value()) << r.error().message(); }
void must(const Result<uint32_t, CoreError>& r) {
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

// The ids the store's last text commit finds for `query`, sorted.
std::vector<std::string> text_ids(const VectorStore& store, const std::string& query) {
  auto hits = store.text_index()->search(query, 100000);
  EXPECT_TRUE(hits.has_value()) << hits.error().message();
  std::vector<std::string> out;
  if (hits.has_value()) {
    for (const auto& [id, score] : *hits) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A source holding a text in each form a store keeps one: a text beside its copy in an
// object (as the module writes it), a text beside metadata that is no object, a record whose
// metadata an update replaced (its text kept), a text with capitals, punctuation and a token
// too long to index between two words; besides a record with a "text" key but no text, a
// replaced text, a deleted record, and a text still queued.
void fill_source(VectorStore& s) {
  const std::string spoken = "Alpha BETA, gamma!";
  must(s.set_with_text("copy", {1, 0}, spoken, json{{"text", spoken}, {"k", 1}}));
  must(s.set_with_text("array", {0, 1}, "delta epsilon", json::array({1, 2})));
  must(s.set_with_text("replaced", {1, 1}, "zeta eta", json{{"text", "zeta eta"}}));
  must(s.update("replaced", std::nullopt, json{{"k", 2}}));
  must(s.set_with_text("long", {2, 1}, "Theta " + std::string(45, 'q') + " iota \xC3\x89TAT",
                       json::object()));
  must(s.set("plain", {1, 2}, json{{"text", "kappa"}}));
  must(s.set_with_text("again", {2, 2}, "old words", json::object()));
  must(s.set_with_text("again", {2, 2}, "new words", json::object()));
  must(s.set_with_text("gone", {3, 1}, "lambda", json::object()));
  ASSERT_EQ(s.delete_batch(std::vector<std::string>{"gone"}).value(), 1u);
  must(s.commit_text_index());
  must(s.set_with_text("queued", {3, 3}, "omicron", json::string_t("meta")));
}

const char* const kQueries[] = {"alpha",   "beta",           "\"alpha beta\"", "\"beta gamma\"",
                                "epsilon", "zeta",           "theta",          "iota",
                                "état",    "\"theta iota\"", "kappa",          "old",
                                "words",   "lambda",         "omicron"};

TEST(MergeTest, CopiesFindTheirTextsAsTheSourceDoes) {
  for (const bool persistent_source : {false, true}) {
    for (const bool persistent_target : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "persistent source " << persistent_source
                                        << ", persistent target " << persistent_target);
      kovadb::testing::TempDir dir;
      kova::MemoryFileSystem fs;
      std::optional<VectorStore> source(
          persistent_source
              ? ok(VectorStore::open_with_options(dir.file("src").string(), text_options()))
              : testutil::build(text_options()));
      fill_source(*source);
      if (HasFatalFailure()) return;
      std::optional<VectorStore> target(
          persistent_target
              ? ok(VectorStore::open_with_options(dir.file("dst").string(), dims_options(2), &fs))
              : testutil::build(dims_options(2)));
      must(target->set("own", {5, 5}, json::object()));

      auto merged = target->merge_from(*source);
      ASSERT_TRUE(merged.has_value()) << merged.error().message();
      EXPECT_EQ(*merged, 7u);
      ASSERT_TRUE(target->has_text_index());
      if (persistent_target) {
        // The texts made durable, the process ends: the log brings records and texts back.
        must(target->commit_text_index());
        kill_process(fs, target);
        target.emplace(ok(VectorStore::open(dir.file("dst").string(), &fs)));
        EXPECT_EQ(target->len(), 8u);
      }
      must(target->commit_text_index());
      for (const char* query : kQueries) {
        EXPECT_EQ(text_ids(*target, query), text_ids(*source, query)) << query;
      }
      // The comparison above is not idle: the source finds each form, and no more.
      EXPECT_EQ(text_ids(*source, "\"alpha beta\" epsilon zeta iota omicron"),
                (std::vector<std::string>{"array", "copy", "long", "queued", "replaced"}));
      EXPECT_TRUE(text_ids(*source, "\"theta iota\" kappa old lambda").empty());
      EXPECT_EQ(*target->get("array")->metadata, json::array({1, 2}));
      EXPECT_EQ(*target->get("replaced")->metadata, (json{{"k", 2}}));
    }
  }
}

TEST(MergeTest, RebuiltTextsIndexAsTheirOriginals) {
  VectorStore s = testutil::build(text_options());
  const text::TextIndex& index = *s.text_index();
  const std::string long_token(40, 'w');
  const struct {
    std::string text;
    std::string indexed;
  } cases[] = {
      {"", ""},
      {"  Hello,   WORLD! ", "hello world"},
      {long_token + " a " + long_token + " " + long_token + " b",
       std::string(40, 'x') + " a " + std::string(40, 'x') + " " + std::string(40, 'x') + " b"},
      {std::string(39, 'W'), std::string(39, 'w')},
      {"foo_bar don't \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       "foo bar don t \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index.indexed_form(c.text), c.indexed) << c.text;
    // What the index gives back indexes alike: it is its own indexed form.
    EXPECT_EQ(index.indexed_form(c.indexed), c.indexed) << c.text;
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    must(s.set_with_text("t" + std::to_string(i), {1, 1}, cases[i].text, json::object()));
  }
  must(s.commit_text_index());
  auto texts = s.text_index()->indexed_texts();
  ASSERT_TRUE(texts.has_value()) << texts.error().message();
  ASSERT_EQ(texts->size(), std::size(cases));
  for (const text::TextIndex::IndexedText& t : *texts) {
    EXPECT_EQ(t.text, cases[std::stoul(t.id.substr(1))].indexed) << t.id;
  }
}

// Every hit of `query` with its score, by id.
std::map<std::string, float> scored_hits(const VectorStore& store, const std::string& query) {
  auto hits = store.text_index()->search(query, 1000);
  EXPECT_TRUE(hits.has_value()) << hits.error().message();
  std::map<std::string, float> out;
  if (hits.has_value()) {
    for (const auto& [id, score] : *hits) out[id] = score;
  }
  return out;
}

// Terms whose lower case the tokenizer would take apart again: "İstanbul" lower-cases to an
// "i" with a combining dot, which splits when tokenised; 19 x "Ⱥ" (38 bytes) lower-cases to
// 57 bytes, too long to index. The copies bring them as the source holds them, in memory, in
// the log (replayed after the process ends) and in a committed text index.
TEST(MergeTest, TermsTheTokenizerWouldChangeKeepTheirHitsAndScores) {
  const std::string istanbul = "\xC4\xB0stanbul";
  std::string stroked;
  for (int i = 0; i < 19; ++i) stroked += "\xC8\xBA";
  VectorStore source = testutil::build(text_options());
  must(source.set_with_text("city", {1, 0}, "visit " + istanbul + " today", json::object()));
  must(source.set_with_text("stroke", {0, 1}, stroked + " common tail", json::object()));
  must(source.set_with_text("long", {1, 1}, "common " + std::string(45, 'q') + " words",
                            json::array({1})));
  must(source.set_with_text("plain", {2, 1}, "visit common words today", json::object()));
  must(source.commit_text_index());
  const std::vector<std::string> queries = {istanbul,
                                            "\"visit " + istanbul + "\"",
                                            "\"" + istanbul + " today\"",
                                            stroked,
                                            "\"" + stroked + " common\"",
                                            "visit",
                                            "today",
                                            "common",
                                            "words",
                                            "tail"};
  // The comparison is not idle: the source finds the terms.
  EXPECT_EQ(scored_hits(source, istanbul).size(), 1u);
  EXPECT_EQ(scored_hits(source, "\"" + istanbul + " today\"").size(), 1u);
  EXPECT_EQ(scored_hits(source, stroked).size(), 1u);
  auto expect_as_source = [&](const VectorStore& target) {
    for (const std::string& query : queries) {
      const std::map<std::string, float> want = scored_hits(source, query);
      const std::map<std::string, float> got = scored_hits(target, query);
      ASSERT_EQ(got.size(), want.size()) << query;
      for (const auto& [id, score] : want) {
        ASSERT_TRUE(got.contains(id)) << query << ": " << id;
        EXPECT_FLOAT_EQ(got.at(id), score) << query << ": " << id;
      }
    }
  };
  {
    SCOPED_TRACE("in memory");
    VectorStore target = testutil::build(dims_options(2));
    ASSERT_EQ(target.merge_from(source).value(), 4u);
    must(target.commit_text_index());
    expect_as_source(target);
  }
  for (const bool commit_first : {false, true}) {
    SCOPED_TRACE(commit_first ? "on disk, committed, then ended" : "on disk, ended at once");
    kovadb::testing::TempDir dir;
    kova::MemoryFileSystem fs;
    const std::string path = dir.file("dst").string();
    std::optional<VectorStore> target(
        ok(VectorStore::open_with_options(path, dims_options(2), &fs)));
    ASSERT_EQ(target->merge_from(source).value(), 4u);
    if (commit_first) {
      must(target->commit_text_index());
      expect_as_source(*target);
    }
    kill_process(fs, target);
    target.emplace(ok(VectorStore::open(path, &fs)));
    must(target->commit_text_index());
    expect_as_source(*target);
  }
}

// The target of the fault tests: a persistent store on a fault file system (its text index on
// disk in `dir`) with two records, one with a text.
std::optional<VectorStore> fault_target(kova::MemoryFileSystem& fs,
                                        const kovadb::testing::TempDir& dir) {
  std::optional<VectorStore> t(
      ok(VectorStore::open_with_options(dir.file("dst").string(), text_options(), &fs)));
  EXPECT_TRUE(t->set_with_text("own", {5, 5}, "common own", json{{"tok", "own"}}).has_value());
  EXPECT_TRUE(t->set("bare", {6, 6}, json::object()).has_value());
  EXPECT_TRUE(t->commit_text_index().has_value());
  return t;
}

// Every live record of `s` that names a token in its metadata is found by it, and every text
// hit of "common" is a live record.
void expect_texts_in_step(const VectorStore& s) {
  for (const std::string& id : s.ids()) {
    const std::optional<Record> record = s.get(id);
    const json& meta = *record->metadata;
    if (meta.is_object() && meta.contains("tok")) {
      EXPECT_EQ(text_ids(s, meta["tok"].get<std::string>()), std::vector<std::string>{id});
    }
  }
  for (const std::string& id : text_ids(s, "common")) EXPECT_TRUE(s.contains(id)) << id;
}

TEST(MergeTest, AFailedLogWriteChangesNothing) {
  // Enough records that the log writes out while the merge appends, not only at its sync.
  VectorStore source = testutil::build(text_options());
  for (int i = 0; i < 160; ++i) {
    const std::string tok = "tok" + std::to_string(i);
    must(source.set_with_text("m" + std::to_string(i), {float(i), 1},
                              "common " + tok + std::string(60, ' ') + "filler",
                              json{{"tok", tok}}));
  }
  uint64_t writes = 0;
  {
    kovadb::testing::TempDir dir;
    kova::MemoryFileSystem fs;
    std::optional<VectorStore> t = fault_target(fs, dir);
    const uint64_t before = fs.calls(kova::FsOp::kWrite);
    ASSERT_EQ(t->merge_from(source).value(), 160u);
    writes = fs.calls(kova::FsOp::kWrite) - before;
    ASSERT_GE(writes, 2u);
  }
  struct Fault {
    kova::FsOp op;
    uint64_t skip;
  };
  std::vector<Fault> faults = {{kova::FsOp::kSync, 0}};
  for (uint64_t k = 0; k < writes; ++k) faults.push_back({kova::FsOp::kWrite, k});
  for (const Fault& fault : faults) {
    SCOPED_TRACE(::testing::Message()
                 << (fault.op == kova::FsOp::kSync ? "sync" : "write ") << fault.skip);
    kovadb::testing::TempDir dir;
    kova::MemoryFileSystem fs;
    std::optional<VectorStore> t = fault_target(fs, dir);
    const auto before = contents(*t);
    const size_t slots = t->record_store().slot_count();

    fs.fail_after(fault.op, fault.skip);
    ASSERT_FALSE(t->merge_from(source).has_value());
    fs.clear_failures();
    EXPECT_EQ(contents(*t), before);
    EXPECT_EQ(t->record_store().slot_count(), slots);
    must(t->commit_text_index());
    EXPECT_EQ(text_ids(*t, "common"), std::vector<std::string>{"own"});

    // The log was cut back: nothing of the refused merge comes back.
    kill_process(fs, t);
    t.emplace(ok(VectorStore::open(dir.file("dst").string(), &fs)));
    EXPECT_EQ(contents(*t), before);
    must(t->commit_text_index());
    expect_texts_in_step(*t);

    // The store goes on: a write, and the merge again.
    must(t->set("after", {7, 7}, json::object()));
    ASSERT_TRUE(t->merge_from(source).has_value());
    must(t->commit_text_index());
    kill_process(fs, t);
    VectorStore again = ok(VectorStore::open(dir.file("dst").string(), &fs));
    EXPECT_EQ(again.len(), 163u);
    must(again.commit_text_index());
    expect_texts_in_step(again);
  }
}

TEST(MergeTest, AnEndedProcessKeepsWholeRecordsWithTheirTexts) {
  VectorStore source = testutil::build(text_options());
  for (int i = 0; i < 200; ++i) {
    // Half the texts beside their copy in an object, half beside metadata that is no object.
    const std::string text = "common tok" + std::to_string(i) + std::string(60, ' ') + "filler";
    must(source.set_with_text("m" + std::to_string(i), {float(i), 1}, text,
                              i % 2 == 0 ? json{{"text", text}} : json::array({i})));
  }
  // The process ends at each write or sync of the merge and of the text commit after it (as
  // a text search makes), and once after both.
  for (uint64_t k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    kovadb::testing::TempDir dir;
    kova::MemoryFileSystem fs;
    std::optional<VectorStore> t = fault_target(fs, dir);
    fs.crash_after(k);
    (void)t->merge_from(source);
    (void)t->commit_text_index();
    kill_process(fs, t);
    VectorStore again = ok(VectorStore::open(dir.file("dst").string(), &fs));
    must(again.commit_text_index());
    const std::vector<std::string> found = text_ids(again, "common");
    for (const std::string& id : again.ids()) {
      if (id != "bare") {
        EXPECT_TRUE(std::binary_search(found.begin(), found.end(), id)) << id;
      }
    }
    for (const std::string& id : found) EXPECT_TRUE(again.contains(id)) << id;
    if (k == 7) {
      EXPECT_EQ(again.len(), 202u);
    }
  }
}

TEST(MergeTest, RefusalsComeBeforeAnyChange) {
  kovadb::testing::TempDir dir;
  kova::MemoryFileSystem fs;
  std::optional<VectorStore> t = fault_target(fs, dir);
  const auto before = contents(*t);
  const uint64_t log_size = t->mutable_storage()->wal().logical_size();
  // An in-memory source holds what the log cannot: the merge is refused whole.
  VectorStore source = testutil::build(text_options());
  must(source.set_with_text("fine", {1, 1}, "common fine", json::object()));
  must(source.set(std::string(70000, 'x'), {1, 1}, json::object()));
  auto r = t->merge_from(source);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Record id too long: 70000 bytes (max 65536)");
  EXPECT_EQ(contents(*t), before);
  EXPECT_EQ(t->mutable_storage()->wal().logical_size(), log_size);
  must(t->commit_text_index());
  EXPECT_EQ(text_ids(*t, "common"), std::vector<std::string>{"own"});

  // A source whose queued texts cannot be committed (its text index directory is gone).
  std::optional<VectorStore> stuck(
      ok(VectorStore::open_with_options(dir.file("src").string(), text_options())));
  must(stuck->set_with_text("queued", {1, 1}, "common queued", json::object()));
  const std::filesystem::path text_dir = dir.file("src") / "text_index";
  std::filesystem::rename(text_dir, dir.file("away"));
  r = t->merge_from(*stuck);
  std::filesystem::rename(dir.file("away"), text_dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(contents(*t), before);
  EXPECT_EQ(t->mutable_storage()->wal().logical_size(), log_size);
  // Once the source's directory is sound again its next commit queues the lost texts again
  // from its log, and the merge brings them.
  must(stuck->commit_text_index());
  ASSERT_EQ(t->merge_from(*stuck).value(), 1u);
  must(t->commit_text_index());
  EXPECT_EQ(text_ids(*t, "common"), (std::vector<std::string>{"own", "queued"}));
}

}  // namespace
}  // namespace kovadb::store
