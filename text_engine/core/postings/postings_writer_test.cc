/*
 * Checks in-memory postings from recorded occurrences to decoded results, with the expected bytes
 * written out by hand. The tests subscribe occurrences or index token streams into an
 * IndexingContext, then inspect the raw list of a term, or send the terms through the serializer
 * into in-memory files and read them back. A context holds two stores: the term table, whose arena
 * keeps the recorder values, and a separate arena for the list bytes. Documents are recorded in
 * ascending order because the lists store differences between ids.
 */
#include "text_engine/core/postings/postings_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/check.h"
#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/core/postings/inverted_index_test_util.h"
#include "text_engine/core/postings/serializer.h"
#include "text_engine/tokenizer_api/token.h"

namespace brennox::postings {
namespace {

using tokenizer_api::Token;
using tokenizer_api::TokenListStream;

// Field and type are set before the text is appended, so the key has the same layout as one that
// index_text builds from a prefix and a token. Lookups by a term made here depend on that.
IndexingTerm text_term(uint32_t field, std::string_view text) {
  IndexingTerm t;
  t.set_field_and_type(schema::Field(field), schema::Type::kStr);
  t.append_bytes(text);
  return t;
}

// Returns the recorder by value, so the result is a snapshot that later subscribe calls do not
// change.
template <typename R>
R recorder_of(const IndexingContext& ctx, const IndexingTerm& term) {
  auto addr = ctx.term_index.get(term.serialized_term());
  // EXPECT rather than ASSERT, because the ASSERT macros need a function returning void.
  EXPECT_TRUE(addr.has_value());
  return ctx.term_index.arena().read<R>(*addr);
}

// The recorder comes from the table's arena, but the addresses in its stack refer to ctx.arena, so
// the two must not be swapped. The last byte of a VInt has 0x80 set, which makes values below 128
// one byte: 3 reads as 0x83 and 0 as 0x80.
template <typename R>
std::vector<uint8_t> list_of(const IndexingContext& ctx, const IndexingTerm& term) {
  std::vector<uint8_t> out;
  recorder_of<R>(ctx, term).stack.read_to_end(ctx.arena, out);
  return out;
}

// The occurrences of the fixture: positions 1 and 4 in document 3, position 0 in document 7.
template <typename R>
IndexingContext record_fixture(SpecializedPostingsWriter<R>& writer, const IndexingTerm& term) {
  IndexingContext ctx(1024);
  // The second call stays in document 3 and adds an occurrence; the third brings a new id, so
  // document 3 is closed before the delta 7 - 3 = 4 is appended.
  writer.subscribe(3, 1, term, ctx);
  writer.subscribe(3, 4, term, ctx);
  writer.subscribe(7, 0, term, ctx);
  return ctx;
}

// The same three occurrences go through each recorder kind, with a new writer and context each
// time, so the byte lists differ just by what the recorder keeps.
TEST(RecorderTest, ListBytesOfTheFixture) {
  const IndexingTerm term = text_term(0, "t");
  {
    SpecializedPostingsWriter<TfAndPositionRecorder> w;
    IndexingContext ctx = record_fixture(w, term);
    // Delta 3, positions 1 and 4 stored as 2 and 5, the end marker 0x80, then delta 4 and position
    // 0 stored as 1. Storing position + 1 keeps 0 free for the marker. Document 7 is still open,
    // hence no marker after it.
    EXPECT_EQ(list_of<TfAndPositionRecorder>(ctx, term),
              (std::vector<uint8_t>{0x83, 0x82, 0x85, 0x80, 0x84, 0x81}));
    // Two documents but three occurrences: the recorder counts the former, the writer the latter.
    EXPECT_EQ(recorder_of<TfAndPositionRecorder>(ctx, term).doc_freq, 2u);
    EXPECT_EQ(w.total_num_tokens(), 3u);
  }
  {
    SpecializedPostingsWriter<TermFrequencyRecorder> w;
    IndexingContext ctx = record_fixture(w, term);
    // Delta 3, frequency 2, delta 4. The frequency of document 7 is not in the list yet.
    EXPECT_EQ(list_of<TermFrequencyRecorder>(ctx, term), (std::vector<uint8_t>{0x83, 0x82, 0x84}));
    const auto r = recorder_of<TermFrequencyRecorder>(ctx, term);
    // The one occurrence in document 7 waits here, and serialisation has to add it after the list
    // runs out.
    EXPECT_EQ(r.current_tf, 1u);
    EXPECT_EQ(r.doc_freq, 2u);
  }
  {
    SpecializedPostingsWriter<DocIdRecorder> w;
    IndexingContext ctx = record_fixture(w, term);
    // Repeated occurrences in document 3 leave no trace, since this recorder ignores positions and
    // closing.
    EXPECT_EQ(list_of<DocIdRecorder>(ctx, term), (std::vector<uint8_t>{0x83, 0x84}));
  }
}

TEST(RecorderTest, TruncatedListStopsWithTheVIntText) {
  IndexingContext ctx(1024);
  TfAndPositionRecorder r;
  // Bytes are put into the list directly, past the recorder's own methods, because those write
  // whole VInts and could not produce this state. 0x83 decodes to document 3; 0x02 lacks the 0x80
  // bit, so the reader expects another byte.
  stacker::ExpUnrolledLinkedListWriter(r.stack, ctx.arena)
      .extend_from_slice(std::vector<uint8_t>{0x83, 0x02});  // the second VInt has no last byte
  // Set by hand because new_doc, which normally counts documents, was not called.
  r.doc_freq = 1;
  directory::RamDirectory dir;
  // The lambda builds a one-field schema with positions enabled, so the replay takes the path that
  // reads positions as well as deltas.
  InvertedIndexSerializer ser(directory::CompositeWrite(dir.open_write("t").value()),
                              directory::CompositeWrite(dir.open_write("p").value()),
                              directory::CompositeWrite(dir.open_write("q").value()), [] {
                                schema::SchemaBuilder b;
                                schema::TextOptions o;
                                o.indexing = schema::TextFieldIndexing{
                                    schema::IndexRecordOption::kWithFreqsAndPositions, true, {}};
                                b.add_field(schema::FieldEntry("f", schema::FieldType::str(o)));
                                return std::move(b).build();
                              }());
  FieldSerializer fs = ser.new_field(schema::Field(0), 0, nullptr).value();
  // The term has to be open before serialize replays into it; the document frequency of 1 matches
  // the recorder.
  ASSERT_TRUE(fs.new_term(std::string_view("st"), 1, true));
  BufferLender buffers;
  // The failed check arrives as an exception, which lets the test look at its message instead of
  // ending the process.
  try {
    r.serialize(ctx.arena, fs, buffers);
    FAIL() << "a truncated list must not be replayed";
  } catch (const kovadb::AssertionFailure& e) {
    EXPECT_NE(std::string(e.what()).find("Corrupted data. Invalid VInt 32"), std::string::npos);
  }
}

// A stream of the given token texts at consecutive positions.
TokenListStream stream_of(const std::vector<std::string>& texts) {
  std::vector<Token> tokens;
  for (size_t i = 0; i < texts.size(); ++i) {
    Token t;
    // Positions start at 0 in every stream; index_text adds the end position of the earlier
    // values.
    t.position = i;
    t.text = texts[i];
    t.offset_to = texts[i].size();
    tokens.push_back(std::move(t));
  }
  return TokenListStream(std::move(tokens));
}

// One IndexingPosition is passed to successive calls for the same document, which is how the
// values share a position sequence.
TEST(IndexTextTest, PositionsContinueAcrossValuesWithAGap) {
  SpecializedPostingsWriter<TfAndPositionRecorder> w;
  IndexingContext ctx(1024);
  IndexingTerm term;
  term.set_field_and_type(schema::Field(0), schema::Type::kStr);
  IndexingPosition pos;
  auto first = stream_of({"a", "b"});
  w.index_text(0, first, term, ctx, pos);
  // The term is cut back to its header after the call, so it can serve as the prefix of the next
  // value. Otherwise the last token would end up in front of later ones.
  EXPECT_EQ(term.len_value_bytes(), 0u);
  auto second = stream_of({"c"});
  w.index_text(0, second, term, ctx, pos);
  EXPECT_EQ(pos.num_tokens, 3u);
  // The first value ends at 2 and the gap of one makes 3, where c is placed; c ends at 4 and the
  // gap gives 5.
  EXPECT_EQ(pos.end_position, 5u);
  // Positions + 1 of a at 0, b at 1, c at 3 (the latest document has no end marker).
  EXPECT_EQ(list_of<TfAndPositionRecorder>(ctx, text_term(0, "a")),
            (std::vector<uint8_t>{0x80, 0x81}));
  EXPECT_EQ(list_of<TfAndPositionRecorder>(ctx, text_term(0, "b")),
            (std::vector<uint8_t>{0x80, 0x82}));
  // The leading 0x80 is the delta of document 0, not an end marker; 0x84 is position 3 plus one.
  EXPECT_EQ(list_of<TfAndPositionRecorder>(ctx, text_term(0, "c")),
            (std::vector<uint8_t>{0x80, 0x84}));
  // A value without tokens still moves the end.
  auto empty = stream_of({});
  // There is no last token to take an end from, so just the gap is added: 5 + 1 = 6.
  w.index_text(0, empty, term, ctx, pos);
  EXPECT_EQ(pos.num_tokens, 3u);
  EXPECT_EQ(pos.end_position, 6u);
}

TEST(IndexTextTest, TokensAboveTheLengthLimitAreDroppedAndNotCounted) {
  SpecializedPostingsWriter<TfAndPositionRecorder> w;
  IndexingContext ctx(1024);
  IndexingTerm term;
  term.set_field_and_type(schema::Field(0), schema::Type::kStr);
  IndexingPosition pos;
  // The two lengths sit on either side of the limit: exactly kMaxTokenLen bytes are accepted, one
  // more is not.
  const std::string kept(kMaxTokenLen, 'k');
  const std::string dropped(kMaxTokenLen + 1, 'd');
  auto s = stream_of({kept, dropped, "z"});
  w.index_text(0, s, term, ctx, pos);
  EXPECT_EQ(pos.num_tokens, 2u);
  EXPECT_EQ(w.total_num_tokens(), 2u);
  // The kept token and z; the dropped one must not leave an entry in the table.
  EXPECT_EQ(ctx.term_index.len(), 2u);
  EXPECT_TRUE(ctx.term_index.get(text_term(0, kept).serialized_term()).has_value());
  // The dropped token keeps its position: z stays at 2.
  EXPECT_EQ(list_of<TfAndPositionRecorder>(ctx, text_term(0, "z")),
            (std::vector<uint8_t>{0x80, 0x83}));
}

// The token loop records terms in batches, looking them up before recording; it must leave
// exactly the lists that recording one occurrence at a time leaves: across batch ends, with
// a term repeated inside one batch, with new terms that make the table grow mid-batch, with
// keys long enough to end a batch early, and with keys the table cuts to 65,535 bytes.
TEST(IndexTextTest, BatchedRecordingEqualsOneOccurrenceAtATime) {
  const std::string prefix_bytes = "pathid+s";  // a prefix longer than the header, as in JSON
  std::vector<std::string> words = {"a", "bb", "a", "ccc", "a", "dd", "bb"};
  // Thirteen spellings over forty words: w0 comes back at 13, 26 and 39, so repeats fall both near
  // to and far from their first use.
  for (int i = 0; i < 40; ++i) words.push_back("w" + std::to_string(i % 13));
  words.push_back(std::string(9'000, 'l'));
  words.push_back("a");
  words.push_back(std::string(kMaxTokenLen, 'm'));            // cut by the table with this prefix
  words.push_back(std::string(kMaxTokenLen - 1, 'm') + "n");  // the same key once cut
  words.push_back(std::string(kMaxTokenLen + 1, 'x'));        // dropped
  // Seventy terms unseen until now, late in the value, put many insertions next to each other.
  for (int i = 0; i < 70; ++i) words.push_back("v" + std::to_string(i));

  IndexingTerm prefix;
  prefix.set_field_and_type(schema::Field(1), schema::Type::kStr);
  prefix.append_bytes(prefix_bytes);
  SpecializedPostingsWriter<TfAndPositionRecorder> batched;
  IndexingContext batched_ctx(8);  // grows while the first value is recorded
  SpecializedPostingsWriter<TfAndPositionRecorder> single;
  IndexingContext single_ctx(1024);
  // Document ids 0 and 4 cover a first delta of 0 and a later one of 4, with the closing of a
  // document in between.
  for (uint32_t doc : {0u, 4u}) {
    // Positions restart for each document but run on across its two values.
    IndexingPosition pos;
    for (int value = 0; value < 2; ++value) {
      // Has to be read before index_text, which moves end_position past the value.
      const uint32_t start = pos.end_position;
      auto s = stream_of(words);
      batched.index_text(doc, s, prefix, batched_ctx, pos);
      EXPECT_EQ(prefix.len_value_bytes(), prefix_bytes.size());
      for (size_t i = 0; i < words.size(); ++i) {
        // The word is skipped but i still counts it, so the words after it keep the positions they
        // have in the batched run.
        if (words[i].size() > kMaxTokenLen) continue;
        // A new copy for every word leaves the shared prefix untouched.
        IndexingTerm t = prefix;
        t.append_bytes(words[i]);
        single.subscribe(doc, start + static_cast<uint32_t>(i), t, single_ctx);
      }
    }
  }
  EXPECT_EQ(batched.total_num_tokens(), single.total_num_tokens());
  // Equal sizes, together with finding every key of one table in the other below, prove that both
  // hold the same set of keys.
  ASSERT_EQ(batched_ctx.term_index.len(), single_ctx.term_index.len());
  // Addresses differ between the contexts, so entries are matched by key and lists are compared as
  // flattened bytes.
  single_ctx.term_index.for_each([&](std::span<const uint8_t> key, stacker::Addr addr) {
    const auto got = batched_ctx.term_index.get(key);
    ASSERT_TRUE(got.has_value());
    const auto want_r = single_ctx.term_index.arena().read<TfAndPositionRecorder>(addr);
    const auto got_r = batched_ctx.term_index.arena().read<TfAndPositionRecorder>(*got);
    EXPECT_EQ(got_r.doc_freq, want_r.doc_freq);
    EXPECT_EQ(got_r.current_doc, want_r.current_doc);
    std::vector<uint8_t> want_list, got_list;
    want_r.stack.read_to_end(single_ctx.arena, want_list);
    got_r.stack.read_to_end(batched_ctx.arena, got_list);
    // Prints the key's length rather than the key, which may run to tens of thousands of bytes.
    EXPECT_EQ(got_list, want_list) << key.size();
  });
}

// Writes the terms of one writer through a serializer over a field with `option` and reads
// them back.
template <typename W>
testing::FieldPostings write_and_read(W& writer, const IndexingContext& ctx,
                                      schema::IndexRecordOption option) {
  schema::SchemaBuilder b;
  schema::TextOptions o;
  o.indexing = schema::TextFieldIndexing{option, true, {}};
  b.add_field(schema::FieldEntry("f", schema::FieldType::str(o)));
  directory::RamDirectory dir;
  InvertedIndexSerializer ser(directory::CompositeWrite(dir.open_write("t").value()),
                              directory::CompositeWrite(dir.open_write("p").value()),
                              directory::CompositeWrite(dir.open_write("q").value()),
                              std::move(b).build());
  std::vector<TermEntry> entries;
  ctx.term_index.for_each([&](std::span<const uint8_t> key, stacker::Addr addr) {
    // The first five bytes of a key are the field and type header; the dictionary gets just what
    // follows. The entry points into the key's storage, so the context must stay unchanged until
    // the terms are written.
    entries.push_back(TermEntry{0, 0, key.data() + 5, static_cast<uint32_t>(key.size() - 5), addr});
  });
  // The table yields terms in its own order, while they are to be written in byte order.
  // string_view compares char data as unsigned bytes, so values from 0x80 up sort last.
  std::sort(entries.begin(), entries.end(), [](const TermEntry& a, const TermEntry& c) {
    return std::string_view(reinterpret_cast<const char*>(a.bytes), a.len) <
           std::string_view(reinterpret_cast<const char*>(c.bytes), c.len);
  });
  {
    // The inner scope ends the field serializer before the whole index is closed.
    FieldSerializer fs =
        ser.new_field(schema::Field(0), writer.total_num_tokens(), nullptr).value();
    EXPECT_TRUE(writer.serialize(entries, {}, ctx, fs));
    EXPECT_TRUE(fs.close());
  }
  EXPECT_TRUE(ser.close());
  // Read with the same option as written, since it determines which streams are expected.
  return testing::read_field_postings(dir.open_read("t").value(), dir.open_read("p").value(),
                                      dir.open_read("q").value(), 0, option);
}

TEST(SpecializedPostingsWriterTest, ReplaysFrequenciesAndPositions) {
  // "x" three times in document 0 (positions 0, 2, 5) and once in document 9; "y" only in 9.
  auto occurrences = [](PostingsWriter& w, IndexingContext& ctx) {
    // Terms may interleave freely; what must not go back is the document id within a term.
    for (uint32_t p : {0u, 2u, 5u}) w.subscribe(0, p, text_term(0, "x"), ctx);
    w.subscribe(9, 1, text_term(0, "x"), ctx);
    w.subscribe(9, 0, text_term(0, "y"), ctx);
  };
  using testing::DocPostings;
  {
    SpecializedPostingsWriter<TfAndPositionRecorder> w;
    IndexingContext ctx(1024);
    occurrences(w, ctx);
    auto got = write_and_read(w, ctx, schema::IndexRecordOption::kWithFreqsAndPositions);
    // Each entry is document, frequency, positions: the + 1 of the list is undone on the way
    // through.
    EXPECT_EQ(got["x"].docs, (std::vector<DocPostings>{{0, 3, {0, 2, 5}}, {9, 1, {1}}}));
    EXPECT_EQ(got["y"].docs, (std::vector<DocPostings>{{9, 1, {0}}}));
  }
  {
    SpecializedPostingsWriter<TermFrequencyRecorder> w;
    IndexingContext ctx(1024);
    occurrences(w, ctx);
    auto got = write_and_read(w, ctx, schema::IndexRecordOption::kWithFreqs);
    // Document 0's frequency of 3 comes from the list, document 9's from current_tf.
    EXPECT_EQ(got["x"].docs, (std::vector<DocPostings>{{0, 3, {}}, {9, 1, {}}}));
    // The only document is the latest: its frequency comes from the recorder.
    EXPECT_EQ(got["y"].docs, (std::vector<DocPostings>{{9, 1, {}}}));
  }
  {
    SpecializedPostingsWriter<DocIdRecorder> w;
    IndexingContext ctx(1024);
    occurrences(w, ctx);
    EXPECT_EQ(list_of<DocIdRecorder>(ctx, text_term(0, "x")), (std::vector<uint8_t>{0x80, 0x89}));
    auto got = write_and_read(w, ctx, schema::IndexRecordOption::kBasic);
    // The frequency reads as 0 here because none was recorded.
    EXPECT_EQ(got["x"].docs, (std::vector<DocPostings>{{0, 0, {}}, {9, 0, {}}}));
    // Tokens are counted by the writer whatever the recorder keeps: 3 + 1 for x and 1 for y.
    EXPECT_EQ(w.total_num_tokens(), 5u);
  }
}

TEST(PostingsWriterTest, ChoiceByFieldTypeAndRecordOption) {
  auto text = [](std::optional<schema::IndexRecordOption> record) {
    schema::TextOptions o;
    // With no record option the indexing settings stay unset, which is a different case from
    // kBasic although both lead to DocIdRecorder.
    if (record) o.indexing = schema::TextFieldIndexing{*record, true, {}};
    return schema::FieldEntry("t", schema::FieldType::str(o));
  };
  auto json = [](std::optional<schema::IndexRecordOption> record) {
    schema::JsonObjectOptions o;
    if (record) o.indexing = schema::TextFieldIndexing{*record, true, {}};
    return schema::FieldEntry("j", schema::FieldType::json_object(o));
  };
  using O = schema::IndexRecordOption;
  // The second argument is a null pointer that carries nothing but its type; the dynamic_cast then
  // tests the object behind the base pointer.
  auto is = [](const std::unique_ptr<PostingsWriter>& w, auto* type) {
    return dynamic_cast<std::remove_pointer_t<decltype(type)>*>(w.get()) != nullptr;
  };
  EXPECT_TRUE(is(postings_writer_for_field(text(std::nullopt)),
                 (SpecializedPostingsWriter<DocIdRecorder>*)nullptr));
  EXPECT_TRUE(is(postings_writer_for_field(text(O::kBasic)),
                 (SpecializedPostingsWriter<DocIdRecorder>*)nullptr));
  EXPECT_TRUE(is(postings_writer_for_field(text(O::kWithFreqs)),
                 (SpecializedPostingsWriter<TermFrequencyRecorder>*)nullptr));
  EXPECT_TRUE(is(postings_writer_for_field(text(O::kWithFreqsAndPositions)),
                 (SpecializedPostingsWriter<TfAndPositionRecorder>*)nullptr));
  // JSON fields follow the same choice of recorder but need their own writer class.
  EXPECT_TRUE(is(postings_writer_for_field(json(std::nullopt)),
                 (JsonPostingsWriter<DocIdRecorder>*)nullptr));
  EXPECT_TRUE(is(postings_writer_for_field(json(O::kWithFreqs)),
                 (JsonPostingsWriter<TermFrequencyRecorder>*)nullptr));
  EXPECT_TRUE(is(postings_writer_for_field(json(O::kWithFreqsAndPositions)),
                 (JsonPostingsWriter<TfAndPositionRecorder>*)nullptr));
  EXPECT_TRUE(is(postings_writer_for_field(schema::FieldEntry(
                     "u", schema::FieldType::u64(schema::NumericOptions{.indexed = true}))),
                 (SpecializedPostingsWriter<DocIdRecorder>*)nullptr));
}

// Ids are handed out in order of first use, and ranks are worked out afterwards from the sorted
// paths.
TEST(PathToUnorderedIdTest, DenseIdsAndByteOrderRanks) {
  PathToUnorderedId paths;
  EXPECT_EQ(paths.get_or_allocate_unordered_id("b"), 0u);
  EXPECT_EQ(paths.get_or_allocate_unordered_id("a\x01z"), 1u);
  EXPECT_EQ(paths.get_or_allocate_unordered_id("a"), 2u);
  // A known path gets its old id back and uses up no new one.
  EXPECT_EQ(paths.get_or_allocate_unordered_id("b"), 0u);
  // Indexed by id, giving the rank: b has id 0 and sorts last, so entry 0 is 2; a has id 2 and
  // sorts first, so entry 2 is 0.
  EXPECT_EQ(paths.unordered_id_to_ordered_id(), (std::vector<uint32_t>{2, 1, 0}));
  // The shorter path precedes its extension, and the byte 0x01 keeps that extension ahead of b.
  EXPECT_EQ(paths.ordered_id_to_path(), (std::vector<std::string_view>{"a", "a\x01z", "b"}));
}

}  // namespace
}  // namespace brennox::postings
