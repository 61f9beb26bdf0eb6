// A term dictionary with document-only postings written in memory, for the tests of the
// expanding queries (automata, ranges): a dictionary to stream and the postings of its terms.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "text_engine/core/postings/postings_test_util.h"
#include "text_engine/core/termdict/termdict.h"

namespace brennox::query::testing {

// The postings and the dictionary are built from one walk order over the same map, so a TermInfo
// streamed from dict() fits open() of this same corpus only. Its offsets mean nothing for the
// postings of another one.
class TermCorpus {
 public:
  // Term -> the documents holding it.
  explicit TermCorpus(std::map<std::string, std::set<uint32_t>> terms) : terms_(std::move(terms)) {
    std::vector<postings::testing::TermSpec> specs;
    for (const auto& [t, docs] : terms_) {
      postings::testing::TermSpec s;
      s.term = t;
      s.docs.assign(docs.begin(), docs.end());
      // Only documents are written, which is why open() asks for kBasic and no frequencies.
      s.record_tf = false;
      specs.push_back(std::move(s));
    }
    field_ = postings::testing::write_field(0, specs);
    common::VecSink sink;
    auto builder = termdict::TermDictionaryBuilder::create(sink).value();
    // Infos are matched to keys by position: the map iterates in ascending key order both here and
    // when the specs were filled, so info i belongs to key i.
    size_t i = 0;
    for (const auto& entry : terms_) {
      EXPECT_TRUE(builder.insert_key(entry.first).has_value());
      builder.insert_value(field_.infos[i++]);
    }
    EXPECT_TRUE(builder.finish().has_value());
    auto section = common::FileSlice::from(sink.take());
    dict_ =
        termdict::TermDictionary::open(termdict::strip_dictionary_type(section).value()).value();
  }

  const termdict::TermDictionary& dict() const { return dict_; }
  const std::map<std::string, std::set<uint32_t>>& terms() const { return terms_; }

  Result<postings::BlockSegmentPostings> open(const termdict::TermInfo& info) const {
    return postings::read_block_postings_from_terminfo(info, field_.postings_body, field_.option,
                                                       schema::IndexRecordOption::kBasic);
  }

 private:
  std::map<std::string, std::set<uint32_t>> terms_;
  postings::testing::WrittenField field_;
  // Starts empty because the real dictionary can only be opened in the constructor body, once the
  // field and its keys are written.
  termdict::TermDictionary dict_ = termdict::TermDictionary::empty();
};

}  // namespace brennox::query::testing
