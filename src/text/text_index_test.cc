/*
 * Drives TextIndex through its public calls and checks what searches return, which errors come
 * back and what is left on disk. Adds and deletes are queued on an open index, a commit makes them
 * visible, and destroying the index gives up the writer lock, so tests that reopen a directory
 * first let the earlier index go out of scope. Calls expected to succeed are unwrapped by must(),
 * while expected refusals keep the Result and compare its message and its typed source error.
 * Refusals that must leave a directory alone are checked with a snapshot taken before and after.
 * The parameterized fixture runs the same write tests against an on-disk and an in-memory index.
 */
#include "src/text/text_index.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/testing/temp_dir.h"
#include "text_engine/core/directory/mmap_directory.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/index/index_meta.h"
#include "text_engine/core/indexer/index_writer.h"
#include "text_engine/core/schema/document/compact_doc.h"
#include "text_engine/core/schema/field_type.h"
#include "text_engine/core/schema/schema.h"

namespace kovadb::text {
namespace {

namespace fs = std::filesystem;
using brennox::error::BrennoxError;
using brennox::error::ErrorKind;

// The schema array of a database's text index as meta.json holds it, at the file's nesting
// depth (under the key "schema" of the top-level object).
constexpr const char* kSchemaJson = R"([
    {
      "name": "id",
      "type": "text",
      "options": {
        "indexing": {
          "record": "basic",
          "fieldnorms": true,
          "tokenizer": "raw"
        },
        "stored": true,
        "fast": false
      }
    },
    {
      "name": "text",
      "type": "text",
      "options": {
        "indexing": {
          "record": "position",
          "fieldnorms": true,
          "tokenizer": "default"
        },
        "stored": false,
        "fast": false
      }
    }
  ])";

// Compared in full, so the quotes and backticks inside the message count as much as its words.
constexpr const char* kLockText =
    "Failed to acquire Lockfile: LockBusy. Some(\"Failed to acquire index lock. If you are using "
    "a regular directory, this means there is already an `IndexWriter` working on this "
    "`Directory`, in this process or in a different process.\")";

// The engine's own sentence sits between the single quotes; the words before it are added when the
// error is turned into text.
constexpr const char* kMinimumBudgetText =
    "An invalid argument was passed: 'The memory arena in bytes per thread needs to be at least "
    "15000000.'";

// The whole meta.json of a new, empty text index.
std::string new_index_meta_json() {
  // The pieces join into one text that is compared byte for byte, so key order, indentation and
  // the final newline all matter.
  return std::string(R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  },
  "segments": [],
  "schema": )") +
         kSchemaJson + ",\n  \"opstamp\": 0,\n  \"checksum\": 1737081663\n}\n";
}

std::string read_file(const fs::path& path) {
  // A file that cannot be opened gives an empty string, the same as an empty file. Binary mode
  // keeps every byte as it is on disk.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names in `dir`, recursively, with their contents (for "nothing changed" checks).
std::vector<std::pair<std::string, std::string>> snapshot(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Names are relative to `dir`, and directories get a marker in place of contents, so a newly
    // created empty directory also shows as a difference.
    out.emplace_back(fs::relative(e.path(), dir).string(),
                     e.is_regular_file() ? read_file(e.path()) : std::string("<dir>"));
  }
  // Directory iteration has no defined order; without the sort two snapshots of the same tree
  // could compare unequal.
  std::sort(out.begin(), out.end());
  return out;
}

// Unwraps a result that has to be a success. On an error there is no value to return, so it
// records the message and aborts, which ends the whole test process; a call that is expected to
// fail must have its Result inspected directly.
template <typename T>
T must(Result<T, CoreError> r) {
  if (!r.has_value()) {
    ADD_FAILURE() << r.error().message();
    std::abort();
  }
  return std::move(r).value();
}
// The template would also match a Result<void, CoreError>, but overload resolution prefers this
// plain function.
void must(Result<void, CoreError> r) {
  if (!r.has_value()) {
    ADD_FAILURE() << r.error().message();
    std::abort();
  }
}

// Drops the scores and keeps the order of the hits, so comparing the outcome with a vector checks
// the ranking too.
std::vector<std::string> ids_of(const TextHits& hits) {
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.first);
  return ids;
}

