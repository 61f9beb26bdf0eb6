/*
 * Checks the postings and position readers with GoogleTest, from single skip entries up to whole
 * terms. Most cases describe terms as TermSpec values, let write_field turn them into section
 * bytes and term infos, open a cursor on those and compare its walk with the TermSpec or with
 * std::lower_bound over the same documents; two cases lay out the bytes by hand. Cursors only move
 * forward, so a case that needs an earlier starting point opens a new one. The random cases use
 * fixed seeds, so that a run can be repeated.
 */
#include "text_engine/core/postings/segment_postings.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "text_engine/core/postings/block_packer.h"
#include "text_engine/core/postings/postings_test_util.h"

// The term tables below leave trailing members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace brennox::postings {
namespace {

using testing::iota_docs;
using testing::TermSpec;
using testing::write_field;
using Bytes = std::vector<uint8_t>;

TEST(SkipReader, ReadsEntryFields) {
  // An entry takes 8 bytes: the last document, little-endian (0xE8 0x03 is 1000), a byte with the
  // delta width and the strict flag (0x4A is 0x40 + 10), the frequency width, then the fieldnorm
  // id and term frequency that bound the block.
  const Bytes entries = {0xE8, 0x03, 0, 0, 0x4A, 0x02, 0x11, 0x03,
                         0xD0, 0x07, 0, 0, 0x41, 0x00, 0x05, 0xFF};
  SkipReader r(common::Bytes(entries.data(), entries.size()), 300, IndexRecordOption::kWithFreqs);
  EXPECT_EQ(r.last_doc_in_block(), 1000u);
  EXPECT_EQ(r.doc_num_bits(), 10);
  EXPECT_TRUE(r.strict_delta());
  EXPECT_EQ(r.tf_num_bits(), 2);
  EXPECT_EQ(r.block_max_fieldnorm_id(), 17);
  EXPECT_EQ(r.block_max_term_freq(), 3u);
  EXPECT_FALSE(r.is_final_block());
  r.advance();
  // The offset has grown by the size of the block left behind: 128 documents at 10 + 2 bits are
  // 1536 bits, or 192 bytes.
  EXPECT_EQ(r.byte_offset(), 192u);
  EXPECT_EQ(r.last_doc_in_block(), 2000u);
  EXPECT_EQ(r.block_max_term_freq(), UINT32_MAX);  // 255 bounds with 2^32 - 1
  r.advance();
  // Two full blocks cover 256 of the 300 documents; the other 44 have no skip entry.
  EXPECT_TRUE(r.is_final_block());
  EXPECT_EQ(r.remaining_docs(), 44u);
  EXPECT_EQ(r.last_doc_in_block(), TERMINATED);
  EXPECT_FALSE(r.corrupted());
}

TEST(BlockSegmentPostings, OlderLayoutBlock) {
  // Plain deltas from 0 and frequencies as they are.
  std::array<uint32_t, 128> deltas, tfs;
  deltas.fill(1);
  deltas[0] = 5;
  tfs.fill(2);
  // The skip length, 8 with the high bit set, precedes the single entry: last document 132, delta
  // width 3 without the strict flag, frequency width 2. The first delta, 5, is what needs 3 bits.
  Bytes b = {0x88, 5 + 127, 0, 0, 0, 3, 2, 0, 0};
  // A packed block takes 128 * width / 8 bytes: 48 for the deltas and 32 for the frequencies, one
  // after the other behind the 9 bytes above.
  b.resize(9 + 48 + 32);
  pack_block(deltas.data(), 3, b.data() + 9);
  pack_block(tfs.data(), 2, b.data() + 9 + 48);
  auto p = BlockSegmentPostings::open(128, common::SharedBytes(b), IndexRecordOption::kWithFreqs,
                                      IndexRecordOption::kWithFreqs);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->docs().size(), 128u);
  EXPECT_EQ(p->docs()[0], 5u);
  EXPECT_EQ(p->docs()[127], 132u);
  EXPECT_EQ(p->freqs()[7], 2u);
  // All 128 documents are in the full block, so the final block is empty; reaching it is a normal
  // end, not damage.
  p->advance();
  EXPECT_TRUE(p->docs().empty());
  EXPECT_FALSE(p->corrupted());
}

