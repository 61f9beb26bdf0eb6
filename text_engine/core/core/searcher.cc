/*
 * Builds the frozen state behind a searcher and answers document lookups and corpus statistics
 * from it. Creation checks that the readers and the generation describe the same segments, then
 * opens one store per reader in the same order, so one segment ordinal indexes both vectors. The
 * statistics loop over the segments at each call and stop at the first error. The free functions
 * at the end give query code access to readers and searchers through plain calls.
 */
#include "text_engine/core/core/searcher.h"

#include "src/common/check.h"
#include "text_engine/core/query/query_error.h"
#include "text_engine/core/query/segment_access.h"

namespace brennox::core {

SearcherGeneration SearcherGeneration::from_segment_readers(
    const std::vector<index::SegmentReader>& segment_readers, uint64_t generation_id) {
  SearcherGeneration generation;
  generation.generation_id = generation_id;
  for (const index::SegmentReader& reader : segment_readers) {
    generation.segments.emplace(reader.segment_id(), reader.delete_opstamp());
  }
  return generation;
}

error::Result<SearcherInner> SearcherInner::create(
    schema::Schema schema, index::Index index, std::vector<index::SegmentReader> segment_readers,
    Tracked<SearcherGeneration> generation, size_t doc_store_cache_blocks) {
  // The arguments are moved from here on, so the code below reads the members of `inner` instead.
  SearcherInner inner(std::move(schema), std::move(index), std::move(segment_readers),
                      std::move(generation));
  std::map<index::SegmentId, std::optional<index::Opstamp>> from_readers;
  for (const index::SegmentReader& reader : inner.segment_readers_) {
    from_readers.emplace(reader.segment_id(), reader.delete_opstamp());
  }
  // Delete opstamps are compared along with the ids, so a reader of the right segment with another
  // delete state fails too.
  KOVA_CHECK(from_readers == inner.generation_->segments,
             "Set of segments referenced by this Searcher and its SearcherGeneration must match");
  inner.store_readers_.reserve(inner.segment_readers_.size());
  for (const index::SegmentReader& reader : inner.segment_readers_) {
    auto store = store::StoreReader::open(reader.store_file(), doc_store_cache_blocks);
    // The stores opened so far are released with `inner`; no partly built searcher gets out.
    if (!store) return kovadb::unexpected(error::BrennoxError(std::move(store).error()));
    inner.store_readers_.push_back(std::move(*store));
  }
  return inner;
}

const index::SegmentReader& Searcher::segment_reader(uint32_t ord) const {
  KOVA_CHECK(ord < segment_readers().size(), "segment ordinal out of bounds");
  return segment_readers()[ord];
}

const store::StoreReader& Searcher::doc_store(uint32_t ord) const {
  KOVA_CHECK(ord < inner_->store_readers().size(), "segment ordinal out of bounds");
  return inner_->store_readers()[ord];
}

error::Result<schema::document::CompactDoc> Searcher::doc(common::DocAddress address) const {
  const size_t n = inner_->store_readers().size();
  // A bad ordinal is an error value here, unlike in doc_store(), where it breaks a precondition.
  // The doc id is left for the store to judge.
  if (address.segment_ord >= n) {
    return kovadb::unexpected(query::no_such_segment(address.segment_ord, n));
  }
  return inner_->store_readers()[address.segment_ord].get(address.doc_id);
}

error::Result<uint64_t> Searcher::total_num_tokens(schema::Field field) const {
  uint64_t total = 0;
  for (const index::SegmentReader& reader : segment_readers()) {
    KOVA_ASSIGN_OR_RETURN(auto inverted, reader.inverted_index(field));
    total += inverted->total_num_tokens();
  }
  return total;
}

error::Result<uint64_t> Searcher::total_num_docs() const {
  uint64_t total = 0;
  // max_doc() still counts deleted documents, in line with the token and term counts, which come
  // from the postings.
  for (const index::SegmentReader& reader : segment_readers()) total += reader.max_doc();
  return total;
}

error::Result<uint64_t> Searcher::doc_freq(const schema::Term& term) const {
  // Returns before the term is looked at, so with no segments the answer is 0 for whatever term is
  // passed.
  if (segment_readers().empty()) return uint64_t{0};
  const schema::Field field = term.field();
  uint64_t total = 0;
  for (const index::SegmentReader& reader : segment_readers()) {
    KOVA_ASSIGN_OR_RETURN(auto inverted, reader.inverted_index(field));
    KOVA_ASSIGN_OR_RETURN(uint32_t df, inverted->doc_freq(term));
    total += df;
  }
  return total;
}

}  // namespace brennox::core

// What the query code reads of the readers.
namespace brennox::query::segment_access {

uint32_t max_doc(const index::SegmentReader& reader) { return reader.max_doc(); }
const fastfield::AliveBitSet* alive_bitset(const index::SegmentReader& reader) {
  return reader.alive_bitset();
}
size_t num_segment_readers(const core::Searcher& searcher) {
  return searcher.segment_readers().size();
}
// Narrows the ordinal to 32 bits before the bounds check, so `ord` must already fit.
const index::SegmentReader& segment_reader(const core::Searcher& searcher, size_t ord) {
  return searcher.segment_reader(static_cast<uint32_t>(ord));
}
const schema::Schema& schema(const core::Searcher& searcher) { return searcher.schema(); }
// The searcher is itself the provider, so the reference is valid only as long as the searcher is.
const Bm25StatisticsProvider& statistics_provider(const core::Searcher& searcher) {
  return searcher;
}

}  // namespace brennox::query::segment_access
