/*
 * Builds the layered skip index of a document store and reads it back. On the writing side
 * checkpoints enter the bottom layer one at a time, and a block that fills is serialised and
 * carried up as one checkpoint; finishing flushes the partly filled blocks from the bottom up,
 * then writes the layer table and the layers, top first. On the reading side the bytes are cut
 * into layers once, after which a lookup descends block by block, a cursor walks one layer in
 * order, and a full check compares the layers with each other.
 */
#include "text_engine/core/store/skip_index.h"

#include <algorithm>

#include <fmt/format.h>

#include "text_engine/common/binary.h"

namespace brennox::store {

std::optional<Checkpoint> LayerBuilder::flush_block() {
  // An empty block has no first and last checkpoint to take a document range from.
  if (block_.empty()) return std::nullopt;
  const uint64_t start = buffer_.size();
  block_.serialize_into(buffer_);
  const uint64_t end = buffer_.size();
  const auto& cps = block_.checkpoints();
  Checkpoint up{cps.front().doc_start, cps.back().doc_end, start, end};
  // `cps` refers to the block's own list, so the checkpoint above has to be built before this
  // clears it.
  block_.clear();
  return up;
}

void SkipIndexBuilder::insert(const Checkpoint& checkpoint) {
  Checkpoint pending = checkpoint;
  for (size_t layer = 0;; ++layer) {
    // A carry past the top starts a new layer: the 8th insert opens the second, the 64th the
    // third. The reference is taken afterwards because growing the vector may move the builders.
    if (layer == layers_.size()) layers_.emplace_back();
    LayerBuilder& builder = layers_[layer];
    builder.push(pending);
    if (!builder.block_is_full()) return;
    // A full block always yields a checkpoint.
    pending = *builder.flush_block();
  }
}

// Call once, after the last insert. With 9 stored blocks the bottom layer's open block holds the
// ninth; its checkpoint joins the one already above, giving a top block of two. The checkpoint
// returned for the top layer is dropped, as nothing lies above it.
void SkipIndexBuilder::finish_into(std::vector<uint8_t>& out) {
  std::optional<Checkpoint> pending;
  for (LayerBuilder& builder : layers_) {
    if (pending) builder.push(*pending);
    pending = builder.flush_block();
  }
  common::VInt::serialize_into_vec(layers_.size(), out);
  uint64_t total = 0;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    // Layers of 5 and 12 bytes, top first, give the ends 5 and 17.
    total += it->bytes().size();
    common::VInt::serialize_into_vec(total, out);
  }
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    out.insert(out.end(), it->bytes().begin(), it->bytes().end());
  }
}

LayerCursor::LayerCursor(common::SharedBytes layer, uint64_t offset)
    : rest_(offset <= layer.len() ? layer.slice_from(static_cast<size_t>(offset))
                                  : common::SharedBytes()) {}

std::optional<Checkpoint> LayerCursor::next() {
  if (position_ < block_.size()) return block_.checkpoints()[position_++];
  if (rest_.empty()) return std::nullopt;
  common::Bytes data = rest_.as_slice();
  if (!block_.deserialize(data)) {
    // After a damaged block the start of the next one is unknown, so the remaining bytes are
    // dropped.
    rest_ = common::SharedBytes();
    return std::nullopt;
  }
  rest_.advance(rest_.size() - data.size());
  position_ = 1;
  return block_.checkpoints().front();
}

common::IoResult<SkipIndex> SkipIndex::open(common::SharedBytes bytes) {
  KOVA_ASSIGN_OR_RETURN(uint64_t num_layers, common::read_vint(bytes));
  // Every layer takes at least one byte of the table.
  if (num_layers > bytes.size()) {
    return kovadb::unexpected(common::invalid_data(fmt::format(
        "doc store skip index declares {} layers in {} bytes", num_layers, bytes.size())));
  }
  std::vector<uint64_t> ends;
  // The check above bounds the count, so a damaged one cannot ask for a huge allocation here.
  ends.reserve(static_cast<size_t>(num_layers));
  for (uint64_t i = 0; i < num_layers; ++i) {
    KOVA_ASSIGN_OR_RETURN(uint64_t end, common::read_vint(bytes));
    ends.push_back(end);
  }
  std::vector<common::SharedBytes> layers;
  layers.reserve(ends.size());
  uint64_t start = 0;
  for (uint64_t end : ends) {
    // An end equal to the previous one would make an empty layer and is refused as well.
    if (end <= start || end > bytes.size()) {
      return kovadb::unexpected(common::invalid_data(
          fmt::format("doc store skip index: layer end offset {} after {} in {} bytes", end, start,
                      bytes.size())));
    }
    layers.push_back(bytes.slice(static_cast<size_t>(start), static_cast<size_t>(end)));
    start = end;
  }
  return SkipIndex(std::move(layers));
}

