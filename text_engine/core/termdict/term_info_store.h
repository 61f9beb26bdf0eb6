// Term infos by ordinal: blocks of 256 consecutive terms, each a fixed 39-byte record (the
// block's first TermInfo and three bit widths) plus bit-packed differences from that first
// term.
//
// Stored form: u64 M (block-record bytes), u64 N (terms), M bytes of records, then the packed
// area. Record: u64 offset into the packed area, the first term's 28-byte TermInfo, u8
// doc_freq width, u8 postings width, u8 positions width. Packed entries of a block of k
// terms: for terms 1..k-1 (postings start, positions start, doc_freq) relative to the first
// term, then the last term's postings end and positions end, padded to a byte boundary.
#pragma once

#include <cstdint>
#include <vector>

#include "text_engine/common/file_slice.h"
#include "text_engine/common/io.h"

namespace brennox::termdict {

using common::ByteRange;
using common::IoResult;

struct TermInfo {
  uint32_t doc_freq = 0;
  ByteRange postings_range;
  ByteRange positions_range;

  static constexpr size_t kStoredBytes = 28;
  // u32 doc_freq, u64 postings start, u32 postings length, u64 positions start, u32 positions
  // length. A length of 4 GiB or more is a broken invariant of the writer.
  void serialize_into(std::vector<uint8_t>& out) const;
  static TermInfo deserialize(const uint8_t* p);
  bool operator==(const TermInfo&) const = default;
};

class TermInfoStoreWriter {
 public:
  static constexpr size_t kBlockLen = 256;

  TermInfoStoreWriter() { pending_.reserve(kBlockLen); }

  // REQUIRES: infos arrive in ordinal order with their postings and positions back to back.
  void write_term_info(const TermInfo& info);
  // Flushes the partial block and writes the stored form.
  IoResult<void> serialize(common::ByteSink& sink);
  uint64_t num_terms() const { return num_terms_; }

 private:
  void flush_block();

  std::vector<TermInfo> pending_;
  std::vector<uint8_t> block_meta_;
  std::vector<uint8_t> packed_;
  uint64_t num_terms_ = 0;
};

class TermInfoStore {
 public:
  static constexpr size_t kBlockMetaBytes = 39;

  TermInfoStore() = default;
  // Checks the header and that the block records cover every term.
  static IoResult<TermInfoStore> open(const common::FileSlice& slice);

  uint64_t num_terms() const { return num_terms_; }
  // The TermInfo of an ordinal; a damaged store or an ordinal past the terms is an error.
  IoResult<TermInfo> get(uint64_t ordinal) const;

 private:
  uint64_t num_terms_ = 0;
  common::SharedBytes block_meta_;
  common::SharedBytes packed_;
};

}  // namespace brennox::termdict
