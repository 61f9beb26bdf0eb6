#include "text_engine/core/query/max_score_union.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>

#include "text_engine/core/query/block_wand.h"
#include "text_engine/core/query/buffered_union.h"
#include "text_engine/core/query/mask_scan.h"

namespace brennox::query {

namespace {

// The documents of a window scored into the buffer at once; the split into essential and
// non-essential terms is renewed between two such chunks, as the threshold rises.
constexpr uint32_t kChunkLen = 4096;
static_assert(kChunkLen % 32 == 0, "the byte masks are scanned 32 at a time");
constexpr size_t kChunkWords = kChunkLen / 64;
// A non-essential term with at most this many times the essential terms' documents is walked
// with them rather than looked up.
constexpr uint64_t kDenseRatio = 8;
// Of two terms of which neither can win alone, one with at least this many times the other's
// documents is looked up at the other's rather than marked.
constexpr uint64_t kLookupRatio = 4;
// From three terms on, a window spans up to this many blocks of each term: setting a window up
// costs more than the tighter bounds of shorter windows save. Two terms keep windows of one
// block, within which score_pair looks the other term up in its decoded block.
constexpr uint32_t kWindowBlocks = 2;
// A term with more than this many times the sparsest term's documents, which cannot lift a
// document above the threshold alone, ends no window and is bounded by its overall bound.
constexpr uint32_t kLooseRatio = 4;
// A union of more terms than this is walked whole, every matching document scored: block_wand
// goes through its list of terms at every step, and where documents match many of the terms
// it aligns most of them on each candidate, so its cost would grow with the square of the
// number of terms; the union's grows with their postings.
constexpr size_t kPrunedUnionMaxTerms = 128;
// Two terms with fewer postings than this together go to block_wand.
constexpr uint64_t kSparsePairPostings = 4096;
// Sets of up to this many buffered terms have their bounds tabled.
constexpr size_t kMaskTableTerms = 8;
// From three buffered terms up to this many, the buffer holds one byte of matching terms per
// document.
constexpr size_t kByteMaskTerms = 8;

// The byte-mask scans of one build; by_table is null in builds without a byte shuffle.
struct MaskScans {
  size_t (*plain)(uint8_t* masks, size_t at, size_t len, uint8_t alone, uint32_t* found,
                  uint8_t* group, size_t* next);
  size_t (*by_table)(uint8_t* masks, size_t at, size_t len, const uint8_t* table, uint32_t* found,
                     uint8_t* group, size_t* next);
};

// The scans of the widest build up to `widest` that the processor has.
const MaskScans* scans_up_to(BufferScan widest) {
  static constexpr MaskScans kPortable{&internal::scan_masks_portable, nullptr};
#if defined(BRENNOX_QUERY_X86)
  static constexpr MaskScans kSse2{&internal::scan_masks_sse2, nullptr};
  static constexpr MaskScans kSsse3{&internal::scan_masks_sse2,
                                    &internal::scan_masks_by_table_ssse3};
  static constexpr MaskScans kAvx2{&internal::scan_masks_sse2, &internal::scan_masks_by_table_avx2};
  // Feature detection runs once per process; the function-local statics make concurrent first
  // calls safe.
  static const bool have_ssse3 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  static const bool have_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  if (widest >= BufferScan::kWide && have_avx2) return &kAvx2;
  if (widest >= BufferScan::kByteShuffle && have_ssse3) return &kSsse3;
  if (widest >= BufferScan::kPlain) return &kSse2;
#endif
  (void)widest;
  return &kPortable;
}

// The scans in use: chosen at the first walk that needs them (racing first calls store the same
// value); tests narrow them.
std::atomic<const MaskScans*> chosen_scans{nullptr};

const MaskScans& mask_scans() {
  const MaskScans* scans = chosen_scans.load(std::memory_order_acquire);
  if (scans == nullptr) {
    scans = scans_up_to(BufferScan::kWide);
    chosen_scans.store(scans, std::memory_order_release);
  }
  return *scans;
}

// Stable insertion sort of a short list of term positions.
template <typename Less>
void sort_small(std::vector<uint32_t>& list, Less less) {
  for (size_t i = 1; i < list.size(); ++i) {
    const uint32_t x = list[i];
    size_t j = i;
    for (; j > 0 && less(x, list[j - 1]); --j) list[j] = list[j - 1];
    list[j] = x;
  }
}

class MaxScoreUnion {
 public:
  MaxScoreUnion(std::vector<TermScorer>& terms, float threshold, PruningCallback callback)
      : terms_(terms),
        n_(terms.size()),
        threshold_(threshold),
        callback_(callback),
        // Bounds are added in other orders than a document's score (input order); from three
        // terms on, f32 rounding could put a sum of bounds below the score it bounds. Every
        // comparison of a sum of bounds widens it by more than the rounding of either sum. Two
        // terms add alike in both orders.
        widen_(n_ <= 2 ? 1.0f : 1.0f + static_cast<float>(n_) * 0x1p-21f),
        max_(n_),
        bound_(n_),
        score_at_(n_),
        stamp_(n_, 0) {
    for (size_t i = 0; i < n_; ++i) {
      max_[i] = terms_[i].max_score();
      by_max_.push_back(static_cast<uint32_t>(i));
    }
    sort_small(by_max_, [this](uint32_t a, uint32_t b) { return max_[a] < max_[b]; });
  }

