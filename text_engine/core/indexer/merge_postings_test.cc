// The postings merge: terms losing their deleted documents, positions, the token-count
// estimate, fields without frequencies and inputs that disagree on frequencies.
#include "text_engine/core/indexer/merge_postings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/index/segment_reader.h"
#include "text_engine/core/indexer/merge_test_util.h"
#include "text_engine/core/indexer/segment_test_util.h"

namespace brennox::indexer {
namespace {

using postings::testing::DocPostings;
using schema::IndexRecordOption;
using schema::document::CompactDoc;
using testing::CraftedDoc;
using testing::CraftedTerm;

// The field gets id 0, the one the tests pass to Field(0) and add_text. `record` sets what the
// postings keep beyond document ids, and `fieldnorms` decides how the token count is estimated for
// an input with deletes.
schema::Schema one_text_field(IndexRecordOption record, bool fieldnorms) {
  schema::SchemaBuilder b;
  schema::TextOptions o;
  o.indexing = schema::TextFieldIndexing{record, fieldnorms, schema::TokenizerName("default")};
  o.stored = true;
  b.add_field(schema::FieldEntry("body", schema::FieldType::str(o)));
  return std::move(b).build();
}

// Makes one document per string, in order, so a body's place in the list is its document id in the
// written segment. A failed add is reported by EXPECT because ASSERT cannot be used in a function
// that returns a value.
std::vector<CompactDoc> texts(std::initializer_list<const char*> bodies) {
  std::vector<CompactDoc> docs;
  for (const char* body : bodies) {
    CompactDoc d;
    EXPECT_TRUE(d.add_text(0, body));
    docs.push_back(std::move(d));
  }
  return docs;
}

// The order of `inputs` fixes the new ids: live documents of the first input come first, then
// those of the next. ADD_FAILURE does not return, so a failed merge has its message recorded
// before value() is reached.
index::SegmentReader merged_reader(const index::Index& idx,
                                   const std::vector<index::SegmentMeta>& inputs) {
  auto merged = testing::merge_segments(idx, inputs);
  if (!merged) ADD_FAILURE() << merged.error().display();
  return index::SegmentReader::open(idx.segment(merged.value())).value();
}

TEST(MergePostingsTest, DeletedDocumentsLeaveTheirTerms) {
  index::Index idx =
      testing::ram_index(one_text_field(IndexRecordOption::kWithFreqsAndPositions, true));
  index::SegmentMeta s0 =
      testing::write_docs(idx, texts({"shared alpha", "alpha", "shared shared"}));
  index::SegmentMeta s1 = testing::write_docs(idx, texts({"beta"}));
  // Input 2 keeps a live document, but every document holding "shared" or "gone" is deleted.
  index::SegmentMeta s2 = testing::delete_docs(
      idx, testing::write_docs(idx, texts({"shared gone", "gamma", "gone"})), {0, 2}, 9);
  // Input 0 keeps ids 0 to 2, input 1 becomes 3, and "gamma", the one live document of input 2,
  // becomes 4.
  index::SegmentReader reader = merged_reader(idx, {s0, s1, s2});
  auto postings = testing::reader_field_postings(reader, 0);
  // Both documents holding the term are deleted, so it must be missing from the merged dictionary,
  // not kept with a document frequency of 0.
  EXPECT_FALSE(postings.contains("gone"));
  ASSERT_TRUE(postings.contains("shared"));
  const auto& shared = postings["shared"];
  // Input 2 has the term in its dictionary too, but its one posting is deleted and must not be
  // counted.
  EXPECT_EQ(shared.doc_freq, 2u);
  EXPECT_EQ(shared.docs, (std::vector<DocPostings>{{0, 1, {0}}, {2, 2, {0, 1}}}));
  EXPECT_EQ(postings["gamma"].docs, (std::vector<DocPostings>{{4, 1, {0}}}));
  EXPECT_EQ(postings["beta"].docs, (std::vector<DocPostings>{{3, 1, {0}}}));
}

TEST(MergePostingsTest, PositionsTravelAsDeltas) {
  index::Index idx =
      testing::ram_index(one_text_field(IndexRecordOption::kWithFreqsAndPositions, true));
  // Two tokens at position 7 (as a synonym filter gives): the deltas 3, 4, 0, 5.
  index::SegmentMeta crafted = testing::write_crafted_segment(
      idx, 3, schema::Field(0), 10, {{"word", true, {{0, 1, {2}}, {2, 4, {3, 7, 7, 12}}}}});
  index::SegmentMeta other = testing::write_docs(idx, texts({"x word"}));
  // The crafted input comes second, so its documents 0 and 2 become 1 and 3, while the positions
  // inside them stay unchanged.
  index::SegmentReader reader = merged_reader(idx, {other, crafted});
  auto postings = testing::reader_field_postings(reader, 0);
  EXPECT_EQ(postings["word"].docs,
            (std::vector<DocPostings>{{0, 1, {1}}, {1, 1, {2}}, {3, 4, {3, 7, 7, 12}}}));
}

TEST(MergePostingsTest, TokenCountEstimate) {
  // Without norms: 1000 recorded tokens, 3 of 4 documents alive give 750.
  index::Index idx = testing::ram_index(one_text_field(IndexRecordOption::kWithFreqs, false));
  // The recorded count of 1000 is far from the four occurrences in the postings, so 750 can only
  // come from scaling the recorded count.
  index::SegmentMeta crafted = testing::write_crafted_segment(
      idx, 4, schema::Field(0), 1000,
      {{"w", true, {{0, 1, {}}, {1, 1, {}}, {2, 1, {}}, {3, 1, {}}}}});
  crafted = testing::delete_docs(idx, crafted, {1}, 9);
  index::SegmentReader reader = merged_reader(idx, {crafted});
  EXPECT_EQ((*reader.inverted_index(schema::Field(0)))->total_num_tokens(), 750u);

  // With norms: the norms of the live documents; without deletes: the recorded count.
  index::Index normed = testing::ram_index(one_text_field(IndexRecordOption::kWithFreqs, true));
  // The live norms give 3 + 2 = 5. Scaling the recorded 10 tokens by 2/3 would give about 6.7, so
  // the sum below tells the two methods apart.
  index::SegmentMeta a = testing::delete_docs(
      normed, testing::write_docs(normed, texts({"a b c", "d e", "f g h i j"})), {2}, 9);
  index::SegmentMeta b = testing::write_docs(normed, texts({"k l m n"}));
  index::SegmentReader merged = merged_reader(normed, {a, b});
  EXPECT_EQ((*merged.inverted_index(schema::Field(0)))->total_num_tokens(), 3u + 2u + 4u);
}

TEST(MergePostingsTest, BasicFieldWritesNoFrequencies) {
  index::Index idx = testing::ram_index(one_text_field(IndexRecordOption::kBasic, true));
  index::SegmentMeta a = testing::write_docs(idx, texts({"same same same", "other"}));
  index::SegmentMeta b = testing::write_docs(idx, texts({"same"}));
  index::SegmentReader reader = merged_reader(idx, {a, b});
  auto inverted = reader.inverted_index(schema::Field(0)).value();
  auto info = inverted->termdict().get("same");
  // The outer value is missing when the lookup fails, the inner one when the term is absent; both
  // are needed before the double dereference.
  ASSERT_TRUE(info.has_value() && info->has_value());
  // Counts documents, not occurrences: "same" stands three times in document 0 and once in
  // document 2.
  EXPECT_EQ((*info)->doc_freq, 2u);
  // Asked for frequencies, the postings still have none to give.
  auto block = inverted->read_block_postings_from_terminfo(**info, IndexRecordOption::kWithFreqs);
  ASSERT_TRUE(block.has_value());
  EXPECT_TRUE(block->freqs().empty());
  EXPECT_EQ(std::vector<uint32_t>(block->docs().begin(), block->docs().end()),
            (std::vector<uint32_t>{0, 2}));
}

TEST(MergePostingsTest, InconsistentTermFrequenciesFail) {
  index::Index idx = testing::ram_index(one_text_field(IndexRecordOption::kWithFreqs, true));
  // The flag after the term says whether its posting list carries frequencies; the two inputs
  // differ in it under the same schema.
  index::SegmentMeta with =
      testing::write_crafted_segment(idx, 2, schema::Field(0), 2, {{"t", true, {{0, 2, {}}}}});
  index::SegmentMeta without =
      testing::write_crafted_segment(idx, 2, schema::Field(0), 2, {{"t", false, {{1, 0, {}}}}});
  // Both orders are tried because the check must not depend on which input supplies the first
  // posting list.
  for (const auto& inputs : {std::vector{with, without}, std::vector{without, with}}) {
    auto merged = testing::merge_segments(idx, inputs);
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error().kind(), error::ErrorKind::kDataCorruption);
    EXPECT_NE(merged.error().display().find("Term freqs are inconsistent across segments"),
              std::string::npos);
  }
  // Agreeing inputs without frequencies merge.
  index::SegmentMeta also_without =
      testing::write_crafted_segment(idx, 1, schema::Field(0), 1, {{"t", false, {{0, 0, {}}}}});
  // Missing frequencies are no error in themselves, even in a field indexed with them; only
  // disagreement between the inputs is.
  EXPECT_TRUE(testing::merge_segments(idx, {without, also_without}).has_value());
}

}  // namespace
}  // namespace brennox::indexer
