// Reading sorted-string-table blocks: the LEB128 integers of the package, the value readers
// of the table kinds, the block reader and the key decoder.
//
// Block: u32 L, u8 compression flag (0), value block, key block; L counts the flag and both
// parts. A key is a header, keep | add << 4 when both are below 16, else 0x01 and LEB128 keep
// and add, followed by its added bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "text_engine/common/file_slice.h"
#include "text_engine/common/io.h"
#include "text_engine/sstable/block_addr.h"

namespace brennox::sstable {

using common::IoResult;

namespace vint {
// Appends the LEB128 form of v (high bit set on every byte that has a successor).
void serialize_into_vec(uint64_t v, std::vector<uint8_t>& out);
// Reads LEB128 at pos until a byte below 0x80 or the end of the data. None when pos is
// already at the end.
std::optional<uint64_t> deserialize(Bytes data, size_t& pos);
}  // namespace vint

common::IoError corruption();  // "SSTable corruption", kind invalid data

// Decodes a block's value block from its first byte and reports the bytes it used.
class VoidValueReader {
 public:
  using Value = std::monostate;
  IoResult<size_t> load(Bytes) { return size_t{0}; }
  std::optional<Value> value(size_t) const { return Value{}; }
};

class RangeValueReader {
 public:
  using Value = ByteRange;
  IoResult<size_t> load(Bytes block);
  std::optional<Value> value(size_t i) const {
    if (i >= ranges_.size()) return std::nullopt;
    return ranges_[i];
  }

 private:
  std::vector<ByteRange> ranges_;
};

// The BlockAddr lists of the blocks of an older index layout.
class IndexValueReader {
 public:
  using Value = BlockAddr;
  IoResult<size_t> load(Bytes block);
  std::optional<Value> value(size_t i) const {
    if (i >= addrs_.size()) return std::nullopt;
    return addrs_[i];
  }
  size_t size() const { return addrs_.size(); }

 private:
  std::vector<BlockAddr> addrs_;
};

class BlockReader {
 public:
  explicit BlockReader(common::SharedBytes input) : remaining_(std::move(input)) {}

  // True when a block was read; false at the end marker (any length below 2) or the end of
  // the input.
  IoResult<bool> read_block();
  Bytes block() const { return block_.as_slice(); }

 private:
  common::SharedBytes block_;
  common::SharedBytes remaining_;
};

// Decodes the keys of the blocks of an input one after another.
template <typename ValueReader>
class DeltaReader {
 public:
  explicit DeltaReader(common::SharedBytes input) : reader_(std::move(input)) {}

  // Moves to the next key; false when none is left.
  IoResult<bool> advance() {
    if (ended_) return false;
    Bytes b = reader_.block();
    if (pos_ >= b.size()) {
      KOVA_ASSIGN_OR_RETURN(bool has, reader_.read_block());
      if (!has) {
        ended_ = true;
        return false;
      }
      b = reader_.block();
      KOVA_ASSIGN_OR_RETURN(size_t used, values_.load(b));
      if (used >= b.size()) return kovadb::unexpected(corruption());  // a block without keys
      pos_ = used;
      idx_ = 0;
    } else {
      ++idx_;
    }
    const uint8_t h = b[pos_++];
    if (h == 0x01) {
      auto keep = vint::deserialize(b, pos_);
      auto add = vint::deserialize(b, pos_);
      if (!keep || !add) return kovadb::unexpected(corruption());
      keep_ = *keep;
      add_ = *add;
    } else {
      keep_ = h & 0x0F;
      add_ = h >> 4;
    }
    if (add_ > b.size() - pos_) return kovadb::unexpected(corruption());
    suffix_ = b.subspan(pos_, static_cast<size_t>(add_));
    pos_ += static_cast<size_t>(add_);
    if (!values_.value(idx_)) return kovadb::unexpected(corruption());
    return true;
  }

  uint64_t keep() const { return keep_; }
  Bytes suffix() const { return suffix_; }
  typename ValueReader::Value value() const { return *values_.value(idx_); }
  size_t index_in_block() const { return idx_; }

 private:
  BlockReader reader_;
  ValueReader values_;
  size_t pos_ = 0;
  size_t idx_ = 0;
  uint64_t keep_ = 0;
  uint64_t add_ = 0;
  Bytes suffix_;
  bool ended_ = false;
};

}  // namespace brennox::sstable