// The default `k` is larger than the number of documents in any test that calls this, so no hit is
// cut off. A failing query aborts through must().
std::vector<std::string> search_ids(const TextIndex& index, std::string_view query,
                                    uint64_t k = 100) {
  return ids_of(must(index.search(query, k)));
}

TEST(TextSchemaTest, MetaFileOfTheSchemaIsTheFixedText) {
  brennox::index::IndexMeta meta;
  meta.schema = TextIndex::create_schema();
  // Metadata with only the schema filled in has to print as the same text that a newly opened
  // index writes to meta.json.
  EXPECT_EQ(brennox::index::meta_file_contents(meta), new_index_meta_json());

  const brennox::schema::Schema schema = TextIndex::create_schema();
  ASSERT_EQ(schema.num_fields(), 2u);
  // Field numbers follow the order in which fields are added. A later test writes to field 1
  // directly and relies on that being "text".
  EXPECT_EQ(schema.get_field("id").value().field_id(), 0u);
  EXPECT_EQ(schema.get_field("text").value().field_id(), 1u);
}

TEST(TextErrorTest, CoreErrorKeepsTheEngineErrorAndItsText) {
  const auto engine = BrennoxError::invalid_argument(
      "The memory arena in bytes per thread needs to be at least 15000000.");
  const CoreError core = to_core_error(engine);
  EXPECT_EQ(core.message(), kMinimumBudgetText);
  // The engine error stays reachable by its type, so a caller can branch on kind() instead of
  // parsing the message.
  const auto* source = core.source<BrennoxError>();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->kind(), ErrorKind::kInvalidArgument);
}

TEST(TextIndexOpenTest, MissingDirectoryGetsAnEmptyIndexThatReopensWithItsDocuments) {
  testing::TempDir tmp;
  // Neither "db" nor "text_index" exists yet, so opening has to create both levels.
  const fs::path path = tmp.path() / "db" / "text_index";
  {
    TextIndex index = must(TextIndex::open_with_config(path, 50));
    // The meta file is already complete after the open, before any commit.
    EXPECT_EQ(read_file(path / "meta.json"), new_index_meta_json());
    EXPECT_TRUE(search_ids(index, "hello").empty());
    must(index.add_document("r1", "hello world"));
    must(index.add_document("r2", "goodbye world"));
    must(index.commit());
    EXPECT_EQ(search_ids(index, "hello"), std::vector<std::string>{"r1"});
  }
  // The first index was destroyed at the end of the block above; while it lived, this open would
  // fail on the writer lock.
  TextIndex reopened = must(TextIndex::open_with_config(path, 50));
  EXPECT_EQ(search_ids(reopened, "hello"), std::vector<std::string>{"r1"});
  const std::vector<std::string> world = search_ids(reopened, "world");
  // Both documents match "world", and their relative order is not part of this check, hence the
  // sets.
  EXPECT_EQ(std::set<std::string>(world.begin(), world.end()), (std::set<std::string>{"r1", "r2"}));
}

TEST(TextIndexOpenTest, DirectoryWithStrayFilesAndNoMetaGetsANewIndex) {
  testing::TempDir tmp;
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // index opens.
  std::ofstream(tmp.path() / "stray.txt") << "not an index";
  fs::create_directory(tmp.path() / "sub");
  {
    TextIndex index = must(TextIndex::open_with_config(tmp.path(), 50));
    // "index" is a word of the stray file; no hit shows that its contents were not taken in.
    EXPECT_TRUE(search_ids(index, "index").empty());
  }
  EXPECT_EQ(read_file(tmp.path() / "meta.json"), new_index_meta_json());
  EXPECT_EQ(read_file(tmp.path() / "stray.txt"), "not an index");
}

