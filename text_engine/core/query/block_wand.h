// Block-max WAND: the documents of a disjunction of terms whose summed BM25 score is strictly
// above a rising threshold, found without scoring every matching document. Fixed per-term
// bounds decide which terms must be aligned on a candidate; the bounds of the candidate's
// postings blocks, read from the skip entries alone, decide whether those blocks are worth
// decoding.
#pragma once

#include <vector>

#include "text_engine/core/query/term_scorer.h"
#include "text_engine/core/query/weight.h"

namespace brennox::query {

// Calls `callback(doc, score)` in increasing document order for documents whose score (the sum
// of their terms' scores) is strictly above the threshold, taking its result as the new
// threshold. Deleted documents are offered too. Consumes the scorers. Returns false when the
// postings of a term turned out damaged (the walk then ended early).
// `stats`, when given, receives the documents scored and the blocks decoded.
bool block_wand(std::vector<TermScorer> term_scorers, float threshold, PruningCallback callback,
                PruningStats* stats = nullptr);

}  // namespace brennox::query
