/*
 * Merges the term dictionaries of several inputs into one and rewrites the rows' term ordinals to
 * fit it. merge_dict_column opens a term stream per input and, in a shuffled merge, marks the
 * terms that alive rows still use. TermMerger then yields the union of the streams in byte order,
 * and the surviving terms are written while TermOrdinalMapping learns their new ordinals. The row
 * values are remapped last, through Remap, because the mapping is complete only when the
 * dictionary is finished. The output goes through one counting sink, so the order of the writes is
 * the layout of the blob.
 */
#include "text_engine/columnar/columnar/merge_dict_column.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "text_engine/columnar/column_values/u64_based.h"
#include "text_engine/columnar/columnar/merged_column_values.h"
#include "text_engine/common/bitset.h"
#include "text_engine/sstable/writer.h"

namespace brennox::columnar {

TermMerger::TermMerger(std::vector<TermsWithSegmentOrd> streams) : streams_(std::move(streams)) {
  // Every stream starts current, so the first advance moves each of them once.
  for (size_t i = 0; i < streams_.size(); ++i) current_.push_back(i);
}

// The streams in current_ stand on equal bytes, so the first one speaks for them. After advance
// has returned false current_ is empty and there is no term to ask for.
Bytes TermMerger::key() const { return streams_[current_.front()].streamer->key(); }

// Moves just the streams that stood on the previous term; the others wait in heap_ on a term not
// yet returned. With streams {k, m} and {a, k}, the first call yields a from stream 1, and the
// second moves stream 1 to k and pops both streams together.
IoResult<bool> TermMerger::advance() {
  // std heap functions keep the largest on top: "greater" puts the smallest key, then the
  // smallest segment ordinal, there.
  auto greater = [this](size_t a, size_t b) {
    const Bytes ka = streams_[a].streamer->key();
    const Bytes kb = streams_[b].streamer->key();
    const int c = sstable::compare_bytes(ka, kb);
    if (c != 0) return c > 0;
    return streams_[a].segment_ord > streams_[b].segment_ord;
  };
  for (size_t i : current_) {
    TermsWithSegmentOrd& s = streams_[i];
    // An input without the column drops out here on the first call, as it is not pushed and
    // current_ is cleared below. An exhausted stream leaves the same way.
    if (!s.streamer) continue;
    KOVA_ASSIGN_OR_RETURN(bool more, s.streamer->advance());
    if (!more) continue;
    heap_.push_back(i);
    std::push_heap(heap_.begin(), heap_.end(), greater);
  }
  current_.clear();
  matches_.clear();
  if (heap_.empty()) return false;
  auto pop = [&] {
    std::pop_heap(heap_.begin(), heap_.end(), greater);
    const size_t i = heap_.back();
    heap_.pop_back();
    current_.push_back(i);
    matches_.push_back(Match{streams_[i].segment_ord, streams_[i].streamer->term_ord()});
  };
  pop();
  // A view into the first popped stream, which stays valid during the pops below because they move
  // no stream.
  const Bytes first = key();
  while (!heap_.empty()) {
    const Bytes top = streams_[heap_.front()].streamer->key();
    if (top.size() != first.size() || !std::equal(top.begin(), top.end(), first.begin())) break;
    pop();
  }
  // Sorted streams merge into strictly increasing terms; a stream whose terms go back (or
  // repeat) makes the merged terms go back at the latest when its smaller term comes up.
  if (has_last_key_ && sstable::compare_bytes(first, Bytes(last_key_)) <= 0) {
    return kovadb::unexpected(
        common::invalid_data("a dictionary to merge holds its terms out of order"));
  }
  // The bytes are copied because the view in `first` ends when its stream moves on.
  last_key_.assign(first.begin(), first.end());
  has_last_key_ = true;
  return true;
}

namespace {

kovadb::Unexpected<common::IoError> corrupt(std::string message) {
  return kovadb::unexpected(common::invalid_data(std::move(message)));
}

// Old ordinal to new, per segment; an old ordinal outside its mapping is remembered and gives 0.
struct Remap {
  const TermOrdinalMapping* mapping;
  bool* out_of_range;
  uint64_t operator()(size_t segment, uint64_t old_ord) const {
    std::span<const uint64_t> m = mapping->segment(static_cast<uint32_t>(segment));
    if (old_ord >= m.size()) {
      *out_of_range = true;
      // There is no way to return an error from inside the iteration, so a harmless value goes out
      // and merge_dict_column reads the flag once the values are written.
      return 0;
    }
    return m[old_ord];
  }
};

// The term ordinals of the merged column, remapped row by row in the merge order.
class RemappedTermOrdinalsValues final : public Iterable<uint64_t> {
 public:
  // Keeps views and pointers, not copies: the index and value vectors, the mapping and the order
  // have to outlive this object.
  RemappedTermOrdinalsValues(std::span<const ColumnIndex> indexes,
                             std::span<const ValuesPtr<uint64_t>> ords,
                             const TermOrdinalMapping& mapping, const MergeRowOrder& order)
      : indexes_(indexes), ords_(ords), mapping_(&mapping), order_(&order) {}

