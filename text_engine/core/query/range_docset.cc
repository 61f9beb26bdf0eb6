/*
 * Walks a column in growing windows of document ids and keeps the matches of one window in a
 * buffer. fetch_block refills the buffer once it is used up; the constructor, advance, seek and
 * fill_buffer all rely on it to land on the next match. An exhausted buffer after a fetch means
 * the column has ended, which doc() shows as TERMINATED.
 */
#include "text_engine/core/query/range_docset.h"

#include <algorithm>

namespace brennox::query {

template <typename T>
uint32_t column_num_docs(const columnar::Column<T>& column) {
  using Kind = columnar::ColumnIndex::Kind;
  const columnar::ColumnIndex& index = column.index();
  switch (index.kind()) {
    case Kind::kEmpty:
      return index.empty_num_docs();
    case Kind::kFull:
      return column.num_vals();
    case Kind::kOptional:
      return index.optional_index().num_rows();
    case Kind::kMultivalued:
      break;
  }
  const columnar::MultivaluedIndex& multi = index.multivalued_index();
  if (multi.version() == columnar::MultivaluedIndex::Version::kV2) {
    return multi.optional_index().num_rows();
  }
  return multi.start_index_column().num_vals() - 1;  // at least one offset (checked at open)
}

// num_docs_ is computed from column_, not from the moved-from parameter, so column_ must stay
// declared before it. The fetch comes last because it needs all the members set.
template <typename T>
RangeDocSet<T>::RangeDocSet(columnar::ValueRange<T> accepted_values, columnar::Column<T> column)
    : accepted_values_(accepted_values),
      column_(std::move(column)),
      // Document ids stay below TERMINATED whatever the column claims.
      num_docs_(std::min(column_num_docs(column_), TERMINATED)) {
  buffered_docs_.reserve(kInitialBufferCapacity);
  fetch_block();
}

template <typename T>
void RangeDocSet<T>::fetch_block() {
  if (buffer_pos_ < buffered_docs_.size()) return;
  const columnar::ColumnIndex& index = column_.index();
  for (;;) {
    // The sum is taken in 64 bits so that it cannot wrap when a seek has put the scan position
    // near the top of the 32-bit range.
    const uint64_t candidate = uint64_t{next_doc_to_scan_} + scan_window_;
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(candidate, num_docs_));
    std::optional<uint32_t> last;
    if (!buffered_docs_.empty()) last = buffered_docs_.back();
    buffered_docs_.clear();
    buffer_pos_ = 0;
    if (next_doc_to_scan_ < end) {
      const columnar::RowRange rows = index.docid_range_to_rowids({next_doc_to_scan_, end});
      // The buffer first receives row ids, which the next call turns into document ids in place.
      column_.values().get_row_ids_for_value_range(accepted_values_, rows, buffered_docs_);
      index.select_batch_in_place(next_doc_to_scan_, buffered_docs_);
    }
    // A document whose values reach into the previous window was returned already.
    if (last) {
      while (buffer_pos_ < buffered_docs_.size() && buffered_docs_[buffer_pos_] == *last) {
        ++buffer_pos_;
      }
    }
    // After a seek past the column's end the position is already above end, and it must not move
    // back.
    next_doc_to_scan_ = std::max(next_doc_to_scan_, end);
    if (candidate >= num_docs_) return;  // scanned to the column's end
    scan_window_ = std::min(scan_window_ * 2, kMaxScanWindow);
    if (buffer_pos_ < buffered_docs_.size()) return;
  }
}

template <typename T>
DocId RangeDocSet<T>::seek(DocId target) {
  // The subtraction is unsigned, so a backward seek wraps to a huge distance: 10 after 5000 also
  // resets the window.
  if (!last_seek_target_ || target - *last_seek_target_ >= kSeekResetDistance) {
    scan_window_ = kInitialScanWindow;
  }
  // Documents below the target are never scanned.
  if (next_doc_to_scan_ < target) next_doc_to_scan_ = target;
  // Matches already buffered below the target are stepped over one by one. The loop ends at
  // TERMINATED at the latest.
  DocId d = doc();
  while (d < target) d = advance();
  last_seek_target_ = target;
  return d;
}

template <typename T>
size_t RangeDocSet<T>::fill_buffer(docset::DocBuffer buffer) {
  size_t n = 0;
  while (buffer_pos_ < buffered_docs_.size()) {
    const size_t take = std::min(docset::DOC_BUFFER_LEN - n, buffered_docs_.size() - buffer_pos_);
    std::copy_n(buffered_docs_.begin() + static_cast<ptrdiff_t>(buffer_pos_), take,
                buffer.begin() + static_cast<ptrdiff_t>(n));
    n += take;
    buffer_pos_ += take;
    if (buffer_pos_ < buffered_docs_.size()) break;  // the output is full
    // The window is used up: stand on the next match, as advance would.
    if (next_doc_to_scan_ >= num_docs_) break;
    fetch_block();
    // Checked only after the fetch, so that doc() stands on the first undelivered match even when
    // output and window run out together. A count below DOC_BUFFER_LEN therefore means the set is
    // exhausted.
    if (n == docset::DOC_BUFFER_LEN) break;
  }
  return n;
}

template uint32_t column_num_docs(const columnar::Column<uint64_t>&);
template uint32_t column_num_docs(const columnar::Column<columnar::Ipv6Addr>&);
template class RangeDocSet<uint64_t>;
template class RangeDocSet<columnar::Ipv6Addr>;
template class ConstScorer<RangeDocSet<uint64_t>>;
template class ConstScorer<RangeDocSet<columnar::Ipv6Addr>>;

}  // namespace brennox::query