  void run() {
    while (next_window()) {
    }
  }
  uint64_t scored() const { return scored_; }

 private:
  bool dead(uint32_t i) const { return terms_[i].doc() == TERMINATED; }
  // Whether a sum of bounds leaves room for a score above the threshold.
  bool above(float bound_sum) const { return bound_sum * widen_ > threshold_; }

  // Sets up and scores the window from lo_ on. False once no later document can be offered.
  bool next_window() {
    // The terms whose overall bounds add up to at most the threshold cannot lift a document
    // above it alone: the window starts at a document of another term.
    float sum = 0.0f;
    size_t g = 0;
    for (; g < n_; ++g) {
      const uint32_t i = by_max_[g];
      if (dead(i)) continue;
      const float next = sum + max_[i];
      if (above(next)) break;
      sum = next;
    }
    DocId first = TERMINATED;
    for (size_t j = g; j < n_; ++j) first = std::min(first, terms_[by_max_[j]].doc());
    if (first == TERMINATED) return false;
    lo_ = std::max(lo_, first);

    // The window ends where a term's block ends: the first one for two terms, the second one
    // from three terms on (see kWindowBlocks), so that every term has the bound of its blocks
    // in it from their skip entries. A cursor beyond the window (never behind the term's next
    // document) has nothing in it. A term much denser than the sparsest one, which cannot lift
    // a document above the threshold alone, does not end the window: its blocks are short, and
    // its overall bound stands for those in the window.
    uint32_t sparsest = UINT32_MAX;
    for (uint32_t i = 0; i < n_; ++i) {
      if (!dead(i)) sparsest = std::min(sparsest, terms_[i].size_hint());
    }
    const uint32_t ahead = n_ >= 3 ? kWindowBlocks - 1 : 0;
    DocId hi = TERMINATED;
    uint32_t loose = 0;  // bit i: term i ends no window and has its overall bound
    for (uint32_t i = 0; i < n_; ++i) {
      TermScorer& t = terms_[i];
      if (t.doc() == TERMINATED) continue;
      if (t.size_hint() / kLooseRatio > sparsest && !above(max_[i])) {
        loose |= uint32_t{1} << i;
        continue;
      }
      t.seek_block(lo_);
      hi = std::min(hi, t.block_last_doc_ahead(ahead));
    }
    hi_ = hi;
    order_.clear();
    for (uint32_t i = 0; i < n_; ++i) {
      TermScorer& t = terms_[i];
      const DocId c = t.doc();
      if (c == TERMINATED || c > hi) continue;
      bound_[i] = ((loose >> i) & 1) != 0 ? max_[i] : t.block_max_score_through(hi);
      if (dead(i)) continue;  // a damaged final block ended the cursor
      order_.push_back(i);
    }
    sort_small(order_, [this](uint32_t a, uint32_t b) { return bound_[a] < bound_[b]; });

    score_window();
    if (hi == TERMINATED) return false;
    lo_ = hi + 1;
    return true;
  }

