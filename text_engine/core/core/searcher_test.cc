/*
 * Tests a searcher over two small in-memory segments, one with a deleted document, and the
 * executor that runs the per-segment work. The fixture writes the segments anew for each test, and
 * the expected counts follow from its five documents. A counting collector shows which segments
 * were visited and how many live documents each gave. The executor test then checks result order,
 * error reporting and exceptions without any index.
 */
#include "text_engine/core/core/searcher.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/index/segment_fixture_test_util.h"
#include "text_engine/core/query/all_query.h"
#include "text_engine/testing/text_schema.h"

namespace brennox::core {
namespace {

using index::testing::FixtureDoc;
using schema::Field;

// These ids must agree with the field order of the schema the fixture uses, and with the bare 0
// and 1 in its documents.
constexpr Field kId(0);
constexpr Field kText(1);

// Uses the word's bytes as they are, with no analyzer run here, so it must be spelled as the
// indexed token is.
schema::Term text_term(const char* word) {
  return schema::Term::with_bytes_and_field_and_payload(schema::Type::kStr, kText, word);
}

// Collects the number of alive matches per segment and their sum.
class CountPerSegment final : public collector::Collector<uint32_t, std::vector<uint32_t>> {
 public:
  query::Result<uint32_t> collect_segment(const query::Weight& weight, uint32_t segment_ord,
                                          const index::SegmentReader& reader) const override {
    {
      // The lock covers only the shared log; counting runs outside it, so segments can still be
      // counted in parallel.
      std::lock_guard lock(mutex);  // segments may be collected on several threads
      ords.push_back(segment_ord);
    }
    return weight.count(reader);
  }
  query::Result<std::vector<uint32_t>> merge_segment_results(
      std::vector<uint32_t> results) const override {
    // Returned unchanged, so a test sees the order in which the executor handed over the results.
    return results;
  }
  // Mutable because collect_segment() is const, yet has to log its visits.
  mutable std::mutex mutex;
  mutable std::vector<uint32_t> ords;  // guarded by mutex
};

class SearcherTest : public ::testing::Test {
 protected:
  index::Index index_ = index::testing::ram_index(::brennox::testing::system_text_schema());

  Searcher two_segments() {
    index::testing::SegmentOptions with_deletes;
    // Deletes "r1", the middle document: the first segment keeps three doc ids, but only two
    // documents are alive.
    with_deletes.alive = std::vector<bool>{true, false, true};
    auto first = index::testing::write_segment(
        index_,
        {FixtureDoc::of({{0, "r0"}, {1, "apple pie"}}), FixtureDoc::of({{0, "r1"}, {1, "apple"}}),
         FixtureDoc::of({{0, "r2"}, {1, "banana split now"}})},
        with_deletes);
    // "r4" has no text value, so it adds to the document count and the id tokens but not to the
    // text tokens.
    auto second = index::testing::write_segment(
        index_, {FixtureDoc::of({{0, "r3"}, {1, "cherry"}}), FixtureDoc::of({{0, "r4"}})});
    return index::testing::searcher_of(index_, {index::testing::open_reader(index_, first),
                                                index::testing::open_reader(index_, second)});
  }
};

TEST_F(SearcherTest, StatisticsCountDeletedDocuments) {
  Searcher searcher = two_segments();
  // Only live documents count here, whereas the total below is 3 + 2 = 5 with the deleted one.
  EXPECT_EQ(searcher.segment_reader(0).num_docs(), 2u);
  EXPECT_EQ(searcher.total_num_docs().value(), 5u);
  // The texts give 2 + 1 + 3 tokens in the first segment and 1 in the second; each of the five ids
  // is a single token.
  EXPECT_EQ(searcher.total_num_tokens(kText).value(), 7u);
  EXPECT_EQ(searcher.total_num_tokens(kId).value(), 5u);
  EXPECT_EQ(searcher.doc_freq(text_term("apple")).value(), 2u);   // one of them deleted
  EXPECT_EQ(searcher.doc_freq(text_term("cherry")).value(), 1u);  // second segment only
  EXPECT_EQ(searcher.doc_freq(text_term("durian")).value(), 0u);

  // A field without postings counts nothing.
  schema::SchemaBuilder b;
  // Stored but not indexed: the statistics find no postings, while the text can still be fetched.
  schema::TextOptions stored;
  stored.stored = true;
  b.add_field(schema::FieldEntry("plain", schema::FieldType::str(stored)));
  index::Index plain = index::testing::ram_index(std::move(b).build());
  auto meta = index::testing::write_segment(plain, {FixtureDoc::of({{0, "not indexed"}})});
  Searcher over_plain =
      index::testing::searcher_of(plain, {index::testing::open_reader(plain, meta)});
  EXPECT_EQ(over_plain.total_num_tokens(Field(0)).value(), 0u);
  EXPECT_EQ(over_plain
                .doc_freq(schema::Term::with_bytes_and_field_and_payload(schema::Type::kStr,
                                                                         Field(0), "indexed"))
                .value(),
            0u);
  EXPECT_EQ(over_plain.doc(common::DocAddress{0, 0}).value().get_first(0)->as_str(),
            std::optional<std::string_view>("not indexed"));

  // No segments: every statistic is 0, whatever the argument.
  Searcher empty = index::testing::searcher_of(index_, {});
  EXPECT_EQ(empty.total_num_docs().value(), 0u);
  // The field id is far outside the ones used here, which does no harm because there is no segment
  // to ask.
  EXPECT_EQ(empty.total_num_tokens(Field(99)).value(), 0u);
  EXPECT_EQ(empty.doc_freq(schema::Term::from_field_u64(Field(99), 1)).value(), 0u);
}

TEST_F(SearcherTest, DocumentsAndSearch) {
  Searcher searcher = two_segments();
  const std::vector<std::pair<common::DocAddress, std::string>> ids = {
      {{0, 0}, "r0"}, {{0, 1}, "r1"}, {{0, 2}, "r2"}, {{1, 0}, "r3"}, {{1, 1}, "r4"}};
  for (const auto& [address, id] : ids) {
    auto doc = searcher.doc(address);
    ASSERT_TRUE(doc) << doc.error().display();
    EXPECT_EQ(doc->get_first(0)->as_str(), std::optional<std::string_view>(id));
  }
  // The second segment holds doc ids 0 and 1, so 2 is the first id past its end.
  auto past = searcher.doc(common::DocAddress{1, 2});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "An invalid argument was passed: 'Failed to lookup Doc #2.'");
  // The ordinals are 0 and 1, so this fails before a store is reached.
  auto bad_ord = searcher.doc(common::DocAddress{2, 0});
  ASSERT_FALSE(bad_ord);
  EXPECT_EQ(bad_ord.error().kind(), error::ErrorKind::kInvalidArgument);

