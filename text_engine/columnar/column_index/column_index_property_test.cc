// Random row sets written, reopened and queried against a brute-force model, and damaged
// indexes that must fail to open or answer without reading outside their bytes.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/check.h"
#include "text_engine/columnar/column_index/column_index.h"
#include "text_engine/columnar/column_index/owned_iterable_test_util.h"
#include "text_engine/columnar/column_values/u64_based.h"

namespace brennox::columnar {
namespace {

using Bytes8 = std::vector<uint8_t>;
using U32s = std::vector<uint32_t>;

// A column over num_rows documents: document d has counts[d] values (0 or 1 when optional).
struct Model {
  // Counts of {2, 0, 1} give docs {0, 2}, doc_starts {0, 2, 2, 3} and set_starts {0, 2, 3}.
  uint32_t num_rows = 0;
  std::vector<uint32_t> counts;
  U32s docs;        // documents with values
  U32s doc_starts;  // per document: first value row; one final total
  U32s set_starts;  // per document of `docs`: first value row; one final total

  // Number of documents with values below d. It also holds for d past the last row, where it is
  // the size of `docs`.
  uint32_t rank(uint32_t d) const {
    return static_cast<uint32_t>(std::lower_bound(docs.begin(), docs.end(), d) - docs.begin());
  }
};

// Each block of 65536 rows draws its own density, so empty, sparse and dense blocks mix.
Model random_model(std::mt19937& rng, uint32_t num_rows, bool multivalued) {
  static constexpr double kDensities[] = {0, 0.001, 0.07, 0.5, 1};
  Model m;
  m.num_rows = num_rows;
  m.counts.assign(num_rows, 0);
  std::uniform_int_distribution<int> pick(0, 4);
  std::uniform_int_distribution<uint32_t> values(1, 4);
  std::uniform_real_distribution<double> coin(0, 1);
  double density = 0;
  for (uint32_t d = 0; d < num_rows; ++d) {
    if (d % 65536 == 0) density = kDensities[pick(rng)];
    // Density 1 is copied unchanged from the table, so the exact comparison holds and a full block
    // draws no coins.
    if (density == 1 || coin(rng) < density) m.counts[d] = multivalued ? values(rng) : 1;
  }
  uint32_t total = 0;
  for (uint32_t d = 0; d < num_rows; ++d) {
    // Pushed before the count is added, so a document without values repeats the offset of the
    // next one.
    m.doc_starts.push_back(total);
    if (m.counts[d] > 0) {
      m.docs.push_back(d);
      m.set_starts.push_back(total);
    }
    total += m.counts[d];
  }
  // The closing totals give the last document an end too. A model over no rows still has the
  // single offset 0 in both lists.
  m.doc_starts.push_back(total);
  m.set_starts.push_back(total);
  return m;
}

// Writes the current form. The optional branch stores only which documents have values, so it also
// accepts a model with larger counts and ignores them.
Bytes8 write(const Model& m, bool multivalued) {
  common::VecSink sink;
  // Only one branch of the conditional below runs, so `ids` is moved from just once.
  auto ids = std::make_unique<OwnedIterable>(m.docs);
  IoResult<uint32_t> r =
      multivalued
          ? serialize_column_index(SerializableColumnIndex::multivalued(
                                       {SerializableOptionalIndex{std::move(ids), m.num_rows},
                                        std::make_unique<OwnedIterable>(m.set_starts)}),
                                   sink)
          : serialize_column_index(SerializableColumnIndex::optional(std::move(ids), m.num_rows),
                                   sink);
  KOVA_CHECK(r.has_value(), "write failed");
  return sink.take();
}

// The version-1 multi-valued form: code 2, then one start offset per document plus the total.
Bytes8 write_v1(const Model& m) {
  Bytes8 bytes = {0x02};
  common::VecSink blob;
  // The serializer is given 64-bit values, hence the widening copy of the offsets.
  std::vector<uint64_t> starts(m.doc_starts.begin(), m.doc_starts.end());
  KOVA_CHECK(serialize_u64_based_column_values(starts, kOffsetCodecs, blob).has_value(),
             "write failed");
  bytes.insert(bytes.end(), blob.buffer().begin(), blob.buffer().end());
  return bytes;
}

// Checks the set on its own first, then single documents, then ranges with batches mapped back, so
// a failure in the set shows up before the queries built on it.
void check_against_model(const ColumnIndex& index, const Model& m, bool multivalued,
                         std::mt19937& rng) {
  // `multivalued` is tested first because an optional column holds no multi-valued index to ask
  // for a version.
  const bool v1 =
      multivalued && index.multivalued_index().version() == MultivaluedIndex::Version::kV1;
  if (!v1) {
    const OptionalIndex& set =
        multivalued ? index.multivalued_index().optional_index() : index.optional_index();
    ASSERT_EQ(set.num_rows(), m.num_rows);
    ASSERT_EQ(set.num_non_null_rows(), m.docs.size());
    // Takes each row in turn, then steps of 997 for 70,000 rows past the end. That is more than
    // one block of 65,536, so rows whose block the index lacks are asked for as well.
    for (uint32_t d = 0; d < m.num_rows + 70000; d += (d < m.num_rows ? 1 : 997)) {
      const uint32_t r = m.rank(d);
      // The range test comes first and keeps counts[d] from being read past its end.
      const bool in = d < m.num_rows && m.counts[d] > 0;
      ASSERT_EQ(set.rank(d), r) << d;
      ASSERT_EQ(set.rank_if_exists(d), in ? std::optional<uint32_t>(r) : std::nullopt) << d;
      // Unlike the rank queries, contains is asked only about rows inside the index.
      if (d < m.num_rows) {
        ASSERT_EQ(set.contains(d), in) << d;
      }
    }
    for (uint32_t r = 0; r < m.docs.size(); ++r) ASSERT_EQ(set.select(r), m.docs[r]) << r;
    OptionalIndexDocIter it = set.iter_docs();
    U32s docs;
    while (std::optional<uint32_t> d = it.next()) docs.push_back(*d);
    ASSERT_EQ(docs, m.docs);
    if (!m.docs.empty()) {
      // Random ascending ranks with repeats through one cursor.
      OptionalIndexSelectCursor cursor = set.select_cursor();
      std::uniform_int_distribution<uint32_t> step(0, 3000);
      // A step of 0 asks for the same rank again, and steps of up to 3000 can carry the cursor
      // across blocks.
      for (uint32_t r = 0; r < m.docs.size(); r += step(rng)) {
        ASSERT_EQ(cursor.select(r), m.docs[r]) << r;
      }
    }
  }

  auto model_rows = [&](uint32_t d) -> RowRange {
    if (!multivalued) {
      return m.counts[d] ? RowRange{m.rank(d), m.rank(d) + 1} : RowRange{0, 0};
    }
    // V1 returns the empty run where it lies, while V2 returns 0..0 for a document without values,
    // so the two need different expectations.
    if (v1 || m.counts[d]) return {m.doc_starts[d], m.doc_starts[d + 1]};
    return {0, 0};
  };
  for (uint32_t d = 0; d < m.num_rows; ++d) {
    const RowRange got = index.value_row_ids(d);
    const RowRange want = model_rows(d);
    ASSERT_TRUE(got.start == want.start && got.end == want.end) << d;
    ASSERT_EQ(index.has_value(d), m.counts[d] > 0) << d;
  }

  // Random windows: the value rows of a document range, a random subset of them mapped back.
  std::uniform_int_distribution<uint32_t> any_doc(0, m.num_rows);
  std::uniform_int_distribution<uint32_t> width(0, 3000);
  std::uniform_real_distribution<double> coin(0, 1);
  for (int w = 0; w < 300; ++w) {
    const uint32_t s = any_doc(rng);
    const uint32_t e = std::min(m.num_rows, s + width(rng));
    const RowRange rows = index.docid_range_to_rowids({s, e});
    // For multi-valued columns the per-document offsets serve as the expectation for both
    // versions, because a bound without values has the same offset as the next document with some.
    const uint32_t want_start = multivalued ? m.doc_starts[s] : m.rank(s);
    const uint32_t want_end = multivalued ? m.doc_starts[e] : m.rank(e);
    ASSERT_EQ(rows.start, want_start);
    ASSERT_EQ(rows.end, want_end);
    U32s batch;
    // Drawn anew for each window, so batches range from nearly empty to nearly complete.
    const double keep = coin(rng);
    for (uint32_t p = rows.start; p < rows.end; ++p) {
      if (coin(rng) < keep) batch.push_back(p);
    }
    // The owning documents, ascending and distinct.
    U32s want;
    for (uint32_t p : batch) {
      // Finds the last document starting at or before p, with the total left out of the search.
      // For doc_starts {0, 2, 2, 3} and p = 2 the search ends past the third entry, and one step
      // back gives document 2, not the empty document 1.
      const uint32_t doc = multivalued
                               ? static_cast<uint32_t>(std::upper_bound(m.doc_starts.begin(),
                                                                        m.doc_starts.end() - 1, p) -
                                                       m.doc_starts.begin() - 1)
                               : m.docs[p];
      // Value rows of one document are neighbours, so comparing with the last entry removes the
      // repeats.
      if (want.empty() || want.back() != doc) want.push_back(doc);
    }
    index.select_batch_in_place(s, batch);
    ASSERT_EQ(batch, want) << s << ".." << e;
  }
}

TEST(ColumnIndexPropertyTest, RandomColumnsAnswerLikeTheModel) {
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<uint32_t> rows(0, 200000);
  for (int round = 0; round < 12; ++round) {
    const bool multivalued = round % 2 == 1;
    // The first two rounds are fixed small cases: 0 rows as an optional column, then 3 rows as a
    // multi-valued one.
    const uint32_t num_rows = round < 2 ? round * 3 : rows(rng);
    const Model m = random_model(rng, num_rows, multivalued);
    SCOPED_TRACE(testing::Message() << "round " << round << " rows " << num_rows);
    IoResult<ColumnIndex> index = open_column_index(SharedBytes(write(m, multivalued)), 2);
    ASSERT_TRUE(index.has_value());
    check_against_model(*index, m, multivalued, rng);
    if (multivalued) {
      // The same model goes through the version-1 form too, so both layouts must agree with it.
      IoResult<ColumnIndex> old = open_column_index(SharedBytes(write_v1(m)), 1);
      ASSERT_TRUE(old.has_value());
      ASSERT_EQ(old->multivalued_index().version(), MultivaluedIndex::Version::kV1);
      check_against_model(*old, m, true, rng);
    }
  }
}

// Runs every query over an index that opened from damaged bytes. Contract checks may stop a
// query; nothing may read outside the bytes (the sanitizer build watches).
void query_everything(const ColumnIndex& index, uint32_t num_docs) {
  // Swallows failed contract checks only; another exception type still fails the test. Wrapping
  // calls one by one lets the remaining queries run after one is stopped.
  auto guarded = [](auto&& fn) {
    try {
      fn();
    } catch (const kovadb::AssertionFailure&) {
    }
  };
  // Goes two documents past the end to reach the out-of-range answers as well.
  for (uint32_t d = 0; d < num_docs + 2; ++d) {
    guarded([&] { (void)index.value_row_ids(d); });
    guarded([&] { (void)index.has_value(d); });
  }
  const OptionalIndex* set = nullptr;
  if (index.kind() == ColumnIndex::Kind::kOptional) set = &index.optional_index();
  // A V1 index carries only a default-constructed set, so there is nothing in it to query.
  if (index.kind() == ColumnIndex::Kind::kMultivalued &&
      index.multivalued_index().version() == MultivaluedIndex::Version::kV2) {
    set = &index.multivalued_index().optional_index();
  }
  if (set) {
    // Visits rows one by one up to 64, then in steps growing with d, so a row count blown up by
    // damage does not make the loop long. These calls are not guarded: a contract failure here
    // fails the test.
    for (uint32_t d = 0; d < set->num_rows() + 2; d += 1 + d / 64) {
      (void)set->rank(d);
      (void)set->rank_if_exists(d);
      if (d < set->num_rows()) (void)set->contains(d);
    }
    for (uint32_t r = 0; r < set->num_non_null_rows(); r += 1 + r / 64) (void)set->select(r);
    OptionalIndexDocIter it = set->iter_docs();
    while (it.next()) {
    }
  }
  for (uint32_t s = 0; s <= num_docs; s += 1 + num_docs / 16) {
    guarded([&] {
      const RowRange rows = index.docid_range_to_rowids({s, num_docs});
      // Damaged offsets need not ascend and can span a huge range. Reversed ranges are skipped,
      // and the limit bounds the size of the batch.
      if (rows.end < rows.start || rows.end - rows.start > 100000) return;
      U32s batch;
      for (uint32_t p = rows.start; p < rows.end; ++p) batch.push_back(p);
      index.select_batch_in_place(s, batch);
    });
  }
}

TEST(ColumnIndexCorruptionTest, DamagedIndexesFailOrAnswerInsideTheirBytes) {
  std::mt19937 rng(7);
  struct Fixture {
    Bytes8 bytes;
    uint32_t version;
    uint32_t num_docs;
  };
  std::vector<Fixture> fixtures;
  {
    Model m;
    // 70,000 rows reach 4,464 rows into block 1, so the fixture has two blocks.
    m.num_rows = 70000;
    m.counts.assign(m.num_rows, 0);
    for (uint32_t d = 0; d < 6000; ++d) m.counts[d] = 1;  // dense block 0
    m.counts[69000] = 1;                                  // sparse block 1
    uint32_t total = 0;
    for (uint32_t d = 0; d < m.num_rows; ++d) {
      m.doc_starts.push_back(total);
      if (m.counts[d]) {
        m.docs.push_back(d);
        m.set_starts.push_back(total);
      }
      total += m.counts[d];
    }
    m.doc_starts.push_back(total);
    m.set_starts.push_back(total);
    // With counts of only 0 and 1 the same model suits both the optional and the multi-valued
    // form.
    fixtures.push_back({write(m, false), 2, m.num_rows});
    fixtures.push_back({write(m, true), 2, m.num_rows});
  }
  {
    const Model m = random_model(rng, 300, true);
    fixtures.push_back({write(m, false), 2, m.num_rows});
    fixtures.push_back({write(m, true), 2, m.num_rows});
    fixtures.push_back({write_v1(m), 1, m.num_rows});
  }
  int opened = 0;
  int failed = 0;
  for (const Fixture& f : fixtures) {
    // Either outcome is acceptable for a single input; what opens must then stand up to the
    // queries.
    auto attempt = [&](const Bytes8& bytes) {
      IoResult<ColumnIndex> index = open_column_index(SharedBytes(bytes), f.version);
      if (!index.has_value()) {
        ++failed;
        return;
      }
      ++opened;
      query_everything(*index, f.num_docs);
    };
    // Every cut of the tail, and cuts of the front that keep the tail.
    for (size_t len = 0; len < f.bytes.size(); len += 1 + len / 200) {
      attempt(Bytes8(f.bytes.begin(), f.bytes.begin() + static_cast<ptrdiff_t>(len)));
    }
    // Random bytes overwritten, biased to the head and the tail where the structure lives.
    std::uniform_int_distribution<size_t> any(0, f.bytes.size() - 1);
    std::uniform_int_distribution<size_t> edge(0, std::min<size_t>(f.bytes.size() - 1, 24));
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 300; ++i) {
      // Starts from the intact bytes each time, so damage does not pile up over the rounds.
      Bytes8 damaged = f.bytes;
      // Takes turns between any position, the first 25 bytes and the last 25. `edge` is capped by
      // the size, so short fixtures stay in bounds.
      const size_t where = i % 3 == 0   ? any(rng)
                           : i % 3 == 1 ? edge(rng)
                                        : f.bytes.size() - 1 - edge(rng);
      // The drawn byte can equal the old one, which is one reason why no single attempt is
      // required to fail.
      damaged[where] = static_cast<uint8_t>(byte(rng));
      if (i % 5 == 0) damaged[any(rng)] ^= static_cast<uint8_t>(1 << (i % 8));
      attempt(damaged);
    }
  }
  // Both outcomes must occur, or the test would have exercised only the open errors or only the
  // queries.
  EXPECT_GT(failed, 0);
  EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace brennox::columnar
