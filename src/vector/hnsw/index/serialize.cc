// The serialised graph (HNSWIDX, version 4): hnsw::HNSWIndex::to_bytes and
// hnsw::HNSWIndex::from_bytes. The byte layout is described in doc/formats/hnsw-graph.md.
//
//   8 bytes "HNSWIDX\0" | u32 version 4 | u8 has_entry [u32 entry_point]
//   u32 metric_len | metric (LEB128 of the metric index)
//   u32 params_len | params (LEB128 m, LEB128 ef_construction, f32 ml, LEB128 seed,
//                            u8 max_level)
//   u64 rng_state | u64 storage_len | storage section (NodeStorage::serialize_full)
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "src/common/bytes.h"
#include "src/vector/hnsw/index/mod.h"

namespace kovadb::hnsw {
namespace {

// The closing zero is part of the mark: from_bytes compares all eight bytes, so text that merely
// starts with HNSWIDX is refused.
constexpr uint8_t kMagic[8] = {'H', 'N', 'S', 'W', 'I', 'D', 'X', 0};
constexpr uint32_t kVersion = 4;
// Both the shortest input whose first fields may be read directly and the position where
// BlobReader takes over.
constexpr size_t kFixedHeader = 12;  // magic and version

// Texts of the compact serialisation of the metric and parameter fields.
constexpr const char* kEndOfBuffer = "Hit the end of buffer, expected more data";
constexpr const char* kVarintTooLong = "Variable-length integer is too long";
constexpr const char* kRejectedMetric = "Invalid value for the distance metric";

// Malformed values inside the metric and parameter fields become Serialization errors, while
// truncation, a bad header and inconsistent graphs are reported as Storage errors. The tests
// compare the full texts, so the split must be kept.
HNSWError serialization_error(const char* text) {
  return HNSWError::Serialization{SerializationError{text}};
}

// Reads the compact fields (metric, parameters) from the bytes of one field.
class FieldReader {
 public:
  explicit FieldReader(std::span<const uint8_t> data) : data_(data) {}

  // Unsigned LEB128 of a value of `bits` bits: at most ceil(bits / 7) bytes, the last of which
  // may carry only the bits that remain.
  Result<uint64_t, HNSWError> varint(unsigned bits) {
    // Rounds bits / 7 up: a 32-bit value may take (32 + 6) / 7 = 5 bytes, a 64-bit value 10.
    const unsigned max_bytes = (bits + 6) / 7;
    uint64_t value = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
      if (pos_ >= data_.size()) return unexpected(serialization_error(kEndOfBuffer));
      const uint8_t byte = data_[pos_++];
      const unsigned shift = 7 * i;
      if (i + 1 == max_bytes) {
        // Bits of the value that the last permitted byte can still fill. For 32 bits the fifth
        // byte has shift 28 and room 4, so 15 fits while 16 >> 4 = 1 is refused; for 64 bits the
        // tenth byte may only be 0 or 1.
        const unsigned room = bits - shift;
        if ((byte & 0x80) != 0 || (byte >> room) != 0) {
          return unexpected(serialization_error(kVarintTooLong));
        }
      }
      // The low seven bits come first: AC 02 gives 44 | (2 << 7) = 300. Padded forms are accepted
      // too, so 81 00 reads as 1.
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return unexpected(serialization_error(kVarintTooLong));  // not reached
  }

