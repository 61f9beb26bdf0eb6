// Binary serialisation of the engine's fixed-layout values and its variable-length integer.
//
// The engine's VInt stores seven bits per byte, least significant group first, and sets the
// high bit on the LAST byte only (the opposite of LEB128): 300 is 0x2C 0x82.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "text_engine/common/file_slice.h"
#include "text_engine/common/io.h"

namespace brennox::common {

using u128 = unsigned __int128;

// Readers are consumed from the front: a plain byte range or a SharedBytes view.
inline Bytes reader_bytes(const Bytes& r) { return r; }
inline void reader_advance(Bytes& r, size_t n) { r = r.subspan(n); }
inline Bytes reader_bytes(const SharedBytes& r) { return r.as_slice(); }
inline void reader_advance(SharedBytes& r, size_t n) { r.advance(n); }

struct VInt {
  uint64_t value = 0;

  static constexpr size_t kMaxBytes = 10;
  // Writes the form of v at the start of buf; returns the number of bytes used (1 to 10).
  static size_t serialize_into(uint64_t v, uint8_t (&buf)[kMaxBytes]) {
    size_t n = 0;
    while (v >= 128) {
      buf[n++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    }
    buf[n++] = static_cast<uint8_t>(v | 0x80);
    return n;
  }
  static void serialize_into_vec(uint64_t v, std::vector<uint8_t>& out) {
    uint8_t buf[kMaxBytes];
    size_t n = serialize_into(v, buf);
    out.insert(out.end(), buf, buf + n);
  }
  static size_t num_bytes(uint64_t v) {
    size_t n = 1;
    while (v >= 128) {
      v >>= 7;
      ++n;
    }
    return n;
  }
};

struct VIntU128 {
  u128 value = 0;
  static constexpr size_t kMaxBytes = 19;
  static std::vector<uint8_t> to_bytes(u128 v);
  static IoResult<void> serialize(u128 v, ByteSink& sink) { return sink.write_all(to_bytes(v)); }
};

// Reads a VInt from the front of the reader ("Reach end of buffer while reading VInt" when
// it ends before a last byte; the reader is then left empty).
template <typename R>
IoResult<uint64_t> read_vint(R& reader) {
  Bytes b = reader_bytes(reader);
  uint64_t result = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    uint8_t byte = b[i];
    result |= static_cast<uint64_t>(byte & 0x7F) << (shift % 64);
    if (byte & 0x80) {
      reader_advance(reader, i + 1);
      return result;
    }
    shift += 7;
  }
  reader_advance(reader, b.size());
  return kovadb::unexpected(invalid_data("Reach end of buffer while reading VInt"));
}

template <typename R>
IoResult<u128> read_vint_u128(R& reader) {
  Bytes b = reader_bytes(reader);
  u128 result = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    uint8_t byte = b[i];
    result |= static_cast<u128>(byte & 0x7F) << (shift % 128);
    if (byte & 0x80) {
      reader_advance(reader, i + 1);
      return result;
    }
    shift += 7;
  }
  reader_advance(reader, b.size());
  return kovadb::unexpected(invalid_data("Reach end of buffer while reading VInt"));
}

// The u32 form (1 to 5 bytes) of in-memory postings lists and skip data.
size_t serialize_vint_u32(uint32_t v, uint8_t (&buf)[5]);
// Reads a u32 VInt and advances the range. A value without a last byte within its first five
// bytes stops with "Corrupted data. Invalid VInt 32".
uint32_t read_vint_u32(Bytes& data);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(Bytes bytes);

// The BinarySerializable contract: serialize(value, sink), deserialize(reader) and
// num_bytes(value). Specialised for the engine's value types below.
template <typename T>
struct BinarySerializable;

