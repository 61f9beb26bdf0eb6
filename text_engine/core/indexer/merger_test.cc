// IndexMerger: document numbering, a merger over nothing, field norms an input lacks, required
// columns, the size limit, and when the document store is stacked rather than copied.
#include "text_engine/core/indexer/merger.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/index/segment_reader.h"
#include "text_engine/core/indexer/merge_test_util.h"
#include "text_engine/core/indexer/segment_test_util.h"
#include "text_engine/core/store/reader.h"
#include "text_engine/testing/text_schema.h"

namespace brennox::indexer {
namespace {

using columnar::ColumnType;
using common::DocAddress;
using schema::document::CompactDoc;

// Field 0 gets the id and field 1 the text. EXPECT is used because the ASSERT macros return
// without a value and so do not compile in a function that returns one.
CompactDoc id_doc(const std::string& id, const std::string& text = "some words") {
  CompactDoc d;
  EXPECT_TRUE(d.add_text(0, id));
  EXPECT_TRUE(d.add_text(1, text));
  return d;
}

// `pad` lengthens each id with that many 'x'. The stacking tests pass 70 to push a document past
// their 64-byte block size, and then compare ids by prefix.
std::vector<CompactDoc> id_docs(const std::string& prefix, int n, size_t pad = 0) {
  std::vector<CompactDoc> docs;
  for (int i = 0; i < n; ++i) {
    docs.push_back(id_doc(prefix + std::to_string(i) + std::string(pad, 'x')));
  }
  return docs;
}

// The stored value of field 0. An unreadable document records a failure and gives an empty string,
// so the caller's comparison fails too instead of dereferencing an error.
std::string stored_id(const store::StoreReader& store, uint32_t doc) {
  auto d = store.get(doc);
  EXPECT_TRUE(d.has_value());
  if (!d) return "";
  auto v = d->get_first(0);
  return v ? std::string(*v->as_str()) : "";
}

TEST(IndexMergerTest, RenumbersLiveDocumentsInputAfterInput) {
  index::Index idx = testing::ram_index(::brennox::testing::system_text_schema());
  index::SegmentMeta a =
      testing::delete_docs(idx, testing::write_docs(idx, id_docs("a", 3)), {1}, 9);
  // Every document deleted: the segment takes no part and has no ordinal.
  index::SegmentMeta gone =
      testing::delete_docs(idx, testing::write_docs(idx, id_docs("g", 2)), {0, 1}, 9);
  index::SegmentMeta b =
      testing::delete_docs(idx, testing::write_docs(idx, id_docs("b", 2)), {0}, 9);

  std::vector<index::Segment> segments{idx.segment(a), idx.segment(gone), idx.segment(b)};
  auto merger = IndexMerger::open(idx.schema(), segments);
  ASSERT_TRUE(merger.has_value()) << merger.error().display();
  EXPECT_EQ(merger->readers().size(), 2u);
  EXPECT_EQ(merger->max_doc(), 3u);
  const SegmentDocIdMapping mapping = merger->get_doc_id_from_concatenated_data();
  // The first input keeps documents 0 and 2 and the last one keeps 1. The last has ordinal 1
  // rather than 2, because the fully deleted segment between them was dropped before ordinals were
  // given out.
  EXPECT_EQ(mapping.old_doc_addrs, (std::vector<DocAddress>{{0, 0}, {0, 2}, {1, 1}}));
  EXPECT_FALSE(mapping.stacked);
  ASSERT_EQ(mapping.alive_bitsets.size(), 2u);
  EXPECT_TRUE(mapping.alive_bitsets[0].has_value() && mapping.alive_bitsets[1].has_value());

  // The merger above is just inspected. This merge starts again from the three metas, including
  // the fully deleted one, and must arrive at the same numbering.
  auto merged = testing::merge_segments(idx, {a, gone, b});
  ASSERT_TRUE(merged.has_value()) << merged.error().display();
  auto reader = index::SegmentReader::open(idx.segment(*merged)).value();
  EXPECT_EQ(reader.max_doc(), 3u);
  EXPECT_EQ(reader.num_docs(), 3u);
  auto store = store::StoreReader::open(reader.store_file(), 4).value();
  EXPECT_EQ(stored_id(store, 0), "a0");
  EXPECT_EQ(stored_id(store, 1), "a2");
  EXPECT_EQ(stored_id(store, 2), "b1");
  // The raw "id" field: one term per document, renumbered.
  auto ids = testing::reader_field_postings(reader, 0);
  ASSERT_EQ(ids.size(), 3u);
  // A missing term would be inserted here with no postings, and at(0) then throws instead of
  // reading out of bounds.
  EXPECT_EQ(ids["a2"].docs.at(0).doc, 1u);
  EXPECT_EQ(ids["b1"].docs.at(0).doc, 2u);
}

// A merge of nothing still has to leave each component in place and readable with zero entries:
// norms, dictionary, columns and document store are all opened below.
TEST(IndexMergerTest, NoInputsWriteAnEmptySegment) {
  index::Index idx = testing::ram_index(::brennox::testing::system_text_schema());
  auto merged = testing::merge_segments(idx, {});
  ASSERT_TRUE(merged.has_value()) << merged.error().display();
  EXPECT_EQ(merged->max_doc(), 0u);
  auto reader = index::SegmentReader::open(idx.segment(*merged)).value();
  EXPECT_EQ(reader.max_doc(), 0u);
  for (uint32_t field : {0u, 1u}) {
    auto norms = reader.get_fieldnorms_reader(schema::Field(field));
    ASSERT_TRUE(norms.has_value()) << field;
    EXPECT_EQ(norms->num_docs(), 0u);
    auto inverted = reader.inverted_index(schema::Field(field)).value();
    EXPECT_EQ(inverted->termdict().num_terms(), 0u);
    EXPECT_EQ(inverted->total_num_tokens(), 0u);
  }
  EXPECT_EQ(reader.fast_fields().columnar().num_rows(), 0u);
  auto store = store::StoreReader::open(reader.store_file(), 1).value();
  EXPECT_TRUE(store.checkpoints().empty());
}

// The input is written under a schema that records no norms for "body" and merged under one that
// does. The merge has to report this as a schema error, as the input holds no norms to carry over.
TEST(IndexMergerTest, InputWithoutNormsForANormFieldFails) {
  schema::SchemaBuilder without;
  schema::TextOptions o;
  o.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::kWithFreqs, false,
                                         schema::TokenizerName("default")};
  without.add_field(schema::FieldEntry("body", schema::FieldType::str(o)));
  index::Index idx = testing::ram_index(std::move(without).build());
  CompactDoc d;
  ASSERT_TRUE(d.add_text(0, "hello world"));
  std::vector<CompactDoc> docs;
  docs.push_back(std::move(d));
  index::SegmentMeta meta = testing::write_docs(idx, std::move(docs));

