#include "text_engine/core/store/skip_index.h"

#include <fmt/format.h>

#include "text_engine/common/binary.h"

namespace brennox::store {

std::optional<Checkpoint> LayerBuilder::flush_block() {
  if (block_.empty()) return std::nullopt;
  const uint64_t start = buffer_.size();
  block_.serialize_into(buffer_);
  const uint64_t end = buffer_.size();
  const auto& cps = block_.checkpoints();
  Checkpoint up{cps.front().doc_start, cps.back().doc_end, start, end};
  block_.clear();
  return up;
}

void SkipIndexBuilder::insert(const Checkpoint& checkpoint) {
  Checkpoint pending = checkpoint;
  for (size_t layer = 0;; ++layer) {
    if (layer == layers_.size()) layers_.emplace_back();
    LayerBuilder& builder = layers_[layer];
    builder.push(pending);
    if (!builder.block_is_full()) return;
    // A full block always yields a checkpoint.
    pending = *builder.flush_block();
  }
}

void SkipIndexBuilder::finish_into(std::vector<uint8_t>& out) {
  std::optional<Checkpoint> pending;
  for (LayerBuilder& builder : layers_) {
    if (pending) builder.push(*pending);
    pending = builder.flush_block();
  }
  common::VInt::serialize_into_vec(layers_.size(), out);
  uint64_t total = 0;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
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
  ends.reserve(static_cast<size_t>(num_layers));
  for (uint64_t i = 0; i < num_layers; ++i) {
    KOVA_ASSIGN_OR_RETURN(uint64_t end, common::read_vint(bytes));
    ends.push_back(end);
  }
  std::vector<common::SharedBytes> layers;
  layers.reserve(ends.size());
  uint64_t start = 0;
  for (uint64_t end : ends) {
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

std::optional<Checkpoint> SkipIndex::seek(uint32_t doc) const {
  if (layers_.empty()) return Checkpoint{0, 1, 0, 0};
  uint64_t offset = 0;
  std::optional<Checkpoint> found;
  for (const common::SharedBytes& layer : layers_) {
    LayerCursor cursor(layer, offset);
    found.reset();
    while (auto c = cursor.next()) {
      if (c->doc_end > doc) {
        found = c;
        break;
      }
    }
    if (!found) return std::nullopt;
    offset = found->byte_start;
  }
  return found;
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
