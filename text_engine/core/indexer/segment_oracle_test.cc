// Random documents written into one segment and read back: every term's postings against a
// naive in-memory inverted index, every stored document, every field norm, every footer.
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/fieldnorm/fieldnorm_table.h"
#include "text_engine/core/index/segment_reader.h"
#include "text_engine/core/indexer/segment_test_util.h"
#include "text_engine/core/indexer/segment_writer.h"
#include "text_engine/core/schema/term.h"
#include "text_engine/core/store/reader.h"
#include "text_engine/testing/text_schema.h"

namespace brennox::indexer {
namespace {

using index::SegmentFileKind;
using postings::testing::DocPostings;
using postings::testing::FieldPostings;
using postings::testing::TermPostings;
using schema::IndexRecordOption;
using schema::document::CompactDoc;
using schema::document::OwnedValue;

// Both tests write exactly this many documents. `expect_segment` relies on it: it sets the count
// on the segment and uses it as the bound for the norm and store checks.
constexpr uint32_t kDocs = 5000;

// field -> term bytes -> doc -> positions (empty for fields without positions)
struct NaiveIndex {
  // A position is pushed for each occurrence even when the field records none, because the length
  // of the vector is the term frequency. The ordered inner map yields documents by ascending id,
  // the order the read-back lists are compared in.
  std::map<uint32_t, std::map<std::string, std::map<uint32_t, std::vector<uint32_t>>>> terms;
  // These are plain counts of tokens or values, not encoded norm ids. A document without an entry
  // counts as 0, and a field without an entry is not checked for norms.
  std::map<uint32_t, std::map<uint32_t, uint32_t>> norms;  // field -> doc -> count

  // A term added twice to one document keeps a single document entry, so doc_freq grows by 1 while
  // the frequency becomes 2. Callers add positions in ascending order, as they are compared in
  // that order.
  void add(uint32_t field, const std::string& term, uint32_t doc, uint32_t position) {
    terms[field][term][doc].push_back(position);
  }
  // The postings as read back: positions only for `positions`, tfs unless `basic`.
  FieldPostings expected(
      uint32_t field, IndexRecordOption option,
      const std::function<IndexRecordOption(std::string_view)>& per_term = nullptr) const {
    FieldPostings out;
    auto it = terms.find(field);
    if (it == terms.end()) return out;
    for (const auto& [term, docs] : it->second) {
      // The per-term choice replaces the option of the field. It must be the same function that
      // the read-back side gets, or frequencies and positions would differ for reasons unrelated
      // to the index.
      const IndexRecordOption o = per_term ? per_term(term) : option;
      TermPostings& tp = out[term];
      tp.doc_freq = static_cast<uint32_t>(docs.size());
      for (const auto& [doc, positions] : docs) {
        // A frequency of 0 stands for "not recorded"; `reader_field_postings` fills in the same
        // value for kBasic, so the two structures compare equal.
        DocPostings dp{
            doc, o == IndexRecordOption::kBasic ? 0 : static_cast<uint32_t>(positions.size()), {}};
        if (o == IndexRecordOption::kWithFreqsAndPositions) dp.positions = positions;
        tp.docs.push_back(std::move(dp));
      }
    }
    return out;
  }
};

// Draws vocabulary and texts from the generator of the test, held by reference, so the generator
// must outlive this object. Each call advances it: adding or reordering calls changes all the data
// that follows.
class Words {
 public:
  explicit Words(std::mt19937_64& rng) : rng_(rng) {
    for (int i = 0; i < 400; ++i) {
      std::string w;
      // Lengths run from 1 to 9. The same word may come up twice, which does no harm because the
      // naive index is keyed by the term's bytes and not by the vocabulary slot.
      int len = 1 + static_cast<int>(rng_() % 9);
      for (int c = 0; c < len; ++c) w.push_back(static_cast<char>('a' + rng_() % 26));
      vocabulary_.push_back(w);
    }
  }
  // Skewed towards the first words, so that some terms fill whole blocks.
  const std::string& word() {
    const size_t a = rng_() % vocabulary_.size();
    const size_t b = rng_() % vocabulary_.size();
    // The smaller of two draws already favours low indexes, and three times out of four it is also
    // divided by 8. With a = 120 and b = 300 the result is word 15 in those cases and word 120
    // otherwise. As 399 / 8 is 49, the divided draws stay within the first 50 words.
    return vocabulary_[std::min(a, b) / (rng_() % 4 == 0 ? 1 : 8)];
  }
  // A text of n words and the words it is made of.
  std::string text(size_t n, std::vector<std::string>& words) {
    // The output vector is cleared first, so callers can reuse one across documents. With n = 0
    // both the text and the word list are empty, which the tests use as a field value without
    // tokens.
    words.clear();
    std::string t;
    for (size_t i = 0; i < n; ++i) {
      words.push_back(word());
      if (i) t += ' ';
      t += words.back();
    }
    return t;
  }