  schema::SchemaBuilder with;
  // The same options with one flag changed, so the norm setting is the sole difference between the
  // two schemas.
  o.indexing->fieldnorms = true;
  with.add_field(schema::FieldEntry("body", schema::FieldType::str(o)));
  const schema::Schema norms_schema = std::move(with).build();
  // The last argument replaces the index's own schema for the merge.
  auto merged = testing::merge_segments(idx, {meta}, &norms_schema);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().kind(), error::ErrorKind::kSchemaError);
  EXPECT_NE(merged.error().display().find(
                "Field norm not found for field \"body\". Was the field set to record norm "
                "during indexing?"),
            std::string::npos)
      << merged.error().display();
}

// Deletes `path` and opens it again for writing.
std::unique_ptr<directory::WriteHandle> reopen(const index::Index& idx,
                                               const directory::Path& path) {
  EXPECT_TRUE(idx.directory().delete_file(path).has_value());
  auto file = idx.directory().open_write(path);
  EXPECT_TRUE(file.has_value());
  return std::move(file.value());
}

// Each case replaces one file behind a meta whose own counts stay as they were, so file and meta
// disagree about the number of documents. The merge must answer with DataCorruption instead of
// writing a segment from mismatched parts.
TEST(IndexMergerTest, RefusesInputsWhoseFilesDoNotFitTheSegment) {
  index::Index idx = testing::ram_index(::brennox::testing::system_text_schema());
  auto write_deletes = [&](const index::SegmentMeta& meta, uint32_t max_value,
                           std::vector<uint64_t> words) {
    auto out = reopen(idx, meta.relative_path(index::SegmentFileKind::kDelete));
    // The body is a 4-byte maximum followed by 8-byte words of alive bits, where a set bit means
    // alive. One word makes 12 bytes and two make 20.
    std::vector<uint8_t> body(4 + 8 * words.size());
    std::memcpy(body.data(), &max_value, 4);
    std::memcpy(body.data() + 4, words.data(), 8 * words.size());
    ASSERT_TRUE(out->write_all(body).has_value());
    ASSERT_TRUE(out->terminate_ref().has_value());
  };
  const uint64_t all = ~uint64_t{0};
  // 10 documents, 3 deleted, bits 10..63 set: 63 alive documents counted.
  index::SegmentMeta ten =
      testing::delete_docs(idx, testing::write_docs(idx, id_docs("t", 10)), {3}, 9);
  // Clearing bit 3 of a full word leaves 63 bits set, while just 9 of the 10 documents are alive.
  write_deletes(ten, 10, {all & ~uint64_t{1 << 3}});
  // 100 documents, 5 deleted, padding bit 100 set: 100 alive, as if nothing were deleted.
  index::SegmentMeta hundred =
      testing::delete_docs(idx, testing::write_docs(idx, id_docs("h", 100)), {5}, 9);
  write_deletes(hundred, 100, {all & ~uint64_t{1 << 5}, all});
  // 20 documents whose "text" norms hold 16 bytes.
  index::SegmentMeta norms = testing::write_docs(idx, id_docs("n", 20));
  {
    fieldnorm::FieldNormsSerializer out{directory::CompositeWrite(
        reopen(idx, norms.relative_path(index::SegmentFileKind::kFieldNorms)))};
    // Field 0 gets the right 20 entries, which leaves the 16 of field 1 as the one mismatch.
    ASSERT_TRUE(out.serialize_field(schema::Field(0), std::vector<uint8_t>(20, 1)));
    ASSERT_TRUE(out.serialize_field(schema::Field(1), std::vector<uint8_t>(16, 2)));
    ASSERT_TRUE(out.close());
  }
  // 20 documents over the document store of 10, and 20 (one deleted) over that of 30.
  auto swap_store = [&](const index::SegmentMeta& meta, const index::SegmentMeta& other) {
    const auto kind = index::SegmentFileKind::kStore;
    // The other store is read completely and written unchanged, so the replacement is well formed
    // in itself and wrong just in its number of documents.
    auto body = idx.directory().open_read(other.relative_path(kind)).value().read_bytes().value();
    auto out = reopen(idx, meta.relative_path(kind));
    ASSERT_TRUE(out->write_all(body.as_slice()).has_value());
    ASSERT_TRUE(out->terminate_ref().has_value());
  };
  index::SegmentMeta short_store = testing::write_docs(idx, id_docs("p", 20));
  swap_store(short_store, testing::write_docs(idx, id_docs("q", 10)));
  // Ids 0 to 19 all exist in a store of 30 documents, so fetching the live ones by id would not
  // run into a missing document. The surplus has to be noticed by comparing counts.
  index::SegmentMeta long_store =
      testing::delete_docs(idx, testing::write_docs(idx, id_docs("l", 20)), {4}, 9);
  swap_store(long_store, testing::write_docs(idx, id_docs("m", 30)));

  index::SegmentMeta sound = testing::write_docs(idx, id_docs("s", 5));
  for (const index::SegmentMeta& damaged : {ten, hundred, norms, short_store, long_store}) {
    auto merged = testing::merge_segments(idx, {sound, damaged});
    // An unexpected success is recorded and the loop goes on, so the remaining cases still run.
    // The `continue` is needed because a successful result has no error to look at below.
    if (merged.has_value()) {
      ADD_FAILURE() << damaged.id().uuid_string() << " merged into " << merged->max_doc()
                    << " documents";
      continue;
    }
    EXPECT_EQ(merged.error().kind(), error::ErrorKind::kDataCorruption);
  }
}

