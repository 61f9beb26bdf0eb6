// A weight that matches fixed document ids on every segment and counts how many of its kind
// are alive, for the tests of the delete queue and of applying deletes.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "text_engine/core/indexer/delete_queue.h"
#include "text_engine/core/query/weight.h"

namespace brennox::indexer::testing {

inline std::atomic<int> live_fake_weights{0};

class FakeWeight final : public query::Weight {
 public:
  explicit FakeWeight(std::vector<query::DocId> ids, bool fails = false)
      : ids_(std::move(ids)), fails_(fails) {
    ++live_fake_weights;
  }
  ~FakeWeight() override { --live_fake_weights; }

  query::Result<query::BoxedScorer> scorer(const index::SegmentReader&, float) const override {
    return kovadb::unexpected(query::BrennoxError::internal_error("no scorer"));
  }
  query::Result<query::Explanation> explain(const index::SegmentReader&,
                                            query::DocId) const override {
    return kovadb::unexpected(query::BrennoxError::internal_error("no explanation"));
  }
  // Hands the ids over in two slices, the way a real weight cuts its output.
  query::Result<void> for_each_no_score(const index::SegmentReader&,
                                        query::ForEachNoScoreCallback callback) const override {
    if (fails_) return kovadb::unexpected(query::BrennoxError::system_error("weight failed"));
    std::span<const query::DocId> all(ids_);
    size_t half = all.size() / 2;
    callback(all.first(half));
    callback(all.subspan(half));
    return {};
  }

 private:
  std::vector<query::DocId> ids_;
  bool fails_;
};

inline DeleteOperation delete_op(Opstamp opstamp, std::vector<query::DocId> ids = {},
                                 bool fails = false) {
  return DeleteOperation{opstamp, std::make_unique<FakeWeight>(std::move(ids), fails)};
}

// The opstamps a cursor reads to the end, advancing past each.
inline std::vector<Opstamp> drain(DeleteCursor& cursor) {
  std::vector<Opstamp> seen;
  while (const DeleteOperation* op = cursor.current()) {
    seen.push_back(op->opstamp);
    cursor.advance();
  }
  return seen;
}

}  // namespace brennox::indexer::testing