  // Splits the window's live terms at the current threshold: false when none is essential.
  // A non-essential term not much denser than the essential ones together joins them in the
  // buffer (its postings cost less to walk than to look up candidate by candidate); the
  // others are looked up.
  bool partition() {
    essential_.clear();
    probe_.clear();
    float sum = 0.0f;
    size_t k = 0;
    for (; k < order_.size(); ++k) {
      const uint32_t i = order_[k];
      if (dead(i)) continue;
      const float next = sum + bound_[i];
      if (above(next)) break;
      sum = next;
      probe_.push_back(i);
    }
    uint64_t essential_docs = 0;
    for (; k < order_.size(); ++k) {
      if (dead(order_[k])) continue;
      essential_.push_back(order_[k]);
      essential_docs += terms_[order_[k]].size_hint();
    }
    if (essential_.empty()) return false;
    // Looked up from the largest bound down; rest_[j] bounds what probe_[j..] can add.
    std::reverse(probe_.begin(), probe_.end());
    std::erase_if(probe_, [&](uint32_t i) {
      if (terms_[i].size_hint() > kDenseRatio * essential_docs) return false;
      essential_.push_back(i);
      return true;
    });
    sort_small(essential_, [](uint32_t a, uint32_t b) { return a < b; });
    rest_.assign(probe_.size() + 1, 0.0f);
    for (size_t j = probe_.size(); j-- > 0;) rest_[j] = rest_[j + 1] + bound_[probe_[j]];
    return true;
  }

  void score_window() {
    DocId cl = lo_;
    for (;;) {
      if (!partition()) return;
      DocId first = TERMINATED;
      for (uint32_t e : essential_) {
        TermScorer& t = terms_[e];
        DocId d = t.doc();
        if (d < cl) d = t.seek(cl);
        first = std::min(first, d);
      }
      if (first == TERMINATED || first > hi_) return;
      cl = first;
      const DocId ch = hi_ - cl < kChunkLen ? hi_ : cl + (kChunkLen - 1);
      if (essential_.size() == 1) {
        score_single(essential_[0], ch);
      } else {
        score_buffered(cl, ch);
      }
      if (ch == hi_) return;
      cl = ch + 1;
    }
  }

  // One essential term: its documents up to ch, in order.
  void score_single(uint32_t e, DocId ch) {
    TermScorer& t = terms_[e];
    const float rest = rest_[0];
    for (DocId d = t.doc(); d <= ch && d != TERMINATED; d = t.advance()) {
      const float s = t.score();
      if (!above(s + rest)) continue;
      ++gen_;
      stamp_[e] = gen_;
      score_at_[e] = s;
      evaluate(d, s);
    }
  }

