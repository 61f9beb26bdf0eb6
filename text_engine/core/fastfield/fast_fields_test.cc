#include <gtest/gtest.h>

#include "text_engine/core/fastfield/fast_field_readers.h"
#include "text_engine/core/fastfield/fast_fields_writer.h"
#include "text_engine/testing/text_schema.h"

namespace brennox::fastfield {
namespace {

using schema::FieldEntry;
using schema::FieldType;
using schema::document::OwnedValue;

std::vector<uint8_t> flush(uint32_t num_docs) {
  tokenizer::TokenizerManager tokenizers;
  auto writer = FastFieldsWriter::for_schema(::brennox::testing::system_text_schema(), tokenizers);
  EXPECT_TRUE(writer);
  for (uint32_t d = 0; d < num_docs; ++d) {
    schema::document::CompactDoc doc;
    EXPECT_TRUE(doc.add_text(0, "rec" + std::to_string(d)));
    EXPECT_TRUE(doc.add_text(1, "some words here"));
    EXPECT_TRUE(writer->add_document(doc));
  }
  EXPECT_EQ(writer->num_docs(), num_docs);
  common::VecSink sink;
  EXPECT_TRUE(std::move(*writer).serialize(sink));
  return sink.take();
}

TEST(FastFieldsWriter, SystemSchemaWritesTheEmptyStore) {
  std::vector<uint8_t> three = flush(3);
  ASSERT_EQ(three.size(), 52u);
  EXPECT_EQ(std::vector<uint8_t>(three.end() - 12, three.end()),
            (std::vector<uint8_t>{3, 0, 0, 0, 2, 0, 0, 0, 2, 0x71, 0x77, 0x42}));
  std::vector<uint8_t> many = flush(1000);
  EXPECT_EQ(std::vector<uint8_t>(many.end() - 12, many.end()),
            (std::vector<uint8_t>{0xE8, 3, 0, 0, 2, 0, 0, 0, 2, 0x71, 0x77, 0x42}));

  auto readers = FastFieldReaders::open(common::FileSlice::from(three),
                                        ::brennox::testing::system_text_schema());
  ASSERT_TRUE(readers);
  EXPECT_EQ(readers->columnar().num_rows(), 3u);
  auto text = readers->dynamic_column_handle("text", columnar::ColumnType::kStr);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(),
            "An invalid argument was passed: 'Field \"text\" is not configured as fast field'");
  auto unknown = readers->resolve_field("nosuch");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
  auto path_on_plain = readers->resolve_field("id.x");
  ASSERT_TRUE(path_on_plain);
  EXPECT_FALSE(path_on_plain->has_value());
}

schema::FieldType json_field(bool expand_dots) {
  schema::JsonObjectOptions json;
  json.fast = schema::FastFieldTextOptions::is_enabled_flag(true);
  json.expand_dots_enabled = expand_dots;
  return FieldType::json_object(json);
}

TEST(FastFieldsWriter, UnknownFastTokenizerIsRefused) {
  tokenizer::TokenizerManager tokenizers;
  for (bool json : {false, true}) {
    schema::SchemaBuilder b;
    auto fast = schema::FastFieldTextOptions::enabled_with_tokenizer(schema::TokenizerName("x"));
    if (json) {
      schema::JsonObjectOptions o;
      o.fast = fast;
      b.add_field(FieldEntry("attrs", FieldType::json_object(o)));
    } else {
      schema::TextOptions o;
      o.fast = fast;
      b.add_field(FieldEntry("title", FieldType::str(o)));
    }
    auto w = FastFieldsWriter::for_schema(std::move(b).build(), tokenizers);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().display(), "An invalid argument was passed: 'Tokenizer \"x\" not found'");
  }
}

// One document per call of `docs`, written and reopened.
FastFieldReaders write_docs(const schema::Schema& schema,
                            const std::vector<std::vector<std::pair<uint32_t, OwnedValue>>>& docs) {
  tokenizer::TokenizerManager tokenizers;
  auto w = FastFieldsWriter::for_schema(schema, tokenizers);
  EXPECT_TRUE(w);
  for (const auto& values : docs) {
    schema::document::CompactDoc doc;
    for (const auto& [field, v] : values) EXPECT_TRUE(doc.push_field_value(field, v));
    EXPECT_TRUE(w->add_document(doc));
  }
  common::VecSink sink;
  EXPECT_TRUE(std::move(*w).serialize(sink));
  return *FastFieldReaders::open(common::FileSlice::from(sink.take()), schema);
}

std::vector<std::string> column_names(const FastFieldReaders& r) {
  std::vector<std::string> out;
  auto columns = r.columnar().iter_columns();
  for (const auto& [name, handle] : *columns) {
    out.push_back(name + "/" + std::string(columnar::debug_name(handle.column_type())));
  }
  return out;
}