TEST(TextIndexOpenTest, SecondOpenOfOneDirectoryFailsOnTheWriterLock) {
  testing::TempDir tmp;
  {
    TextIndex first = must(TextIndex::open_with_config(tmp.path(), 50));
    // The lock also holds within one process: `first` is still alive here, so a second writer on
    // the same directory is refused.
    auto second = TextIndex::open_with_config(tmp.path(), 50);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), kLockText);
    ASSERT_NE(second.error().source<BrennoxError>(), nullptr);
    EXPECT_EQ(second.error().source<BrennoxError>()->kind(), ErrorKind::kLockFailure);
    // The failed open took nothing from the first one.
    must(first.add_document("r1", "still writable"));
    must(first.commit());
  }
  // Releasing the index gives the lock up.
  TextIndex again = must(TextIndex::open_with_config(tmp.path(), 50));
  EXPECT_EQ(search_ids(again, "writable"), std::vector<std::string>{"r1"});
}

TEST(TextIndexOpenTest, WriterBudgetBounds) {
  testing::TempDir tmp;
  for (bool on_disk : {true, false}) {
    SCOPED_TRACE(on_disk ? "on disk" : "in memory");
    // Each call returns a fresh result, so an index opened in a temporary is destroyed, and its
    // lock released, at the end of that statement.
    auto open = [&](uint64_t buffer_mb) {
      return on_disk ? TextIndex::open_with_config(tmp.path() / "idx", buffer_mb)
                     : TextIndex::open_in_memory_with_config(buffer_mb);
    };
    // A megabyte counts as 1,000,000 bytes here: 14 gives 14,000,000, below the minimum of
    // 15,000,000, while 15 meets it exactly.
    auto small = open(14);
    ASSERT_FALSE(small.has_value());
    EXPECT_EQ(small.error().message(), kMinimumBudgetText);
    // The refused attempt gave its writer lock up again.
    EXPECT_TRUE(open(15).has_value());

    // A buffer whose size in bytes does not fit in 64 bits is refused before anything happens.
    for (uint64_t huge : {std::numeric_limits<uint64_t>::max() / 1'000'000 + 1,
                          std::numeric_limits<uint64_t>::max()}) {
      // The smaller value is 18,446,744,073,710, the first whose product with 1,000,000 exceeds
      // the 64-bit maximum of 18,446,744,073,709,551,615. Unchecked, the product would wrap around
      // to a small number.
      auto r = on_disk ? TextIndex::open_with_config(tmp.path() / "never", huge)
                       : TextIndex::open_in_memory_with_config(huge);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(),
                "The text index buffer of " + std::to_string(huge) +
                    " MB is too large: its size in bytes does not fit in 64 bits");
    }
    // The size check has to come before the directory is created, or the refused path would exist
    // now.
    EXPECT_FALSE(fs::exists(tmp.path() / "never"));
  }
}

// Writes an index of `schema` into `path` the way another program would have.
void write_foreign_index(const fs::path& path, brennox::schema::Schema schema) {
  fs::create_directories(path);
  auto directory = brennox::directory::MmapDirectory::open(path);
  // An ASSERT in a helper returns from the helper only: the test is marked as failed, but its
  // caller goes on running.
  ASSERT_TRUE(directory.has_value());
  auto created = brennox::index::IndexBuilder()
                     .set_schema(std::move(schema))
                     .create(std::make_unique<brennox::directory::MmapDirectory>(
                         std::move(directory).value()));
  ASSERT_TRUE(created.has_value()) << created.error().display();
}

// Both text fields get identical options, so the refusal cases differ in the names, numbers and
// kinds of the fields.
brennox::schema::FieldEntry text_entry(std::string name) {
  brennox::schema::TextOptions o;
  o.indexing = brennox::schema::TextFieldIndexing{};
  o.stored = true;
  return brennox::schema::FieldEntry(std::move(name), brennox::schema::FieldType::str(o));
}

