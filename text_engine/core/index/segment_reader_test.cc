/*
 * Writes small segments into an index, opens them and checks what the reader reports, then damages
 * or omits single files to check which error comes back. The fixture holds an index over a
 * six-field schema whose fields differ in what they record, and most expectations are counts taken
 * from three short documents. Deletes files and norms files are written by hand where a test needs
 * a wrong one. The last tests go below the segment reader, to postings with crafted skip data and
 * to inverted indexes opened from single sections.
 */
#include "text_engine/core/index/segment_reader.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/check.h"
#include "text_engine/core/index/segment_fixture_test_util.h"

namespace brennox::index {
namespace {

using error::ErrorKind;
using schema::Field;
using schema::IndexRecordOption;
using testing::FixtureDoc;
using testing::SegmentOptions;

// The numbers must follow the order of the add_field calls in test_schema, since a field is
// identified by its position there. The documents below use the same numbers directly.
constexpr Field kId(0);      // raw text, basic, norms, stored
constexpr Field kBody(1);    // text with positions and norms
constexpr Field kFreqs(2);   // text with frequencies, no norms
constexpr Field kStored(3);  // stored only
constexpr Field kTag(4);     // facet
constexpr Field kNum(5);     // indexed u64

schema::Schema test_schema() {
  schema::SchemaBuilder b;
  // Without a record option `indexing` stays unset, which makes a text field that is not indexed
  // at all; `norms` then has no effect.
  auto text = [](std::optional<IndexRecordOption> record, bool norms, bool stored) {
    schema::TextOptions o;
    if (record) o.indexing = schema::TextFieldIndexing{*record, norms, schema::TokenizerName()};
    o.stored = stored;
    return schema::FieldType::str(o);
  };
  b.add_field(schema::FieldEntry("id", text(IndexRecordOption::kBasic, true, true)));
  b.add_field(
      schema::FieldEntry("body", text(IndexRecordOption::kWithFreqsAndPositions, true, false)));
  b.add_field(schema::FieldEntry("freqs", text(IndexRecordOption::kWithFreqs, false, false)));
  b.add_field(schema::FieldEntry("stored", text(std::nullopt, false, true)));
  b.add_field(schema::FieldEntry("tag", schema::FieldType::facet(schema::FacetOptions())));
  schema::NumericOptions num;
  num.indexed = true;
  b.add_field(schema::FieldEntry("num", schema::FieldType::u64(num)));
  return std::move(b).build();
}

// Later tests count on these texts. Field 1 has 3 + 1 + 1 = 5 tokens over the two terms hello and
// world, and field 2 has 3 tokens over x and y. No document fills field 5, which leaves an indexed
// field without postings.
std::vector<FixtureDoc> three_docs() {
  return {FixtureDoc::of({{0, "a"}, {1, "hello world hello"}, {3, "kept"}}),
          FixtureDoc::of({{0, "b"}, {1, "world"}, {2, "x x y"}}),
          FixtureDoc::of({{0, "c"}, {1, "hello"}, {4, "/t"}})};
}

std::string error_text(const error::BrennoxError& e) { return e.display(); }

// GoogleTest builds a new fixture object for each test, so every test starts with its own index.
class SegmentReaderTest : public ::testing::Test {
 protected:
  Index index_ = testing::ram_index(test_schema());

  // Writes a deletes file byte by byte: a 4-byte max value, then one 8-byte word per 64 documents,
  // a set bit meaning alive. The path comes from the meta, so the caller must pass the meta that
  // already carries the intended delete opstamp. The assertions need a void function, and a
  // failing one leaves this helper only.
  void write_deletes_body(const SegmentMeta& meta, uint32_t max_value,
                          const std::vector<uint64_t>& words) {
    std::vector<uint8_t> body(4 + 8 * words.size());
    std::memcpy(body.data(), &max_value, 4);
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!words.empty()) std::memcpy(body.data() + 4, words.data(), 8 * words.size());
    auto file = index_.directory().open_write(meta.relative_path(SegmentFileKind::kDelete));
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->write_all(body));
    ASSERT_TRUE((*file)->terminate_ref());
  }
};

