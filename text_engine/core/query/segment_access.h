// What the query model reads of the searcher and of segment readers. The index layer, which
// owns those types, defines these functions; the query code sees only forward declarations.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brennox::index {
class SegmentReader;
}  // namespace brennox::index
namespace brennox::core {
class Searcher;
}  // namespace brennox::core
namespace brennox::schema {
class Schema;
}  // namespace brennox::schema
namespace brennox::fastfield {
class AliveBitSet;
}  // namespace brennox::fastfield

namespace brennox::query {

class Bm25StatisticsProvider;

namespace segment_access {

// The segment's number of documents, deleted ones included.
uint32_t max_doc(const index::SegmentReader& reader);
// The segment's alive set when it has deleted documents, otherwise null. Borrowed from the
// reader.
const fastfield::AliveBitSet* alive_bitset(const index::SegmentReader& reader);

size_t num_segment_readers(const core::Searcher& searcher);
// REQUIRES: ord < num_segment_readers(searcher).
const index::SegmentReader& segment_reader(const core::Searcher& searcher, size_t ord);
const schema::Schema& schema(const core::Searcher& searcher);
// The searcher as the index-wide BM25 statistics.
const Bm25StatisticsProvider& statistics_provider(const core::Searcher& searcher);

}  // namespace segment_access
}  // namespace brennox::query