 private:
  std::mt19937_64& rng_;
  std::vector<std::string> vocabulary_;
};

// Builds the eight term bytes expected for a numeric value, most significant byte first: 258 ends
// in the bytes 1 and 2 after six zeros. In this form the byte order of unsigned values equals
// their numeric order.
std::string be64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (56 - 8 * i));
  return s;
}

void expect_same_postings(const FieldPostings& got, const FieldPostings& want, uint32_t field) {
  // Equal sizes together with finding every wanted term below prove that the term sets are the
  // same, so `got` needs no loop of its own. A failed ASSERT leaves only this function, and the
  // caller goes on with the next field.
  ASSERT_EQ(got.size(), want.size()) << "field " << field;
  for (const auto& [term, tp] : want) {
    auto it = got.find(term);
    ASSERT_NE(it, got.end()) << "field " << field << " term " << term;
    EXPECT_EQ(it->second.doc_freq, tp.doc_freq) << "field " << field << " term " << term;
    // Compared as a bool, so a failure names the field and term without printing two lists that
    // can hold thousands of documents.
    EXPECT_TRUE(it->second.docs == tp.docs) << "field " << field << " term " << term;
  }
}

// Runs every check on a finished segment. `stored` is indexed by document id and holds only the
// values expected in the store; `fields` names the fields whose postings are compared, while the
// fields checked for norms come from `naive.norms`.
void expect_segment(const index::Segment& segment, const NaiveIndex& naive,
                    const std::vector<CompactDoc>& stored,
                    const std::vector<std::pair<uint32_t, IndexRecordOption>>& fields,
                    const std::function<IndexRecordOption(uint32_t, std::string_view)>& per_term) {
  for (SegmentFileKind k :
       {SegmentFileKind::kStore, SegmentFileKind::kFastFields, SegmentFileKind::kFieldNorms,
        SegmentFileKind::kTerms, SegmentFileKind::kPostings, SegmentFileKind::kPositions}) {
    EXPECT_TRUE(testing::has_footer(segment, k)) << static_cast<int>(k);
  }
  // Read back through the segment reader of the finished segment.
  const index::Segment written = segment.with_document_count(kDocs);
  auto reader = index::SegmentReader::open(written);
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  EXPECT_EQ(reader->max_doc(), kDocs);
  for (const auto& [field, option] : fields) {
    // Left empty when there is no `per_term`. The reader then falls back to its own record option
    // and the naive index to `option`, which the check below requires to be equal.
    std::function<IndexRecordOption(std::string_view)> chooser;
    // The field id is copied into the lambda by name because it comes from a structured binding.
    // `per_term` is captured by reference, which is enough as the chooser lives for one pass of
    // the loop.
    if (per_term) chooser = [&, f = field](std::string_view t) { return per_term(f, t); };
    EXPECT_EQ((*reader->inverted_index(schema::Field(field)))->record_option(), option);
    FieldPostings got = testing::reader_field_postings(*reader, field, chooser);
    expect_same_postings(got, naive.expected(field, option, chooser), field);
  }
  for (const auto& [field, counts] : naive.norms) {
    auto norms = reader->get_fieldnorms_reader(schema::Field(field));
    ASSERT_TRUE(norms.has_value()) << field;
    ASSERT_EQ(norms->num_docs(), kDocs);
    for (uint32_t d = 0; d < kDocs; ++d) {
      auto c = counts.find(d);
      const uint32_t count = c == counts.end() ? 0 : c->second;
      // The reader gives norm ids, so the naive count goes through the same table before the
      // comparison. Two counts that map to one id are therefore not told apart.
      ASSERT_EQ(norms->fieldnorm_id(d), fieldnorm::fieldnorm_to_id(count)) << field << " " << d;
    }
  }
  auto store = store::StoreReader::open(reader->store_file(), 10).value();
  for (uint32_t d = 0; d < kDocs; ++d) {
    auto doc = store.get(d);
    ASSERT_TRUE(doc.has_value()) << d;
    ASSERT_EQ(doc->value_bytes(), stored[d].value_bytes()) << d;
    // Besides the bytes, the number of values and the field of each must agree. This ASSERT also
    // guards the loop below, which indexes both address lists by the same i.
    ASSERT_EQ(doc->size(), stored[d].size());
    for (size_t i = 0; i < doc->size(); ++i) {
      EXPECT_EQ(doc->field_value_addrs()[i].field, stored[d].field_value_addrs()[i].field);
    }
  }
}

