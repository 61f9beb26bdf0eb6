// Round trip of a commit-point record with 1,000 segment entries (about 140 KB): read with the
// record reader and written back pretty, beside a DOM parse and dump(2) of the same text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "text_engine/common/json_reader.h"
#include "text_engine/common/json_writer.h"

namespace {

using brennox::common::JsonMember;
using brennox::common::JsonReader;
using brennox::common::JsonRecord;
using brennox::common::JsonWriter;

// The records of the file, reduced to what the round trip touches.
struct DeleteMeta {
  uint32_t num_deleted_docs = 0;
  uint64_t opstamp = 0;
};
struct SegmentEntry {
  uint8_t id[16] = {};
  uint32_t max_doc = 0;
  // Empty stands for a JSON null, which write_meta writes out rather than leaving the member out.
  std::optional<DeleteMeta> deletes;
};
struct Indexing {
  // An index into kRecords, as type below is into kTypes and compression into kCompressors.
  size_t record = 0;
  bool fieldnorms = true;
  std::string tokenizer = "default";
};
struct FieldEntry {
  std::string name;
  size_t type = 0;
  std::optional<Indexing> indexing;
  bool stored = false;
  bool fast = false;
};
struct Meta {
  // Index 1 is "lz4". The defaults in these structs remain when an optional member is absent from
  // the text.
  size_t compression = 1;
  bool dedicated_thread = true;
  size_t blocksize = 16384;
  std::vector<SegmentEntry> segments;
  std::vector<FieldEntry> schema;
  uint64_t opstamp = 0;
  std::optional<std::string> payload;
};

// The position of a name in these three tables is the value stored in the structs, so reordering a
// table changes what existing values mean.
constexpr std::string_view kCompressors[] = {"none", "lz4"};
constexpr std::string_view kRecords[] = {"basic", "freq", "position"};
constexpr std::string_view kTypes[] = {"text", "u64",   "i64",   "f64",         "bool",
                                       "date", "facet", "bytes", "json_object", "ip_addr"};

// The position of a member here is the number its read callback receives, so the order must match
// the switch in read_meta. The false marks a member that may be absent; the same holds for the
// other member tables.
constexpr JsonMember kSettingsMembers[] = {{"docstore_compression", false},
                                           {"docstore_compress_dedicated_thread", false},
                                           {"docstore_blocksize", false}};
constexpr JsonRecord kSettingsRecord{"struct IndexSettings", kSettingsMembers};
constexpr JsonMember kDeleteMembers[] = {{"num_deleted_docs"}, {"opstamp"}};
constexpr JsonRecord kDeleteRecord{"struct DeleteMeta", kDeleteMembers};
constexpr JsonMember kSegmentMembers[] = {{"segment_id"}, {"max_doc"}, {"deletes", false}};
constexpr JsonRecord kSegmentRecord{"struct InnerSegmentMeta", kSegmentMembers};
constexpr JsonMember kIndexingMembers[] = {
    {"record", false}, {"fieldnorms", false}, {"tokenizer", false}};
constexpr JsonRecord kIndexingRecord{"struct TextFieldIndexing", kIndexingMembers};
constexpr JsonMember kTextOptionsMembers[] = {
    {"indexing", false}, {"stored", false}, {"fast", false}};
constexpr JsonRecord kTextOptionsRecord{"struct TextOptions", kTextOptionsMembers};
constexpr JsonMember kFieldMembers[] = {{"name"}, {"type"}, {"options"}};
constexpr JsonRecord kFieldRecord{"struct FieldEntry", kFieldMembers};
constexpr JsonMember kMetaMembers[] = {
    {"segments"}, {"index_settings", false}, {"schema"}, {"opstamp"}, {"payload", false}};
constexpr JsonRecord kMetaRecord{"struct UntrackedIndexMeta", kMetaMembers};

// Gives 0 to 15 for a hex digit of either case and -1 for any other character: 'c' gives 99 - 97 +
// 10 = 12.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits into 16 bytes, skipping hyphens wherever they stand. k counts digits, not
// characters, so hyphens do not shift the bytes.
bool read_uuid(JsonReader& r, uint8_t (&id)[16]) {
  std::string_view s;
  if (!r.read_string_view(s)) return false;
  size_t k = 0;
  for (size_t i = 0; i < s.size() && k < 32; ++i) {
    if (s[i] == '-') continue;
    const int v = hex_value(s[i]);
    if (v < 0) return r.fail("UUID parsing failed: invalid character");
    // An even digit sets the high half and clears the low one, then the odd digit fills the low
    // half: "a7" gives 0xA0 and then 0xA7.
    id[k / 2] = static_cast<uint8_t>(k % 2 == 0 ? v << 4 : id[k / 2] | v);
    ++k;
  }
  // Fewer than 32 digits end the loop early and are reported here.
  return k == 32 || r.fail("UUID parsing failed: invalid length");
}

void write_uuid(JsonWriter& w, const uint8_t (&id)[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  // 32 hex digits and 4 hyphens, which is exactly what the loop writes.
  char text[36];
  size_t o = 0;
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text[o++] = '-';
    text[o++] = kHex[id[i] >> 4];
    text[o++] = kHex[id[i] & 0xF];
  }
  w.string(std::string_view(text, 36));
}

bool read_segment(JsonReader& r, SegmentEntry& s) {
  return r.read_record(kSegmentRecord, [&](size_t m) {
    switch (m) {
      case 0:
        return read_uuid(r, s.id);
      case 1:
        return r.read_u32(s.max_doc);
      default:
        // A null leaves deletes empty. It has to be tried before emplace, which would make the
        // optional hold a value.
        if (r.take_null()) return true;
        // The capture creates the DeleteMeta once, when the lambda is built, and d then points
        // into s for both members.
        return r.read_record(kDeleteRecord, [&, d = &s.deletes.emplace()](size_t dm) {
          return dm == 0 ? r.read_u32(d->num_deleted_docs) : r.read_u64(d->opstamp);
        });
    }
  });
}

bool read_text_options(JsonReader& r, FieldEntry& f) {
  return r.read_record(kTextOptionsRecord, [&](size_t m) {
    switch (m) {
      case 0: {
        if (r.take_null()) return true;
        // Starts from the defaults of Indexing, so members absent from the text keep them.
        Indexing& ix = f.indexing.emplace();
        return r.read_record(kIndexingRecord, [&](size_t im) {
          switch (im) {
            case 0:
              return r.read_variant(kRecords, ix.record);
            case 1:
              return r.read_bool(ix.fieldnorms);
            default:
              return r.read_string(ix.tokenizer);
          }
        });
      }
      case 1:
        return r.read_bool(f.stored);
      default:
        return r.read_bool(f.fast);
    }
  });
}

bool read_field(JsonReader& r, FieldEntry& f) {
  // Remembers where the options value starts, so it can be read after the rest of the record. That
  // makes the order of "options" and "type" in the text irrelevant.
  JsonReader::Mark options;
  return r.read_record(kFieldRecord, [&](size_t m) {
    if (m == 0) return r.read_string(f.name);
    if (m == 1) return r.read_variant(kTypes, f.type);
    // The mark is taken before skip_value moves past the value. The read_at after && then runs
    // only if the whole record was read without error.
    options = r.mark();
    return r.skip_value();
  }) && r.read_at(options, [&] { return read_text_options(r, f); });
}

bool read_meta(JsonReader& r, Meta& meta) {
  return r.read_record(kMetaRecord, [&](size_t m) {
    switch (m) {
      case 0:
        // The new element is appended first and filled in place. The reference stays valid because
        // the vector does not grow again until the next element.
        return r.read_seq("a sequence",
                          [&] { return read_segment(r, meta.segments.emplace_back()); });
      case 1:
        return r.read_record(kSettingsRecord, [&](size_t sm) {
          switch (sm) {
            case 0:
              return r.read_variant(kCompressors, meta.compression);
            case 1:
              return r.read_bool(meta.dedicated_thread);
            default:
              return r.read_usize(meta.blocksize);
          }
        });
      case 2:
        return r.read_seq("struct Schema",
                          [&] { return read_field(r, meta.schema.emplace_back()); });
      case 3:
        return r.read_u64(meta.opstamp);
      default:
        if (r.take_null()) return true;
        return r.read_string(meta.payload.emplace());
    }
  });
}

// Writes members in its own order, with index_settings before segments. read_meta still accepts
// this, as members are matched by name and not by their place in the text.
std::string write_meta(const Meta& meta) {
  JsonWriter w(JsonWriter::Style::kPretty, 1 << 18);
  w.begin_object();
  w.key("index_settings").begin_object();
  w.key("docstore_compression").string(kCompressors[meta.compression]);
  // Written only when false. Absent means true on reading, which is the default in Meta, so the
  // round trip keeps the value.
  if (!meta.dedicated_thread) w.key("docstore_compress_dedicated_thread").boolean(false);
  w.key("docstore_blocksize").u64(meta.blocksize);
  w.end_object();
  w.key("segments").begin_array();
  for (const SegmentEntry& s : meta.segments) {
    w.begin_object();
    w.key("segment_id");
    write_uuid(w, s.id);
    w.key("max_doc").u64(s.max_doc);
    w.key("deletes");
    if (s.deletes) {
      w.begin_object().key("num_deleted_docs").u64(s.deletes->num_deleted_docs);
      w.key("opstamp").u64(s.deletes->opstamp).end_object();
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  w.key("schema").begin_array();
  for (const FieldEntry& f : meta.schema) {
    w.begin_object().key("name").string(f.name).key("type").string(kTypes[f.type]);
    w.key("options").begin_object().key("indexing");
    if (f.indexing) {
      w.begin_object().key("record").string(kRecords[f.indexing->record]);
      w.key("fieldnorms").boolean(f.indexing->fieldnorms);
      w.key("tokenizer").string(f.indexing->tokenizer).end_object();
    } else {
      w.null();
    }
    w.key("stored").boolean(f.stored).key("fast").boolean(f.fast).end_object();
    w.end_object();
  }
  w.end_array();
  w.key("opstamp").u64(meta.opstamp);
  // Unlike deletes and indexing, an absent payload is left out altogether instead of written as
  // null.
  if (meta.payload) w.key("payload").string(*meta.payload);
  w.end_object();
  return w.take();
}

const std::string& sample_text() {
  static const std::string text = [] {
    Meta meta;
    // A fixed start other than zero for the xorshift steps below, so the sample text is the same
    // in each run.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 1000; ++i) {
      SegmentEntry s;
      // Each id byte is the low 8 bits of a fresh step; max_doc and the delete counts then reuse
      // the last state.
      for (uint8_t& b : s.id) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x);
      }
      s.max_doc = static_cast<uint32_t>(x % 1'000'000);
      // Every third segment, 334 of the 1,000, has deletes, so both the record and the null path
      // are exercised.
      if (i % 3 == 0) s.deletes = DeleteMeta{static_cast<uint32_t>(x % 1000), 100'000 + x % 1000};
      meta.segments.push_back(s);
    }
    // Type 0 is "text" and record 0 is "basic"; the next field uses record 2, "position".
    meta.schema.push_back(FieldEntry{"id", 0, Indexing{0, true, "raw"}, true, false});
    meta.schema.push_back(FieldEntry{"text", 0, Indexing{2, true, "default"}, false, false});
    meta.opstamp = 123456;
    meta.payload = "commit payload";
    // The newline is added here because write_meta ends at the closing brace, so the readers also
    // meet trailing white space.
    return write_meta(meta) + "\n";
  }();
  return text;
}

void BM_RecordReadPrettyWrite(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    // A new Meta is filled in each iteration, so its allocations are part of the measured time.
    auto meta = brennox::common::read_json<Meta>(text, read_meta);
    if (!meta.has_value()) {
      state.SkipWithError(meta.error().display().c_str());
      // SkipWithError does not leave the loop by itself, and meta holds no value to write here.
      break;
    }
    std::string out = write_meta(*meta);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_RecordReadPrettyWrite)->Unit(benchmark::kMicrosecond);

void BM_NlohmannParseDump2(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    // Parses into a generic tree and prints it with an indent of 2. Objects of this type keep
    // their keys sorted, so members come out in a different order than in the input.
    std::string out = nlohmann::json::parse(text).dump(2);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_NlohmannParseDump2)->Unit(benchmark::kMicrosecond);

}  // namespace
