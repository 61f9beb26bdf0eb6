/*
 * Builds segment readers of a chosen size for tests, each kept in one allocation with its optional
 * alive set.
 */
#include "text_engine/core/indexer/fake_reader_test.h"

#include "text_engine/core/query/fake_segment_test.h"

namespace brennox::indexer::testing {

namespace {
struct OwnedReader {
  std::optional<fastfield::AliveBitSet> alive;
  index::SegmentReader reader{0};
};
}  // namespace

std::shared_ptr<const index::SegmentReader> fake_reader(uint32_t max_doc,
                                                        const std::vector<bool>* alive) {
  auto owned = std::make_shared<OwnedReader>();
  if (alive != nullptr) owned->alive = query::testing::alive_set(*alive);
  // Takes the bit set's address only once it sits in the heap object, where it no longer moves.
  owned->reader = index::SegmentReader(max_doc, owned->alive ? &*owned->alive : nullptr);
  // Points at the reader but shares ownership of the whole struct, so the bit set lives as long.
  return std::shared_ptr<const index::SegmentReader>(owned, &owned->reader);
}

}  // namespace brennox::indexer::testing
