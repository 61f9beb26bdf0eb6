// RangeDocSet: the documents of one segment whose column holds a value within an inclusive
// range, found by scanning the column in windows of document ids. Only the matches of the
// current window are held; the window starts at 128 documents and doubles after each fetch (up
// to 100,000), and a seek far from the previous one starts it small again.
//
// Thread safety: a doc set belongs to one thread. The column it reads is a shared, read-only
// view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "text_engine/columnar/columnar/column.h"
#include "text_engine/core/docset/docset.h"
#include "text_engine/core/query/const_scorer.h"

namespace brennox::query {

// The number of documents a column covers: the stored count of empty and optional indexes and
// of multi-valued indexes with a set of rows, the number of values of a full index, and the
// start offsets less one of the older multi-valued form.
template <typename T>
uint32_t column_num_docs(const columnar::Column<T>& column);

// T: uint64_t (numbers, dates and dictionary ordinals in their order-keeping form) or
// columnar::Ipv6Addr.
template <typename T>
class RangeDocSet final : public docset::DocSet {
 public:
  static constexpr uint32_t kInitialScanWindow = 128;
  static constexpr uint32_t kMaxScanWindow = 100'000;
  // Seeks closer than this to the previous target keep the grown window.
  static constexpr uint32_t kSeekResetDistance = 128;
  static constexpr size_t kInitialBufferCapacity = 32;

  // Stands on the first match (or TERMINATED) on return.
  RangeDocSet(columnar::ValueRange<T> accepted_values, columnar::Column<T> column);

  DocId advance() override {
    ++buffer_pos_;
    if (buffer_pos_ < buffered_docs_.size()) return buffered_docs_[buffer_pos_];
    if (next_doc_to_scan_ >= num_docs_) return TERMINATED;
    fetch_block();
    return doc();
  }
  // A target below the current document returns the current document.
  DocId seek(DocId target) override;
  // Copies whole runs of the window's matches at a time.
  size_t fill_buffer(docset::DocBuffer buffer) override;
  DocId doc() const override {
    return buffer_pos_ < buffered_docs_.size() ? buffered_docs_[buffer_pos_] : TERMINATED;
  }
  // The number of documents the column covers, not the number of matches.
  uint32_t size_hint() const override { return num_docs_; }

  // The scan state (for tests).
  uint32_t scan_window() const { return scan_window_; }
  uint32_t next_doc_to_scan() const { return next_doc_to_scan_; }
  const columnar::ValueRange<T>& accepted_values() const { return accepted_values_; }

 private:
  // Scans windows from next_doc_to_scan_ until one holds a match not returned yet or the
  // column ends. Nothing when the current buffer still has documents.
  void fetch_block();

  columnar::ValueRange<T> accepted_values_;
  columnar::Column<T> column_;
  uint32_t num_docs_;
  uint32_t next_doc_to_scan_ = 0;
  uint32_t scan_window_ = kInitialScanWindow;
  std::vector<uint32_t> buffered_docs_;
  size_t buffer_pos_ = 0;
  std::optional<uint32_t> last_seek_target_;
};

extern template class RangeDocSet<uint64_t>;
extern template class RangeDocSet<columnar::Ipv6Addr>;
extern template class ConstScorer<RangeDocSet<uint64_t>>;
extern template class ConstScorer<RangeDocSet<columnar::Ipv6Addr>>;

}  // namespace brennox::query
