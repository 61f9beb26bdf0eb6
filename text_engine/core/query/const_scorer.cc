/*
 * Walks a bit set in increasing order and fills one from the postings of a stream of terms. The
 * walk keeps a copy of the current 64 bit word and pops its lowest bit for each document, so the
 * set itself stays whole and its size can be read at any time. Filling stops at the first error,
 * and ids inserted before it remain in the caller's set.
 */
#include "text_engine/core/query/const_scorer.h"

#include <fmt/format.h>

namespace brennox::query {

namespace {
BrennoxError damaged_postings(std::string text) {
  return BrennoxError::data_corruption(error::DataCorruption::comment_only(std::move(text)));
}
}  // namespace

// ---- BitSetDocSet

BitSetDocSet::BitSetDocSet(common::BitSet bits) : bits_(std::move(bits)) {
  if (bits_.num_buckets() > 0) cursor_tinyset_ = bits_.words()[0];
  doc_ = next_from_cursor();
}

DocId BitSetDocSet::next_from_cursor() {
  if (auto b = cursor_tinyset_.pop_lowest()) return cursor_bucket_ * 64 + *b;
  const auto& words = bits_.words();
  for (uint32_t i = cursor_bucket_ + 1; i < words.size(); ++i) {
    if (!words[i].is_empty()) {
      cursor_bucket_ = i;
      cursor_tinyset_ = words[i];
      return i * 64 + *cursor_tinyset_.pop_lowest();
    }
  }
  cursor_bucket_ = static_cast<uint32_t>(words.size());
  cursor_tinyset_ = common::TinySet::empty();
  return TERMINATED;
}

DocId BitSetDocSet::advance() {
  doc_ = next_from_cursor();
  return doc_;
}

DocId BitSetDocSet::seek(DocId target) {
  // This comes before the word lookup, because a target at or past the capacity may have no word
  // to index.
  if (target >= bits_.max_value()) {
    doc_ = TERMINATED;
    return doc_;
  }
  const uint32_t bucket = target / 64;
  // With members 3, 5, 70, 130 and 200, seeking 71 from 5 loads word 1 and masks off bit 6 (70);
  // the word is then empty, so advance() moves to word 2 and returns 2 * 64 + 2 = 130.
  if (bucket > cursor_bucket_) {
    cursor_bucket_ = bucket;
    // Keep the bits at target % 64 and above.
    cursor_tinyset_.bits = bits_.words()[bucket].bits & ~((uint64_t{1} << (target % 64)) - 1);
    return advance();
  }
  while (doc_ < target) advance();
  return doc_;
}

template class ConstScorer<BitSetDocSet>;

// ---- The term walk

Result<void> insert_term_docs(termdict::TermStreamer& stream, OpenBlockPostings open,
                              std::optional<uint64_t> term_limit, common::BitSet& docs) {
  const uint32_t capacity = docs.max_value();
  uint64_t expanded = 0;
  for (;;) {
    KOVA_ASSIGN_OR_RETURN(bool more, stream.advance());
    if (!more) return {};
    if (term_limit && expanded >= *term_limit) return {};
    KOVA_ASSIGN_OR_RETURN(postings::BlockSegmentPostings block, open(stream.value()));
    ++expanded;
    for (;;) {
      auto ids = block.docs();
      if (ids.empty()) break;
      // Ids increase within a block: checking the last one bounds them all.
      if (ids.back() >= capacity) {
        return kovadb::unexpected(damaged_postings(fmt::format(
            "postings hold document {} in a segment of {} documents", ids.back(), capacity)));
      }
      for (DocId d : ids) docs.insert(d);
      block.advance();
    }
    // An empty block ends the loop above whether the postings ran out or broke off, so only this
    // check tells the two apart.
    if (block.corrupted()) {
      return kovadb::unexpected(damaged_postings("postings ended on damaged bytes"));
    }
  }
}

std::optional<std::string> prefix_end(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty() && static_cast<uint8_t>(end.back()) == 0xFF) end.pop_back();
  if (end.empty()) return std::nullopt;
  // The last byte is below 0xFF here, so adding one cannot wrap: "a\xFF" was cut to "a" and
  // becomes "b".
  end.back() = static_cast<char>(static_cast<uint8_t>(end.back()) + 1);
  return end;
}

}  // namespace brennox::query