// Twelve fields give nine columns. The two slow fields drop out for lack of the flag and "j" drops
// out although its flag is set, while the facet is listed without having one. "p" after "j" shows
// that the skipped field does not end the listing.
TEST(RequiredColumnsTest, OneColumnPerFastFieldInFieldOrder) {
  schema::SchemaBuilder b;
  const schema::NumericOptions fast{.fast = true};
  schema::TextOptions text_fast;
  text_fast.fast = schema::FastFieldTextOptions::is_enabled_flag(true);
  b.add_field(schema::FieldEntry("t", schema::FieldType::str(text_fast)));
  b.add_field(schema::FieldEntry("t_slow", schema::FieldType::str(schema::TextOptions())));
  b.add_field(schema::FieldEntry("u", schema::FieldType::u64(fast)));
  b.add_field(schema::FieldEntry("u_slow", schema::FieldType::u64(schema::NumericOptions())));
  b.add_field(schema::FieldEntry("i", schema::FieldType::i64(fast)));
  b.add_field(schema::FieldEntry("f", schema::FieldType::f64(fast)));
  b.add_field(schema::FieldEntry("o", schema::FieldType::boolean(fast)));
  b.add_field(schema::FieldEntry("d", schema::FieldType::date(schema::DateOptions{.fast = true})));
  b.add_field(schema::FieldEntry("facet", schema::FieldType::facet(schema::FacetOptions())));
  b.add_field(
      schema::FieldEntry("b", schema::FieldType::bytes(schema::BytesOptions{.fast = true})));
  schema::JsonObjectOptions json;
  json.fast = schema::FastFieldTextOptions::is_enabled_flag(true);
  b.add_field(schema::FieldEntry("j", schema::FieldType::json_object(json)));
  b.add_field(
      schema::FieldEntry("p", schema::FieldType::ip_addr(schema::IpAddrOptions{.fast = true})));
  const auto columns = extract_fast_field_required_columns(std::move(b).build());
  const std::vector<std::pair<std::string, ColumnType>> want{
      {"t", ColumnType::kStr},     {"u", ColumnType::kU64},   {"i", ColumnType::kI64},
      {"f", ColumnType::kF64},     {"o", ColumnType::kBool},  {"d", ColumnType::kDateTime},
      {"facet", ColumnType::kStr}, {"b", ColumnType::kBytes}, {"p", ColumnType::kIpAddr}};
  EXPECT_EQ(columns, want);
  EXPECT_TRUE(
      extract_fast_field_required_columns(::brennox::testing::system_text_schema()).empty());
}

