// Random segments, some with deletes, merged and checked against what the inputs hold: every
// term's postings, every stored document, every field norm and every column value of a live
// document, at its new id.
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/index/segment_reader.h"
#include "text_engine/core/indexer/merge_test_util.h"
#include "text_engine/core/indexer/merger.h"
#include "text_engine/core/indexer/segment_test_util.h"
#include "text_engine/core/store/reader.h"
#include "text_engine/testing/text_schema.h"

namespace brennox::indexer {
namespace {

using postings::testing::FieldPostings;
using schema::document::CompactDoc;
using schema::document::OwnedValue;

// Fields are addressed by position: the builder's two text fields take ids 0 and 1 and "n" takes
// 2, the numbers used below in add_text, push_field_value and schema::Field. "n" is indexed,
// normed, fast and stored at once, so one value passes through postings, norms, columns and the
// document store.
schema::Schema oracle_schema() {
  schema::SchemaBuilder b = ::brennox::testing::id_text_schema_builder(/*text_stored=*/true);
  b.add_field(schema::FieldEntry(
      "n", schema::FieldType::u64(schema::NumericOptions{
               .indexed = true, .fieldnorms = true, .fast = true, .stored = true})));
  return std::move(b).build();
}

TEST(MergerOracleTest, FiveRandomSegmentsWithDeletes) {
  index::IndexSettings settings;
  settings.docstore_blocksize = 1024;  // several blocks per input, so some inputs are stacked
  index::Index idx = testing::ram_index(oracle_schema(), settings);
  std::mt19937_64 rng(2024);
  std::vector<std::string> vocabulary;
  // 7919 shares no factor with 1000, so the 300 words are distinct, and they come out unsorted:
  // w0, w919, w838 and so on.
  for (int i = 0; i < 300; ++i) vocabulary.push_back("w" + std::to_string(i * 7919 % 1000));

  // Input 1 and 3 keep every document; input 4 loses all of them.
  const std::vector<double> delete_share{0.3, 0.0, 0.05, 0.0, 1.0};
  std::vector<index::SegmentMeta> metas;
  for (size_t s = 0; s < delete_share.size(); ++s) {
    // Between 200 and 599 documents.
    const uint32_t n = 200 + static_cast<uint32_t>(rng() % 400);
    std::vector<CompactDoc> docs(n);
    for (uint32_t d = 0; d < n; ++d) {
      // Ids repeat every 50 documents, so an id term has 4 to 12 postings within its input. The
      // input number in the prefix keeps these terms apart between inputs, while the words of
      // field 1 are shared by them.
      ASSERT_TRUE(docs[d].add_text(0, "s" + std::to_string(s) + "-" + std::to_string(d % 50)));
      std::string t;
      // Zero words is possible and gives an empty text.
      const size_t words = rng() % 30;
      for (size_t w = 0; w < words; ++w) {
        const size_t a = rng() % vocabulary.size();
        // The smaller of two draws favours the front of the vocabulary, which yields a few
        // frequent terms and many rare ones.
        t += (w ? " " : "") + vocabulary[std::min(a, rng() % vocabulary.size())];
      }
      ASSERT_TRUE(docs[d].add_text(1, t));
      // About a quarter of the documents get no value for "n", so the column has gaps that the
      // merge must keep.
      if (rng() % 4 != 0) {
        ASSERT_TRUE(docs[d].push_field_value(2, OwnedValue(uint64_t{rng() % 1000})));
      }
    }
    index::SegmentMeta meta = testing::write_docs(idx, std::move(docs));
    std::vector<uint32_t> deleted;
    for (uint32_t d = 0; d < n; ++d) {
      // The draw lies in [0, 1), so a share of 0.0 deletes nothing and 1.0 deletes every document.
      if (std::uniform_real_distribution<double>(0, 1)(rng) < delete_share[s]) deleted.push_back(d);
    }
    if (!deleted.empty()) meta = testing::delete_docs(idx, meta, deleted, 100);
    metas.push_back(meta);
  }

  // The expected numbering, worked out from the inputs' alive documents.
  std::vector<index::SegmentReader> inputs;
  struct Old {
    // The position in `metas`, not the merger's segment ordinal: the merger skips the fully
    // deleted input 4. That input adds no document here either, so the new ids agree.
    size_t input;
    uint32_t doc;
  };
  std::vector<Old> new_to_old;
  std::vector<std::map<uint32_t, uint32_t>> old_to_new(metas.size());
  for (size_t s = 0; s < metas.size(); ++s) {
    inputs.push_back(index::SegmentReader::open(idx.segment(metas[s])).value());
    for (uint32_t d = 0; d < inputs[s].max_doc(); ++d) {
      if (inputs[s].is_deleted(d)) continue;
      // The size before the push is the new id, so this line has to come before the push_back.
      old_to_new[s][d] = static_cast<uint32_t>(new_to_old.size());
      new_to_old.push_back({s, d});
    }
  }

  auto merged_meta = testing::merge_segments(idx, metas);
  ASSERT_TRUE(merged_meta.has_value()) << merged_meta.error().display();
  ASSERT_EQ(merged_meta->max_doc(), new_to_old.size());
  index::SegmentReader merged = index::SegmentReader::open(idx.segment(*merged_meta)).value();
  ASSERT_FALSE(merged.has_deletes());

  for (uint32_t field : {0u, 1u, 2u}) {
    SCOPED_TRACE(field);
    FieldPostings want;
    for (size_t s = 0; s < inputs.size(); ++s) {
      for (auto& [term, tp] : testing::reader_field_postings(inputs[s], field)) {
        for (const auto& dp : tp.docs) {
          auto it = old_to_new[s].find(dp.doc);
          // Skipped before `want` is touched: a term whose documents are all deleted gets no
          // entry, and the size check below then demands that the merged dictionary has dropped
          // it.
          if (it == old_to_new[s].end()) continue;
          auto& out = want[term];
          // The posting is copied whole and just its document id replaced, so the comparison
          // covers everything else it holds as well. The document frequency is recounted from live
          // documents.
          out.docs.push_back(dp);
          out.docs.back().doc = it->second;
          ++out.doc_freq;
        }
      }
    }
    FieldPostings got = testing::reader_field_postings(merged, field);
    // Equal sizes, together with each wanted term being found, make the two term sets identical.
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [term, tp] : want) {
      ASSERT_TRUE(got.contains(term)) << term;
      EXPECT_EQ(got[term].doc_freq, tp.doc_freq) << term;
      EXPECT_TRUE(got[term].docs == tp.docs) << term;
    }
    auto norms = merged.get_fieldnorms_reader(schema::Field(field)).value();
    ASSERT_EQ(norms.num_docs(), new_to_old.size());
    for (uint32_t n = 0; n < new_to_old.size(); ++n) {
      const Old& o = new_to_old[n];
      ASSERT_EQ(
          norms.fieldnorm_id(n),
          inputs[o.input].get_fieldnorms_reader(schema::Field(field)).value().fieldnorm_id(o.doc))
          << n;
    }
  }