TEST_F(SegmentReaderTest, OpensWithoutDeletesAndIgnoresAStrayDeletesFile) {
  SegmentMeta meta = testing::write_segment(index_, three_docs());
  // With no words this file covers 0 of the 3 documents and would be refused if it were read, so a
  // successful open shows that it was left alone.
  write_deletes_body(meta, 3, {});  // "<id>.0.del", not named by the meta
  auto reader = SegmentReader::open(index_.segment(meta));
  ASSERT_TRUE(reader) << error_text(reader.error());
  EXPECT_EQ(reader->segment_id(), meta.id());
  EXPECT_EQ(reader->max_doc(), 3u);
  EXPECT_EQ(reader->num_docs(), 3u);
  EXPECT_EQ(reader->alive_bitset(), nullptr);
  EXPECT_FALSE(reader->delete_opstamp().has_value());
  EXPECT_EQ(reader->schema(), test_schema());
}

TEST_F(SegmentReaderTest, DeletesRecords) {
  SegmentMeta meta = testing::write_segment(index_, three_docs());

  // Zero deleted documents: no file needed, but the opstamp is kept.
  auto zero = SegmentReader::open(index_.segment(meta.with_deletes(0, 7)));
  ASSERT_TRUE(zero) << error_text(zero.error());
  EXPECT_EQ(zero->delete_opstamp(), std::optional<Opstamp>(7));
  // Null although the meta carries a delete record: with a count of 0 there is nothing to filter.
  EXPECT_EQ(zero->alive_bitset(), nullptr);
  EXPECT_EQ(zero->num_docs(), 3u);

  // Deleted documents without their file.
  auto missing = SegmentReader::open(index_.segment(meta.with_deletes(1, 8)));
  // No file was written for opstamp 8. The open must fail instead of treating all three documents
  // as alive.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kOpenReadError);

  // The file, alone and together with a custom set: alive only where both say so.
  SegmentMeta deleted = meta.with_deletes(1, 9);
  write_deletes_body(deleted, 3, {0b101});  // document 1 deleted
  auto from_file = SegmentReader::open(index_.segment(deleted));
  ASSERT_TRUE(from_file) << error_text(from_file.error());
  EXPECT_EQ(from_file->num_docs(), 2u);
  EXPECT_TRUE(from_file->is_deleted(1));
  // The file keeps documents 0 and 2, the custom set 0 and 1, so only document 0 is left.
  auto both = SegmentReader::open_with_custom_alive_set(index_.segment(deleted),
                                                        testing::alive_set({true, true, false}));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->num_docs(), 1u);
  EXPECT_EQ(both->alive_bitset()->alive_docs(), (std::vector<uint32_t>{0}));
  // Here the meta has no deletes, so the custom set alone decides, and the segment still reports
  // no delete opstamp.
  auto custom_only = SegmentReader::open_with_custom_alive_set(
      index_.segment(meta), testing::alive_set({false, true, false}));
  ASSERT_TRUE(custom_only);
  EXPECT_EQ(custom_only->num_docs(), 1u);
  EXPECT_FALSE(custom_only->delete_opstamp().has_value());
}

