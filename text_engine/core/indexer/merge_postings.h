// The postings phase of a merge: the term dictionaries, postings and positions of every
// indexed field are merged term by term, each input's live documents renumbered through the
// merge's document mapping.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "text_engine/core/error/error.h"
#include "text_engine/core/fieldnorm/fieldnorm.h"
#include "text_engine/core/index/inverted_index_reader.h"
#include "text_engine/core/index/segment_reader.h"
#include "text_engine/core/indexer/merger.h"
#include "text_engine/core/postings/serializer.h"
#include "text_engine/core/schema/schema.h"

namespace brennox::indexer {

// Messages of the postings merge.
inline constexpr std::string_view kTermFreqsInconsistent =
    "Term freqs are inconsistent across segments";

// The field's token count that input `reader` contributes to the merged segment: the recorded
// count without deletes; with deletes, the sum of the norms of the live documents when the
// input keeps norms for the field, else the recorded count scaled by the live share.
error::Result<uint64_t> estimate_total_num_tokens(const index::SegmentReader& reader,
                                                  const index::InvertedIndexReader& inverted,
                                                  schema::Field field);

// Writes the inverted index of every indexed field, in ascending field id, into `serializer`.
// `new_fieldnorms` are the merged segment's norms, read back from its new file. A failing
// term stream or postings read is an I/O error; posting lists of one term that disagree on
// carrying term frequencies are DataCorruption. Once `*cancelled` (when given) is true it
// stops at the next term with SystemError kMergeCancelled.
error::Result<void> write_merged_postings(const std::vector<index::SegmentReader>& readers,
                                          const schema::Schema& schema,
                                          const SegmentDocIdMapping& mapping,
                                          const fieldnorm::FieldNormReaders& new_fieldnorms,
                                          postings::InvertedIndexSerializer& serializer,
                                          const std::atomic<bool>* cancelled = nullptr);

}  // namespace brennox::indexer
