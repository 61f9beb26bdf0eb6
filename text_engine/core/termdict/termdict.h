// The term dictionary of a field: a transducer map from each term to its ordinal, followed by
// the term-info store.
//
// Section layout: map | store (L bytes) | u64 L | u32 dictionary version (1) | u32 dictionary
// type (1 = Fst). TermDictionary::open takes the section without its type word, which the
// segment reader checks with strip_dictionary_type.
//
// Thread safety: an opened dictionary is immutable and may be shared; builders, streamers and
// mergers belong to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "text_engine/common/file_slice.h"
#include "text_engine/common/io.h"
#include "text_engine/core/termdict/term_info_store.h"
#include "text_engine/fst/builder.h"
#include "text_engine/fst/fst.h"

namespace brennox::termdict {

using common::Bytes;

enum class DictionaryType : uint32_t { kFst = 1, kSSTable = 2 };
std::string_view debug_name(DictionaryType t);  // "Fst", "SSTable"

// Splits the u32 type word off a field's term section and checks it; the rest on success.
IoResult<common::FileSlice> strip_dictionary_type(const common::FileSlice& section);

class TermDictionaryBuilder {
 public:
  // Starts the map (version 2, type 0) on the sink, which must outlive the builder.
  static IoResult<TermDictionaryBuilder> create(common::ByteSink& sink);

  // Inserts the term with the next ordinal; a term not greater than the previous one fails.
  IoResult<void> insert_key(Bytes term);
  IoResult<void> insert_key(std::string_view term) { return insert_key(common::as_bytes(term)); }
  // The finished term's info.
  void insert_value(const TermInfo& info) { store_.write_term_info(info); }
  // Writes the map's end, the store, L, the version and the type word.
  IoResult<void> finish();

 private:
  TermDictionaryBuilder(common::ByteSink& sink, fst::Builder builder)
      : sink_(&sink), fst_(std::move(builder)) {}

  common::ByteSink* sink_;
  fst::Builder fst_;
  TermInfoStoreWriter store_;
  uint64_t next_ordinal_ = 0;
};

class TermStreamer;
class TermStreamerBuilder;

class TermDictionary {
 public:
  static IoResult<TermDictionary> open(const common::FileSlice& slice);
  // The dictionary of no terms, built once per process.
  static const TermDictionary& empty();
  // The constant byte image behind empty() (63 bytes).
  static const std::vector<uint8_t>& empty_bytes();

  uint64_t num_terms() const { return store_.num_terms(); }
  IoResult<std::optional<TermInfo>> get(Bytes term) const;
  IoResult<std::optional<TermInfo>> get(std::string_view term) const {
    return get(common::as_bytes(term));
  }
  // The ordinal of a term, if present.
  IoResult<std::optional<uint64_t>> term_ord(Bytes term) const;
  IoResult<TermInfo> term_info_from_ord(uint64_t ordinal) const { return store_.get(ordinal); }

  TermStreamerBuilder range() const;
  // Filtered by an automaton, which must outlive the streams made from it.
  TermStreamerBuilder search(const fst::Automaton& automaton) const;
  IoResult<TermStreamer> stream() const;

  const std::shared_ptr<const fst::Fst>& fst_map() const { return fst_; }

 private:
  std::shared_ptr<const fst::Fst> fst_;
  TermInfoStore store_;
};

class TermStreamer {
 public:
  // Moves to the next term in range; true while there is one.
  IoResult<bool> advance();
  Bytes key() const { return Bytes(key_.data(), key_.size()); }
  uint64_t term_ord() const { return term_ord_; }
  const TermInfo& value() const { return value_; }

 private:
  friend class TermStreamerBuilder;
  friend class TermMerger;
  TermStreamer(TermDictionary dict, fst::Stream stream)
      : dict_(std::move(dict)), stream_(std::move(stream)) {
    key_.reserve(100);
  }

  TermDictionary dict_;
  fst::Stream stream_;
  std::vector<uint8_t> key_;
  uint64_t term_ord_ = 0;
  TermInfo value_;
};

class TermStreamerBuilder {
 public:
  TermStreamerBuilder(TermDictionary dict, fst::StreamBuilder builder)
      : dict_(std::move(dict)), builder_(std::move(builder)) {}

  TermStreamerBuilder& ge(Bytes k) {
    builder_.ge(k);
    return *this;
  }
  TermStreamerBuilder& gt(Bytes k) {
    builder_.gt(k);
    return *this;
  }
  TermStreamerBuilder& le(Bytes k) {
    builder_.le(k);
    return *this;
  }
  TermStreamerBuilder& lt(Bytes k) {
    builder_.lt(k);
    return *this;
  }
  TermStreamerBuilder& ge(std::string_view k) { return ge(common::as_bytes(k)); }
  TermStreamerBuilder& gt(std::string_view k) { return gt(common::as_bytes(k)); }
  TermStreamerBuilder& le(std::string_view k) { return le(common::as_bytes(k)); }
  TermStreamerBuilder& lt(std::string_view k) { return lt(common::as_bytes(k)); }

  IoResult<TermStreamer> into_stream() const;

 private:
  TermDictionary dict_;
  fst::StreamBuilder builder_;
};

// Merges the term streams of several segments: each step is the next distinct term with the
// (segment index, ordinal) of every segment holding it, in increasing segment index.
class TermMerger {
 public:
  struct Match {
    size_t segment;
    uint64_t term_ord;
    bool operator==(const Match&) const = default;
  };

  static IoResult<TermMerger> make(std::vector<TermStreamer> streamers);

  IoResult<bool> advance();
  Bytes key() const { return Bytes(key_.data(), key_.size()); }
  const std::vector<Match>& matching_segments() const { return current_; }
  const TermDictionary& dictionary(size_t segment) const { return dicts_[segment]; }

 private:
  TermMerger(std::vector<TermDictionary> dicts, fst::Union u)
      : dicts_(std::move(dicts)), union_(std::move(u)) {}

  std::vector<TermDictionary> dicts_;
  fst::Union union_;
  std::vector<uint8_t> key_;
  std::vector<Match> current_;
};

}  // namespace brennox::termdict