  // Two buffered terms, of which the other than essential_[lead_k] cannot lift a document above
  // the threshold alone: the lead's documents up to ch are the ones looked at, and the other
  // term is looked up at each of them in its decoded block (sought onwards where the window
  // runs past it), instead of having every posting marked. With `both`, neither term can win alone,
  // and only the documents of both are evaluated.
  void score_pair(size_t lead_k, DocId ch, bool both) {
    const size_t other_k = 1 - lead_k;
    const uint32_t li = essential_[lead_k];
    const uint32_t oi = essential_[other_k];
    TermScorer& lead = terms_[li];
    TermScorer& other = terms_[oi];
    const float rest = rest_[0];
    const float other_bound = bound_[oi];
    // The other term's documents that may be read, as mark reads them.
    const uint32_t other_max = other.max_doc();
    const DocId lim = std::min({ch, TERMINATED - 1, other_max - 1});
    bool other_live = other_max != 0 && other.doc() <= lim;
    const DocId* docs = other.postings().block_postings().doc_entries();
    const uint32_t* freqs = other.postings().block_postings().freq_entries();
    size_t at = other.postings().block_cursor();
    for (DocId d = lead.doc(); d <= ch && d != TERMINATED; d = lead.advance()) {
      const float s = lead.score();
      if (!above(s + other_bound + rest)) continue;
      ++gen_;
      stamp_[li] = gen_;
      score_at_[li] = s;
      float partial = s;
      if (other_live && d <= lim) {
        if (d <= docs[127]) {
          at = postings::first_at_or_after(docs, at, d);
        } else {
          // The window runs on past the other term's decoded block.
          other_live = other.seek(d) != TERMINATED;
          at = other.postings().block_cursor();
        }
      }
      if (other_live && d <= lim && docs[at] == d) {
        const float so =
            other.bm25_weight().score(other.fieldnorm_reader().fieldnorm_id(d), freqs[at]);
        stamp_[oi] = gen_;
        score_at_[oi] = so;
        // As consider adds them: in the order of essential_.
        partial = lead_k == 0 ? s + so : so + s;
      } else if (both) {
        continue;
      }
      if (!above(partial + rest)) continue;
      evaluate(d, partial);
    }
    // The other term moves past its documents up to ch, as marking would have moved it.
    if (other_live) {
      at = docs[127] <= lim ? 128 : postings::first_at_or_after(docs, at, lim + 1);
      if (other.advance_to_entry(at) <= lim) other.seek(lim + 1);
    }
  }

  // The bound of each set of buffered terms (up to kMaskTableTerms terms; above, the sum of
  // all their bounds).
  void table_bounds() {
    const size_t m = essential_.size();
    const size_t table_bits = std::min(m, kMaskTableTerms);
    mask_bound_.resize(size_t{1} << table_bits);
    mask_bound_[0] = 0.0f;
    for (size_t mk = 1; mk < mask_bound_.size(); ++mk) {
      const auto low = static_cast<size_t>(std::countr_zero(mk));
      mask_bound_[mk] = mask_bound_[mk & (mk - 1)] + bound_[essential_[low]];
    }
    all_bound_ = 0.0f;
    for (uint32_t e : essential_) all_bound_ += bound_[e];
  }

  // The buffered terms that can lift a document above the threshold alone, as bits.
  uint32_t alone_terms() const {
    uint32_t alone = 0;
    for (size_t k = 0; k < essential_.size(); ++k) {
      if (above(bound_[essential_[k]] + rest_[0])) alone |= uint32_t{1} << k;
    }
    return alone;
  }

  // A document of the chunk matched by the buffered terms of `mask`: scored and evaluated when
  // their bounds leave room above the threshold.
  void consider(DocId cl, uint32_t slot, uint32_t mask) {
    const float rest = rest_[0];
    const float bound = mask < mask_bound_.size() ? mask_bound_[mask] : all_bound_;
    if (!above(bound + rest)) return;
    const DocId d = cl + slot;
    ++gen_;
    float partial = 0.0f;
    for (uint32_t mm = mask; mm != 0; mm &= mm - 1) {
      const auto k = static_cast<size_t>(std::countr_zero(mm));
      const uint32_t i = essential_[k];
      const TermScorer& t = terms_[i];
      // As TermScorer::score computes it on the document.
      const float sc =
          t.bm25_weight().score(t.fieldnorm_reader().fieldnorm_id(d), tfs_[k * kChunkLen + slot]);
      stamp_[i] = gen_;
      score_at_[i] = sc;
      partial += sc;
    }
    if (!above(partial + rest)) return;
    evaluate(d, partial);
  }

  // The documents of a group of the byte masks that a scan found (bit k: the group's k-th),
  // with their masks (group[k]).
  void consider_group(DocId cl, size_t g, uint32_t found, const uint8_t* group) {
    while (found != 0) {
      const auto k = static_cast<uint32_t>(std::countr_zero(found));
      found &= found - 1;
      consider(cl, static_cast<uint32_t>(g) + k, group[k]);
    }
  }