TEST(TextIndexOpenTest, ExistingIndexOfAnotherSchemaOrDamagedMetaIsRefusedUnchanged) {
  using brennox::schema::SchemaBuilder;
  auto schema_of = [](std::vector<brennox::schema::FieldEntry> entries) {
    SchemaBuilder b;
    // Adding order decides the numbering: {text, id} makes "text" field 0, which is what the
    // swapped case needs.
    for (auto& e : entries) b.add_field(std::move(e));
    return std::move(b).build();
  };
  brennox::schema::NumericOptions numeric;
  numeric.indexed = true;
  numeric.stored = true;
  const brennox::schema::FieldEntry numeric_id("id", brennox::schema::FieldType::u64(numeric));

  struct Case {
    const char* name;
    std::optional<brennox::schema::Schema> schema;  // none: meta.json is written as `meta`
    std::string meta;
    std::string message;  // contained in the error's message
  };
  // The expected messages show how far the comparison gets. With swapped fields it stops at the
  // name of field 0; with one field, "id" passes and field 1 is absent; with a numeric "id" the
  // name matches and the type does not. The last case fails earlier, since the byte 0xff cannot
  // occur in UTF-8.
  const Case cases[] = {
      {"fields swapped", schema_of({text_entry("text"), text_entry("id")}), "",
       "The text index has another schema: field 0 is \"text\", not \"id\""},
      {"one field", schema_of({text_entry("id")}), "",
       "The text index has another schema: it has no field 1 (\"text\")"},
      {"id not text", schema_of({numeric_id, text_entry("text")}), "",
       "The text index has another schema: field \"id\" is not a text field"},
      {"meta not utf8", std::nullopt, "\xff\xfe", "Meta file does not contain valid utf8 file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    if (c.schema) {
      write_foreign_index(tmp.path(), *c.schema);
    } else {
      std::ofstream(tmp.path() / "meta.json", std::ios::binary) << c.meta;
    }
    // Taken after the setup and before the open, so that only what the refused open does can make
    // a difference.
    const auto before = snapshot(tmp.path());
    auto opened = TextIndex::open_with_config(tmp.path(), 50);
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().message().find(c.message), std::string::npos)
        << opened.error().message();
    EXPECT_EQ(snapshot(tmp.path()), before);
  }
}

TEST(TextIndexOpenTest, DirectoryThatCannotBeCreatedIsAnIoError) {
  testing::TempDir tmp;
  std::ofstream(tmp.path() / "file") << "in the way";
  // A regular file stands where a parent directory is needed, so the system refuses to create the
  // path. The source is therefore an IoError and not an engine error.
  auto opened = TextIndex::open_with_config(tmp.path() / "file" / "text_index", 50);
  ASSERT_FALSE(opened.has_value());
  ASSERT_NE(opened.error().source<IoError>(), nullptr);
  EXPECT_NE(opened.error().message().find("Not a directory"), std::string::npos)
      << opened.error().message();
  EXPECT_EQ(read_file(tmp.path() / "file"), "in the way");
}

// The name of the one file of `dir` that ends with `suffix`.
fs::path file_ending(const fs::path& dir, std::string_view suffix) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(suffix)) found.push_back(e.path());
  }
  // Anything but exactly one match fails the test, yet the function still returns: an empty path
  // for no match, the first one found for several.
  EXPECT_EQ(found.size(), 1u) << suffix;
  return found.empty() ? fs::path() : found.front();
}

void expect_data_corruption(const CoreError& error, std::string_view text) {
  EXPECT_NE(error.message().find("Data corrupted: "), std::string::npos) << error.message();
  EXPECT_NE(error.message().find(text), std::string::npos) << error.message();
  // The pointer is null when the source has another type, so this has to stop the helper before
  // the next line dereferences it.
  ASSERT_NE(error.source<BrennoxError>(), nullptr);
  EXPECT_EQ(error.source<BrennoxError>()->kind(), ErrorKind::kDataCorruption);
}

