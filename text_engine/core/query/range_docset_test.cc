#include "text_engine/core/query/range_docset.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/fastfield/fast_field_readers.h"
#include "text_engine/core/fastfield/fast_fields_writer.h"

namespace brennox::query {
namespace {

using columnar::Column;

// A u64 column "n" of `num_docs` documents; document d holds values(d) (none, one or more).
Column<uint64_t> u64_column(uint32_t num_docs,
                            const std::function<std::vector<uint64_t>(uint32_t)>& values) {
  schema::SchemaBuilder b;
  schema::NumericOptions fast;
  fast.fast = true;
  b.add_field(schema::FieldEntry("n", schema::FieldType::u64(fast)));
  schema::Schema schema = std::move(b).build();
  tokenizer::TokenizerManager tokenizers;
  auto writer = fastfield::FastFieldsWriter::for_schema(schema, tokenizers).value();
  for (uint32_t d = 0; d < num_docs; ++d) {
    schema::document::CompactDoc doc;
    for (uint64_t v : values(d)) {
      EXPECT_TRUE(doc.push_field_value(0, schema::document::OwnedValue(v)).has_value());
    }
    EXPECT_TRUE(writer.add_document(doc).has_value());
  }
  common::VecSink sink;
  EXPECT_TRUE(std::move(writer).serialize(sink).has_value());
  auto readers =
      fastfield::FastFieldReaders::open(common::FileSlice::from(sink.take()), schema).value();
  return readers.column_opt<uint64_t>("n").value().value();
}

std::vector<uint64_t> identity(uint32_t d) { return {d}; }

TEST(RangeDocSetTest, WindowsDoubleFrom128AndStopAtTheColumnEnd) {
  // Every document matches: each window's matches are consumed before the next one is read.
  RangeDocSet<uint64_t> all({0, 999}, u64_column(1000, identity));
  EXPECT_EQ(all.size_hint(), 1000u);
  std::vector<uint32_t> scanned_when_reached;  // next_doc_to_scan on entering each window
  uint32_t last_scan = 0;
  for (DocId d = all.doc(), expected = 0; d != TERMINATED; d = all.advance(), ++expected) {
    ASSERT_EQ(d, expected);
    if (all.next_doc_to_scan() != last_scan) {
      last_scan = all.next_doc_to_scan();
      scanned_when_reached.push_back(last_scan);
    }
  }
  EXPECT_EQ(scanned_when_reached, (std::vector<uint32_t>{128, 384, 896, 1000}));

  // Without a match the first fetch runs through all windows to the end.
  RangeDocSet<uint64_t> none({5000, 6000}, u64_column(1000, identity));
  EXPECT_EQ(none.doc(), TERMINATED);
  EXPECT_EQ(none.next_doc_to_scan(), 1000u);
  EXPECT_EQ(none.scan_window(), 1024u);

  // 128 + 256 + ... + 65,536 = 131,008 documents, then windows of 100,000.
  RangeDocSet<uint64_t> capped(
      {1, 1}, u64_column(300'000, [](uint32_t) { return std::vector<uint64_t>{0}; }));
  EXPECT_EQ(capped.doc(), TERMINATED);
  EXPECT_EQ(capped.scan_window(), 100'000u);
  EXPECT_EQ(capped.next_doc_to_scan(), 300'000u);
}

TEST(RangeDocSetTest, SeeksResetTheWindowOnlyWhenFarFromThePreviousTarget) {
  RangeDocSet<uint64_t> docs({0, 9999}, u64_column(10'000, identity));
  EXPECT_EQ(docs.next_doc_to_scan(), 128u);
  EXPECT_EQ(docs.scan_window(), 256u);

  // The first seek resets; the scan restarts at the target, skipping what lies before it.
  EXPECT_EQ(docs.seek(1000), 1000u);
  EXPECT_EQ(docs.next_doc_to_scan(), 1128u);
  EXPECT_EQ(docs.scan_window(), 256u);
  // Targets less than 128 after the previous one keep the grown window.
  EXPECT_EQ(docs.seek(1050), 1050u);
  EXPECT_EQ(docs.seek(1127), 1127u);
  EXPECT_EQ(docs.seek(1200), 1200u);
  EXPECT_EQ(docs.next_doc_to_scan(), 1456u);
  EXPECT_EQ(docs.scan_window(), 512u);
  // Exactly 128 further resets.
  EXPECT_EQ(docs.seek(1328), 1328u);
  EXPECT_EQ(docs.next_doc_to_scan(), 1456u);  // still inside the buffered window
  EXPECT_EQ(docs.scan_window(), 128u);
  EXPECT_EQ(docs.seek(5000), 5000u);
  EXPECT_EQ(docs.next_doc_to_scan(), 5128u);
  // A backward target keeps the current document; the wrapped distance resets the window.
  EXPECT_EQ(docs.seek(10), 5000u);
  EXPECT_EQ(docs.doc(), 5000u);
  EXPECT_EQ(docs.advance(), 5001u);
  EXPECT_EQ(docs.scan_window(), 128u);
  EXPECT_EQ(docs.seek(9999), 9999u);
  EXPECT_EQ(docs.advance(), TERMINATED);

  RangeDocSet<uint64_t> ended({0, 9999}, u64_column(10'000, identity));
  EXPECT_EQ(ended.seek(TERMINATED), TERMINATED);
  EXPECT_EQ(ended.doc(), TERMINATED);
}

// Multi-valued documents with several values in range come once; documents without values
// and the ones out of range are skipped; fill_buffer gives the same ids as advance.
TEST(RangeDocSetTest, MultiValuedDocumentsComeOnceThroughAdvanceAndFillBuffer) {
  auto values = [](uint32_t d) {
    std::vector<uint64_t> v;
    for (uint32_t k = 0; k < d % 4; ++k) v.push_back((d * 7 + k * 13) % 50);
    return v;
  };
  const uint32_t n = 3000;
  std::vector<uint32_t> expected;
  for (uint32_t d = 0; d < n; ++d) {
    for (uint64_t v : values(d)) {
      if (v >= 10 && v <= 30) {
        expected.push_back(d);
        break;
      }
    }
  }
  Column<uint64_t> column = u64_column(n, values);
  RangeDocSet<uint64_t> walked({10, 30}, column);
  std::vector<uint32_t> by_advance;
  for (DocId d = walked.doc(); d != TERMINATED; d = walked.advance()) by_advance.push_back(d);
  EXPECT_EQ(by_advance, expected);

  RangeDocSet<uint64_t> filled({10, 30}, column);
  std::vector<uint32_t> by_fill;
  std::array<DocId, docset::DOC_BUFFER_LEN> buffer{};
  for (;;) {
    const size_t got = filled.fill_buffer(buffer);
    by_fill.insert(by_fill.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(got));
    if (got < docset::DOC_BUFFER_LEN) break;
    ASSERT_NE(filled.doc(), TERMINATED);
    EXPECT_EQ(filled.doc(), expected[by_fill.size()]);  // stands on the first not delivered
  }
  EXPECT_EQ(by_fill, expected);
  EXPECT_EQ(filled.doc(), TERMINATED);
}

}  // namespace
}  // namespace brennox::query
