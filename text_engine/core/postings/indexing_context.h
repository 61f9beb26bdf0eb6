// The in-memory store of a segment being built: the term table (term key -> recorder record),
// the arena of the recorders' byte lists, and the registry of the JSON paths met so far. Also
// the reusable term key buffer and the per-field position state of one document.
//
// Thread safety: none; a context belongs to the segment writer of one indexing worker.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text_engine/core/schema/schema.h"
#include "text_engine/core/schema/term.h"
#include "text_engine/stacker/arena_hashmap.h"
#include "text_engine/stacker/memory_arena.h"

namespace brennox::postings {

// Tokens indexed so far for one field (or JSON path) of the document being indexed, and the
// position after the last value's tokens plus the gap left after each value.
struct IndexingPosition {
  uint32_t num_tokens = 0;
  uint32_t end_position = 0;
};

// The key bytes of the term being recorded: field (u32 big-endian), type code, value bytes.
// One buffer serves every term of a segment; only its length changes between terms.
class IndexingTerm {
 public:
  static constexpr size_t kHeaderLen = schema::Term::kHeaderLen;

  // Field 0, type byte 0, room for 16 value bytes.
  IndexingTerm() {
    bytes_.reserve(kHeaderLen + 16);
    bytes_.assign(kHeaderLen, '\0');
  }

  // The header of `field` and `type`, without value bytes.
  void set_field_and_type(schema::Field field, schema::Type type) {
    bytes_.resize(kHeaderLen);
    const uint32_t id = field.field_id();
    for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<char>(id >> (24 - 8 * i));
    bytes_[4] = static_cast<char>(type);
  }
  size_t len_value_bytes() const { return bytes_.size() - kHeaderLen; }
  // Keeps the header and the first `len` value bytes. REQUIRES: len <= len_value_bytes().
  void truncate_value_bytes(size_t len) { bytes_.resize(kHeaderLen + len); }
  void append_bytes(std::string_view bytes) { bytes_.append(bytes); }
  void append_byte(uint8_t b) { bytes_.push_back(static_cast<char>(b)); }
  void append_u32_be(uint32_t v) {
    char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (24 - 8 * i));
    bytes_.append(b, 4);
  }
  void append_u64_be(uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (56 - 8 * i));
    bytes_.append(b, 8);
  }

  std::span<const uint8_t> serialized_term() const {
    return {reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()};
  }
  std::string_view as_str() const { return bytes_; }

 private:
  std::string bytes_;
};

// The JSON paths of a segment, each with a dense id in order of first appearance.
class PathToUnorderedId {
 public:
  std::optional<uint32_t> get(std::string_view path) const {
    auto it = ids_.find(path);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  // REQUIRES: the path is not registered yet.
  uint32_t insert_new_path(std::string_view path);
  uint32_t get_or_allocate_unordered_id(std::string_view path) {
    if (auto id = get(path)) return *id;
    return insert_new_path(path);
  }
  size_t len() const { return ids_.size(); }

  // For each unordered id, the rank of its path among all paths in byte order.
  std::vector<uint32_t> unordered_id_to_ordered_id() const;
  // The paths in byte order (index = rank); views into this registry.
  std::vector<std::string_view> ordered_id_to_path() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids_;
};

struct IndexingContext {
  // REQUIRES: table_size is a power of two.
  explicit IndexingContext(size_t table_size) : term_index(table_size) {}

  // Term table cells x 8 plus the pages of both arenas.
  uint64_t mem_usage() const { return term_index.mem_usage() + arena.mem_usage(); }

  // Term key -> recorder record, both in the table's own arena.
  stacker::ArenaHashMap term_index;
  // The recorders' byte lists.
  stacker::MemoryArena arena;
  PathToUnorderedId path_to_unordered_id;
};

}  // namespace brennox::postings
