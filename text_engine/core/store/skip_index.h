// The layered skip index of a document store, built by the writer and read by the reader.
//
//   VInt number of layers L
//   L VInts: cumulative end offset of each layer, counted from the first byte after the table
//   the layers, top first: each a sequence of CheckpointBlocks
//
// The bottom layer holds one checkpoint per stored block; every eight checkpoints of a layer
// become one checkpoint of the layer above, whose byte range locates their CheckpointBlock in
// the lower layer. The top layer is a single block.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "text_engine/common/file_slice.h"
#include "text_engine/common/io.h"
#include "text_engine/core/store/checkpoint.h"

namespace brennox::store {

// One layer under construction: its bytes so far and the block being filled.
class LayerBuilder {
 public:
  // Serialises the open block, if any, and returns the checkpoint that stands for it in the
  // layer above: its documents, and its bytes within this layer.
  std::optional<Checkpoint> flush_block();
  // Appends to the open block. REQUIRES: `checkpoint` follows the block's last one.
  void push(const Checkpoint& checkpoint) { block_.push(checkpoint); }
  bool block_is_full() const { return block_.is_full(); }
  const std::vector<uint8_t>& bytes() const { return buffer_; }

 private:
  std::vector<uint8_t> buffer_;
  CheckpointBlock block_;
};

// The writer's side. Not thread-safe.
class SkipIndexBuilder {
 public:
  // Inserts the checkpoint of a new stored block into the bottom layer and carries full
  // blocks upwards. REQUIRES: it follows the previous block's checkpoint.
  void insert(const Checkpoint& checkpoint);
  // Finishes every layer and appends the serialised index, top layer first.
  void finish_into(std::vector<uint8_t>& out);

 private:
  std::vector<LayerBuilder> layers_;  // index 0 is the bottom layer
};

// Walks the checkpoints of one layer from a byte offset inside it. A damaged or truncated
// CheckpointBlock ends the walk.
class LayerCursor {
 public:
  LayerCursor(common::SharedBytes layer, uint64_t offset);
  std::optional<Checkpoint> next();

 private:
  common::SharedBytes rest_;
  CheckpointBlock block_;
  size_t position_ = 0;
};

// The reader's side: views of the layers in file order (top first) into the one buffer read
// when the store was opened. Immutable; shared between a reader and its iterators.
class SkipIndex {
 public:
  // Decodes the layer table. Errors: "Reach end of buffer while reading VInt" for a table
  // cut inside a VInt, and invalid data for end offsets that do not increase or that run past
  // the bytes.
  static common::IoResult<SkipIndex> open(common::SharedBytes bytes);

  const std::vector<common::SharedBytes>& layers() const { return layers_; }
  bool empty() const { return layers_.empty(); }

  // What a descent found: the bottom-layer checkpoint of a document, nothing (no checkpoint
  // covers it), or damage.
  struct Found {
    std::optional<Checkpoint> checkpoint;
    bool damaged = false;
  };
  // The bottom-layer checkpoint whose documents include `doc`, found by descending from the
  // top. With no layers: documents [0, 1), bytes [0, 0). Damaged: the top layer is not one
  // CheckpointBlock starting at document 0, or a checkpoint on the way down does not locate
  // exactly one CheckpointBlock spanning its documents in the layer below.
  Found find(uint32_t doc) const;
  // Whether every layer fits the one above as find requires, for all checkpoints: each layer
  // below the top is the blocks of the upper checkpoints, back to back. Walks the whole index.
  bool layers_fit() const;
  // find's checkpoint, nothing for damage.
  std::optional<Checkpoint> seek(uint32_t doc) const {
    Found found = find(doc);
    return found.damaged ? std::nullopt : found.checkpoint;
  }
  // A cursor over the bottom layer from its start (it yields nothing when there are no layers).
  LayerCursor bottom_layer() const;
  // The bottom layer's checkpoints in order.
  std::vector<Checkpoint> checkpoints() const;

 private:
  explicit SkipIndex(std::vector<common::SharedBytes> layers) : layers_(std::move(layers)) {}
  // The top layer as the one CheckpointBlock it must be, from document 0.
  std::optional<CheckpointBlock> top_block() const;
  // The CheckpointBlock of `layer` that `upper` (a checkpoint of the layer above) locates,
  // when its bytes hold exactly that block and it spans the same documents.
  std::optional<CheckpointBlock> block_below(size_t layer, const Checkpoint& upper) const;
  std::vector<common::SharedBytes> layers_;
};

}  // namespace brennox::store
