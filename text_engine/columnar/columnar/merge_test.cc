/*
 * Tests the column-store merge from the outside: small stores are written with ColumnarWriter,
 * merged, and read back. Inputs carries each case, turning store bytes and deleted rows into
 * readers, a merge order and a merged store. The helpers after it render columns as text, so that
 * one comparison serves numbers, dates, addresses and terms alike. Some tests check types,
 * dictionaries and ordinals directly, others require the merged bytes to equal a store written
 * fresh from the same rows, and the rest feed in damaged stores and expect an error or at least no
 * exception.
 */
#include "text_engine/columnar/columnar/merge.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "text_engine/columnar/column_values/u64_based.h"
#include "text_engine/columnar/columnar/merge_dict_column.h"
#include "text_engine/columnar/columnar/writer.h"

namespace brennox::columnar {
namespace {

using Required = std::vector<std::pair<std::string, ColumnType>>;
using Strings = std::vector<std::string>;

// The row count is passed separately because trailing rows may hold no value: two recorded values
// written with rows = 3 give a store whose last row is empty.
std::vector<uint8_t> write(const ColumnarWriter& w, uint32_t rows) {
  common::VecSink sink;
  EXPECT_TRUE(w.serialize(rows, sink).has_value());
  return sink.take();
}

// Starts with every row alive and clears the deleted ones: 4 rows with {1} deleted leave 0, 2 and
// 3. The bits go through their serialized form because the read-only set is opened from bytes.
common::ReadOnlyBitSet alive_bits(uint32_t num_rows, const std::set<uint32_t>& deleted) {
  common::BitSet bits = common::BitSet::with_max_value_and_full(num_rows);
  for (uint32_t d : deleted) bits.remove(d);
  return common::ReadOnlyBitSet::open(SharedBytes(bits.serialize_to_vec()));
}

// Input column stores, opened; `deleted[i]` are the deleted rows of input i.
struct Inputs {
  std::vector<std::vector<uint8_t>> files;
  std::vector<ColumnarReader> readers;
  // Points into `readers`, so that vector must not grow once this is filled, and a copy of an
  // Inputs would still point at the readers of the original.
  std::vector<const ColumnarReader*> ptrs;
  std::vector<std::set<uint32_t>> deleted;

  explicit Inputs(std::vector<std::vector<uint8_t>> f, std::vector<std::set<uint32_t>> d = {})
      : files(std::move(f)), deleted(std::move(d)) {
    // Callers may give fewer delete lists than files, or none; the inputs left over get an empty
    // list, which means no deletes.
    deleted.resize(files.size());
    for (auto& file : files)
      readers.push_back(*ColumnarReader::open(common::FileSlice::from(file)));
    // A loop of its own, after the last push_back, because growing `readers` moves its elements
    // and would leave earlier pointers dangling.
    for (auto& r : readers) ptrs.push_back(&r);
  }

  // Lists the alive rows input after input, in row order. With two inputs of 2 rows and row 0 of
  // input 1 deleted, new_to_old is {0,0}, {0,1}, {1,1}. An input without deletes gets no bit set,
  // and one deleted row anywhere sets has_deletes, which turns the merge from stacked to shuffled.
  MergeRowOrder order() const {
    MergeDocMapping m;
    for (size_t i = 0; i < readers.size(); ++i) {
      const uint32_t rows = readers[i].num_rows();
      for (uint32_t r = 0; r < rows; ++r) {
        if (!deleted[i].count(r)) m.new_to_old.push_back({static_cast<uint32_t>(i), r});
      }
      m.has_deletes |= !deleted[i].empty();
      m.alive_bitsets.push_back(deleted[i].empty() ? std::nullopt
                                                   : std::optional(alive_bits(rows, deleted[i])));
    }
    return build_merge_row_order(ptrs, std::move(m));
  }

  // Hands the error back instead of failing the test, for the cases that expect a refusal; merge()
  // is the variant for inputs that have to succeed.
  IoResult<std::vector<uint8_t>> try_merge(const Required& required = {}) const {
    common::VecSink sink;
    KOVA_TRY(merge_column_stores(ptrs, required, order(), sink));
    return sink.take();
  }
  ColumnarReader merge(const Required& required = {}) {
    auto bytes = try_merge(required);
    EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
    merged = std::move(*bytes);
    return *ColumnarReader::open(common::FileSlice::from(merged));
  }
  // The bytes of the latest merge() call, kept so that tests can compare them with a freshly
  // written store.
  std::vector<uint8_t> merged;
};

// Keeps the order in which the store lists its columns, so comparing the result checks the sorting
// of the columns along with their names and types.
std::vector<std::pair<std::string, ColumnType>> columns_of(const ColumnarReader& r) {
  std::vector<std::pair<std::string, ColumnType>> out;
  const auto all = r.iter_columns();
  for (const auto& [name, h] : *all) out.emplace_back(name, h.column_type());
  return out;
}

// A name alone is not enough to find a column, since one name can hold several types, such as an
// I64 and a Str column both called "x". A missing column throws and so ends the test at once.
DynamicColumn open_column(const ColumnarReader& r, std::string_view name, ColumnType type) {
  const auto handles = r.read_columns(name);
  for (const auto& h : *handles) {
    if (h.column_type() == type) return *h.open();
  }
  kovadb::throw_assertion_failure(fmt::format("no column {}", name));
}

// Two hex digits per octet without separators, so two addresses give the same text exactly when
// their octets are equal.
std::string ip_text(const Ipv6Addr& ip) {
  std::string s;
  for (uint8_t o : ip.octets) s += fmt::format("{:02x}", o);
  return s;
}

// A StrColumn wraps a BytesColumn, so both kinds can be read through the same pointer. It points
// into `c`, which has to stay alive, and is null for a column of another kind.
const BytesColumn* bytes_of(const DynamicColumn& c) {
  if (const auto* s = c.get_if<StrColumn>()) return &s->column;
  return c.get_if<BytesColumn>();
}

// Looks up the row's ordinals and then each term, in the order the column stores them, so repeated
// terms and their order show in the result.
Strings terms_of(const BytesColumn& b, uint32_t row) {
  std::vector<uint64_t> ords;
  b.term_ords(row, ords);
  Strings out;
  for (uint64_t o : ords) {
    std::string term;
    EXPECT_TRUE(*b.ord_to_str(o, term));
    out.push_back(term);
  }
  return out;
}

// The values of a row as text: integers exactly, floats as doubles, terms as their bytes.
Strings row_values(const DynamicColumn& column, uint32_t row) {
  Strings out;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        // The two dictionary kinds go through terms_of; the others name their element type by
        // decltype of min_value, which is not called. Booleans fall to the last branch and print
        // as "true" and "false", the text that RandomSegments records for them.
        if constexpr (std::is_same_v<C, BytesColumn> || std::is_same_v<C, StrColumn>) {
          out = terms_of(*bytes_of(column), row);
        } else {
          using T = std::decay_t<decltype(c.min_value())>;
          std::vector<T> values;
          c.values_for_doc(row, values);
          for (const T& v : values) {
            if constexpr (std::is_same_v<T, Ipv6Addr>) {
              out.push_back(ip_text(v));
            } else if constexpr (std::is_same_v<T, DateTime>) {
              out.push_back(fmt::format("{}", v.into_timestamp_nanos()));
            } else {
              out.push_back(fmt::format("{}", v));
            }
          }
        }
      },
      column.variant());
  return out;
}

