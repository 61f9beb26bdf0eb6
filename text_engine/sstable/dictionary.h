// Reading sorted string tables: opening, key -> ordinal lookups and bounded or limited key
// streams. VoidDictionary reads tables without values, RangeDictionary tables whose values
// are byte ranges.
//
// Thread safety: an opened Dictionary is immutable and may be shared; streams belong to one
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "text_engine/common/bounds.h"
#include "text_engine/common/file_slice.h"
#include "text_engine/common/io.h"
#include "text_engine/sstable/block_reader.h"
#include "text_engine/sstable/index.h"

namespace brennox::sstable {

// The ordinal of a key, or of the first key greater than it.
struct OrdLookup {
  // For kNext the ordinal need not belong to a stored key: it can be one past the last, or the
  // largest uint64_t when the index places the key after its last block.
  enum class Kind : uint8_t { kExact, kNext };
  Kind kind;
  uint64_t ordinal;
  static OrdLookup exact(uint64_t o) { return OrdLookup{Kind::kExact, o}; }
  static OrdLookup next(uint64_t o) { return OrdLookup{Kind::kNext, o}; }
  bool operator==(const OrdLookup&) const = default;
};

using KeyBound = common::Bound<std::vector<uint8_t>>;
using OrdBound = common::Bound<uint64_t>;

// The table's parts shared by every value kind.
class DictionaryCore {
 public:
  // Opens a table from a slice over exactly its bytes.
  static IoResult<DictionaryCore> open(const common::FileSlice& slice);

  uint64_t num_terms() const { return num_terms_; }
  const SSTableIndex& index() const { return *index_; }
  const common::FileSlice& data() const { return data_; }
  // The bytes of a block range, checked against the data area.
  IoResult<common::SharedBytes> read_range(ByteRange range) const;

 private:
  common::FileSlice data_ = common::FileSlice::empty();
  // Copies of the core share this one index; open() sets it on each path that returns a core.
  std::shared_ptr<const SSTableIndex> index_;
  uint64_t num_terms_ = 0;
};

template <typename ValueReader>
class Streamer;

template <typename ValueReader>
class StreamerBuilder;

template <typename ValueReader>
class Dictionary {
 public:
  using Value = typename ValueReader::Value;

  static IoResult<Dictionary> open(const common::FileSlice& slice) {
    KOVA_ASSIGN_OR_RETURN(DictionaryCore core, DictionaryCore::open(slice));
    return Dictionary(std::move(core));
  }

  uint64_t num_terms() const { return core_.num_terms(); }
  const DictionaryCore& core() const { return core_; }

  IoResult<OrdLookup> term_ord_or_next(Bytes key) const;
  IoResult<OrdLookup> term_ord_or_next(std::string_view key) const {
    return term_ord_or_next(common::as_bytes(key));
  }
  // The ordinal, or none when the key is not in the table.
  IoResult<std::optional<uint64_t>> term_ord(Bytes key) const {
    KOVA_ASSIGN_OR_RETURN(OrdLookup l, term_ord_or_next(key));
    if (l.kind == OrdLookup::Kind::kExact) return std::optional<uint64_t>(l.ordinal);
    return std::optional<uint64_t>();
  }
  IoResult<std::pair<OrdBound, OrdBound>> term_bounds_to_ord(const KeyBound& lower,
                                                             const KeyBound& upper) const;

  // The builder receives its own copy of the dictionary, so it does not refer back to this object.
  StreamerBuilder<ValueReader> range() const { return StreamerBuilder<ValueReader>(*this); }
  IoResult<Streamer<ValueReader>> stream() const { return range().into_stream(); }

 private:
  explicit Dictionary(DictionaryCore core) : core_(std::move(core)) {}
  DictionaryCore core_;
};

template <typename ValueReader>
class StreamerBuilder {
 public:
  explicit StreamerBuilder(Dictionary<ValueReader> dict) : dict_(std::move(dict)) {}

