#include "src/kova/wal.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "src/common/crc32.h"
#include "src/kova/errors.h"
#include "src/kova/utf8.h"

namespace kovadb::kova {
namespace {

constexpr size_t kReadChunkBytes = 64 * 1024;

// Reads a file front to back through a 64 KiB buffer, so scanning many small entries costs
// few system calls. The caller bounds every read by remaining().
class SequentialReader {
 public:
  SequentialReader(File& file, uint64_t size) : file_(file), size_(size) {}

  uint64_t position() const { return pos_; }
  uint64_t remaining() const { return size_ - pos_; }
  void skip(uint64_t n) { pos_ += n; }

  // REQUIRES: n <= remaining().
  Result<void, IoError> read(uint8_t* out, size_t n) {
    while (n > 0) {
      if (pos_ >= buf_start_ && pos_ < buf_start_ + buf_.size()) {
        size_t at = static_cast<size_t>(pos_ - buf_start_);
        size_t take = std::min(n, buf_.size() - at);
        std::memcpy(out, buf_.data() + at, take);
        out += take;
        n -= take;
        pos_ += take;
        continue;
      }
      if (n >= kReadChunkBytes) {
        KOVA_TRY(read_exact_at(file_, pos_, std::span<uint8_t>(out, n)));
        pos_ += n;
        return {};
      }
      size_t fill = static_cast<size_t>(std::min<uint64_t>(kReadChunkBytes, remaining()));
      buf_.resize(fill);
      buf_start_ = pos_;
      KOVA_TRY(read_exact_at(file_, pos_, buf_));
    }
    return {};
  }

 private:
  File& file_;
  uint64_t size_;
  uint64_t pos_ = 0;
  std::vector<uint8_t> buf_;
  uint64_t buf_start_ = 0;
};

struct RawHeader {
  uint8_t type_byte;
  uint64_t sequence;
  uint32_t length;
  uint32_t crc;
};

// What a stored header starts.
enum class HeaderKind {
  kEntry,    // type 1 to 4: an entry, its payload follows
  kMarker,   // exactly a checkpoint marker
  kIgnored,  // an empty entry of any other form: passed over
  kEnd,      // no entry can start here: the log ends
};

// No entry this log writes has an all-zero header (a checkpoint marker has type 100). Such a
// header is what a crash leaves where the file grew but its bytes never reached the disk;
// read as a marker it would hide every synced entry before it, so it ends the log instead.
bool is_zero_header(const uint8_t* p) {
  return std::all_of(p, p + kWalHeaderBytes, [](uint8_t b) { return b == 0; });
}

RawHeader decode_header(const uint8_t* p) {
  return RawHeader{p[0], load_le<uint64_t>(p + 4), load_le<uint32_t>(p + 12),
                   load_le<uint32_t>(p + 16)};
}

// A damaged header must neither hide the entries before it (as a marker would) nor misframe
// the ones after it, so only a marker of the exact written form counts as one, and an unknown
// type that carries a payload, or an impossible length, ends the log.
HeaderKind classify_header(const uint8_t* p, const RawHeader& h) {
  if (is_zero_header(p) || h.length > kMaxWalPayloadBytes) return HeaderKind::kEnd;
  if (h.type_byte >= 1 && h.type_byte <= 4) return HeaderKind::kEntry;
  if (h.length != 0) return HeaderKind::kEnd;
  const bool zero_gap = p[1] == 0 && p[2] == 0 && p[3] == 0;
  if (h.type_byte == static_cast<uint8_t>(WalEntryType::kCheckpoint) && h.crc == 0 && zero_gap)
    return HeaderKind::kMarker;
  return HeaderKind::kIgnored;
}

// Walks a log's entries front to back and stops where the log ends: at a header that cannot
// start an entry, or at a torn last entry (a partial header, or a payload cut by the end of
// the file). Opening and replay both read the log through it, so they agree on where it ends.
class EntryReader {
 public:
  EntryReader(File& file, uint64_t size) : in_(file, size) {}