std::vector<Strings> all_rows(const DynamicColumn& c, uint32_t rows) {
  std::vector<Strings> out;
  for (uint32_t r = 0; r < rows; ++r) out.push_back(row_values(c, r));
  return out;
}

// Puts one value in each row of a column "n", starting at row 0. `declared` fixes the column type
// before the first value is recorded, which lets the table below have U64 columns with values as
// small as 1.
ColumnarWriter numbers(std::initializer_list<NumericalValue> values,
                       std::optional<ColumnType> declared = std::nullopt) {
  ColumnarWriter w;
  if (declared) w.declare_column("n", *declared, false);
  uint32_t row = 0;
  for (NumericalValue v : values) w.record_numerical(row++, "n", v);
  return w;
}

// The merged type follows from the minimum and maximum of the columns. I64 is chosen when the U64
// values lie below i64::MAX, with the limit itself excluded: kMax - 1 beside [-5, 5] gives I64,
// while kMax gives U64 beside [0, 5] and F64 beside [-5, 5], where neither integer type takes
// both. Two U64 columns stay U64 even when their values are small.
TEST(MergeColumnStores, MergedNumericalTypeTable) {
  constexpr uint64_t kMax = uint64_t{std::numeric_limits<int64_t>::max()};
  using V = NumericalValue;
  struct Case {
    const char* name;
    ColumnarWriter a, b;
    ColumnType expected;
  };
  Case cases[] = {
      {"I64 [-5, 5] + U64 below i64::MAX", numbers({V::i64(-5), V::i64(5)}),
       numbers({V::u64(3), V::u64(kMax - 1)}, ColumnType::kU64), ColumnType::kI64},
      {"I64 [0, 5] + U64 = i64::MAX", numbers({V::i64(0), V::i64(5)}),
       numbers({V::u64(kMax)}, ColumnType::kU64), ColumnType::kU64},
      {"I64 [-5, 5] + U64 = i64::MAX", numbers({V::i64(-5), V::i64(5)}),
       numbers({V::u64(kMax)}, ColumnType::kU64), ColumnType::kF64},
      {"I64 + F64", numbers({V::i64(1)}), numbers({V::f64(0.5)}), ColumnType::kF64},
      {"U64 + U64 keeps U64", numbers({V::u64(1)}, ColumnType::kU64),
       numbers({V::u64(2)}, ColumnType::kU64), ColumnType::kU64},
      {"F64 + F64", numbers({V::f64(1)}), numbers({V::f64(-2)}), ColumnType::kF64},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No case records more than two values in `a`, so writing it with 3 rows leaves row 2 empty.
    // The first value of `b` must therefore land in merged row 3, which shows that rows are
    // shifted by row count and not by value count.
    Inputs in({write(c.a, 3), write(c.b, 2)});
    ColumnarReader merged = in.merge();
    ASSERT_EQ(columns_of(merged),
              (std::vector<std::pair<std::string, ColumnType>>{{"n", c.expected}}));
    // Every value converted to the merged type, in stacked order.
    DynamicColumn n = open_column(merged, "n", c.expected);
    std::vector<Strings> expected;
    for (size_t i = 0; i < 2; ++i) {
      const auto old_columns = columns_of(in.readers[i]);
      DynamicColumn old = open_column(in.readers[i], "n", old_columns[0].second);
      // The expected values come from the library's own conversion, so this loop checks the type
      // and the placement of the rows. The randomized test below checks converted numbers against
      // plain casts.
      auto coerced = merge::coerce_to_merged_type(old, c.expected);
      ASSERT_TRUE(coerced.has_value());
      for (auto& row : all_rows(*coerced, in.readers[i].num_rows())) expected.push_back(row);
    }
    EXPECT_EQ(all_rows(n, 5), expected);
  }
}