// Damage that used to open as an index with fewer or doubled documents is refused, and the
// files stay as they were.
TEST(TextIndexOpenTest, LostOrDoubledSegmentsAreDataCorruption) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*damage)(const fs::path&);
    const char* text;
  };
  const Case cases[] = {
      {"meta.json missing", [](const fs::path& dir) { fs::remove(dir / "meta.json"); },
       "the meta file is missing, but the directory holds the segment file "},
      {"segment listed twice",
       [](const fs::path& dir) {
         std::string meta = read_file(dir / "meta.json");
         // The searched text is 13 characters long and the 14th is the newline after it, so `open`
         // is the start of the first segment's indented "{" line.
         const size_t open = meta.find("\"segments\": [") + 14;
         // A newline, four spaces and "}" make 6 characters, so `close` lies just past the
         // segment's closing brace. Braces nested deeper have more indentation and do not match.
         const size_t close = meta.find("\n    }", open) + 6;
         // The copy goes in behind a comma, which keeps the JSON well-formed: the array now holds
         // the same segment twice.
         meta.insert(close, "," + meta.substr(open, close - open));
         std::ofstream(dir / "meta.json", std::ios::binary | std::ios::trunc) << meta;
       },
       " is listed twice."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    {
      TextIndex index = must(TextIndex::open_with_config(tmp.path(), 15));
      must(index.add_document("r1", "hello world"));
      // The commit writes the segment files. They are what sets the first case apart from a
      // directory with unrelated files, which gets a new index instead.
      must(index.commit());
    }
    c.damage(tmp.path());
    // Records the state after the damage, since that is what the refused open has to leave as it
    // is.
    const auto before = snapshot(tmp.path());
    auto opened = TextIndex::open_with_config(tmp.path(), 15);
    ASSERT_FALSE(opened.has_value());
    expect_data_corruption(opened.error(), c.text);
    EXPECT_EQ(snapshot(tmp.path()), before);
  }
}

// A damaged document store is refused when the index opens; a hit whose stored document holds
// no record id fails the search instead of going missing from it.
TEST(TextSearchDamageTest, HitsWithoutAReadableRecordIdFailTheSearch) {
  testing::TempDir tmp;
  {
    TextIndex index = must(TextIndex::open_with_config(tmp.path() / "store", 15));
    must(index.add_document("r1", "hello world"));
    must(index.commit());
  }
  // The document store's first block, damaged.
  const fs::path store = file_ending(tmp.path() / "store", ".store");
  std::string bytes = read_file(store);
  // Overwrites at most eight bytes and keeps the length, so the file differs in content only.
  for (size_t i = 0; i < 8 && i < bytes.size(); ++i) bytes[i] = '\xff';
  std::ofstream(store, std::ios::binary | std::ios::trunc) << bytes;

  // A document written with a text and no id.
  {
    // Creates an empty index with the right schema. The temporary is destroyed at the end of this
    // statement, which frees the lock for the engine writer opened below.
    must(TextIndex::open_with_config(tmp.path() / "no_id", 15));
    auto directory = brennox::directory::MmapDirectory::open(tmp.path() / "no_id");
    ASSERT_TRUE(directory.has_value());
    auto index = brennox::index::Index::open(
        std::make_unique<brennox::directory::MmapDirectory>(std::move(directory).value()));
    ASSERT_TRUE(index.has_value());
    auto writer = index.value().writer(15'000'000);
    ASSERT_TRUE(writer.has_value());
    brennox::schema::document::CompactDoc doc;
    // Field 1 is "text"; field 0, the record id, is left out. TextIndex::add_document takes an id,
    // so such a document is written through the engine itself.
    ASSERT_TRUE(doc.add_text(1, "hello there").has_value());
    ASSERT_TRUE(writer.value().add_document(std::move(doc)).has_value());
    ASSERT_TRUE(writer.value().commit().has_value());
  }

  auto damaged = TextIndex::open_with_config(tmp.path() / "store", 15);
  ASSERT_FALSE(damaged.has_value());
  expect_data_corruption(damaged.error(), "The checksum of the file's ");
  // The message also has to name the damaged file.
  EXPECT_NE(damaged.error().message().find(store.filename().string()), std::string::npos)
      << damaged.error().message();

  // This index opens without complaint, since its files are intact; the lack of an id only matters
  // once a hit is read.
  TextIndex index = must(TextIndex::open_with_config(tmp.path() / "no_id", 15));
  auto hits = index.search("hello", 10);
  ASSERT_FALSE(hits.has_value());
  ASSERT_NE(hits.error().source<BrennoxError>(), nullptr);
  EXPECT_EQ(hits.error().source<BrennoxError>()->kind(), ErrorKind::kDataCorruption)
      << hits.error().message();
  // A query that finds no hit has nothing to read.
  EXPECT_TRUE(search_ids(index, "absent").empty());
}