  // Several buffered terms. Two of which at most one can win alone mostly take score_pair;
  // otherwise their documents in [cl, ch] are marked term by term with their frequencies.
  // Then, in document order, only the documents matched by two terms or more, or
  // by a term whose bound alone leaves room above the threshold, are looked at, and of those
  // only the ones whose matched terms' bounds leave room are scored.
  void score_buffered(DocId cl, DocId ch) {
    const size_t m = essential_.size();
    if (m == 2) {
      // One of two terms can lift a document alone: only its documents are looked at. Neither
      // can: only the documents of both are, found from the sparser term's when the other is
      // much denser.
      const uint32_t alone = alone_terms();
      if (alone == 1 || alone == 2) return score_pair(alone == 1 ? 0 : 1, ch, false);
      if (alone == 0) {
        const uint64_t a = terms_[essential_[0]].size_hint();
        const uint64_t b = terms_[essential_[1]].size_hint();
        if (b >= kLookupRatio * a) return score_pair(0, ch, true);
        if (a >= kLookupRatio * b) return score_pair(1, ch, true);
      }
    }
    table_bounds();
    if (!tfs_) tfs_.reset(new uint32_t[n_ * kChunkLen]);
    // Two terms take bitsets: their windows are long, and a byte per document costs more to
    // scan and clear than it saves in marking.
    if (m >= 3 && m <= kByteMaskTerms) {
      if (!masks_) masks_.reset(new uint8_t[kChunkLen]());
      score_masked(cl, ch);
    } else {
      if (!bits_) bits_.reset(new uint64_t[n_ * kChunkWords]());
      score_bitsets(cl, ch);
    }
  }

  // Three to kByteMaskTerms terms: one byte per document holds the terms that match it.
  void score_masked(DocId cl, DocId ch) {
    const size_t m = essential_.size();
    uint8_t* masks = masks_.get();
    for (size_t k = 0; k < m; ++k) {
      const auto bit = static_cast<uint8_t>(1u << k);
      mark(terms_[essential_[k]], cl, ch, tfs_.get() + k * kChunkLen,
           [masks, bit](uint32_t slot) { masks[slot] |= bit; });
    }
    const auto alone = static_cast<uint8_t>(alone_terms());
    const size_t len = (ch - cl) / 16 * 16 + 16;  // within kChunkLen, a multiple of 16
    const MaskScans& scans = mask_scans();
    // The scans clear the masks as they read them.
    alignas(32) uint8_t group[32];
    uint32_t found = 0;
    size_t next = 0;
    if (m <= 4 && scans.by_table != nullptr) {
      // Up to four terms: a table of the 16 sets of matching terms says which are looked at
      // (two terms or more, or a term that can lift a document alone) and leave room above the
      // threshold with their bounds, so documents whose terms cannot win are passed over
      // without a look. The table holds for the threshold at the start of the scan; a later,
      // higher one is checked again by consider.
      uint8_t table[16] = {};
      const float rest = rest_[0];
      for (uint32_t v = 1; v < mask_bound_.size(); ++v) {
        const bool looked_at = (v & (v - 1)) != 0 || (v & alone) != 0;
        table[v] = looked_at && above(mask_bound_[v] + rest) ? 0xFF : 0;
      }
      for (size_t g; (g = scans.by_table(masks, next, len, table, &found, group, &next)) < len;) {
        consider_group(cl, g, found, group);
      }
    } else {
      for (size_t g; (g = scans.plain(masks, next, len, alone, &found, group, &next)) < len;) {
        consider_group(cl, g, found, group);
      }
    }
  }