TEST(MergeColumnStores, RequiredTypesAndErrors) {
  ColumnarWriter neg = numbers({NumericalValue::i64(-1)});
  Inputs in({write(neg, 1)});
  // -1 has no U64 form, so the required type cannot be met and the merge has to fail instead of
  // changing the value.
  auto r = in.try_merge({{"n", ColumnType::kU64}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), common::IoErrorKind::kInvalidInput);
  EXPECT_EQ(r.error().message(), "");

  // A U64 column whose maximum is i64::MAX converts to a required I64.
  ColumnarWriter big =
      numbers({NumericalValue::u64(uint64_t{std::numeric_limits<int64_t>::max()})});
  Inputs in2({write(big, 1)});
  // i64::MAX itself fits an I64, so a required I64 accepts it, although the automatic choice in
  // the table above treats the same maximum as too large for I64.
  ColumnarReader m = in2.merge({{"n", ColumnType::kI64}});
  EXPECT_EQ(columns_of(m),
            (std::vector<std::pair<std::string, ColumnType>>{{"n", ColumnType::kI64}}));

  // A required column no input holds is written without values; a name with 0x00 is left out.
  Inputs empty({write(ColumnarWriter(), 3)});
  // The length 3 is given because a string built from the bare literal would end at its 0x00 byte
  // and become "a".
  m = empty.merge({{"want", ColumnType::kIpAddr}, {std::string("a\0b", 3), ColumnType::kU64}});
  EXPECT_EQ(columns_of(m),
            (std::vector<std::pair<std::string, ColumnType>>{{"want", ColumnType::kIpAddr}}));
  DynamicColumn want = open_column(m, "want", ColumnType::kIpAddr);
  EXPECT_EQ(want.column_index().cardinality(), Cardinality::kOptional);
  // Three default-made lists, one per row of the only input: the column is there and each row is
  // empty.
  EXPECT_EQ(all_rows(want, 3), std::vector<Strings>(3));

  // Str and I64 under one name: two columns, the numerical one first.
  ColumnarWriter a, b;
  a.record_str(0, "x", "t");
  b.record_numerical(0, "x", NumericalValue::i64(4));
  Inputs two({write(a, 1), write(b, 1)});
  // The types belong to different categories, so nothing is converted and neither column takes the
  // place of the other.
  m = two.merge();
  EXPECT_EQ(columns_of(m), (std::vector<std::pair<std::string, ColumnType>>{
                               {"x", ColumnType::kI64}, {"x", ColumnType::kStr}}));

  // A type mismatch outside the numerical category.
  ColumnarWriter flag;
  flag.record_bool(0, "f", true);
  Inputs f({write(flag, 1)});
  auto coerced = merge::coerce_to_merged_type(open_column(f.readers[0], "f", ColumnType::kBool),
                                              ColumnType::kStr);
  ASSERT_FALSE(coerced.has_value());
  EXPECT_EQ(coerced.error().kind(), common::IoErrorKind::kInvalidInput);
  EXPECT_EQ(coerced.error().message(), "Cannot coerce column of type `Bool` to `Str`");

  // Old addresses beyond an input fail the merge instead of reading outside it.
  MergeDocMapping bad;
  // Input 0 has a single row, so row 5 lies outside it. The list of alive bits has one entry for
  // the one input, which leaves the address as the mismatch.
  bad.new_to_old = {{0, 5}};
  bad.alive_bitsets = {std::nullopt};
  // Without this flag the merge would be stacked and would not look at new_to_old.
  bad.has_deletes = true;
  common::VecSink sink;
  auto res = merge_column_stores(f.ptrs, {}, build_merge_row_order(f.ptrs, std::move(bad)), sink);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind(), common::IoErrorKind::kInvalidInput);
}

// Names are bytes: two names that are not UTF-8 and differ only in their invalid bytes are two
// columns, each with its own values.
TEST(MergeColumnStores, NamesThatAreNotUtf8KeepTheirBytes) {
  // Text handling that replaced invalid bytes would turn both names into the same string and join
  // their columns.
  const std::string ff = "k\xFF";
  const std::string fe = "k\xFE";
  ColumnarWriter a, b;
  a.record_numerical(0, ff, NumericalValue::i64(1));
  a.record_numerical(0, fe, NumericalValue::i64(2));
  b.record_numerical(0, fe, NumericalValue::i64(3));
  Inputs in({write(a, 1), write(b, 1)});
  // The byte FE sorts before FF, although `ff` was recorded first.
  EXPECT_EQ(columns_of(in.readers[0]), (std::vector<std::pair<std::string, ColumnType>>{
                                           {fe, ColumnType::kI64}, {ff, ColumnType::kI64}}));
  ColumnarReader m = in.merge();
  ASSERT_EQ(columns_of(m), (std::vector<std::pair<std::string, ColumnType>>{
                               {fe, ColumnType::kI64}, {ff, ColumnType::kI64}}));
  EXPECT_EQ(all_rows(open_column(m, fe, ColumnType::kI64), 2),
            (std::vector<Strings>{{"2"}, {"3"}}));
  // Input 1 has no column of this name, so its row comes out empty rather than taking the 3
  // recorded under `fe`.
  EXPECT_EQ(all_rows(open_column(m, ff, ColumnType::kI64), 2), (std::vector<Strings>{{"1"}, {}}));
}

