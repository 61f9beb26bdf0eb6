/*
 * Tests a document store from the bytes written to the documents read back. Stores come either
 * from the real writer, through an in-memory sink whose state the test keeps, or are assembled by
 * hand from raw blocks and checkpoint layers, so that the index can contradict the blocks. They
 * are then read by id, by the in-order walk and by stacking into another writer. Many document
 * texts carry their own id, so a read from the wrong place shows up as a wrong text. The last
 * tests cover the block cache and the writer's compressor thread.
 */
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/common/binary.h"
#include "text_engine/common/bitset.h"
#include "text_engine/core/directory/directory_test_util.h"
#include "text_engine/core/fastfield/alive_bitset.h"
#include "text_engine/core/schema/document/stored_document.h"
#include "text_engine/core/store/doc_store_footer.h"
#include "text_engine/core/store/reader.h"
#include "text_engine/core/store/store_test_util.h"
#include "text_engine/core/store/writer.h"

namespace brennox::store {
namespace {

using compressors::Compressor;
using testing::sink_into;
using testing::SinkState;

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Writes `docs` through store_raw and returns the finished store's bytes.
std::vector<uint8_t> write_store(const std::vector<std::vector<uint8_t>>& docs, Compressor c,
                                 size_t block_size, bool dedicated) {
  // Shared with the sink, so the bytes can still be inspected after the writer has closed.
  auto state = std::make_shared<SinkState>();
  auto writer = StoreWriter::create(sink_into(state), c, block_size, dedicated);
  EXPECT_TRUE(writer.has_value());
  for (const auto& d : docs) EXPECT_TRUE(writer->store_raw(d).has_value());
  EXPECT_TRUE(writer->close().has_value());
  EXPECT_TRUE(state->terminated);
  return state->bytes;
}

StoreReader open_store(std::vector<uint8_t> bytes, size_t cache = 10) {
  auto reader = StoreReader::open(common::FileSlice::from(std::move(bytes)), cache);
  EXPECT_TRUE(reader.has_value()) << reader.error().message();
  return std::move(reader).value();
}

// The text names the document's position, which lets a test recognise a document read under the
// wrong id. Lengths matter to the block sizes used below: 5 bytes up to doc-9, 6 up to doc-99, 7
// up to doc-999.
std::vector<std::vector<uint8_t>> numbered_docs(size_t n) {
  std::vector<std::vector<uint8_t>> docs;
  for (size_t i = 0; i < n; ++i) docs.push_back(bytes_of("doc-" + std::to_string(i)));
  return docs;
}

// The text of a BrennoxError of a kind that carries one, else its display form.
std::string message_of(const error::BrennoxError& e) {
  if (auto* m = e.get_if<error::ErrorKind::kInvalidArgument>()) return *m;
  if (auto* m = e.get_if<error::ErrorKind::kInternalError>()) return *m;
  // The I/O error is held through a pointer, hence the second dereference.
  if (auto* m = e.get_if<error::ErrorKind::kIoError>()) return (*m)->message();
  return e.display();
}

std::string text(const common::SharedBytes& b) {
  return std::string(common::as_string_view(b.as_slice()));
}

TEST(StoreFormat, EmptyStoreIs29BytesWithSkipOffsetZero) {
  for (Compressor c : {Compressor::kNone, Compressor::kLz4}) {
    for (bool dedicated : {false, true}) {
      auto bytes = write_store({}, c, 16384, dedicated);
      // One byte of skip index and 28 of footer, with no block data before them.
      ASSERT_EQ(bytes.size(), 29u);
      EXPECT_EQ(bytes[0], 0x80);  // VInt 0: no layers
      auto footer = DocStoreFooter::from_bytes(common::Bytes(bytes).subspan(1));
      EXPECT_EQ(footer.doc_store_version, 2u);
      EXPECT_EQ(footer.offset, 0u);
      EXPECT_EQ(footer.compressor_code, static_cast<uint8_t>(c));
      // The footer starts at byte 1 and its compressor code is at size - 16, here byte 13; the 15
      // bytes after it must be zero.
      for (size_t i = 14; i < 29; ++i) EXPECT_EQ(bytes[i], 0) << i;
      StoreReader reader = open_store(bytes);
      EXPECT_TRUE(reader.checkpoints().empty());
      // SkipIndex::find answers document 0 of an index without layers with the empty byte range
      // [0, 0), so this pins that the caller still gets a failed lookup and not an empty document.
      auto doc = reader.doc_bytes(0);
      ASSERT_FALSE(doc.has_value());
      EXPECT_EQ(message_of(doc.error()), "Failed to lookup Doc #0.");
      EXPECT_FALSE(reader.iter_raw(nullptr).next().has_value());
    }
  }
}

// With block size 0 each document is a block: the layer structure by block count.
TEST(StoreFormat, LayersByBlockCount) {
  struct Case {
    size_t blocks;
    size_t layers;
    size_t top_checkpoints;
  };
  // The cases sit on both sides of each carry. The eighth block fills the bottom CheckpointBlock,
  // whose checkpoint opens a second layer; the ninth adds a second checkpoint there when the
  // writer finishes. At 64 the second layer fills too and opens a third, and the 65th block is
  // carried through both layers to give the top its second checkpoint.
  for (Case c : {Case{1, 1, 1}, Case{7, 1, 7}, Case{8, 2, 1}, Case{9, 2, 2}, Case{64, 3, 1},
                 Case{65, 3, 2}}) {
    SCOPED_TRACE(c.blocks);
    StoreReader reader =
        open_store(write_store(numbered_docs(c.blocks), Compressor::kNone, 0, false));
    const SkipIndex& skip = reader.skip_index();
    ASSERT_EQ(skip.layers().size(), c.layers);
    // Layers are in file order, so the front one is the top.
    LayerCursor top(skip.layers().front(), 0);
    std::vector<Checkpoint> top_cps;
    while (auto cp = top.next()) top_cps.push_back(*cp);
    ASSERT_EQ(top_cps.size(), c.top_checkpoints);
    EXPECT_EQ(top_cps.front().doc_start, 0u);
    EXPECT_EQ(top_cps.back().doc_end, c.blocks);
    if (c.blocks == 9) {
      // Top: one block of two checkpoints covering 8 and 1 blocks.
      EXPECT_EQ(top_cps[0].doc_end, 8u);
      EXPECT_EQ(top_cps[1].doc_start, 8u);
    }
    auto cps = reader.checkpoints();
    // The bottom layer keeps one checkpoint per block however many layers lie above it.
    ASSERT_EQ(cps.size(), c.blocks);
    for (size_t i = 0; i < cps.size(); ++i) {
      EXPECT_EQ(cps[i].doc_start, i);
      EXPECT_EQ(cps[i].doc_end, i + 1);
      EXPECT_EQ(text(reader.doc_bytes(static_cast<uint32_t>(i)).value()),
                "doc-" + std::to_string(i));
    }
    // The first id past the end must fail and not fall back to the last block.
    EXPECT_FALSE(reader.doc_bytes(static_cast<uint32_t>(c.blocks)).has_value());
  }
}

TEST(StoreFormat, LayerTableIsCumulative) {
  // 64 one-document blocks give three layers, so the table has more than one end offset to
  // accumulate.
  StoreReader reader = open_store(write_store(numbered_docs(64), Compressor::kNone, 0, false));
  auto bytes = write_store(numbered_docs(64), Compressor::kNone, 0, false);
  auto footer = DocStoreFooter::from_bytes(common::Bytes(bytes).last(28));
  // The skip index lies between the block data, which ends at the footer's offset, and the 28-byte
  // footer.
  common::Bytes skip =
      common::Bytes(bytes).subspan(footer.offset, bytes.size() - 28 - footer.offset);
  // Each read_vint consumes what it decodes from `skip`, so the checks below depend on this order:
  // the count, then the ends.
  ASSERT_EQ(common::read_vint(skip).value(), 3u);
  uint64_t total = 0;
  for (const auto& layer : reader.skip_index().layers()) {
    total += layer.size();
    EXPECT_EQ(common::read_vint(skip).value(), total);
  }
  // With the table consumed only the layers remain, and the last cumulative end equals their whole
  // length.
  EXPECT_EQ(skip.size(), total);
}

// The flush test: length + 8 per document strictly greater than the block size.
TEST(StoreFormat, BlockAtExactlyTheBlockSizeStaysOpen) {
  // Two documents of 10 bytes: 20 + 16 = 36.
  std::vector<std::vector<uint8_t>> docs(3, std::vector<uint8_t>(10, 'x'));
  EXPECT_EQ(
      open_store(write_store(docs, Compressor::kNone, 36, false)).checkpoints().front().doc_end,
      3u);  // 36 stays open; the third document (54 > 36) closes the block
  // Now 36 > 35 holds after the second document, so the third starts a block of its own.
  EXPECT_EQ(
      open_store(write_store(docs, Compressor::kNone, 35, false)).checkpoints().front().doc_end,
      2u);
  // Raw block layout: documents, start offsets, count.
  auto bytes = write_store({bytes_of("ab"), bytes_of("c")}, Compressor::kNone, 100, false);
  // The start offsets are 0 and 2 and the count is 2, each a little-endian u32. The first block
  // begins at byte 0 of the store.
  std::vector<uint8_t> raw = {'a', 'b', 'c', 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0};
  ASSERT_GE(bytes.size(), raw.size());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + raw.size()), raw);
}

