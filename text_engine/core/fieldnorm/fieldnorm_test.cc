/*
 * Exercises the norm writer, the file round trip and the reader over one small schema whose four
 * fields cover norms present, norms absent and norms requested on a field that is not indexed. The
 * writer tests look at slots directly, while the directory test sends the same kind of data
 * through a managed in-memory directory and reads it back. The last test compares the closed-form
 * id computation with a plain table search.
 */
#include "text_engine/core/fieldnorm/fieldnorm.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "src/common/check.h"
#include "text_engine/core/directory/managed_directory.h"
#include "text_engine/core/directory/ram_directory.h"

namespace brennox::fieldnorm {
namespace {

using schema::Field;
using schema::FieldEntry;
using schema::FieldType;

// id (text, norms), tags (facet), count (u64 indexed with norms), plain (u64 not indexed).
schema::Schema test_schema() {
  schema::SchemaBuilder b;
  schema::TextOptions text;
  text.indexing = schema::TextFieldIndexing{};
  b.add_field(FieldEntry("text", FieldType::str(text)));
  b.add_field(FieldEntry("tags", FieldType::facet({})));
  schema::NumericOptions counted;
  counted.indexed = true;
  counted.fieldnorms = true;
  b.add_field(FieldEntry("count", FieldType::u64(counted)));
  schema::NumericOptions plain;
  plain.fieldnorms = true;  // not indexed: no norms
  b.add_field(FieldEntry("plain", FieldType::u64(plain)));
  return std::move(b).build();
}

TEST(FieldNormsWriter, ListsIndexedFieldsWithNorms) {
  auto fields = FieldNormsWriter::fields_with_fieldnorm(test_schema());
  // Field ids are positions in the schema, so the facet at 1 and the unindexed number at 3 leave
  // gaps.
  EXPECT_EQ(fields, (std::vector<Field>{Field(0), Field(2)}));
}

TEST(FieldNormsWriter, RecordsFillsAndCountsCapacity) {
  FieldNormsWriter w = FieldNormsWriter::for_schema(test_schema());
  // Two slots reserve 1000 bytes each before anything is recorded.
  EXPECT_EQ(w.mem_usage(), 2000u);
  // Document 0 is skipped, so its byte is filled with id 0.
  w.record(1, Field(0), 3);
  w.record(0, Field(2), 3);
  w.record(0, Field(1), 7);   // facet: no slot, ignored
  w.record(0, Field(99), 7);  // outside the schema, ignored
  w.fill_up_to_max_doc(3);
  EXPECT_EQ(*w.slot(Field(0)), (std::vector<uint8_t>{0, 3, 0}));
  EXPECT_EQ(*w.slot(Field(2)), (std::vector<uint8_t>{3, 0, 0}));
  EXPECT_EQ(w.slot(Field(1)), nullptr);
  EXPECT_THROW(
      {
        try {
          // The slot holds 3 bytes after the fill, so document 1 counts as already recorded.
          w.record(1, Field(0), 5);
        } catch (const kovadb::AssertionFailure& e) {
          EXPECT_STREQ(e.what(), "Cannot register a given fieldnorm twice");
          // Rethrown so that the surrounding EXPECT_THROW still sees the exception after the
          // message is compared.
          throw;
        }
      },
      kovadb::AssertionFailure);
  // Starts at 3, the first document past the fill, and grows the slot to 1500 bytes, beyond its
  // initial capacity.
  for (uint32_t d = 3; d < 1500; ++d) w.record(d, Field(0), 1);
  EXPECT_GE(w.mem_usage(), 1500u + 1000u);
  EXPECT_EQ(w.mem_usage(), w.slot(Field(0))->capacity() + w.slot(Field(2))->capacity());
}

TEST(FieldNormsWriter, WritesSectionsThroughManagedDirectory) {
  auto managed = directory::ManagedDirectory::wrap(std::make_unique<directory::RamDirectory>());
  ASSERT_TRUE(managed);
  const std::filesystem::path path = "seg.fieldnorm";
  {
    // The inner scope ends the lives of the writer and the serializer before the file is opened
    // for reading.
    auto handle = managed->open_write(path);
    ASSERT_TRUE(handle);
    FieldNormsWriter w = FieldNormsWriter::for_schema(test_schema());
    w.record(1, Field(0), 3);
    w.record(2, Field(2), 2 + 3);  // two values of one document, summed by the caller
    // Without the fill the text section would hold 2 bytes and its reader would report 2
    // documents.
    w.fill_up_to_max_doc(3);
    FieldNormsSerializer ser{directory::CompositeWrite(std::move(*handle))};
    ASSERT_TRUE(std::move(w).serialize(std::move(ser)));
  }
  auto file = managed->open_read(path);
  ASSERT_TRUE(file);
  auto readers = FieldNormReaders::open(*file);
  ASSERT_TRUE(readers);
  auto text = readers->get_field(Field(0));
  ASSERT_TRUE(text && text->has_value());
  auto bytes = (*text)->num_docs();
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ((*text)->fieldnorm_id(0), 0);
  EXPECT_EQ((*text)->fieldnorm_id(1), 3);
  EXPECT_EQ((*text)->fieldnorm_id(2), 0);
  auto count = readers->get_field(Field(2));
  ASSERT_TRUE(count && count->has_value());
  EXPECT_EQ((*count)->fieldnorm(2), 5u);
  auto facet = readers->get_field(Field(1));
  ASSERT_TRUE(facet);
  EXPECT_FALSE(facet->has_value());
}

TEST(FieldNormReader, ConstantForm) {
  FieldNormReader r = FieldNormReader::constant(10, 41);
  EXPECT_EQ(r.num_docs(), 10u);
  EXPECT_EQ(r.fieldnorm_id(7), 41);
  EXPECT_EQ(r.fieldnorm(7), 42u);
}

TEST(FieldNormTable, RoundTripsExactCountsAndTableValues) {
  for (uint32_t c = 0; c < 40; ++c) EXPECT_EQ(id_to_fieldnorm(fieldnorm_to_id(c)), c);
  for (uint32_t id = 0; id < 256; ++id) {
    EXPECT_EQ(fieldnorm_to_id(FIELDNORM_TABLE[id]), id);
    // Where neighbours differ by one, the count below is itself a table value. Only gaps test
    // rounding down: id 48 stands for 56, so 55 must give id 47, which stands for 54.
    if (id > 0 && FIELDNORM_TABLE[id] - 1 != FIELDNORM_TABLE[id - 1]) {
      EXPECT_EQ(fieldnorm_to_id(FIELDNORM_TABLE[id] - 1), id - 1);
    }
  }
  EXPECT_EQ(fieldnorm_to_id(4294967295u), 255);
  // Against the plain search over the table, across the whole u32 range.
  uint32_t c = 1;
  for (int i = 0; i < 200000; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, and the fixed start value makes each run test the
    // same counts.
    c = c * 1664525u + 1013904223u;
    // The varying shift spreads the counts over all magnitudes; unshifted values would seldom be
    // small.
    uint32_t count = c >> (c % 32);
    auto it = std::upper_bound(FIELDNORM_TABLE.begin(), FIELDNORM_TABLE.end(), count);
    // upper_bound finds the first value above the count, so the wanted id is one before it. The
    // table starts at 0, so there is always such an entry.
    ASSERT_EQ(fieldnorm_to_id(count), (it - FIELDNORM_TABLE.begin()) - 1) << count;
  }
}

}  // namespace
}  // namespace brennox::fieldnorm