template <typename T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
struct BinarySerializable<T> {
  static IoResult<void> serialize(T v, ByteSink& sink) {
    uint8_t buf[sizeof(T)];
    std::memcpy(buf, &v, sizeof(T));  // little-endian targets
    return sink.write_all(Bytes(buf, sizeof(T)));
  }
  template <typename R>
  static IoResult<T> deserialize(R& reader) {
    Bytes b = reader_bytes(reader);
    if (b.size() < sizeof(T)) {
      reader_advance(reader, b.size());
      return kovadb::unexpected(fill_buffer_error());
    }
    T v;
    std::memcpy(&v, b.data(), sizeof(T));
    reader_advance(reader, sizeof(T));
    return v;
  }
  static uint64_t num_bytes(T) { return sizeof(T); }
};

template <>
struct BinarySerializable<bool> {
  static IoResult<void> serialize(bool v, ByteSink& sink) {
    uint8_t b = v ? 1 : 0;
    return sink.write_all(Bytes(&b, 1));
  }
  template <typename R>
  static IoResult<bool> deserialize(R& reader) {
    KOVA_ASSIGN_OR_RETURN(uint8_t b, BinarySerializable<uint8_t>::deserialize(reader));
    if (b == 0) return false;
    if (b == 1) return true;
    return kovadb::unexpected(
        invalid_data("invalid bool value on deserialization, data corrupted"));
  }
  static uint64_t num_bytes(bool) { return 1; }
};

template <>
struct BinarySerializable<VInt> {
  static IoResult<void> serialize(VInt v, ByteSink& sink) {
    uint8_t buf[VInt::kMaxBytes];
    size_t n = VInt::serialize_into(v.value, buf);
    return sink.write_all(Bytes(buf, n));
  }
  template <typename R>
  static IoResult<VInt> deserialize(R& reader) {
    KOVA_ASSIGN_OR_RETURN(uint64_t v, read_vint(reader));
    return VInt{v};
  }
  static uint64_t num_bytes(VInt v) { return VInt::num_bytes(v.value); }
};

template <>
struct BinarySerializable<VIntU128> {
  static IoResult<void> serialize(VIntU128 v, ByteSink& sink) {
    return VIntU128::serialize(v.value, sink);
  }
  template <typename R>
  static IoResult<VIntU128> deserialize(R& reader) {
    KOVA_ASSIGN_OR_RETURN(u128 v, read_vint_u128(reader));
    return VIntU128{v};
  }
  static uint64_t num_bytes(VIntU128 v) { return VIntU128::to_bytes(v.value).size(); }
};

// Strings: a VInt byte count, then the UTF-8 bytes, no terminator.
template <>
struct BinarySerializable<std::string> {
  static IoResult<void> serialize(std::string_view s, ByteSink& sink) {
    KOVA_TRY(BinarySerializable<VInt>::serialize(VInt{s.size()}, sink));
    return sink.write_all(as_bytes(s));
  }
  // A declared length longer than the data reads the bytes that are there.
  template <typename R>
  static IoResult<std::string> deserialize(R& reader) {
    KOVA_ASSIGN_OR_RETURN(uint64_t n, read_vint(reader));
    Bytes b = reader_bytes(reader);
    size_t take = n < b.size() ? static_cast<size_t>(n) : b.size();
    Bytes content = b.first(take);
    if (!is_valid_utf8(content)) {
      return kovadb::unexpected(invalid_data("stream did not contain valid UTF-8"));
    }
    std::string out(reinterpret_cast<const char*>(content.data()), content.size());
    reader_advance(reader, take);
    return out;
  }
  static uint64_t num_bytes(std::string_view s) { return VInt::num_bytes(s.size()) + s.size(); }
};

template <typename T>
IoResult<void> serialize(const T& v, ByteSink& sink) {
  return BinarySerializable<T>::serialize(v, sink);
}
template <typename T, typename R>
IoResult<T> deserialize(R& reader) {
  return BinarySerializable<T>::template deserialize<R>(reader);
}

}  // namespace brennox::common