TEST(StoreFormat, EmptyDocumentsAreKept) {
  std::vector<std::vector<uint8_t>> docs = {{}, bytes_of("a"), {}};
  // At block size 0 an empty document still counts 8 and closes its block, so each one stands
  // alone. At 100 the three count 1 + 24 = 25 and share a block with start offsets 0, 0 and 1,
  // where an empty document is a range of equal ends.
  for (size_t block_size : {0, 100}) {
    StoreReader reader = open_store(write_store(docs, Compressor::kLz4, block_size, false));
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(text(reader.doc_bytes(i).value()), i == 1 ? "a" : "");
    }
  }
}

// ---- round trip ----

schema::Schema stored_text_schema() {
  // The fields get the ids 0 and 1 in the order they are added; the helpers below use these
  // numbers directly.
  schema::SchemaBuilder builder;
  schema::TextOptions stored;
  stored.stored = true;
  builder.add_field(schema::FieldEntry("body", schema::FieldType::str(stored)));
  builder.add_field(schema::FieldEntry("hidden", schema::FieldType::str({})));
  return std::move(builder).build();
}

// The bytes the store should hold for `doc`. The predicate repeats the schema's choice, keeping
// field 0 and leaving out the unstored field 1, so the two have to change together.
std::vector<uint8_t> stored_bytes(const schema::document::CompactDoc& doc) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(schema::document::StoredDocumentWriter(out)
                  .write_document(doc, [](schema::document::FieldId f) { return f == 0; })
                  .has_value());
  return out;
}