TEST_F(SegmentReaderTest, RefusesADeletesFileThatDoesNotDescribeTheSegment) {
  // `max_doc` is the number of documents in the segment, while `max_value` and `words` are what
  // the deletes file claims.
  struct Case {
    const char* what;
    uint32_t max_doc;
    uint32_t max_value;
    std::vector<uint64_t> words;
  };
  const uint64_t all = ~uint64_t{0};
  // The cases reach different checks. The first has one word, covering 64 of 130 documents. The
  // next three have a bit set at or past max_doc: the scan finds documents 10, 100 and 64. The
  // last two disagree on the size itself. 0x3f7 has bits 0 to 9 set except bit 3, so it stands for
  // 9 alive documents out of 10, and 0x1f7 for 8 out of 9.
  const std::vector<Case> cases = {
      {"one word: documents 0..63 only", 130, 130, {~uint64_t{1}}},
      {"bits 10..63 of the last word set", 10, 10, {all & ~uint64_t{1 << 3}}},
      {"one padding bit makes 99 alive look like 100", 100, 100, {all & ~uint64_t{1 << 5}, all}},
      {"a padding bit in a word past the last one", 10, 10, {0x3f7, 1}},
      {"max value above max_doc", 10, 11, {0x3f7}},
      {"max value below max_doc", 10, 9, {0x1f7}},
  };
  uint64_t opstamp = 4;
  for (const Case& c : cases) {
    // Default-built documents are enough, as only their number matters. Each case takes a new
    // opstamp along with its new segment.
    SegmentMeta meta = testing::write_segment(index_, std::vector<FixtureDoc>(c.max_doc))
                           .with_deletes(1, opstamp++);
    write_deletes_body(meta, c.max_value, c.words);
    auto reader = SegmentReader::open(index_.segment(meta));
    ASSERT_FALSE(reader) << c.what << ": " << reader->num_docs() << " alive";
    EXPECT_EQ(reader.error().kind(), ErrorKind::kDataCorruption) << c.what;
  }
  // The same segment with a sound body opens; trailing zero words are harmless.
  SegmentMeta meta = testing::write_segment(index_, std::vector<FixtureDoc>(10)).with_deletes(1, 2);
  // 9 of 10 documents are alive, which matches the one deletion in the meta. The second word is
  // past the end but zero, so the padding check finds nothing.
  write_deletes_body(meta, 10, {0x3f7, 0});
  auto sound = SegmentReader::open(index_.segment(meta));
  ASSERT_TRUE(sound) << error_text(sound.error());
  EXPECT_EQ(sound->num_docs(), 9u);

  // A body that is no u32 followed by whole words.
  SegmentMeta ragged = meta.with_deletes(1, 5);
  {
    auto file = index_.directory().open_write(ragged.relative_path(SegmentFileKind::kDelete));
    // Seven bytes: a max value of 130, then three bytes that make no whole word. The segment has
    // 10 documents, so a comparison with the meta would have given kDataCorruption; the kIoError
    // expected below shows that parsing failed first.
    ASSERT_TRUE((*file)->write_all(std::vector<uint8_t>{130, 0, 0, 0, 1, 2, 3}));
    ASSERT_TRUE((*file)->terminate_ref());
  }
  auto bad = SegmentReader::open(index_.segment(ragged));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::kIoError);
}

TEST_F(SegmentReaderTest, RefusesFieldNormSectionsOfAnotherLength) {
  SegmentMeta meta = testing::write_segment(index_, three_docs());
  const auto path = meta.relative_path(SegmentFileKind::kFieldNorms);
  // The segment has three documents, so these sections are one byte short, one byte too long and
  // empty. The empty one is still a section with length 0, which is not the same as having none.
  for (size_t body_len : {size_t{2}, size_t{4}, size_t{0}}) {
    // The segment was written with its own norms file, which has to go before the crafted one
    // takes its path.
    ASSERT_TRUE(index_.directory().delete_file(path));
    auto file = index_.directory().open_write(path);
    ASSERT_TRUE(file);
    fieldnorm::FieldNormsSerializer norms{directory::CompositeWrite(std::move(*file))};
    // This section has the right length, so the error can only be about the body field.
    ASSERT_TRUE(norms.serialize_field(kId, std::vector<uint8_t>{1, 1, 1}));
    ASSERT_TRUE(norms.serialize_field(kBody, std::vector<uint8_t>(body_len, 1)));
    ASSERT_TRUE(norms.close());
    auto reader = SegmentReader::open(index_.segment(meta));
    ASSERT_FALSE(reader) << body_len;
    EXPECT_EQ(reader.error().kind(), ErrorKind::kDataCorruption);
    EXPECT_NE(error_text(reader.error()).find("\"body\" hold " + std::to_string(body_len)),
              std::string::npos)
        << error_text(reader.error());
  }
}

TEST_F(SegmentReaderTest, MissingComponentFiles) {
  // One file is left out at a time, so that the error can be traced to it.
  SegmentOptions no_store;
  no_store.write_store_file = false;
  auto store =
      SegmentReader::open(index_.segment(testing::write_segment(index_, three_docs(), no_store)));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), ErrorKind::kOpenReadError);

  // The positions file is no exception.
  SegmentOptions no_positions;
  no_positions.write_positions_file = false;
  auto positions = SegmentReader::open(
      index_.segment(testing::write_segment(index_, three_docs(), no_positions)));
  ASSERT_FALSE(positions);
  ASSERT_EQ(positions.error().kind(), ErrorKind::kOpenReadError);
  // The kind alone would also fit other failures to open a file, so the reason inside the error is
  // checked too.
  EXPECT_TRUE(positions.error()
                  .get_if<ErrorKind::kOpenReadError>()
                  ->is<error::OpenReadError::FileDoesNotExist>());
}