// The write behaviours hold on disk and in memory alike.
class TextIndexWritesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      // The parameter is true for the disk and false for memory. The optional lets the index be
      // built here, after the choice is known.
      index_.emplace(must(TextIndex::open_with_config(tmp_.path() / "text_index", 50)));
    } else {
      // Run from an empty working directory, so that any file the index wrote would show.
      ASSERT_EQ(::getcwd(cwd_, sizeof cwd_), cwd_);
      ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
      index_.emplace(must(TextIndex::open_in_memory_with_config(50)));
    }
  }
  void TearDown() override {
    // The index goes first, so that anything it might write while closing is covered by the check
    // below.
    index_.reset();
    if (!GetParam()) {
      EXPECT_TRUE(fs::is_empty(tmp_.path()));
      // The working directory belongs to the whole process, so it is put back for the tests that
      // follow and before the temporary directory is removed.
      ASSERT_EQ(::chdir(cwd_), 0);
    }
  }

  // Declared before the index, so it is destroyed after it.
  testing::TempDir tmp_;
  char cwd_[4096] = {};
  std::optional<TextIndex> index_;
};

TEST_P(TextIndexWritesTest, DocumentsBecomeVisibleAtCommit) {
  TextIndex& index = *index_;
  must(index.add_document("r1", "alpha beta"));
  EXPECT_TRUE(search_ids(index, "alpha").empty());
  must(index.commit());
  EXPECT_EQ(search_ids(index, "alpha"), std::vector<std::string>{"r1"});
  EXPECT_EQ(search_ids(index, "id:r1"), std::vector<std::string>{"r1"});
}

TEST_P(TextIndexWritesTest, SearchesOnSeveralThreadsAtOnceAgreeWithOneThread) {
  TextIndex& index = *index_;
  for (int i = 0; i < 300; ++i) {
    // Only multiples of 91 get the same word twice: documents 0, 91, 182 and 273 read "w0 w0 all"
    // and are the matches of the phrase query.
    must(index.add_document("r" + std::to_string(i),
                            "w" + std::to_string(i % 7) + " w" + std::to_string(i % 13) + " all"));
  }
  must(index.commit());
  // Every document holds "all" once among three words, so those scores tie and the order among
  // equals decides which 20 of 300 are returned. That order has to be the same on every thread.
  const std::vector<std::string> queries = {"w1", "w2 w5", "+w3 +w4", "\"w0 w0\"", "all", "w6 -w1"};
  std::vector<TextHits> expected;
  for (const std::string& q : queries) expected.push_back(must(index.search(q, 20)));
  // The threads only count, and the test thread checks the total once they are done.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (size_t q = 0; q < queries.size(); ++q) {
          auto hits = index.search(queries[q], 20);
          // Ids, scores and order all have to agree, over 4 threads times 20 rounds times 6
          // queries, or 480 searches.
          if (!hits.has_value() || *hits != expected[q]) ++mismatches;
        }
      }
    });
  }
  // The threads hold references to locals of this test, so they must end before the count is read
  // and the locals go away.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_P(TextIndexWritesTest, ReplacingATextBeforeOneCommitLeavesOnlyTheNewText) {
  TextIndex& index = *index_;
  must(index.add_document("r1", "old words"));
  must(index.add_document("r2", "old words"));
  must(index.commit());
  // The delete comes before the add: it applies to what was added earlier, so the new text queued
  // after it survives the commit.
  index.delete_document("r1");
  must(index.add_document("r1", "new text"));
  // Before the commit the old text is still what searches see.
  EXPECT_EQ(search_ids(index, "id:r1"), std::vector<std::string>{"r1"});
  EXPECT_EQ(search_ids(index, "new").size(), 0u);
  must(index.commit());
  EXPECT_EQ(search_ids(index, "id:r1"), std::vector<std::string>{"r1"});
  EXPECT_EQ(search_ids(index, "new"), std::vector<std::string>{"r1"});
  EXPECT_EQ(search_ids(index, "old"), std::vector<std::string>{"r2"});

  // Twice in one commit (delete, add, delete, add): still one document.
  index.delete_document("r2");
  must(index.add_document("r2", "first"));
  // This delete has to reach "first", which is queued but not committed; otherwise the id would
  // find two documents.
  index.delete_document("r2");
  must(index.add_document("r2", "second"));
  must(index.commit());
  EXPECT_EQ(search_ids(index, "id:r2"), std::vector<std::string>{"r2"});
  EXPECT_TRUE(search_ids(index, "first").empty());
  EXPECT_EQ(search_ids(index, "second"), std::vector<std::string>{"r2"});
}

