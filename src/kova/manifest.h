// The tail of the data file: the manifest (where every stored item lies, the id maps, the
// deleted slots, per-slot metadata, the metadata index and the configuration), its 8-byte
// header, and the 64-byte footer that points at it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/bytes.h"
#include "src/common/error.h"
#include "src/common/result.h"
#include "src/common/roaring.h"
#include "src/kova/file_system.h"

namespace kovadb::kova {

// What a stored item is. Only vectors and the graph are written; the other values are valid
// and skipped by readers. Stored in the manifest as its value minus 1.
enum class NodeKind : uint8_t {
  kVector = 1,  // the f32 values of one slot
  kReserved2 = 2,
  kReserved3 = 3,
  kReserved4 = 4,
  kGraph = 5,  // the serialised graph
  kReserved6 = 6,
};

struct NodeLocation {
  uint64_t offset = 0;  // file offset of the item
  uint32_t length = 0;  // bytes
  NodeKind kind = NodeKind::kVector;

  bool operator==(const NodeLocation&) const = default;
};

// Footer, the last 64 bytes of the file, little-endian:
//   [0] u32 magic 0x0DEDB002  [4] u32 version 1  [8] u64 manifest offset
//   [16] u64 manifest end (= where the footer starts)  [24..60) zero  [60] u32 CRC-32 of [0..60)
inline constexpr size_t kFooterBytes = 64;
inline constexpr uint32_t kFooterMagic = 0x0DEDB002;
inline constexpr uint32_t kFooterVersion = 1;

struct KovaFooter {
  uint32_t magic = kFooterMagic;
  uint32_t version = kFooterVersion;
  uint64_t manifest_offset = 0;
  uint64_t manifest_end = 0;
  std::array<uint8_t, 36> reserved{};  // bytes 24 to 59
  uint32_t crc = 0;

  // A footer for a manifest block at [manifest_offset, manifest_end), with its CRC.
  static KovaFooter make(uint64_t manifest_offset, uint64_t manifest_end);
  static KovaFooter from_bytes(std::span<const uint8_t, kFooterBytes> bytes);
  std::array<uint8_t, kFooterBytes> to_bytes() const;
  // True when the magic is right and the CRC covers bytes 0 to 59 (the version is covered by
  // the CRC, not checked on its own).
  bool verify() const;
};

// Manifest block header, 8 bytes: u32 length of the manifest bytes, u32 their CRC-32.
inline constexpr size_t kManifestHeaderBytes = 8;

struct ManifestHeader {
  uint32_t length = 0;
  uint32_t crc = 0;

  static ManifestHeader of(ByteSpan manifest_bytes);
  // True when `bytes` has exactly `length` bytes whose CRC-32 is `crc`.
  static bool verify(uint32_t length, uint32_t crc, ByteSpan bytes);
};

// The manifest. Kind-1 locations come first, one per slot in slot order, so a vector
// location's position in node_locations is its slot.
struct KovaManifest {
  std::vector<NodeLocation> node_locations;
  std::optional<uint64_t> reserved;  // written absent; read and ignored
  uint32_t max_slot = 0;             // highest slot at the checkpoint; read and ignored
  SlotSet deleted;
  std::map<std::string, uint32_t> id_to_slot;
  std::map<uint32_t, std::string> slot_to_id;
  std::map<uint32_t, std::string> slot_metadata;  // compact JSON text per slot
  std::optional<std::vector<uint8_t>> metadata_index;
  std::map<std::string, uint64_t> config;

  // The compact binary form: LEB128 integers, 0/1-tagged optionals, count-prefixed lists and
  // maps, length-prefixed strings, the deleted set as portable Roaring bytes.
  std::vector<uint8_t> to_bytes() const;
  // Decodes the compact binary form; the error (invalid data) says what was wrong. Bytes
  // after the last field are ignored.
  static Result<KovaManifest, IoError> from_bytes(ByteSpan bytes);
};

// Writes the manifest's binary form field by field, in stored order, so that a checkpoint can
// stream a large manifest to the file without building it (or the maps it is made of) first;
// KovaManifest::to_bytes goes through the same calls. Each call appends to buffer(), which the
// caller may drain at any time; written() counts every byte since construction. A writer made
// with `count_only` keeps no bytes and only counts them.
class ManifestWriter {
 public:
  explicit ManifestWriter(bool count_only = false) : count_only_(count_only) {}

  // node_locations, reserved, max_slot and deleted.
  void head(const std::vector<NodeLocation>& locations, std::optional<uint64_t> reserved,
            uint32_t max_slot, const SlotSet& deleted);
  // The same in steps: count(number of locations), location() for each, then head_end().
  void location(const NodeLocation& loc);
  void head_end(std::optional<uint64_t> reserved, uint32_t max_slot, const SlotSet& deleted);
  // The number of entries of the map that follows.
  void count(uint64_t n) { put_u64(n); }
  // An entry of id_to_slot.
  void id_entry(std::string_view id, uint32_t slot) {
    put_string(id);
    put_u64(slot);
  }
  // An entry of slot_to_id or of slot_metadata.
  void slot_entry(uint32_t slot, std::string_view text) {
    put_u64(slot);
    put_string(text);
  }
  // metadata_index and config.
  void tail(std::optional<ByteSpan> metadata_index, const std::map<std::string, uint64_t>& config);
  // The same in steps: index_start(the index's size, or nothing when there is none), then the
  // index's bytes through index_bytes() in any number of pieces, then config().
  void index_start(std::optional<uint64_t> size);
  void index_bytes(ByteSpan piece);
  void config(const std::map<std::string, uint64_t>& config);

  // Counts n more bytes (a count-only writer's tally of a section counted elsewhere).
  void add(uint64_t n) { written_ += n; }

  std::vector<uint8_t>& buffer() { return buffer_; }
  uint64_t written() const { return written_; }

 private:
  void put_u64(uint64_t v);
  void put_bytes(const void* data, size_t n);
  void put_string(std::string_view s) { put_bytes(s.data(), s.size()); }
  void put_tag(bool present);

  bool count_only_;
  std::vector<uint8_t> buffer_;
  uint64_t written_ = 0;
};

// The manifest block (header and bytes) for `offset` with the footer right after it.
Result<std::vector<uint8_t>, IoError> manifest_block(uint64_t offset, const KovaManifest& manifest);
// Writes the manifest block (header and bytes) at `offset` and the footer right after it.
// Returns the end of the footer, where the caller cuts the file before syncing it.
Result<uint64_t, IoError> write_manifest_block(File& file, uint64_t offset,
                                               const KovaManifest& manifest);

}  // namespace kovadb::kova