TEST(FastFieldsWriter, SeveralValuesOfOneRow) {
  schema::SchemaBuilder b;
  schema::NumericOptions fast;
  fast.fast = true;
  b.add_field(FieldEntry("n", FieldType::u64(fast)));
  schema::Schema schema = std::move(b).build();
  // Values offered one by one, and an array with a null in it; each empty document added
  // afterwards only counts the row.
  tokenizer::TokenizerManager tokenizers;
  auto w = FastFieldsWriter::for_schema(schema, tokenizers);
  ASSERT_TRUE(w);
  const schema::document::CompactDoc empty;
  OwnedValue five(uint64_t{5}), seven(uint64_t{7});
  OwnedValue array(OwnedValue::Array{uint64_t{1}, OwnedValue(), uint64_t{2}});
  ASSERT_TRUE(w->add_doc_value(0, 0, five));
  ASSERT_TRUE(w->add_doc_value(0, 0, seven));
  ASSERT_TRUE(w->add_document(empty));
  ASSERT_TRUE(w->add_document(empty));
  ASSERT_TRUE(w->add_doc_value(2, 0, array));
  ASSERT_TRUE(w->add_document(empty));
  common::VecSink sink;
  ASSERT_TRUE(std::move(*w).serialize(sink));
  FastFieldReaders r = *FastFieldReaders::open(common::FileSlice::from(sink.take()), schema);
  auto column = **r.column_opt<uint64_t>("n");
  std::vector<std::vector<uint64_t>> rows(3);
  for (uint32_t d = 0; d < 3; ++d) column.values_for_doc(d, rows[d]);
  EXPECT_EQ(rows, (std::vector<std::vector<uint64_t>>{{5, 7}, {}, {1, 2}}));
}

