/*
 * Checks the text of an index's meta.json in both directions, and the segment records behind it.
 * The tests build an IndexMeta in memory, turn it into text, put that text or a hand-written one
 * into a RAM directory and read it back through load_metas. Each load gets a SegmentMetaTracker
 * whose count of live records shows whether handles were left behind, so the scopes in which
 * trackers, results and handles live are part of what is tested. Expected texts and error columns
 * are literals, so a change of layout, key order or parser position fails here.
 */
#include "text_engine/core/index/index_meta.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "src/common/check.h"
#include "src/common/crc32.h"
#include "text_engine/common/debug.h"
#include "text_engine/core/directory/ram_directory.h"

namespace brennox::index {
namespace {

using namespace std::string_literals;
using schema::FieldEntry;
using schema::FieldType;
using schema::IndexRecordOption;
using schema::TextFieldIndexing;
using schema::TokenizerName;

// An in-memory directory holding the given files by name.
class StringFiles {
 public:
  // A failed write is reported with EXPECT because gtest's ASSERT macros return from the function
  // and cannot be used in a constructor. The default argument gives an empty directory, which
  // stands for a missing meta.json.
  explicit StringFiles(const std::map<std::filesystem::path, std::string>& files = {}) {
    for (const auto& [path, text] : files) {
      auto written = directory_.atomic_write(
          path, common::Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      EXPECT_TRUE(written.has_value());
    }
  }
  // The reference is valid only while this object lives. The tests call this on a temporary, which
  // lasts until the end of the full expression, so load_metas must be done with the directory when
  // it returns.
  const directory::Directory& reader() const { return directory_; }

 private:
  directory::RamDirectory directory_;
};

// The schema of the text search adapter.
schema::Schema adapter_schema() {
  schema::SchemaBuilder b;
  b.add_field(FieldEntry("id", FieldType::str({TextFieldIndexing{IndexRecordOption::kBasic, true,
                                                                 TokenizerName("raw")},
                                               true,
                                               {},
                                               false})));
  b.add_field(FieldEntry(
      "text", FieldType::str({TextFieldIndexing{IndexRecordOption::kWithFreqsAndPositions, true,
                                                TokenizerName("default")},
                              false,
                              {},
                              false})));
  return std::move(b).build();
}

// The exact bytes for adapter_schema with default settings, final line feed included. The
// dedicated-thread key is absent because its default is true and it is written only when false.
// The checksum covers the bytes up to the 0 of the last opstamp, before the comma, so an edit to
// anything above it needs a new number here.
constexpr const char* kNewIndexFile = R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  },
  "segments": [],
  "schema": [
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
  ],
  "opstamp": 0,
  "checksum": 1737081663
}
)";

TEST(IndexMetaTest, NewIndexFileText) {
  IndexMeta meta;
  meta.schema = adapter_schema();
  EXPECT_EQ(meta_file_contents(meta), kNewIndexFile);

  // The values are positional: compression, dedicated thread, block size. Each differs from its
  // default, so the flag now has to appear in the text, and the quote inside the payload has to
  // come out escaped.
  meta.index_settings = {store::compressors::Compressor::kNone, false, 4096};
  meta.schema = schema::Schema();
  meta.opstamp = 12;
  meta.payload = "p\"q";
  EXPECT_EQ(serialize_index_meta(meta), R"({
  "index_settings": {
    "docstore_compression": "none",
    "docstore_compress_dedicated_thread": false,
    "docstore_blocksize": 4096
  },
  "segments": [],
  "schema": [],
  "opstamp": 12,
  "payload": "p\"q"
})");
}

