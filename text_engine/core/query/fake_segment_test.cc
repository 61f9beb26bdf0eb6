// Accessors of the stand-in readers (see fake_segment_test.h).
#include "text_engine/core/query/fake_segment_test.h"


namespace brennox {

namespace query::segment_access {

uint32_t max_doc(const index::SegmentReader& reader) { return reader.max_doc(); }
// Null unless the reader was built with an alive set, so callers must test the pointer before they
// use it.
const fastfield::AliveBitSet* alive_bitset(const index::SegmentReader& reader) {
  return reader.alive_bitset();
}
size_t num_segment_readers(const core::Searcher& searcher) {
  return searcher.segment_readers().size();
}
// `ord` is not checked: it must be below num_segment_readers(). The reference points into the
// searcher's own vector and is valid no longer than that.
const index::SegmentReader& segment_reader(const core::Searcher& searcher, size_t ord) {
  return searcher.segment_readers()[ord];
}
const schema::Schema& schema(const core::Searcher& searcher) { return searcher.schema(); }
const Bm25StatisticsProvider& statistics_provider(const core::Searcher& searcher) {
  return searcher.statistics();
}

}  // namespace query::segment_access
}  // namespace brennox
