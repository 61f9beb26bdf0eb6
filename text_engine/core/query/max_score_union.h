// Windowed block-max MaxScore: the documents of a disjunction of terms whose summed BM25 score
// is strictly above a rising threshold, found window by window. A window ends at a postings
// block boundary, so each term has a bound over it from its skip entries (or its overall bound
// where its block ends earlier, as for a term much denser than the sparsest, whose short blocks
// do not end windows). The terms whose window bounds add up to at most the threshold
// cannot lift a document above it alone ("non-essential"): the documents of the other terms are
// scored into a buffer for the window, and the non-essential terms are only looked up for the
// documents whose partial score plus the bounds still to add exceeds the threshold. A window
// whose bounds all add up to at most the threshold is passed over without decoding a block.
//
// It offers exactly what block_wand offers over the same terms: the same documents, in the same
// increasing order, with bit-identical scores (a document's term scores added in input order
// from -0.0). Where a term union has many dense terms it scores far fewer documents than
// block_wand, which steps through the union one document at a time.
#pragma once

#include <vector>

#include "text_engine/core/query/term_scorer.h"
#include "text_engine/core/query/weight.h"

namespace brennox::query {

// The most terms max_score_union takes (a window buffer keeps one bit per term and document).
inline constexpr size_t kMaxScoreUnionMaxTerms = 32;

// Calls `callback(doc, score)` in increasing document order for documents whose score (the sum
// of their terms' scores) is strictly above the threshold, taking its result as the new
// threshold. Deleted documents are offered too. Consumes the scorers. Returns false when the
// postings of a term turned out damaged (the walk then ended early or went on without it).
// `stats`, when given, receives the documents scored and the blocks decoded.
// REQUIRES: at most kMaxScoreUnionMaxTerms scorers, each with a finite positive weight.
bool max_score_union(std::vector<TermScorer> term_scorers, float threshold,
                     PruningCallback callback, PruningStats* stats = nullptr);

// Whether max_score_union can take these scorers (see its requirements).
bool max_score_union_applies(const std::vector<TermScorer>& term_scorers);

// How window buffers are scanned: 32 documents at a time with AVX2 (kWide), 16 with the
// byte shuffle of SSSE3 (kByteShuffle), 16 with SSE2 alone (kPlain), or one at a time
// (kPortable). The widest the processor has is taken, once; tests narrow it to reach the
// others. Results are the same with each.
enum class BufferScan { kPortable, kPlain, kByteShuffle, kWide };
void limit_buffer_scan_for_testing(BufferScan widest);

// The pruned walk of a term union: block_wand for two terms of few postings (under 4096
// together) and where max_score_union does not apply, max_score_union otherwise; a union of
// more than 128 terms is walked whole (every matching document is scored and offered when
// above the threshold; `stats` then receives the documents scored only). Same contract as
// both.
bool prune_term_union(std::vector<TermScorer> term_scorers, float threshold,
                      PruningCallback callback, PruningStats* stats = nullptr);

}  // namespace brennox::query
