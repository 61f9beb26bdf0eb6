// Searcher: a frozen view of a text index (the segment readers and document stores of the
// segments one meta.json named, and the identity of the view), the per-segment search loop,
// stored-document access and the corpus statistics of BM25.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "text_engine/common/doc_address.h"
#include "text_engine/core/collector/collector.h"
#include "text_engine/core/core/executor.h"
#include "text_engine/core/core/inventory.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/index/segment_reader.h"
#include "text_engine/core/query/enable_scoring.h"
#include "text_engine/core/query/query.h"
#include "text_engine/core/schema/document/compact_doc.h"
#include "text_engine/core/schema/schema.h"
#include "text_engine/core/schema/term.h"
#include "text_engine/core/store/reader.h"

namespace brennox::core {

// The identity of one view: every segment with its delete opstamp, and a generation id unique
// within one index reader.
struct SearcherGeneration {
  std::map<index::SegmentId, std::optional<index::Opstamp>> segments;
  uint64_t generation_id = 0;

  static SearcherGeneration from_segment_readers(
      const std::vector<index::SegmentReader>& segment_readers, uint64_t generation_id);
};

using SearcherGenerationInventory = Inventory<SearcherGeneration>;

// The state of one searcher. Immutable once built; the caches inside its readers guard
// themselves.
class SearcherInner {
 public:
  // Opens one document-store reader per segment reader, each with a cache of
  // `doc_store_cache_blocks` blocks; a store that cannot be opened is IoError.
  static error::Result<SearcherInner> create(schema::Schema schema, index::Index index,
                                             std::vector<index::SegmentReader> segment_readers,
                                             Tracked<SearcherGeneration> generation,
                                             size_t doc_store_cache_blocks);

  const schema::Schema& schema() const { return schema_; }
  const index::Index& index() const { return index_; }
  const std::vector<index::SegmentReader>& segment_readers() const { return segment_readers_; }
  const std::vector<store::StoreReader>& store_readers() const { return store_readers_; }
  const SearcherGeneration& generation() const { return *generation_; }

 private:
  SearcherInner(schema::Schema schema, index::Index index,
                std::vector<index::SegmentReader> segment_readers,
                Tracked<SearcherGeneration> generation)
      : schema_(std::move(schema)),
        index_(std::move(index)),
        segment_readers_(std::move(segment_readers)),
        generation_(std::move(generation)) {}

  schema::Schema schema_;
  index::Index index_;
  std::vector<index::SegmentReader> segment_readers_;
  std::vector<store::StoreReader> store_readers_;
  Tracked<SearcherGeneration> generation_;
};

// A shared handle on one SearcherInner; copies share it. Any number of threads may search,
// fetch documents and read statistics on one searcher at once.
class Searcher final : public query::Bm25StatisticsProvider {
 public:
  explicit Searcher(std::shared_ptr<const SearcherInner> inner) : inner_(std::move(inner)) {}

  // The schema of the index handle (not the one meta.json holds).
  const schema::Schema& schema() const { return inner_->schema(); }
  const index::Index& index() const { return inner_->index(); }
  // In segment-ordinal order.
  const std::vector<index::SegmentReader>& segment_readers() const {
    return inner_->segment_readers();
  }
  // REQUIRES: ord < segment_readers().size().
  const index::SegmentReader& segment_reader(uint32_t ord) const;
  // REQUIRES: ord < segment_readers().size().
  const store::StoreReader& doc_store(uint32_t ord) const;
  const SearcherGeneration& generation() const { return inner_->generation(); }
  const std::shared_ptr<const SearcherInner>& inner() const { return inner_; }

  // The stored fields of the document; InvalidArgument for a segment ordinal that is not one of
  // this searcher's, the store's errors otherwise.
  error::Result<schema::document::CompactDoc> doc(common::DocAddress address) const;

  // Builds the query's weight with scoring on (this searcher giving the statistics), collects
  // every segment in ordinal order on the index's executor and merges the results.
  template <typename SegmentFruit, typename Fruit>
  error::Result<Fruit> search(const query::Query& query,
                              const collector::Collector<SegmentFruit, Fruit>& collector) const {
    return search_with_executor(query, collector, index().executor());
  }
  template <typename SegmentFruit, typename Fruit>
  error::Result<Fruit> search_with_executor(
      const query::Query& query, const collector::Collector<SegmentFruit, Fruit>& collector,
      const Executor& executor) const;

  // Sums over the segments, deleted documents included; recomputed at every call.
  error::Result<uint64_t> total_num_tokens(schema::Field field) const override;
  error::Result<uint64_t> total_num_docs() const override;
  error::Result<uint64_t> doc_freq(const schema::Term& term) const override;

 private:
  std::shared_ptr<const SearcherInner> inner_;
};

template <typename SegmentFruit, typename Fruit>
error::Result<Fruit> Searcher::search_with_executor(
    const query::Query& query, const collector::Collector<SegmentFruit, Fruit>& collector,
    const Executor& executor) const {
  KOVA_ASSIGN_OR_RETURN(std::unique_ptr<query::Weight> weight,
                        query.weight(query::EnableScoring::enabled_from_searcher(*this)));
  std::vector<uint32_t> ords(segment_readers().size());
  std::iota(ords.begin(), ords.end(), 0u);
  KOVA_ASSIGN_OR_RETURN(std::vector<SegmentFruit> fruits, executor.map<SegmentFruit>(
                                                              [&](const uint32_t& ord) {
                                                                return collector.collect_segment(
                                                                    *weight, ord,
                                                                    segment_readers()[ord]);
                                                              },
                                                              std::span<const uint32_t>(ords)));
  return collector.merge_segment_results(std::move(fruits));
}

}  // namespace brennox::core
