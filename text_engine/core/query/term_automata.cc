/*
 * Collects the documents of selected dictionary terms, chosen either by an automaton or by a byte
 * range. build_key_set turns sorted keys into an in-memory map, and SetDfaWrapper steps through
 * that map's nodes by address. automaton_docs and range_docs both configure a stream over the
 * dictionary, then let insert_term_docs fill a bit set sized by max_doc; an error ends the call
 * without a partial set.
 */
#include "text_engine/core/query/term_automata.h"

namespace brennox::query {

// With the keys "ab" and "ac", 'a' leads from the root to a node that continues with 'b' or 'c';
// an 'x' there gives kNone, and kNone absorbs whatever follows.
fst::Automaton::State SetDfaWrapper::accept(State state, uint8_t byte) const {
  if (state == kNone) return kNone;
  auto node = map_->node(state);
  // The map was built here; a node that does not decode ends the branch.
  if (!node) return kNone;
  auto i = node->find_input(byte);
  if (!i) return kNone;
  auto t = node->transition(*i);
  return t ? t->addr : kNone;
}

bool SetDfaWrapper::is_match(State state) const {
  if (state == kNone) return false;
  auto node = map_->node(state);
  return node && node->is_final();
}

Result<std::shared_ptr<const fst::Fst>> build_key_set(const std::vector<std::string>& keys) {
  common::VecSink sink(std::vector<uint8_t>{});
  sink.buffer().reserve(10'240);
  auto fail = [](const fst::Error& e) {
    return kovadb::unexpected(BrennoxError(e.into_io_error()));
  };
  auto builder = fst::Builder::new_type(sink, 0);
  if (!builder) return fail(builder.error());
  for (const std::string& k : keys) {
    if (auto r = builder->insert(k, 0); !r) return fail(r.error());
  }
  if (auto r = builder->finish(); !r) return fail(r.error());
  // The bytes may be taken only after finish has completed the map; they move into the map, which
  // then owns them.
  auto map = fst::Fst::open(common::SharedBytes(sink.take()));
  if (!map) return fail(fst::Error(map.error()));
  return *std::move(map);
}

Result<common::BitSet> automaton_docs(const termdict::TermDictionary& dict,
                                      const fst::Automaton& automaton,
                                      const std::optional<std::string>& json_path_prefix,
                                      uint32_t max_doc, OpenBlockPostings open) {
  auto docs = common::BitSet::with_max_value(max_doc);
  termdict::TermStreamerBuilder builder = dict.search(automaton);
  std::optional<std::string> end;
  if (json_path_prefix) {
    builder.ge(*json_path_prefix);
    end = prefix_end(*json_path_prefix);
    // Without an end value the walk is bounded from below only.
    if (end) builder.lt(*end);
  }
  KOVA_ASSIGN_OR_RETURN(termdict::TermStreamer stream, builder.into_stream());
  KOVA_TRY(insert_term_docs(stream, open, std::nullopt, docs));
  return docs;
}

Result<common::BitSet> range_docs(const termdict::TermDictionary& dict,
                                  const common::BoundsRange<std::string>& bounds,
                                  std::optional<uint64_t> term_limit, uint32_t max_doc,
                                  OpenBlockPostings open) {
  using Kind = common::Bound<std::string>::Kind;
  auto docs = common::BitSet::with_max_value(max_doc);
  termdict::TermStreamerBuilder builder = dict.range();
  const auto& lo = bounds.lower_bound;
  const auto& hi = bounds.upper_bound;
  // An unbounded side matches neither of its two tests, so it adds no bound to the stream.
  if (lo.kind == Kind::kIncluded) builder.ge(lo.value);
  if (lo.kind == Kind::kExcluded) builder.gt(lo.value);
  if (hi.kind == Kind::kIncluded) builder.le(hi.value);
  if (hi.kind == Kind::kExcluded) builder.lt(hi.value);
  KOVA_ASSIGN_OR_RETURN(termdict::TermStreamer stream, builder.into_stream());
  KOVA_TRY(insert_term_docs(stream, open, term_limit, docs));
  return docs;
}

}  // namespace brennox::query
