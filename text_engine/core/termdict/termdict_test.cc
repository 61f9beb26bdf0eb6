/*
 * Builds term dictionaries in memory and reads them back, checking byte layout, lookups, streams,
 * merging and the handling of damaged input. Terms go through build_dict, which returns the
 * serialized section next to the values it stored, so the tests can compare what they read with a
 * known answer. Reading takes two steps in a fixed order: the trailing type word is stripped, then
 * the rest is opened as a dictionary. Random data comes from generators with fixed seeds, passed
 * by reference so that successive dictionaries in one test differ.
 */
#include "text_engine/core/termdict/termdict.h"

#include <map>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "src/common/bytes.h"
#include "src/common/check.h"

namespace brennox::termdict {
namespace {

using ByteVec = std::vector<uint8_t>;

// The two vectors run in parallel: infos[i] is the value stored for terms[i], and i is also the
// ordinal the dictionary is expected to give that term.
struct Built {
  ByteVec section;  // with the type word
  std::vector<std::string> terms;
  std::vector<TermInfo> infos;
};

// Terms with back-to-back postings and positions, as the postings serializer writes them.
Built build_dict(std::vector<std::string> terms, std::mt19937_64& rng, bool positions = true) {
  // Ordinals follow key order, so sorting and removing duplicates here is what makes an index into
  // the result equal to an ordinal. A caller's own list may be longer and in another order.
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  Built out;
  common::VecSink sink;
  auto b = TermDictionaryBuilder::create(sink).value();
  // Starting at arbitrary offsets means the first range seldom begins at zero, so a lost base
  // offset would show up.
  uint64_t post = rng() % 1000, pos = rng() % 1000;
  for (const std::string& t : terms) {
    EXPECT_TRUE(b.insert_key(t).has_value());
    TermInfo info;
    info.doc_freq = static_cast<uint32_t>(rng() % (rng() % 2 ? 5 : 100000));
    // About one list in eight may be up to a million long, the others stay below 300. The mix
    // makes the bit widths differ between blocks, and a length of zero is possible too.
    uint64_t plen = rng() % (rng() % 8 == 0 ? 1'000'000 : 300);
    info.postings_range = {post, post + plen};
    post += plen;
    if (positions) {
      uint64_t qlen = rng() % 500;
      info.positions_range = {pos, pos + qlen};
      pos += qlen;
    }
    // A key and its value go in as a pair, key first, before the next key.
    b.insert_value(info);
    out.infos.push_back(info);
  }
  EXPECT_TRUE(b.finish().has_value());
  out.section = sink.take();
  out.terms = std::move(terms);
  return out;
}

// Unwraps both steps, so it suits only sections that are expected to open.
TermDictionary open_section(const ByteVec& section) {
  auto body = strip_dictionary_type(common::FileSlice::from(section)).value();
  return TermDictionary::open(body).value();
}

// Returns the message of whichever step fails first, or the marker "<opened>" when neither does,
// so one string comparison covers both outcomes.
std::string open_error(const ByteVec& section) {
  auto body = strip_dictionary_type(common::FileSlice::from(section));
  if (!body.has_value()) return body.error().message();
  auto d = TermDictionary::open(*body);
  return d.has_value() ? "<opened>" : d.error().message();
}

TEST(TermDictionaryTest, EmptyDictionary) {
  const ByteVec& bytes = TermDictionary::empty_bytes();
  ASSERT_EQ(bytes.size(), 63u);
  // These bytes carry no type word: 16 for the header, 3 for the root node, 16 for count and root
  // address, 16 for the empty store, then 8 for the store length and 4 for the version, 63 in all.
  ByteVec expected = {2,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0,  // version, type
                      0,  0, 0,                                          // root node
                      0,  0, 0, 0, 0, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0,  // count, root
                      0,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0,  // M, N
                      16, 0, 0, 0, 0, 0, 0, 0, 1,  0, 0, 0};             // L, version
  EXPECT_EQ(bytes, expected);
  const TermDictionary& d = TermDictionary::empty();
  EXPECT_EQ(d.num_terms(), 0u);
  EXPECT_EQ(d.get("a").value(), std::nullopt);
  EXPECT_EQ(d.get("").value(), std::nullopt);
  auto s = d.stream().value();
  EXPECT_FALSE(s.advance().value());
  // Repeated calls must hand out the same shared object, not an equal copy.
  EXPECT_EQ(&TermDictionary::empty(), &d);
}

TEST(TermDictionaryTest, SingleTermAndBlockBoundaries) {
  std::mt19937_64 rng(1);
  {
    common::VecSink sink;
    auto b = TermDictionaryBuilder::create(sink).value();
    ASSERT_TRUE(b.insert_key("only").has_value());
    // The posting range 100 to 105 has length 5, the value found in the packed byte below.
    b.insert_value(TermInfo{7, {100, 105}, {0, 0}});
    ASSERT_TRUE(b.finish().has_value());
    const ByteVec& s = sink.buffer();
    // store: M = 39, N = 1, one record, then the end entry 5 (3 bits) in one byte.
    const size_t store_len = kovadb::load_le<uint64_t>(s.data() + s.size() - 16);
    EXPECT_EQ(store_len, 16u + 39u + 1u);
    const uint8_t* store = s.data() + s.size() - 16 - store_len;
    EXPECT_EQ(kovadb::load_le<uint64_t>(store), 39u);
    EXPECT_EQ(kovadb::load_le<uint64_t>(store + 8), 1u);
    // The sole term is the block's reference, stored whole in the record, so its document
    // frequency needs no packed bits. Only the range end is packed, relative to the start: 105 -
    // 100 = 5 takes 3 bits.
    EXPECT_EQ(store[16 + 36], 0);  // doc_freq width
    EXPECT_EQ(store[16 + 37], 3);  // postings width
    EXPECT_EQ(store[16 + 38], 0);  // positions width
    EXPECT_EQ(store[16 + 39], 5);
    TermDictionary d = open_section(s);
    EXPECT_EQ(d.get("only").value(), (TermInfo{7, {100, 105}, {0, 0}}));
  }
  // The sizes lie on both sides of the 256-term block limit: 255 and 256 terms need one block
  // record, 257 and 512 need two, 513 needs three.
  for (size_t n : {255u, 256u, 257u, 512u, 513u}) {
    SCOPED_TRACE(n);
    std::vector<std::string> terms;
    for (size_t i = 0; i < n; ++i) terms.push_back(fmt::format("t{:05}", i));
    // Even sizes are built with positions and odd ones without, so both layouts are covered.
    Built built = build_dict(terms, rng, n % 2 == 0);
    TermDictionary d = open_section(built.section);
    const ByteVec& s = built.section;
    const uint8_t* store =
        s.data() + s.size() - 16 - kovadb::load_le<uint64_t>(s.data() + s.size() - 16);
    // The division rounds up: for 257 terms, (257 + 255) / 256 = 2 records, or 78 bytes.
    EXPECT_EQ(kovadb::load_le<uint64_t>(store), 39 * ((n + 255) / 256));
    if (n == 257) {
      // The second block's reference is ordinal 256.
      ByteVec ref;
      built.infos[256].serialize_into(ref);
      EXPECT_TRUE(std::equal(ref.begin(), ref.end(), store + 16 + 39 + 8));
    }
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(d.term_info_from_ord(i).value(), built.infos[i]) << i;
      ASSERT_EQ(d.get(built.terms[i]).value(), built.infos[i]) << i;
    }
    // Ordinals start at zero, so n is the first one out of range.
    EXPECT_FALSE(d.term_info_from_ord(n).has_value());
  }
}

TEST(TermDictionaryTest, RandomTermsRoundTrip) {
  std::mt19937_64 rng(99);
  std::vector<std::string> terms;
  // The last two bytes form one UTF-8 character but are drawn separately, so many keys are not
  // valid UTF-8. Keys must be handled as plain bytes.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123\xc3\xa9";
  for (int i = 0; i < 100'000; ++i) {
    std::string t;
    size_t len = 1 + rng() % 14;
    for (size_t j = 0; j < len; ++j) t.push_back(alphabet[rng() % alphabet.size()]);
    terms.push_back(t);
  }
  Built built = build_dict(terms, rng);
  TermDictionary d = open_section(built.section);
  ASSERT_EQ(d.num_terms(), built.terms.size());
  for (size_t i = 0; i < built.terms.size(); ++i) {
    ASSERT_EQ(d.get(built.terms[i]).value(), built.infos[i]);
    ASSERT_EQ(d.term_ord(common::as_bytes(built.terms[i])).value(), i);
    ASSERT_EQ(d.term_info_from_ord(i).value(), built.infos[i]);
  }
  // Seventeen letters exceed the longest generated term, 14 bytes, so this key cannot be present.
  EXPECT_EQ(d.get("zzzzzzzzzzzzzzzzz").value(), std::nullopt);

  auto s = d.stream().value();
  size_t i = 0;
  while (s.advance().value()) {
    ASSERT_LT(i, built.terms.size());
    ASSERT_EQ(std::string(s.key().begin(), s.key().end()), built.terms[i]);
    ASSERT_EQ(s.term_ord(), i);
    ASSERT_EQ(s.value(), built.infos[i]);
    ++i;
  }
  EXPECT_EQ(i, built.terms.size());

  for (int round = 0; round < 50; ++round) {
    size_t a = rng() % built.terms.size(), b = rng() % built.terms.size();
    if (a > b) std::swap(a, b);
    // The range is half open. Ordinals a to b - 1 must appear, and when a equals b the stream is
    // empty and k stays at b.
    auto r = d.range().ge(built.terms[a]).lt(built.terms[b]).into_stream().value();
    size_t k = a;
    while (r.advance().value()) {
      ASSERT_EQ(r.term_ord(), k);
      ASSERT_EQ(r.value(), built.infos[k]);
      ++k;
    }
    ASSERT_EQ(k, b);
  }
}

TEST(TermDictionaryTest, AutomatonSearch) {
  std::mt19937_64 rng(4);
  Built built = build_dict({"apple", "apply", "banana", "bandana", "band"}, rng);
  TermDictionary d = open_section(built.section);
  struct StartsWithBan : fst::Automaton {
    State start() const override { return 0; }
    State accept(State s, uint8_t b) const override {
      // States 0 to 2 count matched prefix bytes, 3 means the prefix is complete and 99 is dead.
      // Both 3 and 99 keep themselves: "band" runs 1, 2, 3, 3 and matches, while "apple" goes to
      // 99 on its first byte.
      if (s == 99 || s >= 3) return s == 99 ? 99 : 3;
      return "ban"[s] == b ? s + 1 : 99;
    }
    bool is_match(State s) const override { return s == 3; }
  } aut;
  auto s = d.search(aut).into_stream().value();
  std::vector<std::string> got;
  while (s.advance().value()) got.emplace_back(s.key().begin(), s.key().end());
  // Results come in key order, whatever order the terms were given in, and "band" precedes
  // "bandana" as its prefix.
  EXPECT_EQ(got, (std::vector<std::string>{"banana", "band", "bandana"}));
}

TEST(TermDictionaryTest, ErrorTexts) {
  std::mt19937_64 rng(2);
  const ByteVec good = build_dict({"a", "b"}, rng).section;
  // Overwrites four bytes of a good section's tail: 8 from the end is the format version, 4 from
  // the end the type word.
  auto with_u32_at_end = [&](size_t from_end, uint32_t v) {
    ByteVec b = good;
    std::memcpy(b.data() + b.size() - from_end, &v, 4);
    return b;
  };
  EXPECT_EQ(open_error(with_u32_at_end(8, 2)), "Unsupported fst version, expected 1, found 2");
  EXPECT_EQ(open_error(with_u32_at_end(4, 2)),
            "Unsupported dictionary type, compiled brennox with Fst, but got SSTable");
  EXPECT_EQ(open_error(with_u32_at_end(4, 7)), "Unsupported dictionary type, found 7");
  // Two bytes cannot hold the type word. In the next case the type word is readable, but the four
  // bytes before it are too few for the store length and version.
  EXPECT_EQ(open_error(ByteVec{1, 0}), "failed to fill whole buffer");
  EXPECT_EQ(open_error(ByteVec{1, 2, 3, 4, 1, 0, 0, 0}), "failed to fill whole buffer");

  ByteVec v3 = good;
  // The API version is a little-endian number at the very start, so changing its first byte turns
  // 2 into 3.
  v3[0] = 3;
  std::string expected =
      "Fst data is corrupted: Fst(Error opening FST: expected API version 2, got API version 3.\n"
      "It looks like the FST you're trying to open is either not an FST file or it\n"
      "was generated with a different version of the brennox fst library. You'll either need\n"
      "to change the version of the brennox fst library you're using, or re-generate the\n"
      "FST.)";
  EXPECT_EQ(open_error(v3), expected);
  auto body = strip_dictionary_type(common::FileSlice::from(v3)).value();
  EXPECT_EQ(TermDictionary::open(body).error().kind(), common::IoErrorKind::kInvalidData);

  // A store length past the section.
  ByteVec long_store = good;
  uint64_t huge = 1'000'000;
  std::memcpy(long_store.data() + long_store.size() - 16, &huge, 8);
  EXPECT_NE(open_error(long_store), "<opened>");
}

TEST(TermDictionaryTest, DamagedSectionsReportErrors) {
  std::mt19937_64 rng(8);
  std::vector<std::string> terms;
  for (int i = 0; i < 700; ++i) terms.push_back("w" + std::to_string(rng() % 100000));
  const Built built = build_dict(terms, rng);
  // Nothing is asserted about the results: damage may go unnoticed or give wrong values, but it
  // must surface as an error result and not as a crash.
  for (int round = 0; round < 2000; ++round) {
    ByteVec bytes = built.section;
    // A quarter of the rounds cut the section short, possibly to nothing. The rest overwrite three
    // random bytes.
    if (round % 4 == 0) {
      bytes.resize(rng() % bytes.size());
    } else {
      for (int i = 0; i < 3; ++i) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
    }
    auto body = strip_dictionary_type(common::FileSlice::from(bytes));
    if (!body.has_value()) continue;
    auto d = TermDictionary::open(*body);
    if (!d.has_value()) continue;
    for (size_t i = 0; i < built.terms.size(); i += 37) {
      (void)d->get(built.terms[i]);
      (void)d->term_info_from_ord(i);
    }
    (void)d->term_info_from_ord(~uint64_t{0});
    auto s = d->stream();
    if (!s.has_value()) continue;
    // The cap ends the walk even if damaged nodes describe far more keys than were stored.
    for (int i = 0; i < 5000; ++i) {
      auto r = s->advance();
      if (!r.has_value() || !*r) break;
    }
  }
}

TEST(TermMergerTest, ListsSegmentsInOrder) {
  std::mt19937_64 rng(6);
  std::vector<Built> segs = {build_dict({"a", "shared", "x"}, rng), build_dict({"b", "c"}, rng),
                             build_dict({"shared", "z"}, rng)};
  std::vector<TermDictionary> dicts;
  std::vector<TermStreamer> streamers;
  for (const Built& b : segs) {
    dicts.push_back(open_section(b.section));
    streamers.push_back(dicts.back().stream().value());
  }
  auto merger = TermMerger::make(std::move(streamers)).value();
  std::vector<std::string> keys;
  while (merger.advance().value()) {
    std::string k(merger.key().begin(), merger.key().end());
    keys.push_back(k);
    if (k == "shared") {
      // A match pairs a segment index with the term's ordinal in that segment: "shared" is second
      // in segment 0 and first in segment 2. Segment 1 lacks it and is not listed.
      EXPECT_EQ(merger.matching_segments(), (std::vector<TermMerger::Match>{{0, 1}, {2, 0}}));
      EXPECT_EQ(merger.dictionary(2).term_info_from_ord(0).value(), segs[2].infos[0]);
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "shared", "x", "z"}));
}

}  // namespace
}  // namespace brennox::termdict
