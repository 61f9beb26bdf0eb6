// Stand-ins for the index layer's segment reader, searcher, schema and alive set, with the
// accessor functions the query code reads them through. They serve the query tests until the
// real readers are built; the real types then take these names and this file goes.
#pragma once

#include <cstdint>
#include <vector>

#include "text_engine/common/file_slice.h"
#include "text_engine/core/fastfield/alive_bitset.h"
#include "text_engine/core/query/enable_scoring.h"
#include "text_engine/core/query/segment_access.h"

namespace brennox::schema {
class Schema {
  int placeholder_ = 0;
};
struct Field {
  uint32_t id = 0;
  bool operator==(const Field&) const = default;
};
class Term {
 public:
  Term(Field field, uint64_t key) : field_(field), key_(key) {}
  Field field() const { return field_; }
  uint64_t key() const { return key_; }

 private:
  Field field_;
  uint64_t key_;
};
}  // namespace brennox::schema

namespace brennox::query::testing {
// The alive set of a segment of alive.size() documents.
inline fastfield::AliveBitSet alive_set(const std::vector<bool>& alive) {
  auto bits = common::BitSet::with_max_value(static_cast<uint32_t>(alive.size()));
  for (uint32_t d = 0; d < alive.size(); ++d) {
    if (alive[d]) bits.insert(d);
  }
  return fastfield::AliveBitSet(
      common::ReadOnlyBitSet::open(common::SharedBytes(bits.serialize_to_vec())));
}

// Statistics that fail every call, and count the calls.
class FailingStats final : public Bm25StatisticsProvider {
 public:
  Result<uint64_t> total_num_tokens(schema::Field) const override { return fail(); }
  Result<uint64_t> total_num_docs() const override { return fail(); }
  Result<uint64_t> doc_freq(const schema::Term&) const override { return fail(); }
  mutable int calls = 0;

 private:
  Result<uint64_t> fail() const {
    ++calls;
    return kovadb::unexpected(BrennoxError::system_error("no statistics"));
  }
};

}  // namespace brennox::query::testing

namespace brennox::index {
class SegmentReader {
 public:
  explicit SegmentReader(uint32_t max_doc, const fastfield::AliveBitSet* alive = nullptr)
      : max_doc_(max_doc), alive_(alive) {}
  uint32_t max_doc() const { return max_doc_; }
  const fastfield::AliveBitSet* alive_bitset() const { return alive_; }

 private:
  uint32_t max_doc_;
  const fastfield::AliveBitSet* alive_;
};
}  // namespace brennox::index

namespace brennox::core {
class Searcher {
 public:
  Searcher(std::vector<index::SegmentReader> readers, const query::Bm25StatisticsProvider& stats)
      : readers_(std::move(readers)), stats_(&stats) {}
  const std::vector<index::SegmentReader>& segment_readers() const { return readers_; }
  const schema::Schema& schema() const { return schema_; }
  const query::Bm25StatisticsProvider& statistics() const { return *stats_; }

 private:
  std::vector<index::SegmentReader> readers_;
  schema::Schema schema_;
  const query::Bm25StatisticsProvider* stats_;
};
}  // namespace brennox::core
