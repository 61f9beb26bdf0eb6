// Checkpoints of a document store's skip index: the location of one run of documents (a
// document range and the byte range that holds them), and the serialised block of up to eight
// consecutive checkpoints that every layer of the skip index is made of.
//
//   CheckpointBlock: VInt n, VInt first document, VInt start offset,
//                    then n times VInt (number of documents), VInt (number of bytes)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text_engine/common/io.h"

namespace brennox::store {

// Documents [doc_start, doc_end) whose bytes lie at [byte_start, byte_end).
struct Checkpoint {
  uint32_t doc_start = 0;
  uint32_t doc_end = 0;
  uint64_t byte_start = 0;
  uint64_t byte_end = 0;

  // True when this checkpoint starts exactly where `prev` ends, in documents and in bytes.
  bool follows(const Checkpoint& prev) const {
    return doc_start == prev.doc_end && byte_start == prev.byte_end;
  }
  bool operator==(const Checkpoint&) const = default;
  std::string debug_string() const;  // "(doc=[0..3), bytes=[0..120))"
};

// The most checkpoints one block holds.
inline constexpr size_t kCheckpointBlockCapacity = 8;

// Up to eight consecutive checkpoints, each following the previous one.
class CheckpointBlock {
 public:
  bool empty() const { return checkpoints_.empty(); }
  size_t size() const { return checkpoints_.size(); }
  bool is_full() const { return checkpoints_.size() >= kCheckpointBlockCapacity; }
  const std::vector<Checkpoint>& checkpoints() const { return checkpoints_; }

  // REQUIRES: not full, and `checkpoint` follows the last one ("assertion failed:
  // checkpoint.follows(prev_checkpoint)" otherwise).
  void push(const Checkpoint& checkpoint);
  void clear() { checkpoints_.clear(); }

  // Appends the serialised block. REQUIRES: not empty.
  void serialize_into(std::vector<uint8_t>& out) const;

  // Decodes one block from the front of `data` and advances it past the block. Returns false,
  // leaving the block empty, when the bytes end inside the block, when the count is 0 or above
  // 8, when a 32-bit value takes more than five bytes or overflows, or when the ranges run past
  // the 32-bit document ids or 64-bit offsets: a reader treats all of these as the end of its
  // layer.
  bool deserialize(common::Bytes& data);

 private:
  std::vector<Checkpoint> checkpoints_;
};

}  // namespace brennox::store