  // A second bound on the same side replaces the first: ge("a") followed by gt("b") leaves only
  // gt("b").
  StreamerBuilder& ge(Bytes k) { return set(lower_, KeyBound::Kind::kIncluded, k); }
  StreamerBuilder& gt(Bytes k) { return set(lower_, KeyBound::Kind::kExcluded, k); }
  StreamerBuilder& le(Bytes k) { return set(upper_, KeyBound::Kind::kIncluded, k); }
  StreamerBuilder& lt(Bytes k) { return set(upper_, KeyBound::Kind::kExcluded, k); }
  StreamerBuilder& ge(std::string_view k) { return ge(common::as_bytes(k)); }
  StreamerBuilder& gt(std::string_view k) { return gt(common::as_bytes(k)); }
  StreamerBuilder& le(std::string_view k) { return le(common::as_bytes(k)); }
  StreamerBuilder& lt(std::string_view k) { return lt(common::as_bytes(k)); }
  // Reads only as many blocks as cover `limit` keys from the lower bound on; the stream may
  // still yield more keys than that.
  StreamerBuilder& limit(uint64_t n) {
    limit_ = n;
    return *this;
  }

  IoResult<Streamer<ValueReader>> into_stream() const;

 private:
  StreamerBuilder& set(KeyBound& b, KeyBound::Kind kind, Bytes k) {
    b.kind = kind;
    // Copies the key bytes, so the caller's buffer may go away before into_stream().
    b.value.assign(k.begin(), k.end());
    return *this;
  }

  Dictionary<ValueReader> dict_;
  KeyBound lower_;
  KeyBound upper_;
  std::optional<uint64_t> limit_;
};

template <typename ValueReader>
class Streamer {
 public:
  // True when it stands on the next key in range; false once the range is exhausted (and
  // from then on). Read and corruption errors are returned, never taken for the end.
  IoResult<bool> advance();

  // A view into key_, which the next advance() rewrites; copy the bytes to keep them.
  Bytes key() const { return Bytes(key_.data(), key_.size()); }
  // Meaningful only after advance() has returned true; with no ordinal set it reads as 0.
  uint64_t term_ord() const { return ordinal_.value_or(0); }
  typename ValueReader::Value value() const { return reader_.value(); }

 private:
  friend class StreamerBuilder<ValueReader>;
  Streamer(common::SharedBytes bytes, KeyBound lower, KeyBound upper,
           std::optional<uint64_t> ordinal)
      : reader_(std::move(bytes)),
        lower_(std::move(lower)),
        upper_(std::move(upper)),
        ordinal_(ordinal) {}

