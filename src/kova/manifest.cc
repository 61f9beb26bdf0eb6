/*
 * Encodes a manifest into a compact byte form and back, and frames it for the data file.
 * KovaManifest::to_bytes drives a ManifestWriter, and from_bytes reads with a Decoder; the form
 * names no fields, so both must keep the same order. manifest_block puts length and CRC before
 * those bytes and a footer with its own CRC after them, and write_manifest_block stores the result
 * at the offset the footer names.
 */
#include "src/kova/manifest.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "src/common/crc32.h"
#include "src/kova/errors.h"
#include "src/kova/utf8.h"

namespace kovadb::kova {
namespace {

// Limits only the memory reserved up front; longer location lists still decode, with the vector
// growing as needed.
constexpr size_t kMaxReservedLocations = 65536;
// Kinds are stored as indexes 0 to 5, one less than their NodeKind value.
constexpr uint32_t kNodeKindCount = 6;

// --- reading ---

// Reads the compact binary form; every failure carries a short reason.
class Decoder {
 public:
  explicit Decoder(ByteSpan bytes) : r_(bytes) {}

  size_t remaining() const { return r_.remaining(); }

  Result<uint64_t, IoError> u64() {
    if (r_.remaining() == 0) return eof();
    auto v = r_.read_leb128();
    if (!v) return bad_varint();
    return *v;
  }

  // Values beyond 32 bits are an error here and are not cut, so a slot number cannot silently turn
  // into another one.
  Result<uint32_t, IoError> u32() {
    if (r_.remaining() == 0) return eof();
    auto v = r_.read_leb128_u32();
    if (!v) return bad_varint();
    return *v;
  }

  // An optional field starts with one byte, 0 for absent or 1 for present. Other values are
  // refused, since the decoder could not tell what follows.
  Result<bool, IoError> tag() {
    auto b = r_.read_le<uint8_t>();
    if (!b) return eof();
    if (*b > 1) return unexpected(invalid_data(fmt::format("invalid option tag {}", *b)));
    return *b == 1;
  }

  Result<ByteSpan, IoError> bytes() {
    KOVA_ASSIGN_OR_RETURN(uint64_t n, u64());
    // Compared in 64 bits before the cast, so a huge stored length is neither narrowed nor read
    // past the end.
    if (n > r_.remaining()) return eof();
    return *r_.read_bytes(static_cast<size_t>(n));
  }

  Result<std::string, IoError> string() {
    KOVA_ASSIGN_OR_RETURN(ByteSpan b, bytes());
    // Ids and configuration keys pass through here and must be UTF-8. Slot metadata is read with
    // bytes() and skips this check.
    if (auto err = utf8_error(b)) return unexpected(invalid_data(*err));
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }

 private:
  // A varint that runs past the end is an early end; one that is too long or too large for
  // its type is malformed.
  Unexpected<IoError> bad_varint() const {
    // A varint ends at the first byte below 0x80. If none remains, as with a closing 80 80, the
    // input stopped inside the number.
    const ByteSpan rest = r_.data().subspan(r_.position());
    bool terminated = std::any_of(rest.begin(), rest.end(), [](uint8_t b) { return b < 0x80; });
    if (!terminated) return eof();
    return unexpected(invalid_data("variable-length integer does not fit its type"));
  }
  static Unexpected<IoError> eof() {
    return unexpected(invalid_data("unexpected end of manifest bytes"));
  }