// The texts of the documents live in one buffer; each document and its expected stored bytes
// are rebuilt from it when needed, so the large run holds the texts and one store at a time.
void round_trip(size_t num_docs, size_t max_len) {
  const schema::Schema schema = stored_text_schema();
  // A fixed seed gives the same documents on every run, so a failing index can be reproduced.
  std::mt19937 rng(7);
  std::string texts;
  std::vector<size_t> ends;
  for (size_t i = 0; i < num_docs; ++i) {
    // The range includes 0 and `max_len`, so empty texts can occur among the long ones.
    const size_t len = rng() % (max_len + 1);
    for (size_t k = 0; k < len; ++k) texts.push_back(static_cast<char>('a' + rng() % 8));
    ends.push_back(texts.size());
  }
  auto make_doc = [&](size_t i) {
    schema::document::CompactDoc doc;
    // `ends` holds running totals: document i occupies [ends[i - 1], ends[i]) of `texts`, and the
    // first one starts at 0.
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    EXPECT_TRUE(
        doc.add_text(0, std::string_view(texts).substr(begin, ends[i] - begin)).has_value());
    // This text must not reach the store. If the writer kept it, the stored bytes would differ
    // from stored_bytes, which filters it out.
    EXPECT_TRUE(doc.add_text(1, "not stored").has_value());
    return doc;
  };
  for (Compressor c : {Compressor::kLz4, Compressor::kNone}) {
    for (bool dedicated : {false, true}) {
      // Size 0 puts each document in its own block, 100 closes a block after a few short documents
      // or one long one, and 16384 lets several documents share a block. With two compressors and
      // two threading modes this makes 12 stores.
      for (size_t block_size : {0, 100, 16384}) {
        SCOPED_TRACE(::testing::Message() << compressors::json_name(c) << " dedicated=" << dedicated
                                          << " block=" << block_size);
        auto state = std::make_shared<SinkState>();
        auto writer = StoreWriter::create(sink_into(state), c, block_size, dedicated).value();
        for (size_t i = 0; i < num_docs; ++i) {
          ASSERT_TRUE(writer.store_document(make_doc(i), schema).has_value());
        }
        ASSERT_TRUE(writer.close().has_value());
        // The bytes are moved, not copied, so the store is not held twice during the large run.
        StoreReader reader = open_store(std::move(state->bytes), 100);
        auto it = reader.iter_raw(nullptr);
        size_t n = 0;
        // Each document is read twice, by the walk and by id, and both are compared with the same
        // expected bytes, so an error in either path is told apart by the line that fails.
        while (auto item = it.next()) {
          ASSERT_TRUE(item->has_value()) << n;
          const std::vector<uint8_t> expected = stored_bytes(make_doc(n));
          ASSERT_TRUE(std::ranges::equal((*item)->as_slice(), expected)) << n;
          auto bytes = reader.doc_bytes(static_cast<uint32_t>(n));
          ASSERT_TRUE(bytes.has_value()) << n;
          ASSERT_TRUE(std::ranges::equal(bytes->as_slice(), expected)) << n;
          // Decoding costs more than comparing bytes, so a sample of the documents is decoded.
          // Encoding the result again must give the same bytes, which shows that the stored field
          // came through unchanged.
          if (n % 97 == 0) {
            auto doc = reader.get(static_cast<uint32_t>(n));
            ASSERT_TRUE(doc.has_value()) << n;
            ASSERT_EQ(stored_bytes(*doc), expected) << n;
          }
          ++n;
        }
        // The loop also stops when the walk ends too early, which the comparisons inside it cannot
        // notice.
        EXPECT_EQ(n, num_docs);
        EXPECT_EQ(message_of(reader.doc_bytes(static_cast<uint32_t>(num_docs)).error()),
                  "Failed to lookup Doc #" + std::to_string(num_docs) + ".");
      }
    }
  }
}

TEST(StoreRoundTrip, VariantMatrix) { round_trip(3000, 4000); }
// Texts average 20,000 bytes, so the buffer alone takes about 2 GB.
TEST(SlowStoreRoundTrip, HundredThousandDocumentsUpTo40KB) { round_trip(100000, 40000); }

TEST(StoreReaderIter, SkipsDeletedDocumentsAndStillReadsTheirBlock) {
  // Blocks of two documents: [0,1] [2,3] [4,5].
  StoreReader reader = open_store(write_store(numbered_docs(6), Compressor::kLz4, 20, false), 0);
  // One document counts 5 + 8 = 13, which stays within the block size of 20; two count 26 and
  // close the block.
  ASSERT_EQ(reader.checkpoints().size(), 3u);
  // Starts with all six documents alive and then deletes both documents of the middle block and
  // one of the last.
  common::BitSet bits = common::BitSet::with_max_value_and_full(6);
  bits.remove(2);
  bits.remove(3);
  bits.remove(5);
  fastfield::AliveBitSet alive(
      common::ReadOnlyBitSet::open(common::SharedBytes(bits.serialize_to_vec())));
  auto it = reader.iter_raw(&alive);
  std::vector<std::string> got;
  while (auto item = it.next()) got.push_back(text(item->value()));
  EXPECT_EQ(got, (std::vector<std::string>{"doc-0", "doc-1", "doc-4"}));
  // With a cache of capacity 0 each block read is a miss. Three misses therefore mean one read per
  // block: doc-0 and doc-1 share a read, and the fully deleted middle block is still read.
  EXPECT_EQ(reader.cache_stats().misses, 3u);
}

// ---- stacking ----