  // Two terms, or more than kByteMaskTerms: one bitset per term.
  void score_bitsets(DocId cl, DocId ch) {
    const size_t m = essential_.size();
    const size_t words = (ch - cl) / 64 + 1;
    for (size_t k = 0; k < m; ++k) {
      uint64_t* bits = bits_.get() + k * kChunkWords;
      mark(terms_[essential_[k]], cl, ch, tfs_.get() + k * kChunkLen,
           [bits](uint32_t slot) { bits[slot >> 6] |= uint64_t{1} << (slot & 63); });
    }
    const uint32_t alone = alone_terms();
    if (m == 2) return scan_two_bitsets(cl, words, alone);
    for (size_t w = 0; w < words; ++w) {
      uint64_t once = 0, twice = 0, single = 0;
      for (size_t k = 0; k < m; ++k) {
        const uint64_t b = bits_[k * kChunkWords + w];
        twice |= once & b;
        once |= b;
        if ((alone >> k) & 1) single |= b;
      }
      uint64_t look = twice | single;
      while (look != 0) {
        const auto bit = static_cast<uint32_t>(std::countr_zero(look));
        look &= look - 1;
        uint32_t mask = 0;
        for (size_t k = 0; k < m; ++k) {
          mask |= static_cast<uint32_t>((bits_[k * kChunkWords + w] >> bit) & 1) << k;
        }
        consider(cl, static_cast<uint32_t>(w * 64) + bit, mask);
      }
    }
    for (size_t k = 0; k < m; ++k) std::fill_n(bits_.get() + k * kChunkWords, words, 0);
  }

  // score_bitsets' scan for two terms: of the three sets of matching terms, the ones looked at
  // (both terms, or a term that can lift a document alone) whose bounds leave room above the
  // threshold at the start of the scan; consider checks a later, higher one again. The words
  // are cleared as they are read.
  void scan_two_bitsets(DocId cl, size_t words, uint32_t alone) {
    const float rest = rest_[0];
    auto take = [&](uint32_t mask, bool looked_at) {
      return looked_at && above(mask_bound_[mask] + rest) ? ~uint64_t{0} : uint64_t{0};
    };
    const uint64_t first_only = take(1, (alone & 1) != 0);
    const uint64_t second_only = take(2, (alone & 2) != 0);
    const uint64_t both = take(3, true);
    uint64_t* bits0 = bits_.get();
    uint64_t* bits1 = bits_.get() + kChunkWords;
    for (size_t w = 0; w < words; ++w) {
      const uint64_t x = bits0[w];
      const uint64_t y = bits1[w];
      bits0[w] = 0;
      bits1[w] = 0;
      uint64_t look = (x & y & both) | (x & ~y & first_only) | (y & ~x & second_only);
      while (look != 0) {
        const auto bit = static_cast<uint32_t>(std::countr_zero(look));
        look &= look - 1;
        const auto mask = static_cast<uint32_t>(((x >> bit) & 1) | (((y >> bit) & 1) << 1));
        consider(cl, static_cast<uint32_t>(w * 64) + bit, mask);
      }
    }
  }

  // Records the term's documents in [cl, ch] (`set(slot)`) with their frequencies, read
  // straight from the decoded blocks, and moves the term past them.
  template <typename Set>
  static void mark(TermScorer& t, DocId cl, DocId ch, uint32_t* tfs, Set set) {
    // A document at or beyond max_doc is damage: the cursor stops there and ends the term.
    const uint32_t max_doc = t.max_doc();
    if (max_doc == 0) return;
    const DocId lim = std::min({ch, TERMINATED - 1, max_doc - 1});
    DocId d = t.doc();
    while (d <= lim) {
      const auto& block = t.postings().block_postings();
      const DocId* docs = block.doc_entries();
      const uint32_t* freqs = block.freq_entries();
      size_t i = t.postings().block_cursor();
      // Damaged postings going backwards below cl stop the marking as documents beyond lim
      // do: the slot is never outside the buffer.
      for (; i < 128 && docs[i] - cl <= lim - cl; ++i) {
        const uint32_t slot = docs[i] - cl;
        tfs[slot] = freqs[i];
        set(slot);
      }
      d = t.advance_to_entry(i);
      if (i < 128) return;
    }
  }

  // A candidate whose essential terms are stamped with their scores: looks the non-essential
  // terms up while the partial score plus what is left to add can exceed the threshold, then
  // adds its scores in input order and offers it.
  void evaluate(DocId d, float partial) {
    for (size_t j = 0; j < probe_.size(); ++j) {
      const uint32_t i = probe_[j];
      TermScorer& t = terms_[i];
      DocId c = t.doc();
      if (c < d) c = t.seek(d);
      if (c == d) {
        const float s = t.score();
        stamp_[i] = gen_;
        score_at_[i] = s;
        partial += s;
      }
      if (!above(partial + rest_[j + 1])) return;
    }
    float score = -0.0f;
    for (size_t i = 0; i < n_; ++i) {
      if (stamp_[i] == gen_) score += score_at_[i];
    }
    ++scored_;
    if (score > threshold_) threshold_ = callback_(d, score);
  }

