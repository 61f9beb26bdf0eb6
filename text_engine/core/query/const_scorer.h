// Constant-score results: BitSetDocSet (the members of a bit set, increasing), ConstScorer
// (any doc set scored with one fixed number) and the walk that gathers the documents of the
// terms a dictionary stream yields into a bit set (the expanding queries: automata, ranges).
//
// Thread safety: doc sets and scorers belong to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "src/common/function_ref.h"
#include "text_engine/common/bitset.h"
#include "text_engine/core/postings/segment_postings.h"
#include "text_engine/core/query/query_error.h"
#include "text_engine/core/query/scorer.h"
#include "text_engine/core/termdict/termdict.h"

namespace brennox::query {

class BitSetDocSet final : public docset::DocSet {
 public:
  // Stands on the first member.
  explicit BitSetDocSet(common::BitSet bits);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return doc_; }
  // The number of members, whatever the cursor.
  uint32_t size_hint() const override { return static_cast<uint32_t>(bits_.len()); }

 private:
  // The lowest bit of the cursor word, else of the next non-empty word, else TERMINATED.
  DocId next_from_cursor();

  common::BitSet bits_;
  uint32_t cursor_bucket_ = 0;
  common::TinySet cursor_tinyset_;
  DocId doc_ = TERMINATED;
};

// Every document of the wrapped doc set scores `score`. The counts are those of the DocSet
// defaults run on this scorer.
template <typename D>
class ConstScorer final : public ScorerBase<ConstScorer<D>> {
 public:
  ConstScorer(D docs, float score) : docs_(std::move(docs)), score_(score) {}

  DocId advance() override { return docs_.advance(); }
  DocId seek(DocId target) override { return docs_.seek(target); }
  size_t fill_buffer(docset::DocBuffer buffer) override { return docs_.fill_buffer(buffer); }
  DocId doc() const override { return docs_.doc(); }
  uint32_t size_hint() const override { return docs_.size_hint(); }
  float score() override { return score_; }

 private:
  D docs_;
  float score_;
};

extern template class ConstScorer<BitSetDocSet>;

// Opens a term's postings, document ids only.
using OpenBlockPostings =
    kovadb::FunctionRef<Result<postings::BlockSegmentPostings>(const termdict::TermInfo&)>;

// Sets in `docs` every document of every term `stream` yields, in order, stopping after
// `term_limit` terms when one is given. A failing stream is an I/O error; postings that hold a
// document at or beyond the set's capacity, or that end on damage, are DataCorruption.
Result<void> insert_term_docs(termdict::TermStreamer& stream, OpenBlockPostings open,
                              std::optional<uint64_t> term_limit, common::BitSet& docs);

// The smallest key above every key that starts with `prefix`: trailing 0xFF bytes dropped and
// the last remaining byte raised by one; none when no byte remains.
std::optional<std::string> prefix_end(std::string_view prefix);

}  // namespace brennox::query
