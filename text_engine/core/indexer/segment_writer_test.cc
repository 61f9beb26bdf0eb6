/*
 * Tests how a segment gets written, from the memory budget to the footers of its files. The writer
 * tests create a writer for a new segment, feed it documents built by add(), consume it with
 * finish_segment() and read postings, norms and stored documents back through the same segment
 * handle. The serializer tests leave the writer out and open and close the files directly, to pin
 * the order in which that happens and what is left behind after an error.
 */
#include "text_engine/core/indexer/segment_writer.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/indexer/segment_serializer.h"
#include "text_engine/core/indexer/segment_test_util.h"
#include "text_engine/core/schema/term.h"
#include "text_engine/core/store/reader.h"
#include "text_engine/core/tokenizer/tokenizer.h"
#include "text_engine/testing/fault_directory.h"

namespace brennox::indexer {
namespace {

using error::ErrorKind;
using index::SegmentFileKind;
using postings::testing::DocPostings;
using schema::IndexRecordOption;
using schema::document::CompactDoc;
using schema::document::OwnedValue;
using testing::has_footer;
using testing::ram_index;

// Large enough for the biggest term table: a third of it is 5,000,000 bytes, and 524,288 cells of
// 8 bytes take 4,194,304.
constexpr uint64_t kBudget = 15'000'000;

// The `true` in the indexing options switches field norms on, which is why the memory test counts
// id, a raw field at the basic level, among the fields with norms.
schema::FieldEntry text_field(std::string name, IndexRecordOption record, std::string tokenizer,
                              bool stored) {
  schema::TextOptions o;
  o.indexing = schema::TextFieldIndexing{record, true, schema::TokenizerName(std::move(tokenizer))};
  o.stored = stored;
  return schema::FieldEntry(std::move(name), schema::FieldType::str(o));
}

// 0 id (raw, stored), 1 text (positions, norms), 2 price (u64, indexed, norms), 3 when (date,
// indexed), 4 body (positions, norms).
schema::Schema value_rules_schema() {
  // Field ids come from the order of these calls, counting from 0. The tests pass ids as literals,
  // so inserting a field anywhere but at the end would shift them.
  schema::SchemaBuilder b;
  b.add_field(text_field("id", IndexRecordOption::kBasic, "raw", true));
  b.add_field(text_field("text", IndexRecordOption::kWithFreqsAndPositions, "default", false));
  b.add_field(schema::FieldEntry("price", schema::FieldType::u64(schema::NumericOptions{
                                              .indexed = true, .fieldnorms = true})));
  b.add_field(
      schema::FieldEntry("when", schema::FieldType::date(schema::DateOptions{.indexed = true})));
  b.add_field(text_field("body", IndexRecordOption::kWithFreqsAndPositions, "default", false));
  return std::move(b).build();
}

// Values are pushed in the given order, and a field may come back after other fields. A refused
// push is reported but does not stop the caller.
AddOperation add(uint64_t opstamp, std::vector<std::pair<uint32_t, OwnedValue>> values) {
  AddOperation op{opstamp, CompactDoc()};
  for (auto& [f, v] : values) EXPECT_TRUE(op.document.push_field_value(f, v));
  return op;
}

TEST(SegmentWriterBudgetTest, TableSizeFromBudget) {
  // The result is the largest power of two, up to 524,288, whose cells at 8 bytes stay strictly
  // under a third of the budget, rounded down. 49,154 / 3 gives 16,384, exactly 2,048 x 8, so only
  // 1,024 cells are allowed; one byte more gives 16,385 and 2,048 cells. The last case pins the
  // cap.
  const std::pair<uint64_t, size_t> cases[] = {
      {24'579, 1'024},       {49'154, 1'024},       {49'155, 2'048},
      {98'307, 4'096},       {6'291'458, 131'072},  {6'291'459, 262'144},
      {12'582'914, 262'144}, {12'582'915, 524'288}, {uint64_t{1} << 40, 524'288}};
  for (const auto& [budget, cells] : cases) {
    EXPECT_EQ(compute_initial_table_size(budget).value(), cells) << budget;
  }
  // 24,578 / 3 rounds down to 8,192, which 1,024 cells would fill exactly. The comparison is
  // strict and no smaller table is offered, so the budget is refused.
  auto refused = compute_initial_table_size(24'578);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kInvalidArgument);
  EXPECT_EQ(*refused.error().get_if<ErrorKind::kInvalidArgument>(),
            "per thread memory budget (=24578) is too small. Raise the memory budget or lower "
            "the number of threads.");
}

TEST(SegmentWriterBudgetTest, RefusedBudgetCreatesNoFile) {
  index::Index idx = ram_index(value_rules_schema());
  index::Segment segment = idx.new_segment();
  ASSERT_FALSE(SegmentWriter::for_segment(24'578, segment).has_value());
  // The store is the first file the serializer opens, so its absence shows that the budget is
  // checked before anything is created.
  EXPECT_FALSE(idx.directory().exists(segment.relative_path(SegmentFileKind::kStore)).value());
  auto w = SegmentWriter::for_segment(24'579, segment).value();
  EXPECT_EQ(w.indexing_context().term_index.capacity(), 1'024u);
}

TEST(SegmentWriterTest, MemoryEstimateOfAFreshWriterIsTheSumOfItsParts) {
  index::Index idx = ram_index(value_rules_schema());
  SegmentWriter w = SegmentWriter::for_segment(kBudget, idx.new_segment()).value();
  const uint64_t cells = 524'288;  // 8 x cells < 15,000,000 / 3
  EXPECT_EQ(w.indexing_context().term_index.capacity(), cells);
  const uint64_t norm_fields = 4;  // id, text, price, body
  // The fixed parts come to 4,194,304 + 2,097,152 + 4,000 = 6,295,456 bytes. The fast-field and
  // store parts are asked from the writer itself, so the test does not depend on their sizes.
  const uint64_t expected = cells * 8 + 2 * 1'048'576 + norm_fields * 1000 +
                            w.fast_fields_writer().mem_usage() +
                            w.segment_serializer().store_writer().memory_usage();
  EXPECT_EQ(w.memory_usage(), expected);
}

TEST(SegmentWriterTest, UnregisteredTokenizerIsASchemaError) {
  schema::SchemaBuilder b;
  // Schema and index are built without looking the tokenizer name up; it is the creation of the
  // writer that fails, before any document is added.
  b.add_field(text_field("title", IndexRecordOption::kBasic, "no_such", false));
  index::Index idx = ram_index(std::move(b).build());
  auto w = SegmentWriter::for_segment(kBudget, idx.new_segment());
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), ErrorKind::kSchemaError);
  EXPECT_EQ(*w.error().get_if<ErrorKind::kSchemaError>(),
            "Error getting tokenizer for field: title");
}

TEST(SegmentWriterTest, WrongKindOfValueForATypedField) {
  index::Index idx = ram_index(value_rules_schema());
  SegmentWriter w = SegmentWriter::for_segment(kBudget, idx.new_segment()).value();
  // A signed 5 is refused although it would fit a u64: the kind of the value has to match the
  // field, and nothing is converted.
  auto r = w.add_document(add(1, {{2, OwnedValue(int64_t{5})}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::kSchemaError);
  EXPECT_EQ(*r.error().get_if<ErrorKind::kSchemaError>(), "Expected a U64 for field \"price\"");
  EXPECT_EQ(w.max_doc(), 0u);
  // The opstamp stays recorded: a writer that failed is not used again.
  EXPECT_EQ(w.opstamps().size(), 1u);
  auto d = w.add_document(add(2, {{3, OwnedValue("yesterday")}}));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(*d.error().get_if<ErrorKind::kSchemaError>(), "Expected a Date for field \"when\"");
}

// Values that the writer keeps or skips, read back from the finished segment.
TEST(SegmentWriterTest, ValueRulesReadBackFromTheSegment) {
  index::Index idx = ram_index(value_rules_schema());
  index::Segment segment = idx.new_segment();
  SegmentWriter w = SegmentWriter::for_segment(kBudget, segment).value();
  // 0: empty document.
  ASSERT_TRUE(w.add_document(add(10, {})));
  EXPECT_EQ(w.fast_fields_writer().num_docs(), 1u);
  // 1: a number in a text field is skipped; the field's norm is 0. Body values given apart
  //    (body, text, body) form one group with continuing positions.
  ASSERT_TRUE(w.add_document(add(11, {{4, OwnedValue("a b")},
                                      {1, OwnedValue(uint64_t{7})},
                                      {4, OwnedValue("c")},
                                      {2, OwnedValue(uint64_t{42})},
                                      {2, OwnedValue(uint64_t{43})}})));
  // 2: a date 1.5 s before the epoch is indexed as 1 s before it.
  ASSERT_TRUE(w.add_document(
      add(12, {{0, OwnedValue("doc-2")},
               {3, OwnedValue(common::DateTime::from_timestamp_nanos(-1'500'000'000))}})));
  EXPECT_EQ(w.max_doc(), 3u);
  EXPECT_EQ(w.opstamps(), (std::vector<uint64_t>{10, 11, 12}));
  // A slot grows only when a document records a norm. Document 1 brings the 0 of document 0 with
  // it and adds its own; document 2 has no value for text, body or price and adds nothing. Two
  // entries therefore stand for three documents until the segment is finished and the slots are
  // padded.
  EXPECT_EQ(*w.fieldnorms_writer().slot(schema::Field(1)), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(*w.fieldnorms_writer().slot(schema::Field(4)), (std::vector<uint8_t>{0, 3}));
  EXPECT_EQ(*w.fieldnorms_writer().slot(schema::Field(2)), (std::vector<uint8_t>{0, 2}));

  auto opstamps = std::move(w).finish_segment();
  ASSERT_TRUE(opstamps.has_value()) << opstamps.error().display();
  EXPECT_EQ(*opstamps, (std::vector<uint64_t>{10, 11, 12}));

  EXPECT_TRUE(testing::segment_field_postings(segment, 1, IndexRecordOption::kWithFreqsAndPositions)
                  .empty());
  auto body =
      testing::segment_field_postings(segment, 4, IndexRecordOption::kWithFreqsAndPositions);
  // Read {1, 1, {0}} as document 1, frequency 1, position 0. "a b" takes positions 0 and 1, and
  // one position is left free between values, so "c" lands on 3 and is not adjacent to "b".
  EXPECT_EQ(body["a"].docs, (std::vector<DocPostings>{{1, 1, {0}}}));
  EXPECT_EQ(body["b"].docs, (std::vector<DocPostings>{{1, 1, {1}}}));
  EXPECT_EQ(body["c"].docs, (std::vector<DocPostings>{{1, 1, {3}}}));
  auto when = testing::segment_field_postings(segment, 3, IndexRecordOption::kBasic);
  // The fraction is cut towards zero: -1.5 s becomes -1 s, where rounding down would give -2 s.
  const schema::Term minus_one = schema::Term::from_field_date(
      schema::Field(3), common::DateTime::from_timestamp_nanos(-1'000'000'000));
  EXPECT_EQ(when.size(), 1u);
  EXPECT_EQ(when[std::string(minus_one.serialized_value_bytes())].docs,
            (std::vector<DocPostings>{{2, 0, {}}}));

  // Norms padded to max_doc; the field norms read back per document.
  auto norms =
      fieldnorm::FieldNormReaders::open(segment.open_read(SegmentFileKind::kFieldNorms).value())
          .value();
  auto text_norms = norms.get_field(schema::Field(1)).value();
  ASSERT_TRUE(text_norms.has_value());
  EXPECT_EQ(text_norms->num_docs(), 3u);
  EXPECT_EQ(text_norms->fieldnorm_id(1), 0u);
  EXPECT_EQ(norms.get_field(schema::Field(4)).value()->fieldnorm_id(1), 3u);
  EXPECT_EQ(norms.get_field(schema::Field(4)).value()->fieldnorm_id(2), 0u);

  // The empty document is stored with a stored-value count of 0.
  auto store =
      store::StoreReader::open(segment.open_read(SegmentFileKind::kStore).value(), 10).value();
  auto empty = store.doc_bytes(0).value();
  EXPECT_EQ(std::vector<uint8_t>(empty.as_slice().begin(), empty.as_slice().end()),
            (std::vector<uint8_t>{0x80}));
  // The date was indexed but not stored, so id is the single value that comes back.
  auto doc2 = store.get(2).value();
  ASSERT_EQ(doc2.size(), 1u);
  EXPECT_EQ(doc2.field_value(0).second.as_str(), "doc-2");
  for (SegmentFileKind k :
       {SegmentFileKind::kStore, SegmentFileKind::kFastFields, SegmentFileKind::kFieldNorms,
        SegmentFileKind::kTerms, SegmentFileKind::kPostings, SegmentFileKind::kPositions}) {
    EXPECT_TRUE(has_footer(segment, k)) << static_cast<int>(k);
  }
}

TEST(SegmentWriterTest, FacetPositionsStartAgainForEachValue) {
  schema::SchemaBuilder b;
  b.add_field(schema::FieldEntry("cat", schema::FieldType::facet(schema::FacetOptions{})));
  index::Index idx = ram_index(std::move(b).build());
  index::Segment segment = idx.new_segment();
  auto created = SegmentWriter::for_segment(kBudget, segment);
  ASSERT_TRUE(created) << created.error().display();
  SegmentWriter w = std::move(created).value();
  // A facet is indexed under its ancestors as well as itself. Both values reach the root and "a",
  // which still appear only once among the keys.
  ASSERT_TRUE(w.add_document(add(1, {{0, OwnedValue(schema::Facet::from_text("/a/b").value())},
                                     {0, OwnedValue(schema::Facet::from_text("/a/c").value())}})));
  ASSERT_TRUE(std::move(w).finish_segment());
  auto cat = testing::segment_field_postings(segment, 0, IndexRecordOption::kBasic);
  std::vector<std::string> keys;
  for (const auto& [k, v] : cat) keys.push_back(k);
  // Facet levels are separated by a zero byte. The explicit length 3 is needed because a string
  // built from the literal alone would end at that byte.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"", "a", std::string("a\0b", 3), std::string("a\0c", 3)}));
}

// --- the serializer ---

constexpr SegmentFileKind kSix[] = {SegmentFileKind::kStore,      SegmentFileKind::kFastFields,
                                    SegmentFileKind::kFieldNorms, SegmentFileKind::kTerms,
                                    SegmentFileKind::kPostings,   SegmentFileKind::kPositions};

// ASCII texts under the "default" analyzer are split by the postings writer itself. The same
// chain with the lower caser and the long-token filter swapped splits ASCII texts alike but
// goes through the token streams; both segments must come out byte for byte the same.
TEST(SegmentWriterTest, AsciiTextsGiveTheSameFilesAsTheTokenStreams) {
  // The schema may name "swapped" before it is registered, because the name is looked up when a
  // writer is created. Both indexes know both analyzers; only the name in the fields differs.
  auto index_with = [](const std::string& tokenizer) {
    schema::SchemaBuilder b;
    b.add_field(text_field("id", IndexRecordOption::kBasic, "raw", true));
    b.add_field(text_field("text", IndexRecordOption::kWithFreqsAndPositions, tokenizer, false));
    b.add_field(text_field("tf", IndexRecordOption::kWithFreqs, tokenizer, false));
    index::Index idx = ram_index(std::move(b).build());
    tokenizer::TokenizerManager shared = idx.tokenizers();  // a handle on the index's registry
    // Tokens are lower-cased before the length check here. Lower-casing ASCII keeps the byte
    // length, so the limit of 40 drops the same tokens in either order.
    shared.register_analyzer(
        "swapped", tokenizer::TextAnalyzer(std::make_unique<tokenizer::RemoveLongFilterWrapper>(
                       std::make_unique<tokenizer::LowerCaserFilter>(
                           std::make_unique<tokenizer::SimpleTokenizer>()),
                       40)));
    return idx;
  };
  index::Index fast = index_with("default");
  index::Index streamed = index_with("swapped");
  // Guards the premise of the test: "default" reports a limit and "swapped" reports none, so the
  // two indexes take different ways. If both took the same one, the comparison below would prove
  // nothing.
  ASSERT_TRUE(fast.tokenizers().get("default")->simple_lowercase_length_limit() == 40u);
  ASSERT_FALSE(fast.tokenizers().get("swapped")->simple_lowercase_length_limit().has_value());

  const std::string t39(39, 'q'), t40(40, 'r'), t70(70, 'S');
  std::vector<std::vector<std::string>> docs = {
      {"Hello, WORLD! abc123 ZZ9 hello"},
      {"@A[Z`a{z 0/9: AZaz09 MiXeD"},                // the bytes beside the letter and digit ranges
      {t39 + " " + t40 + " x " + t40 + "y " + t39},  // 40 bytes or more: dropped, position kept
      {"a b", "c", "", "!!!", "d"},                  // several values of one field
      {"ends with a long token " + t70},
      {"Über hello café"},  // not ASCII: the token streams in both
      {"", "   "},
      {"z"},
  };
  // The C++ standard fixes this engine's sequence for a given seed, and % stands in for the
  // library distributions, whose results may differ between implementations. The texts are
  // therefore the same on each platform.
  std::mt19937_64 rng(7);
  const std::string alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ,.-'";
  for (int d = 0; d < 400; ++d) {
    std::string text;
    const size_t len = rng() % 300;
    for (size_t c = 0; c < len; ++c) text.push_back(alphabet[rng() % alphabet.size()]);
    // About one text in eight ends in a run of 30 to 49 letters, which falls on either side of the
    // limit of 40.
    if (rng() % 8 == 0) text += std::string(30 + rng() % 20, 'k');
    docs.push_back({text});
  }
  std::vector<index::Segment> segments;
  for (index::Index* idx : {&fast, &streamed}) {
    index::Segment segment = idx->new_segment();
    segments.push_back(segment);
    SegmentWriter w = SegmentWriter::for_segment(kBudget, segment).value();
    for (size_t d = 0; d < docs.size(); ++d) {
      std::vector<std::pair<uint32_t, OwnedValue>> values = {
          {0, OwnedValue("doc" + std::to_string(d))}};
      for (const std::string& v : docs[d]) {
        values.emplace_back(1, OwnedValue(v));
        values.emplace_back(2, OwnedValue(v));
      }
      ASSERT_TRUE(w.add_document(add(d, std::move(values))));
    }
    ASSERT_TRUE(std::move(w).finish_segment());
  }
  const index::Segment& a = segments[0];
  const index::Segment& b = segments[1];
  for (SegmentFileKind k : kSix) {
    auto bytes_a = a.open_read(k).value().read_bytes().value();
    auto bytes_b = b.open_read(k).value().read_bytes().value();
    EXPECT_TRUE(std::ranges::equal(bytes_a.as_slice(), bytes_b.as_slice())) << static_cast<int>(k);
  }
  auto text = testing::segment_field_postings(a, 1, IndexRecordOption::kWithFreqsAndPositions);
  // The postings of the hand-written documents (the random ones come after them).
  auto fixed = [&](const std::string& term) {
    std::vector<DocPostings> out;
    for (const DocPostings& d : text[term].docs) {
      // Documents 0 to 7 are the hand-written ones. Random texts can also contain short words such
      // as "x" or "d", so their postings are left out.
      if (d.doc < 8) out.push_back(d);
    }
    return out;
  };
  EXPECT_EQ(fixed("hello"), (std::vector<DocPostings>{{0, 2, {0, 4}}, {5, 1, {1}}}));
  EXPECT_EQ(fixed("zz9"), (std::vector<DocPostings>{{0, 1, {3}}}));
  // The text before it yields six tokens of one character, A, Z, a, z, 0 and 9, at positions 0 to
  // 5. Taking a neighbouring byte for a letter or digit would change the 6.
  EXPECT_EQ(fixed("azaz09"), (std::vector<DocPostings>{{1, 1, {6}}}));
  // The 40-byte token at position 1 is dropped but still counted, so "x" stays at 2. The 41-byte
  // token uses up 3, which puts the second 39-byte one at 4.
  EXPECT_EQ(fixed("x"), (std::vector<DocPostings>{{2, 1, {2}}}));
  EXPECT_EQ(fixed(t39), (std::vector<DocPostings>{{2, 2, {0, 4}}}));
  // A value without tokens still moves the position on by one. After "a b" at 0 and 1 and "c" at
  // 3, the next value would start at 5; the empty one moves that to 6 and "!!!" to 7, where "d"
  // lands.
  EXPECT_EQ(fixed("d"), (std::vector<DocPostings>{{3, 1, {7}}}));
  EXPECT_TRUE(fixed(std::string(70, 's')).empty());
  EXPECT_TRUE(fixed(t40).empty());
}

TEST(SegmentSerializerTest, ClosedEmptyLeavesSixValidFooters) {
  index::Index idx = ram_index(value_rules_schema());
  index::Segment segment = idx.new_segment();
  // Creating the serializer opens all six files at once, but footers come only with close(). A
  // missing footer thus marks a file that was not finished.
  auto serializer = SegmentSerializer::for_segment(segment).value();
  for (SegmentFileKind k : kSix) {
    EXPECT_TRUE(idx.directory().exists(segment.relative_path(k)).value());
    EXPECT_FALSE(has_footer(segment, k));
  }
  ASSERT_TRUE(std::move(serializer).close());
  for (SegmentFileKind k : kSix) EXPECT_TRUE(has_footer(segment, k)) << static_cast<int>(k);
}

TEST(SegmentSerializerTest, TakenFieldNormSerializerIsNotClosedAgain) {
  index::Index idx = ram_index(value_rules_schema());
  index::Segment segment = idx.new_segment();
  auto serializer = SegmentSerializer::for_segment(segment).value();
  ASSERT_TRUE(serializer.take_fieldnorms_serializer().has_value());  // dropped unclosed
  EXPECT_FALSE(serializer.take_fieldnorms_serializer().has_value());
  // Closing accepts that the norm serializer is gone: whoever takes it also takes over closing it.
  // It was dropped here, so its file stays without a footer while terms and store get theirs.
  ASSERT_TRUE(std::move(serializer).close());
  EXPECT_FALSE(has_footer(segment, SegmentFileKind::kFieldNorms));
  EXPECT_TRUE(has_footer(segment, SegmentFileKind::kTerms));
  EXPECT_TRUE(has_footer(segment, SegmentFileKind::kStore));
}

TEST(SegmentSerializerTest, ExistingFileIsRefusedAndNotOverwritten) {
  index::Index idx = ram_index(value_rules_schema());
  index::Segment segment = idx.new_segment();
  {
    // Puts a finished file where the serializer will open its second one, after the store, so that
    // creation fails half-way.
    auto fast = segment.open_write(SegmentFileKind::kFastFields).value();
    ASSERT_TRUE(fast->write_all(common::as_bytes("precious")));
    ASSERT_TRUE(common::terminate(std::move(fast)));
  }
  auto serializer = SegmentSerializer::for_segment(segment);
  ASSERT_FALSE(serializer.has_value());
  EXPECT_EQ(serializer.error().kind(), ErrorKind::kOpenWriteError);
  auto kept = segment.open_read(SegmentFileKind::kFastFields).value().read_bytes().value();
  EXPECT_EQ(common::as_string_view(kept.as_slice()), "precious");
  // The store, opened before, is left without a footer; the later files were never created.
  EXPECT_FALSE(has_footer(segment, SegmentFileKind::kStore));
  EXPECT_FALSE(idx.directory().exists(segment.relative_path(SegmentFileKind::kTerms)).value());
}

TEST(SegmentSerializerTest, FailureClosingTermsLeavesTheLaterFilesUnterminated) {
  auto directory = std::make_unique<::brennox::testing::FaultDirectory>();
  // Set while the test still owns the directory; the move into the index below leaves this pointer
  // null.
  directory->faults().fail_writes({".term"});
  index::IndexBuilder builder;
  builder.set_schema(value_rules_schema());
  index::Index idx = builder.create(std::move(directory)).value();
  index::Segment segment = idx.new_segment();
  auto serializer = SegmentSerializer::for_segment(segment).value();
  auto closed = std::move(serializer).close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), ErrorKind::kIoError);
  EXPECT_NE(closed.error().display().find("injected write failure"), std::string::npos);
  // Norms and fast fields are closed before the terms, and the first error ends the closing. The
  // store is opened first but closed after the terms, so it gets no footer either.
  EXPECT_TRUE(has_footer(segment, SegmentFileKind::kFieldNorms));
  EXPECT_TRUE(has_footer(segment, SegmentFileKind::kFastFields));
  for (SegmentFileKind k : {SegmentFileKind::kTerms, SegmentFileKind::kPostings,
                            SegmentFileKind::kPositions, SegmentFileKind::kStore}) {
    EXPECT_FALSE(has_footer(segment, k)) << static_cast<int>(k);
  }
}

}  // namespace
}  // namespace brennox::indexer
