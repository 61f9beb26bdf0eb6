// Little-endian fixed-width codecs and LEB128 variable-length integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace kovadb {

using ByteSpan = std::span<const uint8_t>;

// Fixed-width little-endian loads and stores. REQUIRES: the buffer holds sizeof(T) bytes.
template <typename T>
  requires std::is_arithmetic_v<T>
inline T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));  // the targets are little-endian
  return v;
}

template <typename T>
  requires std::is_arithmetic_v<T>
inline void store_le(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

template <typename T>
  requires std::is_arithmetic_v<T>
inline void append_le(std::vector<uint8_t>& out, T v) {
  size_t at = out.size();
  out.resize(at + sizeof(T));
  store_le(out.data() + at, v);
}

// The bytes [offset, offset + length) of `bytes`, when they lie within it (no overflow for any
// offset and length).
inline std::optional<ByteSpan> within(ByteSpan bytes, uint64_t offset, uint64_t length) {
  if (offset > bytes.size() || length > bytes.size() - offset) return std::nullopt;
  return bytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
}

inline void append_bytes(std::vector<uint8_t>& out, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

// Appends the unsigned LEB128 form of v (7 bits per byte, high bit set on every byte but the
// last).
// A serialised blob in three consecutive parts, so that a large middle part can be written
// from where it lies instead of being copied: `body` is borrowed (its owner says for how long).
struct BlobParts {
  std::vector<uint8_t> head;
  ByteSpan body;
  std::vector<uint8_t> tail;

  uint64_t size() const { return head.size() + body.size() + tail.size(); }
  // The three parts as one buffer.
  std::vector<uint8_t> joined() const {
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(size()));
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }
};

void append_leb128(std::vector<uint8_t>& out, uint64_t v);
// Appends the signed (zig-zag) LEB128 form of v.
void append_leb128_zigzag(std::vector<uint8_t>& out, int64_t v);
size_t leb128_size(uint64_t v);

// Reads stored bytes with bounds checks on every access. Each read returns nothing when the
// bytes run out (or a varint is malformed) and leaves the position where the read started.
class ByteReader {
 public:
  explicit ByteReader(ByteSpan data) : data_(data) {}
  ByteReader(const uint8_t* data, size_t size) : data_(data, size) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  ByteSpan data() const { return data_; }

  template <typename T>
    requires std::is_arithmetic_v<T>
  std::optional<T> read_le() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = load_le<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }

  // A view of the next n bytes, or nothing when fewer remain.
  std::optional<ByteSpan> read_bytes(size_t n) {
    if (remaining() < n) return std::nullopt;
    ByteSpan s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

  // Unsigned LEB128 of at most 10 bytes whose value fits 64 bits.
  std::optional<uint64_t> read_leb128();
  // Unsigned LEB128 whose value fits 32 bits (at most 5 bytes).
  std::optional<uint32_t> read_leb128_u32();
  std::optional<int64_t> read_leb128_zigzag();

 private:
  ByteSpan data_;
  size_t pos_ = 0;
};

}  // namespace kovadb