TEST(BlockSegmentPostings, TailBlockMaxScoreBeforeLoading) {
  testing::ConstantNorms norms;
  norms.docs = 1000;
  norms.ids.assign(1000, 20);
  // 5000 over 1000 documents is the average of 5.0 that the weight below is given, so writer and
  // reader score alike.
  const auto f = write_field(
      1, {TermSpec{"a", iota_docs(0, 200, 3), std::vector<uint32_t>(200, 2)}}, &norms, 5000);
  auto p = read_block_postings_from_terminfo(f.infos[0], f.postings_body, f.option,
                                             IndexRecordOption::kWithFreqs)
               .value();
  const auto w = query::Bm25Weight::for_one_term(200, 1000, 5.0f);
  EXPECT_EQ(p.block_max_score(norms, w), w.score(20, 2));  // from the skip entry
  // The documents run 0, 3, ... 597, so the first block ends at 127 * 3 = 381 and target 500 lies
  // in the tail. seek_block does not decode, which leaves the tail unloaded for the next two
  // checks.
  ASSERT_TRUE(p.seek_block(500));
  EXPECT_EQ(p.block_max_score(norms, w), w.max_score());
  // Asked twice because this loose bound must not be kept: a cached value would hide the tighter
  // one available once the documents are decoded.
  EXPECT_EQ(p.block_max_score(norms, w), w.max_score());
  p.load_block();
  EXPECT_EQ(p.block_max_score(norms, w), w.score(20, 2));
}

TEST(SegmentPostings, PositionsOfThirdDocumentWithOffset) {
  const auto f = write_field(2, {TermSpec{"a", {0, 1, 2}, {}, {{0, 1}, {0, 1, 2}, {1, 5}}}});
  auto p = f.open(0, IndexRecordOption::kWithFreqsAndPositions).value();
  p.advance();
  p.advance();
  // The 99 must survive, since output is appended to. The first two documents' positions were
  // never asked for, so the third's start has to come from their frequencies: 2 + 3 = 5 entries
  // in.
  std::vector<uint32_t> out = {99};
  p.append_positions_with_offset(10, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{99, 11, 15}));
}

TEST(SegmentPostings, DocumentOnlyTermsReadTermFrequencyOne) {
  // 5 documents are a tail alone; 130 are a full block and a tail of 2, so both kinds of block
  // must supply the frequency 1.
  for (uint32_t n : {5u, 130u}) {
    SCOPED_TRACE(n);
    for (uint32_t field : {1u, 2u}) {
      TermSpec t{"a", iota_docs(1, n, 2)};
      t.record_tf = false;
      const auto f = write_field(field, {t});
      auto p = f.open(0, IndexRecordOption::kWithFreqsAndPositions).value();
      uint32_t count = 0;
      for (DocId d = p.doc(); d != TERMINATED; d = p.advance(), ++count) {
        EXPECT_EQ(p.term_freq(), 1u);
        std::vector<uint32_t> pos;
        p.positions(pos);
        EXPECT_TRUE(pos.empty());
      }
      EXPECT_EQ(count, n);
      EXPECT_FALSE(p.corrupted());
    }
  }
}

TEST(SegmentPostings, EmptyAndEnds) {
  SegmentPostings e = SegmentPostings::empty();
  EXPECT_EQ(e.doc(), TERMINATED);
  EXPECT_EQ(e.doc_freq(), 0u);
  // With 5 documents the last step lands on the TERMINATED padding inside the tail; with 128 it
  // leaves entry 127 for the next block, which is empty and must show TERMINATED at entry 0.
  for (uint32_t n : {5u, 128u}) {
    auto p =
        write_field(0, {TermSpec{"a", iota_docs(0, n)}}).open(0, IndexRecordOption::kBasic).value();
    for (uint32_t i = 1; i < n; ++i) p.advance();
    EXPECT_EQ(p.doc(), n - 1);
    EXPECT_EQ(p.advance(), TERMINATED);
    EXPECT_EQ(p.doc(), TERMINATED);
  }
}

TEST(PositionReader, AcrossBlocksAndBackwards) {
  std::vector<std::vector<uint32_t>> positions = {{}};
  for (uint32_t i = 0; i < 400; ++i) positions[0].push_back(i * (i % 7 + 1) + i);
  // Increasing positions so the deltas are i % 7 + 1 + ..., distinct enough.
  std::sort(positions[0].begin(), positions[0].end());
  const auto f = write_field(2, {TermSpec{"a", {4}, {}, positions}});
  auto bytes = common::SharedBytes(f.positions_of(0));
  auto r = positions::PositionReader::open(bytes).value();
  std::vector<uint32_t> want(400);
  // The reader yields deltas, not absolute positions: the first value counts from 0, each later
  // one from its predecessor.
  for (uint32_t i = 0; i < 400; ++i) want[i] = positions[0][i] - (i ? positions[0][i - 1] : 0);
  // One reader serves all the ranges, so it must also go back: entries 300 to 399 are followed by
  // 5 to 254.
  for (auto [start, n] : {std::pair{120u, 20u}, {300u, 100u}, {5u, 250u}, {0u, 400u}, {399u, 1u}}) {
    std::vector<uint32_t> got(n);
    ASSERT_TRUE(r.read(start, got)) << start;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + start)) << start;
  }
  std::vector<uint32_t> past(2);
  // Entry 399 exists but 400 does not; a range only partly inside is refused.
  EXPECT_FALSE(r.read(399, past));
}

