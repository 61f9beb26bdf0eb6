/*
 * Translates the description of an index commit between memory and meta.json, and derives segment
 * file names from segment records. Writing serializes the metas as pretty JSON and splices a
 * checksum in as the last member; loading reads the bytes, checks UTF-8, parses, compares the
 * checksum and only then registers the segments with the tracker. The checksum relies on the exact
 * layout of the pretty printer, so the writer, the lead and tail constants and the check must
 * change together. Segment records are replaced rather than edited: a new delete or document count
 * gives a new record with the same id.
 */
#include "text_engine/core/index/index_meta.h"

#include <fmt/format.h>

#include "src/common/check.h"
#include "src/common/crc32.h"
#include "text_engine/common/debug.h"
#include "text_engine/common/json_reader.h"
#include "text_engine/common/json_writer.h"
#include "text_engine/core/directory/directory.h"

namespace brennox::index {
namespace {

using common::JsonMember;
using common::JsonReader;
using common::JsonRecord;
using common::JsonWriter;

// The array form holds the first five members.
constexpr JsonMember kMetaMembers[] = {{"segments"},       {"index_settings", false},
                                       {"schema"},         {"opstamp"},
                                       {"payload", false}, {"checksum", false}};
// A member's position in the array is the number read_meta switches on, so the two must be
// reordered together. The same holds for the settings, segment and delete records below.
constexpr JsonRecord kMetaRecord{"struct UntrackedIndexMeta", kMetaMembers, 5};

// The checksum member is the file's last: the file ends with kChecksumLead, the checksum in
// decimal and kChecksumTail, and the checksum is the CRC-32 of every byte before the lead.
constexpr std::string_view kChecksumLead = ",\n  \"checksum\": ";
// The first two characters are the ending that meta_file_contents cuts off and puts back after the
// checksum; the last line feed ends the file.
constexpr std::string_view kChecksumTail = "\n}\n";
constexpr JsonMember kSettingsMembers[] = {{"docstore_compression", false},
                                           {"docstore_compress_dedicated_thread", false},
                                           {"docstore_blocksize", false}};
constexpr JsonRecord kSettingsRecord{"struct IndexSettings", kSettingsMembers};
constexpr JsonMember kSegmentMembers[] = {{"segment_id"}, {"max_doc"}, {"deletes", false}};
constexpr JsonRecord kSegmentRecord{"struct InnerSegmentMeta", kSegmentMembers};
constexpr JsonMember kDeleteMembers[] = {{"num_deleted_docs"}, {"opstamp"}};
constexpr JsonRecord kDeleteRecord{"struct DeleteMeta", kDeleteMembers};

// Delete files have no fixed extension because their names carry an opstamp. relative_path handles
// that kind before calling this, so the empty result is not used for it.
std::string_view extension(SegmentFileKind kind) {
  switch (kind) {
    case SegmentFileKind::kPostings:
      return ".idx";
    case SegmentFileKind::kPositions:
      return ".pos";
    case SegmentFileKind::kFastFields:
      return ".fast";
    case SegmentFileKind::kFieldNorms:
      return ".fieldnorm";
    case SegmentFileKind::kTerms:
      return ".term";
    case SegmentFileKind::kStore:
      return ".store";
    case SegmentFileKind::kTempStore:
      return ".store.temp";
    case SegmentFileKind::kDelete:
      break;
  }
  return "";
}

bool read_settings(JsonReader& r, IndexSettings& s) {
  return r.read_record(kSettingsRecord, [&](size_t member) {
    switch (member) {
      case 0:
        return store::compressors::read_compressor(r, s.docstore_compression);
      case 1:
        return r.read_bool(s.docstore_compress_dedicated_thread);
      default:
        return r.read_usize(s.docstore_blocksize);
    }
  });
}

bool read_deletes(JsonReader& r, DeleteMeta& d) {
  return r.read_record(kDeleteRecord, [&](size_t member) {
    return member == 0 ? r.read_u32(d.num_deleted_docs) : r.read_u64(d.opstamp);
  });
}

bool read_segment(JsonReader& r, InnerSegmentMeta& s) {
  const bool ok = r.read_record(kSegmentRecord, [&](size_t member) {
    switch (member) {
      case 0: {
        std::string_view text;
        if (!r.read_string_view(text)) return false;
        auto id = SegmentId::from_uuid_string(text);
        if (!id) return r.fail("UUID parsing failed: " + id.error());
        s.segment_id = *id;
        return true;
      }
      case 1:
        return r.read_u32(s.max_doc);
      default:
        // Null means no deletes, which is how serialize_index_meta writes a segment without them.
        if (r.take_null()) {
          s.deletes.reset();
          return true;
        }
        return read_deletes(r, s.deletes.emplace());
    }
  });
  // The counts are compared after the whole record is read, since deletes may come before max_doc
  // in the text. With max_doc 5 and 6 deletes, the unsigned difference would be 4294967295.
  if (!ok) return false;
  // A damaged count would make the live-document count wrap around.
  if (s.deletes && s.deletes->num_deleted_docs > s.max_doc) {
    return r.fail("There cannot be more deleted docs than there are docs.");
  }
  return true;
}

bool read_meta(JsonReader& r, UntrackedIndexMeta& m) {
  return r.read_record(kMetaRecord, [&](size_t member) {
    switch (member) {
      case 0:
        return r.read_seq("a sequence", [&] {
          // The segment is parsed in place at the end of the vector, so on success back() is the
          // one just read.
          if (!read_segment(r, m.segments.emplace_back())) return false;
          // A segment listed twice would have its documents counted and found twice.
          const SegmentId id = m.segments.back().segment_id;
          // The bound stops before the last element, which would otherwise match itself. The scan
          // is quadratic over the whole list.
          for (size_t i = 0; i + 1 < m.segments.size(); ++i) {
            if (m.segments[i].segment_id == id) {
              return r.fail(fmt::format("The segment {} is listed twice.", id.uuid_string()));
            }
          }
          return true;
        });
      case 1:
        return read_settings(r, m.index_settings);
      case 2:
        return schema::read_schema_json(r, m.schema);
      case 3:
        return r.read_u64(m.opstamp);
      // The checksum is only stored here. Comparing it needs the raw text, which load_metas still
      // has after parsing.
      case 5:
        return r.read_u32(m.checksum.emplace());
      default:
        if (r.take_null()) {
          m.payload.reset();
          return true;
        }
        return r.read_string(m.payload.emplace());
    }
  });
}

}  // namespace

const std::filesystem::path& meta_filepath() {
  // A local static is built on first use, with thread-safe initialization, so it is ready even for
  // callers running during static initialization.
  static const std::filesystem::path path("meta.json");
  return path;
}

const std::filesystem::path& managed_filepath() {
  static const std::filesystem::path path(".managed.json");
  return path;
}

InnerSegmentMeta InnerSegmentMeta::create(SegmentId segment_id, uint32_t max_doc,
                                          std::optional<DeleteMeta> deletes) {
  // Each record made here gets its own flag, starting at true. Records from with_deletes and
  // with_max_doc therefore do not share the flag of the record they came from.
  return InnerSegmentMeta{segment_id, max_doc, deletes, std::make_shared<std::atomic<bool>>(true)};
}

uint32_t SegmentMeta::num_deleted_docs() const {
  return tracked_->deletes ? tracked_->deletes->num_deleted_docs : 0;
}

std::optional<Opstamp> SegmentMeta::delete_opstamp() const {
  // No deletes gives an empty result, which stays distinct from deletes made at opstamp 0.
  if (!tracked_->deletes) return std::nullopt;
  return tracked_->deletes->opstamp;
}

std::filesystem::path SegmentMeta::relative_path(SegmentFileKind kind) const {
  // Without deletes the opstamp falls back to 0, so the name ends in ".0.del".
  if (kind == SegmentFileKind::kDelete) return deletes_path(delete_opstamp().value_or(0));
  std::string name = id().uuid_string();
  name += extension(kind);
  return std::filesystem::path(std::move(name));
}

std::filesystem::path SegmentMeta::deletes_path(Opstamp opstamp) const {
  return std::filesystem::path(fmt::format("{}.{}.del", id().uuid_string(), opstamp));
}

// Computes names only and does not look at the directory, so a listed file need not exist.
std::set<std::filesystem::path> SegmentMeta::file_paths() const {
  std::set<std::filesystem::path> paths;
  // Read once, so the whole listing follows a single answer.
  const bool keep_temp = keep_temp_store_file();
  for (SegmentFileKind kind : kSegmentFileKinds) {
    if (kind == SegmentFileKind::kTempStore && !keep_temp) continue;
    paths.insert(relative_path(kind));
  }
  return paths;
}

SegmentMeta SegmentMeta::with_deletes(uint32_t num_deleted_docs, Opstamp opstamp) const {
  // The count is the new total, not an addition to the earlier deletes. Deleting all documents is
  // allowed: 5 of 5 passes, 6 of 5 fails.
  KOVA_CHECK(num_deleted_docs <= max_doc(),
             "There cannot be more deleted docs than there are docs.");
  return SegmentMeta(tracked_.map([&](const InnerSegmentMeta& inner) {
    return InnerSegmentMeta::create(inner.segment_id, inner.max_doc,
                                    DeleteMeta{num_deleted_docs, opstamp});
  }));
}

SegmentMeta SegmentMeta::with_max_doc(uint32_t new_max_doc) const {
  // The document count can be set only while it is 0. Deletes must be absent too, because the new
  // record is created without them and would drop them silently.
  if (max_doc() != 0) {
    kovadb::throw_assertion_failure(
        fmt::format("assertion `left == right` failed\n  left: {}\n right: 0", max_doc()));
  }
  KOVA_CHECK(!deletes().has_value(), "assertion failed: self.tracked.deletes.is_none()");
  return SegmentMeta(tracked_.map([&](const InnerSegmentMeta& inner) {
    return InnerSegmentMeta::create(inner.segment_id, new_max_doc);
  }));
}

std::vector<SegmentMeta> SegmentMetaTracker::all() const {
  std::vector<SegmentMeta> out;
  for (auto& tracked : inventory_.list()) out.push_back(SegmentMeta(std::move(tracked)));
  return out;
}

// Consumes the parsed form: segments, schema and payload are moved out. The checksum is left
// behind because it describes the bytes of one file, and meta_file_contents computes it afresh for
// each write.
IndexMeta UntrackedIndexMeta::track(const SegmentMetaTracker& tracker) && {
  IndexMeta meta;
  meta.index_settings = index_settings;
  meta.segments.reserve(segments.size());
  for (InnerSegmentMeta& inner : segments) {
    meta.segments.push_back(tracker.track(std::move(inner)));
  }
  meta.schema = std::move(schema);
  meta.opstamp = opstamp;
  meta.payload = std::move(payload);
  return meta;
}

// The pretty style is part of the file format here, since the checksum code searches for a line
// feed and two blanks before the member. The result has no checksum yet.
std::string serialize_index_meta(const IndexMeta& meta) {
  JsonWriter w(JsonWriter::Style::kPretty, 512 + 128 * meta.segments.size());
  w.begin_object();
  const IndexSettings& s = meta.index_settings;
  w.key("index_settings").begin_object();
  w.key("docstore_compression").string(store::compressors::json_name(s.docstore_compression));
  // Only false is written. When the member is missing, the value comes from the default in
  // IndexSettings, so changing that default would change the meaning of existing files.
  if (!s.docstore_compress_dedicated_thread) {
    w.key("docstore_compress_dedicated_thread").boolean(false);
  }
  w.key("docstore_blocksize").u64(s.docstore_blocksize);
  w.end_object();
  w.key("segments").begin_array();
  for (const SegmentMeta& segment : meta.segments) {
    w.begin_object();
    // The JSON holds the hyphenated id, while file names are built from uuid_string.
    w.key("segment_id").string(segment.id().hyphenated());
    w.key("max_doc").u64(segment.max_doc());
    w.key("deletes");
    if (const auto& deletes = segment.deletes()) {
      w.begin_object();
      w.key("num_deleted_docs").u64(deletes->num_deleted_docs);
      w.key("opstamp").u64(deletes->opstamp);
      w.end_object();
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  w.key("schema");
  schema::write_schema_json(w, meta.schema);
  w.key("opstamp").u64(meta.opstamp);
  // An absent payload is left out altogether, whereas absent deletes are written as null; the
  // reader takes null for both.
  if (meta.payload) w.key("payload").string(*meta.payload);
  w.end_object();
  return w.take();
}

// Reopens the finished object by cutting its closing brace, hashes what remains and appends the
// checksum member with a new ending. Text ending in "0\n}" is hashed up to the 0, which is then
// followed by the lead, the decimal checksum and the tail.
std::string meta_file_contents(const IndexMeta& meta) {
  std::string text = serialize_index_meta(meta);
  // The pretty object ends with a line feed and its closing brace.
  KOVA_CHECK(text.ends_with("\n}"), "meta.json text ends with its closing brace");
  text.resize(text.size() - 2);
  // Must be computed before the lead is appended, because the check hashes exactly the bytes in
  // front of the lead.
  const uint32_t checksum = kovadb::crc32(text.data(), text.size());
  text += kChecksumLead;
  text += std::to_string(checksum);
  text += kChecksumTail;
  return text;
}

// Returns nothing when the checksum matches and a message when it does not. The position is tested
// before the hash, since the lead's offset decides which bytes are hashed.
std::optional<std::string> check_meta_checksum(std::string_view text, uint32_t checksum) {
  // A raw line feed cannot stand inside a JSON string, and only top-level members are indented
  // by two blanks: the last lead is the member's own.
  const size_t lead = text.rfind(kChecksumLead);
  // A missing lead gives empty digits, which fail the tail test below, so the hash is not reached
  // with an offset of npos.
  const std::string_view digits = lead == std::string_view::npos
                                      ? std::string_view()
                                      : text.substr(lead + kChecksumLead.size());
  // The tail test comes first so that the subtraction cannot wrap on short text. Comparing with
  // the decimal text also rejects leading zeros, extra blanks and further members, which a numeric
  // comparison would let through.
  if (!digits.ends_with(kChecksumTail) ||
      digits.substr(0, digits.size() - kChecksumTail.size()) != std::to_string(checksum)) {
    return "Meta file checksum is not the file's last member, where it is written.";
  }
  // The offset of the lead is also the number of bytes before it.
  const uint32_t actual = kovadb::crc32(text.data(), lead);
  if (actual != checksum) {
    return fmt::format("Meta file checksum mismatch: the file records {}, its contents hash to {}.",
                       checksum, actual);
  }
  return std::nullopt;
}

kovadb::Result<UntrackedIndexMeta, common::JsonError> deserialize_index_meta(
    std::string_view text) {
  return common::read_json<UntrackedIndexMeta>(text, read_meta);
}

error::Result<IndexMeta> load_metas(const AtomicRead& atomic_read,
                                    const SegmentMetaTracker& tracker) {
  auto bytes = atomic_read(meta_filepath());
  if (!bytes) return kovadb::unexpected(error::BrennoxError(std::move(bytes.error())));
  // This view borrows from bytes, which must stay alive until the checksum has been compared.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Checked before parsing, so invalid bytes get their own message and the parse error below
  // quotes only valid text.
  if (!common::is_valid_utf8(text)) {
    return kovadb::unexpected(error::BrennoxError::data_corruption(error::DataCorruption::for_file(
        meta_filepath(), "Meta file does not contain valid utf8 file.")));
  }
  auto untracked = deserialize_index_meta(text);
  if (!untracked) {
    return kovadb::unexpected(error::BrennoxError::data_corruption(error::DataCorruption::for_file(
        meta_filepath(), fmt::format("Meta file cannot be deserialized. {}. Content: {}",
                                     untracked.error().debug(), common::debug_str(text)))));
  }
  // The member is optional, so a file without it loads with no comparison.
  if (untracked->checksum) {
    if (std::optional<std::string> mismatch = check_meta_checksum(text, *untracked->checksum)) {
      return kovadb::unexpected(error::BrennoxError::data_corruption(
          error::DataCorruption::for_file(meta_filepath(), std::move(*mismatch))));
    }
  }
  // Tracking comes last, so a file rejected above leaves no records in the tracker.
  return std::move(*untracked).track(tracker);
}

}  // namespace brennox::index

namespace brennox::index {

error::Result<IndexMeta> load_metas(const directory::Directory& directory,
                                    const SegmentMetaTracker& tracker) {
  // Adapts the directory to the reader callback of the other overload. The lambda captures the
  // directory by reference and is used only during this call.
  return load_metas([&](const std::filesystem::path& path) { return directory.atomic_read(path); },
                    tracker);
}

}  // namespace brennox::index