schema::FieldEntry text_field(std::string name, IndexRecordOption record, std::string tokenizer) {
  schema::TextOptions o;
  o.indexing = schema::TextFieldIndexing{record, true, schema::TokenizerName(std::move(tokenizer))};
  o.stored = true;
  return schema::FieldEntry(std::move(name), schema::FieldType::str(o));
}

// Field 0 is one untokenized id per document and field 1 is running text with positions. Together
// they cover very rare terms and very frequent ones in the same segment.
TEST(SegmentOracleTest, SystemSchema) {
  index::Index idx = testing::ram_index(::brennox::testing::system_text_schema());
  index::Segment segment = idx.new_segment();
  SegmentWriter w = SegmentWriter::for_segment(50'000'000 / 3, segment).value();

  // A fixed seed makes every run build the same documents, so a failure can be repeated.
  std::mt19937_64 rng(7);
  Words words(rng);
  NaiveIndex naive;
  std::vector<CompactDoc> stored(kDocs);
  std::vector<std::string> ws;
  for (uint32_t d = 0; d < kDocs; ++d) {
    // Operation stamps start at 100 so that they differ from document ids, and a mix-up of the two
    // shows in the check after finishing.
    AddOperation op{100 + uint64_t{d}, CompactDoc()};
    // With 100000 possible ids for 5000 documents, some ids can repeat and give terms with more
    // than one document.
    const std::string id = "rec-" + std::to_string(rng() % 100000);
    ASSERT_TRUE(op.document.add_text(0, id));
    ASSERT_TRUE(stored[d].add_text(0, id));
    naive.add(0, id, d, 0);
    naive.norms[0][d] = 1;
    const std::string t = words.text(rng() % 40, ws);
    // The text goes only into the added document and not into `stored`: this field is indexed but
    // must not come back from the document store.
    ASSERT_TRUE(op.document.add_text(1, t));
    for (size_t i = 0; i < ws.size(); ++i) naive.add(1, ws[i], d, static_cast<uint32_t>(i));
    naive.norms[1][d] = static_cast<uint32_t>(ws.size());
    ASSERT_TRUE(w.add_document(std::move(op)));
  }
  auto opstamps = std::move(w).finish_segment();
  ASSERT_TRUE(opstamps.has_value()) << opstamps.error().display();
  ASSERT_EQ(opstamps->size(), kDocs);
  // The last document, id 4999, was added with stamp 5099, so the stamps come back in document
  // order.
  EXPECT_EQ((*opstamps)[kDocs - 1], 100 + uint64_t{kDocs} - 1);
  expect_segment(segment, naive, stored,
                 {{0, IndexRecordOption::kBasic}, {1, IndexRecordOption::kWithFreqsAndPositions}},
                 nullptr);
}

