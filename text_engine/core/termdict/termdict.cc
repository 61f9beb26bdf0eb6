/*
 * Writes and opens a field's term dictionary, looks terms up in it, and walks or merges its terms
 * in order. The ordinal joins the two halves: the map turns a term into its ordinal, and the info
 * store turns that ordinal into a TermInfo. When building, each insert_key therefore needs its
 * insert_value in the same order, with finish called last. Streamers carry their own copy of the
 * dictionary and fetch the info at each step, while the merger yields ordinals per segment and
 * leaves fetching infos to its caller.
 */
#include "text_engine/core/termdict/termdict.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/common/bytes.h"
#include "src/common/check.h"

namespace brennox::termdict {

namespace {

// Written by finish and compared in open, so a layout change has to raise it for both at once.
constexpr uint32_t kDictionaryVersion = 1;

common::IoError to_io(const fst::Error& e) { return e.into_io_error(); }

// Errors met while reading the map: its bytes are damaged.
common::IoError read_error(const fst::Error& e) {
  // An I/O failure passes through unchanged, so callers can tell a failed read from damaged data.
  if (const common::IoError* io = e.io()) return *io;
  return common::invalid_data(fmt::format("Fst data is corrupted: {}", e.debug_string()));
}

}  // namespace

// Every value other than kFst is named "SSTable", so unknown type numbers must be handled before
// calling this, as strip_dictionary_type does.
std::string_view debug_name(DictionaryType t) {
  return t == DictionaryType::kFst ? "Fst" : "SSTable";
}

IoResult<common::FileSlice> strip_dictionary_type(const common::FileSlice& section) {
  if (section.len() < 4) return kovadb::unexpected(common::fill_buffer_error());
  auto [rest, type_word] = section.split_from_end(4);
  KOVA_ASSIGN_OR_RETURN(common::SharedBytes b, type_word.read_bytes());
  uint32_t type = kovadb::load_le<uint32_t>(b.data());
  if (type == static_cast<uint32_t>(DictionaryType::kFst)) return rest;
  // A known type that this build cannot read is reported by name; an unknown one falls through and
  // is reported by number.
  if (type == static_cast<uint32_t>(DictionaryType::kSSTable)) {
    return kovadb::unexpected(common::other_error(
        fmt::format("Unsupported dictionary type, compiled brennox with {}, but got {}",
                    debug_name(DictionaryType::kFst), debug_name(DictionaryType::kSSTable))));
  }
  return kovadb::unexpected(
      common::other_error(fmt::format("Unsupported dictionary type, found {}", type)));
}

// ---------------------------------------------------------------------------------------
// Writing

IoResult<TermDictionaryBuilder> TermDictionaryBuilder::create(common::ByteSink& sink) {
  auto b = fst::Builder::new_type(sink, 0);
  if (!b.has_value()) return kovadb::unexpected(to_io(b.error()));
  return TermDictionaryBuilder(sink, std::move(b).value());
}

IoResult<void> TermDictionaryBuilder::insert_key(Bytes term) {
  auto r = fst_.insert(term, next_ordinal_);
  if (!r.has_value()) return kovadb::unexpected(to_io(r.error()));
  // Advances only after a successful insert, so a rejected term leaves no gap between the ordinals
  // and the positions in the info store.
  ++next_ordinal_;
  return {};
}

IoResult<void> TermDictionaryBuilder::finish() {
  // The map must be ended before the store is written, because both go to the same sink and open
  // expects the store right behind the map.
  auto r = fst_.finish();
  if (!r.has_value()) return kovadb::unexpected(to_io(r.error()));
  // Created only now so that it counts the store's bytes alone; that count is the length open uses
  // to find the boundary.
  common::CountingWriter counter(*sink_);
  KOVA_TRY(store_.serialize(counter));
  std::vector<uint8_t> tail;
  kovadb::append_le<uint64_t>(tail, counter.written_bytes());
  kovadb::append_le<uint32_t>(tail, kDictionaryVersion);
  kovadb::append_le<uint32_t>(tail, static_cast<uint32_t>(DictionaryType::kFst));
  KOVA_TRY(sink_->write_all(tail));
  return sink_->flush();
}

// ---------------------------------------------------------------------------------------
// Reading

IoResult<TermDictionary> TermDictionary::open(const common::FileSlice& slice) {
  // The 12 bytes are the u64 store length and the u32 version; the type word must already have
  // been removed.
  if (slice.len() < 12) return kovadb::unexpected(common::fill_buffer_error());
  auto [body, footer] = slice.split_from_end(12);
  KOVA_ASSIGN_OR_RETURN(common::SharedBytes f, footer.read_bytes());
  const uint64_t store_len = kovadb::load_le<uint64_t>(f.data());
  const uint32_t version = kovadb::load_le<uint32_t>(f.data() + 8);
  if (version != kDictionaryVersion) {
    return kovadb::unexpected(common::other_error(fmt::format(
        "Unsupported fst version, expected {}, found {}", kDictionaryVersion, version)));
  }
  // Keeps the subtraction below from wrapping when the stored length is damaged.
  if (store_len > body.len()) {
    return kovadb::unexpected(common::invalid_data("term dictionary is corrupted"));
  }
  // The map's length is not stored but is what remains: a body of 1000 bytes with a store of 200
  // splits at 800.
  auto [map_part, store_part] = body.split(body.len() - store_len);
  KOVA_ASSIGN_OR_RETURN(common::SharedBytes map_bytes, map_part.read_bytes());
  auto map = fst::Fst::open(std::move(map_bytes));
  if (!map.has_value()) {
    return kovadb::unexpected(common::invalid_data(
        fmt::format("Fst data is corrupted: {}", fst::Error(map.error()).debug_string())));
  }
  TermDictionary dict;
  dict.fst_ = std::move(map).value();
  KOVA_ASSIGN_OR_RETURN(dict.store_, TermInfoStore::open(store_part));
  return dict;
}

const std::vector<uint8_t>& TermDictionary::empty_bytes() {
  // A function-local static is initialised once even when several threads arrive together. The
  // image comes from the ordinary builder, so it follows the same layout as any other dictionary.
  static const std::vector<uint8_t> bytes = [] {
    common::VecSink sink;
    auto b = TermDictionaryBuilder::create(sink);
    KOVA_CHECK(b.has_value() && b->finish().has_value(), "building the empty dictionary failed");
    std::vector<uint8_t> out = sink.take();
    // finish appends the type word, but open takes a section without it.
    out.resize(out.size() - 4);  // without the type word
    return out;
  }();
  return bytes;
}

const TermDictionary& TermDictionary::empty() {
  static const TermDictionary dict = [] {
    auto d = open(common::FileSlice::from(empty_bytes()));
    KOVA_CHECK(d.has_value(), "opening the empty dictionary failed");
    return std::move(d).value();
  }();
  return dict;
}

// An absent term is a success holding an empty optional; an error means that the map could not be
// read.
IoResult<std::optional<uint64_t>> TermDictionary::term_ord(Bytes term) const {
  auto r = fst_->get(term);
  if (!r.has_value()) return kovadb::unexpected(read_error(r.error()));
  return *r;
}

IoResult<std::optional<TermInfo>> TermDictionary::get(Bytes term) const {
  KOVA_ASSIGN_OR_RETURN(std::optional<uint64_t> ord, term_ord(term));
  if (!ord) return std::optional<TermInfo>();
  KOVA_ASSIGN_OR_RETURN(TermInfo info, store_.get(*ord));
  return std::optional<TermInfo>(info);
}

// The builder receives a copy of this dictionary, and the shared pointer in it keeps the map alive
// for the streams made later.
TermStreamerBuilder TermDictionary::range() const {
  return TermStreamerBuilder(*this, fst_->range());
}

TermStreamerBuilder TermDictionary::search(const fst::Automaton& automaton) const {
  return TermStreamerBuilder(*this, fst_->search(automaton));
}

IoResult<TermStreamer> TermDictionary::stream() const { return range().into_stream(); }

// Copies dict_ into the streamer, which therefore does not depend on this builder staying alive.
IoResult<TermStreamer> TermStreamerBuilder::into_stream() const {
  auto s = builder_.into_stream();
  if (!s.has_value()) return kovadb::unexpected(read_error(s.error()));
  return TermStreamer(dict_, std::move(s).value());
}

IoResult<bool> TermStreamer::advance() {
  auto r = stream_.next();
  if (!r.has_value()) return kovadb::unexpected(read_error(r.error()));
  // At the end, the key, ordinal and info of the last term stay in place, so only the returned
  // bool tells that the stream is over.
  if (!*r) return false;
  Bytes k = stream_.key();
  // The key is copied into the streamer's own buffer, which is reused between steps; a view from
  // key() holds only until the next advance.
  key_.assign(k.begin(), k.end());
  term_ord_ = stream_.value();
  KOVA_ASSIGN_OR_RETURN(value_, dict_.term_info_from_ord(term_ord_));
  return true;
}

// ---------------------------------------------------------------------------------------
// Merging

IoResult<TermMerger> TermMerger::make(std::vector<TermStreamer> streamers) {
  // Both vectors are filled in the order of the streamers, so a stream's index in the union also
  // selects its dictionary and serves as the segment number.
  std::vector<TermDictionary> dicts;
  std::vector<std::unique_ptr<fst::Streamer>> streams;
  for (TermStreamer& s : streamers) {
    dicts.push_back(s.dict_);
    streams.push_back(std::make_unique<fst::Stream>(std::move(s.stream_)));
  }
  auto u = fst::Union::make(std::move(streams));
  if (!u.has_value()) return kovadb::unexpected(read_error(u.error()));
  return TermMerger(std::move(dicts), std::move(u).value());
}

IoResult<bool> TermMerger::advance() {
  auto r = union_.next();
  if (!r.has_value()) return kovadb::unexpected(read_error(r.error()));
  if (!*r) return false;
  Bytes k = union_.key();
  key_.assign(k.begin(), k.end());
  current_.clear();
  // The stream index becomes the segment and the map's value the ordinal within that segment; the
  // same term usually has different ordinals in different segments.
  for (const auto& v : union_.values()) current_.push_back(Match{v.index, v.value});
  // Sorting gives the increasing segment order that callers are promised, whatever order the union
  // lists its values in. Matches from segments 2, 0 and 1 come out as 0, 1, 2.
  std::stable_sort(current_.begin(), current_.end(),
                   [](const Match& a, const Match& b) { return a.segment < b.segment; });
  return true;
}

}  // namespace brennox::termdict
