// The storage section of the serialised graph: NodeStorage::serialize_full,
// NodeStorage::deserialize_full and NodeStorage::from_bytes.
//
// Section layout (little-endian, offsets from the start of the section):
//   0   u64 len              8  u64 node_size         16 u64 neighbors_offset
//   24  u64 vector_offset    32 u64 metadata_offset   40 u64 dims
//   48  u64 max_neighbors_l0 56 u8 storage mode (0 f32, 1 SQ8)   57 u8 sq8_trained
//   58  u64 node_bytes_len, then the records of nodes 0 .. len-1
//   then u8 has_params [f32 scale, f32 offset], u64 norms_count + f32 norms,
//        u64 code_sums_count + u32 code sums, u64 upper_count + entries
//        (u32 node, u8 list count, per list u16 id count + u32 ids; levels 1 .. L).
#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "src/common/bytes.h"
#include "src/common/check.h"
#include "src/vector/hnsw/node_storage.h"

namespace kovadb::hnsw {
namespace {

constexpr size_t kHeaderBytes = 58;  // seven u64 layout fields and two flag bytes

// Bounds-checked reads over one section; a missing field gives the short-data message with
// the position inside the section.
class SectionReader {
 public:
  explicit SectionReader(std::span<const uint8_t> data) : data_(data) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }

  std::string short_data(size_t need, size_t at) const {
    return fmt::format("Data too short: need {} bytes at position {}, have {}", need, at,
                       data_.size());
  }

  template <typename T>
  Result<T, std::string> read() {
    if (remaining() < sizeof(T)) return unexpected(short_data(sizeof(T), pos_));
    T v = load_le<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }

  Result<std::span<const uint8_t>, std::string> read_bytes(uint64_t n) {
    if (remaining() < n) return unexpected(short_data(n, pos_));
    auto s = data_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return s;
  }