TEST(MergeColumnStores, IpAddrColumnsEqualAFreshStore) {
  // When input 0's space is wide for its two values (5001 codes), the values are merged
  // decoded; otherwise the inputs' codes are remapped. Both give the bytes of a fresh store.
  auto ip = [](uint32_t v) {
    // Writes a 16-bit number into the last two octets: 5000 is 0x1388 and gives 13 and 88. The
    // addresses therefore sort in the order of the numbers.
    Ipv6Addr a;
    a.octets[14] = static_cast<uint8_t>(v >> 8);
    a.octets[15] = static_cast<uint8_t>(v);
    return a;
  };
  for (bool wide : {true, false}) {
    SCOPED_TRACE(wide);
    // Input 0 has a row with two addresses and an empty row, input 1 holds no value at all, and
    // input 2 repeats an address within a row. The addresses 3 and 7 of input 2 fall between those
    // of input 0, so the codes cannot simply be appended.
    const std::vector<std::vector<std::vector<uint32_t>>> segments = {
        {{0, wide ? 5000u : 9u}, {}}, {{}, {}}, {{7}, {7, 7}, {3}}};
    std::vector<std::vector<uint8_t>> files;
    ColumnarWriter fresh;
    uint32_t base = 0;
    for (const auto& rows : segments) {
      ColumnarWriter w;
      w.declare_column("ip", ColumnType::kIpAddr, false);
      for (uint32_t r = 0; r < rows.size(); ++r) {
        for (uint32_t v : rows[r]) {
          w.record_ip_addr(r, "ip", ip(v));
          // The same value goes into the fresh store at its stacked position. With inputs of 2, 2
          // and 3 rows, `base` is 0, 2 and then 4.
          fresh.record_ip_addr(base + r, "ip", ip(v));
        }
      }
      files.push_back(write(w, static_cast<uint32_t>(rows.size())));
      base += static_cast<uint32_t>(rows.size());
    }
    Inputs in(std::move(files));
    const auto handles = in.readers[0].read_columns("ip");
    const auto codes = (*handles)[0].open_u64_lenient();
    // The bound comes to 1028, which the space from 0 to 5000 exceeds and the one from 0 to 9 does
    // not. The check makes sure that the two rounds really differ in width; otherwise both could
    // take the same path unnoticed.
    EXPECT_EQ((*codes)->max_value() > 2 * 2 + 1024, wide);  // the last code: the space's size
    ColumnarReader m = in.merge();
    EXPECT_EQ(in.merged, write(fresh, base));
    const DynamicColumn c = open_column(m, "ip", ColumnType::kIpAddr);
    // Row 5 is row 1 of input 2, since inputs 0 and 1 take rows 0 to 3. Both copies of address 7
    // have to survive.
    EXPECT_EQ(row_values(c, 5), (Strings{ip_text(ip(7)), ip_text(ip(7))}));
  }
}

// Str columns of the given terms per row.
std::vector<uint8_t> str_store(const std::vector<Strings>& rows, bool sorted = false) {
  ColumnarWriter w;
  // With `sorted` set, a row's terms are stored in term order and not as recorded: {"/m", "/b"}
  // reads back as "/b", "/m".
  w.declare_column("s", ColumnType::kStr, sorted);
  for (uint32_t r = 0; r < rows.size(); ++r) {
    for (const auto& t : rows[r]) w.record_str(r, "s", t);
  }
  return write(w, static_cast<uint32_t>(rows.size()));
}

// Walks the ordinals from 0 to the term count, so the result shows which term each ordinal stands
// for and reveals terms that no row uses.
Strings dictionary_of(const ColumnarReader& r) {
  const DynamicColumn column = open_column(r, "s", ColumnType::kStr);
  const BytesColumn& c = column.get_if<StrColumn>()->column;
  Strings out;
  for (uint64_t o = 0; o < c.num_terms(); ++o) {
    std::string t;
    EXPECT_TRUE(*c.ord_to_str(o, t));
    out.push_back(t);
  }
  return out;
}

// Returns the stored ordinals without looking up their terms, so a test can check the remapping
// itself. Rows without terms stay as empty lists.
std::vector<std::vector<uint64_t>> ords_of(const ColumnarReader& r) {
  const DynamicColumn column = open_column(r, "s", ColumnType::kStr);
  const BytesColumn& c = column.get_if<StrColumn>()->column;
  std::vector<std::vector<uint64_t>> out(r.num_rows());
  for (uint32_t row = 0; row < r.num_rows(); ++row) c.term_ords(row, out[row]);
  return out;
}

