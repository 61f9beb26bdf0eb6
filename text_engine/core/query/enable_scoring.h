// EnableScoring (whether a weight computes scores, and from which statistics) and the
// index-wide statistics BM25 needs.
#pragma once

#include <cstdint>

#include "text_engine/core/query/query_error.h"
#include "text_engine/core/query/segment_access.h"

namespace brennox::schema {
struct Field;
class Term;
}  // namespace brennox::schema

namespace brennox::query {

class Bm25StatisticsProvider {
 public:
  virtual ~Bm25StatisticsProvider() = default;
  // Tokens indexed in the field over the whole index.
  virtual Result<uint64_t> total_num_tokens(schema::Field field) const = 0;
  // Documents of the index, deleted ones included.
  virtual Result<uint64_t> total_num_docs() const = 0;
  // Documents containing the term, deleted ones included.
  virtual Result<uint64_t> doc_freq(const schema::Term& term) const = 0;
};

// Passed by value; holds references only, which must outlive it.
class EnableScoring {
 public:
  // Scoring on, the searcher being its own statistics provider.
  static EnableScoring enabled_from_searcher(const core::Searcher& searcher);
  // Scoring on with statistics of the caller's choosing and no searcher.
  static EnableScoring enabled_from_statistics(const Bm25StatisticsProvider& statistics,
                                               const schema::Schema& schema);
  static EnableScoring disabled_from_searcher(const core::Searcher& searcher);
  static EnableScoring disabled_from_schema(const schema::Schema& schema);

  bool is_scoring_enabled() const { return enabled_; }
  const schema::Schema& schema() const { return *schema_; }
  // Null when built from a schema or from statistics alone.
  const core::Searcher* searcher() const { return searcher_; }
  // REQUIRES: is_scoring_enabled().
  const Bm25StatisticsProvider& statistics_provider() const;

 private:
  EnableScoring(bool enabled, const schema::Schema* schema, const core::Searcher* searcher,
                const Bm25StatisticsProvider* statistics)
      : enabled_(enabled), schema_(schema), searcher_(searcher), statistics_(statistics) {}

  bool enabled_;
  const schema::Schema* schema_;
  const core::Searcher* searcher_;
  const Bm25StatisticsProvider* statistics_;
};

}  // namespace brennox::query