  CountPerSegment counter;
  auto counts = searcher.search(query::AllQuery(), counter);
  ASSERT_TRUE(counts);
  // Two of three documents are alive in the first segment and two of two in the second.
  EXPECT_EQ(*counts, (std::vector<uint32_t>{2, 2}));
  EXPECT_EQ(counter.ords, (std::vector<uint32_t>{0, 1}));

  auto pool = Executor::multi_thread(2, "search-test-");
  ASSERT_TRUE(pool);
  auto pooled = searcher.search_with_executor(query::AllQuery(), counter, *pool);
  ASSERT_TRUE(pooled);
  // Only the results are compared: they keep segment order, while the visits logged in `ords` may
  // come in either order on a pool.
  EXPECT_EQ(*pooled, (std::vector<uint32_t>{2, 2}));
}

TEST(Executor, MapKeepsItemOrderAndReportsErrors) {
  std::vector<int> items = {1, 2, 3, 4, 5, 6, 7, 8};
  auto square = [](const int& v) -> error::Result<int> { return v * v; };
  // Fails for 3 and 6 among the items 1 to 8, so there are two possible errors to report.
  auto failing = [](const int& v) -> error::Result<int> {
    if (v % 3 == 0) return kovadb::unexpected(error::BrennoxError::system_error(std::to_string(v)));
    return v;
  };
  // A plain int, so the lambda that counts with it is given only to the single-threaded executor.
  int calls = 0;
  auto counted_failing = [&](const int& v) -> error::Result<int> {
    ++calls;
    return failing(v);
  };
  Executor single = Executor::single_thread();
  EXPECT_EQ(single.map<int>(square, std::span<const int>(items)).value(),
            (std::vector<int>{1, 4, 9, 16, 25, 36, 49, 64}));
  auto first = single.map<int>(counted_failing, std::span<const int>(items));
  ASSERT_FALSE(first);
  EXPECT_EQ(*first.error().get_if<error::ErrorKind::kSystemError>(), "3");
  EXPECT_EQ(calls, 3);  // the items after the error are not run

  auto pool = Executor::multi_thread(3, "map-test-");
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->map<int>(square, std::span<const int>(items)).value(),
            (std::vector<int>{1, 4, 9, 16, 25, 36, 49, 64}));
  auto pooled_error = pool->map<int>(failing, std::span<const int>(items));
  ASSERT_FALSE(pooled_error);
  const std::string which = *pooled_error.error().get_if<error::ErrorKind::kSystemError>();
  // With several threads either failing item may be the one reported, so both are accepted.
  EXPECT_TRUE(which == "3" || which == "6") << which;
  auto panics = [](const int& v) -> error::Result<int> {
    if (v == 5) throw std::runtime_error("boom");
    return v;
  };
  // An exception thrown on a worker has to reach the caller of map() with its type kept.
  EXPECT_THROW((void)pool->map<int>(panics, std::span<const int>(items)), std::runtime_error);
}

}  // namespace
}  // namespace brennox::core