  std::unique_ptr<ValueIterator<uint64_t>> boxed_iter() const override {
    return std::make_unique<MergedValuesIter<uint64_t, Remap>>(indexes_, ords_, *order_,
                                                               Remap{mapping_, &out_of_range_});
  }
  bool saw_ordinal_out_of_range() const { return out_of_range_; }

 private:
  std::span<const ColumnIndex> indexes_;
  std::span<const ValuesPtr<uint64_t>> ords_;
  const TermOrdinalMapping* mapping_;
  const MergeRowOrder* order_;
  // Mutable because boxed_iter is const yet hands its address to Remap. It is not reset between
  // iterations, so one bad ordinal in whichever pass stays visible.
  mutable bool out_of_range_ = false;
};

}  // namespace

IoResult<void> write_u32_le(ByteSink& sink, uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  return sink.write_all(Bytes(b, 4));
}

IoResult<void> merge_dict_column(SerializableColumnIndex index,
                                 std::span<const BytesColumn* const> columns,
                                 const MergeRowOrder& order, ByteSink& sink) {
  common::CountingWriter counting(sink);
  TermOrdinalMapping mapping;
  std::vector<TermsWithSegmentOrd> streams;
  std::vector<ColumnIndex> indexes;
  std::vector<ValuesPtr<uint64_t>> ords;
  for (size_t i = 0; i < columns.size(); ++i) {
    TermsWithSegmentOrd s;
    s.segment_ord = static_cast<uint32_t>(i);
    const BytesColumn* c = columns[i];
    // An absent column still takes a slot in the mapping, the indexes, the ordinals and the
    // streams, so that a position means the same input in each of them.
    if (c == nullptr) {
      mapping.add_segment(0);
      indexes.push_back(ColumnIndex::empty(0));
      ords.emplace_back();
    } else {
      // Every term takes at least one byte of its dictionary.
      const uint64_t num_terms = c->num_terms();
      // Checked before add_segment, which allocates 8 bytes per claimed term, so that a damaged
      // count cannot ask for memory out of proportion to the dictionary.
      if (num_terms > c->dictionary().core().data().len()) {
        return corrupt(fmt::format("dictionary of {} bytes claims {} terms",
                                   c->dictionary().core().data().len(), num_terms));
      }
      mapping.add_segment(num_terms);
      KOVA_ASSIGN_OR_RETURN(auto stream, c->dictionary().stream());
      s.streamer.emplace(std::move(stream));
      indexes.push_back(c->ords().index());
      ords.push_back(c->ords().values_ptr());
    }
    streams.push_back(std::move(s));
  }

  // In a shuffled merge a term survives when an alive row holds it or when one of its inputs
  // has no deletes.
  std::vector<std::optional<common::BitSet>> term_bitsets(columns.size());
  if (const ShuffleMergeOrder* shuffled = order.shuffled()) {
    if (shuffled->alive_bitsets.size() != columns.size()) {
      return kovadb::unexpected(
          common::IoError(common::IoErrorKind::kInvalidInput,
                          fmt::format("merge order has {} alive-bit lists for {} inputs",
                                      shuffled->alive_bitsets.size(), columns.size())));
    }
    for (size_t i = 0; i < columns.size(); ++i) {
      const auto& alive = shuffled->alive_bitsets[i];
      // The slot in term_bitsets stays empty, which the merge loop below takes as every term of
      // this input being present.
      if (!alive || columns[i] == nullptr) continue;
      const uint64_t num_terms = columns[i]->num_terms();
      common::BitSet bits = common::BitSet::with_max_value(static_cast<uint32_t>(num_terms));
      const Column<uint64_t>& c = columns[i]->ords();
      bool bad = false;
      any_set_row(*alive, [&](uint32_t row) {
        const RowRange r = c.value_row_ids(row);
        for (uint32_t v = r.start; v < r.end; ++v) {
          const uint64_t ord = c.values().get_val(v);
          // Returning true ends the scan of the rows, and `bad` carries the reason out of the
          // lambda. The check comes before the insert because the bit set has room for num_terms
          // ordinals.
          if (ord >= num_terms) return bad = true;
          bits.insert(static_cast<uint32_t>(ord));
        }
        return false;
      });
      if (bad) return corrupt("term ordinal beyond its dictionary");
      term_bitsets[i] = std::move(bits);
    }
  }

  TermMerger merger(std::move(streams));
  sstable::VoidSSTableWriter writer(counting);
  uint64_t next_ord = 0;
  while (true) {
    KOVA_ASSIGN_OR_RETURN(bool more, merger.advance());
    if (!more) break;
    std::span<const TermMerger::Match> matches = merger.matching_segments();
    const bool present = std::any_of(matches.begin(), matches.end(), [&](const auto& m) {
      const auto& bits = term_bitsets[m.segment_ord];
      return !bits || bits->contains(static_cast<uint32_t>(m.term_ord));
    });
    // A dropped term uses up no ordinal, so the new ordinals stay dense. Its mapping entries keep
    // the 0 from add_segment.
    if (!present) continue;
    KOVA_TRY(writer.insert(merger.key(), std::monostate{}));
    for (const auto& m : matches) {
      // The mapping was sized from num_terms, while the stream yields what the dictionary really
      // holds; set does not check its bounds.
      if (m.term_ord >= mapping.segment(m.segment_ord).size()) {
        return corrupt("dictionary holds more terms than its term count");
      }
      mapping.set(m.segment_ord, m.term_ord, next_ord);
    }
    ++next_ord;
  }
  KOVA_TRY(writer.finish());
  // Read after finish and before the column index, when the count covers exactly the dictionary.
  const uint64_t dictionary_len = counting.written_bytes();
  if (dictionary_len > std::numeric_limits<uint32_t>::max()) {
    return kovadb::unexpected(common::IoError(
        common::IoErrorKind::kInvalidInput,
        fmt::format("dictionary of {} bytes exceeds the 4 GiB a column can hold", dictionary_len)));
  }
  KOVA_ASSIGN_OR_RETURN(uint32_t index_len, serialize_column_index(std::move(index), counting));
  RemappedTermOrdinalsValues values(indexes, ords, mapping, order);
  KOVA_TRY(serialize_u64_based_column_values(values, kDefaultCodecs, counting));
  // The flag is set while the serializer pulls values, so it means nothing earlier. By now the
  // sink has received bytes, which the caller has to discard on this error.
  if (values.saw_ordinal_out_of_range()) return corrupt("term ordinal beyond its dictionary");
  KOVA_TRY(write_u32_le(counting, index_len));
  return write_u32_le(counting, static_cast<uint32_t>(dictionary_len));
}

}  // namespace brennox::columnar