  // `count` elements of T; believed only as far as the remaining bytes go, so the error names
  // the first missing element and nothing is reserved beyond what the bytes can fill.
  template <typename T>
  Result<std::vector<T>, std::string> read_array(uint64_t count) {
    uint64_t whole = remaining() / sizeof(T);
    if (count > whole) return unexpected(short_data(sizeof(T), pos_ + whole * sizeof(T)));
    std::vector<T> out(static_cast<size_t>(count));
    for (auto& v : out) {
      v = load_le<T>(data_.data() + pos_);
      pos_ += sizeof(T);
    }
    return out;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// a * b + c, or nothing on overflow.
std::optional<uint64_t> mul_add(uint64_t a, uint64_t b, uint64_t c) {
  if (b != 0 && a > (std::numeric_limits<uint64_t>::max() - c) / b) return std::nullopt;
  return a * b + c;
}

}  // namespace

std::vector<uint8_t> NodeStorage::serialize_full() const { return serialize_parts().joined(); }

BlobParts NodeStorage::serialize_parts() const {
  BlobParts parts;
  std::vector<uint8_t>& out = parts.head;
  const size_t node_bytes = len_ * node_size_;
  for (uint64_t field :
       {uint64_t{len_}, uint64_t{node_size_}, uint64_t{neighbors_offset_}, uint64_t{vector_offset_},
        uint64_t{metadata_offset_}, uint64_t{dims_}, uint64_t{max_neighbors_l0_}}) {
    append_le<uint64_t>(out, field);
  }
  out.push_back(sq8_enabled_ ? 1 : 0);
  out.push_back(sq8_trained_ ? 1 : 0);
  append_le<uint64_t>(out, node_bytes);
  if (node_bytes > 0) parts.body = ByteSpan(records_, node_bytes);

  std::vector<uint8_t>& tail = parts.tail;
  tail.reserve(9 + 8 + norms_.size() * 4 + 8 + code_sums_.size() * 4 + 8);
  tail.push_back(sq8_params_.has_value() ? 1 : 0);
  if (sq8_params_.has_value()) {
    append_le<float>(tail, sq8_params_->scale);
    append_le<float>(tail, sq8_params_->offset);
  }
  append_le<uint64_t>(tail, norms_.size());
  for (float v : norms_) append_le<float>(tail, v);
  append_le<uint64_t>(tail, code_sums_.size());
  for (uint32_t v : code_sums_) append_le<uint32_t>(tail, v);

  uint64_t upper_count = 0;
  for (size_t id = 0; id < len_; ++id) {
    upper_count += upper_lists(static_cast<uint32_t>(id)).empty() ? 0 : 1;
  }
  append_le<uint64_t>(tail, upper_count);
  for (size_t id = 0; id < len_; ++id) {
    const UpperLists& lists = upper_lists(static_cast<uint32_t>(id));
    if (lists.empty()) continue;
    // Insertion keeps at most max_levels - 1 lists of at most m ids, well inside the widths.
    KOVA_CHECK(lists.size() <= 0xFF, "upper-level entry holds more lists than the format allows");
    append_le<uint32_t>(tail, static_cast<uint32_t>(id));
    tail.push_back(static_cast<uint8_t>(lists.size()));
    for (const auto& list : lists) {
      KOVA_CHECK(list.size() <= 0xFFFF, "upper-level list longer than the format allows");
      append_le<uint16_t>(tail, static_cast<uint16_t>(list.size()));
      for (uint32_t v : list) append_le<uint32_t>(tail, v);
    }
  }
  return parts;
}

Result<NodeStorage, std::string> NodeStorage::from_bytes(std::span<const uint8_t> node_bytes,
                                                         uint64_t len, uint64_t node_size,
                                                         uint64_t neighbors_offset,
                                                         uint64_t vector_offset,
                                                         uint64_t metadata_offset, uint64_t dims,
                                                         uint64_t max_neighbors_l0) {
  auto used = mul_add(len, node_size, 0);
  if (!used.has_value() || *used > node_bytes.size()) {
    return unexpected(fmt::format("Invalid segment: len={} * node_size={} exceeds data.len()={}",
                                  len, node_size, node_bytes.size()));
  }
  if (node_size != 0) {
    if (neighbors_offset >= node_size) {
      return unexpected(fmt::format("Invalid segment: neighbors_offset {} >= node_size {}",
                                    neighbors_offset, node_size));
    }
    if (vector_offset >= node_size) {
      return unexpected(fmt::format("Invalid segment: vector_offset {} >= node_size {}",
                                    vector_offset, node_size));
    }
  } else if (len != 0) {
    // Records of no size would let the node count run free of the bytes.
    return unexpected(fmt::format("Invalid segment: len={} with node_size=0", len));
  }

  NodeStorage s(0, 0, 8, false);
  s.node_size_ = static_cast<size_t>(node_size);
  s.neighbors_offset_ = static_cast<size_t>(neighbors_offset);
  s.vector_offset_ = static_cast<size_t>(vector_offset);
  s.metadata_offset_ = static_cast<size_t>(metadata_offset);
  s.dims_ = static_cast<size_t>(dims);
  s.max_neighbors_l0_ = static_cast<size_t>(max_neighbors_l0);
  s.m_ = static_cast<size_t>(max_neighbors_l0 / 2);
  s.max_levels_ = 8;
  // The block holds every whole record of the node bytes, with room beyond them, as reserve()
  // gives a batch: the first inserts into a graph read back move nothing (the room costs no
  // memory until written). Bytes past the last whole record belong to no node and are not
  // copied: the block, made for whole records, has no room for them.
  const size_t nodes = node_size == 0 ? 0 : node_bytes.size() / s.node_size_;
  const size_t copied = nodes * s.node_size_;
  const size_t capacity = with_room(nodes);
  if (copied != 0) {
    uint8_t* p = allocate_record_block(capacity * s.node_size_);
    if (p == nullptr) throw std::bad_alloc();
    std::memcpy(p, node_bytes.data(), copied);
    s.records_ = p;
  }
  s.capacity_ = copied == 0 ? 0 : capacity;
  s.len_ = static_cast<size_t>(len);
  s.upper_.reserve(s.capacity_);
  s.upper_.resize(s.len_);
  return s;
}

Result<NodeStorage, std::string> NodeStorage::deserialize_full(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderBytes) return unexpected(std::string("Data too short for header"));
  SectionReader r(bytes);
  uint64_t layout[7];
  for (uint64_t& field : layout) {
    KOVA_ASSIGN_OR_RETURN(field, r.read<uint64_t>());
  }
  KOVA_ASSIGN_OR_RETURN(uint8_t mode, r.read<uint8_t>());
  if (mode > 1) return unexpected(fmt::format("Invalid storage mode: {}", mode));
  KOVA_ASSIGN_OR_RETURN(uint8_t trained, r.read<uint8_t>());
  KOVA_ASSIGN_OR_RETURN(uint64_t node_bytes_len, r.read<uint64_t>());
  KOVA_ASSIGN_OR_RETURN(std::span<const uint8_t> node_bytes, r.read_bytes(node_bytes_len));

  KOVA_ASSIGN_OR_RETURN(uint8_t has_params, r.read<uint8_t>());
  std::optional<ScalarParams> params;
  if (has_params != 0) {
    ScalarParams p;
    KOVA_ASSIGN_OR_RETURN(p.scale, r.read<float>());
    KOVA_ASSIGN_OR_RETURN(p.offset, r.read<float>());
    p.dims = layout[5];
    params = p;
  }
  KOVA_ASSIGN_OR_RETURN(uint64_t norms_count, r.read<uint64_t>());
  KOVA_ASSIGN_OR_RETURN(std::vector<float> norms, r.read_array<float>(norms_count));
  KOVA_ASSIGN_OR_RETURN(uint64_t sums_count, r.read<uint64_t>());
  KOVA_ASSIGN_OR_RETURN(std::vector<uint32_t> code_sums, r.read_array<uint32_t>(sums_count));