TEST(StoreStack, ShiftsCheckpointsAndNeverRecompresses) {
  for (bool dedicated : {false, true}) {
    SCOPED_TRACE(dedicated);
    auto docs_a = numbered_docs(1000);
    auto source = open_store(write_store(numbered_docs(300), Compressor::kLz4, 100, false));
    // Taken now because stacking consumes the source reader.
    const auto source_cps = source.checkpoints();
    // Read after the source has been written, since writing it compressed blocks as well; only the
    // target writer's work may count in the difference.
    const uint64_t before = lz4_blocks_compressed();
    auto state = std::make_shared<SinkState>();
    auto writer = StoreWriter::create(sink_into(state), Compressor::kLz4, 100, dedicated).value();
    for (const auto& d : docs_a) ASSERT_TRUE(writer.store_raw(d).has_value());
    // The open block is sent before the stacked blocks.
    ASSERT_TRUE(writer.stack(std::move(source)).has_value());
    ASSERT_TRUE(writer.store_raw(bytes_of("after")).has_value());
    ASSERT_TRUE(writer.close().has_value());
    StoreReader reader = open_store(state->bytes);
    auto cps = reader.checkpoints();
    // Only the writer's own blocks were compressed.
    EXPECT_EQ(lz4_blocks_compressed() - before, cps.size() - source_cps.size());
    // Find the first stacked checkpoint: it starts at document 1000.
    size_t first = 0;
    while (cps[first].doc_start != 1000) ++first;
    // The stacked blocks follow the writer's own, so the first one's start is the distance by
    // which the source's byte ranges move. The document ids move by the 1000 documents already
    // stored.
    const uint64_t byte_shift = cps[first].byte_start;
    for (size_t i = 0; i < source_cps.size(); ++i) {
      EXPECT_EQ(cps[first + i].doc_start, source_cps[i].doc_start + 1000);
      EXPECT_EQ(cps[first + i].doc_end, source_cps[i].doc_end + 1000);
      EXPECT_EQ(cps[first + i].byte_start, source_cps[i].byte_start + byte_shift);
      EXPECT_EQ(cps[first + i].byte_end, source_cps[i].byte_end + byte_shift);
    }
    for (uint32_t i = 0; i < 1000; ++i)
      EXPECT_EQ(text(reader.doc_bytes(i).value()), "doc-" + std::to_string(i));
    // The source's texts start again at doc-0, so document 1000 must read doc-0 and document 1299
    // doc-299.
    for (uint32_t i = 0; i < 300; ++i) {
      EXPECT_EQ(text(reader.doc_bytes(1000 + i).value()), "doc-" + std::to_string(i));
    }
    // The writer goes on numbering after the stacked documents: 1000 + 300 = 1300.
    EXPECT_EQ(text(reader.doc_bytes(1300).value()), "after");
  }
}

TEST(StoreStack, IntoEmptyWriterKeepsCheckpointsAndRefusesMismatch) {
  auto bytes = write_store(numbered_docs(50), Compressor::kNone, 64, false);
  auto state = std::make_shared<SinkState>();
  auto writer = StoreWriter::create(sink_into(state), Compressor::kNone, 64, false).value();
  ASSERT_TRUE(writer.stack(open_store(bytes)).has_value());
  ASSERT_TRUE(writer.close().has_value());
  // With nothing stored before, ids and offsets move by 0, so the copied blocks, the rebuilt index
  // and the footer reproduce the source byte for byte.
  EXPECT_EQ(state->bytes, bytes);

  auto lz4 =
      StoreWriter::create(sink_into(std::make_shared<SinkState>()), Compressor::kLz4, 64, false)
          .value();
  // Stacked blocks are copied as they are and the footer names one compressor for the whole store,
  // so a source with another compressor cannot be taken in.
  EXPECT_FALSE(lz4.stack(open_store(bytes)).has_value());
}

// ---- reader texts and damage ----

std::vector<uint8_t> with_footer(std::vector<uint8_t> bytes, uint32_t version, uint8_t code) {
  // The version fills the first 4 bytes of the 28-byte footer, and the compressor code is its byte
  // 12, 16 from the end of the store. The rest of the footer is left alone.
  std::memcpy(bytes.data() + bytes.size() - 28, &version, 4);
  bytes[bytes.size() - 16] = code;
  return bytes;
}

TEST(StoreReaderErrors, Texts) {
  const auto good = write_store(numbered_docs(20), Compressor::kLz4, 50, false);
  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;
    common::IoErrorKind kind;
  };
  // 27 bytes is one short of a footer. The other two stores are sound apart from one footer field
  // each, so the error can only come from that field.
  std::vector<Case> cases = {
      {std::vector<uint8_t>(27, 0),
       "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27)",
       common::IoErrorKind::kUnexpectedEof},
      {with_footer(good, 3, 1), "Invalid doc store version 3", common::IoErrorKind::kInvalidData},
      {with_footer(good, 2, 2), "unknown compressor id 2", common::IoErrorKind::kInvalidData},
  };
  for (const Case& c : cases) {
    auto r = StoreReader::open(common::FileSlice::from(c.bytes), 1);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    // The kind is checked next to the text because it differs between a store that is too short
    // and one with invalid content.
    EXPECT_EQ(r.error().kind(), c.kind);
  }
  // Version 1 is read (its dates are microseconds, decided by the document reader).
  StoreReader v1 = open_store(with_footer(good, 1, 1));
  EXPECT_EQ(v1.doc_store_version(), 1u);
  // The blocks and the index are read in the same way under version 1, down to the last document.
  EXPECT_EQ(text(v1.doc_bytes(19).value()), "doc-19");
  auto missing = v1.get(20);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error::ErrorKind::kInvalidArgument);
  EXPECT_EQ(message_of(missing.error()), "Failed to lookup Doc #20.");
}

// A store of one block of one document whose stored bytes are `stored`.
std::vector<uint8_t> one_block_store(const std::vector<uint8_t>& stored, Compressor c) {
  std::vector<uint8_t> out = stored;
  SkipIndexBuilder builder;
  // The checkpoint claims one document in all of `stored`, whatever those bytes really hold. The
  // index and footer are sound, so the store opens and the damage only shows when the block is
  // read.
  builder.insert(Checkpoint{0, 1, 0, stored.size()});
  builder.finish_into(out);
  DocStoreFooter footer;
  footer.offset = stored.size();
  footer.compressor_code = static_cast<uint8_t>(c);
  auto f = footer.to_bytes();
  out.insert(out.end(), f.begin(), f.end());
  return out;
}

