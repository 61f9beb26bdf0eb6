/*
 * Finds the documents where terms stand at given relative positions. The intersection walks the
 * documents that hold all the terms, settle tests them with phrase_match, and phrase_match narrows
 * left_positions_ term by term, leaving the last term to count_last. Positions are shifted
 * beforehand so that an exact phrase shows as equal numbers and a deviation as their distance. The
 * two position lists keep their last state, on which get_intersection builds, so it must follow a
 * match on the current document.
 */
#include "text_engine/core/query/phrase_scorer.h"

#include <algorithm>

#include "src/common/check.h"

namespace brennox::query {

namespace {
// Subtracts the smaller from the larger, since 3 - 5 would wrap in unsigned numbers; the 64-bit
// result leaves room for a carried slop.
uint64_t distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }
}  // namespace

// Walks two ascending lists and calls on_equal(value) for every value both hold, until it
// returns false.
template <typename OnEqual>
void walk_equal(const std::vector<uint32_t>& left, const std::vector<uint32_t>& right,
                OnEqual&& on_equal) {
  // For 1, 3, 5 and 3, 5, 6 the calls are 3 and 5. A value repeated in both lists is paired off
  // copy by copy.
  size_t i = 0, j = 0;
  while (i < left.size() && j < right.size()) {
    if (left[i] < right[j]) {
      ++i;
    } else if (left[i] > right[j]) {
      ++j;
    } else {
      if (!on_equal(left[i])) return;
      ++i;
      ++j;
    }
  }
}

void intersection(std::vector<uint32_t>& left, const std::vector<uint32_t>& right) {
  size_t out = 0;
  // Writing at `out` never overtakes the reading index.
  walk_equal(left, right, [&](uint32_t v) {
    left[out++] = v;
    return true;
  });
  left.resize(out);
}

uint32_t intersection_count(const std::vector<uint32_t>& left, const std::vector<uint32_t>& right) {
  uint32_t count = 0;
  walk_equal(left, right, [&](uint32_t) {
    ++count;
    return true;
  });
  return count;
}

bool intersection_exists(const std::vector<uint32_t>& left, const std::vector<uint32_t>& right) {
  bool found = false;
  walk_equal(left, right, [&](uint32_t) {
    found = true;
    return false;
  });
  return found;
}

uint32_t intersection_count_with_slop(const std::vector<uint32_t>& left,
                                      const std::vector<uint32_t>& right, uint32_t slop) {
  size_t i = 0, j = 0;
  uint32_t count = 0;
  while (i < left.size() && j < right.size()) {
    uint32_t l = left[i], r = right[j];
    // Left positions up to r are used up by this match: with slop 2, left 1, 2, 3 and right 3 give
    // a count of 1.
    if (distance(l, r) <= slop) {
      while (i + 1 < left.size() && left[i + 1] <= r) ++i;
      ++i;
      ++j;
      ++count;
    } else if (l < r) {
      ++i;
    } else {
      ++j;
    }
  }
  return count;
}