TEST(MergeDictColumn, Dictionaries) {
  using Ords = std::vector<std::vector<uint64_t>>;
  // {a, c} + {b, c}: input 0 maps 0 -> 0, 1 -> 2; input 1 maps 0 -> 1, 1 -> 2.
  Inputs stacked({str_store({{"a"}, {"c"}}), str_store({{"c"}, {"b"}})});
  ColumnarReader m = stacked.merge();
  EXPECT_EQ(dictionary_of(m), (Strings{"a", "b", "c"}));
  // The rows of input 1 hold "c" and then "b", old ordinals 1 and 0, which map to 2 and 1.
  EXPECT_EQ(ords_of(m), (Ords{{0}, {2}, {2}, {1}}));

  // "x" only in a deleted row of input 1: gone, and "y" closes the gap.
  Inputs gone({str_store({{"a"}}), str_store({{"x"}, {"y"}})}, {{}, {0}});
  m = gone.merge();
  EXPECT_EQ(dictionary_of(m), (Strings{"a", "y"}));
  // In input 1 "x" was ordinal 0 and "y" ordinal 1. Dropping "x" consumes no new ordinal, so "y"
  // follows "a" as 1.
  EXPECT_EQ(ords_of(m), (Ords{{0}, {1}}));

  // "x" also in input 0, which has no deletes: kept, both inputs map to it.
  Inputs kept({str_store({{"x"}}), str_store({{"x", "z"}, {"y"}})}, {{}, {0}});
  m = kept.merge();
  // "z" is missing because it stood just in the deleted row of input 1, and no input without
  // deletes holds it.
  EXPECT_EQ(dictionary_of(m), (Strings{"x", "y"}));
  EXPECT_EQ(ords_of(m), (Ords{{0}, {1}}));

  // Every valued row deleted, in inputs that have deletes: an empty dictionary of 32 bytes.
  // The column survives through the required list.
  Inputs none({str_store({{"a"}, {}}), str_store({{}, {"b"}})}, {{0}, {1}});
  // No alive row holds a value, so without the required entry there would be no column "s" to
  // inspect.
  m = none.merge({{"s", ColumnType::kStr}});
  EXPECT_TRUE(dictionary_of(m).empty());
  const auto handles = m.read_columns("s");
  const auto& handle = (*handles)[0];
  auto blob = *handle.file_slice().read_bytes();
  ASSERT_GE(blob.size(), 4u);
  // The blob ends with its dictionary length in little-endian order, and 0x20 is 32.
  EXPECT_EQ(std::vector<uint8_t>(blob.data() + blob.size() - 4, blob.data() + blob.size()),
            (std::vector<uint8_t>{0x20, 0, 0, 0}));

  // Sorted rows stay sorted without sorting again.
  Inputs facets({str_store({{"/m", "/b"}, {"/z"}}, true), str_store({{"/c", "/a", "/y"}}, true)});
  m = facets.merge();
  EXPECT_EQ(dictionary_of(m), (Strings{"/a", "/b", "/c", "/m", "/y", "/z"}));
  // The new ordinals run from "/a" = 0 to "/z" = 5. Old ordinals keep their relative order when
  // mapped, so row 0, which held 0 and 1 for "/b" and "/m", becomes 1 and 3 and is still
  // increasing.
  EXPECT_EQ(ords_of(m), (Ords{{1, 3}, {5}, {0, 2, 4}}));
}

TEST(MergeDictColumn, OrdinalBeyondTheDictionaryIsAnError) {
  // A Str blob of one term whose only row points at ordinal 5.
  common::VecSink blob;
  {
    // The blob is put together by hand because a writer assigns its ordinals from its own
    // dictionary and would not produce a wrong one.
    sstable::VoidSSTableWriter dict(blob);
    ASSERT_TRUE(dict.insert(std::string_view("t"), std::monostate{}).has_value());
    ASSERT_TRUE(dict.finish().has_value());
  }
  // Taken before the index byte is appended, so that it measures the dictionary alone.
  const uint32_t dictionary_len = static_cast<uint32_t>(blob.buffer().size());
  ASSERT_TRUE(blob.write_all(std::vector<uint8_t>{0x00}).has_value());  // Full index
  const std::vector<uint64_t> ords = {5};
  ASSERT_TRUE(serialize_u64_based_column_values(ords, kDefaultCodecs, blob).has_value());
  // The column index is the single byte written above, so its length is 1; the dictionary length
  // has to come after it.
  ASSERT_TRUE(write_u32_le(blob, 1).has_value());
  ASSERT_TRUE(write_u32_le(blob, dictionary_len).has_value());
  common::VecSink file;
  {
    ColumnarSerializer s(file);
    ColumnSerializer c = s.start_column("s", ColumnType::kStr);
    ASSERT_TRUE(c.write_all(blob.buffer()).has_value());
    ASSERT_TRUE(c.finalize().has_value());
    ASSERT_TRUE(s.finish(1).has_value());
  }
  // In both rounds the damaged input itself has no deletes, so the scan of alive rows skips it.
  // The bad ordinal is left to Remap, which meets 5 in a mapping of one entry.
  for (bool with_deletes : {false, true}) {
    SCOPED_TRACE(with_deletes);
    // Deletes in the other input make the merge shuffled.
    Inputs in({file.buffer(), str_store({{"a"}, {"b"}})},
              {{}, with_deletes ? std::set<uint32_t>{1} : std::set<uint32_t>{}});
    auto r = in.try_merge();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), common::IoErrorKind::kInvalidData);
  }
}

// `bytes` with the only occurrence of `from` replaced by `to` (of the same length).
std::vector<uint8_t> replaced(std::vector<uint8_t> bytes, std::vector<uint8_t> from,
                              std::vector<uint8_t> to) {
  // Demands exactly one match, since with a second one the damage might hit a place the test does
  // not mean. The next search starts at `at + 1`, so overlapping matches count too. Replacing
  // bytes by as many others leaves the offsets and lengths in the file as they were.
  auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  EXPECT_NE(at, bytes.end());
  EXPECT_EQ(std::search(at + 1, bytes.end(), from.begin(), from.end()), bytes.end());
  if (at != bytes.end()) std::copy(to.begin(), to.end(), at);
  return bytes;
}