TEST(StoreReaderErrors, DamagedBlocks) {
  struct Case {
    std::vector<uint8_t> stored;
    Compressor compressor;
    std::string message;  // empty: any error
  };
  // Declares 50 raw bytes, decodes to 5: "abcde" as one literal run.
  const std::vector<uint8_t> short_decode = {50, 0, 0, 0, 0x50, 'a', 'b', 'c', 'd', 'e'};
  // The fourth case declares 2147483647 raw bytes over a one-byte body. In the uncompressed cases
  // the last four bytes are the count: 9 documents would need 36 bytes of offsets before it, count
  // 0 contradicts the checkpoint's one document, and offset 7 lies outside a document area of 1
  // byte.
  const std::vector<Case> cases = {
      {{1, 2, 3},
       Compressor::kLz4,
       "doc store lz4 block of 3 bytes is shorter than its 4-byte length"},
      {short_decode, Compressor::kLz4,
       "doc store block not completely decompressed, data corruption"},
      {{0xff, 0xff, 0xff, 0x7f, 0x10}, Compressor::kLz4, ""},  // huge declared length
      {{9, 0, 0, 0}, Compressor::kNone, ""},                   // count 9 in 4 bytes
      {{'a', 0, 0, 0, 0, 0, 0, 0}, Compressor::kNone, ""},     // count 0
      {{'a', 7, 0, 0, 0, 1, 0, 0, 0}, Compressor::kNone, ""},  // offset past the documents
  };
  for (const Case& c : cases) {
    StoreReader reader = open_store(one_block_store(c.stored, c.compressor));
    auto r = reader.doc_bytes(0);
    ASSERT_FALSE(r.has_value()) << c.message;
    if (!c.message.empty()) {
      EXPECT_EQ(message_of(r.error()), c.message);
    }
    auto block = reader.read_block(reader.checkpoints().front());
    // The lz4 cases already fail while the block is decompressed, so read_block reports them too.
    // For the uncompressed ones the damage lies in the offsets and the count, and only the
    // document read is checked.
    if (c.compressor == Compressor::kLz4) {
      ASSERT_FALSE(block.has_value());
      EXPECT_EQ(block.error().kind(), common::IoErrorKind::kInvalidData);
    }
  }
  // Position checks of a block of two documents.
  common::SharedBytes two(std::vector<uint8_t>{'a', 'b', 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0});
  // The second document runs from its start offset 1 to the end of the document area, which is 2
  // bytes long.
  EXPECT_EQ(StoreReader::block_read_index(two, 1).value(), (common::ByteRange{1, 2}));
  // Both positions are outside the block but fail differently: the one equal to the count as an
  // I/O error, the one beyond it with the text expected below.
  EXPECT_EQ(StoreReader::block_read_index(two, 2).error().kind(), error::ErrorKind::kIoError);
  EXPECT_EQ(message_of(StoreReader::block_read_index(two, 3).error()),
            "Attempted to read doc from wrong block");
}

// An uncompressed block: the documents, their u32 start offsets, their count.
std::vector<uint8_t> raw_block(const std::vector<std::string>& docs) {
  std::vector<uint8_t> out;
  std::vector<uint32_t> starts;
  for (const std::string& d : docs) {
    starts.push_back(static_cast<uint32_t>(out.size()));
    out.insert(out.end(), d.begin(), d.end());
  }
  // The count goes in as one more u32 after the offsets, so a single loop writes the whole
  // trailer. The block of "x" takes 1 + 4 + 4 = 9 bytes.
  starts.push_back(static_cast<uint32_t>(docs.size()));
  for (uint32_t v : starts) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  return out;
}

// One layer of a skip index: a CheckpointBlock per group (whose checkpoints follow one
// another), and the checkpoints that locate those blocks for the layer above.
struct Layer {
  // The serialised CheckpointBlocks, back to back.
  std::vector<uint8_t> bytes;
  // One checkpoint per group, with byte ranges inside `bytes`. A test may alter these before
  // building the layer above from them.
  std::vector<Checkpoint> upper;
};

// Does by hand what LayerBuilder does while flushing, but with groups of the caller's choosing. A
// group must not be empty, since its first and last checkpoints give the document range.
Layer layer_of(const std::vector<std::vector<Checkpoint>>& groups) {
  Layer layer;
  for (const auto& group : groups) {
    CheckpointBlock block;
    for (const Checkpoint& c : group) block.push(c);
    const uint64_t start = layer.bytes.size();
    block.serialize_into(layer.bytes);
    layer.upper.push_back(
        {group.front().doc_start, group.back().doc_end, start, layer.bytes.size()});
  }
  return layer;
}

// Checkpoints of consecutive blocks of `block_len` bytes holding `counts` documents.
std::vector<Checkpoint> chain(const std::vector<uint32_t>& counts, uint64_t block_len) {
  // For example the counts {3, 2} and a length of 22 give documents [0, 3) in bytes [0, 22) and
  // [3, 5) in [22, 44). The blocks must all have this one length for the byte ranges to match.
  std::vector<Checkpoint> out;
  uint32_t doc = 0;
  for (uint32_t n : counts) {
    const uint64_t byte = out.size() * block_len;
    out.push_back({doc, doc + n, byte, byte + block_len});
    doc += n;
  }
  return out;
}