  std::vector<TermScorer>& terms_;
  const size_t n_;
  float threshold_;
  PruningCallback callback_;
  const float widen_;
  uint64_t scored_ = 0;
  DocId lo_ = 0;
  DocId hi_ = 0;                     // the window's last document (inclusive)
  std::vector<float> max_;           // overall bounds, by input position
  std::vector<uint32_t> by_max_;     // input positions by overall bound, ascending
  std::vector<float> bound_;         // window bounds, by input position
  std::vector<uint32_t> order_;      // the window's terms by window bound, ascending
  std::vector<uint32_t> essential_;  // in input order
  std::vector<uint32_t> probe_;      // the non-essential terms, largest bound first
  std::vector<float> rest_;
  // The term scores of the candidate being evaluated: valid where stamp_ equals gen_.
  std::vector<float> score_at_;
  std::vector<uint64_t> stamp_;
  uint64_t gen_ = 0;
  // The window buffer: per buffered term (essential_[k]) its documents as bits and their
  // frequencies.
  std::unique_ptr<uint64_t[]> bits_;
  std::unique_ptr<uint32_t[]> tfs_;
  std::unique_ptr<uint8_t[]> masks_;  // instead of bits_ for 3 to kByteMaskTerms terms
  std::vector<float> mask_bound_;
  float all_bound_ = 0.0f;
};

}  // namespace

void limit_buffer_scan_for_testing(BufferScan widest) {
  chosen_scans.store(scans_up_to(widest), std::memory_order_release);
}

bool max_score_union_applies(const std::vector<TermScorer>& term_scorers) {
  if (term_scorers.size() > kMaxScoreUnionMaxTerms) return false;
  return std::all_of(term_scorers.begin(), term_scorers.end(), [](const TermScorer& s) {
    const float w = s.bm25_weight().weight();
    return std::isfinite(w) && w > 0.0f;
  });
}

bool max_score_union(std::vector<TermScorer> term_scorers, float threshold,
                     PruningCallback callback, PruningStats* stats) {
  if (term_scorers.empty()) return true;
  uint64_t blocks_before = 0;
  for (const TermScorer& s : term_scorers) blocks_before += s.blocks_decoded();
  MaxScoreUnion walk(term_scorers, threshold, callback);
  walk.run();
  if (stats != nullptr) {
    stats->scored += walk.scored();
    for (const TermScorer& s : term_scorers) stats->blocks_decoded += s.blocks_decoded();
    stats->blocks_decoded -= blocks_before;
  }
  return std::none_of(term_scorers.begin(), term_scorers.end(),
                      [](const TermScorer& s) { return s.corrupted(); });
}

bool prune_term_union(std::vector<TermScorer> term_scorers, float threshold,
                      PruningCallback callback, PruningStats* stats) {
  if (term_scorers.size() > kPrunedUnionMaxTerms) {
    auto all = BufferedUnionScorer<TermScorer, SumCombiner>::build(std::move(term_scorers));
    uint64_t scored = 0;
    for (DocId d = all->doc(); d != TERMINATED; d = all->advance()) {
      const float score = all->score();
      ++scored;
      if (score > threshold) threshold = callback(d, score);
    }
    if (stats != nullptr) stats->scored += scored;
    return !all->damaged();
  }
  // Two sparse terms: block_wand's pivot steps cost less than setting up windows.
  uint64_t postings = 0;
  for (const TermScorer& s : term_scorers) postings += s.size_hint();
  const bool sparse_pair = term_scorers.size() == 2 && postings < kSparsePairPostings;
  if (!sparse_pair && max_score_union_applies(term_scorers)) {
    return max_score_union(std::move(term_scorers), threshold, callback, stats);
  }
  return block_wand(std::move(term_scorers), threshold, callback, stats);
}

}  // namespace brennox::query