  KOVA_ASSIGN_OR_RETURN(uint64_t upper_count, r.read<uint64_t>());
  std::vector<std::pair<uint32_t, UpperLists>> upper;
  // An entry takes at least five bytes; reserve no more than the bytes can hold.
  upper.reserve(static_cast<size_t>(std::min<uint64_t>(upper_count, r.remaining() / 5)));
  for (uint64_t e = 0; e < upper_count; ++e) {
    KOVA_ASSIGN_OR_RETURN(uint32_t node, r.read<uint32_t>());
    KOVA_ASSIGN_OR_RETURN(uint8_t list_count, r.read<uint8_t>());
    UpperLists lists(list_count);
    for (auto& list : lists) {
      KOVA_ASSIGN_OR_RETURN(uint16_t ids, r.read<uint16_t>());
      KOVA_ASSIGN_OR_RETURN(list, r.read_array<uint32_t>(ids));
    }
    upper.emplace_back(node, std::move(lists));
  }

  KOVA_ASSIGN_OR_RETURN(NodeStorage s, from_bytes(node_bytes, layout[0], layout[1], layout[2],
                                                  layout[3], layout[4], layout[5], layout[6]));
  s.sq8_enabled_ = mode == 1;
  s.sq8_trained_ = trained != 0;
  s.sq8_params_ = params;
  s.norms_ = std::move(norms);
  s.code_sums_ = std::move(code_sums);
  s.norms_.reserve(s.capacity_);
  if (s.sq8_enabled_) s.code_sums_.reserve(s.capacity_);
  for (auto& [node, lists] : upper) {
    if (node >= s.len_) {
      return unexpected(
          fmt::format("Upper-level entry for node {} past node count {}", node, s.len_));
    }
    // A repeated node replaces its earlier entry.
    s.set_upper_lists(static_cast<uint32_t>(node), std::move(lists));
  }
  std::string problem = s.consistency_problem();
  if (!problem.empty()) return unexpected(std::move(problem));
  if (!s.sq8_enabled_) {
    s.kernel_norms_.reserve(s.capacity_);
    s.kernel_norms_.resize(s.len_);
    for (size_t i = 0; i < s.len_; ++i)
      s.kernel_norms_[i] = distance::norm_squared(s.vector_f32(static_cast<uint32_t>(i)));
  }
  return s;
}

std::string NodeStorage::consistency_problem() const {
  // The layout must be the one make()/make_sq8() computes for these dims and m: the graph
  // reads vectors, links and the slot in place at these offsets.
  const uint64_t element = sq8_enabled_ ? 1 : 4;
  bool layout_ok = neighbors_offset_ == 4 && max_neighbors_l0_ % 2 == 0 &&
                   dims_ <= std::numeric_limits<uint32_t>::max() &&
                   max_neighbors_l0_ <= std::numeric_limits<uint32_t>::max();
  if (layout_ok) {
    const uint64_t vector_offset = 4 + 4 * uint64_t{max_neighbors_l0_};
    const uint64_t metadata_offset = vector_offset + element * dims_;
    const uint64_t node_size = (metadata_offset + 5 + 63) / 64 * 64;
    layout_ok = vector_offset_ == vector_offset && metadata_offset_ == metadata_offset &&
                node_size_ == node_size;
  }
  if (!layout_ok) {
    return fmt::format(
        "Invalid layout: node_size={} neighbors_offset={} vector_offset={} metadata_offset={} "
        "for dims={} and max_neighbors_l0={}",
        node_size_, neighbors_offset_, vector_offset_, metadata_offset_, dims_, max_neighbors_l0_);
  }
  if (sq8_trained_ && !sq8_params_.has_value()) {
    return "SQ8 marked trained without parameters";
  }
  for (size_t id = 0; id < len_; ++id) {
    const auto node = static_cast<uint32_t>(id);
    if (level(node) >= max_levels_) {
      return fmt::format("Node {} has level {}, more than {}", id, level(node), max_levels_ - 1);
    }
    uint16_t count;
    std::memcpy(&count, record(node), 2);
    if (count > max_neighbors_l0_) {
      return fmt::format("Node {} lists {} neighbours at level 0, more than {}", id, count,
                         max_neighbors_l0_);
    }
    auto check_ids = [&](std::span<const uint32_t> ids, size_t lvl) -> std::string {
      for (uint32_t v : ids) {
        if (v >= len_) {
          return fmt::format("Node {} links to node {} at level {}, past node count {}", id, v, lvl,
                             len_);
        }
      }
      return {};
    };
    std::string bad = check_ids(level0_neighbors(node), 0);
    if (!bad.empty()) return bad;
    const UpperLists& lists = upper_lists(static_cast<uint32_t>(id));
    if (lists.size() >= max_levels_) {
      return fmt::format("Node {} has {} upper-level lists, more than {}", id, lists.size(),
                         max_levels_ - 1);
    }
    for (size_t l = 0; l < lists.size(); ++l) {
      if (lists[l].size() > m_) {
        return fmt::format("Node {} lists {} neighbours at level {}, more than {}", id,
                           lists[l].size(), l + 1, m_);
      }
      bad = check_ids(lists[l], l + 1);
      if (!bad.empty()) return bad;
    }
  }
  return {};
}

}  // namespace kovadb::hnsw
