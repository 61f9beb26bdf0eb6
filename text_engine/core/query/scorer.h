// Scorer: a doc set that also scores its current document.
#pragma once

#include <memory>

#include "text_engine/core/docset/docset.h"
#include "text_engine/core/query/type_id.h"

namespace brennox::query {

using docset::DocId;
using docset::TERMINATED;

class Scorer : public docset::DocSet {
 public:
  // The concrete type behind the interface (see type_id.h).
  virtual TypeId type_id() const = 0;
  // REQUIRES: doc() is not TERMINATED.
  virtual float score() = 0;
  // Whether this scorer, or one it holds, met damaged postings; its walk then ended early or
  // lost matches, and the weight running it reports DataCorruption.
  virtual bool damaged() { return false; }
};

// damaged() of a scorer held by value or through an owning pointer; false for a plain doc set.
template <typename S>
inline bool damaged_of(S& s) {
  if constexpr (requires { docset::deref(s).damaged(); }) {
    return docset::deref(s).damaged();
  } else {
    return false;
  }
}

// Supplies type_id() for a concrete scorer.
template <typename Derived>
class ScorerBase : public Scorer {
 public:
  TypeId type_id() const override { return type_id_of<Derived>(); }
};

using BoxedScorer = std::unique_ptr<Scorer>;

// The scorer of a value held directly or through an owning pointer.
template <typename S>
  requires requires(S& s) { docset::deref(s).score(); }
inline float score_of(S& s) {
  return docset::deref(s).score();
}

}  // namespace brennox::query