TEST_P(TextIndexWritesTest, DeletesTakeEffectAtTheNextCommit) {
  TextIndex& index = *index_;
  must(index.add_document("r1", "shared one"));
  must(index.add_document("r2", "shared two"));
  must(index.commit());

  // Deleting an unknown id is not an error and has no effect on other documents.
  index.delete_document("never-added");
  index.delete_document("r1");
  EXPECT_EQ(search_ids(index, "one"), std::vector<std::string>{"r1"});
  must(index.commit());
  EXPECT_TRUE(search_ids(index, "one").empty());
  EXPECT_EQ(search_ids(index, "shared"), std::vector<std::string>{"r2"});

  // A commit with nothing queued changes nothing.
  must(index.commit());
  EXPECT_EQ(search_ids(index, "shared"), std::vector<std::string>{"r2"});
}

// The terms of a document as indexed_texts() gives them: indexed as they are (no lower-casing,
// no length limit), at their positions; a form that does not decode is refused.
TEST(TextIndexTokensTest, TermsAreIndexedAsGivenAndABadFormIsRefused) {
  TextIndex index = must(TextIndex::open_in_memory_with_config(50));
  // Four bytes, lowest first: 50 becomes 0x32 followed by three zero bytes.
  auto u32 = [](uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
  };
  // One term is its position, its length in bytes and then its bytes, so "two" takes 4 + 4 + 3 =
  // 11 bytes.
  auto term = [&](uint32_t position, const std::string& text) {
    return u32(position) + u32(static_cast<uint32_t>(text.size())) + text;
  };
  const std::string long_term(50, 'z');
  // The leading 3 is the number of terms. They are given out of position order: 0, 2, 1.
  must(index.add_tokens("t", u32(3) + term(0, "two") + term(2, long_term) + term(1, "Upper")));
  must(index.add_document("plain", "two Upper"));
  must(index.commit());
  // The query is analyzed to lower case and so finds "plain". Document "t" has "Upper" right after
  // "two" as well, but with its capital kept, so it does not match.
  EXPECT_EQ(search_ids(index, "\"two Upper\""), std::vector<std::string>{"plain"});
  auto texts = must(index.indexed_texts());
  ASSERT_EQ(texts.size(), 2u);
  // The order of the returned texts is not assumed, so the document is picked by its id.
  const TextIndex::IndexedText& t = texts[0].id == "t" ? texts[0] : texts[1];
  // Found again from its terms, which the rebuilt text alone would not index to.
  EXPECT_FALSE(t.tokens.empty());
  TextIndex copy = must(TextIndex::open_in_memory_with_config(50));
  must(copy.add_tokens("t", t.tokens));
  must(copy.commit());
  // A round trip: the form read from one index, added to an empty one, reads back as identical
  // bytes.
  EXPECT_EQ(must(copy.indexed_texts())[0].tokens, t.tokens);

  // In order: no term count at all, a count without a term, two terms announced but one given, a
  // length of 9 with only 2 bytes left, and a byte left over after the last term.
  const std::string bad[] = {"", u32(1), u32(2) + term(0, "a"), u32(1) + u32(0) + u32(9) + "ab",
                             u32(1) + term(0, "a") + "x"};
  for (const std::string& form : bad) {
    auto added = index.add_tokens("bad", form);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().message(), "the terms of a document do not decode");
  }
}

INSTANTIATE_TEST_SUITE_P(DiskAndMemory, TextIndexWritesTest, ::testing::Bool(),
                         [](const auto& param_info) {
                           // The returned name becomes part of the test name, which may hold only
                           // letters, digits and underscores.
                           return param_info.param ? "OnDisk" : "InMemory";
                         });

}  // namespace
}  // namespace kovadb::text
