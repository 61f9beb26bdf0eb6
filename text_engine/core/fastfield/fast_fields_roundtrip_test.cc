// Documents with every kind of fast field written through FastFieldsWriter, serialized,
// reopened and read back through FastFieldReaders against a model of what was written.
#include <algorithm>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "text_engine/core/fastfield/fast_field_readers.h"
#include "text_engine/core/fastfield/fast_fields_writer.h"

namespace brennox::fastfield {
namespace {

using columnar::ColumnType;
using columnar::Ipv6Addr;
using columnar::NumericalValue;
using schema::FieldEntry;
using schema::FieldType;
using schema::document::OwnedValue;

// Sizes the model's rows and bounds the checking loops, so the document ids passed to the
// generator must stay below it.
constexpr uint32_t kDocs = 5000;

// The values are used as field ids when documents are filled, so their order must match the
// add_field calls in test_schema.
enum F : uint32_t { kU, kI, kF, kB, kD, kBy, kS, kT, kIp, kFacet, kJ, kJx, kSlow };

// Builds one field for each kind of value, plus "slow", a u64 field left without the fast option
// so that the refusal can be tested. Adding a field in the middle shifts the ids after it and the
// enum has to follow.
schema::Schema test_schema() {
  schema::SchemaBuilder b;
  schema::NumericOptions fast;
  fast.fast = true;
  b.add_field(FieldEntry("u", FieldType::u64(fast)));
  b.add_field(FieldEntry("i", FieldType::i64(fast)));
  b.add_field(FieldEntry("f", FieldType::f64(fast)));
  b.add_field(FieldEntry("b", FieldType::boolean(fast)));
  schema::DateOptions date;
  date.fast = true;
  // The coarser precision makes the writer drop digits, which the model imitates by truncating its
  // own copy.
  date.precision = common::DateTimePrecision::kMilliseconds;
  b.add_field(FieldEntry("d", FieldType::date(date)));
  schema::BytesOptions bytes;
  bytes.fast = true;
  b.add_field(FieldEntry("by", FieldType::bytes(bytes)));
  schema::TextOptions text;
  text.fast = schema::FastFieldTextOptions::is_enabled_flag(true);
  b.add_field(FieldEntry("s", FieldType::str(text)));
  schema::TextOptions tokenized;
  tokenized.fast =
      schema::FastFieldTextOptions::enabled_with_tokenizer(schema::TokenizerName("default"));
  b.add_field(FieldEntry("t", FieldType::str(tokenized)));
  schema::IpAddrOptions ip;
  ip.fast = true;
  b.add_field(FieldEntry("ip", FieldType::ip_addr(ip)));
  // No fast option is set here, yet the test expects a facet column to read back.
  b.add_field(FieldEntry("facet", FieldType::facet({})));
  schema::JsonObjectOptions json;
  json.fast = schema::FastFieldTextOptions::is_enabled_flag(true);
  b.add_field(FieldEntry("j", FieldType::json_object(json)));
  // The same options are reused with one flag changed, so "j" and "jx" differ only in how they
  // treat dots in keys.
  json.expand_dots_enabled = true;
  b.add_field(FieldEntry("jx", FieldType::json_object(json)));
  b.add_field(FieldEntry("slow", FieldType::u64({})));
  return std::move(b).build();
}

// What each document wrote, by lookup name.
struct Model {
  // The braces give kDocs empty rows, not one row: a uint32_t does not convert implicitly to an
  // inner vector, so the size constructor is chosen.
  std::vector<std::vector<uint64_t>> u{kDocs}, slow{kDocs};
  std::vector<std::vector<int64_t>> i{kDocs};
  std::vector<std::vector<double>> f{kDocs};
  std::vector<std::vector<bool>> b{kDocs};
  std::vector<std::vector<common::DateTime>> d{kDocs};
  std::vector<std::vector<std::string>> by{kDocs}, s{kDocs}, t{kDocs}, facet{kDocs};
  std::vector<std::vector<Ipv6Addr>> ip{kDocs};
  // JSON leaves: lookup name -> per document, numbers / texts / booleans / dates.
  std::map<std::string, std::vector<std::vector<NumericalValue>>> json_numbers;
  std::map<std::string, std::vector<std::vector<std::string>>> json_texts;
  std::map<std::string, std::vector<std::vector<bool>>> json_bools;
  std::map<std::string, std::vector<std::vector<common::DateTime>>> json_dates;
};

// Makes random documents and records each expected value in the model at the moment it is pushed.
// The seed is fixed, so a failure repeats; adding, removing or reordering a random draw changes
// all the data after it.
class Generator {
 public:
  Generator(Model& model, tokenizer::TokenizerManager& tokenizers)
      : model_(model), tokenizer_(*tokenizers.get("default")) {}