// The limit itself is already too many: 2^31 - 1 documents pass and 2^31 are refused. The message
// is compared in full, so its wording and spacing are part of what is checked.
TEST(MergeLimitTest, RefusesTwoToThe31Documents) {
  EXPECT_TRUE(check_merged_doc_count(2147483647).has_value());
  auto refused = check_merged_doc_count(2147483648);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), error::ErrorKind::kInvalidArgument);
  EXPECT_EQ(*refused.error().get_if<error::ErrorKind::kInvalidArgument>(),
            "The segment resulting from this merge would have 2147483648 docs,which exceeds the "
            "limit 2147483648.");
}

// Stores of 64-byte blocks: a document of 70 bytes or more fills a block of its own.
index::Index small_block_index(store::compressors::Compressor compressor, bool dedicated) {
  index::IndexSettings settings;
  settings.docstore_compression = compressor;
  settings.docstore_compress_dedicated_thread = dedicated;
  // The inputs are written with the same settings as the merged segment, so compressor and block
  // size agree between them unless a test opens the directory with other settings.
  settings.docstore_blocksize = 64;
  return testing::ram_index(::brennox::testing::system_text_schema(), settings);
}

// One checkpoint per block, so the size of the result is the number of blocks. It is returned by
// value and stays valid after the readers opened here are gone.
std::vector<store::Checkpoint> store_checkpoints(const index::Index& idx,
                                                 const index::SegmentMeta& meta) {
  auto reader = index::SegmentReader::open(idx.segment(meta)).value();
  return store::StoreReader::open(reader.store_file(), 1).value().checkpoints();
}

