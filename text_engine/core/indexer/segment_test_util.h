// Indexes in memory for the segment writer tests and reading a written segment's postings
// back.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/index/segment_reader.h"
#include "text_engine/core/postings/inverted_index_test_util.h"

namespace brennox::indexer::testing {

inline index::Index ram_index(schema::Schema schema, index::IndexSettings settings = {}) {
  index::IndexBuilder builder;
  builder.set_schema(std::move(schema)).set_settings(settings);
  return builder.create_in_ram().value();
}

// Whether the segment's file of `kind` carries a valid footer.
inline bool has_footer(const index::Segment& segment, index::SegmentFileKind kind) {
  return segment.open_read(kind).has_value();
}

// The postings of one field of a written segment.
inline postings::testing::FieldPostings segment_field_postings(const index::Segment& segment,
                                                               uint32_t field,
                                                               schema::IndexRecordOption option) {
  using K = index::SegmentFileKind;
  return postings::testing::read_field_postings(
      segment.open_read(K::kTerms).value(), segment.open_read(K::kPostings).value(),
      segment.open_read(K::kPositions).value(), field, option);
}

// The postings of one field read through a SegmentReader; `requested` may choose a smaller
// option per term (the typed terms of a JSON field have no frequencies).
inline postings::testing::FieldPostings reader_field_postings(
    const index::SegmentReader& reader, uint32_t field,
    const std::function<schema::IndexRecordOption(std::string_view)>& requested = nullptr) {
  using postings::testing::DocPostings;
  postings::testing::FieldPostings out;
  auto inverted = reader.inverted_index(schema::Field(field));
  EXPECT_TRUE(inverted.has_value());
  if (!inverted) return out;
  const index::InvertedIndexReader& ii = **inverted;
  auto stream = ii.termdict().stream().value();
  while (stream.advance().value()) {
    const std::string term(stream.key().begin(), stream.key().end());
    postings::testing::TermPostings& tp = out[term];
    tp.doc_freq = stream.value().doc_freq;
    const schema::IndexRecordOption option = requested ? requested(term) : ii.record_option();
    auto sp = ii.read_postings_from_terminfo(stream.value(), option);
    EXPECT_TRUE(sp.has_value());
    for (uint32_t d = sp->doc(); d != docset::TERMINATED; d = sp->advance()) {
      DocPostings dp{d, option == schema::IndexRecordOption::kBasic ? 0 : sp->term_freq(), {}};
      if (option == schema::IndexRecordOption::kWithFreqsAndPositions) sp->positions(dp.positions);
      tp.docs.push_back(std::move(dp));
    }
    EXPECT_FALSE(sp->corrupted());
  }
  return out;
}

}  // namespace brennox::indexer::testing