// A seek from every entry of a block to every later target up to the next block lands on the
// first document at or after the target, whatever the distance within the block.
TEST(SegmentPostings, SeekEveryDistanceWithinBlocks) {
  const std::vector<uint32_t> docs = iota_docs(5, 300, 3);  // two full blocks and a tail
  const auto f = write_field(0, {TermSpec{"a", docs}});
  for (size_t from = 0; from < docs.size(); ++from) {
    // At three ids per entry, a gap of 420 spans 140 entries, more than a block. Gaps up to 64 are
    // all tried; then the stride grows, 64 being followed by 66.
    for (uint32_t gap = 1; gap <= 3 * 140; gap += 1 + gap / 64) {
      const DocId target = docs[from] + gap;
      const auto it = std::lower_bound(docs.begin(), docs.end(), target);
      const DocId want = it == docs.end() ? TERMINATED : *it;
      auto p = f.open(0, IndexRecordOption::kBasic).value();
      for (size_t i = 0; i < from; ++i) p.advance();
      ASSERT_EQ(p.seek(target), want) << "from " << from << " gap " << gap;
    }
  }
}

// Targets at and past the end marker, from a fresh, a moved and an ended cursor, over terms
// that end in a tail, exactly at a block's end, and at the largest document id.
TEST(SegmentPostings, SeekPastTheLastDocumentIdEnds) {
  constexpr DocId kTop = TERMINATED - 1;
  // Of the 199 small ids, 128 fill a block and 71 share the tail with kTop, which follows them by
  // a huge delta and sits directly below the end marker.
  std::vector<uint32_t> high = iota_docs(0, 199);
  high.push_back(kTop);
  const std::vector<std::vector<uint32_t>> terms = {iota_docs(3, 5), iota_docs(0, 128),
                                                    iota_docs(5, 300, 3), high};
  const DocId targets[] = {kTop,           TERMINATED,     TERMINATED + 1u, TERMINATED + 2u,
                           3'000'000'000u, UINT32_MAX - 1, UINT32_MAX};
  for (const auto& docs : terms) {
    const auto f = write_field(1, {TermSpec{"a", docs}});
    for (DocId target : targets) {
      const auto it = std::lower_bound(docs.begin(), docs.end(), std::min(target, TERMINATED));
      const DocId want = it == docs.end() ? TERMINATED : *it;
      for (int start : {0, 1, 2}) {  // fresh, moved into the second block, ended
        SCOPED_TRACE(::testing::Message()
                     << docs.size() << " docs, target " << target << ", start " << start);
        auto p = f.open(0, IndexRecordOption::kWithFreqs).value();
        // Entry 130 is in the second block; terms of 5 or 128 documents go to their last document
        // instead.
        if (start == 1) p.seek(docs[std::min<size_t>(130, docs.size() - 1)]);
        if (start == 2) {
          ASSERT_EQ(p.seek(TERMINATED), TERMINATED);
        }
        const DocId from = p.doc();
        // A seek never moves back. For an ended cursor over the term holding kTop, lower_bound
        // still finds kTop, yet the cursor has to stay at TERMINATED.
        EXPECT_EQ(p.seek(target), std::max(from, want));
        EXPECT_EQ(p.seek(UINT32_MAX), TERMINATED);
        EXPECT_EQ(p.doc(), TERMINATED);
      }
    }
    // Block-level seeks stop at the final block too.
    auto p = f.open(0, IndexRecordOption::kWithFreqs).value();
    // UINT32_MAX exceeds even the TERMINATED that the final block reports as its last document, so
    // the comparison alone would not stop the walk there.
    p.block_postings().seek_block(UINT32_MAX);
    EXPECT_TRUE(p.block_postings().skip_reader().is_final_block());
  }
}

// Writes random terms into all three fields and checks every document, frequency and
// position, seeks against a linear scan, and block-max bounds.
TEST(SegmentPostings, RandomRoundTrip) {
  std::mt19937 rng(7);
  constexpr uint32_t kDocs = 20000;
  testing::ConstantNorms norms;
  norms.docs = kDocs;
  norms.ids.resize(kDocs);
  for (auto& id : norms.ids) id = static_cast<uint8_t>(rng() % 256);
  for (uint32_t field = 0; field < 3; ++field) {
    std::vector<TermSpec> terms;
    for (int t = 0; t < 667; ++t) {
      TermSpec term_spec;
      char name[16];
      std::snprintf(name, sizeof(name), "t%05d", t);
      term_spec.term = name;
      // The exponent is uniform, so short terms are as common as long ones on a log scale: from 1
      // document up to exp(8.52), about 5014, capped at 5000.
      const uint32_t df = std::min<uint32_t>(
          5000,
          static_cast<uint32_t>(std::exp(std::uniform_real_distribution<double>(0, 8.52)(rng))));
      std::vector<uint32_t> docs;
      std::uniform_int_distribution<uint32_t> pick(0, kDocs - 1);
      std::vector<bool> used(kDocs);
      while (docs.size() < df) {
        uint32_t d = pick(rng);
        if (!used[d]) used[d] = true, docs.push_back(d);
      }
      std::sort(docs.begin(), docs.end());
      term_spec.docs = docs;
      for (size_t i = 0; i < df; ++i) {
        // One document in eight draws a frequency up to 400, so some exceed 255, which a skip
        // entry can only bound with UINT32_MAX.
        const uint32_t tf = rng() % 8 == 0 ? 1 + rng() % 400 : 1 + rng() % 3;
        if (field == 2) {
          std::vector<uint32_t> p;
          uint32_t at = rng() % 5;
          // From the second position on, the step is at least 1, which keeps positions strictly
          // increasing.
          for (uint32_t k = 0; k < tf; ++k) p.push_back(at += rng() % 9 + (k ? 1 : 0));
          term_spec.positions.push_back(p);
        } else {
          term_spec.tfs.push_back(tf);
        }
      }
      terms.push_back(std::move(term_spec));
    }
    const auto f = write_field(field, terms, &norms, uint64_t{kDocs} * 40);
    const float avg = 40.0f;
    for (size_t t = 0; t < terms.size(); ++t) {
      const TermSpec& term_spec = terms[t];
      SCOPED_TRACE(::testing::Message() << "field " << field << " term " << t);
      ASSERT_EQ(f.infos[t].doc_freq, term_spec.docs.size());
      const auto requested = static_cast<IndexRecordOption>(field);
      auto p = f.open(t, requested).value();
      std::vector<uint32_t> pos;
      for (size_t i = 0; i < term_spec.docs.size(); ++i) {
        ASSERT_EQ(p.doc(), term_spec.docs[i]);
        if (field > 0) {
          ASSERT_EQ(p.term_freq(), term_spec.tf(i));
        }
        if (field == 2) {
          p.positions(pos);
          ASSERT_EQ(pos, term_spec.positions[i]);
        }
        p.advance();
      }
      ASSERT_EQ(p.doc(), TERMINATED);
      ASSERT_FALSE(p.corrupted());

      // Seeks to increasing random targets land where a linear scan does.
      auto s = f.open(t, requested).value();
      DocId target = 0;
      while (true) {
        // The step averages about one gap between documents, so seeks mix staying put, short moves
        // and block changes. With 5000 documents it is 0 to 9, against a mean gap of 4.
        target += rng() % (2 * kDocs / term_spec.docs.size() + 2);
        const auto it = std::lower_bound(term_spec.docs.begin(), term_spec.docs.end(), target);
        const DocId want = it == term_spec.docs.end() ? TERMINATED : std::max(*it, s.doc());
        const DocId before = s.doc();
        ASSERT_EQ(s.seek(target), want);
        ASSERT_GE(s.doc(), before);
        if (want == TERMINATED) break;
        if (field == 2) {
          s.positions(pos);
          ASSERT_EQ(pos, term_spec.positions[static_cast<size_t>(it - term_spec.docs.begin())]);
        }
      }
      EXPECT_EQ(s.seek(TERMINATED), TERMINATED);

      if (field > 0) {
        const auto w = query::Bm25Weight::for_one_term(term_spec.docs.size(), kDocs, avg);
        auto b = read_block_postings_from_terminfo(f.infos[t], f.postings_body, f.option, requested)
                     .value();
        size_t i = 0;
        // i runs on across blocks, pairing each decoded document with its frequency in the
        // TermSpec. Full blocks are bounded from their skip entries, the tail from its decoded
        // documents.
        while (!b.docs().empty()) {
          const float bound = b.block_max_score(norms, w);
          for (DocId d : b.docs()) {
            ASSERT_GE(bound, w.score(norms.ids[d], term_spec.tf(i++)));
          }
          b.advance();
        }
      }
    }
  }
}

// Damaged or cut postings and positions: an error at opening or a flagged end, never a read
// outside the term's bytes (run under the address sanitizer).
TEST(SegmentPostings, DamagedBytes) {
  std::mt19937 rng(3);
  std::vector<testing::WrittenField> fields;
  std::vector<std::vector<TermSpec>> specs;
  for (uint32_t field = 0; field < 3; ++field) {
    std::vector<TermSpec> terms;
    // These give a tail alone, exactly one full block, two blocks with a tail of 44, and five with
    // a tail of 60.
    for (uint32_t df : {3u, 128u, 300u, 700u}) {
      TermSpec t{"t" + std::to_string(1000 + df), iota_docs(rng() % 4, df, 1 + rng() % 5)};
      for (uint32_t i = 0; i < df; ++i) {
        const uint32_t tf = 1 + rng() % 4;
        if (field == 2) {
          t.positions.push_back(iota_docs(rng() % 3, tf, 2));
        } else {
          t.tfs.push_back(tf);
        }
      }
      terms.push_back(std::move(t));
    }
    fields.push_back(write_field(field, terms));
    specs.push_back(std::move(terms));
  }
  int flagged = 0;
  for (int round = 0; round < 6000; ++round) {
    const uint32_t field = round % 3;
    const auto& f = fields[field];
    const size_t t = (round / 3) % 4;
    Bytes post = f.postings_of(t), pos = f.positions_of(t);
    const bool cut = round % 2 == 0;
    // For field 2, round % 4 picks the damage: 0 cuts the positions, 1 alters them, 2 cuts the
    // postings, 3 alters them.
    Bytes& victim = (field == 2 && round % 4 < 2) ? pos : post;
    // An empty victim would make the modulo below divide by zero.
    if (victim.empty()) continue;
    if (cut) {
      victim.resize(rng() % victim.size());
    } else {
      // One to three bytes are hit. The XOR operand is 1 to 255, never 0, so each hit changes its
      // byte.
      for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k)
        victim[rng() % victim.size()] ^= 1 + rng() % 255;
    }
    termdict::TermInfo info = f.infos[t];
    // The copies start at 0 and may be shorter, so the ranges are set anew; doc_freq keeps its old
    // value and still promises all the documents.
    info.postings_range = {0, post.size()};
    info.positions_range = {0, pos.size()};
    auto opened = read_postings_from_terminfo(info, common::FileSlice::from(post),
                                              common::FileSlice::from(pos), f.option, f.option);
    if (!opened) {
      ++flagged;
      continue;
    }
    SegmentPostings& p = *opened;
    std::vector<uint32_t> out;
    size_t steps = 0;
    bool same = true;
    for (DocId d = p.doc(); d != TERMINATED; d = p.advance(), ++steps) {
      // Damage must not make the walk endless; up to one block beyond the true count is tolerated.
      ASSERT_LE(steps, specs[field][t].docs.size() + 128);
      if (steps >= specs[field][t].docs.size() || d != specs[field][t].docs[steps]) same = false;
      p.append_positions_with_offset(0, out);
      // Damaged frequencies can ask for many positions, so the buffer is emptied before it grows
      // large.
      if (out.size() > 100000) out.clear();
    }
    if (steps != specs[field][t].docs.size()) same = false;
    if (p.corrupted()) ++flagged;
    // A cut that loses documents is always noticed.
    if (cut && &victim == &post) {
      // Only cuts of the postings are held to this: an altered byte can still decode to a valid
      // but different list, which nothing flags.
      ASSERT_TRUE(p.corrupted() || same);
    }
    auto again = read_postings_from_terminfo(info, common::FileSlice::from(post),
                                             common::FileSlice::from(pos), f.option, f.option);
    if (again) {
      // Growing targets take the seek path over the same damage. Results are not compared; the
      // walk only has to end without reading outside.
      for (DocId target = 1; again->doc() != TERMINATED; target += 1 + rng() % 300)
        again->seek(target);
    }
  }
  // Guards the test itself: if damage were rarely noticed, the rounds above would prove little.
  EXPECT_GT(flagged, 1000);
}

}  // namespace
}  // namespace brennox::postings