TEST(IndexMetaTest, SegmentsWrittenReadAndWrittenAgain) {
  const SegmentMetaTracker tracker;
  const SegmentId id = SegmentId::from_uuid_string("0123456789abcdef0123456789abcdef").value();
  IndexMeta meta;
  meta.schema = adapter_schema();
  meta.opstamp = 43;
  // with_deletes makes a second record, and the one from new_segment_meta loses its last handle at
  // the end of the statement. The segment has 10 documents of which 3 are deleted, hence the 7
  // expected after loading.
  meta.segments.push_back(tracker.new_segment_meta(id, 10).with_deletes(3, 42));
  // A segment with no documents and no deletes. Its id is random, so the expected text is matched
  // in two pieces: one stops just before this id, the other starts on the line after it.
  meta.segments.push_back(tracker.new_segment_meta(SegmentId::generate_random(), 0));
  const std::string text = meta_file_contents(meta);
  EXPECT_NE(text.find(R"(
  "segments": [
    {
      "segment_id": "01234567-89ab-cdef-0123-456789abcdef",
      "max_doc": 10,
      "deletes": {
        "num_deleted_docs": 3,
        "opstamp": 42
      }
    },
    {
      "segment_id": ")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(
      "max_doc": 0,
      "deletes": null
    }
  ],
  "schema": [)"),
            std::string::npos)
      << text;

  // A second tracker, so that the counts below cover the loaded records and not those made for
  // writing.
  const SegmentMetaTracker reader_tracker;
  auto loaded = load_metas(StringFiles{{{"meta.json", text}}}.reader(), reader_tracker);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  // Writing the loaded record again must give the same bytes, which also covers the random id and
  // the checksum that the two partial matches leave out.
  EXPECT_EQ(meta_file_contents(*loaded), text);
  EXPECT_EQ(loaded->schema, meta.schema);
  ASSERT_EQ(loaded->segments.size(), 2u);
  const SegmentMeta& first = loaded->segments[0];
  EXPECT_EQ(first.id(), id);
  EXPECT_EQ(first.num_docs(), 7u);
  EXPECT_EQ(first.delete_opstamp(), 42u);
  // The flag belongs to the running process and is not in the file: new_segment_meta sets it,
  // while a record read from meta.json starts with it cleared.
  EXPECT_FALSE(first.keep_temp_store_file());
  EXPECT_EQ(reader_tracker.num_alive(), 2u);
  // Assigning an error destroys the loaded IndexMeta and with it the last handles on both records.
  // The reference `first` dangles from here on and must not be used below.
  loaded = kovadb::unexpected(error::BrennoxError());
  EXPECT_EQ(reader_tracker.num_alive(), 0u);
}

struct LoadCase {
  const char* name;
  std::string file;      // meta.json; "<none>" for no file
  const char* expected;  // the description, or its start when `prefix_only`
};

TEST(IndexMetaTest, LoadMetasFailures) {
  const std::string segment =
      R"({"segment_id":"01234567-89ab-cdef-0123-456789abcdef","max_doc":1})";
  // The column tells where parsing stopped. A duplicate key is reported at the end of its second
  // appearance (column 48) and a missing field at the closing brace of its object (column 27). Too
  // many deletes are reported at the brace closing the segment (column 119), after both numbers
  // have been read. A segment listed twice is reported at the end of the second record: 13
  // characters of lead-in, 65 for the first record, a comma and 65 more make 144. That message
  // gives the id without hyphens although the file has them.
  const LoadCase cases[] = {
      {"not utf-8", "{\"segments\":[],\"schema\":[],\"opstamp\":0,\"payload\":\"\xff\"}",
       "Meta file does not contain valid utf8 file."},
      {"duplicate opstamp", R"({"segments":[],"schema":[],"opstamp":1,"opstamp":2})",
       "Error(\"duplicate field `opstamp`\", line: 1, column: 48)"},
      {"missing schema", R"({"segments":[],"opstamp":0})",
       "Error(\"missing field `schema`\", line: 1, column: 27)"},
      {"duplicate stored field",
       R"({"segments":[],"schema":[{"name":"a","type":"facet","options":{"stored":true}},)"
       R"({"name":"a","type":"facet","options":{"stored":false}}],"opstamp":0})",
       "Error(\"Field already exists in schema a\", line: 1, column: 133)"},
      {"bad uuid", R"({"segments":[{"segment_id":"nope","max_doc":1}],"schema":[],"opstamp":0})",
       "Error(\"UUID parsing failed: invalid length 4, expected 32 digits, 36 characters in "
       "groups 8-4-4-4-12, or that form in braces or after `urn:uuid:`\", line: 1, column: 33)"},
      {"max_doc beyond u32",
       R"({"segments":[{"segment_id":"0123456789abcdef0123456789abcdef","max_doc":4294967296}],)"
       R"("schema":[],"opstamp":0})",
       "Error(\"invalid value: integer `4294967296`, expected u32\", line: 1, column: 82)"},
      {"deletes without opstamp",
       R"({"segments":[{"segment_id":"0123456789abcdef0123456789abcdef","max_doc":1,)"
       R"("deletes":{"num_deleted_docs":1}}],"schema":[],"opstamp":0})",
       "Error(\"missing field `opstamp`\", line: 1, column: 106)"},
      {"more deletes than docs",
       R"({"segments":[{"segment_id":"0123456789abcdef0123456789abcdef","max_doc":1,)"
       R"("deletes":{"num_deleted_docs":2,"opstamp":3}}],"schema":[],"opstamp":0})",
       "Error(\"There cannot be more deleted docs than there are docs.\", line: 1, column: "
       "119)"},
      {"segment listed twice",
       "{\"segments\":[" + segment + "," + segment + R"(],"schema":[],"opstamp":0})",
       "Error(\"The segment 0123456789abcdef0123456789abcdef is listed twice.\", line: 1, "
       "column: 144)"},
      {"settings of the wrong kind",
       R"({"segments":[],"index_settings":3,"schema":[],"opstamp":0})",
       "Error(\"invalid type: integer `3`, expected struct IndexSettings\", line: 1, column: 33)"},
      {"zstd",
       R"({"segments":[],"index_settings":{"docstore_compression":"zstd"},"schema":[],)"
       R"("opstamp":0})",
       "Error(\"unsupported variant `zstd`, please enable Brennox's `zstd-compression` feature\", "
       "line: 1, column: 62)"},
      {"not an object", "[]",
       "Error(\"invalid length 0, expected struct UntrackedIndexMeta with 5 elements\", line: "
       "1, column: 2)"},
      {"trailing text", R"({"segments":[],"schema":[],"opstamp":0} x)",
       "Error(\"trailing characters\", line: 1, column: 41)"},
  };
  // Shared by the whole table and the load after it, so the zero count at the end speaks for each
  // of these failures.
  const SegmentMetaTracker tracker;
  for (const LoadCase& c : cases) {
    auto loaded = load_metas(StringFiles{{{"meta.json", c.file}}}.reader(), tracker);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    const auto* corruption = loaded.error().get_if<error::ErrorKind::kDataCorruption>();
    ASSERT_NE(corruption, nullptr) << c.name;
    EXPECT_EQ(corruption->filepath, std::filesystem::path("meta.json"));
    // Bytes that are not UTF-8 give a fixed description. The other cases wrap the parser's message
    // between a lead-in and the file's content in debug form.
    if (std::string_view(c.expected).starts_with("Meta file")) {
      EXPECT_EQ(corruption->description, c.expected) << c.name;
      continue;
    }
    EXPECT_EQ(corruption->description, "Meta file cannot be deserialized. " +
                                           std::string(c.expected) +
                                           ". Content: " + common::debug_str(c.file))
        << c.name;
  }
  // A segment before the fault is not tracked either.
  auto failed = load_metas(
      StringFiles{{{"meta.json", "{\"segments\":[" + segment + "],\"opstamp\":0}"}}}.reader(),
      tracker);
  EXPECT_FALSE(failed.has_value());
  // `failed` is still in scope, so a handle kept inside it would be counted. Its text holds a
  // complete segment, and the missing schema is noticed only at the closing brace.
  EXPECT_EQ(tracker.num_alive(), 0u);

  auto missing = load_metas(StringFiles{}.reader(), tracker);
  ASSERT_FALSE(missing.has_value());
  // A missing file is reported as an OpenReadError that wraps FileDoesNotExist, not as data
  // corruption, so a caller can tell an absent index from a damaged one.
  const auto* open = missing.error().get_if<error::ErrorKind::kOpenReadError>();
  ASSERT_NE(open, nullptr);
  const auto* not_found = open->get_if<error::OpenReadError::FileDoesNotExist>();
  ASSERT_NE(not_found, nullptr);
  EXPECT_EQ(not_found->path, std::filesystem::path("meta.json"));
}

// The checksum closes the file and covers every byte before it: any edit of the members
// (a lowered deletes count, a renamed key, a dropped segment) is refused, while files without
// a checksum (written before it) open as they did.
TEST(IndexMetaTest, ChecksumRefusesEditedFilesAndIsOptional) {
  const SegmentMetaTracker tracker;
  IndexMeta meta;
  meta.schema = adapter_schema();
  meta.opstamp = 43;
  meta.segments.push_back(
      tracker
          .new_segment_meta(SegmentId::from_uuid_string("0123456789abcdef0123456789abcdef").value(),
                            10)
          .with_deletes(3, 42));
  meta.payload = "p";
  const std::string text = meta_file_contents(meta);
  const size_t lead = text.rfind(",\n  \"checksum\": ");
  ASSERT_NE(lead, std::string::npos);
  // The lead-in is 16 characters long: comma, line feed, two blanks, the quoted key of 10, colon
  // and blank. The 3 taken off the end are the line feed, brace and line feed that close the file.
  const std::string digits = text.substr(lead + 16, text.size() - lead - 16 - 3);
  // The sum stops before the comma at `lead`, so the checksum member covers neither itself nor its
  // separator.
  EXPECT_EQ(digits, std::to_string(kovadb::crc32(text.data(), lead)));
  EXPECT_EQ(text.substr(0, lead) + "\n}\n", serialize_index_meta(meta) + "\n");

  // Edits the first match in a copy of the text, so `from` has to be specific: "opstamp": 43 finds
  // the commit's stamp because the deletes carry 42. When nothing matches, the test is marked
  // failed and the text returned unchanged, since replace at npos would throw.
  const auto replaced = [&text](std::string_view from, std::string_view to) {
    std::string out = text;
    const size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? out : out.replace(at, from.size(), to);
  };
  std::string other_digits = digits;
  // Changes the last digit and keeps the length: a number ending in 3 then ends in 4, and one
  // ending in 9 ends in 0.
  other_digits.back() = other_digits.back() == '9' ? '0' : static_cast<char>(digits.back() + 1);
  const std::string mismatch = "Meta file checksum mismatch: the file records ";
  const std::string misplaced =
      "Meta file checksum is not the file's last member, where it is written.";
  // The first three edits leave valid JSON, so the checksum is what catches them. With "deletez"
  // the key would be unknown and skipped, and the segment would load as if nothing had been
  // deleted. The later edits keep the right number but alter the exact closing bytes or the
  // member's place, down to one extra blank, and get the other description.
  const std::pair<std::string, std::string> refused[] = {
      {replaced("\"num_deleted_docs\": 3", "\"num_deleted_docs\": 2"), mismatch},
      {replaced("\"deletes\"", "\"deletez\""), mismatch},
      {replaced("\"opstamp\": 43", "\"opstamp\": 44"), mismatch},
      {replaced("\"checksum\": " + digits, "\"checksum\": " + other_digits), mismatch},
      {replaced("\"checksum\": ", "\"checksum\":  "), misplaced},
      {replaced("\n}\n", "}\n"), misplaced},
      // As a tool that rewrites JSON with sorted keys would leave it.
      {"{\n  \"checksum\": " + digits + "," + text.substr(1, lead - 1) + "\n}\n", misplaced},
  };
  for (const auto& [file, description] : refused) {
    auto loaded = load_metas(StringFiles{{{"meta.json", file}}}.reader(), tracker);
    ASSERT_FALSE(loaded.has_value()) << file;
    const auto* corruption = loaded.error().get_if<error::ErrorKind::kDataCorruption>();
    ASSERT_NE(corruption, nullptr) << file;
    EXPECT_EQ(corruption->filepath, std::filesystem::path("meta.json"));
    EXPECT_TRUE(corruption->description.starts_with(description)) << file << "\n"
                                                                  << corruption->description;
  }
  // The old digits follow directly after the inserted ones, which makes one number far beyond 32
  // bits. Only the refusal is checked, not its description.
  auto too_big = load_metas(
      StringFiles{{{"meta.json", replaced("\"checksum\": ", "\"checksum\": 9999999999")}}}.reader(),
      tracker);
  ASSERT_FALSE(too_big.has_value());

  // Accepted: the file as written; without the member; with the member's key damaged (the
  // member is then unknown, and the rest of the file is as written).
  for (const std::string& file :
       {text, serialize_index_meta(meta) + "\n", replaced("\"checksum\"", "\"checksun\"")}) {
    auto loaded = load_metas(StringFiles{{{"meta.json", file}}}.reader(), tracker);
    ASSERT_TRUE(loaded.has_value()) << file << "\n" << loaded.error().display();
    ASSERT_EQ(loaded->segments.size(), 1u);
    EXPECT_EQ(loaded->segments[0].num_deleted_docs(), 3u);
    // The checksum is computed afresh from the members when writing, so the two files without a
    // usable one also come back as the full text.
    EXPECT_EQ(meta_file_contents(*loaded), text);
  }
}

TEST(IndexMetaTest, LoadMetasAcceptedForms) {
  struct Case {
    const char* name;
    std::string file;
    IndexSettings settings;
    size_t segments;
    std::optional<std::string> payload;
  };
  const IndexSettings defaults;
  // Missing settings take their defaults one by one, and unknown keys are skipped at each level
  // shown. The two ids differ in their last digit, because the same id in both forms would be
  // refused as listed twice. The array form has its own order: segments, index_settings, schema,
  // opstamp, payload, whereas the written file puts index_settings first.
  const Case cases[] = {
      {"no settings, unknown keys",
       R"({"extra":{"a":[1,{}]},"segments":[],"schema":[],"opstamp":5,"x":null})", defaults, 0,
       std::nullopt},
      {"empty settings, null payload",
       R"({"index_settings":{},"segments":[],"schema":[],"opstamp":5,"payload":null})", defaults, 0,
       std::nullopt},
      {"partial settings",
       R"({"index_settings":{"docstore_compress_dedicated_thread":false,"other":1},)"
       R"("segments":[],"schema":[],"opstamp":5})",
       {store::compressors::Compressor::kLz4, false, 16384},
       0,
       std::nullopt},
      {"both id forms",
       R"({"segments":[{"segment_id":"0123456789abcdef0123456789abcdef","max_doc":2,)"
       R"("deletes":null},)"
       R"({"max_doc":3,"segment_id":"01234567-89ab-cdef-0123-456789abcdee","note":1}],)"
       R"("schema":[],"opstamp":5,"payload":"hi"})",
       defaults, 2, "hi"},
      {"array form",
       R"([[], {"docstore_blocksize": 100}, [], 5, null])",
       {store::compressors::Compressor::kLz4, true, 100},
       0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // A new tracker for each case, so its count must equal that case's number of segments.
    const SegmentMetaTracker tracker;
    auto loaded = load_metas(StringFiles{{{"meta.json", c.file}}}.reader(), tracker);
    ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().display();
    EXPECT_EQ(loaded->index_settings, c.settings) << c.name;
    EXPECT_EQ(loaded->segments.size(), c.segments) << c.name;
    EXPECT_EQ(loaded->opstamp, 5u) << c.name;
    EXPECT_EQ(loaded->payload, c.payload) << c.name;
    EXPECT_EQ(tracker.num_alive(), c.segments) << c.name;
    // A null payload is written back without the key.
    EXPECT_EQ(serialize_index_meta(*loaded).find("payload") != std::string::npos,
              c.payload.has_value());
  }
}

TEST(IndexMetaTest, TrackerFilesAndDeletes) {
  const SegmentMetaTracker tracker;
  const SegmentId id = SegmentId::from_uuid_string("0123456789abcdef0123456789abcdef").value();
  const std::string digits = "0123456789abcdef0123456789abcdef";
  {
    SegmentMeta fresh = tracker.new_segment_meta(id, 10);
    EXPECT_TRUE(fresh.keep_temp_store_file());
    // Without deletes the stamp in the file name is 0, and file_paths still lists that name, which
    // makes 8 paths while the temporary store is kept.
    EXPECT_EQ(fresh.relative_path(SegmentFileKind::kDelete), digits + ".0.del");
    EXPECT_EQ(fresh.relative_path(SegmentFileKind::kFieldNorms), digits + ".fieldnorm");
    EXPECT_EQ(fresh.file_paths().size(), 8u);
    EXPECT_TRUE(fresh.file_paths().contains(digits + ".store.temp"));

    {
      const SegmentMeta copy = fresh;
      // The setter is const because it changes the flag behind the shared pointer, not the record,
      // so `fresh` sees the change and its paths drop from 8 to 7.
      copy.set_keep_temp_store_file(false);  // shared by every copy
    }
    EXPECT_FALSE(fresh.keep_temp_store_file());
    EXPECT_EQ(fresh.file_paths().size(), 7u);
    EXPECT_FALSE(fresh.file_paths().contains(digits + ".store.temp"));

    // Deleting all 10 documents is the upper limit that with_deletes accepts; 11 is refused below.
    const SegmentMeta deleted = fresh.with_deletes(10, 42);
    EXPECT_EQ(deleted.id(), id);
    EXPECT_EQ(deleted.num_docs(), 0u);
    EXPECT_TRUE(deleted.has_deletes());
    EXPECT_EQ(deleted.relative_path(SegmentFileKind::kDelete), digits + ".42.del");
    EXPECT_FALSE(fresh.has_deletes());
    // Two records, `fresh` and `deleted`. The copy made above shared the record of `fresh` and
    // never counted separately.
    EXPECT_EQ(tracker.num_alive(), 2u);
    try {
      (void)fresh.with_deletes(11, 43);
      FAIL();
    } catch (const kovadb::AssertionFailure& e) {
      EXPECT_STREQ(e.what(), "There cannot be more deleted docs than there are docs.");
    }
    // The refused call must not leave a record behind in the tracker.
    EXPECT_EQ(tracker.num_alive(), 2u);
    fresh = deleted;  // the first record loses its last handle
    // Both variables now share the record with stamp 42, and the tracker counts records, not
    // handles.
    ASSERT_EQ(tracker.all().size(), 1u);
    EXPECT_EQ(tracker.all()[0].delete_opstamp(), 42u);
  }
  EXPECT_EQ(tracker.num_alive(), 0u);
  EXPECT_EQ(meta_filepath(), "meta.json");
  EXPECT_EQ(managed_filepath(), ".managed.json");
}

}  // namespace
}  // namespace brennox::index
