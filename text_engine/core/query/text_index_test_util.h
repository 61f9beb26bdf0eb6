// Small text indexes for the query tests: a schema of a positions text field "body" (field 0),
// a raw "id" field recording documents only (field 1) and a stored-only "note" (field 2), and
// segments written from word lists, with a searcher over them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "text_engine/core/core/searcher.h"
#include "text_engine/core/index/segment_fixture_test_util.h"
#include "text_engine/core/schema/schema.h"
#include "text_engine/core/schema/term.h"

namespace brennox::query::testing {

inline constexpr schema::Field kBody{0};
inline constexpr schema::Field kId{1};
inline constexpr schema::Field kNote{2};

inline schema::Schema text_schema() {
  schema::SchemaBuilder builder;
  schema::TextOptions body;
  body.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::kWithFreqsAndPositions, true,
                                            schema::TokenizerName()};
  builder.add_field(schema::FieldEntry("body", schema::FieldType::str(body)));
  schema::TextOptions id;
  id.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::kBasic, true,
                                          schema::TokenizerName("raw")};
  id.stored = true;
  builder.add_field(schema::FieldEntry("id", schema::FieldType::str(id)));
  schema::TextOptions note;
  note.stored = true;
  builder.add_field(schema::FieldEntry("note", schema::FieldType::str(note)));
  return std::move(builder).build();
}

inline schema::Term text_term(schema::Field field, std::string_view word) {
  return schema::Term::with_bytes_and_field_and_payload(schema::Type::kStr, field, word);
}

// One segment: the body words of each document, its id "d<global number>", and which
// documents are deleted.
struct SegmentWords {
  SegmentWords(std::vector<std::vector<std::string>> d,
               std::optional<std::vector<bool>> a = std::nullopt)
      : docs(std::move(d)), alive(std::move(a)) {}
  std::vector<std::vector<std::string>> docs;
  std::optional<std::vector<bool>> alive;
};

// An index in memory of the given segments, committed, with a searcher over them.
class TextIndex {
 public:
  explicit TextIndex(const std::vector<SegmentWords>& segments)
      : index_(index::testing::ram_index(text_schema())) {
    std::vector<index::SegmentMeta> metas;
    uint32_t next_id = 0;
    for (const SegmentWords& s : segments) {
      std::vector<index::testing::FixtureDoc> docs;
      for (const auto& words : s.docs) {
        index::testing::FixtureDoc d;
        d.fields.emplace_back(kBody, words);
        d.fields.emplace_back(kId, std::vector<std::string>{"d" + std::to_string(next_id++)});
        docs.push_back(std::move(d));
      }
      index::testing::SegmentOptions options;
      options.alive = s.alive;
      metas.push_back(index::testing::write_segment(index_, docs, options));
    }
    index::testing::commit(index_, metas);
    std::vector<index::SegmentReader> readers;
    for (const auto& m : metas) readers.push_back(index::testing::open_reader(index_, m));
    searcher_.emplace(index::testing::searcher_of(index_, std::move(readers)));
  }

  const core::Searcher& searcher() const { return *searcher_; }
  const index::SegmentReader& reader(uint32_t ord) const { return searcher_->segment_reader(ord); }

 private:
  index::Index index_;
  std::optional<core::Searcher> searcher_;
};

}  // namespace brennox::query::testing