  DeltaReader<ValueReader> reader_;
  // Reset to unbounded by advance() once a key has passed it.
  KeyBound lower_;
  KeyBound upper_;
  // Ordinal of the key last read. Before the first read it is one less than the ordinal of the
  // first key in the bytes, or none when that ordinal is 0.
  std::optional<uint64_t> ordinal_;
  // The full current key. It must survive between calls, because each entry stores only what
  // differs from the key before it.
  std::vector<uint8_t> key_;
  bool ended_ = false;
};

using VoidDictionary = Dictionary<VoidValueReader>;
using RangeDictionary = Dictionary<RangeValueReader>;

// Byte-wise three-way comparison.
int compare_bytes(Bytes a, Bytes b);

// ---------------------------------------------------------------------------------------

template <typename ValueReader>
IoResult<OrdLookup> Dictionary<ValueReader>::term_ord_or_next(Bytes key) const {
  // Scans one block without rebuilding its keys. `matched` counts the leading bytes of the probe
  // shared with the previous stored key, which was smaller than the probe; `n` counts the keys
  // passed. Probing "applz" in apple, apply, banana: apple matches 4 bytes and is smaller, apply
  // keeps 4 and is smaller, banana keeps 0, which is below 4, so the answer is next(2).
  KOVA_ASSIGN_OR_RETURN(std::optional<BlockAddr> block, core_.index().get_block_with_key(key));
  if (!block) return OrdLookup::next(~uint64_t{0});
  KOVA_ASSIGN_OR_RETURN(common::SharedBytes bytes, core_.read_range(block->range));
  DeltaReader<ValueReader> reader(std::move(bytes));
  uint64_t matched = 0, n = 0;
  const uint64_t f = block->first_ordinal;
  while (true) {
    KOVA_ASSIGN_OR_RETURN(bool has, reader.advance());
    if (!has) break;
    const uint64_t keep = reader.keep();
    Bytes added = reader.suffix();
    // The stored key repeats the byte at which its predecessor fell below the probe, so it is
    // smaller too and needs no comparison.
    if (keep > matched) {
      ++n;
      continue;
    }
    // The stored key departs from its predecessor inside the part that equalled the probe. Keys
    // ascend, so it departs upwards and is the first greater key.
    if (keep < matched) return OrdLookup::next(f + n);
    // The subtraction cannot wrap: matched grows only up to key.size(), and reaching that size
    // returns below.
    const size_t limit = std::min<size_t>(added.size(), key.size() - matched);
    for (size_t i = 0; i < limit; ++i) {
      const uint8_t a = added[i], k = key[matched];
      if (a > k) return OrdLookup::next(f + n);
      if (a < k) break;
      ++matched;
    }
    // The whole probe is matched. The stored key is either equal to it or longer, and a longer one
    // sorts after it. An empty probe gets here on the first key.
    if (matched == key.size()) {
      if (keep + added.size() == key.size()) return OrdLookup::exact(f + n);
      return OrdLookup::next(f + n);
    }
    ++n;
  }
  // No key in the block reaches the probe. This happens when a shortened index key lies above the
  // block's last key, and f + n is then the first ordinal of the next block.
  return OrdLookup::next(f + n);
}

template <typename ValueReader>
IoResult<std::pair<OrdBound, OrdBound>> Dictionary<ValueReader>::term_bounds_to_ord(
    const KeyBound& lower, const KeyBound& upper) const {
  using K = KeyBound::Kind;
  OrdBound lo = OrdBound::unbounded(), hi = OrdBound::unbounded();
  if (!lower.is_unbounded()) {
    KOVA_ASSIGN_OR_RETURN(OrdLookup l, term_ord_or_next(lower.value));
    // A missing key resolves to the first greater one, which belongs to the range even for an
    // excluded bound. Over apple, apply, banana, a lower bound excluding "b" becomes included(2),
    // while one excluding "apple" becomes excluded(0).
    if (lower.kind == K::kIncluded || l.kind == OrdLookup::Kind::kNext) {
      lo = OrdBound::included(l.ordinal);
    } else {
      lo = OrdBound::excluded(l.ordinal);
    }
  }
  if (!upper.is_unbounded()) {
    KOVA_ASSIGN_OR_RETURN(OrdLookup u, term_ord_or_next(upper.value));
    // For a missing upper key the ordinal found is already too large, so it is excluded whichever
    // kind was asked for.
    if (upper.kind == K::kIncluded && u.kind == OrdLookup::Kind::kExact) {
      hi = OrdBound::included(u.ordinal);
    } else {
      hi = OrdBound::excluded(u.ordinal);
    }
  }
  return std::make_pair(lo, hi);
}

// Picks one contiguous run of bytes from the first to the last block needed and reads it at once.
// Whole blocks are read, so the bounds go to the Streamer too, which drops the surplus keys at
// both ends.
template <typename ValueReader>
IoResult<Streamer<ValueReader>> StreamerBuilder<ValueReader>::into_stream() const {
  const DictionaryCore& core = dict_.core();
  const SSTableIndex& index = core.index();
  auto empty_stream = [&] {
    return Streamer<ValueReader>(common::SharedBytes(), lower_, upper_, std::nullopt);
  };
  std::optional<uint64_t> first;
  if (!lower_.is_unbounded()) {
    KOVA_ASSIGN_OR_RETURN(first, index.locate_with_key(lower_.value));
    // Beyond the last index key there is nothing to read. For the upper bound the same answer
    // leaves `last` unset, which means reading to the end of the data.
    if (!first) return empty_stream();
  }
  std::optional<uint64_t> last;
  if (!upper_.is_unbounded()) {
    KOVA_ASSIGN_OR_RETURN(last, index.locate_with_key(upper_.value));
  }
  uint64_t start = 0;
  if (first) {
    std::optional<BlockAddr> b = index.get_block(*first);
    if (!b) return empty_stream();
    start = b->range.start;
  }
  if (limit_) {
    // Counts from the block after the first one, since the lower bound may sit at the very end of
    // its block. With blocks starting at ordinals 0, 500 and 1000, a lower bound in block 0 and a
    // limit of 400 give ordinal 900, so blocks 0 and 1 are read.
    std::optional<BlockAddr> after = index.get_block(first ? *first + 1 : 0);
    if (after) {
      uint64_t by_limit = index.locate_with_ord(after->first_ordinal + *limit_);
      if (!last || by_limit < *last) last = by_limit;
    }
  }
  uint64_t end = core.data().len();
  if (last) {
    if (std::optional<BlockAddr> b = index.get_block(*last)) end = b->range.end;
  }
  // Crossed bounds, such as ge("z") with lt("a"), can put the last block before the first.
  if (start > end) return empty_stream();
  KOVA_ASSIGN_OR_RETURN(common::SharedBytes bytes, core.read_range(ByteRange{start, end}));
  std::optional<uint64_t> ordinal;
  if (!lower_.is_unbounded()) {
    KOVA_ASSIGN_OR_RETURN(std::optional<BlockAddr> b, index.get_block_with_key(lower_.value));
    // advance() adds one before exposing a key: a block starting at ordinal 500 is primed with
    // 499. Ordinal 0 has no predecessor, so it stays unset.
    if (b && b->first_ordinal != 0) ordinal = b->first_ordinal - 1;
  }
  return Streamer<ValueReader>(std::move(bytes), lower_, upper_, ordinal);
}

template <typename ValueReader>
IoResult<bool> Streamer<ValueReader>::advance() {
  using K = KeyBound::Kind;
  while (!ended_) {
    KOVA_ASSIGN_OR_RETURN(bool has, reader_.advance());
    if (!has) {
      ended_ = true;
      return false;
    }
    // Counts before the bounds are tested, so keys skipped below the lower bound still advance the
    // ordinal.
    ordinal_ = ordinal_ ? *ordinal_ + 1 : 0;
    // An entry cannot keep more bytes than the previous key had; without this check resize() would
    // pad the key with zeros.
    if (reader_.keep() > key_.size()) return kovadb::unexpected(corruption());
    key_.resize(static_cast<size_t>(reader_.keep()));
    Bytes added = reader_.suffix();
    key_.insert(key_.end(), added.begin(), added.end());
    if (!lower_.is_unbounded()) {
      int c = compare_bytes(lower_.value, key());
      bool ok = lower_.kind == K::kIncluded ? c <= 0 : c < 0;
      if (!ok) continue;
      // Keys ascend, so later ones pass as well and need no comparison.
      lower_ = KeyBound::unbounded();
    }
    if (!upper_.is_unbounded()) {
      int c = compare_bytes(key(), upper_.value);
      bool ok = upper_.kind == K::kIncluded ? c <= 0 : c < 0;
      if (!ok) {
        // Latches the end. key_ and ordinal_ now describe the key beyond the bound, so they must
        // not be used after false.
        ended_ = true;
        return false;
      }
    }
    return true;
  }
  return false;
}

}  // namespace brennox::sstable