  auto store = store::StoreReader::open(merged.store_file(), 4).value();
  std::vector<store::StoreReader> input_stores;
  for (const auto& r : inputs)
    input_stores.push_back(store::StoreReader::open(r.store_file(), 4).value());
  auto column = merged.fast_fields().column_opt<uint64_t>("n").value();
  ASSERT_TRUE(column.has_value());
  EXPECT_EQ(merged.fast_fields().columnar().num_rows(), new_to_old.size());
  for (uint32_t n = 0; n < new_to_old.size(); ++n) {
    const Old& o = new_to_old[n];
    // Serialized bytes are compared, so a document must come through unchanged whether its block
    // was stacked or its bytes were copied.
    auto got = store.doc_bytes(n);
    auto want = input_stores[o.input].doc_bytes(o.doc);
    ASSERT_TRUE(got.has_value() && want.has_value()) << n;
    ASSERT_TRUE(std::equal(got->as_slice().begin(), got->as_slice().end(), want->as_slice().begin(),
                           want->as_slice().end()))
        << n;
    auto input_column = inputs[o.input].fast_fields().column_opt<uint64_t>("n").value();
    // An input without the column counts as having no value for each of its documents.
    ASSERT_EQ(column->first(n), input_column ? input_column->first(o.doc) : std::nullopt) << n;
  }
}

}  // namespace
}  // namespace brennox::indexer