  ByteReader r_;
};

}  // namespace

// The checksum covers the first 60 of the 64 bytes and is stored in the last four, so it can be
// computed while the crc field is not yet set. manifest_end is where the manifest stops and the
// footer begins.
KovaFooter KovaFooter::make(uint64_t manifest_offset, uint64_t manifest_end) {
  KovaFooter f;
  f.manifest_offset = manifest_offset;
  f.manifest_end = manifest_end;
  auto bytes = f.to_bytes();
  f.crc = crc32(bytes.data(), kFooterBytes - 4);
  return f;
}

// Only unpacks the fields and accepts any content; verify() decides whether they form a footer.
KovaFooter KovaFooter::from_bytes(std::span<const uint8_t, kFooterBytes> b) {
  KovaFooter f;
  f.magic = load_le<uint32_t>(b.data());
  f.version = load_le<uint32_t>(b.data() + 4);
  f.manifest_offset = load_le<uint64_t>(b.data() + 8);
  f.manifest_end = load_le<uint64_t>(b.data() + 16);
  std::memcpy(f.reserved.data(), b.data() + 24, f.reserved.size());
  f.crc = load_le<uint32_t>(b.data() + 60);
  return f;
}

std::array<uint8_t, kFooterBytes> KovaFooter::to_bytes() const {
  std::array<uint8_t, kFooterBytes> b{};
  store_le<uint32_t>(b.data(), magic);
  store_le<uint32_t>(b.data() + 4, version);
  store_le<uint64_t>(b.data() + 8, manifest_offset);
  store_le<uint64_t>(b.data() + 16, manifest_end);
  std::memcpy(b.data() + 24, reserved.data(), reserved.size());
  store_le<uint32_t>(b.data() + 60, crc);
  return b;
}

// Rebuilds the bytes from the fields, so a change in the version or reserved bytes also breaks the
// CRC.
bool KovaFooter::verify() const {
  auto b = to_bytes();
  return magic == kFooterMagic && crc == crc32(b.data(), kFooterBytes - 4);
}

// The length is narrowed to 32 bits, so the caller must rule out larger input first, as
// manifest_block does.
ManifestHeader ManifestHeader::of(ByteSpan manifest_bytes) {
  return ManifestHeader{static_cast<uint32_t>(manifest_bytes.size()), crc32(manifest_bytes)};
}

bool ManifestHeader::verify(uint32_t length, uint32_t crc, ByteSpan bytes) {
  return bytes.size() == length && crc32(bytes) == crc;
}

// In count-only mode nothing is stored and only written_ grows, by the same amount as real output
// would. Each put method must keep the two modes equal, or a size worked out beforehand would not
// match the bytes.
void ManifestWriter::put_u64(uint64_t v) {
  if (count_only_) {
    written_ += leb128_size(v);
    return;
  }
  const size_t before = buffer_.size();
  append_leb128(buffer_, v);
  written_ += buffer_.size() - before;
}

// put_u64 already counts the length prefix, so only n is added here: 300 bytes take 302, as the
// prefix needs two.
void ManifestWriter::put_bytes(const void* data, size_t n) {
  put_u64(n);
  written_ += n;
  if (!count_only_) append_bytes(buffer_, data, n);
}

void ManifestWriter::put_tag(bool present) {
  ++written_;
  if (!count_only_) buffer_.push_back(present ? 1 : 0);
}

void ManifestWriter::head(const std::vector<NodeLocation>& locations,
                          std::optional<uint64_t> reserved, uint32_t max_slot,
                          const SlotSet& deleted) {
  count(locations.size());
  for (const NodeLocation& loc : locations) location(loc);
  head_end(reserved, max_slot, deleted);
}

void ManifestWriter::location(const NodeLocation& loc) {
  put_u64(loc.offset);
  put_u64(loc.length);
  // Stored as kind minus one, which from_bytes undoes by adding one. A kind of value 0 would wrap
  // to a huge number.
  put_u64(static_cast<uint64_t>(loc.kind) - 1);
}

void ManifestWriter::head_end(std::optional<uint64_t> reserved, uint32_t max_slot,
                              const SlotSet& deleted) {
  put_tag(reserved.has_value());
  if (reserved) put_u64(*reserved);
  put_u64(max_slot);
  // The slot set is written with its length in front, so the decoder can hand exactly those bytes
  // to SlotSet.
  const std::vector<uint8_t> roaring = deleted.serialize_portable();
  put_bytes(roaring.data(), roaring.size());
}

void ManifestWriter::tail(std::optional<ByteSpan> metadata_index,
                          const std::map<std::string, uint64_t>& config) {
  // An absent index is the tag 0 alone, while an empty one is the tag 1 and size 0, so the two
  // stay distinct when read back.
  index_start(metadata_index ? std::optional<uint64_t>(metadata_index->size()) : std::nullopt);
  if (metadata_index) index_bytes(*metadata_index);
  // The parameter hides the method of the same name, hence this->.
  this->config(config);
}

void ManifestWriter::index_start(std::optional<uint64_t> size) {
  put_tag(size.has_value());
  if (size) put_u64(*size);
}

// Adds no length of its own. The pieces passed must add up to the size given to index_start, or
// the decoder would take the configuration for index data or the reverse.
void ManifestWriter::index_bytes(ByteSpan piece) {
  written_ += piece.size();
  if (!count_only_) append_bytes(buffer_, piece.data(), piece.size());
}

// The map iterates in key order, so equal configurations give equal bytes.
void ManifestWriter::config(const std::map<std::string, uint64_t>& config) {
  put_u64(config.size());
  for (const auto& [key, value] : config) {
    put_string(key);
    put_u64(value);
  }
}

std::vector<uint8_t> KovaManifest::to_bytes() const {
  ManifestWriter w;
  w.head(node_locations, reserved, max_slot, deleted);
  w.count(id_to_slot.size());
  for (const auto& [id, slot] : id_to_slot) w.id_entry(id, slot);
  w.count(slot_to_id.size());
  for (const auto& [slot, id] : slot_to_id) w.slot_entry(slot, id);
  w.count(slot_metadata.size());
  for (const auto& [slot, json] : slot_metadata) w.slot_entry(slot, json);
  std::optional<ByteSpan> index;
  if (metadata_index) index = ByteSpan(*metadata_index);
  w.tail(index, config);
  return std::move(w.buffer());
}

// Nothing partial is returned: the first field that fails ends the decoding with its reason. In
// the maps, a repeated key keeps the last value read.
Result<KovaManifest, IoError> KovaManifest::from_bytes(ByteSpan bytes) {
  Decoder d(bytes);
  KovaManifest m;

  KOVA_ASSIGN_OR_RETURN(uint64_t locations, d.u64());
  // Each location takes at least 3 bytes; reserve only what the bytes could hold.
  m.node_locations.reserve(static_cast<size_t>(
      std::min<uint64_t>({locations, d.remaining() / 3, kMaxReservedLocations})));
  for (uint64_t i = 0; i < locations; ++i) {
    NodeLocation loc;
    KOVA_ASSIGN_OR_RETURN(loc.offset, d.u64());
    KOVA_ASSIGN_OR_RETURN(loc.length, d.u32());
    KOVA_ASSIGN_OR_RETURN(uint32_t kind, d.u32());
    // Checked before the cast, so loc.kind holds only values from 1 to 6.
    if (kind >= kNodeKindCount)
      return unexpected(invalid_data(fmt::format("invalid node kind index {}", kind)));
    loc.kind = static_cast<NodeKind>(kind + 1);
    m.node_locations.push_back(loc);
  }

  KOVA_ASSIGN_OR_RETURN(bool has_reserved, d.tag());
  if (has_reserved) {
    KOVA_ASSIGN_OR_RETURN(uint64_t r, d.u64());
    m.reserved = r;
  }
  KOVA_ASSIGN_OR_RETURN(m.max_slot, d.u32());

  KOVA_ASSIGN_OR_RETURN(ByteSpan roaring, d.bytes());
  auto deleted = SlotSet::deserialize_portable(roaring);
  if (!deleted) return unexpected(invalid_data("invalid deleted slot set"));
  m.deleted = std::move(*deleted);

  KOVA_ASSIGN_OR_RETURN(uint64_t ids, d.u64());
  for (uint64_t i = 0; i < ids; ++i) {
    KOVA_ASSIGN_OR_RETURN(std::string id, d.string());
    KOVA_ASSIGN_OR_RETURN(uint32_t slot, d.u32());
    m.id_to_slot.insert_or_assign(std::move(id), slot);
  }
  KOVA_ASSIGN_OR_RETURN(uint64_t slots, d.u64());
  for (uint64_t i = 0; i < slots; ++i) {
    KOVA_ASSIGN_OR_RETURN(uint32_t slot, d.u32());
    KOVA_ASSIGN_OR_RETURN(std::string id, d.string());
    m.slot_to_id.insert_or_assign(slot, std::move(id));
  }
  KOVA_ASSIGN_OR_RETURN(uint64_t metas, d.u64());
  for (uint64_t i = 0; i < metas; ++i) {
    KOVA_ASSIGN_OR_RETURN(uint32_t slot, d.u32());
    // The JSON text is kept as raw bytes and not parsed here, so bad metadata does not make the
    // manifest undecodable.
    KOVA_ASSIGN_OR_RETURN(ByteSpan json, d.bytes());
    m.slot_metadata.insert_or_assign(
        slot, std::string(reinterpret_cast<const char*>(json.data()), json.size()));
  }

  KOVA_ASSIGN_OR_RETURN(bool has_index, d.tag());
  if (has_index) {
    KOVA_ASSIGN_OR_RETURN(ByteSpan index, d.bytes());
    // emplace also runs for zero bytes, which keeps an empty index present.
    m.metadata_index.emplace(index.begin(), index.end());
  }

  KOVA_ASSIGN_OR_RETURN(uint64_t entries, d.u64());
  for (uint64_t i = 0; i < entries; ++i) {
    KOVA_ASSIGN_OR_RETURN(std::string key, d.string());
    KOVA_ASSIGN_OR_RETURN(uint64_t value, d.u64());
    m.config.insert_or_assign(std::move(key), value);
  }
  return m;
}

// Builds the whole block before touching the file, so an oversized manifest writes nothing.
// Returns the offset just past the footer; truncating there and syncing are left to the caller.
Result<uint64_t, IoError> write_manifest_block(File& file, uint64_t offset,
                                               const KovaManifest& manifest) {
  KOVA_ASSIGN_OR_RETURN(const std::vector<uint8_t> block, manifest_block(offset, manifest));
  KOVA_TRY(file.write_at(offset, block));
  return offset + block.size();
}

// offset is not used to place anything here, only recorded in the footer, so the caller must write
// the block exactly there.
Result<std::vector<uint8_t>, IoError> manifest_block(uint64_t offset,
                                                     const KovaManifest& manifest) {
  const std::vector<uint8_t> bytes = manifest.to_bytes();
  // The length field in front of the manifest has 32 bits; a larger size would be cut by the cast
  // in ManifestHeader::of.
  if (bytes.size() > UINT32_MAX) return unexpected(invalid_data("manifest larger than 4 GiB"));
  const ManifestHeader header = ManifestHeader::of(bytes);
  std::vector<uint8_t> block;
  block.reserve(kManifestHeaderBytes + bytes.size() + kFooterBytes);
  append_le<uint32_t>(block, header.length);
  append_le<uint32_t>(block, header.crc);
  block.insert(block.end(), bytes.begin(), bytes.end());
  // Taken before the footer is appended. For 17 manifest bytes at offset 4096 it is 4096 + 8 + 17
  // = 4121, and the block ends at 4185.
  const uint64_t footer_at = offset + block.size();
  const auto footer = KovaFooter::make(offset, footer_at).to_bytes();
  block.insert(block.end(), footer.begin(), footer.end());
  return block;
}

}  // namespace kovadb::kova