// An uncompressed store of `blocks` whose skip index has `layers`, top first; they may
// disagree with the blocks.
std::vector<uint8_t> hand_built_store(const std::vector<std::vector<uint8_t>>& blocks,
                                      const std::vector<Layer>& layers) {
  std::vector<uint8_t> out;
  for (const auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
  // The skip index starts here, and the footer has to point at it.
  const uint64_t data_len = out.size();
  common::VInt::serialize_into_vec(layers.size(), out);
  uint64_t end = 0;
  // Appends the running total, so the table has the cumulative ends that SkipIndex::open expects.
  // The layers must follow in the same order.
  for (const Layer& l : layers) common::VInt::serialize_into_vec(end += l.bytes.size(), out);
  for (const Layer& l : layers) out.insert(out.end(), l.bytes.begin(), l.bytes.end());
  // The compressor code keeps its default, under which the blocks are read as uncompressed.
  DocStoreFooter footer;
  footer.offset = data_len;
  auto f = footer.to_bytes();
  out.insert(out.end(), f.begin(), f.end());
  return out;
}

// Two one-document blocks whose bottom-layer checkpoints leave a gap in the document ids.
TEST(StoreReaderErrors, CheckpointsThatDoNotFollowAreRefused) {
  const std::vector<uint8_t> block = raw_block({"x"});
  // The gap is placed between two CheckpointBlocks, since the checkpoints inside one have to
  // follow one another. The index has a single layer, and as a top layer it should be one block,
  // so layers_fit refuses it.
  const std::vector<uint8_t> out = hand_built_store(
      {block, block}, {layer_of({{Checkpoint{0, 1, 0, block.size()}},
                                 // should start at doc 1
                                 {Checkpoint{5, 6, block.size(), 2 * block.size()}}})});

  auto writer =
      StoreWriter::create(sink_into(std::make_shared<SinkState>()), Compressor::kNone, 64, false)
          .value();
  auto stacked = writer.stack(open_store(out));
  ASSERT_FALSE(stacked.has_value());
  // Stacking must refuse the source; copying it would carry the gap into the new store's ids.
  EXPECT_EQ(stacked.error().kind(), common::IoErrorKind::kInvalidData);

  StoreReader reader = open_store(out);
  // The walk follows the bottom layer in order, so it delivers the first block before it meets the
  // gap.
  auto it = reader.iter_raw(nullptr);
  EXPECT_EQ(text(it.next()->value()), "x");
  auto gap = it.next();
  ASSERT_TRUE(gap.has_value());
  ASSERT_FALSE(gap->has_value());
  EXPECT_EQ(gap->error().kind(), error::ErrorKind::kDataCorruption);
  // The error is reported once and then the walk is over, so a merge that keeps calling does not
  // loop on it.
  EXPECT_FALSE(it.next().has_value());
}

// Returns nothing because the ASSERT macros need a void function. A failed ASSERT leaves this
// helper only, and the calling test goes on.
void expect_corrupt(const error::Result<common::SharedBytes>& r, const std::string& what) {
  ASSERT_FALSE(r.has_value()) << what << " read " << text(*r);
  EXPECT_EQ(r.error().kind(), error::ErrorKind::kDataCorruption) << what;
}

// Checkpoints that number the documents otherwise than the blocks hold them: no document is
// read from another's place (neither by id nor by the merge's walk), and stacking refuses them.
TEST(StoreReaderErrors, CheckpointsThatMiscountTheBlocksAreCorruption) {
  const std::vector<uint8_t> ab = raw_block({"doc-0", "doc-1"});
  const std::vector<uint8_t> cd = raw_block({"doc-2", "doc-3"});
  // chain lays its blocks out at one length, so both must have the same size.
  ASSERT_EQ(ab.size(), cd.size());
  const std::vector<uint8_t> whole = raw_block({"doc-0", "doc-1", "doc-2", "doc-3"});
  struct Case {
    const char* name;
    std::vector<uint8_t> store;
    uint32_t readable;  // documents below this read as themselves
  };
  // Documents readable is 0 in both damaged cases. In the first, the miscounted block is the one
  // starting at document 0, so nothing before it can be vouched for; in the second, the top block
  // does not start at document 0 and the descent itself fails.
  const Case cases[] = {
      // The first block's count 2 became 3: the second block would start at doc 3.
      {"count", hand_built_store({ab, cd}, {layer_of({chain({3, 2}, ab.size())})}), 0},
      // The first document 0 became 1: every document would read its predecessor.
      {"first document",
       hand_built_store({whole}, {layer_of({{Checkpoint{1, 5, 0, whole.size()}}})}), 0},
      {"sound", hand_built_store({ab, cd}, {layer_of({chain({2, 2}, ab.size())})}), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreReader reader = open_store(c.store);
    // Document 4 is one past the four that exist. The damaged indexes count it as present and must
    // report corruption, while the sound one reports a failed lookup.
    for (uint32_t doc = 0; doc < 5; ++doc) {
      const std::string id = "doc-" + std::to_string(doc);
      auto r = reader.doc_bytes(doc);
      if (doc < c.readable) {
        EXPECT_EQ(text(r.value()), id);
      } else if (c.readable == 0) {
        expect_corrupt(r, id);
      } else {
        EXPECT_EQ(message_of(r.error()), "Failed to lookup Doc #" + std::to_string(doc) + ".");
      }
    }
    auto it = reader.iter_raw(nullptr);
    for (uint32_t doc = 0; doc < c.readable; ++doc) {
      EXPECT_EQ(text(it.next()->value()), "doc-" + std::to_string(doc));
    }
    // The walk has to fail on its very first item; delivering a document first would already give
    // it a wrong id.
    if (c.readable == 0) {
      auto item = it.next();
      ASSERT_TRUE(item.has_value());
      expect_corrupt(*item, "the walk's first document");
    }
    EXPECT_FALSE(it.next().has_value());
    auto writer =
        StoreWriter::create(sink_into(std::make_shared<SinkState>()), Compressor::kNone, 64, false)
            .value();
    auto stacked = writer.stack(open_store(c.store));
    // Opening succeeds for all of these stores, so stacking needs a check of its own and may
    // accept only the sound one.
    EXPECT_EQ(stacked.has_value(), c.readable != 0);
  }
}

// Two layers over nine one-document blocks: the third block's count 1 became 2, so the first
// bottom CheckpointBlock spans [0, 9) where the top layer says [0, 8). Its documents are
// refused; the second bottom block, which fits, still reads.
TEST(StoreReaderErrors, BottomBlockThatDoesNotSpanItsUpperCheckpoint) {
  std::vector<std::vector<uint8_t>> blocks;
  for (int i = 0; i < 9; ++i) blocks.push_back(raw_block({"doc-" + std::to_string(i)}));
  // Each text has 5 bytes, so the nine blocks are equally long at 5 + 4 + 4 = 13 bytes, as chain
  // requires.
  const uint64_t len = blocks[0].size();
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged);
    std::vector<uint32_t> counts(9, 1);
    if (damaged) counts[2] = 2;
    // With the count changed, the third checkpoint becomes [2, 4) and the ones after it move up by
    // one, so the eighth ends at 9.
    const std::vector<Checkpoint> bottom = chain(counts, len);
    // The second bottom block starts from its own first document.
    Layer low =
        layer_of({{bottom.begin(), bottom.begin() + 8}, {Checkpoint{8, 9, 8 * len, 9 * len}}});
    // layer_of took 9 from the damaged group; putting back 8 creates the contradiction with the
    // lower layer. In the sound round the value is 8 already.
    low.upper[0].doc_end = 8;  // the top layer as the writer made it
    const Layer top = layer_of({low.upper});
    const std::vector<uint8_t> store = hand_built_store(blocks, {top, low});
    StoreReader reader = open_store(store);
    for (uint32_t doc = 0; doc < 8; ++doc) {
      auto r = reader.doc_bytes(doc);
      if (damaged) {
        expect_corrupt(r, std::to_string(doc));
      } else {
        EXPECT_EQ(text(r.value()), "doc-" + std::to_string(doc));
      }
    }
    // The descent for document 8 takes the second upper checkpoint and never opens the damaged
    // block.
    EXPECT_EQ(text(reader.doc_bytes(8).value()), "doc-8");
    auto writer =
        StoreWriter::create(sink_into(std::make_shared<SinkState>()), Compressor::kNone, 64, false)
            .value();
    // Stacking copies all the blocks, so one misfit anywhere refuses the whole store, although
    // document 8 can be read by id.
    EXPECT_EQ(writer.stack(open_store(store)).has_value(), !damaged);
  }
}