  // The header of the next complete entry, or nothing at the end of the log. Its payload is
  // read by payload() or skipped by the next call.
  Result<std::optional<RawHeader>, IoError> next(HeaderKind& kind) {
    if (pending_payload_ != 0) in_.skip(pending_payload_);
    pending_payload_ = 0;
    if (in_.remaining() < kWalHeaderBytes) return std::optional<RawHeader>();
    uint8_t header[kWalHeaderBytes];
    KOVA_TRY(in_.read(header, kWalHeaderBytes));
    const RawHeader h = decode_header(header);
    kind = classify_header(header, h);
    if (kind == HeaderKind::kEnd || in_.remaining() < h.length) return std::optional<RawHeader>();
    pending_payload_ = h.length;
    complete_end_ = in_.position() + h.length;
    return std::optional<RawHeader>(h);
  }

  // Reads the payload of the entry next() returned.
  Result<void, IoError> payload(std::vector<uint8_t>& out) {
    out.resize(static_cast<size_t>(pending_payload_));
    KOVA_TRY(in_.read(out.data(), out.size()));
    pending_payload_ = 0;
    return {};
  }

  // Where the last complete entry returned by next() ends.
  uint64_t complete_end() const { return complete_end_; }

 private:
  SequentialReader in_;
  uint64_t pending_payload_ = 0;
  uint64_t complete_end_ = 0;
};

void encode_header(uint8_t* p, const WalEntry& entry, uint64_t sequence) {
  std::memset(p, 0, kWalHeaderBytes);
  p[0] = static_cast<uint8_t>(entry.type);
  store_le<uint64_t>(p + 4, sequence);
  store_le<uint32_t>(p + 12, static_cast<uint32_t>(entry.payload.size()));
  store_le<uint32_t>(p + 16, entry.crc);
}

WalEntry make_entry(WalEntryType type, std::vector<uint8_t> payload) {
  WalEntry e;
  e.length = static_cast<uint32_t>(payload.size());
  e.crc = crc32(payload);
  e.payload = std::move(payload);
  e.type = type;
  return e;
}

void append_id(std::vector<uint8_t>& out, std::string_view id) {
  append_le<uint32_t>(out, static_cast<uint32_t>(id.size()));
  append_bytes(out, id.data(), id.size());
}

// The entries that a batch beginning announces; nothing for a damaged one, which then frames
// nothing (its entries are read as if it were not there).
std::optional<uint32_t> batch_size(const WalEntry& begin) {
  if (begin.payload.size() < 4 || !begin.crc_matches()) return std::nullopt;
  return load_le<uint32_t>(begin.payload.data());
}

// What a batch frames: the inserts and deletes after its beginning.
bool is_record_entry(uint8_t type_byte) {
  return type_byte == static_cast<uint8_t>(WalEntryType::kInsertNode) ||
         type_byte == static_cast<uint8_t>(WalEntryType::kDeleteNode);
}

}  // namespace

WalEntry WalEntry::insert_node(std::string_view id, std::span<const float> vector,
                               ByteSpan metadata, const WalText& text) {
  const bool carried =
      text.effect == WalTextEffect::kCarried || text.effect == WalTextEffect::kTerms;
  std::vector<uint8_t> p;
  p.reserve(4 + id.size() + 1 + 4 + vector.size() * 4 + 4 + metadata.size() +
            (carried ? 4 + text.text.size() : 0));
  append_id(p, id);
  p.push_back(static_cast<uint8_t>(text.effect));
  append_le<uint32_t>(p, static_cast<uint32_t>(vector.size()));
  for (float v : vector) append_le<float>(p, v);
  append_le<uint32_t>(p, static_cast<uint32_t>(metadata.size()));
  append_bytes(p, metadata.data(), metadata.size());
  if (carried) {
    append_le<uint32_t>(p, static_cast<uint32_t>(text.text.size()));
    append_bytes(p, text.text.data(), text.text.size());
  }
  return make_entry(WalEntryType::kInsertNode, std::move(p));
}

WalEntry WalEntry::delete_node(std::string_view id) {
  std::vector<uint8_t> p;
  append_id(p, id);
  return make_entry(WalEntryType::kDeleteNode, std::move(p));
}

WalEntry WalEntry::checkpoint() { return make_entry(WalEntryType::kCheckpoint, {}); }

WalEntry WalEntry::batch_begin(uint32_t entries) {
  std::vector<uint8_t> p;
  append_le<uint32_t>(p, entries);
  return make_entry(WalEntryType::kBatchBegin, std::move(p));
}

bool WalEntry::crc_matches() const { return crc32(payload) == crc; }

Wal::Wal(std::unique_ptr<File> file, std::string path)
    : file_(std::move(file)), path_(std::move(path)) {
  buffer_.reserve(kWalBufferBytes);
}

Wal::Wal(Wal&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      end_(other.end_),
      next_sequence_(other.next_sequence_),
      entry_count_(other.entry_count_),
      cut_pending_(other.cut_pending_) {
  other.buffer_.clear();
}

Wal& Wal::operator=(Wal&& other) noexcept {
  if (this != &other) {
    if (file_) (void)flush();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    other.buffer_.clear();
    end_ = other.end_;
    next_sequence_ = other.next_sequence_;
    entry_count_ = other.entry_count_;
    cut_pending_ = other.cut_pending_;
  }
  return *this;
}

Wal::~Wal() {
  if (file_) (void)flush();
}

Result<Wal, IoError> Wal::open(FileSystem& fs, const std::string& path) {
  KOVA_ASSIGN_OR_RETURN(std::unique_ptr<File> file, fs.open(path, OpenMode::kCreate));
  KOVA_ASSIGN_OR_RETURN(uint64_t length, file->size());
  Wal wal(std::move(file), path);
  if (length == 0) return wal;

  EntryReader reader(*wal.file_, length);
  uint64_t max_sequence = 0;
  uint64_t count = 0;
  // The last batch whose entries are not all there yet: where its beginning starts, the
  // counters before it and how many entries it still lacks (0: no batch is open).
  struct OpenBatch {
    uint64_t start = 0;
    uint64_t max_sequence = 0;
    uint64_t count = 0;
    uint64_t missing = 0;
  };
  OpenBatch batch;
  HeaderKind kind;
  for (;;) {
    const uint64_t start = reader.complete_end();
    KOVA_ASSIGN_OR_RETURN(std::optional<RawHeader> h, reader.next(kind));
    if (!h) break;
    if (kind == HeaderKind::kEntry &&
        h->type_byte == static_cast<uint8_t>(WalEntryType::kBatchBegin)) {
      WalEntry begin;
      KOVA_TRY(reader.payload(begin.payload));
      begin.crc = h->crc;
      const std::optional<uint32_t> size = batch_size(begin);
      if (size.has_value() && *size > 0) batch = OpenBatch{start, max_sequence, count, *size};
    } else if (batch.missing > 0 && kind == HeaderKind::kEntry && is_record_entry(h->type_byte)) {
      --batch.missing;
    } else if (kind == HeaderKind::kMarker) {
      batch.missing = 0;  // replay drops an unfinished batch before a marker; the marker stays
    }
    max_sequence = count == 0 ? h->sequence : std::max(max_sequence, h->sequence);
    ++count;
  }
  uint64_t complete_end = reader.complete_end();
  // A batch cut short (by a crash, or a refused write whose cut-back failed) never replays;
  // it is cut off like a torn entry, so that later entries are not taken for its own.
  if (batch.missing > 0) {
    complete_end = batch.start;
    max_sequence = batch.max_sequence;
    count = batch.count;
  }
  // Cut a torn or damaged tail so that the next entry is framed right after the last whole
  // one, where replay finds it.
  if (complete_end < length) KOVA_TRY(wal.file_->truncate(complete_end));
  wal.end_ = complete_end;
  wal.next_sequence_ = count == 0 ? 1 : max_sequence + 1;
  wal.entry_count_ = count;
  return wal;
}

Result<void, IoError> Wal::finish_cut() {
  if (!cut_pending_) return {};
  KOVA_TRY(file_->truncate(end_));
  cut_pending_ = false;
  return file_->sync();
}

Result<void, IoError> Wal::rewind(const Mark& mark) {
  // Bytes buffered at the mark belong to earlier calls; once flushed they lie in the file
  // right after mark.end, and the entries to drop follow them.
  const uint64_t keep_end = mark.end + mark.buffered;
  next_sequence_ = mark.next_sequence;
  entry_count_ = mark.entry_count;
  if (end_ <= mark.end) {
    buffer_.resize(std::min<size_t>(buffer_.size(), mark.buffered));
    return {};
  }
  buffer_.clear();
  if (end_ <= keep_end) return {};
  end_ = keep_end;
  cut_pending_ = true;
  Result<void, IoError> cut = finish_cut();
  if (!cut.has_value()) {
    // Until the cut succeeds the dropped entries stay in the file, where a reopening would
    // replay them: a zero header in front of them ends the log there for every reader.
    static constexpr uint8_t kZeroHeader[kWalHeaderBytes] = {};
    if (file_->write_at(end_, ByteSpan(kZeroHeader, kWalHeaderBytes)).has_value()) {
      (void)file_->sync();
    }
  }
  return cut;
}

Result<void, IoError> Wal::write_direct(ByteSpan bytes) {
  KOVA_TRY(finish_cut());
  auto r = file_->write_at(end_, bytes);
  if (!r.has_value()) {
    // Leave no partial entry behind for later appends to be misframed by; a part that cannot
    // be cut off now is cut before the next write.
    if (!file_->truncate(end_).has_value()) cut_pending_ = true;
    return r;
  }
  end_ += bytes.size();
  return {};
}

Result<void, IoError> Wal::append(const WalEntry& entry) {
  if (entry.payload.size() > kMaxWalPayloadBytes)
    return unexpected(
        IoError(IoErrorKind::kInvalidInput, wal_open_length_message(entry.payload.size())));
  uint8_t header[kWalHeaderBytes];
  encode_header(header, entry, next_sequence_);
  const size_t total = kWalHeaderBytes + entry.payload.size();

  if (buffer_.size() + total > kWalBufferBytes) KOVA_TRY(flush());
  if (total < kWalBufferBytes) {
    buffer_.insert(buffer_.end(), header, header + kWalHeaderBytes);
    buffer_.insert(buffer_.end(), entry.payload.begin(), entry.payload.end());
  } else {
    // Too large for the buffer (which flush() emptied): header and payload go straight out.
    const uint64_t start = end_;
    KOVA_TRY(write_direct(ByteSpan(header, kWalHeaderBytes)));
    auto r = write_direct(entry.payload);
    if (!r.has_value()) {
      (void)file_->truncate(start);
      end_ = start;
      return r;
    }
  }
  ++next_sequence_;
  ++entry_count_;
  return {};
}

Result<void, IoError> Wal::flush() {
  if (buffer_.empty()) return {};
  KOVA_TRY(write_direct(buffer_));
  buffer_.clear();
  return {};
}

Result<void, IoError> Wal::sync() {
  KOVA_TRY(finish_cut());
  KOVA_TRY(flush());
  return file_->sync();
}

Result<void, IoError> Wal::truncate() {
  buffer_.clear();
  KOVA_TRY(file_->truncate(0));
  cut_pending_ = false;
  end_ = 0;
  next_sequence_ = 0;
  entry_count_ = 0;
  return {};
}

Result<std::vector<WalEntry>, IoError> Wal::read_pending_entries() {
  KOVA_TRY(finish_cut());
  KOVA_TRY(flush());
  KOVA_ASSIGN_OR_RETURN(uint64_t length, file_->size());
  EntryReader reader(*file_, length);
  std::vector<WalEntry> pending;
  // The entries of the open batch, held back until the last of them is read; a batch that
  // lacks one, or holds a damaged one, is left out whole.
  std::vector<WalEntry> batch;
  uint64_t batch_missing = 0;
  bool batch_damaged = false;
  HeaderKind kind;
  for (;;) {
    KOVA_ASSIGN_OR_RETURN(std::optional<RawHeader> h, reader.next(kind));
    if (!h) break;
    if (kind == HeaderKind::kMarker) {
      pending.clear();  // only what follows the last marker is pending
      batch.clear();
      batch_missing = 0;
      continue;
    }
    if (kind == HeaderKind::kIgnored) continue;  // empty, nothing to skip
    WalEntry e;
    KOVA_TRY(reader.payload(e.payload));
    e.sequence = h->sequence;
    e.length = h->length;
    e.crc = h->crc;
    e.type = static_cast<WalEntryType>(h->type_byte);
    if (e.type == WalEntryType::kBatchBegin) {
      // A beginning while a batch is open leaves that one unfinished.
      if (const std::optional<uint32_t> size = batch_size(e); size.has_value()) {
        batch.clear();
        batch_missing = *size;
        batch_damaged = false;
      }
      continue;
    }
    if (batch_missing > 0 && is_record_entry(h->type_byte)) {
      if (e.crc_matches()) {
        batch.push_back(std::move(e));
      } else {
        batch_damaged = true;
      }
      if (--batch_missing == 0) {
        if (!batch_damaged) std::move(batch.begin(), batch.end(), std::back_inserter(pending));
        batch.clear();
      }
      continue;
    }
    // The one place an entry's CRC is checked: what this returns is intact.
    if (!e.crc_matches()) continue;
    // An entry of another type inside a batch keeps its place among the batch's entries.
    (batch_missing > 0 ? batch : pending).push_back(std::move(e));
  }
  return pending;
}

Result<std::string, IoError> read_string_id(ByteReader& cursor) {
  auto length = cursor.read_le<uint32_t>();
  if (!length) return unexpected(short_read());
  if (*length > kMaxIdBytes) return unexpected(invalid_data(id_length_message(*length)));
  auto bytes = cursor.read_bytes(*length);
  if (!bytes) return unexpected(short_read());
  if (auto err = utf8_error(*bytes)) return unexpected(invalid_data(*err));
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::vector<float> read_vector_from_bytes(ByteSpan bytes, uint32_t dimension) {
  size_t n = std::min<size_t>(dimension, bytes.size() / 4);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = load_le<float>(bytes.data() + 4 * i);
  return out;
}

Result<WalInsert, IoError> parse_wal_insert(ByteSpan payload) {
  ByteReader cursor(payload);
  WalInsert insert;
  KOVA_ASSIGN_OR_RETURN(insert.id, read_string_id(cursor));
  auto effect = cursor.read_le<uint8_t>();
  if (!effect) return unexpected(short_read());
  if (*effect <= static_cast<uint8_t>(WalTextEffect::kCarried) ||
      *effect == static_cast<uint8_t>(WalTextEffect::kTerms))
    insert.text_effect = static_cast<WalTextEffect>(*effect);
  auto dimension = cursor.read_le<uint32_t>();
  if (!dimension) return unexpected(short_read());
  if (*dimension > kMaxDimension) return unexpected(invalid_data(dimension_message(*dimension)));
  auto values = cursor.read_bytes(size_t{*dimension} * 4);
  if (!values) return unexpected(short_read());
  insert.vector = read_vector_from_bytes(*values, *dimension);
  auto meta_length = cursor.read_le<uint32_t>();
  if (!meta_length) return unexpected(short_read());
  if (*meta_length > kMaxMetadataBytes)
    return unexpected(invalid_data(metadata_length_message(*meta_length)));
  if (*meta_length > 0) {
    auto meta = cursor.read_bytes(*meta_length);
    if (!meta) return unexpected(short_read());
    insert.metadata.emplace(meta->begin(), meta->end());
  }
  if (insert.text_effect == WalTextEffect::kCarried ||
      insert.text_effect == WalTextEffect::kTerms) {
    auto text_length = cursor.read_le<uint32_t>();
    if (!text_length) return unexpected(short_read());
    if (*text_length > kMaxLoggedTextBytes)
      return unexpected(invalid_data(text_length_message(*text_length)));
    auto text = cursor.read_bytes(*text_length);
    if (!text) return unexpected(short_read());
    insert.text.assign(reinterpret_cast<const char*>(text->data()), text->size());
  }
  return insert;
}

Result<std::string, IoError> parse_wal_delete(ByteSpan payload) {
  ByteReader cursor(payload);
  return read_string_id(cursor);
}

}  // namespace kovadb::kova