bool intersection_exists_with_slop(const std::vector<uint32_t>& left,
                                   const std::vector<uint32_t>& right, uint32_t slop) {
  size_t i = 0, j = 0;
  while (i < left.size() && j < right.size()) {
    uint32_t l = left[i], r = right[j];
    if (distance(l, r) <= slop) return true;
    if (l < r) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

// left_slops[k] is the slop already spent on the way to left[k]. With slop 3, left 10 and right 12
// emit 10 and 12 with slop 2 each; a next term at 13 is too far from 10 (3 + 2 = 5) but reaches 12
// (1 + 2 = 3). With emit the result replaces left and left_slops; without it both stay and just
// the count matters. The buffers must be empty on entry.
uint32_t intersection_count_with_carrying_slop(std::vector<uint32_t>& left,
                                               std::vector<uint32_t>& left_slops,
                                               const std::vector<uint32_t>& right, uint32_t slop,
                                               bool emit, std::vector<uint32_t>& buffer_positions,
                                               std::vector<uint32_t>& buffer_slops) {
  if (right.empty() || left.empty()) {
    if (emit) {
      left.clear();
      left_slops.clear();
    }
    return 0;
  }
  // The first term has no slops yet, so a missing entry counts as 0.
  auto carried = [&](size_t k) -> uint64_t { return k < left_slops.size() ? left_slops[k] : 0; };
  // Carried slops never exceed the slop, so they fit in 32 bits.
  auto record = [&](uint32_t v, uint64_t d) {
    // A position recorded twice in a row is kept once, with the smaller slop.
    if (!buffer_positions.empty() && buffer_positions.back() == v) {
      buffer_slops.back() = std::min(buffer_slops.back(), static_cast<uint32_t>(d));
    } else {
      buffer_positions.push_back(v);
      buffer_slops.push_back(static_cast<uint32_t>(d));
    }
  };
  size_t i = 0, j = 0;
  uint32_t count = 0;
  while (i < left.size() && j < right.size()) {
    uint64_t c = carried(i);
    uint32_t l = left[i], r = right[j];
    uint64_t d = distance(l, r) + c;
    if (d <= slop) {
      const bool left_lags = l < r;
      const std::vector<uint32_t>& side = left_lags ? left : right;
      size_t k = left_lags ? i : j;
      uint32_t small = std::min(l, r), large = std::max(l, r);
      if (emit) record(small, d);
      // The lagging side may have more positions up to large, and a nearer one costs less: for
      // left 10, 11 and right 12, 11 is recorded with 1, and so is 12.
      for (++k; k < side.size() && side[k] <= large; ++k) {
        d = distance(side[k], large) + c;
        if (emit) record(side[k], d);
      }
      if (emit) record(large, d);
      ++count;
      ++i;
      ++j;
    } else if (l < r) {
      ++i;
    } else {
      ++j;
    }
  }
  if (!emit) return count;
  // One list is used up, but the rest of the other can still be in reach of its last position:
  // right 10 and left 10, 11 with slop 1 also keep 11. These are not counted.
  if (i < left.size()) {
    for (size_t k = i; k < left.size(); ++k) {
      uint64_t d = distance(left[k], right.back()) + carried(k);
      if (d <= slop) record(left[k], d);
    }
  } else if (j < right.size()) {
    uint64_t c = left_slops.empty() ? 0 : left_slops.back();
    for (size_t k = j; k < right.size(); ++k) {
      uint64_t d = distance(left.back(), right[k]) + c;
      if (d <= slop) record(right[k], d);
    }
  }
  // Swapping hands over the result and keeps the allocated storage of the lists for the next call.
  std::swap(left, buffer_positions);
  std::swap(left_slops, buffer_slops);
  buffer_positions.clear();
  buffer_slops.clear();
  return count;
}

// ---- PhraseScorer

PhraseScorer::PhraseScorer(Intersection<PostingsWithOffset> common_docs, size_t num_terms,
                           std::optional<Bm25Weight> bm25,
                           fieldnorm::FieldNormReader fieldnorm_reader, uint32_t slop)
    : common_docs_(std::move(common_docs)),
      num_terms_(num_terms),
      fieldnorm_reader_(std::move(fieldnorm_reader)),
      bm25_(std::move(bm25)),
      slop_(slop) {
  left_positions_.reserve(100);
  right_positions_.reserve(100);
  left_slops_.reserve(100);
  buffer_positions_.reserve(100);
  buffer_slops_.reserve(100);
}

PhraseScorer PhraseScorer::new_with_offset(std::vector<Pair> pairs, std::optional<Bm25Weight> bm25,
                                           fieldnorm::FieldNormReader fieldnorm_reader,
                                           uint32_t slop, uint64_t extra_offset) {
  KOVA_CHECK(pairs.size() >= 2, "assertion failed: num_docsets >= 2");
  uint64_t max_offset = 0;
  for (const Pair& p : pairs) max_offset = std::max(max_offset, p.first);
  // With no extra offset, offsets 0, 1, 2 give t = 2 and shifts 2, 1, 0, so words at 7, 8, 9 all
  // become 9.
  const uint64_t t = max_offset + extra_offset;
  std::vector<PostingsWithOffset> docsets;
  docsets.reserve(pairs.size());
  for (Pair& p : pairs) {
    docsets.emplace_back(std::move(p.second), static_cast<uint32_t>(t - p.first));
  }
  // Read first, as build takes the vector by move.
  const size_t num_terms = docsets.size();
  PhraseScorer scorer(Intersection<PostingsWithOffset>::build(std::move(docsets)), num_terms,
                      std::move(bm25), std::move(fieldnorm_reader), slop);
  scorer.settle(scorer.common_docs_.doc());
  return scorer;
}

PostingsWithOffset& PhraseScorer::docset_at(size_t k) {
  if (k == 0) return common_docs_.first();
  if (k == 1) return common_docs_.second();
  return common_docs_.others()[k - 2];
}

uint32_t PhraseScorer::count_last(bool exists_only) {
  if (slop_ == 0) {
    return exists_only ? intersection_exists(left_positions_, right_positions_)
                       : intersection_count(left_positions_, right_positions_);
  }
  if (num_terms_ == 2) {
    return exists_only ? intersection_exists_with_slop(left_positions_, right_positions_, slop_)
                       : intersection_count_with_slop(left_positions_, right_positions_, slop_);
  }
  return intersection_count_with_carrying_slop(left_positions_, left_slops_, right_positions_,
                                               slop_, false, buffer_positions_, buffer_slops_);
}

bool PhraseScorer::phrase_match() {
  docset_at(0).positions(left_positions_);
  if (slop_ > 0) left_slops_.clear();
  // Stops one short of the last term, which is left to count_last; with two terms the body does
  // not run.
  for (size_t k = 1; k + 1 < num_terms_; ++k) {
    docset_at(k).positions(right_positions_);
    if (slop_ == 0) {
      intersection(left_positions_, right_positions_);
    } else {
      intersection_count_with_carrying_slop(left_positions_, left_slops_, right_positions_, slop_,
                                            true, buffer_positions_, buffer_slops_);
    }
    if (left_positions_.empty()) {
      // Clears the count of an earlier document.
      if (bm25_) phrase_count_ = 0;
      return false;
    }
  }
  docset_at(num_terms_ - 1).positions(right_positions_);
  if (bm25_) {
    phrase_count_ = count_last(false);
    return phrase_count_ > 0;
  }
  return count_last(true) > 0;
}

DocId PhraseScorer::settle(DocId doc) {
  for (;;) {
    if (doc == TERMINATED) return TERMINATED;
    // A document at or beyond the segment's size comes only from damaged postings: end here
    // rather than read norms out of bounds.
    if (doc >= fieldnorm_reader_.num_docs()) {
      // ended_ makes later seeks stop at once, and out_of_range_ lets corrupted() tell this end
      // from a regular one.
      out_of_range_ = true;
      ended_ = true;
      return TERMINATED;
    }
    if (phrase_match()) return doc;
    doc = common_docs_.advance();
  }
}

DocId PhraseScorer::advance() { return settle(common_docs_.advance()); }

DocId PhraseScorer::seek(DocId target) {
  if (ended_) return TERMINATED;
  return settle(common_docs_.seek(target));
}

float PhraseScorer::score() {
  uint8_t id = fieldnorm_reader_.fieldnorm_id(doc());
  if (!bm25_) return 1.0f;
  return bm25_->score(id, phrase_count_);
}

const std::vector<uint32_t>& PhraseScorer::get_intersection() {
  // With slop 0 count_last compares the two lists without narrowing left_positions_, so the last
  // step is done here. A repeated call changes nothing.
  intersection(left_positions_, right_positions_);
  return left_positions_;
}

bool PhraseScorer::corrupted() {
  if (out_of_range_) return true;
  for (size_t k = 0; k < num_terms_; ++k) {
    if (docset_at(k).corrupted()) return true;
  }
  return false;
}

}  // namespace brennox::query
