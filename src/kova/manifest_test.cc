/*
 * Pins the binary forms of the footer, the manifest and the file header to literal hex, so an
 * accidental format change shows up as a byte difference. The tests then damage those same bytes
 * and check which damage the readers refuse, with which message, and which they tolerate. The
 * manifest tests share one small manifest and its hand-written hex, and both the damage table and
 * the random damage start from that hex. A format change therefore has to be carried through the
 * hex, the byte offsets in the damage table and the expected messages together.
 */
#include "src/kova/manifest.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/crc32.h"
#include "src/kova/header.h"

namespace kovadb::kova {
namespace {

// Reads two digits at a time as one byte. The bound i + 1 < size drops an odd last digit instead
// of reading past the end.
std::vector<uint8_t> hex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(FooterTest, BytesAndVerification) {
  const KovaFooter footer = KovaFooter::make(4096, 4121);
  const auto bytes = footer.to_bytes();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
            hex("02b0ed0d01000000001000000000000019100000000000000000000000000000"
                "000000000000000000000000000000000000000000000000000000005d0274f3"));
  EXPECT_TRUE(footer.verify());
  EXPECT_TRUE(KovaFooter::from_bytes(bytes).verify());

  // Any single flipped bit breaks the magic or the CRC.
  for (size_t bit = 0; bit < kFooterBytes * 8; ++bit) {
    auto b = bytes;
    // Bit 35, for instance, is bit 3 of byte 4, inside the version, so only the CRC can catch it.
    b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(KovaFooter::from_bytes(b).verify()) << "bit " << bit;
  }

  // The version is only covered by the CRC.
  KovaFooter v2 = footer;
  v2.version = 2;
  auto b2 = v2.to_bytes();
  // With a CRC that matches the edited bytes, the changed version is the only thing left that
  // verify() could object to.
  store_le<uint32_t>(b2.data() + 60, crc32(b2.data(), 60));
  EXPECT_TRUE(KovaFooter::from_bytes(b2).verify());
  KovaFooter bad_magic = KovaFooter::make(1, 2);
  bad_magic.magic = 0x0DEDB001;
  auto b3 = bad_magic.to_bytes();
  // The CRC is made right here too, so the refusal below can come only from the magic.
  store_le<uint32_t>(b3.data() + 60, crc32(b3.data(), 60));
  EXPECT_FALSE(KovaFooter::from_bytes(b3).verify());
}

TEST(ManifestHeaderTest, LengthMustMatchTheBytes) {
  const std::vector<uint8_t> bytes = {1, 2, 3};
  const ManifestHeader h = ManifestHeader::of(bytes);
  EXPECT_EQ(h.length, 3u);
  EXPECT_TRUE(ManifestHeader::verify(h.length, h.crc, bytes));
  // The CRC is right for the three bytes, so this fails on the length alone; the next check does
  // the reverse.
  EXPECT_FALSE(ManifestHeader::verify(4, h.crc, bytes));
  EXPECT_FALSE(ManifestHeader::verify(3, h.crc ^ 1, bytes));
}

TEST(ManifestTest, EmptyManifestBytes) {
  // Count 0, absent reserved, max_slot 0, the empty Roaring set as an 8-byte string, three
  // empty maps, absent metadata index, empty config.
  EXPECT_EQ(KovaManifest().to_bytes(), hex("000000083a300000000000000000000000"));
}

// Holds both kinds of item that are written and one entry in each map, so nearly every section
// adds bytes of its own to the hex below.
KovaManifest small_manifest() {
  KovaManifest m;
  m.node_locations = {{8192, 16, NodeKind::kVector}, {32768, 300, NodeKind::kGraph}};
  m.id_to_slot = {{"a", 0}};
  m.slot_to_id = {{0, "a"}};
  m.slot_metadata = {{0, "{}"}};
  m.metadata_index = std::vector<uint8_t>{1, 2};
  m.config = {{"dimensions", 4}};
  return m;
}

// Integers are LEB128, seven bits a byte with the lowest first and the top bit set on all but the
// last. 300 is 2 * 128 + 44, so it is written as 44 | 0x80 = 0xac, then 0x02. 8192 is 64 * 128, so
// it is 0x80, then 0x40.
const char* const kSmallManifestHex =
    "02"
    "8040"
    "10"
    "00"  // 2 locations: 8192, 16, kind index 0
    "808002"
    "ac02"
    "04"  // 32768, 300, kind index 4
    "00"
    "00"  // reserved absent, max_slot 0
    "08"
    "3a30000000000000"  // deleted: empty set
    "01"
    "0161"
    "00"  // id_to_slot {"a": 0}
    "01"
    "00"
    "0161"  // slot_to_id {0: "a"}
    "01"
    "00"
    "027b7d"  // slot_metadata {0: "{}"}
    "01"
    "020102"  // metadata index [1, 2]
    "01"
    "0a64696d656e73696f6e73"
    "04";  // config {"dimensions": 4}

TEST(ManifestTest, SmallManifestBytesAndRoundTrip) {
  const auto bytes = small_manifest().to_bytes();
  EXPECT_EQ(bytes, hex(kSmallManifestHex));

  KovaManifest full = small_manifest();
  // The largest values take the longest encodings, ten bytes for the offset and five for the
  // length. kReserved6 is stored as 5, the highest kind index the reader takes.
  full.node_locations.push_back({UINT64_MAX, UINT32_MAX, NodeKind::kReserved6});
  full.node_locations.push_back({7, 0, NodeKind::kReserved2});
  full.reserved = 99;
  full.max_slot = UINT32_MAX;
  // Roaring groups values by their upper 16 bits, so these three slots land in groups 0, 1 and
  // 65535.
  full.deleted = SlotSet::from_values(std::vector<uint32_t>{3, 70000, UINT32_MAX});
  full.config["metric"] = UINT64_MAX;
  auto decoded = KovaManifest::from_bytes(full.to_bytes());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->node_locations, full.node_locations);
  EXPECT_EQ(decoded->reserved, full.reserved);
  EXPECT_EQ(decoded->max_slot, full.max_slot);
  EXPECT_TRUE(decoded->deleted == full.deleted);
  EXPECT_EQ(decoded->id_to_slot, full.id_to_slot);
  EXPECT_EQ(decoded->slot_to_id, full.slot_to_id);
  EXPECT_EQ(decoded->slot_metadata, full.slot_metadata);
  EXPECT_EQ(decoded->metadata_index, full.metadata_index);
  EXPECT_EQ(decoded->config, full.config);
}

