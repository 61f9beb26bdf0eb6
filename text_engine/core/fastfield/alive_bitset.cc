#include "text_engine/core/fastfield/alive_bitset.h"

#include <cstring>

#include "src/common/check.h"

namespace brennox::fastfield {

common::IoResult<AliveBitSet> AliveBitSet::open(const common::SharedBytes& body) {
  if (body.size() < 4 || (body.size() - 4) % 8 != 0) {
    return kovadb::unexpected(
        common::invalid_data("deleted-documents body of " + std::to_string(body.size()) +
                             " bytes is not a u32 followed by whole 64-bit words"));
  }
  return AliveBitSet(common::ReadOnlyBitSet::open(body));
}

AliveBitSet::AliveBitSet(common::ReadOnlyBitSet bits)
    : bits_(std::move(bits)),
      words_(bits_.word_bytes().data()),
      num_alive_docs_(static_cast<uint32_t>(bits_.num_set_bits())) {}

std::optional<AliveBitSet> intersect_alive_bitset(const std::optional<AliveBitSet>& left,
                                                  const std::optional<AliveBitSet>& right) {
  if (!left) return right;
  if (!right) return left;
  const common::SharedBytes& a = left->bitset().word_bytes();
  const common::SharedBytes& b = right->bitset().word_bytes();
  KOVA_CHECK(left->bitset().max_value() == right->bitset().max_value(),
             "assertion `left == right` failed: alive sets of different max_value");
  KOVA_CHECK(a.size() == b.size(),
             "assertion `left == right` failed: alive sets of different length");
  std::vector<uint8_t> body(4 + a.size());
  uint32_t max_value = left->bitset().max_value();
  std::memcpy(body.data(), &max_value, 4);
  for (size_t i = 0; i < a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    x &= y;
    std::memcpy(body.data() + 4 + i, &x, 8);
  }
  return AliveBitSet(common::ReadOnlyBitSet::open(common::SharedBytes(std::move(body))));
}

common::BitSet apply_deletes(const common::BitSet* in_memory, uint32_t max_doc,
                             std::span<const uint32_t> deleted_docs, const AliveBitSet* existing) {
  common::BitSet alive = in_memory ? *in_memory : common::BitSet::with_max_value_and_full(max_doc);
  for (uint32_t doc : deleted_docs) alive.remove(doc);
  if (existing) alive.intersect_update_with_words(existing->bitset());
  return alive;
}

error::Result<std::optional<uint32_t>> write_alive_bitset_if_grown(
    const common::BitSet& alive, uint32_t recorded_deleted, const directory::Directory& directory,
    const directory::Path& path) {
  KOVA_CHECK(alive.len() <= alive.max_value(),
             "There cannot be more deleted docs than there are docs.");
  const uint32_t num_deleted = alive.max_value() - static_cast<uint32_t>(alive.len());
  if (num_deleted <= recorded_deleted) return std::optional<uint32_t>();
  // A file already at `path` is one no commit refers to: deletes files are named by the
  // opstamp they reach, which is above the last commit's. A process that ended between writing
  // it and saving meta.json left it behind, and a later writer numbers its operations from that
  // commit again, so the name comes back. (When it cannot be removed, the creation reports it.)
  if (auto left = directory.exists(path); left.has_value() && *left) {
    (void)directory.delete_file(path);
  }
  auto handle = directory.open_write(path);
  if (!handle) return kovadb::unexpected(error::BrennoxError(std::move(handle.error())));
  std::unique_ptr<directory::WriteHandle> writer = std::move(*handle);
  KOVA_TRY(alive.serialize(*writer));
  KOVA_TRY(writer->flush());
  KOVA_TRY(common::terminate(std::move(writer)));
  return std::optional<uint32_t>(num_deleted);
}

}  // namespace brennox::fastfield