// Every single-bit flip of the skip index of a store of one layer and of one of three layers:
// each document reads as itself or fails, by id and by the merge's walk.
TEST(StoreReaderErrors, SkipIndexFlipsNeverReadAnotherDocument) {
  // Five documents fill a block of size 64 at each text length here, so 30 documents make 6 blocks
  // and one layer, and 600 make 120 blocks and three layers. The two go through different checks:
  // one layer is compared with the blocks' counts, several are compared with each other.
  for (size_t docs : {size_t{30}, size_t{600}}) {
    SCOPED_TRACE(docs);
    const auto good = write_store(numbered_docs(docs), Compressor::kLz4, 64, false);
    // The skip index begins where the block data ends, so the flips below leave the blocks and the
    // footer untouched.
    const uint64_t skip_start = open_store(good).block_data_len();
    ASSERT_EQ(open_store(good).skip_index().layers().size(), docs == 30 ? 1u : 3u);
    for (size_t at = skip_start; at + DocStoreFooter::kSizeInBytes < good.size(); ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        std::vector<uint8_t> bytes = good;
        bytes[at] ^= static_cast<uint8_t>(1u << bit);
        auto reader = StoreReader::open(common::FileSlice::from(bytes), 4);
        // Refusing to open is a valid outcome for a damaged index.
        if (!reader.has_value()) continue;
        // The bound includes the first id past the end. No document carries that text, so any
        // successful read there fails the comparison.
        for (uint32_t d = 0; d <= docs; ++d) {
          auto r = reader->doc_bytes(d);
          if (r.has_value()) {
            ASSERT_EQ(text(*r), "doc-" + std::to_string(d)) << "byte " << at << " bit " << bit;
          }
        }
        auto it = reader->iter_raw(nullptr);
        // Needs no upper bound: the walk ends, reports an error, or delivers a document whose text
        // does not match, which stops the test.
        for (uint32_t d = 0;; ++d) {
          auto item = it.next();
          if (!item || !item->has_value()) break;
          ASSERT_EQ(text(**item), "doc-" + std::to_string(d)) << "byte " << at << " bit " << bit;
        }
      }
    }
  }
}

TEST(StoreReaderErrors, FlipsAndTruncationsNeverCrash) {
  const auto good = write_store(numbered_docs(200), Compressor::kLz4, 64, false);
  const auto good_none = write_store(numbered_docs(200), Compressor::kNone, 64, false);
  std::mt19937 rng(11);
  // Both stores are used because damage in a compressed block is met by the decompressor, while in
  // an uncompressed one it reaches the offsets and the count directly.
  for (const auto* base : {&good, &good_none}) {
    for (int round = 0; round < 400; ++round) {
      std::vector<uint8_t> bytes = *base;
      // A quarter of the rounds cut the store to a shorter length, possibly to nothing. The others
      // flip one to three bits anywhere, the footer included.
      if (round % 4 == 0) {
        bytes.resize(rng() % bytes.size());
      } else {
        for (int k = 0; k < 1 + round % 3; ++k) bytes[rng() % bytes.size()] ^= 1u << (rng() % 8);
      }
      auto reader = StoreReader::open(common::FileSlice::from(bytes), 2);
      if (!reader.has_value()) continue;
      // Steps of 7 reach from 0 to 203, so the last id is past the 200 documents. The results are
      // ignored, as returning at all is what is tested.
      for (uint32_t d = 0; d < 210; d += 7) (void)reader->doc_bytes(d);
      (void)reader->get(3);
      auto it = reader->iter_raw(nullptr);
      // The limit lies above the 200 documents, so a sound walk can finish, and a damaged count
      // cannot keep the loop going.
      for (int i = 0; i < 300; ++i) {
        auto item = it.next();
        if (!item || !item->has_value()) break;
      }
      // The writer takes the reader's compressor, so that stacking is not refused for a mismatch
      // before it looks at the damaged index.
      auto w = StoreWriter::create(sink_into(std::make_shared<SinkState>()), reader->compressor(),
                                   64, false)
                   .value();
      (void)w.stack(std::move(reader).value());
    }
  }
}

