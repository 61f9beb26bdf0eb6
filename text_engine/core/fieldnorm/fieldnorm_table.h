// The field-norm table: a one-byte fieldnorm id stands for a field length in tokens.
//
// Ids 0 to 39 are exact; from id 40 on, with k = id - 40, e = k / 8 and m = k % 8, the length
// is 24 + (8 + m) * 2^(e + 1): every 8 ids the step doubles. The largest value, at id 255, is
// 2,013,265,944.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace brennox::fieldnorm {

namespace detail {
constexpr std::array<uint32_t, 256> make_fieldnorm_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t id = 0; id < 256; ++id) {
    if (id < 40) {
      table[id] = id;
    } else {
      uint32_t k = id - 40;
      uint32_t e = k / 8;
      uint32_t m = k % 8;
      table[id] = 24 + (8 + m) * (uint32_t{1} << (e + 1));
    }
  }
  return table;
}
}  // namespace detail

// Decoded length of each fieldnorm id; strictly increasing.
inline constexpr std::array<uint32_t, 256> FIELDNORM_TABLE = detail::make_fieldnorm_table();

static_assert(FIELDNORM_TABLE[255] == 2013265944u);

// The table value of an id.
constexpr uint32_t id_to_fieldnorm(uint8_t id) { return FIELDNORM_TABLE[id]; }

// The largest id whose table value is at most `fieldnorm`.
constexpr uint8_t fieldnorm_to_id(uint32_t fieldnorm) {
  // Closed form of the search for the largest id whose value is at most the count: from 40
  // on, x = count - 24 lies in [8, 16) * 2^s with s = e + 1, and the id is 40 + 8e + m with
  // m = (x >> s) - 8. No branch and no table load; equal to the search for every u32.
  uint32_t x = (fieldnorm < 40 ? 40u : fieldnorm) - 24;
  uint32_t s = static_cast<uint32_t>(std::bit_width(x)) - 4;
  uint32_t id = 40 + 8 * (s - 1) + (x >> s) - 8;
  id = id > 255 ? 255 : id;
  return static_cast<uint8_t>(fieldnorm < 40 ? fieldnorm : id);
}

}  // namespace brennox::fieldnorm