namespace {

// The CheckpointBlock that `bytes` hold exactly, spanning documents [doc_start, doc_end).
std::optional<CheckpointBlock> block_spanning(common::Bytes bytes, uint32_t doc_start,
                                              uint32_t doc_end) {
  CheckpointBlock block;
  if (!block.deserialize(bytes) || !bytes.empty()) return std::nullopt;
  const std::vector<Checkpoint>& cps = block.checkpoints();
  if (cps.front().doc_start != doc_start || cps.back().doc_end != doc_end) return std::nullopt;
  return block;
}

}  // namespace

std::optional<CheckpointBlock> SkipIndex::top_block() const {
  if (layers_.empty()) return std::nullopt;
  CheckpointBlock block;
  common::Bytes data = layers_.front().as_slice();
  if (!block.deserialize(data) || !data.empty() || block.checkpoints().front().doc_start != 0) {
    return std::nullopt;
  }
  return block;
}

std::optional<CheckpointBlock> SkipIndex::block_below(size_t layer, const Checkpoint& upper) const {
  const common::SharedBytes& bytes = layers_[layer];
  // Tested before the subtraction below, which would wrap around for a reversed range.
  if (upper.byte_start > upper.byte_end || upper.byte_end > bytes.size()) return std::nullopt;
  return block_spanning(
      bytes.as_slice().subspan(static_cast<size_t>(upper.byte_start),
                               static_cast<size_t>(upper.byte_end - upper.byte_start)),
      upper.doc_start, upper.doc_end);
}

SkipIndex::Found SkipIndex::find(uint32_t doc) const {
  if (layers_.empty()) return {Checkpoint{0, 1, 0, 0}, false};
  const Found damaged{std::nullopt, true};
  std::optional<CheckpointBlock> block = top_block();
  for (size_t layer = 0;; ++layer) {
    if (!block) return damaged;
    const std::vector<Checkpoint>& cps = block->checkpoints();
    // The checkpoints of a block are in document order, so the first one ending after `doc` is
    // taken: for document 8, [0, 8) is passed over and [8, 9) chosen.
    auto it = std::find_if(cps.begin(), cps.end(),
                           [doc](const Checkpoint& c) { return c.doc_end > doc; });
    // Past the top block's end the document is not in the store; below it, it always lies in
    // the block, which spans its upper checkpoint.
    if (it == cps.end()) return {};
    if (layer + 1 == layers_.size()) return {*it, false};
    block = block_below(layer + 1, *it);
  }
}

bool SkipIndex::layers_fit() const {
  std::optional<CheckpointBlock> top = top_block();
  if (!top) return false;
  std::vector<Checkpoint> upper = top->checkpoints();
  for (size_t layer = 1; layer < layers_.size(); ++layer) {
    std::vector<Checkpoint> lower;
    uint64_t next_byte = 0;
    for (const Checkpoint& c : upper) {
      // The layer is made of the upper checkpoints' blocks, back to back.
      if (c.byte_start != next_byte) return false;
      next_byte = c.byte_end;
      std::optional<CheckpointBlock> block = block_below(layer, c);
      if (!block) return false;
      lower.insert(lower.end(), block->checkpoints().begin(), block->checkpoints().end());
    }
    // Bytes left after the last block would belong to no upper checkpoint.
    if (next_byte != layers_[layer].size()) return false;
    upper = std::move(lower);
  }
  return true;
}

LayerCursor SkipIndex::bottom_layer() const {
  return LayerCursor(layers_.empty() ? common::SharedBytes() : layers_.back(), 0);
}

std::vector<Checkpoint> SkipIndex::checkpoints() const {
  std::vector<Checkpoint> out;
  if (layers_.empty()) return out;
  LayerCursor cursor = bottom_layer();
  while (auto c = cursor.next()) out.push_back(*c);
  return out;
}

}  // namespace brennox::store