// ---- cache ----

TEST(BlockCache, LeastRecentlyUsedEviction) {
  BlockCache cache(2);
  cache.put(1, common::SharedBytes(bytes_of("A")));
  cache.put(2, common::SharedBytes(bytes_of("B")));
  EXPECT_TRUE(cache.get(1).has_value());             // A
  cache.put(3, common::SharedBytes(bytes_of("C")));  // evicts B
  EXPECT_FALSE(cache.get(2).has_value());
  EXPECT_EQ(text(*cache.get(1)), "A");
  EXPECT_TRUE(cache.get(3).has_value());
  // The lookups of 1, 1 again and 3 hit; the one of 2, evicted by then, misses. Insertions count
  // as neither.
  EXPECT_EQ(cache.stats().hits, 3u);
  EXPECT_EQ(cache.stats().misses, 1u);
  EXPECT_EQ(cache.stats().num_entries, 2u);
}

TEST(BlockCache, ThroughTheReader) {
  // At block size 0 each document is its own block, so document ids stand for cache keys in the
  // counts below.
  auto bytes = write_store(numbered_docs(30), Compressor::kLz4, 0, false);
  StoreReader none = open_store(bytes, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(none.doc_bytes(5).has_value());
  // Capacity 0 keeps nothing, so reading the same document three times loads its block three
  // times.
  EXPECT_EQ(none.cache_stats().misses, 3u);
  EXPECT_EQ(none.cache_stats().hits, 0u);

  StoreReader two = open_store(bytes, 2);
  for (uint32_t d : {0u, 1u, 0u, 2u, 1u, 0u}) ASSERT_TRUE(two.doc_bytes(d).has_value());
  // 0 miss, 1 miss, 0 hit, 2 miss (evicts 1), 1 miss (evicts 0), 0 miss.
  EXPECT_EQ(two.cache_stats().hits, 1u);
  EXPECT_EQ(two.cache_stats().misses, 5u);

  // Four cached blocks for 30 in use make the threads evict each other's blocks while the texts
  // are being compared.
  StoreReader shared = open_store(bytes, 4);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // 7 and 30 have no common factor, so each thread goes through all 30 documents, starting
        // from a different one.
        uint32_t d = static_cast<uint32_t>((i * 7 + t) % 30);
        auto b = shared.doc_bytes(d);
        if (!b || text(*b) != "doc-" + std::to_string(d)) ++wrong;
      }
    });
  }
  // The count is read only after the joins, when no thread can still add to it.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- the compressor thread ----

TEST(StoreWriterThread, WriteErrorReachesNextSendOrClose) {
  for (bool flush_after : {true, false}) {
    SCOPED_TRACE(flush_after);
    auto state = std::make_shared<SinkState>();
    // The sink fails at the first write, which happens on the compressor thread and not in the
    // call that stored the document.
    state->fail_after = 0;
    auto writer = StoreWriter::create(sink_into(state), Compressor::kLz4, 0, true).value();
    EXPECT_EQ(directory::testing::count_threads_named("docstore-compr"), 1u);
    // Each document is a block; the thread fails on the first one.
    bool failed = false;
    if (flush_after) {
      // The thread fails at its own pace, so the first calls may still succeed. The loop keeps
      // sending until one of them reports the failure.
      for (int i = 0; i < 50 && !failed; ++i) {
        auto r = writer.store_raw(bytes_of("document"));
        if (!r) {
          EXPECT_EQ(r.error().message(), "injected write failure");
          failed = true;
        }
      }
      EXPECT_TRUE(failed);
      auto closed = writer.close();
      ASSERT_FALSE(closed.has_value());
      // The failing store_raw has already joined the thread and handed over its error, so close
      // finds nothing left to join.
      EXPECT_EQ(closed.error().message(), "Thread already joined.");
    } else {
      // A single send is not expected to report anything; here close is the first to join the
      // thread, and so the one to return the write error.
      ASSERT_TRUE(writer.store_raw(bytes_of("document")).has_value());
      auto closed = writer.close();
      ASSERT_FALSE(closed.has_value());
      EXPECT_EQ(closed.error().message(), "injected write failure");
    }
    EXPECT_TRUE(directory::testing::eventually(
        [] { return directory::testing::count_threads_named("docstore-compr") == 0; }));
    // A store whose write failed must not be marked as complete.
    EXPECT_FALSE(state->terminated);
  }
}

TEST(StoreWriterThread, DroppedWriterJoinsWithoutCompletingTheFile) {
  auto state = std::make_shared<SinkState>();
  {
    // The inner scope destroys the writer without a close.
    auto writer = StoreWriter::create(sink_into(state), Compressor::kNone, 0, true).value();
    ASSERT_TRUE(writer.store_raw(bytes_of("a")).has_value());
  }
  EXPECT_FALSE(state->terminated);
  // Checked once without waiting: the destructor must have joined the thread before it returned.
  EXPECT_EQ(directory::testing::count_threads_named("docstore-compr"), 0u);
}

TEST(StoreWriter, MemoryUsageCountsBufferAndOffsets) {
  auto writer = StoreWriter::create(sink_into(std::make_shared<SinkState>()), Compressor::kNone,
                                    1 << 20, false)
                    .value();
  // 1000 + 8 is far below the block size of 1 << 20, so the document stays in the open block,
  // where it accounts for its bytes and one 4-byte start offset.
  ASSERT_TRUE(writer.store_raw(std::vector<uint8_t>(1000, 'x')).has_value());
  EXPECT_GE(writer.memory_usage(), 1000u + 4u);
}

}  // namespace
}  // namespace brennox::store