TEST(ManifestTest, DecodeFailures) {
  const auto good = hex(kSmallManifestHex);
  // Replaces `erase` bytes at offset `at` with a run of any length, shifting what follows. The
  // offsets count bytes of kSmallManifestHex: 4 is the first kind, 11 the reserved tag, 12
  // max_slot, 14 the start of the Roaring bytes, 23 and 24 the length and text of the id, and 35
  // the metadata index tag.
  auto with = [&](size_t at, std::vector<uint8_t> replacement, size_t erase = 1) {
    auto b = good;
    b.erase(b.begin() + at, b.begin() + at + erase);
    b.insert(b.begin() + at, replacement.begin(), replacement.end());
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // The huge count is 2^53 - 1 with nothing behind it, so the reader has to run out of bytes
  // rather than allocate for the count first. The string case claims 127 bytes where 28 remain.
  const std::vector<Case> cases = {
      {"kind index 6", with(4, {0x06}), "invalid node kind index 6"},
      {"reserved tag 2", with(11, {0x02}), "invalid option tag 2"},
      {"index tag 2", with(35, {0x02}), "invalid option tag 2"},
      // max_slot as five bytes whose last exceeds 15 does not fit a u32.
      {"max_slot overflow", with(12, {0xff, 0xff, 0xff, 0xff, 0x10}),
       "variable-length integer does not fit its type"},
      {"length overflow", with(3, {0xff, 0xff, 0xff, 0xff, 0x1f}),
       "variable-length integer does not fit its type"},
      {"id not UTF-8", with(24, {0xff}), "invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad roaring", with(14, {0x00, 0x00}, 2), "invalid deleted slot set"},
      {"huge location count", hex("ffffffffffffff0f"), "unexpected end of manifest bytes"},
      {"string past the end", with(23, {0x7f}), "unexpected end of manifest bytes"},
  };
  for (const auto& c : cases) {
    auto r = KovaManifest::from_bytes(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), IoErrorKind::kInvalidData) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // Every field is required, so every strict prefix fails.
  for (size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_FALSE(KovaManifest::from_bytes(ByteSpan(good.data(), cut)).has_value()) << cut;
}

TEST(ManifestTest, RandomDamageNeverCrashes) {
  const auto good = hex(kSmallManifestHex);
  // The fixed seed gives the same damaged inputs on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    auto b = good;
    // Overwrites one to three bytes. The result is discarded because some damage still decodes,
    // such as another ASCII letter in the id.
    for (int flips = 1 + rng() % 3; flips > 0; --flips)
      b[rng() % b.size()] = static_cast<uint8_t>(rng());
    (void)KovaManifest::from_bytes(b);
  }
}

TEST(HeaderTest, BytesAndTolerantReading) {
  KovaHeader h;
  h.dimensions = 128;
  const auto b = h.to_bytes();
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 48),
            hex("4b4f56410100000080000000000000000000000000000000"
                "100000006400000064000000000000000000000000000000"));
  // The bytes after the first 48 have to be written as zeros.
  for (size_t i = 48; i < kHeaderBytes; ++i) ASSERT_EQ(b[i], 0) << i;

  auto read = KovaHeader::from_bytes(b);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->dimensions, 128u);
  EXPECT_EQ(read->hnsw_ef_search, 100u);

  // Out-of-range mode and metric bytes read as their defaults.
  const std::vector<std::tuple<uint8_t, uint8_t, uint8_t, uint8_t>> cases = {
      {3, 3, 1, 1}, {4, 0, 2, 2}, {255, 0, 3, 0}, {1, 1, 255, 0}};
  // Each row is mode written, mode read, metric written, metric read. Mode 3 and metric 2 are the
  // highest values here that survive; mode 4 and metric 3 both read as 0.
  for (auto [mode, mode_read, metric, metric_read] : cases) {
    auto c = b;
    c[20] = mode;
    c[21] = metric;
    auto r = KovaHeader::from_bytes(c);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->quantization_mode, mode_read);
    EXPECT_EQ(r->metric, metric_read);
  }

  auto bad = b;
  bad[3] = 'B';
  auto r = KovaHeader::from_bytes(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::kInvalidData);
  EXPECT_EQ(r.error().message(), "Invalid magic bytes");
}

}  // namespace
}  // namespace kovadb::kova