  schema::document::CompactDoc doc(uint32_t id) {
    schema::document::CompactDoc doc;
    doc_ = id;
    auto several = [&](auto&& add) {
      // The remainders 0 to 3 become -1 to 2, so about half of the documents have no value, a
      // quarter have one and a quarter have two. Empty, single and multiple rows thus mix in one
      // column.
      const int n = static_cast<int>(rng_() % 4) - 1;  // -1 or 0: none; 1, 2: that many
      for (int k = 0; k < n; ++k) add();
    };
    // ASSERT_TRUE returns from the enclosing function without a value, so it has to sit in this
    // void lambda and not directly in doc(), which returns a document.
    auto push = [&](uint32_t field, OwnedValue v) { ASSERT_TRUE(doc.push_field_value(field, v)); };
    several([&] {
      // The random shift of 0 to 63 bits spreads the values over all magnitudes instead of leaving
      // nearly all of them huge.
      uint64_t v = rng_() >> (rng_() % 64);
      model_.u[id].push_back(v);
      push(kU, v);
    });
    several([&] {
      int64_t v = static_cast<int64_t>(rng_()) >> (rng_() % 64);
      model_.i[id].push_back(v);
      push(kI, v);
    });
    several([&] {
      // Gives multiples of 0.125 from -1250 to 1250. A double holds these exactly, so the check
      // can use plain equality.
      double v = static_cast<double>(static_cast<int64_t>(rng_() % 20001) - 10000) / 8.0;
      model_.f[id].push_back(v);
      push(kF, v);
    });
    several([&] {
      bool v = rng_() % 2;
      model_.b[id].push_back(v);
      push(kB, v);
    });
    several([&] {
      // Spans 2000 seconds on either side of the epoch, so truncation is exercised on negative
      // timestamps too.
      int64_t ns = static_cast<int64_t>(rng_() % 4'000'000'000'000) - 2'000'000'000'000;
      model_.d[id].push_back(common::DateTime::from_timestamp_nanos(ns).truncate(
          common::DateTimePrecision::kMilliseconds));
      // The document gets the full nanoseconds while the model holds the truncated value, so the
      // test passes only if the truncation happens on the way to the column.
      push(kD, common::DateTime::from_timestamp_nanos(ns));
    });
    several([&] {
      std::vector<uint8_t> v(rng_() % 4);
      // Values are 0 to 3 bytes long, so some are empty, and zero and 0xFF bytes are common, which
      // text handling could easily spoil.
      for (auto& c : v) c = static_cast<uint8_t>(rng_() % 3 == 0 ? 0xFF : rng_() % 4);
      model_.by[id].emplace_back(v.begin(), v.end());
      push(kBy, v);
    });
    several([&] {
      std::string v = word() + " " + word();
      model_.s[id].push_back(v);
      push(kS, v);
    });
    several([&] {
      std::string v = word() + " " + word() + "-" + word();
      // The model runs the analyzer registered under the name the field uses, and each token
      // becomes a separate entry of the row, in stream order.
      tokenizer::BoxTokenStream stream = tokenizer_.token_stream(v);
      while (const auto* token = stream->next()) model_.t[id].push_back(token->text);
      push(kT, v);
    });
    several([&] {
      // Only 3 * 256 = 768 addresses are possible, far fewer than the values written, so repeats
      // are certain in practice.
      Ipv6Addr v = Ipv6Addr::from_ipv4_mapped(10, 0, static_cast<uint8_t>(rng_() % 3),
                                              static_cast<uint8_t>(rng_()));
      model_.ip[id].push_back(v);
      push(kIp, v.octets);
    });
    several([&] {
      auto facet = *schema::Facet::from_text("/" + word() + "/" + word());
      model_.facet[id].push_back(facet.encoded_str());
      push(kFacet, facet);
    });
    several([&] { push(kJ, json_object("j", false, 20)); });
    several([&] { push(kJx, json_object("jx", true, 20)); });
    // About one document in 50 gets a further "j" value whose leaf sits just inside or just
    // outside the depth limit.
    if (rng_() % 50 == 0) push(kJ, deep_chain(rng_() % 2 == 0 ? 19 : 20));
    several([&] {
      uint64_t v = rng_() % 5;
      model_.slow[id].push_back(v);
      push(kSlow, v);
    });
    // The model records nothing here, so a null that left a value behind would show up as a
    // mismatch in "u".
    if (rng_() % 20 == 0) push(kU, OwnedValue());  // null: nothing
    return doc;
  }

