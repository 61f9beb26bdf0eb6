// SegmentId: the 128-bit UUID that names a segment. Its text forms: 32 lowercase hexadecimal
// digits in file names, the first 8 of them in debug texts, and the 36-character hyphenated
// form inside meta.json.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "src/common/result.h"

namespace brennox::index {

class SegmentId {
 public:
  // The nil id (all zero bits).
  constexpr SegmentId() = default;
  constexpr explicit SegmentId(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A new version-4 (random) id from the operating system's entropy source.
  static SegmentId generate_random();
  // Parses any standard UUID text: 32 digits, the hyphenated 8-4-4-4-12 form, that form in
  // braces, or it after "urn:uuid:"; hexadecimal digits in either case. The error is the
  // reason the text is no UUID.
  static kovadb::Result<SegmentId, std::string> from_uuid_string(std::string_view text);

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  // The 32-digit form of file names.
  std::string uuid_string() const;
  // The first 8 digits.
  std::string short_uuid_string() const;
  // The 36-character form of meta.json.
  std::string hyphenated() const;
  // Seg("1a2b3c4d").
  std::string debug_string() const;

  auto operator<=>(const SegmentId&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace brennox::index

template <>
struct std::hash<brennox::index::SegmentId> {
  size_t operator()(const brennox::index::SegmentId& id) const noexcept {
    uint64_t h = 0;
    for (uint8_t b : id.bytes()) h = h * 1099511628211ull ^ b;
    return static_cast<size_t>(h);
  }
};