TEST_F(SegmentReaderTest, FieldNorms) {
  SegmentReader reader = testing::open_reader(index_, testing::write_segment(index_, three_docs()));
  auto body = reader.get_fieldnorms_reader(kBody);
  ASSERT_TRUE(body) << error_text(body.error());
  // "hello world hello" has three tokens; repeated words count each time.
  EXPECT_EQ(body->fieldnorm(0), 3u);
  EXPECT_EQ(body->fieldnorm(1), 1u);
  auto none = reader.get_fieldnorms_reader(kFreqs);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::kSchemaError);
  EXPECT_EQ(*none.error().get_if<ErrorKind::kSchemaError>(),
            "Field norm not found for field \"freqs\". Was the field set to record norm during "
            "indexing?");
  // One level down the missing norms are no error but an empty optional; get_fieldnorms_reader is
  // what turns that into the schema error above.
  EXPECT_FALSE(reader.fieldnorm_readers().get_field(kFreqs)->has_value());
}

TEST_F(SegmentReaderTest, InvertedIndexReadersAndTheirCache) {
  SegmentReader reader = testing::open_reader(index_, testing::write_segment(index_, three_docs()));
  // What one field's reader should report; `cached` tells whether a second call returns the same
  // object.
  struct Row {
    Field field;
    IndexRecordOption option;
    uint64_t tokens;
    uint64_t terms;
    bool cached;
  };
  const Row rows[] = {
      {kId, IndexRecordOption::kBasic, 3, 3, true},
      {kBody, IndexRecordOption::kWithFreqsAndPositions, 5, 2, true},
      {kFreqs, IndexRecordOption::kWithFreqs, 3, 2, true},
      {kStored, IndexRecordOption::kBasic, 0, 0, false},  // not indexed
      {kTag, IndexRecordOption::kBasic, 1, 1, true},      // facets record documents only
      {kNum, IndexRecordOption::kBasic, 0, 0, false},     // indexed, but no document has one
  };
  for (const Row& r : rows) {
    // Asked twice on purpose: comparing the two pointers tells a cached reader from one built anew
    // on each call.
    auto first = reader.inverted_index(r.field);
    auto second = reader.inverted_index(r.field);
    ASSERT_TRUE(first && second) << r.field.field_id();
    EXPECT_EQ((*first)->record_option(), r.option) << r.field.field_id();
    EXPECT_EQ((*first)->total_num_tokens(), r.tokens) << r.field.field_id();
    EXPECT_EQ((*first)->termdict().num_terms(), r.terms) << r.field.field_id();
    EXPECT_EQ(*first == *second, r.cached) << r.field.field_id();
  }
  // The four rows marked as cached; the empty readers of kStored and kNum leave no entry.
  EXPECT_EQ(reader.num_cached_inverted_indexes(), 4u);

  // An empty reader of a field recorded with frequencies keeps its option.
  Index other = testing::ram_index(test_schema());
  // The only document fills field 0, so the frequencies field has no postings and takes the path
  // of the empty reader.
  SegmentReader without_freqs =
      testing::open_reader(other, testing::write_segment(other, {FixtureDoc::of({{0, "a"}})}));
  EXPECT_EQ((*without_freqs.inverted_index(kFreqs))->record_option(),
            IndexRecordOption::kWithFreqs);
  EXPECT_EQ((*without_freqs.inverted_index(kFreqs))->termdict().num_terms(), 0u);
}