// Every field type.
TEST(SegmentOracleTest, EveryFieldType) {
  // Field ids follow the order of the add_field calls, from 0 for "t" to 10 for "h". The switch,
  // the norm lists and the option list below use these numbers, so a new field belongs at the end.
  schema::SchemaBuilder b;
  const schema::NumericOptions num{.indexed = true, .fieldnorms = true, .stored = true};
  b.add_field(text_field("t", IndexRecordOption::kWithFreqs, "default"));  // 0
  b.add_field(schema::FieldEntry("u", schema::FieldType::u64(num)));       // 1
  b.add_field(schema::FieldEntry("i", schema::FieldType::i64(num)));       // 2
  b.add_field(schema::FieldEntry("f", schema::FieldType::f64(num)));       // 3
  b.add_field(schema::FieldEntry("o", schema::FieldType::boolean(num)));   // 4
  b.add_field(schema::FieldEntry("d", schema::FieldType::date(schema::DateOptions{
                                          .indexed = true, .fieldnorms = true, .stored = true})));
  b.add_field(schema::FieldEntry("b", schema::FieldType::bytes(schema::BytesOptions{
                                          .indexed = true, .fieldnorms = true, .stored = true})));
  b.add_field(schema::FieldEntry("p", schema::FieldType::ip_addr(schema::IpAddrOptions{
                                          .stored = true, .indexed = true, .fieldnorms = true})));
  schema::JsonObjectOptions json;
  json.stored = true;
  json.indexing = schema::TextFieldIndexing{IndexRecordOption::kWithFreqsAndPositions, true, {}};
  b.add_field(schema::FieldEntry("j", schema::FieldType::json_object(json)));  // 8
  b.add_field(text_field("s", IndexRecordOption::kBasic, "raw"));  // stored, documents only
  b.add_field(
      schema::FieldEntry("h", schema::FieldType::facet(schema::FacetOptions{.stored = true})));
  index::Index idx = testing::ram_index(std::move(b).build());
  index::Segment segment = idx.new_segment();
  SegmentWriter w = SegmentWriter::for_segment(50'000'000 / 3, segment).value();

  std::mt19937_64 rng(11);
  Words words(rng);
  NaiveIndex naive;
  std::vector<CompactDoc> stored(kDocs);
  std::vector<std::string> ws;
  for (uint32_t d = 0; d < kDocs; ++d) {
    AddOperation op{d, CompactDoc()};
    // Values in a shuffled field order; each field may have 0 to 2 values.
    std::vector<std::pair<uint32_t, OwnedValue>> values;
    std::map<uint32_t, uint32_t> text_end;  // field -> next start position
    std::map<uint32_t, uint32_t> counts;
    std::map<std::string, uint32_t> json_end;  // path -> next start position
    // A document gets zero to seven values. With zero it is empty, yet it must still take its id,
    // so that later documents keep theirs.
    const int n = static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) {
      const uint32_t field = static_cast<uint32_t>(rng() % 11);
      switch (field) {
        case 0: {
          const std::string t = words.text(rng() % 12, ws);
          for (size_t i = 0; i < ws.size(); ++i)
            naive.add(0, ws[i], d, text_end[0] + static_cast<uint32_t>(i));
          // The next value of the field starts one position after a gap: three words take 0 to 2
          // and the next value begins at 4. The gap keeps phrases from matching across two values,
          // and it is not counted in the norm.
          text_end[0] += static_cast<uint32_t>(ws.size()) + 1;
          counts[0] += static_cast<uint32_t>(ws.size());
          values.emplace_back(0, OwnedValue(t));
          break;
        }
        case 1: {
          const uint64_t v = rng() % 50;
          // Typed values sit at position 0. Equal values in one document push it twice, but kBasic
          // drops the frequency, leaving one plain document entry.
          naive.add(1, be64(v), d, 0);
          ++counts[1];
          values.emplace_back(1, OwnedValue(v));
          break;
        }
        case 2: {
          const int64_t v = static_cast<int64_t>(rng() % 50) - 25;
          naive.add(2, be64(schema::i64_to_u64(v)), d, 0);
          ++counts[2];
          values.emplace_back(2, OwnedValue(v));
          break;
        }
        case 3: {
          // Gives quarters from -5.0 to 4.75, which a double holds exactly, so the expected term
          // bytes do not depend on rounding.
          const double v = static_cast<double>(static_cast<int>(rng() % 40) - 20) / 4;
          naive.add(3, be64(schema::f64_to_u64(v)), d, 0);
          ++counts[3];
          values.emplace_back(3, OwnedValue(v));
          break;
        }
        case 4: {
          const bool v = rng() % 2;
          naive.add(4, be64(v ? 1 : 0), d, 0);
          ++counts[4];
          values.emplace_back(4, OwnedValue(v));
          break;
        }
        case 5: {
          const int64_t nanos = (static_cast<int64_t>(rng() % 200) - 100) * 250'000'000;
          // The indexed term has whole seconds, and integer division cuts towards zero: 1.75 s
          // becomes 1 s and -0.75 s becomes 0. The stored value below keeps its full nanoseconds.
          const int64_t truncated = nanos / 1'000'000'000 * 1'000'000'000;
          naive.add(5, be64(schema::i64_to_u64(truncated)), d, 0);
          ++counts[5];
          values.emplace_back(5, OwnedValue(common::DateTime::from_timestamp_nanos(nanos)));
          break;
        }
        case 6: {
          // Zero to two bytes, so the empty byte string is a term as well and must be found in the
          // index.
          std::vector<uint8_t> bytes(rng() % 3);
          for (auto& x : bytes) x = static_cast<uint8_t>(rng() % 3);
          naive.add(6, std::string(bytes.begin(), bytes.end()), d, 0);
          ++counts[6];
          values.emplace_back(6, OwnedValue(bytes));
          break;
        }
        case 7: {
          schema::document::IpAddrOctets ip{};
          // These two bytes make the address an IPv4-mapped IPv6 one. Only the last byte varies,
          // which gives 20 distinct terms.
          ip[10] = ip[11] = 0xFF;
          ip[15] = static_cast<uint8_t>(rng() % 20);
          naive.add(7, std::string(ip.begin(), ip.end()), d, 0);
          ++counts[7];
          values.emplace_back(7, OwnedValue(ip));
          break;
        }
        case 8: {
          const uint64_t key = rng() % 30;
          const std::string t = words.text(rng() % 6, ws);
          // The words are made of the letters a to z, so the text needs no JSON escaping.
          auto v =
              OwnedValue::from_json("{\"k\": " + std::to_string(key) + ", \"s\": \"" + t + "\"}");
          // A JSON term is the path, a zero byte, a type letter and the value. The length 3 is
          // passed explicitly because a C string would end at the zero byte.
          naive.add(8, std::string("k\0i", 3) + be64(schema::i64_to_u64(static_cast<int64_t>(key))),
                    d, 0);
          for (size_t i = 0; i < ws.size(); ++i) {
            naive.add(8, std::string("s\0s", 3) + ws[i], d,
                      json_end["s"] + static_cast<uint32_t>(i));
          }
          // Positions run on per path over all JSON values of the document, with the same gap of
          // one as in the text field.
          json_end["s"] += static_cast<uint32_t>(ws.size()) + 1;
          values.emplace_back(8, std::move(v).value());
          break;
        }
        case 10: {
          // Every prefix of the path, the root included, at position 0; no field norm.
          const std::string top = "c" + std::to_string(rng() % 4);
          const std::string leaf = "c" + std::to_string(rng() % 6);
          // For "/c1/c3" the terms are the empty root, "c1", and "c1" and "c3" joined by a zero
          // byte. Several facets in one document repeat the root, which still counts the document
          // once.
          for (const std::string& prefix : {std::string(), top, top + '\0' + leaf}) {
            naive.add(10, prefix, d, 0);
          }
          values.emplace_back(10, OwnedValue(*schema::Facet::from_text("/" + top + "/" + leaf)));
          break;
        }
        default: {
          // The space inside the value shows that the raw tokenizer keeps it whole as a single
          // term.
          const std::string s = "raw " + std::to_string(rng() % 100);
          naive.add(9, s, d, 0);
          ++counts[9];
          values.emplace_back(9, OwnedValue(s));
          break;
        }
      }
    }
    // Positions were assigned per field in value order; the writer groups a field's values
    // in document order too, so shuffling fields keeps them valid.
    for (auto& [f, v] : values) {
      ASSERT_TRUE(op.document.push_field_value(f, v));
      // Every field of this schema is stored, so the copy takes all values in the same order as
      // the added document.
      ASSERT_TRUE(stored[d].push_field_value(f, v));
    }
    // Fields 8 and 10 are left out here and below, so no norms are expected or read for the JSON
    // and facet fields.
    for (uint32_t f : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u}) {
      if (counts.contains(f)) naive.norms[f][d] = counts[f];
    }
    ASSERT_TRUE(w.add_document(std::move(op)));
  }
  // Every field that records norms has an entry, so that documents without values read 0.
  for (uint32_t f : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u}) naive.norms[f];
  auto opstamps = std::move(w).finish_segment();
  ASSERT_TRUE(opstamps.has_value()) << opstamps.error().display();
  std::vector<std::pair<uint32_t, IndexRecordOption>> fields = {
      {0, IndexRecordOption::kWithFreqs},
      {8, IndexRecordOption::kWithFreqsAndPositions},
      {9, IndexRecordOption::kBasic},
      {10, IndexRecordOption::kBasic}};
  for (uint32_t f = 1; f <= 7; ++f) fields.emplace_back(f, IndexRecordOption::kBasic);
  // The typed terms of the JSON field have no frequencies.
  auto per_term = [](uint32_t field, std::string_view term) {
    // `expect_segment` asks this function for every field, so the others must get back the same
    // option as in the list above.
    if (field != 8) return field == 0 ? IndexRecordOption::kWithFreqs : IndexRecordOption::kBasic;
    const size_t end_of_path = term.find('\0');
    // The byte after the path is the type letter: "s", zero, "s" and a word has positions, while
    // "k", zero, "i" and a number is kBasic.
    return term[end_of_path + 1] == 's' ? IndexRecordOption::kWithFreqsAndPositions
                                        : IndexRecordOption::kBasic;
  };
  expect_segment(segment, naive, stored, fields, per_term);
}

}  // namespace
}  // namespace brennox::indexer
