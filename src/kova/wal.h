// The write-ahead log: its entries, the Wal file behind an 8192-byte write buffer, and the
// parsers that turn logged payloads back into ids, vectors and metadata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/bytes.h"
#include "src/common/error.h"
#include "src/common/result.h"
#include "src/kova/file_system.h"

namespace kovadb::kova {

// Entry header, little-endian:
//   [0] u8 type  [1..4) zero  [4..12) u64 sequence  [12..16) u32 payload length
//   [16..20) u32 CRC-32 of the payload
inline constexpr size_t kWalHeaderBytes = 20;
inline constexpr size_t kWalBufferBytes = 8192;

enum class WalEntryType : uint8_t {
  kInsertNode = 1,
  kDeleteNode = 2,
  kReserved3 = 3,     // read as is, never written; replay ignores it
  kBatchBegin = 4,    // the next entries (its u32 payload says how many) form one batch
  kCheckpoint = 100,  // only with an empty payload, CRC 0 and zero bytes 1 to 3
};

// What an insert did to the text document of its record id: the payload byte after the id.
// Entries written before the byte was used hold 0 there; replay treats any value it does not
// know as 0.
enum class WalTextEffect : uint8_t {
  kUnrecorded = 0,    // not recorded; the string under "text" of object metadata stands for it
  kKept = 1,          // the document was left as it was
  kDropped = 2,       // the id's documents were deleted
  kFromMetadata = 3,  // replaced by the string under "text" of the metadata object
  kCarried = 4,       // replaced by the text that follows the metadata in the payload
  // 5 is no effect: it reads as 0, like every value not listed here.
  kTerms = 6,  // replaced by a document of the terms that follow the metadata, at their places
};

// The text side of an insert entry. `text` is read only for kCarried, and for kTerms, where it
// holds the terms in the text index's form (TextIndex::add_tokens).
struct WalText {
  WalTextEffect effect = WalTextEffect::kKept;
  std::string_view text;
};

struct WalEntry {
  std::vector<uint8_t> payload;
  uint64_t sequence = 0;  // assigned by Wal::append; 0 in a freshly built entry
  uint32_t length = 0;    // payload length
  uint32_t crc = 0;       // CRC-32 of the payload (0 for an empty one)
  WalEntryType type = WalEntryType::kCheckpoint;

  // Insert payload: u32 id length, id bytes, u8 text effect, u32 dimension, f32 values,
  // u32 metadata length (0 = none), metadata bytes; for a carried text (or terms) then u32
  // text length and the text bytes.
  static WalEntry insert_node(std::string_view id, std::span<const float> vector, ByteSpan metadata,
                              const WalText& text = {});
  // Delete payload: u32 id length, id bytes.
  static WalEntry delete_node(std::string_view id);
  // A checkpoint marker: empty payload, CRC 0.
  static WalEntry checkpoint();
  // Opens a batch of the `entries` insert and delete entries that follow: replay applies
  // them only when all of them are in the log. Payload: u32 entry count.
  static WalEntry batch_begin(uint32_t entries);

  // True when the stored CRC is the CRC-32 of the payload.
  bool crc_matches() const;
};

// The log file. Appends go to an 8192-byte buffer that writes through when full; sync() and
// flush() write it out. Owns its File. Not thread-safe: the owner serialises access.
class Wal {
 public:
  // Opens or creates the log at `path` and scans its entry headers (payloads are skipped,
  // but for those of batch beginnings).
  // The log ends at the first header that cannot start an entry: an all-zero one (bytes a
  // crash left unwritten), one announcing more than 100 MiB of payload, or one of an unknown
  // type that is not empty (damage). A torn last entry (a partial header, or a payload cut by
  // the end of the file) ends it too, and so does a batch whose entries are not all there
  // (its beginning is where the log ends). Everything from that end on is cut off, so
  // appends continue right after the last complete entry and replay reaches them.
  // REQUIRES: fs outlives the Wal.
  static Result<Wal, IoError> open(FileSystem& fs, const std::string& path);

  Wal(Wal&& other) noexcept;
  Wal& operator=(Wal&& other) noexcept;
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;
  // Writes the buffer out (not forced to disk); errors are dropped.
  ~Wal();