TEST_F(SegmentReaderTest, TermLookupAndPostingsOptions) {
  SegmentReader reader = testing::open_reader(index_, testing::write_segment(index_, three_docs()));
  auto body = *reader.inverted_index(kBody);
  const schema::Term hello =
      schema::Term::with_bytes_and_field_and_payload(schema::Type::kStr, kBody, "hello");
  // Documents 0 and 2 contain the word. The two uses inside document 0 count once, as this is a
  // number of documents.
  EXPECT_EQ(body->doc_freq(hello).value(), 2u);
  EXPECT_EQ(body->doc_freq(schema::Term::with_bytes_and_field_and_payload(schema::Type::kStr, kBody,
                                                                          "nope"))
                .value(),
            0u);
  // An unknown term is not an error: the call succeeds and the optional inside is empty.
  EXPECT_FALSE(body->read_postings(schema::Term::with_bytes_and_field_and_payload(
                                       schema::Type::kStr, kBody, "nope"),
                                   IndexRecordOption::kBasic)
                   ->has_value());

  auto full = body->read_postings(hello, IndexRecordOption::kWithFreqsAndPositions);
  ASSERT_TRUE(full && full->has_value());
  // Refers into `full`, which must stay in scope while `p` is used.
  postings::SegmentPostings& p = **full;
  // The postings already stand on their first document, without a call to advance().
  EXPECT_EQ(p.doc(), 0u);
  EXPECT_EQ(p.term_freq(), 2u);
  std::vector<uint32_t> positions;
  // Gives the positions in the current document, so it has to come before advance() moves on to
  // document 2. In "hello world hello" the word stands at 0 and 2.
  p.positions(positions);
  EXPECT_EQ(positions, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(p.advance(), 2u);

  // Positions asked of a field that records frequencies only.
  auto freqs = *reader.inverted_index(kFreqs);
  auto x = freqs->read_postings(
      schema::Term::with_bytes_and_field_and_payload(schema::Type::kStr, kFreqs, "x"),
      IndexRecordOption::kWithFreqsAndPositions);
  ASSERT_TRUE(x && x->has_value());
  EXPECT_EQ((*x)->term_freq(), 2u);
  (*x)->positions(positions);
  // The vector still held {0, 2} from the earlier call, so this also shows that positions() clears
  // it when there are none to give.
  EXPECT_TRUE(positions.empty());

  // A positions field asked for document ids only skips its frequencies.
  auto info = body->get_term_info(hello).value();
  ASSERT_TRUE(info.has_value());
  auto basic = body->read_block_postings_from_terminfo(*info, IndexRecordOption::kBasic);
  ASSERT_TRUE(basic);
  // The frequencies are in the data, so the reader has to step over them; that differs from
  // kNoFreq, used when none can be read.
  EXPECT_EQ(basic->freq_reading_option(), postings::FreqReadingOption::kSkipFreq);
  EXPECT_EQ(std::vector<uint32_t>(basic->docs().begin(), basic->docs().end()),
            (std::vector<uint32_t>{0, 2}));

  // A range beyond the section is an error, not a read outside it.
  termdict::TermInfo beyond = *info;
  // Ends one byte after the section, the smallest range that must be refused.
  beyond.postings_range = {0, body->postings_slice().len() + 1};
  EXPECT_FALSE(body->read_block_postings_from_terminfo(beyond, IndexRecordOption::kBasic));
  termdict::TermInfo positions_beyond = *info;
  // The postings range is left intact here, so the failure can only come from the positions.
  positions_beyond.positions_range = {0, body->positions_slice().len() + 1};
  EXPECT_FALSE(body->read_postings_from_terminfo(positions_beyond,
                                                 IndexRecordOption::kWithFreqsAndPositions));
}

TEST_F(SegmentReaderTest, SkipDataFromOneHundredTwentyEightDocuments) {
  std::vector<FixtureDoc> docs;
  // "a" lands in documents 0 to 126, "b" in 0 to 127 and "c" in all 256. That gives document
  // counts of 127, 128 and two full blocks of 128, on both sides of the limit at which skip data
  // begins.
  for (uint32_t d = 0; d < 256; ++d) {
    std::string text = "c";
    if (d < 127) text += " a";
    if (d < 128) text += " b";
    docs.push_back(FixtureDoc::of({{2, text}}));
  }
  SegmentReader reader = testing::open_reader(index_, testing::write_segment(index_, docs));
  auto freqs = *reader.inverted_index(kFreqs);
  // Looks up a word and opens its block postings with frequencies. EXPECT_TRUE is used because the
  // ASSERT macros need a function that returns void.
  auto block = [&](const char* word) {
    auto info = freqs->get_term_info(
        schema::Term::with_bytes_and_field_and_payload(schema::Type::kStr, kFreqs, word));
    EXPECT_TRUE(info && info->has_value());
    return freqs->read_block_postings_from_terminfo(**info, IndexRecordOption::kWithFreqs).value();
  };
  EXPECT_TRUE(block("a").skip_reader().is_final_block());   // 127: no skip data
  EXPECT_FALSE(block("b").skip_reader().is_final_block());  // 128: a skip entry
  EXPECT_EQ(block("c").freq_reading_option(), postings::FreqReadingOption::kReadFreq);

  // The 256 documents of "c" with skip data one byte short of two full entries: read as
  // document ids only.
  auto info = *freqs->get_term_info(
      schema::Term::with_bytes_and_field_and_payload(schema::Type::kStr, kFreqs, "c"));
  auto bytes = freqs->postings_slice()
                   .read_bytes_slice(info->postings_range.start, info->postings_range.end)
                   .value();
  // A copy of the raw postings of "c", from which the damaged version is built.
  std::vector<uint8_t> term(bytes.data(), bytes.data() + bytes.size());
  ASSERT_EQ(term[0], 0x80 | 16);  // VInt skip length: two entries of 8 bytes
  // The new length byte says 15. In a VInt the high bit marks the last byte, so one byte is enough
  // for this value.
  std::vector<uint8_t> shortened = {0x80 | 15};
  // Copies the first 15 bytes of skip data, at indexes 1 to 15. Index 16, the last byte of the
  // second entry, is dropped, and the rest follows from index 17 unchanged.
  shortened.insert(shortened.end(), term.begin() + 1, term.begin() + 16);
  shortened.insert(shortened.end(), term.begin() + 17, term.end());
  // Keeps the document count of 256 and changes only the range, which must now start at 0 because
  // the shortened bytes form a section of their own.
  termdict::TermInfo crafted = *info;
  crafted.postings_range = {0, shortened.size()};
  // The dictionary can be empty because the term info is handed over directly and no lookup takes
  // place.
  InvertedIndexReader short_skip(termdict::TermDictionary::empty(),
                                 common::FileSlice::from(shortened), common::FileSlice::empty(),
                                 IndexRecordOption::kWithFreqs, 0);
  auto basic = short_skip.read_block_postings_from_terminfo(crafted, IndexRecordOption::kWithFreqs);
  ASSERT_TRUE(basic) << error_text(basic.error());
  // Frequencies were asked for, yet 15 bytes are fewer than the 16 that two entries with
  // frequencies need, so the reader falls back to document ids without an error.
  EXPECT_EQ(basic->freq_reading_option(), postings::FreqReadingOption::kNoFreq);
}

TEST(InvertedIndexReader, SectionErrors) {
  const schema::FieldEntry entry("body", schema::FieldType::str(schema::TextOptions()));
  // An empty dictionary followed by its type as four bytes, lowest byte first, so that each row
  // can choose the type number.
  auto dict_section = [](uint32_t type) {
    std::vector<uint8_t> bytes = termdict::TermDictionary::empty_bytes();
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(type >> (8 * i)));
    return common::FileSlice::from(bytes);
  };
  // Eight zero bytes are enough for a postings section to open; the last row shows that seven are
  // not.
  const common::FileSlice postings = common::FileSlice::from(std::vector<uint8_t>(8, 0));
  const auto empty = common::FileSlice::empty();
  auto open = [&](const std::optional<common::FileSlice>& terms, const common::FileSlice& post,
                  const std::optional<common::FileSlice>& positions) {
    return InvertedIndexReader::open(entry, IndexRecordOption::kBasic, post, terms, positions);
  };
  // The baseline opens, so each row below fails because of the one section it changes.
  EXPECT_TRUE(open(dict_section(1), postings, empty));
  struct Row {
    std::optional<common::FileSlice> terms;
    common::FileSlice postings;
    std::optional<common::FileSlice> positions;
    std::string text;
  };
  const Row rows[] = {
      {std::nullopt, postings, empty,
       "Data corrupted: 'Data corruption: Failed to open field \"body\"'s term dictionary in the "
       "composite file. Has the schema been modified?.'"},
      {dict_section(2), postings, empty,
       "An IO error occurred: 'Unsupported dictionary type, compiled brennox with Fst, but got "
       "SSTable'"},
      {dict_section(7), postings, empty,
       "An IO error occurred: 'Unsupported dictionary type, found 7'"},
      {dict_section(1), common::FileSlice::from(std::vector<uint8_t>(7, 0)), empty,
       "An IO error occurred: 'failed to fill whole buffer'"},
  };
  for (const Row& r : rows) {
    auto opened = open(r.terms, r.postings, r.positions);
    ASSERT_FALSE(opened) << r.text;
    // The whole text is compared, since several rows share the same IO error prefix and differ
    // only in the reason.
    EXPECT_EQ(error_text(opened.error()), r.text);
  }
}

}  // namespace
}  // namespace brennox::index
