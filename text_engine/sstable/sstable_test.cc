/*
 * Tests the table format from both ends: exact bytes produced by the writers, and lookups and
 * streams read back through Dictionary. Most tests build a table in memory with void_table, reopen
 * it with open_void and compare the answers with the key list that went in. The larger ones use
 * seeded random keys and check against a sorted vector. Others alter finished bytes by hand to
 * reach the error paths and the version 2 index.
 */
#include <algorithm>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "src/common/bytes.h"
#include "src/common/check.h"
#include "text_engine/sstable/block_addr.h"
#include "text_engine/sstable/dictionary.h"
#include "text_engine/sstable/index.h"
#include "text_engine/sstable/writer.h"

namespace brennox::sstable {
namespace {

using ByteVec = std::vector<uint8_t>;

ByteVec le64(uint64_t v) {
  ByteVec out;
  kovadb::append_le<uint64_t>(out, v);
  return out;
}

ByteVec cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const ByteVec& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Returns a complete table, footer included. Keys must be strictly increasing, as the writer
// asserts that order.
ByteVec void_table(const std::vector<std::string>& keys) {
  common::VecSink sink;
  VoidSSTableWriter w(sink);
  for (const std::string& k : keys) EXPECT_TRUE(w.insert(k, {}).has_value());
  EXPECT_TRUE(w.finish().has_value());
  return sink.take();
}

// For bytes whose footer and index are expected to parse; tests of rejected tables call
// VoidDictionary::open themselves.
VoidDictionary open_void(const ByteVec& bytes) {
  return VoidDictionary::open(common::FileSlice::from(bytes)).value();
}

std::vector<std::string> stream_keys(Streamer<VoidValueReader> s) {
  std::vector<std::string> out;
  while (s.advance().value()) out.emplace_back(s.key().begin(), s.key().end());
  return out;
}

// Returns the assertion's message, or a marker that equals none of the expected texts, so a
// missing assertion shows up as a failed comparison.
template <typename F>
std::string assertion_text(F&& f) {
  try {
    f();
  } catch (const kovadb::AssertionFailure& e) {
    return e.what();
  }
  return "<no assertion>";
}

TEST(SSTableWriterTest, ByteImages) {
  ByteVec empty = void_table({});
  // In order: the four-byte zero end marker, a zero map length, then the footer with index offset
  // 4, no terms and version 3. The marker lies before the index offset, so it counts as block
  // data.
  EXPECT_EQ(empty, cat({{0, 0, 0, 0}, le64(0), le64(4), le64(0), {3, 0, 0, 0}}));
  ByteVec a = void_table({"a"});
  // The block length 3 covers the flag byte, the key header and the one key byte. Four length
  // bytes, these three and the four-byte end marker put the index at 11.
  EXPECT_EQ(
      a,
      cat({{3, 0, 0, 0, 0, 0x10, 0x61}, {0, 0, 0, 0}, le64(0), le64(11), le64(1), {3, 0, 0, 0}}));
  // apple, apply: the second key keeps 4 bytes and adds 1.
  ByteVec two = void_table({"apple", "apply"});
  // Offset 5 skips the block's length and flag. A short header holds the kept count in its low
  // four bits and the added count in the high four: 0x50 keeps 0 and adds 5, 0x14 keeps 4 and adds
  // 1.
  EXPECT_EQ(ByteVec(two.begin() + 5, two.begin() + 13),
            (ByteVec{0x50, 'a', 'p', 'p', 'l', 'e', 0x14, 'y'}));
  // An empty first key has header 0x00.
  ByteVec e = void_table({"", "b"});
  EXPECT_EQ(e[5], 0x00);
}

TEST(SSTableWriterTest, KeyHeaderForms) {
  // Fifteen is the largest count that fits in four bits, so these keys sit on both sides of the
  // switch to the long header.
  std::string base(15, 'k');
  ByteVec t = void_table({base, base + std::string(15, 'z')});
  // Second key: keep 15, add 15 -> 0xFF.
  EXPECT_EQ(t[5 + 1 + 15], 0xFF);
  std::string p16(16, 'k');
  // The first key adds 16 bytes and so has a three-byte header itself, which is the 3 in the
  // offsets below.
  ByteVec l = void_table({p16, p16 + "x"});
  // keep 16 -> long form 01 10 01.
  EXPECT_EQ(ByteVec(l.begin() + 5 + 3 + 16, l.begin() + 5 + 3 + 16 + 3),
            (ByteVec{0x01, 0x10, 0x01}));
  // An added count of 16 is enough for the long form even though only 2 bytes are kept. The first
  // key takes 3 bytes, so the second header starts at 8.
  ByteVec add16 = void_table({"ab", "ab" + std::string(16, 'c')});
  EXPECT_EQ(ByteVec(add16.begin() + 8, add16.begin() + 11), (ByteVec{0x01, 0x02, 0x10}));
}

TEST(SSTableWriterTest, Leb128Forms) {
  struct Case {
    uint64_t v;
    ByteVec bytes;
  };
  // Seven bits per byte, lowest first, with the high bit set while more follow. 300 is 2 * 128 +
  // 44, so it is stored as 44 with the high bit set (0xAC), then 2. The largest value needs nine
  // full bytes and one last bit.
  const Case cases[] = {{0, {0x00}},
                        {127, {0x7F}},
                        {128, {0x80, 0x01}},
                        {200, {0xC8, 0x01}},
                        {300, {0xAC, 0x02}},
                        {16384, {0x80, 0x80, 0x01}},
                        {~uint64_t{0}, cat({ByteVec(9, 0xFF), {0x01}})}};
  for (const Case& c : cases) {
    ByteVec out;
    vint::serialize_into_vec(c.v, out);
    EXPECT_EQ(out, c.bytes);
    size_t pos = 0;
    EXPECT_EQ(vint::deserialize(out, pos), c.v);
    // Reading must move the position past exactly the bytes written, since values are stored back
    // to back.
    EXPECT_EQ(pos, out.size());
  }
}

TEST(SSTableWriterTest, BlockThreshold) {
  // Key blocks of 1 + 1 + 38 (first key, keep 0) then headers of 2 bytes each... use keys of
  // distinct first bytes so that keep is always 0: each key costs 1 + len bytes.
  // Keys with distinct first bytes share nothing: each costs a header byte plus its bytes.
  std::vector<std::string> keys;
  // The first byte runs from 1 to 250, which keeps the keys ascending and leaves 251 free for the
  // keys added later.
  for (int i = 0; i < 250; ++i)
    keys.push_back(std::string(1, static_cast<char>(i + 1)) + std::string(14, 'x'));
  // 250 keys of 16 bytes: exactly 4000 key bytes keep the block open.
  ByteVec exact = void_table(keys);
  // The length also counts the flag byte: 4000 + 1.
  EXPECT_EQ(kovadb::load_le<uint32_t>(exact.data()), 4001u);
  // The map length sits in the 8 bytes just before the 20-byte footer, hence 28 from the end.
  EXPECT_EQ(kovadb::load_le<uint64_t>(exact.data() + exact.size() - 28), 0u);  // no index
  // 3999 bytes, then a 2-byte key: the block closes right after it.
  keys.back().resize(14);
  // This key costs 2 bytes and takes the total from 3999 to 4001, past the threshold. With the
  // flag byte that makes the 4002 checked below.
  keys.push_back(std::string(1, static_cast<char>(251)));
  keys.push_back(std::string(1, static_cast<char>(251)) + "z");
  ByteVec split = void_table(keys);
  EXPECT_EQ(kovadb::load_le<uint32_t>(split.data()), 4002u);
  // The next block stores its first key whole, although it shares a byte with the last one.
  EXPECT_EQ(kovadb::load_le<uint32_t>(split.data() + 4 + 4002), 1u + 1u + 2u);
  EXPECT_EQ(split[4 + 4002 + 5], 0x20);
  EXPECT_GT(kovadb::load_le<uint64_t>(split.data() + split.size() - 28), 0u);
  VoidDictionary d = open_void(split);
  // One lookup on each side of the block boundary, so the second block's first ordinal must be
  // right as well: 251 for the last key, 250 for the one before it.
  EXPECT_EQ(d.term_ord_or_next(keys.back()).value(), OrdLookup::exact(keys.size() - 1));
  EXPECT_EQ(d.term_ord_or_next(keys[250]).value(), OrdLookup::exact(250));

  // A single key longer than the threshold fills a block of its own.
  ByteVec big = void_table({std::string(5000, 'a'), "b"});
  EXPECT_EQ(open_void(big).term_ord_or_next("b").value(), OrdLookup::exact(1));
}

TEST(SSTableWriterTest, OrderAndRangeAssertions) {
  common::VecSink sink;
  VoidSSTableWriter w(sink);
  ASSERT_TRUE(w.insert("ab", {}).has_value());
  // The message prints the previous key and then the new one, as decimal byte values.
  EXPECT_EQ(assertion_text([&] { (void)w.insert("aa", {}); }),
            "Keys should be increasing. ([97, 98] > [97, 97])");
  common::VecSink sink2;
  VoidSSTableWriter w2(sink2);
  ASSERT_TRUE(w2.insert("ab", {}).has_value());
  // An equal key is refused just like a smaller one.
  EXPECT_EQ(assertion_text([&] { (void)w2.insert("ab", {}); }),
            "Keys should be increasing. ([97, 98] > [97, 98])");

  common::VecSink sink3;
  RangeSSTableWriter r(sink3);
  ASSERT_TRUE(r.insert("a", ByteRange{0, 10}).has_value());
  // Within a block each range must start where the one before it ended; here 11 follows an end of
  // 10.
  EXPECT_NE(assertion_text([&] { (void)r.insert("b", ByteRange{11, 12}); }).find("left: 10"),
            std::string::npos);
}

TEST(SSTableWriterTest, RangeValues) {
  common::VecSink sink;
  RangeSSTableWriter w(sink);
  ASSERT_TRUE(w.insert("a", ByteRange{0, 10}).has_value());
  ASSERT_TRUE(w.insert("b", ByteRange{10, 25}).has_value());
  ASSERT_TRUE(w.finish().has_value());
  const ByteVec& t = sink.buffer();
  // The value block stores 3 for two ranges, then the first start 0 and the lengths 10 and 15.
  // Starts after the first are implied by the previous end, which is why ranges must touch.
  EXPECT_EQ(ByteVec(t.begin() + 5, t.begin() + 9), (ByteVec{0x03, 0x00, 0x0A, 0x0F}));
  auto d = RangeDictionary::open(common::FileSlice::from(t)).value();
  auto s = d.stream().value();
  ASSERT_TRUE(s.advance().value());
  EXPECT_EQ(s.value(), (ByteRange{0, 10}));
  ASSERT_TRUE(s.advance().value());
  EXPECT_EQ(s.value(), (ByteRange{10, 25}));
  EXPECT_FALSE(s.advance().value());

  // One key per block: each value block is 02, start, length.
  common::VecSink big_sink;
  RangeSSTableWriter big(big_sink);
  // Each key alone exceeds the 4000-byte threshold, so it closes its block at once.
  std::string k1(4001, 'a'), k2(4001, 'b');
  ASSERT_TRUE(big.insert(k1, ByteRange{100, 150}).has_value());
  ASSERT_TRUE(big.insert(k2, ByteRange{7, 8}).has_value());  // blocks start anew
  ASSERT_TRUE(big.finish().has_value());
  const ByteVec& bt = big_sink.buffer();
  EXPECT_EQ(ByteVec(bt.begin() + 5, bt.begin() + 8), (ByteVec{0x02, 100, 50}));
  auto bd = RangeDictionary::open(common::FileSlice::from(bt)).value();
  auto bs = bd.range().ge(k2).into_stream().value();
  ASSERT_TRUE(bs.advance().value());
  EXPECT_EQ(bs.value(), (ByteRange{7, 8}));
  // The stream starts reading at the second block, so the ordinal has to come from the index
  // rather than from counting keys.
  EXPECT_EQ(bs.term_ord(), 1u);
}

TEST(SSTableIndexTest, KeyShortening) {
  // Takes strings by value and returns the shortened copy, so each case stands on one line.
  auto shorten = [](std::string left, std::string right) {
    std::vector<uint8_t> l(left.begin(), left.end());
    shorten_index_key(l, common::as_bytes(right));
    return std::string(l.begin(), l.end());
  };
  EXPECT_EQ(shorten("abcdef", "abd"), "abce");
  // A key that is a prefix of the next one stays as it is.
  EXPECT_EQ(shorten("abc", "abcd"), "abc");
  // No byte after the first difference can be raised, so the key keeps its full length.
  EXPECT_EQ(shorten(std::string("ab\xff\xff"), "ac"), std::string("ab\xff\xff"));
  EXPECT_EQ(assertion_text([&] { (void)shorten("b", "a"); }),
            "assertion failed: &left[..] < right");
}

TEST(SSTableIndexTest, BlockAddrStoreExample) {
  // Three touching blocks. The first address serves as the reference, and the others are stored as
  // small corrections to a straight line.
  BlockAddrStoreWriter w;
  w.write_block_meta(BlockAddr{{0, 4010}, 0});
  w.write_block_meta(BlockAddr{{4010, 8030}, 500});
  w.write_block_meta(BlockAddr{{8030, 12000}, 1000});
  w.flush_block();
  ASSERT_EQ(w.metadata().size(), 36u);
  BlockAddrBlockMetadata m = BlockAddrBlockMetadata::deserialize(w.metadata().data());
  EXPECT_EQ(m.offset, 0u);
  EXPECT_EQ(m.ref_start, 0u);
  EXPECT_EQ(m.ref_ordinal, 0u);
  // A line of slope 4006 predicts 4006, 8012 and 12018 for the boundaries 4010, 8030 and 12000.
  // The corrections are 4, 18 and -18, which fit in 6 signed bits.
  EXPECT_EQ(m.range_start_slope, 4006u);
  // Ordinals 500 and 1000 lie exactly on the line, yet one bit per entry is still used.
  EXPECT_EQ(m.first_ordinal_slope, 500u);
  EXPECT_EQ(m.first_ordinal_nbits, 1);
  EXPECT_EQ(m.range_start_nbits, 6);
  EXPECT_EQ(m.block_len_minus_one, 2);
  // Three boundaries of 6 bits and two ordinals of 1 bit make 20 bits, rounded up to three bytes.
  // The third boundary is the end of the last block.
  EXPECT_EQ(w.packed(), (ByteVec{0x64, 0xB9, 0x03}));
  auto store =
      BlockAddrStore::open(common::SharedBytes(w.metadata()), common::SharedBytes(w.packed()))
          .value();
  EXPECT_EQ(store.get(1), (BlockAddr{{4010, 8030}, 500}));
  EXPECT_EQ(store.get(0), (BlockAddr{{0, 4010}, 0}));
  EXPECT_EQ(store.get(2), (BlockAddr{{8030, 12000}, 1000}));
  // There are blocks 0 to 2 only, so number 3 has no address.
  EXPECT_EQ(store.get(3), std::nullopt);
  EXPECT_EQ(store.locate_with_ord(500), 1u);
  EXPECT_EQ(store.locate_with_ord(499), 0u);
  EXPECT_EQ(store.locate_with_ord(1000), 2u);
  // An ordinal beyond the table resolves to the last block instead of failing.
  EXPECT_EQ(store.locate_with_ord(1'000'000), 2u);

  // With a single block only its end is left to pack: 5000 + 4000 is exactly 9000, so one bit
  // suffices.
  BlockAddrStoreWriter one;
  one.write_block_meta(BlockAddr{{5000, 9000}, 77});
  one.flush_block();
  BlockAddrBlockMetadata om = BlockAddrBlockMetadata::deserialize(one.metadata().data());
  EXPECT_EQ(om.block_len_minus_one, 0);
  EXPECT_EQ(om.range_start_slope, 4000u);
  EXPECT_EQ(om.range_start_nbits, 1);
  EXPECT_EQ(om.first_ordinal_nbits, 1);
  EXPECT_EQ(one.packed(), (ByteVec{0x01}));
}

TEST(SSTableIndexTest, GroupsOf128AndRandomAddresses) {
  std::mt19937_64 rng(3);
  // Sizes just below, at and just above a full group of 128, plus one spanning three groups.
  for (size_t n : {1u, 2u, 127u, 128u, 129u, 300u}) {
    BlockAddrStoreWriter w;
    std::vector<BlockAddr> addrs;
    uint64_t start = rng() % 100, ord = 0;
    for (size_t i = 0; i < n; ++i) {
      // Every seventh block may be far longer than its neighbours, so the boundaries stray from a
      // straight line and need wider corrections.
      uint64_t len = 2 + rng() % (i % 7 == 0 ? 100000 : 5000);
      addrs.push_back(BlockAddr{{start, start + len}, ord});
      start += len;
      // A step of at least 1 keeps first ordinals distinct, so each one identifies a single block.
      ord += 1 + rng() % 700;
    }
    for (const auto& a : addrs) w.write_block_meta(a);
    w.flush_block();
    // One 36-byte record per started group: 129 blocks need two, 300 need three.
    EXPECT_EQ(w.metadata().size(), 36 * ((n + 127) / 128));
    auto store =
        BlockAddrStore::open(common::SharedBytes(w.metadata()), common::SharedBytes(w.packed()))
            .value();
    EXPECT_EQ(store.num_blocks(), n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(store.get(i), addrs[i]) << n << " " << i;
      ASSERT_EQ(store.locate_with_ord(addrs[i].first_ordinal), i);
      // Block 0 starts at ordinal 0 and has no ordinal before it to look up.
      if (addrs[i].first_ordinal > 0) {
        ASSERT_EQ(store.locate_with_ord(addrs[i].first_ordinal - 1), i - 1);
      }
    }
    EXPECT_EQ(store.get(n), std::nullopt);
    // The first number past the last group, whereas n itself can fall inside a group that is only
    // partly filled.
    EXPECT_EQ(store.get(128 * ((n + 127) / 128)), std::nullopt);
  }
}

class AppleTableTest : public ::testing::Test {
 protected:
  // Ordinals are 0 for apple, 1 for apply and 2 for banana, all in one block.
  VoidDictionary d = open_void(void_table({"apple", "apply", "banana"}));
};

TEST_F(AppleTableTest, TermOrdOrNext) {
  struct Case {
    const char* key;
    OrdLookup expected;
  };
  // Keys after banana give 3, the number of terms, because a single-block table always scans its
  // block. A table with an index answers differently, as EmptyAndBeyondLastKey shows.
  const Case cases[] = {{"apply", OrdLookup::exact(1)},  {"a", OrdLookup::next(0)},
                        {"appla", OrdLookup::next(0)},   {"b", OrdLookup::next(2)},
                        {"banana", OrdLookup::exact(2)}, {"bananas", OrdLookup::next(3)},
                        {"apple", OrdLookup::exact(0)},  {"", OrdLookup::next(0)},
                        {"c", OrdLookup::next(3)},       {"applz", OrdLookup::next(2)}};
  for (const Case& c : cases) EXPECT_EQ(d.term_ord_or_next(c.key).value(), c.expected) << c.key;
}

TEST_F(AppleTableTest, BoundsAndStreams) {
  // "b" is not stored and resolves to banana's ordinal on both sides. Included 2 up to excluded 2
  // is an empty range.
  auto bounds = d.term_bounds_to_ord(KeyBound::included({'b'}), KeyBound::included({'b'})).value();
  EXPECT_EQ(bounds.first, OrdBound::included(2));
  EXPECT_EQ(bounds.second, OrdBound::excluded(2));
  auto exact = d.term_bounds_to_ord(KeyBound::excluded({'a', 'p', 'p', 'l', 'e'}),
                                    KeyBound::included({'b', 'a', 'n', 'a', 'n', 'a'}))
                   .value();
  EXPECT_EQ(exact.first, OrdBound::excluded(0));
  EXPECT_EQ(exact.second, OrdBound::included(2));
  auto open_ended = d.term_bounds_to_ord(KeyBound::unbounded(), KeyBound::excluded({'b'})).value();
  EXPECT_EQ(open_ended.first, OrdBound::unbounded());
  EXPECT_EQ(open_ended.second, OrdBound::excluded(2));

  auto s = d.range().ge("apply").into_stream().value();
  ASSERT_TRUE(s.advance().value());
  EXPECT_EQ(std::string(s.key().begin(), s.key().end()), "apply");
  EXPECT_EQ(s.term_ord(), 1u);
  ASSERT_TRUE(s.advance().value());
  EXPECT_EQ(s.term_ord(), 2u);
  EXPECT_FALSE(s.advance().value());
  // Asking again after the end must keep returning false.
  EXPECT_FALSE(s.advance().value());

  EXPECT_EQ(stream_keys(d.range().lt("banana").into_stream().value()),
            (std::vector<std::string>{"apple", "apply"}));
  EXPECT_EQ(stream_keys(d.range().gt("apple").le("banana").into_stream().value()),
            (std::vector<std::string>{"apply", "banana"}));
  // The only block is still read here; the stream drops each key as below the bound and then runs
  // out.
  EXPECT_TRUE(stream_keys(d.range().ge("c").into_stream().value()).empty());
  // Both bounds fall in the same block, so advance() has to end the stream: banana passes the
  // lower bound and fails the upper.
  EXPECT_TRUE(stream_keys(d.range().ge("b").lt("a").into_stream().value()).empty());
}

TEST(SSTableReaderTest, EmptyAndBeyondLastKey) {
  VoidDictionary empty = open_void(void_table({}));
  EXPECT_TRUE(empty.core().index().is_single_block());
  EXPECT_EQ(empty.term_ord_or_next("x").value(), OrdLookup::next(0));
  EXPECT_TRUE(stream_keys(empty.stream().value()).empty());

  std::vector<std::string> keys;
  // Most keys cost two bytes, a header and one changed digit, yet the total is a little over 4200
  // bytes and crosses the 4000-byte threshold, which gives the table an index.
  for (int i = 0; i < 2000; ++i) keys.push_back(fmt::format("key{:06}", i));
  VoidDictionary multi = open_void(void_table(keys));
  EXPECT_FALSE(multi.core().index().is_single_block());
  EXPECT_EQ(multi.term_ord_or_next("zzz").value(), OrdLookup::next(~uint64_t{0}));
  EXPECT_EQ(multi.core().index().locate_with_key(common::as_bytes("zzz")).value(), std::nullopt);
  // An ordinal far past the end lands in the same block as the last real one, 1999.
  EXPECT_EQ(multi.core().index().locate_with_ord(1'000'000),
            multi.core().index().locate_with_ord(1999));
}

struct Table {
  // The serialized form of `keys`, which are sorted and distinct, so a key's position in the
  // vector is its expected ordinal.
  ByteVec bytes;
  std::vector<std::string> keys;
};

std::string random_key(std::mt19937_64& rng) {
  // The small alphabet makes shared prefixes frequent. The bytes 0x01 and 0xFE lie at the two ends
  // of the range, so comparing bytes as signed values would give a different order.
  const std::string alphabet = "abcdefghij\x01\xfe";
  std::string k;
  // Lengths run to 12, but about one key in fifty may reach 40, which brings in long key headers.
  size_t len = 1 + rng() % (rng() % 50 == 0 ? 40 : 12);
  for (size_t i = 0; i < len; ++i) k.push_back(alphabet[rng() % alphabet.size()]);
  return k;
}

Table random_table(std::mt19937_64& rng, size_t n) {
  // The set sorts the keys and drops duplicates, so the loop runs until n distinct keys exist.
  std::set<std::string> set;
  while (set.size() < n) set.insert(random_key(rng));
  Table t;
  t.keys.assign(set.begin(), set.end());
  t.bytes = void_table(t.keys);
  return t;
}

TEST(SSTablePropertyTest, LookupsAndStreamsMatchSortedVector) {
  std::mt19937_64 rng(17);
  Table t = random_table(rng, 200'000);
  VoidDictionary d = open_void(t.bytes);
  ASSERT_EQ(d.num_terms(), t.keys.size());
  for (size_t i = 0; i < t.keys.size(); ++i) {
    ASSERT_EQ(d.term_ord_or_next(t.keys[i]).value(), OrdLookup::exact(i)) << i;
  }
  // The expected answer by binary search over the sorted keys.
  auto reference_lookup = [&](const std::string& k) {
    auto it = std::lower_bound(t.keys.begin(), t.keys.end(), k);
    uint64_t o = static_cast<uint64_t>(it - t.keys.begin());
    if (it != t.keys.end() && *it == k) return OrdLookup::exact(o);
    // Past every index key the indexed form answers with no ordinal.
    if (it == t.keys.end()) return OrdLookup::next(~uint64_t{0});
    return OrdLookup::next(o);
  };
  for (int i = 0; i < 20'000; ++i) {
    std::string probe = random_key(rng);
    ASSERT_EQ(d.term_ord_or_next(probe).value(), reference_lookup(probe)) << probe;
  }

  for (int round = 0; round < 1000; ++round) {
    // Spans of up to 20,000 keys, anywhere in the table.
    const size_t lo_at = rng() % t.keys.size();
    std::string lo = t.keys[lo_at];
    std::string hi = t.keys[std::min(t.keys.size() - 1, lo_at + rng() % 20'000)];
    // Byte 0x05 is not in the alphabet, so in odd rounds this bound is not a stored key.
    if (round % 2) lo += "\x05";
    // Needed when both bounds came from the same key, since the appended byte makes `lo` the
    // greater one.
    if (lo > hi) std::swap(lo, hi);
    // 0 leaves the side open, 1 includes the bound and 2 excludes it.
    const int lk = static_cast<int>(rng() % 3), uk = static_cast<int>(rng() % 3);
    const bool limited = round % 4 == 0;
    const uint64_t limit = rng() % 3000;
    StreamerBuilder<VoidValueReader> b = d.range();
    if (lk == 1) b.ge(lo);
    if (lk == 2) b.gt(lo);
    if (uk == 1) b.le(hi);
    if (uk == 2) b.lt(hi);
    if (limited) b.limit(limit);
    size_t from = 0, to = t.keys.size();
    // lower_bound stops at the bound itself and upper_bound just after it, so which one applies
    // depends on the side and on whether the bound is included.
    if (lk == 1) from = std::lower_bound(t.keys.begin(), t.keys.end(), lo) - t.keys.begin();
    if (lk == 2) from = std::upper_bound(t.keys.begin(), t.keys.end(), lo) - t.keys.begin();
    if (uk == 1) to = std::upper_bound(t.keys.begin(), t.keys.end(), hi) - t.keys.begin();
    if (uk == 2) to = std::lower_bound(t.keys.begin(), t.keys.end(), hi) - t.keys.begin();
    std::vector<std::pair<std::string, uint64_t>> expected;
    // With equal bounds that are both excluded, `from` ends up above `to` and nothing is expected.
    for (size_t i = from; i < to; ++i) expected.emplace_back(t.keys[i], i);
    auto s = b.into_stream().value();
    std::vector<std::pair<std::string, uint64_t>> got;
    while (s.advance().value())
      got.emplace_back(std::string(s.key().begin(), s.key().end()), s.term_ord());
    if (!limited) {
      ASSERT_EQ(got, expected) << round;
    } else {
      // A limited stream reads whole blocks covering at least `limit` keys: it yields a
      // prefix of the range that holds them.
      ASSERT_LE(got.size(), expected.size());
      // The range may hold fewer keys than the limit, in which case the stream must yield them
      // all.
      ASSERT_GE(got.size(), std::min<size_t>(limit, expected.size())) << round;
      ASSERT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << round;
    }
  }
}

TEST(SSTableReaderTest, FormatErrors) {
  ByteVec good = void_table({"apple", "apply", "banana"});
  auto open_err = [](const ByteVec& b) {
    auto d = VoidDictionary::open(common::FileSlice::from(b));
    return d.has_value() ? std::string("<opened>") : d.error().message();
  };
  ByteVec v4 = good;
  // The version fills the last four bytes, lowest first, so this changes 3 to 4.
  v4[v4.size() - 4] = 4;
  EXPECT_EQ(open_err(v4), "Unsupported sstable version, expected one of [2, 3], found 4");
  // One byte short of a footer.
  EXPECT_EQ(open_err(ByteVec(good.begin(), good.begin() + 19)), "failed to fill whole buffer");

  ByteVec compressed = good;
  // Byte 4 is the first block's flag, right after its four-byte length.
  compressed[4] = 1;
  auto c = open_void(compressed).term_ord_or_next("apple");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "zstd-compression feature is not enabled");
  EXPECT_EQ(c.error().kind(), common::IoErrorKind::kUnsupported);
  // Opening and into_stream() do not decode blocks, so the error appears only at the first
  // advance().
  auto cs = open_void(compressed).stream().value();
  EXPECT_FALSE(cs.advance().has_value());
  ByteVec flag2 = good;
  flag2[4] = 2;
  // Only a flag of 1 is tested as compressed; with 2 the block is read as plain bytes.
  EXPECT_EQ(open_void(flag2).term_ord_or_next("apply").value(), OrdLookup::exact(1));

  // Block lengths past the data.
  ByteVec long_block = good;
  // Raises the block length to 200, more than the small table holds.
  long_block[0] = 200;
  auto lb = open_void(long_block).term_ord_or_next("apple");
  ASSERT_FALSE(lb.has_value());
  EXPECT_EQ(lb.error().message(), "failed to read block content");
}

TEST(SSTableReaderTest, OlderIndexLayout) {
  // Rebuild a three-block table with its index as a run of blocks.
  std::vector<std::string> keys;
  for (int i = 0; i < 6000; ++i) keys.push_back(fmt::format("k{:05}", i));
  ByteVec v3 = void_table(keys);
  // The index offset is the first field of the 20-byte footer.
  const uint64_t index_offset = kovadb::load_le<uint64_t>(v3.data() + v3.size() - 20);
  VoidDictionary reference = open_void(v3);
  std::vector<BlockAddr> addrs;
  ASSERT_FALSE(reference.core().index().is_single_block());
  // Block numbers are dense, so the first missing address marks the end; 1000 only caps the loop.
  for (uint64_t b = 0; b < 1000; ++b) {
    auto a = reference.core().index().get_block(b);
    if (!a) break;
    addrs.push_back(*a);
  }
  ASSERT_GE(addrs.size(), 2u);
  ByteVec values, key_block;
  // The value block holds the number of blocks, the first start, and then a length and an ordinal
  // step for each block. Later starts follow from the lengths, as the blocks touch.
  vint::serialize_into_vec(addrs.size(), values);
  vint::serialize_into_vec(addrs[0].range.start, values);
  uint64_t prev_ord = 0;
  for (const BlockAddr& a : addrs) {
    vint::serialize_into_vec(a.range.len(), values);
    // The first step is 0, because block 0 starts at ordinal 0.
    vint::serialize_into_vec(a.first_ordinal - prev_ord, values);
    prev_ord = a.first_ordinal;
  }
  for (size_t i = 0; i < addrs.size(); ++i) {
    // Index key: the block's last key.
    uint64_t last = i + 1 < addrs.size() ? addrs[i + 1].first_ordinal - 1 : keys.size() - 1;
    const std::string& k = keys[last];
    // A short header that keeps nothing: six bytes of key give 0x60, so each index key is stored
    // whole.
    key_block.push_back(static_cast<uint8_t>(k.size() << 4));
    key_block.insert(key_block.end(), k.begin(), k.end());
  }
  // The data blocks are reused unchanged; only the index and footer differ between the two
  // versions.
  ByteVec table(v3.begin(), v3.begin() + index_offset);
  // The length counts the flag byte pushed next, as in a data block.
  kovadb::append_le<uint32_t>(table, static_cast<uint32_t>(1 + values.size() + key_block.size()));
  table.push_back(0);
  table.insert(table.end(), values.begin(), values.end());
  table.insert(table.end(), key_block.begin(), key_block.end());
  // The footer follows directly, without the map length that version 3 puts before it.
  kovadb::append_le<uint64_t>(table, index_offset);
  kovadb::append_le<uint64_t>(table, keys.size());
  kovadb::append_le<uint32_t>(table, 2);
  VoidDictionary v2 = open_void(table);
  for (size_t i = 0; i < keys.size(); i += 7) {
    ASSERT_EQ(v2.term_ord_or_next(keys[i]).value(), OrdLookup::exact(i));
  }
  EXPECT_EQ(v2.term_ord_or_next("zzz").value(), OrdLookup::next(~uint64_t{0}));
  EXPECT_EQ(stream_keys(v2.range().ge(keys[700]).lt(keys[703]).into_stream().value()),
            (std::vector<std::string>{keys[700], keys[701], keys[702]}));
  EXPECT_EQ(v2.core().index().locate_with_ord(addrs[1].first_ordinal), 1u);
  EXPECT_EQ(v2.core().index().locate_with_ord(addrs[1].first_ordinal - 1), 0u);
}

// Results are deliberately not compared, since altered bytes may still form a readable table. What
// is exercised is that opening, lookup and streaming return, with a value or an error.
TEST(SSTableCorruptionTest, DamagedTablesReportErrors) {
  std::mt19937_64 rng(23);
  Table t = random_table(rng, 3000);
  for (int round = 0; round < 3000; ++round) {
    ByteVec bytes = t.bytes;
    if (round % 3 == 0) {
      // A third of the rounds cut the table short; the others overwrite one to four bytes at
      // random places.
      bytes.resize(rng() % bytes.size());
    } else {
      for (int i = 0; i < 1 + static_cast<int>(rng() % 4); ++i) {
        bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
      }
    }
    auto d = VoidDictionary::open(common::FileSlice::from(bytes));
    if (!d.has_value()) continue;
    for (int i = 0; i < 10; ++i) (void)d->term_ord_or_next(t.keys[rng() % t.keys.size()]);
    auto s = d->range().ge(t.keys[rng() % t.keys.size()]).limit(500).into_stream();
    if (!s.has_value()) continue;
    // More steps than the 3000 keys stored, but still a bound in case altered bytes decode to
    // extra entries.
    for (int i = 0; i < 10'000; ++i) {
      auto r = s->advance();
      if (!r.has_value() || !*r) break;
    }
  }
}

}  // namespace
}  // namespace brennox::sstable