  template <typename T>
  Result<T, HNSWError> fixed() {
    // pos_ never passes data_.size(), so the subtraction cannot wrap around.
    if (data_.size() - pos_ < sizeof(T)) return unexpected(serialization_error(kEndOfBuffer));
    T v = load_le<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Bounds-checked reads of the blob's own fields; truncation is a Storage error.
class BlobReader {
 public:
  // pos must not lie past the end of data, or the remainder computed in bytes() would wrap;
  // from_bytes checks for kFixedHeader bytes before it builds the reader.
  explicit BlobReader(std::span<const uint8_t> data, size_t pos) : data_(data), pos_(pos) {}

  // Hands out a window into the blob without copying, so the blob must outlive the span. A failed
  // read leaves the position where it was.
  Result<std::span<const uint8_t>, HNSWError> bytes(uint64_t n) {
    // Comparing the remainder with n, rather than pos_ + n with the size, keeps a length such as
    // 2^64 - 1 from overflowing into an apparently valid one.
    if (data_.size() - pos_ < n) {
      return unexpected(HNSWError::storage(fmt::format(
          "Data too short: need {} bytes at position {}, have {}", n, pos_, data_.size())));
    }
    auto s = data_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return s;
  }

  template <typename T>
  Result<T, HNSWError> fixed() {
    KOVA_ASSIGN_OR_RETURN(auto s, bytes(sizeof(T)));
    return load_le<T>(s.data());
  }

  // A u32 length followed by that many bytes.
  Result<std::span<const uint8_t>, HNSWError> field() {
    KOVA_ASSIGN_OR_RETURN(uint32_t len, fixed<uint32_t>());
    return bytes(len);
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_;
};

HNSWError inconsistent(std::string what) {
  return HNSWError::storage("Inconsistent graph: " + what);
}

}  // namespace

Result<std::vector<uint8_t>, HNSWError> HNSWIndex::to_bytes() const {
  KOVA_ASSIGN_OR_RETURN(BlobParts parts, to_parts());
  return parts.joined();
}

// Writes the index's own fields into the head, appends the head of the storage section, and passes
// the section's body and tail on. to_bytes joins these parts into one buffer.
Result<BlobParts, HNSWError> HNSWIndex::to_parts() const {
  BlobParts section = storage_.serialize_parts();
  BlobParts blob;
  std::vector<uint8_t>& out = blob.head;
  // Only a size hint. With an entry point, m 16, ef_construction 100 and seed 42 the index's own
  // fields take 50 bytes; larger varints may take more than 64, and the vector then grows.
  out.reserve(64 + section.head.size());
  append_bytes(out, kMagic, sizeof(kMagic));
  append_le<uint32_t>(out, kVersion);
  out.push_back(entry_point_.has_value() ? 1 : 0);
  // Without an entry point these four bytes are left out altogether, so the later fields have no
  // fixed offsets.
  if (entry_point_.has_value()) append_le<uint32_t>(out, *entry_point_);

  // Each field is built here first because its length, which depends on the varints, has to be
  // written before its bytes.
  std::vector<uint8_t> field;
  append_leb128(field, static_cast<uint8_t>(metric_));
  append_le<uint32_t>(out, static_cast<uint32_t>(field.size()));
  append_bytes(out, field.data(), field.size());

  field.clear();
  // The values carry no tags: from_bytes must read them in this same order and with the same
  // widths.
  append_leb128(field, params_.m);
  append_leb128(field, params_.ef_construction);
  append_le<float>(field, params_.ml);
  append_leb128(field, params_.seed);
  field.push_back(params_.max_level);
  append_le<uint32_t>(out, static_cast<uint32_t>(field.size()));
  append_bytes(out, field.data(), field.size());

  append_le<uint64_t>(out, rng_state_);
  // This is the length of the whole section, although only its head is copied into out.
  append_le<uint64_t>(out, section.size());
  append_bytes(out, section.head.data(), section.head.size());
  blob.body = section.body;
  blob.tail = std::move(section.tail);
  return blob;
}

// Checks the input from the outside in: header, own fields, storage section, and last the
// agreement between them. The index is assembled only after every check has passed.
Result<HNSWIndex, HNSWError> HNSWIndex::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFixedHeader) {
    return unexpected(HNSWError::storage("Data too short for header"));
  }
  if (std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) {
    return unexpected(HNSWError::storage("Invalid magic bytes"));
  }
  const uint32_t version = load_le<uint32_t>(bytes.data() + 8);
  if (version != kVersion) {
    return unexpected(
        HNSWError::storage(fmt::format("Unsupported version: {} (expected 4)", version)));
  }
  BlobReader r(bytes, kFixedHeader);
  KOVA_ASSIGN_OR_RETURN(uint8_t has_entry, r.fixed<uint8_t>());
  std::optional<uint32_t> entry_point;
  // Any value other than 1 means that no entry point follows, so the next bytes are read as the
  // metric length.
  if (has_entry == 1) {
    KOVA_ASSIGN_OR_RETURN(entry_point, r.fixed<uint32_t>());
  }

  KOVA_ASSIGN_OR_RETURN(std::span<const uint8_t> metric_field, r.field());
  FieldReader metric_reader(metric_field);
  KOVA_ASSIGN_OR_RETURN(uint64_t metric_index, metric_reader.varint(32));
  // kNegDot is the highest index accepted; the test has to come before the cast to the enum.
  if (metric_index > static_cast<uint64_t>(DistanceMetric::kNegDot)) {
    return unexpected(serialization_error(kRejectedMetric));
  }
  const auto metric = static_cast<DistanceMetric>(metric_index);

  KOVA_ASSIGN_OR_RETURN(std::span<const uint8_t> params_field, r.field());
  FieldReader p(params_field);
  HNSWParams params;
  KOVA_ASSIGN_OR_RETURN(params.m, p.varint(64));
  KOVA_ASSIGN_OR_RETURN(params.ef_construction, p.varint(64));
  KOVA_ASSIGN_OR_RETURN(params.ml, p.fixed<float>());
  KOVA_ASSIGN_OR_RETURN(params.seed, p.varint(64));
  KOVA_ASSIGN_OR_RETURN(params.max_level, p.fixed<uint8_t>());

  KOVA_ASSIGN_OR_RETURN(uint64_t rng_state, r.fixed<uint64_t>());
  KOVA_ASSIGN_OR_RETURN(uint64_t storage_len, r.fixed<uint64_t>());
  KOVA_ASSIGN_OR_RETURN(std::span<const uint8_t> section, r.bytes(storage_len));
  auto storage = NodeStorage::deserialize_full(section);
  if (!storage.has_value()) {
    return unexpected(HNSWError::storage("Failed to deserialize storage: " + storage.error()));
  }

  // What later insertions and searches rely on beyond the storage's own consistency.
  const NodeStorage& s = *storage;
  // This also refuses any entry point in an empty graph, since 0 >= 0.
  if (entry_point.has_value() && *entry_point >= s.len()) {
    return unexpected(
        inconsistent(fmt::format("entry point {} past node count {}", *entry_point, s.len())));
  }
  // The storage's level-0 capacity is twice its m, so a blob with m 3 over records laid out for 4
  // neighbours is refused.
  if (params.m != s.m()) {
    return unexpected(inconsistent(
        fmt::format("m={} does not match max_neighbors_l0={}", params.m, s.max_neighbors_l0())));
  }
  if (params.max_level == 0 || params.max_level > s.max_levels()) {
    return unexpected(
        inconsistent(fmt::format("max_level={} outside 1..{}", params.max_level, s.max_levels())));
  }
  return from_parts(std::move(storage).value(), entry_point, params, rng_state, metric);
}

}  // namespace kovadb::hnsw
