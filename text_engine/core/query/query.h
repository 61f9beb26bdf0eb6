// Query: what to find. Built once, cloned, printed for debugging and reused for any number of
// searches; `weight` binds it to one search.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "src/common/function_ref.h"
#include "text_engine/common/doc_address.h"
#include "text_engine/core/query/enable_scoring.h"
#include "text_engine/core/query/explanation.h"
#include "text_engine/core/query/type_id.h"
#include "text_engine/core/query/weight.h"

namespace brennox::query {

// Called once per term of a query, with whether its positions are needed.
using TermVisitor = kovadb::FunctionRef<void(const schema::Term&, bool)>;

class Query {
 public:
  virtual ~Query() = default;

  virtual std::unique_ptr<Query> box_clone() const = 0;
  virtual TypeId type_id() const = 0;
  // The debug text.
  virtual std::string fmt() const = 0;
  virtual Result<std::unique_ptr<Weight>> weight(EnableScoring enable_scoring) const = 0;
  // Builds the weight with scoring on and explains the document in its segment. A segment
  // ordinal that names no segment of the searcher gives InvalidArgument.
  virtual Result<Explanation> explain(const core::Searcher& searcher,
                                      common::DocAddress address) const;
  // The alive matching documents over all segments.
  virtual Result<uint64_t> count(const core::Searcher& searcher) const;
  virtual void query_terms(TermVisitor visitor) const;
};

// Supplies box_clone() and type_id() for a copyable concrete query.
template <typename Derived>
class QueryBase : public Query {
 public:
  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
  TypeId type_id() const override { return type_id_of<Derived>(); }
};

}  // namespace brennox::query