std::vector<uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Damage that the readers let through (they read inside their bytes) but that would make the
// merged column out of order: a stacked merge refuses it with invalid data.
TEST(MergeColumnStores, DamagedInputsAreInvalidData) {
  // Rows 1 and 3 of 6 hold a value: the sparse block 01 00 03 00, then its record and count.
  ColumnarWriter opt;
  opt.record_numerical(1, "n", NumericalValue::i64(10));
  opt.record_numerical(3, "n", NumericalValue::i64(30));
  const std::vector<uint8_t> rows = write(opt, 6);
  const std::vector<uint8_t> block = {0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
  // Changes the low bytes of the two row ids at offsets 0 and 2 of the block. rows_become(3, 1)
  // thus stores 03 00 01 00, rows that go back, while the rest of the block stays as written.
  auto rows_become = [&](uint8_t first, uint8_t second) {
    std::vector<uint8_t> to = block;
    to[0] = first;
    to[2] = second;
    return replaced(rows, block, to);
  };
  // Terms "term-a" < "term-b" < "term-c", the first turned into "term-z".
  const std::vector<uint8_t> terms = str_store({{"term-a"}, {"term-b"}, {"term-c"}});
  // The stream now gives "term-z", "term-b", "term-c". Merged with `healthy`, TermMerger returns
  // "term-q" and "term-z" first, and only then does "term-b" compare below the last term and fail.
  // Merged alone, the second term already fails.
  const std::vector<uint8_t> unsorted = replaced(terms, text_bytes("term-a"), text_bytes("term-z"));
  const std::vector<uint8_t> healthy = str_store({{"term-q"}});
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> files;
  };
  // The row cases cover both ends of the stacking: 9 in a first input of 6 rows would reach into
  // the rows of the second, and 200 in the last input would go past the merged row count of 12.
  const Case cases[] = {
      {"rows going back", {rows_become(3, 1), write(opt, 6)}},
      {"a row repeated", {rows_become(3, 3), write(opt, 6)}},
      {"a row past the segment", {rows_become(1, 9), write(opt, 6)}},
      {"a row past the last segment", {write(opt, 6), rows_become(1, 200)}},
      {"terms out of order", {unsorted, healthy}},
      {"terms out of order, alone", {unsorted}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in(c.files);
    auto r = in.try_merge();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), common::IoErrorKind::kInvalidData) << r.error().message();
  }
  // Undamaged, the same inputs merge.
  EXPECT_TRUE(Inputs({rows, rows}).try_merge().has_value());
  // Guards against the cases above failing for a reason other than the damage.
  EXPECT_TRUE(Inputs({terms, healthy}).try_merge().has_value());
}

TEST(MergeDictColumn, TermMergerTiesBySegment) {
  std::vector<std::vector<uint8_t>> files = {str_store({{"k", "m"}}), str_store({}),
                                             str_store({{"k"}}), str_store({{"a", "k"}})};
  Inputs in(std::move(files));
  std::vector<TermsWithSegmentOrd> streams;
  std::vector<DynamicColumn> keep;
  for (uint32_t i = 0; i < in.readers.size(); ++i) {
    TermsWithSegmentOrd t;
    t.segment_ord = i;
    const auto handles = *in.readers[i].read_columns("s");
    // An input without the column still passes an entry, with its ordinal but no streamer, just as
    // merge_dict_column does for a null column.
    if (!handles.empty()) {
      keep.push_back(*handles[0].open());
      t.streamer.emplace(*keep.back().get_if<StrColumn>()->column.dictionary().stream());
    }
    streams.push_back(std::move(t));
  }
  TermMerger merger(std::move(streams));
  std::vector<std::pair<std::string, std::vector<std::pair<uint32_t, uint64_t>>>> got;
  while (*merger.advance()) {
    std::vector<std::pair<uint32_t, uint64_t>> m;
    for (auto x : merger.matching_segments()) m.emplace_back(x.segment_ord, x.term_ord);
    got.emplace_back(std::string(merger.key().begin(), merger.key().end()), m);
  }
  using M = std::vector<std::pair<uint32_t, uint64_t>>;
  // On "k" three streams meet and are listed by segment ordinal. Segment 3 reports term ordinal 1
  // there, because its own "a" came first, while the others report 0. Segment 1 has no terms and
  // does not appear.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, M>>{
                     {"a", M{{3, 0}}}, {"k", M{{0, 0}, {2, 0}, {3, 1}}}, {"m", M{{0, 1}}}}));
}

// Random segments of every column kind, merged with and without deletes and read back row by
// row against what each old row held.
class RandomSegments {
 public:
  explicit RandomSegments(uint64_t seed) : rng_(seed) {}

  struct Segment {
    ColumnarWriter writer;
    uint32_t rows = 0;
    // (name, type) -> per row, the values as text, and the raw numbers of numerical columns.
    std::map<std::pair<std::string, ColumnTypeCategory>, std::vector<Strings>> values;
    // Kept as typed values and not as text, because the merged type of "n" depends on the other
    // segments and the expected text can be made only after the merge.
    std::map<std::string, std::vector<std::vector<NumericalValue>>> numbers;
  };