// The store's block data as a string, so that tests can search for one store's blocks inside
// another's with find and substr.
std::string store_block_bytes(const index::Index& idx, const index::SegmentMeta& meta) {
  auto reader = index::SegmentReader::open(idx.segment(meta)).value();
  auto bytes = store::StoreReader::open(reader.store_file(), 1).value().block_data().value();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct StackCase {
  const char* name;
  int docs_second;           // documents (= blocks) of the second input
  bool delete_one_in_first;  // a deleted document in the first input
  uint64_t want_compressed;  // blocks compressed by the merge (the first input has 7)
  bool want_second_stacked;  // its blocks are in the merged store byte for byte
};

// The parameter says whether the store compresses on a dedicated thread. The expected counts and
// bytes are the same either way.
class StackingTest : public ::testing::TestWithParam<bool> {};

// Six blocks is the smallest store that gets stacked, and the cases sit on both sides of it. With
// five, the first input's 7 blocks are stacked and the second's 5 compressed again. With a delete,
// the first input's 6 live documents are compressed again and the second's 6 blocks stacked.
TEST_P(StackingTest, StacksOnlyWholeStoresWithoutDeletesOfSixBlocks) {
  const StackCase cases[] = {
      {"no deletes", 6, false, 0, true},
      {"five blocks are copied", 5, false, 5, false},
      // Only the input with the delete is copied; its live documents fill 6 blocks.
      {"a delete copies that input", 6, true, 6, true},
  };
  for (const StackCase& c : cases) {
    SCOPED_TRACE(c.name);
    index::Index idx = small_block_index(store::compressors::Compressor::kLz4, GetParam());
    index::SegmentMeta first = testing::write_docs(idx, id_docs("first-", 7, 70));
    if (c.delete_one_in_first) first = testing::delete_docs(idx, first, {3}, 9);
    index::SegmentMeta second = testing::write_docs(idx, id_docs("second-", c.docs_second, 70));
    // The expected counts rest on one document per block. This stops the test if the padding no
    // longer achieves that.
    ASSERT_EQ(store_checkpoints(idx, second).size(), static_cast<size_t>(c.docs_second));
    // Writing the inputs compresses blocks as well, so the counter is read after both exist. The
    // difference taken below belongs to the merge alone.
    const uint64_t before = store::lz4_blocks_compressed();
    auto merged = testing::merge_segments(idx, {first, second});
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
    const uint64_t compressed = store::lz4_blocks_compressed() - before;
    const std::string merged_bytes = store_block_bytes(idx, *merged);
    const bool found = merged_bytes.find(store_block_bytes(idx, second)) != std::string::npos;
    EXPECT_EQ(compressed, c.want_compressed);
    // Copying recompresses to the same bytes, so only the count tells copying apart.
    if (c.want_second_stacked) {
      EXPECT_TRUE(found);
    }
    auto reader = index::SegmentReader::open(idx.segment(*merged)).value();
    auto store = store::StoreReader::open(reader.store_file(), 2).value();
    // The new id of the second input's first document: 7, or 6 once a document of the first input
    // is deleted. A wrong offset between the two inputs would show at this id.
    const uint32_t first_live = c.delete_one_in_first ? 6 : 7;
    ASSERT_EQ(reader.max_doc(), first_live + c.docs_second);
    // The prefix is compared because the stored id goes on with its padding.
    EXPECT_EQ(stored_id(store, 0).substr(0, 7), "first-0");
    EXPECT_EQ(stored_id(store, first_live).substr(0, 8), "second-0");
  }
}

// The small input is a single block and gets copied, while the big one has 8 blocks and is
// stacked. Stacked blocks go in as they are, so the 3 copied documents cannot share a block with
// them and must be closed off first: one compression, then 1 + 8 = 9 blocks.
TEST_P(StackingTest, CopiedDocumentsBeforeAStackedInputFormTheirOwnBlock) {
  index::Index idx = small_block_index(store::compressors::Compressor::kLz4, GetParam());
  index::SegmentMeta small = testing::write_docs(idx, id_docs("s", 3));  // one block
  index::SegmentMeta big = testing::write_docs(idx, id_docs("big-", 8, 70));
  const uint64_t before = store::lz4_blocks_compressed();
  auto merged = testing::merge_segments(idx, {small, big});
  ASSERT_TRUE(merged.has_value()) << merged.error().display();
  EXPECT_EQ(store::lz4_blocks_compressed() - before, 1u);
  const std::vector<store::Checkpoint> checkpoints = store_checkpoints(idx, *merged);
  ASSERT_EQ(checkpoints.size(), 9u);
  EXPECT_EQ(checkpoints[0].doc_start, 0u);
  // The end is exclusive: documents 0, 1 and 2 are in this block, and the first stacked block
  // follows.
  EXPECT_EQ(checkpoints[0].doc_end, 3u);
  const std::string merged_bytes = store_block_bytes(idx, *merged);
  // From the second block to the end, the merged data is the big input's, byte for byte.
  EXPECT_EQ(merged_bytes.substr(checkpoints[1].byte_start), store_block_bytes(idx, big));
}

// Eight blocks and no deletes would qualify this input for stacking. Its blocks are uncompressed,
// though, and a store has one compressor for its blocks, so they have to be written anew.
TEST(StackingTest, AnotherCompressorMeansCopying) {
  index::Index idx = small_block_index(store::compressors::Compressor::kNone, false);
  index::SegmentMeta input = testing::write_docs(idx, id_docs("plain-", 8, 70));
  // The same directory, merged into an LZ4 store.
  index::IndexMeta metas;
  metas.index_settings = idx.settings();
  metas.index_settings.docstore_compression = store::compressors::Compressor::kLz4;
  metas.schema = idx.schema();
  // A second index over the same directory, so the input's files can be found through it while the
  // merged segment follows the LZ4 setting.
  index::Index lz4 = index::Index::open_from_metas(idx.directory(), metas, idx.tracker());
  const uint64_t before = store::lz4_blocks_compressed();
  auto merged = testing::merge_segments(lz4, {input});
  ASSERT_TRUE(merged.has_value()) << merged.error().display();
  // One compression for each of the 8 single-document blocks shows that none was taken over as it
  // was.
  EXPECT_EQ(store::lz4_blocks_compressed() - before, 8u);
  auto reader = index::SegmentReader::open(lz4.segment(*merged)).value();
  auto store = store::StoreReader::open(reader.store_file(), 2).value();
  // Reading back through the new store checks that its recorded compressor matches its blocks: the
  // ids below could not be decoded otherwise.
  EXPECT_EQ(store.compressor(), store::compressors::Compressor::kLz4);
  for (uint32_t d = 0; d < 8; ++d)
    EXPECT_EQ(stored_id(store, d).substr(0, 7), "plain-" + std::to_string(d));
}

// Runs each parameterized test twice, without and with the dedicated compressor thread.
INSTANTIATE_TEST_SUITE_P(CompressorThread, StackingTest, ::testing::Bool());

}  // namespace
}  // namespace brennox::indexer