  // Buffers the entry with sequence number next_sequence(); nothing is forced to disk.
  // An entry whose payload is longer than 100 MiB (which no reader would accept) is refused
  // with an invalid-input error. After a failed write the file is cut back to its last
  // complete entry and the counters are unchanged.
  Result<void, IoError> append(const WalEntry& entry);
  // Writes the buffer out.
  Result<void, IoError> flush();
  // Writes the buffer out and forces the file to disk.
  Result<void, IoError> sync();
  // Drops the buffer, cuts the file to length 0 and resets both counters (not synced).
  Result<void, IoError> truncate();

  // Where the log ends now, for rewind().
  struct Mark {
    uint64_t end = 0;       // file length covered by complete, written entries
    uint64_t buffered = 0;  // bytes in the buffer
    uint64_t next_sequence = 0;
    uint64_t entry_count = 0;
  };
  Mark mark() const { return Mark{end_, buffer_.size(), next_sequence_, entry_count_}; }
  // Takes the log back to `mark`: the entries appended since are dropped from the buffer and
  // cut off the file (the cut is then synced), so that no replay reaches them; the counters go
  // back too. The bytes buffered at the mark stay, written or not. When the file cannot be cut,
  // the first header past the mark is overwritten with zeros (which end the log for every
  // reader), and the cut is retried before every later write; until it succeeds nothing more
  // is written (those writes fail with the cut's error). REQUIRES: only appends, flushes and
  // syncs since the mark.
  Result<void, IoError> rewind(const Mark& mark);

  // Every complete entry of type 1 to 3 whose CRC matches, after the last checkpoint marker
  // (all of them when there is none), in file order. Writes the buffer out first. The list
  // ends where open() ends the log. The entries of a batch are in it only when all of them
  // are in the log and intact; its beginning (type 4) is not. A marker is exactly what checkpoint()
  // writes (type 100, zero bytes, empty payload, CRC 0); an empty entry of any other form is passed
  // over.
  Result<std::vector<WalEntry>, IoError> read_pending_entries();

  uint64_t next_sequence() const { return next_sequence_; }
  uint64_t entry_count() const { return entry_count_; }
  const std::string& path() const { return path_; }
  // Bytes in the file plus bytes in the buffer.
  uint64_t logical_size() const { return end_ + buffer_.size(); }

 private:
  Wal(std::unique_ptr<File> file, std::string path);
  Result<void, IoError> write_direct(ByteSpan bytes);
  // Cuts the file to end_ when an earlier rewind() could not.
  Result<void, IoError> finish_cut();

  std::unique_ptr<File> file_;
  std::string path_;
  std::vector<uint8_t> buffer_;  // bytes that belong at end_ and after
  uint64_t end_ = 0;             // file length covered by complete, written entries
  uint64_t next_sequence_ = 0;
  uint64_t entry_count_ = 0;
  bool cut_pending_ = false;  // the file holds bytes past end_ that a rewind() must cut
};

// A logged insert, decoded.
struct WalInsert {
  std::string id;
  std::vector<float> vector;
  std::optional<std::vector<uint8_t>> metadata;  // absent when the length was 0
  WalTextEffect text_effect = WalTextEffect::kUnrecorded;
  std::string text;  // the carried text (kCarried) or terms (kTerms)
};

// Decodes an insert payload. Ids over 65536 bytes, dimensions over 1048576, metadata over
// 16 MiB and carried texts over 64 MiB are invalid-data errors with fixed texts; running out
// of bytes is the unexpected-end-of-file error "failed to fill whole buffer". Trailing bytes
// are ignored.
Result<WalInsert, IoError> parse_wal_insert(ByteSpan payload);
// Decodes a delete payload to its id; trailing bytes are ignored.
Result<std::string, IoError> parse_wal_delete(ByteSpan payload);
// Reads a u32 length (at most 65536) and that many UTF-8 bytes at the cursor.
Result<std::string, IoError> read_string_id(ByteReader& cursor);
// The first min(dimension, bytes.size() / 4) little-endian f32 values of `bytes`.
std::vector<float> read_vector_from_bytes(ByteSpan bytes, uint32_t dimension);

}  // namespace kovadb::kova
