// A field with positions written in memory from token lists, for the tests of the position
// scorers: each term's postings are opened as real SegmentPostings.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "text_engine/core/postings/postings_test_util.h"
#include "text_engine/core/termdict/termdict.h"

namespace brennox::query::testing {

// Documents are numbered by their place in the input and positions by token index. The constructor
// inverts the token lists into one posting list per term, writes them as a field, and builds a
// term dictionary over the same term infos, so postings() by text and open() by a dictionary entry
// reach the same data.
class PositionCorpus {
 public:
  explicit PositionCorpus(const std::vector<std::vector<std::string>>& docs)
      : num_docs_(static_cast<uint32_t>(docs.size())) {
    std::map<std::string, postings::testing::TermSpec> postings_by_term;
    for (uint32_t d = 0; d < docs.size(); ++d) {
      for (uint32_t p = 0; p < docs[d].size(); ++p) {
        auto& s = postings_by_term[docs[d][p]];
        s.term = docs[d][p];
        // Documents come in ascending order, so comparing with the last entry is enough to tell
        // whether d is already listed. docs and positions grow together: in "a b x a b" the term a
        // gets one document with positions 0 and 3.
        if (s.docs.empty() || s.docs.back() != d) {
          s.docs.push_back(d);
          s.positions.emplace_back();
        }
        s.positions.back().push_back(p);
      }
    }
    std::vector<postings::testing::TermSpec> sorted;
    for (auto& [term, postings_of_term] : postings_by_term) {
      // The size before the push is the term's slot in sorted, later used as its slot in
      // field_.infos. Map order makes both follow ascending terms.
      index_[term] = sorted.size();
      sorted.push_back(postings_of_term);
    }
    field_ = postings::testing::write_field(2, sorted);
    common::VecSink sink;
    auto builder = termdict::TermDictionaryBuilder::create(sink).value();
    for (const auto& [term, i] : index_) {
      // ASSERT macros cannot be used in a constructor, so a failure is recorded and construction
      // goes on.
      EXPECT_TRUE(builder.insert_key(term).has_value());
      builder.insert_value(field_.infos[i]);
    }
    EXPECT_TRUE(builder.finish().has_value());
    auto section = common::FileSlice::from(sink.take());
    dict_ =
        termdict::TermDictionary::open(termdict::strip_dictionary_type(section).value()).value();
  }

  const termdict::TermDictionary& dict() const { return dict_; }
  Result<postings::SegmentPostings> open(const termdict::TermInfo& info) const {
    return postings::read_postings_from_terminfo(info, field_.postings_body, field_.positions,
                                                 field_.option,
                                                 schema::IndexRecordOption::kWithFreqsAndPositions);
  }

  uint32_t num_docs() const { return num_docs_; }
  // The term's postings with positions, or none when no document holds it.
  std::optional<postings::SegmentPostings> postings(const std::string& term) const {
    auto it = index_.find(term);
    if (it == index_.end()) return std::nullopt;
    return field_.open(it->second, schema::IndexRecordOption::kWithFreqsAndPositions).value();
  }

 private:
  uint32_t num_docs_;
  std::map<std::string, size_t> index_;
  postings::testing::WrittenField field_;
  // Starts out empty because the real dictionary can be opened only after the constructor body has
  // serialized it.
  termdict::TermDictionary dict_ = termdict::TermDictionary::empty();
};

// Splits on spaces.
inline std::vector<std::string> tokens(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    // Leading, trailing and repeated spaces give j equal to i and so add no empty token.
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace brennox::query::testing