  // Fills each kind of column at random and records alongside what a reader should find.
  // `number_kind` sets the range of "n": 0 gives -5 to 5, 1 gives 0 to 99, 2 gives values from
  // 2^63 up, and the rest quarters from 0 to 1.75. Segments with different kinds force the merge
  // to choose between I64, U64 and F64. `deleted` affects nothing but the "ghost" column.
  Segment make(uint32_t rows, const std::set<uint32_t>& deleted, int number_kind) {
    Segment s;
    s.rows = rows;
    s.writer.declare_column("facet", ColumnType::kStr, true);
    auto slot = [&](const std::string& name, ColumnTypeCategory cat) -> std::vector<Strings>& {
      auto& v = s.values[{name, cat}];
      // Sized to the full row count on first use, so rows without a value have an empty list and
      // the later lookup by row stays inside the vector.
      v.resize(rows);
      return v;
    };
    // n runs from -1 to 2, so half of the draws add nothing, a quarter add one value and a quarter
    // two. Columns thus mix empty, single and repeated rows.
    auto several = [&](auto&& add) {
      const int n = static_cast<int>(rng_() % 4) - 1;
      for (int k = 0; k < n; ++k) add();
    };
    for (uint32_t r = 0; r < rows; ++r) {
      several([&] {
        const uint64_t v = rng_() % 1000;
        s.writer.record_numerical(r, "u", NumericalValue::u64(v));
        slot("u", ColumnTypeCategory::kNumerical)[r].push_back(fmt::format("{}", v));
      });
      several([&] {
        NumericalValue v =
            number_kind == 0   ? NumericalValue::i64(static_cast<int64_t>(rng_() % 11) - 5)
            : number_kind == 1 ? NumericalValue::u64(rng_() % 100)
            : number_kind == 2 ? NumericalValue::u64(rng_() | (uint64_t{1} << 63))
                               : NumericalValue::f64(static_cast<double>(rng_() % 8) / 4);
        s.writer.record_numerical(r, "n", v);
        auto& n = s.numbers["n"];
        n.resize(rows);
        n[r].push_back(v);
      });
      several([&] {
        const bool v = rng_() % 2;
        s.writer.record_bool(r, "b", v);
        slot("b", ColumnTypeCategory::kBool)[r].push_back(v ? "true" : "false");
      });
      several([&] {
        const int64_t v = static_cast<int64_t>(rng_() % 2000) - 1000;
        s.writer.record_datetime(r, "d", DateTime::from_timestamp_nanos(v));
        slot("d", ColumnTypeCategory::kDateTime)[r].push_back(fmt::format("{}", v));
      });
      several([&] {
        const Ipv6Addr v = Ipv6Addr::from_ipv4_mapped(10, 0, 0, static_cast<uint8_t>(rng_() % 5));
        s.writer.record_ip_addr(r, "ip", v);
        slot("ip", ColumnTypeCategory::kIpAddr)[r].push_back(ip_text(v));
      });
      several([&] {
        const std::string v = word();
        s.writer.record_str(r, "s", v);
        slot("s", ColumnTypeCategory::kStr)[r].push_back(v);
      });
      // Uses the name "s" of the Str column above on purpose: the two kinds must stay apart in the
      // merge although their names and many of their terms agree.
      several([&] {
        const std::string v = word();
        s.writer.record_bytes(r, "s", common::as_bytes(v));
        slot("s", ColumnTypeCategory::kBytes)[r].push_back(v);
      });
      // Not entered in `values`, because the column is declared sorted and would not read back in
      // the order recorded here.
      several([&] { s.writer.record_str(r, "facet", "/" + word()); });
      // Writes to "ghost" in deleted rows and nowhere else, so the column should vanish from the
      // merged store.
      if (deleted.count(r) && rng_() % 2) {
        s.writer.record_numerical(r, "ghost", NumericalValue::u64(7));
      }
    }
    return s;
  }

  std::string word() {
    // With seven words the dictionaries of the segments overlap heavily. "a" is a prefix of
    // "alpha", and one word holds a byte that is not UTF-8, so the order has to be by bytes.
    static const char* kWords[] = {"alpha", "beta", "gamma", "", "delta", "eps\xff", "a"};
    return kWords[rng_() % 7];
  }

  std::mt19937_64 rng_;
};