TEST(FastFieldsWriter, DatesAreTruncatedTowardZeroOutsideJson) {
  schema::SchemaBuilder b;
  schema::DateOptions seconds;
  seconds.fast = true;
  b.add_field(FieldEntry("s", FieldType::date(seconds)));
  schema::DateOptions nanos = seconds;
  nanos.precision = common::DateTimePrecision::kNanoseconds;
  b.add_field(FieldEntry("n", FieldType::date(nanos)));
  b.add_field(FieldEntry("j", json_field(false)));
  schema::Schema schema = std::move(b).build();
  auto at = [](int64_t ns) { return common::DateTime::from_timestamp_nanos(ns); };
  FastFieldReaders r = write_docs(schema, {{{0, at(1'500'000'000)},
                                            {0, at(-1'500'000'000)},
                                            {1, at(1'500'000'001)},
                                            {2, OwnedValue::Object{{"t", at(-1'500'000'000)}}}}});
  std::vector<common::DateTime> got;
  (*r.column_opt<common::DateTime>("s"))->values_for_doc(0, got);
  EXPECT_EQ(got, (std::vector<common::DateTime>{at(1'000'000'000), at(-1'000'000'000)}));
  EXPECT_EQ((*r.column_opt<common::DateTime>("n"))->first(0), at(1'500'000'001));
  EXPECT_EQ((*r.column_opt<common::DateTime>("j.t"))->first(0), at(-1'500'000'000));
}

TEST(FastFieldsWriter, JsonColumnNamesAndSkippedValues) {
  schema::SchemaBuilder b;
  b.add_field(FieldEntry("attrs", json_field(false)));
  b.add_field(FieldEntry("x.attrs", json_field(true)));
  schema::Schema schema = std::move(b).build();
  OwnedValue nested = OwnedValue::Object{{"a", OwnedValue::Object{{"b", uint64_t{1}}}},
                                         {"x.y", int64_t{-2}},
                                         {"k", OwnedValue::Array{uint64_t{1}, uint64_t{2}}},
                                         {"none", OwnedValue()},
                                         {"bytes", std::vector<uint8_t>{1}},
                                         {"facet", *schema::Facet::from_text("/a")}};
  FastFieldReaders r = write_docs(schema, {{{0, nested}, {1, nested}}});
  EXPECT_EQ(column_names(r), (std::vector<std::string>{"attrs\x01"
                                                       "a\x01"
                                                       "b/I64",
                                                       "attrs\x01"
                                                       "k/I64",
                                                       "attrs\x01"
                                                       "x.y/I64",
                                                       "x.attrs\x01"
                                                       "a\x01"
                                                       "b/I64",
                                                       "x.attrs\x01"
                                                       "k/I64",
                                                       "x.attrs\x01"
                                                       "x\x01"
                                                       "y/I64"}));
  std::vector<int64_t> k;
  (*r.column_opt<int64_t>("attrs.k"))->values_for_doc(0, k);
  EXPECT_EQ(k, (std::vector<int64_t>{1, 2}));
}

// The type of the column u64_lenient_for_type picks among `allowed`, if any.
std::optional<columnar::ColumnType> lenient_type(const FastFieldReaders& r,
                                                 const std::vector<columnar::ColumnType>& allowed,
                                                 std::string_view name) {
  auto got = r.u64_lenient_for_type(std::span<const columnar::ColumnType>(allowed), name);
  EXPECT_TRUE(got);
  if (!got || !*got) return std::nullopt;
  return (*got)->second;
}

TEST(FastFieldReaders, LookupsOfNamesAndTypes) {
  schema::SchemaBuilder b;
  b.add_field(FieldEntry("attrs", json_field(false)));
  b.add_field(FieldEntry("dotted", json_field(true)));
  schema::NumericOptions fast;
  fast.fast = true;
  b.add_field(FieldEntry("count", FieldType::u64(fast)));
  schema::BytesOptions bytes;
  bytes.fast = true;
  b.add_field(FieldEntry("raw", FieldType::bytes(bytes)));
  schema::Schema schema = std::move(b).build();
  FastFieldReaders r =
      write_docs(schema, {{{0, OwnedValue::Object{{"n", int64_t{-1}}}}, {2, uint64_t{4}}},
                          {{0, OwnedValue::Object{{"n", 1.5}, {"s", "text"}}}},
                          {{3, std::vector<uint8_t>{7}}}});

  struct Case {
    std::string name;
    std::optional<std::string> column;
  };
  const Case cases[] = {
      {"attrs.a.b",
       "attrs\x01"
       "a\x01"
       "b"},
      {"attrs.a\\.b",
       "attrs\x01"
       "a.b"},
      {"dotted.a\\.b",
       "dotted\x01"
       "a\x01"
       "b"},
      {"count", "count"},
      {"count.x", std::nullopt},
      {"nosuch", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = r.resolve_field(c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.column) << c.name;
  }

  using columnar::ColumnType;
  auto lenient = [&](std::vector<ColumnType> allowed) {
    return lenient_type(r, allowed, "attrs.n");
  };
  // The path holds an F64 column (the numbers -1 and 1.5 promote to F64) only.
  EXPECT_EQ(lenient({ColumnType::kF64, ColumnType::kI64, ColumnType::kU64}), ColumnType::kF64);
  EXPECT_EQ(lenient({ColumnType::kDateTime}), std::nullopt);
  auto codes = *r.u64_lenient_for_type(std::nullopt, "count");
  ASSERT_TRUE(codes);
  EXPECT_EQ(codes->second, ColumnType::kU64);
  EXPECT_EQ(codes->first.first(0), 4u);
  EXPECT_FALSE(r.str("raw")->has_value());
  EXPECT_TRUE(r.str("attrs.s")->has_value());
  EXPECT_FALSE(r.column_opt<columnar::Ipv6Addr>("count")->has_value());
}

TEST(FastFieldReaders, LenientLookupTakesTheLowestAllowedType) {
  // One JSON path holding an I64 and an F64 column, as a merge may leave it: the blobs of two
  // single-column stores written under one name.
  common::VecSink two;
  {
    columnar::ColumnarSerializer s(two);
    for (columnar::ColumnType t : {columnar::ColumnType::kI64, columnar::ColumnType::kF64}) {
      columnar::ColumnarWriter one;
      if (t == columnar::ColumnType::kI64) {
        one.record_numerical(0, "c", columnar::NumericalValue::i64(-1));
      } else {
        one.record_numerical(0, "c", columnar::NumericalValue::f64(2.5));
      }
      common::VecSink blob_file;
      ASSERT_TRUE(one.serialize(1, blob_file));
      auto reader = *columnar::ColumnarReader::open(common::FileSlice::from(blob_file.take()));
      auto blob = *reader.read_columns("c")->at(0).file_slice().read_bytes();
      columnar::ColumnSerializer c = s.start_column(
          "attrs\x01"
          "n",
          t);
      ASSERT_TRUE(c.write_all(blob.as_slice()));
      ASSERT_TRUE(c.finalize());
    }
    ASSERT_TRUE(s.finish(1));
  }
  schema::SchemaBuilder b;
  b.add_field(FieldEntry("attrs", json_field(false)));
  FastFieldReaders r =
      *FastFieldReaders::open(common::FileSlice::from(two.take()), std::move(b).build());
  using columnar::ColumnType;
  auto lenient = [&](std::vector<ColumnType> allowed) {
    return lenient_type(r, allowed, "attrs.n");
  };
  EXPECT_EQ(lenient({ColumnType::kF64, ColumnType::kI64, ColumnType::kU64}), ColumnType::kI64);
  EXPECT_EQ(lenient({ColumnType::kF64}), ColumnType::kF64);
  EXPECT_EQ(lenient({ColumnType::kDateTime}), std::nullopt);
  EXPECT_EQ((*r.u64_lenient_for_type(std::nullopt, "attrs.n"))->second, ColumnType::kI64);
}

}  // namespace
}  // namespace brennox::fastfield
