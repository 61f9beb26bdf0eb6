/*
 * Creates, parses and prints 16-byte segment ids. New ids are filled from the kernel's random
 * source and stamped as version 4 UUIDs. Parsing accepts several spellings in either letter case,
 * while printing uses lower case, so a parsed id may print differently from its input. The other
 * printed forms are all cut from the plain 32-digit string.
 */
#include "text_engine/core/index/segment_id.h"

#include <sys/random.h>

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/common/debug.h"

namespace brennox::index {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop resumes
// at `got`. Any other error leaves the loop for the /dev/urandom fallback.
void fill_random(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == n) return;
  // Refills the whole buffer from its start, replacing whatever part getrandom had delivered. A
  // short read fails the check, so no partly filled id gets out.
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  urandom.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
  KOVA_CHECK(urandom.gcount() == static_cast<std::streamsize>(n),
             "the system's random source is not available");
}

// Returns -1 for a non-digit because 0 is a valid digit value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

SegmentId SegmentId::generate_random() {
  std::array<uint8_t, 16> bytes;
  fill_random(bytes.data(), bytes.size());
  // Each mask keeps the random low bits and replaces the high ones: 0xab becomes 0x4b here, and
  // 0xff becomes 0xbf in byte 8. That leaves 122 random bits.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return SegmentId(bytes);
}

// The wrapped forms are recognised by exact length: 9 + 36 = 45 after the prefix, 36 + 2 = 38 in
// braces. A prefix before 32 unhyphenated digits therefore fails as an invalid length of 41.
// Version and variant bits are not checked.
kovadb::Result<SegmentId, std::string> SegmentId::from_uuid_string(std::string_view text) {
  const std::string_view original = text;
  constexpr std::string_view kUrn = "urn:uuid:";
  size_t offset = 0;  // of `text` in `original`, for the positions in messages
  if (text.size() == 45 && text.starts_with(kUrn)) {
    text.remove_prefix(kUrn.size());
    offset = kUrn.size();
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
    offset = 1;
  }
  bool hyphenated = false;
  if (text.size() == 36) {
    hyphenated = true;
  } else if (text.size() != 32) {
    return kovadb::unexpected(fmt::format(
        "invalid length {}, expected 32 digits, 36 characters in groups 8-4-4-4-12, or that "
        "form in braces or after `urn:uuid:`",
        original.size()));
  }
  std::array<uint8_t, 16> bytes{};
  size_t digit = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // These are the indexes between the 8-4-4-4-12 groups. A hyphen elsewhere fails as a non-hex
    // character, so exactly 32 digits reach `bytes` and the index stays below 16.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') {
        // Positions are 1-based in the caller's full text: in the braced form, index 8 is reported
        // as 1 + 8 + 1 = 10.
        return kovadb::unexpected(fmt::format("expected `-` at position {}, found {}",
                                              offset + i + 1, common::debug_str({&c, 1})));
      }
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) {
      return kovadb::unexpected(
          fmt::format("invalid character {} at position {}, expected a hexadecimal digit",
                      common::debug_str(std::string_view(&c, 1)), offset + i + 1));
    }
    // The first digit of a pair fills the high half: "4b" gives 0x40, then 0x4b. ORing relies on
    // `bytes` starting zeroed.
    bytes[digit / 2] = static_cast<uint8_t>(bytes[digit / 2] | (v << (digit % 2 == 0 ? 4 : 0)));
    ++digit;
  }
  return SegmentId(bytes);
}

std::string SegmentId::uuid_string() const {
  std::string out(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    out[2 * i] = kHex[bytes_[i] >> 4];
    out[2 * i + 1] = kHex[bytes_[i] & 0xf];
  }
  return out;
}

// Covers only the first four bytes, so different ids can share it; use the full string for file
// names or comparisons.
std::string SegmentId::short_uuid_string() const { return uuid_string().substr(0, 8); }

std::string SegmentId::hyphenated() const {
  const std::string digits = uuid_string();
  std::string out;
  out.reserve(36);
  // Cuts the digits at 8, 12, 16 and 20, giving 32 digits plus 4 hyphens, a form from_uuid_string
  // accepts.
  out.append(digits, 0, 8).append(1, '-').append(digits, 8, 4).append(1, '-');
  out.append(digits, 12, 4).append(1, '-').append(digits, 16, 4).append(1, '-');
  out.append(digits, 20, 12);
  return out;
}

std::string SegmentId::debug_string() const {
  return "Seg(" + common::debug_str(short_uuid_string()) + ")";
}

}  // namespace brennox::index