TEST(MergeColumnStores, RandomizedMergeReadsBackEveryRow) {
  for (uint64_t trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    // The seeds depend on the trial number alone, so a failing trial gives the same segments when
    // run again. Odd trials have deletes and even ones do not.
    std::mt19937_64 rng(trial);
    RandomSegments gen(trial * 7 + 1);
    const size_t num_segments = 2 + rng() % 4;
    const bool with_deletes = trial % 2 == 1;
    std::vector<RandomSegments::Segment> segments;
    std::vector<std::set<uint32_t>> deleted(num_segments);
    std::vector<std::vector<uint8_t>> files;
    for (size_t i = 0; i < num_segments; ++i) {
      const uint32_t rows = 1 + static_cast<uint32_t>(rng() % 300);
      // About a third of the segments keep all their rows even in a trial with deletes, which
      // mixes inputs with and without alive bits in one shuffled merge. The others lose about a
      // quarter of their rows.
      if (with_deletes && rng() % 3 != 0) {
        for (uint32_t r = 0; r < rows; ++r) {
          if (rng() % 4 == 0) deleted[i].insert(r);
        }
      }
      segments.push_back(gen.make(rows, deleted[i], static_cast<int>(rng() % 4)));
      files.push_back(write(segments.back().writer, rows));
    }
    Inputs in(files, deleted);
    ColumnarReader merged = in.merge();
    // Entry i is the old address of merged row i, built in the same order as Inputs::order but
    // independently of the merge.
    std::vector<RowAddr> rows;
    for (uint32_t i = 0; i < num_segments; ++i) {
      for (uint32_t r = 0; r < segments[i].rows; ++r) {
        if (!deleted[i].count(r)) rows.push_back({i, r});
      }
    }
    ASSERT_EQ(merged.num_rows(), rows.size());

    const auto columns = columns_of(merged);
    std::set<std::string> names;
    for (const auto& [name, type] : columns) {
      names.insert(name);
      const DynamicColumn c = open_column(merged, name, type);
      // These three need their own treatment: "n" may have changed type and is checked below,
      // "ghost" is checked by its absence, and the rows of "facet" are in sorted order.
      if (name == "n" || name == "ghost" || name == "facet") continue;
      for (uint32_t new_row = 0; new_row < rows.size(); ++new_row) {
        const RowAddr a = rows[new_row];
        const auto& held = segments[a.segment_ord].values[{name, category_of(type)}];
        // A segment that recorded nothing under this name and category has no lists at all, so its
        // rows are expected to be empty.
        const Strings expected = held.empty() ? Strings{} : held[a.doc_id];
        ASSERT_EQ(row_values(c, new_row), expected) << name << " row " << new_row;
      }
    }
    // "ghost" holds values only in deleted rows.
    if (with_deletes) {
      EXPECT_EQ(names.count("ghost"), 0u);
    }

    // Numbers: the old values converted to the merged type.
    auto n_col =
        std::find_if(columns.begin(), columns.end(), [](const auto& c) { return c.first == "n"; });
    if (n_col != columns.end()) {
      const DynamicColumn c = open_column(merged, "n", n_col->second);
      for (uint32_t new_row = 0; new_row < rows.size(); ++new_row) {
        const RowAddr a = rows[new_row];
        const auto& held = segments[a.segment_ord].numbers["n"];
        Strings expected;
        if (!held.empty()) {
          for (const NumericalValue& v : held[a.doc_id]) {
            // Only a merged F64 changes the text, and there large integers are rounded by the
            // cast. An integer prints the same digits as I64 or U64, so in the other branches the
            // original value can be printed as it was recorded.
            if (n_col->second == ColumnType::kF64) {
              const double d = v.type() == NumericalType::kF64   ? v.as_f64()
                               : v.type() == NumericalType::kI64 ? static_cast<double>(v.as_i64())
                                                                 : static_cast<double>(v.as_u64());
              expected.push_back(fmt::format("{}", d));
            } else if (v.type() == NumericalType::kI64) {
              expected.push_back(fmt::format("{}", v.as_i64()));
            } else {
              expected.push_back(fmt::format("{}", v.as_u64()));
            }
          }
        }
        ASSERT_EQ(row_values(c, new_row), expected) << "n row " << new_row;
      }
    }

    // Without deletes the merge equals a column store written fresh from the same rows.
    if (!with_deletes) {
      ColumnarWriter fresh;
      fresh.declare_column("facet", ColumnType::kStr, true);
      // Every segment's values recorded again, rows shifted by the rows before it.
      uint32_t base = 0;
      for (size_t i = 0; i < num_segments; ++i) {
        // The values are replayed from the opened inputs, with the types they were stored as, and
        // not from what the generator recorded. This also brings in "facet", which `values` does
        // not hold.
        const auto old = *in.readers[i].iter_columns();
        for (const auto& [name, handle] : old) {
          const DynamicColumn c = *handle.open();
          for (uint32_t r = 0; r < segments[i].rows; ++r) {
            std::visit(
                [&](const auto& col) {
                  using C = std::decay_t<decltype(col)>;
                  if constexpr (std::is_same_v<C, StrColumn> || std::is_same_v<C, BytesColumn>) {
                    for (const std::string& t : terms_of(*bytes_of(c), r)) {
                      if constexpr (std::is_same_v<C, StrColumn>) {
                        fresh.record_str(base + r, name, t);
                      } else {
                        fresh.record_bytes(base + r, name, common::as_bytes(t));
                      }
                    }
                  } else {
                    using T = std::decay_t<decltype(col.min_value())>;
                    std::vector<T> vals;
                    col.values_for_doc(r, vals);
                    for (const T& v : vals) {
                      if constexpr (std::is_same_v<T, bool>) {
                        fresh.record_bool(base + r, name, v);
                      } else if constexpr (std::is_same_v<T, DateTime>) {
                        fresh.record_datetime(base + r, name, v);
                      } else if constexpr (std::is_same_v<T, Ipv6Addr>) {
                        fresh.record_ip_addr(base + r, name, v);
                      } else if constexpr (std::is_same_v<T, int64_t>) {
                        // The number keeps its stored type and "n" is not declared in the fresh
                        // store, so the byte comparison below also requires the writer and the
                        // merger to settle on the same type.
                        fresh.record_numerical(base + r, name, NumericalValue::i64(v));
                      } else if constexpr (std::is_same_v<T, uint64_t>) {
                        fresh.record_numerical(base + r, name, NumericalValue::u64(v));
                      } else {
                        fresh.record_numerical(base + r, name, NumericalValue::f64(v));
                      }
                    }
                  }
                },
                c.variant());
          }
        }
        // Advances by the row count, empty rows included: segments of 100 and 50 rows start at 0
        // and 100.
        base += segments[i].rows;
      }
      EXPECT_EQ(in.merged, write(fresh, base));
    }
  }
}

// Random damage to one input never stops a merge with an exception: the merge succeeds or
// returns an error, with and without deletes.
TEST(MergeColumnStores, DamagedInputNeverThrows) {
  std::mt19937_64 rng(5);
  RandomSegments gen(9);
  const RandomSegments::Segment a = gen.make(150, {}, 0);
  const RandomSegments::Segment b = gen.make(90, {}, 1);
  const std::vector<uint8_t> clean = write(a.writer, a.rows);
  const std::vector<uint8_t> other = write(b.writer, b.rows);
  int opened = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bytes = clean;
    // Flips one to three random bits, depending on the round; two flips of the same bit would
    // cancel out.
    for (int k = 0; k < 1 + round % 3; ++k)
      bytes[rng() % bytes.size()] ^= uint8_t(1u << (rng() % 8));
    // A row count other than the segment's is the merger's to refuse; here it would only
    // make the test's own row mapping huge.
    auto opened_reader = ColumnarReader::open(common::FileSlice::from(bytes));
    if (!opened_reader || opened_reader->num_rows() != a.rows) continue;
    ++opened;
    for (bool deletes : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " deletes " << deletes);
      // Deleting a row of the undamaged input switches the merge to the shuffled order, so each
      // damaged store is tried on both paths.
      Inputs in({bytes, other}, {{}, deletes ? std::set<uint32_t>{3} : std::set<uint32_t>{}});
      EXPECT_NO_THROW((void)in.try_merge());
    }
  }
  // Without this the test could pass with almost every damaged store refused on opening and the
  // merge hardly run.
  EXPECT_GT(opened, 100);
}

}  // namespace
}  // namespace brennox::columnar
