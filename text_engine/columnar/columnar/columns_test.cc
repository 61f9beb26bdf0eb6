/*
 * Writes columns of each kind through ColumnarWriter, reopens the serialized bytes and checks what
 * comes back, both as typed values and as the raw u64 codes underneath. The helpers form the usual
 * path: write_and_open gives a reader, handle picks a column by name and type, and typed, blob or
 * codes look at it at different depths. Other tests damage single bytes of a column blob and
 * expect an error. The last ones view numerical columns as another numerical type and compare
 * range searches on such views with a plain scan.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "text_engine/columnar/columnar/column_writers.h"
#include "text_engine/columnar/columnar/reader.h"
#include "text_engine/columnar/columnar/writer.h"

namespace brennox::columnar {
namespace {

using Bytes8 = std::vector<uint8_t>;

// Serializes w for num_rows rows and opens the result. The writer is taken by const reference, so
// a test can serialize it again with another row count. Rows recorded in w must lie below
// num_rows.
ColumnarReader write_and_open(const ColumnarWriter& w, uint32_t num_rows) {
  common::VecSink sink;
  EXPECT_TRUE(w.serialize(num_rows, sink));
  auto r = ColumnarReader::open(common::FileSlice::from(sink.take()));
  EXPECT_TRUE(r);
  return std::move(*r);
}

// Finds the column of the given type among those sharing the name, since one name may carry
// several types. When there is none, it records a failure and returns a handle over an empty
// slice, because the function has to return something.
DynamicColumnHandle handle(const ColumnarReader& r, std::string_view name, ColumnType type) {
  auto handles = r.read_columns(name);
  EXPECT_TRUE(handles);
  for (auto& h : *handles) {
    if (h.column_type() == type) return h;
  }
  ADD_FAILURE() << "no column " << name;
  return DynamicColumnHandle(common::FileSlice::empty(), 2, type);
}

Bytes8 blob(const DynamicColumnHandle& h) {
  auto b = h.file_slice().read_bytes();
  return Bytes8(b->data(), b->data() + b->size());
}

// Opens the handle and returns a copy of the typed column, as the opened variant it points into
// ends with this function. T must match the stored type, otherwise get_if yields null.
template <typename T>
Column<T> typed(const DynamicColumnHandle& h) {
  auto c = h.open();
  EXPECT_TRUE(c) << c.error().message();
  const Column<T>* t = c->get_if<Column<T>>();
  EXPECT_NE(t, nullptr);
  return *t;
}

// Collects the values row by row, so a row without values shows up as an empty inner vector and
// repeated values keep their order.
template <typename T>
std::vector<std::vector<T>> rows_of(const Column<T>& c, uint32_t num_rows) {
  std::vector<std::vector<T>> out(num_rows);
  for (uint32_t r = 0; r < num_rows; ++r) c.values_for_doc(r, out[r]);
  return out;
}

// Lists the stored codes by value position, not by row. In an optional or multivalued column the
// two differ: values on rows 0 and 2 sit at positions 0 and 1.
std::vector<uint64_t> codes(const Column<uint64_t>& c) {
  std::vector<uint64_t> out;
  for (uint32_t i = 0; i < c.num_vals(); ++i) out.push_back(c.values().get_val(i));
  return out;
}

TEST(NumericalColumns, BlobsAndCodes) {
  ColumnarWriter w;
  // Without this declaration 5 and 7 would fit I64 and the column would be written with that type,
  // as happens to "opt" below, which records a u64 and is read back as I64.
  w.declare_column("full", ColumnType::kU64, false);
  for (auto [row, v] : {std::pair{0u, 5ull}, {1u, 7ull}, {2u, 5ull}}) {
    w.record_numerical(row, "full", NumericalValue::u64(v));
  }
  w.record_numerical(0, "signed", NumericalValue::i64(-1));
  w.record_numerical(1, "signed", NumericalValue::i64(3));
  w.record_numerical(0, "float", NumericalValue::f64(1.5));
  w.record_numerical(1, "float", NumericalValue::f64(-1.5));
  // An integer among floats is converted when the column is written. The largest u64 has no exact
  // double and reads back as 1.8446744073709552e19, which is 2^64.
  w.record_numerical(2, "float", NumericalValue::u64(~uint64_t{0}));
  w.record_numerical(1, "opt", NumericalValue::u64(10));
  w.record_numerical(0, "multi", NumericalValue::i64(1));
  w.record_numerical(0, "multi", NumericalValue::i64(2));
  w.record_numerical(2, "multi", NumericalValue::i64(3));
  w.declare_column("declared", ColumnType::kU64, false);
  ColumnarReader r = write_and_open(w, 3);

  DynamicColumnHandle full = handle(r, "full", ColumnType::kU64);
  Bytes8 full_blob = blob(full);
  // The blob ends with the length of its row index as four little-endian bytes. A full column
  // needs a single index byte, so the length is 1.
  EXPECT_EQ(Bytes8(full_blob.end() - 4, full_blob.end()), (Bytes8{1, 0, 0, 0}));
  EXPECT_EQ(codes(**full.open_u64_lenient()), (std::vector<uint64_t>{5, 7, 5}));
  Column<uint64_t> full_values = typed<uint64_t>(full);
  EXPECT_EQ(full_values.get_cardinality(), Cardinality::kFull);
  EXPECT_EQ(full_values.first(1), 7u);
  // Rows run from 0 to 2, so row 3 has no value; reading past the end gives nullopt.
  EXPECT_EQ(full_values.first(3), std::nullopt);

  // Signed values are stored with the top bit flipped, so that unsigned comparison of codes keeps
  // the signed order: -1 becomes 0x7FFFFFFFFFFFFFFF and 3 becomes 0x8000000000000003.
  EXPECT_EQ(codes(**handle(r, "signed", ColumnType::kI64).open_u64_lenient()),
            (std::vector<uint64_t>{0x7FFFFFFFFFFFFFFF, 0x8000000000000003}));
  DynamicColumnHandle f = handle(r, "float", ColumnType::kF64);
  // Floats use an order-preserving code as well. A positive value gets its sign bit set and a
  // negative one has all its bits inverted, which places -1.5 below 1.5 when the codes are
  // compared as unsigned integers.
  EXPECT_EQ(codes(**f.open_u64_lenient())[0], std::bit_cast<uint64_t>(1.5) | (1ull << 63));
  EXPECT_EQ(codes(**f.open_u64_lenient())[1], ~std::bit_cast<uint64_t>(-1.5));
  EXPECT_EQ(typed<double>(f).first(2), 1.8446744073709552e19);

  Column<int64_t> opt = typed<int64_t>(handle(r, "opt", ColumnType::kI64));
  EXPECT_EQ(opt.get_cardinality(), Cardinality::kOptional);
  EXPECT_EQ(rows_of(opt, 3), (std::vector<std::vector<int64_t>>{{}, {10}, {}}));

  Column<int64_t> multi = typed<int64_t>(handle(r, "multi", ColumnType::kI64));
  EXPECT_EQ(multi.get_cardinality(), Cardinality::kMultivalued);
  EXPECT_EQ(rows_of(multi, 3), (std::vector<std::vector<int64_t>>{{1, 2}, {}, {3}}));

  Column<uint64_t> declared = typed<uint64_t>(handle(r, "declared", ColumnType::kU64));
  // A declared column is written even without a value, and over three rows without values it
  // counts as optional.
  EXPECT_EQ(declared.get_cardinality(), Cardinality::kOptional);
  EXPECT_EQ(declared.num_vals(), 0u);
}

TEST(NumericalColumns, OptionalRowsOfFiveAndDeclaredOverFour) {
  ColumnarWriter w;
  w.record_numerical(1, "n", NumericalValue::u64(1));
  w.record_numerical(3, "n", NumericalValue::u64(3));
  w.declare_column("e", ColumnType::kI64, false);
  // The row count comes from serialize, not from the last recorded row: row 4 exists here although
  // nothing was recorded on it, and the same writer gives four rows below.
  ColumnarReader r = write_and_open(w, 5);
  Column<int64_t> n = typed<int64_t>(handle(r, "n", ColumnType::kI64));
  EXPECT_EQ(n.index().optional_index().num_rows(), 5u);
  EXPECT_EQ(n.num_vals(), 2u);
  EXPECT_EQ(rows_of(n, 5), (std::vector<std::vector<int64_t>>{{}, {1}, {}, {3}, {}}));
  ColumnarReader four = write_and_open(w, 4);
  Column<int64_t> e = typed<int64_t>(handle(four, "e", ColumnType::kI64));
  EXPECT_EQ(e.index().optional_index().num_rows(), 4u);
  EXPECT_EQ(e.num_vals(), 0u);
}

TEST(DictionaryColumns, OrdinalsFollowTermOrder) {
  stacker::MemoryArena arena;
  std::vector<stacker::SharedArenaHashMap> dictionaries(1);
  StrOrBytesColumnWriter s;
  uint32_t row = 0;
  for (const char* t : {"b", "a", "ab"})
    s.record_bytes(row++, common::as_bytes(t), dictionaries, arena);
  common::VecSink sink;
  auto ordinals = serialize_dictionary(dictionaries[0], arena, sink);
  ASSERT_TRUE(ordinals);
  // The result is indexed by insertion id and holds the rank of the term in sorted order. The
  // terms b, a, ab have ids 0, 1, 2 and sort as a, ab, b, so b maps to 2, a to 0 and ab to 1.
  EXPECT_EQ(*ordinals, (std::vector<uint32_t>{2, 0, 1}));

  ColumnarWriter w;
  for (const char* t : {"b", "a", "ab"}) w.record_str(0, "s", t);
  w.record_str(1, "sorted", "b");
  w.record_str(1, "sorted", "a");
  w.record_str(1, "unsorted", "b");
  w.record_str(1, "unsorted", "a");
  // The last argument asks for the ordinals within a row to be sorted. It takes effect although
  // both values are already recorded, because ordinals are only known when the column is
  // serialized.
  w.declare_column("sorted", ColumnType::kStr, true);
  // Terms compare as unsigned bytes. If they compared as signed, 0xFF would sort before 0x7F and
  // get ordinal 0 instead of the 1 expected below.
  const uint8_t high[] = {0xFF}, low[] = {0x7F};
  w.record_bytes(0, "bytes", high);
  w.record_bytes(1, "bytes", low);
  w.declare_column("empty", ColumnType::kStr, false);
  ColumnarReader r = write_and_open(w, 2);

  // Gives string and bytes columns one interface: a StrColumn wraps a BytesColumn, which is copied
  // out here, and otherwise the column has to be a BytesColumn already.
  auto bytes_column = [&](std::string_view name, ColumnType type) {
    auto c = handle(r, name, type).open();
    EXPECT_TRUE(c);
    if (const auto* s2 = c->get_if<StrColumn>()) return s2->column;
    return *c->get_if<BytesColumn>();
  };
  BytesColumn terms = bytes_column("s", ColumnType::kStr);
  std::vector<uint64_t> ords;
  terms.term_ords(0, ords);
  // All three terms are on row 0 and the column was not declared sorted, so the ordinals keep
  // recording order.
  EXPECT_EQ(ords, (std::vector<uint64_t>{2, 0, 1}));
  std::string text;
  ASSERT_TRUE(*terms.ord_to_str(1, text));
  EXPECT_EQ(text, "ab");
  // Three terms have ordinals 0 to 2. A lookup beyond them returns false without an error and
  // leaves the output string untouched.
  EXPECT_FALSE(*terms.ord_to_str(3, text));  // beyond the dictionary
  EXPECT_EQ(text, "ab");

  auto row_ords = [&](std::string_view name, uint32_t row_id) {
    std::vector<uint64_t> out;
    bytes_column(name, ColumnType::kStr).term_ords(row_id, out);
    return out;
  };
  EXPECT_EQ(row_ords("sorted", 1), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(row_ords("unsorted", 1), (std::vector<uint64_t>{1, 0}));

  BytesColumn b = bytes_column("bytes", ColumnType::kBytes);
  ords.clear();
  b.term_ords(0, ords);
  EXPECT_EQ(ords, (std::vector<uint64_t>{1}));

  Bytes8 empty = blob(handle(r, "empty", ColumnType::kStr));
  // The last four bytes hold the length of the dictionary part, which takes 32 bytes even without
  // any term.
  EXPECT_EQ(Bytes8(empty.end() - 4, empty.end()), (Bytes8{0x20, 0, 0, 0}));
  BytesColumn e = bytes_column("empty", ColumnType::kStr);
  EXPECT_EQ(e.num_terms(), 0u);
  EXPECT_EQ(e.ords().get_cardinality(), Cardinality::kOptional);

  auto lenient = handle(r, "s", ColumnType::kStr).open_u64_lenient();
  // Opened leniently, a string column exposes its term ordinals as the u64 values.
  EXPECT_EQ(codes(**lenient), (std::vector<uint64_t>{2, 0, 1}));
}

TEST(DictionaryColumns, TermLookupsAcrossManyBlocks) {
  ColumnarWriter w;
  std::vector<std::string> terms;
  // 7919 shares no factor with 6000, so i * 7919 % 6000 visits each number below 6000 once, in
  // scattered order; i = 1 gives "term-00001919-1". Zero padding makes byte order equal numeric
  // order, and the suffix never decides a comparison because the numbers are distinct.
  for (uint32_t i = 0; i < 6000; ++i)
    terms.push_back(fmt::format("term-{:08}-{}", i * 7919 % 6000, i % 3));
  for (uint32_t row = 0; row < terms.size(); ++row) w.record_str(row, "s", terms[row]);
  ColumnarReader r = write_and_open(w, static_cast<uint32_t>(terms.size()));
  auto c = handle(r, "s", ColumnType::kStr).open();
  ASSERT_TRUE(c);
  // A reference into c, which therefore has to stay alive through the loop.
  const BytesColumn& column = c->get_if<StrColumn>()->column;
  ASSERT_EQ(column.num_terms(), terms.size());
  std::vector<std::string> sorted = terms;
  std::sort(sorted.begin(), sorted.end());
  for (uint32_t row = 0; row < terms.size(); ++row) {
    std::vector<uint64_t> ords;
    column.term_ords(row, ords);
    ASSERT_EQ(ords.size(), 1u);
    std::string term;
    // Follows a row to its ordinal and back to the term, then checks that the ordinal is also the
    // term's position in a separately sorted list.
    ASSERT_TRUE(*column.ord_to_str(ords[0], term));
    ASSERT_EQ(term, terms[row]) << row;
    EXPECT_EQ(sorted[ords[0]], terms[row]);
  }
}

TEST(BoolAndIpColumns, ValuesAndLenientCodes) {
  ColumnarWriter w;
  w.record_bool(0, "flag", true);
  w.record_bool(1, "flag", false);
  w.record_bool(1, "flag", true);
  Ipv6Addr a = Ipv6Addr::from_ipv4_mapped(10, 0, 0, 1), b = Ipv6Addr::from_ipv4_mapped(10, 0, 0, 9);
  w.record_ip_addr(0, "ip", b);
  w.record_ip_addr(2, "ip", a);
  w.declare_column("no_ip", ColumnType::kIpAddr, false);
  w.record_datetime(1, "when", common::DateTime::from_timestamp_nanos(-5));
  ColumnarReader r = write_and_open(w, 3);

  EXPECT_EQ(rows_of(typed<bool>(handle(r, "flag", ColumnType::kBool)), 3),
            (std::vector<std::vector<bool>>{{true}, {false, true}, {}}));
  // One code per value: row 0 gives 1, row 1 gives 0 and 1, and row 2 adds none.
  EXPECT_EQ(codes(**handle(r, "flag", ColumnType::kBool).open_u64_lenient()),
            (std::vector<uint64_t>{1, 0, 1}));
  EXPECT_EQ(rows_of(typed<Ipv6Addr>(handle(r, "ip", ColumnType::kIpAddr)), 3),
            (std::vector<std::vector<Ipv6Addr>>{{b}, {}, {a}}));
  std::vector<uint64_t> ip_codes = codes(**handle(r, "ip", ColumnType::kIpAddr).open_u64_lenient());
  ASSERT_EQ(ip_codes.size(), 2u);
  // Only the order of the codes is checked, not their values: b is the greater address, so its
  // code must be the greater one.
  EXPECT_GT(ip_codes[0], ip_codes[1]);
  EXPECT_EQ(typed<Ipv6Addr>(handle(r, "no_ip", ColumnType::kIpAddr)).num_vals(), 0u);
  // A time before the epoch survives the round trip at nanosecond precision.
  EXPECT_EQ(typed<DateTime>(handle(r, "when", ColumnType::kDateTime)).first(1),
            common::DateTime::from_timestamp_nanos(-5));
}

TEST(ColumnarReader, ColumnsOfOneNameAndKeyErrors) {
  ColumnarWriter w;
  // 2^63 is beyond I64, so the column becomes U64 without being declared.
  w.record_numerical(0, "p", NumericalValue::u64(1ull << 63));
  w.record_str(0, "p", "x");
  w.record_numerical(0, "pq", NumericalValue::i64(-1));
  // No split literal is needed here, since q is not a hex digit and ends the escape. Like "pq",
  // this name starts with "p" and must not turn up in a lookup of "p".
  w.record_numerical(0, "p\x01q", NumericalValue::f64(1));
  // The explicit length 3 keeps the zero byte and the b; built from a plain C string, the name
  // would end after "a".
  w.record_bool(0, std::string_view("a\0b", 3), true);  // left out of the file
  ColumnarReader r = write_and_open(w, 1);
  auto p = r.read_columns("p");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].column_type(), ColumnType::kU64);
  EXPECT_EQ((*p)[1].column_type(), ColumnType::kStr);
  EXPECT_EQ(r.read_columns("pq")->at(0).column_type(), ColumnType::kI64);
  EXPECT_TRUE(r.read_columns("q")->empty());
  // Five columns were recorded and four are listed, as the name containing a zero byte is skipped.
  EXPECT_EQ(r.iter_columns()->size(), 4u);

  common::VecSink sink;
  {
    ColumnarSerializer s(sink);
    // The serializer accepts a type code that the reader does not know. Opening the store still
    // succeeds, and the error only appears when the column is looked up.
    ColumnSerializer c = s.start_column("p", static_cast<ColumnType>(8));
    ASSERT_TRUE(c.finalize());
    ASSERT_TRUE(s.finish(1));
  }
  ColumnarReader bad = *ColumnarReader::open(common::FileSlice::from(sink.take()));
  auto unknown = bad.read_columns("p");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Unknown column code `8`");
}

TEST(ColumnBlobs, CorruptBlobsAreInvalidData) {
  ColumnarWriter w;
  w.record_numerical(0, "n", NumericalValue::u64(4));
  w.record_str(0, "s", "term");
  ColumnarReader r = write_and_open(w, 1);
  Bytes8 n = blob(handle(r, "n", ColumnType::kI64));
  Bytes8 s = blob(handle(r, "s", ColumnType::kStr));

  // Expects the blob to be refused and returns the message. The literal cases check only the
  // refusal: three bytes cannot hold the four-byte index length, and a length of 9 has no bytes in
  // front of it.
  auto numeric_error = [](Bytes8 b) {
    auto c = open_column_u64<uint64_t>(common::SharedBytes(std::move(b)), 2);
    EXPECT_FALSE(c);
    return c ? std::string() : c.error().message();
  };
  numeric_error({1, 0, 0});
  numeric_error({9, 0, 0, 0});  // index length beyond the blob
  Bytes8 codec3 = n;
  codec3[1] = 3;  // the codec byte after the one-byte Full index
  EXPECT_EQ(numeric_error(codec3), "Failed to read codec type");

  auto dict_error = [](Bytes8 b) {
    auto c = open_column_bytes(common::SharedBytes(std::move(b)), 2);
    EXPECT_FALSE(c);
    // On an unexpected success this returns kOther, a kind that none of the comparisons below
    // accept, so they fail too.
    return c ? common::IoErrorKind::kOther : c.error().kind();
  };
  EXPECT_EQ(dict_error({1, 0}), common::IoErrorKind::kInvalidData);
  Bytes8 long_dict = s;
  // Overwrites the low byte of the dictionary length, which raises it to at least 255, past the
  // start of so short a blob.
  long_dict[long_dict.size() - 4] = 0xFF;
  EXPECT_EQ(dict_error(long_dict), common::IoErrorKind::kInvalidData);
  EXPECT_NE(dict_error({0, 0, 0, 0, 4, 0, 0, 0}), common::IoErrorKind::kOther);  // D = 4 < 20
}

TEST(DynamicColumn, Coercion) {
  const uint64_t i64_max = uint64_t{std::numeric_limits<int64_t>::max()};
  ColumnarWriter w;
  w.declare_column("u_small", ColumnType::kU64, false);
  w.declare_column("u_big", ColumnType::kU64, false);
  w.record_numerical(0, "u_small", NumericalValue::u64(i64_max));
  w.record_numerical(0, "u_big", NumericalValue::u64(i64_max + 1));
  w.record_numerical(0, "i_neg", NumericalValue::i64(-1));
  w.record_numerical(0, "i_zero", NumericalValue::i64(0));
  w.record_numerical(0, "f", NumericalValue::f64(2.5));
  w.record_bool(0, "b", true);
  w.record_datetime(0, "d", common::DateTime::from_timestamp_nanos(1));
  ColumnarReader r = write_and_open(w, 1);
  auto open = [&](std::string_view name, ColumnType t) { return *handle(r, name, t).open(); };
  using NT = NumericalType;
  // Coercion succeeds only if the values stored in the column fit the target, so the same pair of
  // types can give either result depending on the data.
  auto coerce = [&](std::string_view name, ColumnType t, NT target) {
    return DynamicColumn::coerce_to_numerical_type(open(name, t), target);
  };

  auto as_i64 = coerce("u_small", ColumnType::kU64, NT::kI64);
  ASSERT_TRUE(as_i64);
  // i64_max is the largest value that still fits. One more, in u_big, makes the conversion to I64
  // fail.
  EXPECT_EQ(as_i64->get_if<Column<int64_t>>()->first(0), static_cast<int64_t>(i64_max));
  EXPECT_FALSE(coerce("u_big", ColumnType::kU64, NT::kI64));
  EXPECT_FALSE(coerce("i_neg", ColumnType::kI64, NT::kU64));
  // Zero is not negative, so an I64 column can be viewed as U64, and the view reports the new
  // type.
  auto as_u64 = coerce("i_zero", ColumnType::kI64, NT::kU64);
  ASSERT_TRUE(as_u64);
  EXPECT_EQ(as_u64->column_type(), ColumnType::kU64);
  EXPECT_EQ(as_u64->get_if<Column<uint64_t>>()->first(0), 0u);
  auto big_f = coerce("u_big", ColumnType::kU64, NT::kF64);
  // 2^63 is a power of two and therefore exact as a double.
  EXPECT_EQ(big_f->get_if<Column<double>>()->first(0), 9223372036854775808.0);
  EXPECT_EQ(coerce("i_neg", ColumnType::kI64, NT::kF64)->get_if<Column<double>>()->first(0), -1.0);
  EXPECT_TRUE(coerce("f", ColumnType::kF64, NT::kF64));
  EXPECT_FALSE(coerce("f", ColumnType::kF64, NT::kI64));
  EXPECT_FALSE(coerce("f", ColumnType::kF64, NT::kU64));
  // Bool and date columns are also read through u64 codes, but they do not count as numerical and
  // are refused for each target.
  for (NT t : {NT::kI64, NT::kU64, NT::kF64}) {
    EXPECT_FALSE(coerce("b", ColumnType::kBool, t));
    EXPECT_FALSE(coerce("d", ColumnType::kDateTime, t));
  }
  EXPECT_EQ(open("b", ColumnType::kBool).column_type(), ColumnType::kBool);

  // The range search of a coerced view goes through the inverse mapping.
  std::vector<uint32_t> hits;
  // The stored value 2^63 is about 9.22e18 and lies in the range. The upper bound 1e30 exceeds any
  // u64 and has to saturate, or the row would be missed.
  big_f->get_if<Column<double>>()->values().get_row_ids_for_value_range({9e18, 1e30}, {0, 1}, hits);
  EXPECT_EQ(hits, (std::vector<uint32_t>{0}));

  // 2^53 + 1 lies halfway between two doubles and rounds to the even one, 2^53, so the mapping can
  // merge neighbouring integers. The inverse truncates toward zero, clamps to the limits of the
  // integer type and turns NaN into 0.
  EXPECT_EQ(MapU64ToF64::mapping(9007199254740993ull), 9007199254740992.0);
  EXPECT_EQ(MapU64ToF64::inverse(-1.5), 0u);
  EXPECT_EQ(MapU64ToF64::inverse(2.9), 2u);
  EXPECT_EQ(MapU64ToF64::inverse(std::nan("")), 0u);
  EXPECT_EQ(MapU64ToF64::inverse(1e30), ~uint64_t{0});
  EXPECT_EQ(MapI64ToF64::inverse(-1.5), -1);
  EXPECT_EQ(MapI64ToF64::inverse(1e30), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(MapI64ToF64::inverse(-1e30), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(MapI64ToF64::inverse(std::nan("")), 0);
}

// The rows a range search of a view returns are the rows whose values, read through the same
// view, lie in the range.
template <typename T>
void expect_search_matches_scan(const DynamicColumn& view,
                                std::initializer_list<ValueRange<T>> ranges) {
  const ColumnValues<T>& values = view.get_if<Column<T>>()->values();
  for (const ValueRange<T>& r : ranges) {
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < values.num_vals(); ++i) {
      const T v = values.get_val(i);
      if (r.lo <= v && v <= r.hi) want.push_back(i);
    }
    std::vector<uint32_t> hits;
    values.get_row_ids_for_value_range(r, {0, values.num_vals()}, hits);
    EXPECT_EQ(hits, want) << "[" << r.lo << ", " << r.hi << "]";
  }
}

TEST(DynamicColumn, CoercedRangeSearchRoundsInward) {
  constexpr uint64_t k53 = uint64_t{1} << 53;
  constexpr uint64_t kI64Max = uint64_t{std::numeric_limits<int64_t>::max()};
  ColumnarWriter w;
  w.declare_column("u", ColumnType::kU64, false);
  w.declare_column("big", ColumnType::kU64, false);
  // The second value reads as 2^53 through a double, just like the first, and kI64Max reads as
  // 2^63. A search on the view must follow these rounded values rather than the stored integers.
  const uint64_t big[] = {k53, k53 + 1, k53 + 2, kI64Max};
  for (uint32_t row = 0; row < 4; ++row) {
    // Row 3 gets a value only in "big", so "i" and "u" hold three values each: 0, 1, 2 and 0, 1,
    // 5.
    if (row < 3) {
      w.record_numerical(row, "i", NumericalValue::i64(row));
      w.record_numerical(row, "u", NumericalValue::u64(row == 2 ? 5 : row));
    }
    w.record_numerical(row, "big", NumericalValue::u64(big[row]));
  }
  ColumnarReader r = write_and_open(w, 4);
  auto view = [&](std::string_view name, ColumnType t, NumericalType target) {
    return *DynamicColumn::coerce_to_numerical_type(*handle(r, name, t).open(), target);
  };
  const DynamicColumn i_as_f = view("i", ColumnType::kI64, NumericalType::kF64);
  std::vector<uint32_t> hits;
  // The lower bound must round up to 1 and the upper one down to 1. Truncating 0.5 to 0 would
  // wrongly return row 0 as well.
  i_as_f.get_if<Column<double>>()->values().get_row_ids_for_value_range({0.5, 1.5}, {0, 3}, hits);
  EXPECT_EQ(hits, (std::vector<uint32_t>{1}));

  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  const double b53 = static_cast<double>(k53);
  // The ranges cover fractional bounds with and without an integer between them, NaN on either
  // side, infinities, a reversed range, and bounds where doubles are coarser than integers. For
  // example, {b53, b53} has to return rows 0 and 1 of "big", and the range from 9.3e18 upward
  // none.
  const std::initializer_list<ValueRange<double>> float_ranges = {
      {0.5, 1.5},     {0.5, 0.7},     {-0.5, 0.0},
      {1.0, 1.0},     {2.5, 1e30},    {-1e30, 1e30},
      {nan, 5.0},     {0.0, nan},     {-kInf, kInf},
      {2.0, 0.0},     {b53, b53},     {b53 + 2, 1e19},
      {9.3e18, kInf}, {-kInf, -1e30}, {9223372036854775808.0, 9223372036854775808.0}};
  for (const char* name : {"i", "u", "big"}) {
    // Adds the column name to any failure reported from inside the shared helper.
    SCOPED_TRACE(name);
    const ColumnType t = name[0] == 'i' ? ColumnType::kI64 : ColumnType::kU64;
    expect_search_matches_scan<double>(view(name, t, NumericalType::kF64), float_ranges);
  }
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Negative bounds have no u64 counterpart. For {-5, 3} the lower bound can act as 0, but {kMin,
  // -1} must stay empty: clamping both ends to 0 would wrongly match the stored 0.
  expect_search_matches_scan<int64_t>(
      view("u", ColumnType::kU64, NumericalType::kI64),
      {{-5, 3}, {kMin, kMax}, {3, -5}, {1, 1}, {6, kMax}, {kMin, -1}});
  // The mirrored case: kI64Max + 1 is above what an I64 column can store, so that range is empty,
  // while {0, kI64Max} returns all three values.
  expect_search_matches_scan<uint64_t>(
      view("i", ColumnType::kI64, NumericalType::kU64),
      {{1, UINT64_MAX}, {0, 0}, {kI64Max + 1, UINT64_MAX}, {3, 1}, {0, kI64Max}});
}

}  // namespace
}  // namespace brennox::columnar
