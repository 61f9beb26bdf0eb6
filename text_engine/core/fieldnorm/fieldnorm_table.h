// The field-norm table: a one-byte fieldnorm id stands for a field length in tokens.
//
// Ids 0 to 39 are exact; from id 40 on, with k = id - 40, e = k / 8 and m = k % 8, the length
// is 24 + (8 + m) * 2^(e + 1): every 8 ids the step doubles. The largest value, at id 255, is
// 2,013,265,944.
#pragma once

#include <array>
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
  // Eight halving steps from id 128, each a conditional add (no branch): entry 0 is 0, so the
  // largest id whose value is at most the count always exists.
  uint32_t id = 0;
  for (uint32_t step = 128; step != 0; step >>= 1) {
    id += (FIELDNORM_TABLE[id + step] <= fieldnorm) ? step : 0;
  }
  return static_cast<uint8_t>(id);
}

}  // namespace brennox::fieldnorm
