// The automata that filter a term dictionary walk: DfaWrapper (a Levenshtein automaton) and
// SetDfaWrapper (an in-memory transducer map of wanted keys), and the walk that gathers the
// documents of the accepted terms.
//
// Thread safety: both automata are immutable and may be shared by any number of walks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text_engine/common/bitset.h"
#include "text_engine/common/bounds.h"
#include "text_engine/core/query/const_scorer.h"
#include "text_engine/core/query/levenshtein.h"
#include "text_engine/fst/fst.h"

namespace brennox::query {

// States are the automaton's u32 states; state 0 (the sink) cannot match.
class DfaWrapper final : public fst::Automaton {
 public:
  explicit DfaWrapper(LevenshteinDfa dfa) : dfa_(std::move(dfa)) {}

  State start() const override { return dfa_.initial_state(); }
  State accept(State state, uint8_t byte) const override {
    return dfa_.transition(static_cast<uint32_t>(state), byte);
  }
  bool is_match(State state) const override {
    return dfa_.distance(static_cast<uint32_t>(state)).exact;
  }
  bool can_match(State state) const override { return state != LevenshteinDfa::kSink; }

  const LevenshteinDfa& dfa() const { return dfa_; }

 private:
  LevenshteinDfa dfa_;
};

// Accepts exactly the keys of a map. A state is a node address, or kNone once no key continues
// the bytes read.
class SetDfaWrapper final : public fst::Automaton {
 public:
  static constexpr State kNone = UINT64_MAX;

  explicit SetDfaWrapper(std::shared_ptr<const fst::Fst> map) : map_(std::move(map)) {}

  State start() const override { return map_->meta().root_addr; }
  State accept(State state, uint8_t byte) const override;
  bool is_match(State state) const override;
  bool can_match(State state) const override { return state != kNone; }

 private:
  std::shared_ptr<const fst::Fst> map_;
};

// The map of the keys (each with output 0), built in memory. REQUIRES nothing of the keys: a
// duplicate or a key out of order is an I/O error of kind other carrying the map's text.
Result<std::shared_ptr<const fst::Fst>> build_key_set(const std::vector<std::string>& keys);

// The documents (below max_doc) of the terms of `dict` that `automaton` accepts. With a JSON
// path prefix the walk stays within the keys that start with it.
Result<common::BitSet> automaton_docs(const termdict::TermDictionary& dict,
                                      const fst::Automaton& automaton,
                                      const std::optional<std::string>& json_path_prefix,
                                      uint32_t max_doc, OpenBlockPostings open);

// The documents (below max_doc) of the terms of `dict` between the bounds (byte-wise), taking
// at most `term_limit` terms in byte order when one is given.
Result<common::BitSet> range_docs(const termdict::TermDictionary& dict,
                                  const common::BoundsRange<std::string>& bounds,
                                  std::optional<uint64_t> term_limit, uint32_t max_doc,
                                  OpenBlockPostings open);

}  // namespace brennox::query
