// Reading every term of a field back from written ".term", ".idx" and ".pos" bodies, for tests
// that compare what was indexed with what was expected.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/common/file_slice.h"
#include "text_engine/core/directory/composite_file.h"
#include "text_engine/core/postings/segment_postings.h"
#include "text_engine/core/termdict/termdict.h"

namespace brennox::postings::testing {

struct DocPostings {
  uint32_t doc = 0;
  uint32_t tf = 0;
  std::vector<uint32_t> positions;
  bool operator==(const DocPostings&) const = default;
};

struct TermPostings {
  uint32_t doc_freq = 0;  // as stored in the term's TermInfo
  std::vector<DocPostings> docs;
  bool operator==(const TermPostings&) const = default;
};

// term bytes (from the type code on, or the JSON path on) -> postings
using FieldPostings = std::map<std::string, TermPostings>;

// Reads field `field` from the bodies of the three composite files (footers already removed).
// A field without sections gives an empty map. `requested` may choose a smaller option per
// term (the typed terms of a JSON field are read as Basic).
inline FieldPostings read_field_postings(
    const common::FileSlice& terms_file, const common::FileSlice& postings_file,
    const common::FileSlice& positions_file, uint32_t field, IndexRecordOption field_option,
    const std::function<IndexRecordOption(std::string_view)>& requested = nullptr) {
  FieldPostings out;
  auto open = [&](const common::FileSlice& file) {
    return directory::CompositeFile::open(file).value().open_read_with_idx(field, 0);
  };
  auto terms = open(terms_file);
  if (!terms) return out;
  auto postings = open(postings_file);
  auto positions = open(positions_file);
  EXPECT_TRUE(postings && positions);
  const common::FileSlice body = postings->slice_from(8);
  auto dict = termdict::TermDictionary::open(termdict::strip_dictionary_type(*terms).value());
  EXPECT_TRUE(dict.has_value());
  auto stream = dict->stream().value();
  while (stream.advance().value()) {
    const auto key = stream.key();
    const std::string term(key.begin(), key.end());
    TermPostings& tp = out[term];
    tp.doc_freq = stream.value().doc_freq;
    const IndexRecordOption option = requested ? requested(term) : field_option;
    auto sp = read_postings_from_terminfo(stream.value(), body, *positions, field_option, option);
    EXPECT_TRUE(sp.has_value());
    for (uint32_t d = sp->doc(); d != docset::TERMINATED; d = sp->advance()) {
      DocPostings dp{d, option == IndexRecordOption::kBasic ? 0 : sp->term_freq(), {}};
      if (option == IndexRecordOption::kWithFreqsAndPositions) sp->positions(dp.positions);
      tp.docs.push_back(std::move(dp));
    }
    EXPECT_FALSE(sp->corrupted());
  }
  return out;
}

}  // namespace brennox::postings::testing
