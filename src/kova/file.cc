#include "src/kova/file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "src/common/fault_point.h"
#include "src/kova/errors.h"
#include "src/kova/paths.h"

namespace kovadb::kova {
namespace {

// Finds, checks and decodes the manifest block named by a verified footer.
Result<KovaManifest, IoError> read_manifest(ByteSpan file_bytes, uint64_t offset) {
  const uint64_t length = file_bytes.size();
  if (offset > std::numeric_limits<uint64_t>::max() - kManifestHeaderBytes)
    return unexpected(invalid_data(msg::kManifestOffsetOverflow));
  const uint64_t data_at = offset + kManifestHeaderBytes;
  if (data_at > length) return unexpected(invalid_data(msg::kManifestHeaderOutOfBounds));
  const uint32_t n = load_le<uint32_t>(file_bytes.data() + offset);
  const uint32_t crc = load_le<uint32_t>(file_bytes.data() + offset + 4);
  if (data_at > std::numeric_limits<uint64_t>::max() - n)
    return unexpected(invalid_data(msg::kManifestLengthOverflow));
  if (data_at + n > length) return unexpected(invalid_data(msg::kManifestDataOutOfBounds));
  const ByteSpan bytes = file_bytes.subspan(static_cast<size_t>(data_at), n);
  if (!ManifestHeader::verify(n, crc, bytes))
    return unexpected(invalid_data(msg::kManifestCrcMismatch));
  auto manifest = KovaManifest::from_bytes(bytes);
  if (!manifest.has_value())
    return unexpected(invalid_data(manifest_decode_message(manifest.error().message())));
  return manifest;
}

}  // namespace

Result<void, IoError> lock_exclusive(File& file) {
  if (!file.lock_exclusive().has_value())
    return unexpected(IoError(IoErrorKind::kWouldBlock, std::string(msg::kLocked)));
  return {};
}

uint64_t SegmentWriter::align(uint64_t position) {
  return (position + (kSegmentAlignment - 1)) & ~(kSegmentAlignment - 1);
}

Result<NodeLocation, IoError> SegmentWriter::write_aligned(ByteSpan bytes) {
  BlobParts parts;
  parts.body = bytes;
  return write_aligned(parts);
}

Result<NodeLocation, IoError> SegmentWriter::write_aligned(const BlobParts& parts) {
  const uint64_t size = parts.size();
  if (size > std::numeric_limits<uint32_t>::max())
    return unexpected(IoError(IoErrorKind::kInvalidInput, "blob larger than 4 GiB"));
  if (position_ > std::numeric_limits<uint64_t>::max() - kSegmentAlignment)
    return unexpected(IoError(IoErrorKind::kInvalidInput, "file offset out of range"));
  const uint64_t offset = align(position_);
  uint64_t at = offset;
  for (ByteSpan part : {ByteSpan(parts.head), parts.body, ByteSpan(parts.tail)}) {
    if (part.empty()) continue;
    KOVA_TRY(file_.write_at(at, part));
    at += part.size();
  }
  position_ = offset + size;
  return NodeLocation{offset, static_cast<uint32_t>(size), NodeKind::kGraph};
}

std::string KovaFile::compute_kova_path(const std::string& path) {
  return database_paths(path).data_file;
}

std::string KovaFile::compute_wal_path(const std::string& path) { return database_paths(path).log; }

bool KovaFile::data_file_exists(const std::string& path, FileSystem& fs) {
  const std::string data = compute_kova_path(path);
  if (!fs.exists(data)) return false;
  auto file = fs.open(data, OpenMode::kExisting);
  if (!file.has_value()) return true;  // opening reports the error
  auto size = (*file)->size();
  if (!size.has_value()) return true;
  if (*size >= kMinFileBytes) return true;
  // Shorter than any complete data file: an empty file, or a creation cut short (a write is
  // cut at a page boundary when the process is killed, leaving the header page alone). Such a
  // file is created anew; any other short file is not ours and is left to opening to refuse.
  uint8_t magic[4] = {};
  const size_t have = static_cast<size_t>(std::min<uint64_t>(*size, sizeof magic));
  if (have > 0 && !read_exact_at(**file, 0, std::span<uint8_t>(magic, have)).has_value())
    return true;
  return std::memcmp(magic, kHeaderMagic, have) != 0;
}

Result<void, IoError> KovaFile::check_single_log(const std::string& path, FileSystem& fs) {
  // The data file's name with ".wal" is where a log of the "db.kova" spelling used to live;
  // entries there would be silently ignored, and a later opening could replay them over newer
  // records, so such a file stops the opening.
  const std::string data = compute_kova_path(path);
  const std::string other = data + ".wal";
  if (!fs.exists(other)) return {};
  return unexpected(invalid_data(two_logs_message(data, compute_wal_path(path), other)));
}

CreatedFiles::CreatedFiles(FileSystem& fs, const std::string& path) : fs_(&fs) {
  const DatabasePaths files = database_paths(path);
  paths_.push_back(files.data_file);
  if (!fs.exists(files.log)) paths_.push_back(files.log);
}

CreatedFiles::~CreatedFiles() {
  for (const std::string& p : paths_) {
    // Nothing better can be done here: a file that stays is a store that was never written to.
    try {
      (void)fs_->remove(p);
    } catch (...) {
    }
  }
}

KovaFile::KovaFile(FileSystem& fs, std::string kova_path, std::unique_ptr<File> file, Wal wal)
    : fs_(&fs), kova_path_(std::move(kova_path)), file_(std::move(file)), wal_(std::move(wal)) {}

KovaFile::KovaFile(KovaFile&&) noexcept = default;
KovaFile& KovaFile::operator=(KovaFile&&) noexcept = default;
KovaFile::~KovaFile() = default;

Result<KovaFile, IoError> KovaFile::create(const std::string& path, uint32_t dimensions,
                                           FileSystem& fs) {
  KovaHeader header;
  header.dimensions = dimensions;
  return create(path, header, fs);
}

Result<KovaFile, IoError> KovaFile::create(const std::string& path, const KovaHeader& header,
                                           FileSystem& fs) {
  const std::string kova_path = compute_kova_path(path);
  KOVA_TRY(check_single_log(path, fs));
  // Opened without truncation: the file is emptied only once the lock is ours, so a create
  // racing with an open handle elsewhere cannot wipe that handle's data.
  KOVA_ASSIGN_OR_RETURN(std::unique_ptr<File> file, fs.open(kova_path, OpenMode::kCreate));
  KOVA_TRY(lock_exclusive(*file));
  // The file is ours from here on (a locked one belongs to its holder); a failure below takes
  // it away again under the lock, with the log when the log was made here.
  CreatedFiles created(fs, path);
  KOVA_TRY(file->truncate(0));

  // One write: a process that dies during creation leaves a complete file, or a prefix of it
  // shorter than any complete file, which `data_file_exists` takes for a missing one.
  const auto header_bytes = header.to_bytes();
  KOVA_ASSIGN_OR_RETURN(std::vector<uint8_t> image, manifest_block(kHeaderBytes, KovaManifest()));
  image.insert(image.begin(), header_bytes.begin(), header_bytes.end());
  const uint64_t manifest_end = image.size();
  KOVA_TRY(file->write_at(0, image));
  KOVA_TRY(file->sync());

  KOVA_ASSIGN_OR_RETURN(Wal wal, Wal::open(fs, compute_wal_path(path)));
  KovaFile kf(fs, kova_path, std::move(file), std::move(wal));
  kf.config_ = {{"dimensions", header.dimensions}};
  kf.version_ = header.version;
  kf.dimensions_ = header.dimensions;
  kf.hnsw_m_ = header.hnsw_m;
  kf.hnsw_ef_construction_ = header.hnsw_ef_construction;
  kf.hnsw_ef_search_ = header.hnsw_ef_search;
  kf.metric_ = metric_from_byte(header.metric);
  kf.quantization_mode_ = header.quantization_mode;
  kf.manifest_offset_ = kHeaderBytes;
  kf.manifest_end_ = manifest_end - kFooterBytes;
  created.keep();
  return kf;
}

Result<KovaFile, IoError> KovaFile::open(const std::string& path, FileSystem& fs) {
  const std::string kova_path = compute_kova_path(path);
  KOVA_ASSIGN_OR_RETURN(std::unique_ptr<File> file, fs.open(kova_path, OpenMode::kExisting));
  KOVA_TRY(lock_exclusive(*file));
  KOVA_TRY(check_single_log(path, fs));
  // A fresh data file that a crash left unfinished (under the lock, no one else writes it).
  if (const std::string fresh = fresh_file_path(kova_path); fs.exists(fresh))
    KOVA_TRY(fs.remove(fresh));

  KOVA_ASSIGN_OR_RETURN(uint64_t length, file->size());
  if (length < kMinFileBytes) return unexpected(invalid_data(msg::kBadFooter));
  uint8_t footer_bytes[kFooterBytes];
  KOVA_TRY(read_exact_at(*file, length - kFooterBytes, footer_bytes));
  const KovaFooter footer = KovaFooter::from_bytes(footer_bytes);
  if (!footer.verify()) return unexpected(invalid_data(msg::kBadFooter));

  std::vector<uint8_t> header_bytes(kHeaderBytes);
  KOVA_TRY(read_exact_at(*file, 0, header_bytes));
  KOVA_ASSIGN_OR_RETURN(KovaHeader header, KovaHeader::from_bytes(header_bytes));

  KOVA_ASSIGN_OR_RETURN(std::unique_ptr<MappedRegion> map, file->map());
  KOVA_ASSIGN_OR_RETURN(Wal wal, Wal::open(fs, compute_wal_path(path)));
  // The map covers the length taken above unless the file changed under the lock (it
  // cannot, short of another program ignoring the lock); bound everything by the map.
  KOVA_ASSIGN_OR_RETURN(KovaManifest manifest,
                        read_manifest(map->bytes().first(std::min<size_t>(map->size(), length)),
                                      footer.manifest_offset));

  KovaFile kf(fs, kova_path, std::move(file), std::move(wal));
  kf.map_ = std::move(map);
  kf.version_ = header.version;
  kf.dimensions_ = header.dimensions;
  kf.count_ = header.count;
  kf.hnsw_m_ = header.hnsw_m;
  kf.hnsw_ef_construction_ = header.hnsw_ef_construction;
  kf.hnsw_ef_search_ = header.hnsw_ef_search;
  kf.metric_ = header.metric;
  kf.quantization_mode_ = header.quantization_mode;

  kf.config_ = manifest.config;
  auto low32 = [](uint64_t v) { return static_cast<uint32_t>(v); };
  const auto& c = kf.config_;
  if (auto it = c.find("count"); it != c.end()) kf.count_ = it->second;
  if (auto it = c.find("dimensions"); it != c.end()) kf.dimensions_ = low32(it->second);
  if (auto it = c.find("hnsw_m"); it != c.end()) kf.hnsw_m_ = low32(it->second);
  if (auto it = c.find("hnsw_ef_construction"); it != c.end())
    kf.hnsw_ef_construction_ = low32(it->second);
  if (auto it = c.find("hnsw_ef_search"); it != c.end()) kf.hnsw_ef_search_ = low32(it->second);
  if (auto it = c.find("metric"); it != c.end())
    kf.metric_ = metric_from_byte(static_cast<uint8_t>(it->second));
  kf.stored_id_count_ = manifest.id_to_slot.size();
  kf.manifest_ = std::move(manifest);
  kf.manifest_offset_ = footer.manifest_offset;
  kf.manifest_end_ = footer.manifest_end;
  return kf;
}

void KovaFile::put_config(uint32_t dimensions) {
  config_["dimensions"] = dimensions;
  dimensions_ = dimensions;
  changed_ = true;
}

void KovaFile::put_quantization_mode() {
  config_["quantization"] = 1;
  quantization_mode_ = kQuantizationScalar8;
  changed_ = true;
}

void KovaFile::reset_vector_locations() {
  rewrite_all_vectors_ = true;
  changed_ = true;
}

Result<std::vector<WalEntry>, IoError> KovaFile::pending_wal_entries() {
  KOVA_ASSIGN_OR_RETURN(std::vector<WalEntry> entries, wal_.read_pending_entries());
  if (!entries.empty()) changed_ = true;
  return entries;
}

Result<void, IoError> KovaFile::wal_append_insert(std::string_view id,
                                                  std::span<const float> vector, ByteSpan metadata,
                                                  const WalText& text) {
  changed_ = true;
  return wal_.append(WalEntry::insert_node(id, vector, metadata, text));
}

Result<void, IoError> KovaFile::wal_begin_batch(size_t entries) {
  if (entries < 2 || entries > UINT32_MAX) return {};
  changed_ = true;
  return wal_.append(WalEntry::batch_begin(static_cast<uint32_t>(entries)));
}

Result<void, IoError> KovaFile::wal_append_delete(std::string_view id) {
  changed_ = true;
  return wal_.append(WalEntry::delete_node(id));
}

Result<bool, IoError> KovaFile::wal_delete(std::string_view id) {
  KOVA_TRY(wal_append_delete(id));
  KOVA_TRY(commit_log(LoggedChange::kDelete));
  return true;
}

Result<void, IoError> KovaFile::commit_log(LoggedChange change) {
  switch (change) {
    case LoggedChange::kSingleWrite:
      return wal_.flush();
    case LoggedChange::kBatch:
    case LoggedChange::kDelete:
      return wal_.sync();
  }
  return wal_.sync();
}

bool KovaFile::quantized() const {
  if (auto it = config_.find("quantization"); it != config_.end()) return it->second == 1;
  return quantization_mode_ == kQuantizationScalar8;
}

ByteSpan KovaFile::mapped_bytes() const {
  if (!map_) return {};
  return map_->bytes();
}

Result<void, IoError> KovaFile::remap() {
  map_.reset();
  // The map takes address space the size of the file, and its handle a little heap.
  if (mapping_fails()) return unexpected(IoError::from_errno(ENOMEM));
  fault_point();
  KOVA_ASSIGN_OR_RETURN(map_, file_->map());
  return {};
}

std::optional<ByteSpan> KovaFile::stored_graph() const {
  const ByteSpan bytes = mapped_bytes();
  for (const NodeLocation& loc : manifest_.node_locations) {
    if (loc.kind != NodeKind::kGraph) continue;
    if (auto b = within(bytes, loc.offset, loc.length)) return b;
  }
  return std::nullopt;
}

}  // namespace kovadb::kova