 private:
  std::string word() {
    static const char* kWords[] = {"alpha", "Beta", "gamma", "delta", "eps", "zeta", "Eta"};
    return kWords[rng_() % 7];
  }

  // An object of a few keys; leaves are remembered under their lookup name.
  OwnedValue json_object(const std::string& path, bool expand_dots, uint32_t depth) {
    OwnedValue::Object entries;
    const int n = 1 + static_cast<int>(rng_() % 3);
    for (int k = 0; k < n; ++k) {
      std::string key =
          rng_() % 4 == 0 ? "k.l" : std::string(1, static_cast<char>('a' + rng_() % 3));
      // Without expand dots a dot in a key is part of the segment and is escaped on lookup.
      std::string segment = expand_dots ? key : (key == "k.l" ? "k\\.l" : key);
      // The key "k.l" goes into the document unchanged in both modes; only the remembered name
      // differs: "jx.k.l" with expansion, "j.k\.l" without.
      entries.emplace_back(key, json_value(path + "." + segment, expand_dots, depth));
    }
    return OwnedValue(std::move(entries));
  }

  OwnedValue json_value(const std::string& path, bool expand_dots, uint32_t depth) {
    const uint32_t kind = static_cast<uint32_t>(rng_() % 9);
    // The row table is made before the kind is known, so a path that gets only texts still has an
    // entry with empty rows. The test has to skip such entries.
    auto& numbers = model_.json_numbers[path];
    numbers.resize(kDocs);
    switch (kind) {
      case 0: {
        uint64_t v = rng_() % 100;
        // A full-range value is usually too large for i64, and one of them changes the column type
        // of the whole path.
        if (rng_() % 40 == 0) v = rng_();  // may push the path to U64 or F64
        numbers[doc_].push_back(NumericalValue::u64(v));
        return OwnedValue(v);
      }
      case 1: {
        int64_t v = static_cast<int64_t>(rng_() % 100) - 50;
        numbers[doc_].push_back(NumericalValue::i64(v));
        return OwnedValue(v);
      }
      case 2:
        // Three times in four this falls through to a text, which keeps fractions rare. A single
        // 0.5 turns the path's column into F64, and the integer types need paths of their own to
        // be tested.
        if (rng_() % 4 == 0) {
          numbers[doc_].push_back(NumericalValue::f64(0.5));
          return OwnedValue(0.5);
        }
        [[fallthrough]];
      case 3: {
        std::string v = word();
        auto& texts = model_.json_texts[path];
        texts.resize(kDocs);
        texts[doc_].push_back(v);
        return OwnedValue(v);
      }
      case 4: {
        auto& bools = model_.json_bools[path];
        bools.resize(kDocs);
        bools[doc_].push_back(true);
        return OwnedValue(true);
      }
      case 5: {
        // Dates inside JSON keep their nanoseconds.
        auto v = common::DateTime::from_timestamp_nanos(-1'500'000'001);
        // The timestamp is not a whole number of milliseconds, so any truncation would change it
        // and fail the comparison.
        auto& dates = model_.json_dates[path];
        dates.resize(kDocs);
        dates[doc_].push_back(v);
        return OwnedValue(v);
      }
      case 6: {
        // An array adds a level but no path segment.
        OwnedValue::Array elements;
        // The elements share the path, so their values append to the same row in array order. At
        // depth 1 the array stays empty, which ends the recursion.
        if (depth > 1) {
          for (int k = 0; k < 2; ++k) elements.push_back(json_value(path, expand_dots, depth - 1));
        }
        return OwnedValue(std::move(elements));
      }
      case 7:
        // The top object starts at 20 and each nested object or array takes one off, so random
        // leaves never sit below level 20. At the limit a null is returned and nothing is
        // recorded.
        if (depth > 1) return json_object(path, expand_dots, depth - 1);
        return OwnedValue();
      default:
        // No column inside JSON: skipped.
        return OwnedValue(std::vector<uint8_t>{1, 2});
    }
  }

  // {"deep": {"deep": ... {"leaf": 7}}}: the leaf sits `wrappers` + 1 levels down.
  OwnedValue deep_chain(uint32_t wrappers) {
    // The chain is built from the leaf outward, and the path grows by one ".deep" for each
    // wrapper.
    OwnedValue v = OwnedValue::Object{{"leaf", OwnedValue(uint64_t{7})}};
    std::string path = "j";
    for (uint32_t k = 0; k < wrappers; ++k) {
      v = OwnedValue::Object{{"deep", std::move(v)}};
      path += ".deep";
    }
    // With 19 wrappers the leaf is at level 20 and is expected back; with 20 it is at level 21, so
    // the model leaves it out.
    if (wrappers + 1 <= 20) {
      auto& numbers = model_.json_numbers[path + ".leaf"];
      numbers.resize(kDocs);
      numbers[doc_].push_back(NumericalValue::u64(7));
    }
    // Both outcomes are remembered, since the test must also look up the leaves that were dropped.
    // The path has wrappers + 1 dots, which is how the test tells them apart.
    deep_paths_.push_back(path + ".leaf");
    return v;
  }

  Model& model_;
  tokenizer::TextAnalyzer tokenizer_;
  std::mt19937_64 rng_{2024};
  uint32_t doc_ = 0;

 public:
  std::vector<std::string> deep_paths_;
};

// The column type the numbers of one path end in.
ColumnType numeric_type(const std::vector<std::vector<NumericalValue>>& docs) {
  // One value can rule a type out for the whole path, and i64 is preferred to u64, then f64. So
  // {7, -3} gives I64, {2^63, 5} gives U64, and {2^63, -3} gives F64.
  bool fits_i64 = true, fits_u64 = true;
  for (const auto& values : docs) {
    for (const NumericalValue& v : values) {
      if (v.type() == columnar::NumericalType::kF64) fits_i64 = fits_u64 = false;
      if (v.type() == columnar::NumericalType::kI64 && v.as_i64() < 0) fits_u64 = false;
      // The bound is 2^63 - 1 inclusive, so the largest i64 value, when written as a u64, already
      // counts as not fitting.
      if (v.type() == columnar::NumericalType::kU64 && v.as_u64() >= (1ull << 63) - 1) {
        fits_i64 = false;
      }
    }
  }
  return fits_i64 ? ColumnType::kI64 : fits_u64 ? ColumnType::kU64 : ColumnType::kF64;
}

// Compares every row, including the empty ones, so a value that landed in the wrong document fails
// as surely as a lost one. Order within a row counts too.
template <typename T>
void expect_column(const FastFieldReaders& readers, std::string_view name,
                   const std::vector<std::vector<T>>& expected) {
  auto column = readers.column_opt<T>(name);
  ASSERT_TRUE(column) << name;
  ASSERT_TRUE(column->has_value()) << name;
  for (uint32_t doc = 0; doc < kDocs; ++doc) {
    std::vector<T> got;
    (*column)->values_for_doc(doc, got);
    ASSERT_EQ(got, expected[doc]) << name << " doc " << doc;
  }
}

// A row holds term ordinals, which are looked up one by one in the column's dictionary. The
// function returns a value, so it uses EXPECT and not ASSERT.
std::vector<std::string> terms_of(const columnar::BytesColumn& column, uint32_t doc) {
  std::vector<uint64_t> ords;
  column.term_ords(doc, ords);
  std::vector<std::string> out;
  for (uint64_t o : ords) {
    std::string term;
    EXPECT_TRUE(*column.ord_to_str(o, term));
    out.push_back(term);
  }
  return out;
}

void expect_terms(const columnar::BytesColumn& column, std::string_view name,
                  const std::vector<std::vector<std::string>>& expected) {
  for (uint32_t doc = 0; doc < kDocs; ++doc) {
    ASSERT_EQ(terms_of(column, doc), expected[doc]) << name << " doc " << doc;
  }
}

TEST(FastFieldsRoundTrip, EveryValueKindReadsBack) {
  tokenizer::TokenizerManager tokenizers;
  schema::Schema schema = test_schema();
  auto writer = FastFieldsWriter::for_schema(schema, tokenizers);
  ASSERT_TRUE(writer);
  Model model;
  Generator gen(model, tokenizers);
  // Documents get their row from the order in which they are added, so the id given to the
  // generator must follow the same count.
  for (uint32_t d = 0; d < kDocs; ++d) ASSERT_TRUE(writer->add_document(gen.doc(d)));
  common::VecSink sink;
  // Serializing consumes the writer, so this must come after the last document.
  ASSERT_TRUE(std::move(*writer).serialize(sink));
  auto readers = FastFieldReaders::open(common::FileSlice::from(sink.take()), schema);
  ASSERT_TRUE(readers);
  EXPECT_EQ(readers->columnar().num_rows(), kDocs);

  expect_column(*readers, "u", model.u);
  expect_column(*readers, "i", model.i);
  expect_column(*readers, "f", model.f);
  expect_column(*readers, "b", model.b);
  expect_column(*readers, "d", model.d);
  expect_column(*readers, "ip", model.ip);
  for (auto [name, expected] : {std::pair{"s", &model.s}, {"t", &model.t}}) {
    auto column = readers->str(name);
    ASSERT_TRUE(column && column->has_value()) << name;
    expect_terms(**column, name, *expected);
  }
  // Facet rows come out in term order.
  for (auto& row : model.facet) std::sort(row.begin(), row.end());
  expect_terms(**readers->str("facet"), "facet", model.facet);
  auto bytes = readers->dynamic_column_handle("by", ColumnType::kBytes);
  ASSERT_TRUE(bytes && bytes->has_value());
  // Bytes values are read through the same dictionary path as texts, with std::string serving as a
  // plain byte container.
  expect_terms(*(*bytes)->open()->get_if<columnar::BytesColumn>(), "by", model.by);
  EXPECT_FALSE(readers->str("by")->has_value());  // the only column of "by" is Bytes

  auto slow = readers->u64_lenient_for_type(std::nullopt, "slow");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().display(),
            "An invalid argument was passed: 'Field \"slow\" is not configured as fast field'");

