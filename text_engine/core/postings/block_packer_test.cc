/*
 * Pins the packed layout with small hand-computed blocks, then checks the scalar and SIMD builds
 * against each other and against expected values on random blocks. The generators have fixed
 * seeds, so a failing round can be repeated. The random tests derive the width from the round
 * number, which covers 0 to 32 evenly.
 */
#include "text_engine/core/postings/block_packer.h"

#include <array>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace brennox::postings {
namespace {

TEST(BlockPacker, WidthOneFixtureInterleavesLanes) {
  std::array<uint32_t, kBlockLen> in{};
  in[0] = 1;
  in[5] = 1;  // lane 1, row 1
  for (auto pack : {&scalar::pack_block, &simd::pack_block}) {
    std::array<uint8_t, 16> out{};
    ASSERT_EQ(pack(in.data(), 1, out.data()), 16u);
    // Value 0 sets bit 0 of lane 0's word at byte 0. Value 5 sets bit 1 of lane 1's word at byte
    // 4, hence the 2.
    const std::array<uint8_t, 16> want{1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(out, want);
  }
  EXPECT_EQ(num_bits(in.data(), in.size()), 1);
}

TEST(BlockPacker, WidthZeroWritesNothingAndUnpacksZeros) {
  std::array<uint32_t, kBlockLen> zeros{};
  EXPECT_EQ(num_bits(zeros.data(), zeros.size()), 0);
  // A nonzero byte shows that packing at width 0 leaves the output untouched.
  uint8_t sentinel = 0xAB;
  EXPECT_EQ(pack_block(zeros.data(), 0, &sentinel), 0u);
  EXPECT_EQ(sentinel, 0xAB);
  std::array<uint32_t, kBlockLen> out;
  // Prefilled with 7 so that the zeros must come from unpacking.
  out.fill(7);
  EXPECT_EQ(unpack_block(&sentinel, 0, out.data()), 0u);
  EXPECT_EQ(out, zeros);
}

// Values straddling words: width 3, row 10 occupies stream bits 30..32 of lane 0.
TEST(BlockPacker, StraddlingValueSplitsAcrossWords) {
  std::array<uint32_t, kBlockLen> in{};
  in[40] = 0b101;  // lane 0, row 10
  std::array<uint8_t, 48> out{};
  scalar::pack_block(in.data(), 3, out.data());
  // Bit 30 of a little-endian word is bit 6 of its byte 3, which is 0x40.
  EXPECT_EQ(out[3], 0x40);   // bit 30 of word 0 (the value's low bit)
  EXPECT_EQ(out[16], 0x01);  // bit 0 of word 1 (the value's top bit)
}

TEST(BlockPacker, ScalarAndSimdAgreeOnRandomBlocks) {
  std::mt19937 rng(31);
  std::vector<uint8_t> a(16 * 32), b(16 * 32);
  std::array<uint32_t, kBlockLen> in, back_scalar, back_simd;
  for (int round = 0; round < 10000; ++round) {
    const uint8_t bits = static_cast<uint8_t>(round % 33);
    const uint32_t mask = bits == 32 ? ~0u : (1u << bits) - 1;
    for (auto& v : in) v = rng() & mask;
    // Masked random values might all fall short of the width; planting the mask itself makes
    // num_bits return exactly bits.
    if (bits > 0) in[rng() % kBlockLen] = mask;  // the width is reached
    ASSERT_EQ(num_bits(in.data(), in.size()), bits);
    const size_t n = scalar::pack_block(in.data(), bits, a.data());
    ASSERT_EQ(simd::pack_block(in.data(), bits, b.data()), n);
    ASSERT_EQ(n, packed_block_bytes(bits));
    ASSERT_TRUE(std::equal(a.begin(), a.begin() + n, b.begin())) << "width " << int(bits);
    scalar::unpack_block(a.data(), bits, back_scalar.data());
    // Reads the bytes the scalar build packed, so the SIMD unpacker is tested on the other build's
    // output.
    simd::unpack_block(a.data(), bits, back_simd.data());
    ASSERT_EQ(back_scalar, in) << "width " << int(bits);
    ASSERT_EQ(back_simd, in) << "width " << int(bits);
    // Values stored less one (at width 32 the top value wraps to 0).
    std::array<uint32_t, kBlockLen> plus_one;
    // Unsigned addition wraps, matching the modulo 2^32 rule of the functions under test.
    for (size_t i = 0; i < kBlockLen; ++i) plus_one[i] = in[i] + 1;
    ASSERT_EQ(scalar::unpack_block_plus_one(a.data(), bits, back_scalar.data()), n);
    ASSERT_EQ(simd::unpack_block_plus_one(a.data(), bits, back_simd.data()), n);
    ASSERT_EQ(back_scalar, plus_one) << "width " << int(bits);
    ASSERT_EQ(back_simd, plus_one) << "width " << int(bits);
  }
}

// Running sums of packed deltas, plain and strict (stored less one), over every width; bases
// near the top of the range wrap as the scalar sum does.
TEST(BlockPacker, DeltaUnpackMatchesScalarSumsAtEveryWidth) {
  std::mt19937 rng(7);
  std::vector<uint8_t> packed(16 * 32);
  std::array<uint32_t, kBlockLen> in, want, got_scalar, got_simd;
  // Gives each width 40 rounds, 20 plain and 20 strict, since strict flips after every full pass
  // over the widths.
  for (int round = 0; round < 33 * 40; ++round) {
    const auto bits = static_cast<uint8_t>(round % 33);
    const bool strict = (round / 33) % 2 == 1;
    const uint32_t mask = bits == 32 ? ~0u : (1u << bits) - 1;
    for (auto& v : in) v = rng() & mask;
    if (bits > 0) in[rng() % kBlockLen] = mask;
    // Every fifth round starts within 2 of the maximum so that sums wrap. As 5 and 33 share no
    // factor, each width gets 8 such rounds.
    const uint32_t base = round % 5 == 0 ? UINT32_MAX - (rng() % 3) : rng() % 1000000;
    scalar::pack_block(in.data(), bits, packed.data());
    uint32_t sum = base;
    // Sums the original deltas rather than unpacked ones, so the expectation does not depend on
    // either unpacker.
    for (size_t i = 0; i < kBlockLen; ++i) want[i] = sum = sum + in[i] + (strict ? 1u : 0u);
    ASSERT_EQ(scalar::unpack_block_delta(packed.data(), bits, base, strict, got_scalar.data()),
              packed_block_bytes(bits));
    ASSERT_EQ(simd::unpack_block_delta(packed.data(), bits, base, strict, got_simd.data()),
              packed_block_bytes(bits));
    ASSERT_EQ(got_scalar, want) << "width " << int(bits) << " strict " << strict;
    ASSERT_EQ(got_simd, want) << "width " << int(bits) << " strict " << strict;
  }
}

}  // namespace
}  // namespace brennox::postings
