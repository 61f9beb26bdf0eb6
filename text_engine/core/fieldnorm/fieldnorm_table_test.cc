/*
 * Pins the conversion between token counts and one-byte ids in both directions, with fixed rows at
 * the borders where the step size changes, and checks that the table strictly increases and that
 * each id survives a round trip.
 */
#include "text_engine/core/fieldnorm/fieldnorm_table.h"

#include <gtest/gtest.h>

namespace brennox::fieldnorm {
namespace {

TEST(FieldNormTable, Checkpoints) {
  struct Row {
    uint8_t id;
    uint32_t value;
  };
  // Id 57 gives k = 17, e = 2, m = 1, hence 24 + 9 * 8 = 96.
  const Row rows[] = {{0, 0},      {39, 39},     {40, 40},          {41, 42},  {47, 54},
                      {48, 56},    {56, 88},     {57, 96},          {64, 152}, {87, 984},
                      {113, 9240}, {128, 32792}, {255, 2013265944u}};
  for (const Row& r : rows) EXPECT_EQ(id_to_fieldnorm(r.id), r.value) << int(r.id);
  for (size_t i = 1; i < FIELDNORM_TABLE.size(); ++i) {
    ASSERT_LT(FIELDNORM_TABLE[i - 1], FIELDNORM_TABLE[i]) << i;
  }
}

TEST(FieldNormTable, CountToId) {
  struct Row {
    uint32_t count;
    uint8_t id;
  };
  // Count 100 gives x = 76 and s = 3, hence 40 + 16 + 9 - 8 = 57. The largest u32 would give 263
  // and is capped at 255.
  const Row rows[] = {{0, 0},
                      {39, 39},
                      {40, 40},
                      {41, 40},
                      {42, 41},
                      {43, 41},
                      {100, 57},
                      {1000, 87},
                      {32791, 127},
                      {32792, 128},
                      {2013265943u, 254},
                      {2013265944u, 255},
                      {4294967295u, 255}};
  for (const Row& r : rows) EXPECT_EQ(fieldnorm_to_id(r.count), r.id) << r.count;
  // Every id maps back to itself.
  for (uint32_t id = 0; id < 256; ++id) {
    EXPECT_EQ(fieldnorm_to_id(id_to_fieldnorm(static_cast<uint8_t>(id))), id);
  }
}

}  // namespace
}  // namespace brennox::fieldnorm