  // Counts the paths really checked, so the loop cannot pass by skipping nearly everything.
  size_t numeric_paths = 0;
  for (const auto& [path, docs] : model.json_numbers) {
    bool any = std::any_of(docs.begin(), docs.end(), [](const auto& v) { return !v.empty(); });
    // The lookup runs before the skip because a path without numbers must still resolve without an
    // error.
    auto any_handle = readers->u64_lenient_for_type(std::nullopt, path);
    ASSERT_TRUE(any_handle) << path;
    if (!any) continue;
    ++numeric_paths;
    const ColumnType type = numeric_type(docs);
    auto h = readers->dynamic_column_handle(path, type);
    ASSERT_TRUE(h && h->has_value()) << path << " " << columnar::debug_name(type);
    auto column = (*h)->open();
    ASSERT_TRUE(column);
    for (uint32_t doc = 0; doc < kDocs; ++doc) {
      // Both sides are turned into doubles, since a number written as u64 may be stored in an I64
      // or F64 column. Above 2^53 the comparison is therefore only as fine as a double.
      std::vector<double> got, want;
      if (const auto* c = column->get_if<columnar::Column<int64_t>>()) {
        std::vector<int64_t> v;
        c->values_for_doc(doc, v);
        for (int64_t x : v) got.push_back(static_cast<double>(x));
      } else if (const auto* cu = column->get_if<columnar::Column<uint64_t>>()) {
        std::vector<uint64_t> v;
        cu->values_for_doc(doc, v);
        for (uint64_t x : v) got.push_back(static_cast<double>(x));
      } else {
        column->get_if<columnar::Column<double>>()->values_for_doc(doc, got);
      }
      for (const NumericalValue& v : docs[doc]) {
        want.push_back(v.type() == columnar::NumericalType::kI64   ? static_cast<double>(v.as_i64())
                       : v.type() == columnar::NumericalType::kU64 ? static_cast<double>(v.as_u64())
                                                                   : v.as_f64());
      }
      ASSERT_EQ(got, want) << path << " doc " << doc;
    }
  }
  EXPECT_GT(numeric_paths, 5u);
  for (const auto& [path, docs] : model.json_texts) {
    // No emptiness check is needed for texts, booleans and dates: their tables are created
    // together with the first value.
    auto column = readers->str(path);
    ASSERT_TRUE(column && column->has_value()) << path;
    expect_terms(**column, path, docs);
  }
  for (const auto& [path, docs] : model.json_bools) expect_column(*readers, path, docs);
  for (const auto& [path, docs] : model.json_dates) expect_column(*readers, path, docs);

  // The leaf at level 21 was dropped, the one at level 20 kept.
  size_t kept = 0, dropped = 0;
  // No other generator step uses the key "deep", so a column found under these names can only come
  // from a chain.
  for (const std::string& path : gen.deep_paths_) {
    auto column = readers->u64_lenient_for_type(std::nullopt, path);
    ASSERT_TRUE(column);
    if (std::count(path.begin(), path.end(), '.') == 21) {
      EXPECT_FALSE(column->has_value());
      ++dropped;
    } else {
      EXPECT_TRUE(column->has_value());
      ++kept;
    }
  }
  // Makes sure that the random draws produced chains on both sides of the limit.
  EXPECT_GT(kept, 0u);
  EXPECT_GT(dropped, 0u);
}

}  // namespace
}  // namespace brennox::fastfield
