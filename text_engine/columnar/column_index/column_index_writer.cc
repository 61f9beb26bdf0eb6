/*
 * Turns a column index description into bytes on a sink and reports how many were written. Rows
 * arrive in batches and are gathered into one block at a time; when the block number changes, the
 * finished block's body goes out and a small record of it is kept. The records follow after the
 * last body, since their contents are known only then. A multi-valued index reuses the optional
 * path for its set of rows, then adds the offsets and the set's length. Source damage is tested
 * last, because the row iterators discover it only while being drained.
 */
#include "text_engine/columnar/column_index/column_index_writer.h"

#include <array>
#include <vector>

#include "src/common/check.h"
#include "text_engine/columnar/column_index/optional_index_format.h"
#include "text_engine/columnar/column_values/u64_based.h"
#include "text_engine/common/binary.h"

namespace brennox::columnar {

namespace oi = optional_index;

namespace {

IoResult<void> write_sparse_block(std::span<const uint16_t> ids, ByteSink& out) {
  // Chunks keep the copy small and the number of sink calls low.
  std::array<uint8_t, 1024> buf;
  size_t n = 0;
  for (uint16_t id : ids) {
    oi::store_u16(buf.data() + n, id);
    n += 2;
    // The buffer size is even and ids take two bytes, so n lands exactly on 1024 after 512 ids and
    // the equality test cannot be jumped over.
    if (n == buf.size()) {
      KOVA_TRY(out.write_all(Bytes(buf.data(), n)));
      n = 0;
    }
  }
  return out.write_all(Bytes(buf.data(), n));
}

// One pass over the ids, entry by entry; each entry's bytes are produced once, in order.
IoResult<void> write_dense_block(std::span<const uint16_t> ids, ByteSink& out) {
  // Left uninitialized, so each entry has to be emitted, the empty ones included.
  std::array<uint8_t, oi::kDenseBlockBytes> body;
  uint32_t entry = 0;
  uint64_t word = 0;
  uint32_t running = 0;
  // Stores the number of ids before entry i, so it has to run before `running` takes in that
  // entry's own bits. The largest value is 65472, from 1023 full entries before the last, which
  // fits 16 bits.
  auto emit = [&](uint32_t i, uint64_t w) {
    uint8_t* p = body.data() + i * oi::kDenseEntryBytes;
    oi::store_u64(p, w);
    oi::store_u16(p + 8, static_cast<uint16_t>(running));
  };
  for (uint16_t v : ids) {
    const uint32_t e = v / 64;
    // Id 60000 belongs to entry 937, bit 32. Coming from entry 78, this closes 78 and fills 79 to
    // 936 with empty words that all carry the same running count.
    if (e > entry) {
      emit(entry, word);
      running += oi::popcount64(word);
      for (uint32_t i = entry + 1; i < e; ++i) emit(i, 0);
      entry = e;
      word = 0;
    }
    word |= uint64_t{1} << (v % 64);
  }
  emit(entry, word);
  running += oi::popcount64(word);
  for (uint32_t i = entry + 1; i < oi::kDenseEntries; ++i) emit(i, 0);
  return out.write_all(Bytes(body.data(), body.size()));
}

IoResult<void> write_block_metas(std::span<const SerializedBlockMeta> metas, ByteSink& out) {
  std::vector<uint8_t> buf(metas.size() * oi::kBlockMetaBytes + oi::kBlockCountBytes);
  uint8_t* p = buf.data();
  for (const SerializedBlockMeta& m : metas) {
    // A zero count would wrap to 65535 when one is subtracted and read back as a full block.
    KOVA_CHECK(m.num_non_null_rows > 0, kEmptyBlockMeta);
    oi::store_u16(p, m.block_id);
    oi::store_u16(p + 2, static_cast<uint16_t>(m.num_non_null_rows - 1));
    p += oi::kBlockMetaBytes;
  }
  // The cast loses nothing, since flush_block refuses a block once kMaxNonEmptyBlocks records
  // exist.
  oi::store_u16(p, static_cast<uint16_t>(metas.size()));
  return out.write_all(buf);
}

IoResult<void> serialize_multivalue_index(const SerializableMultivalueIndex& index,
                                          ByteSink& output) {
  // Counts the set alone: the offsets below go straight to `output`, so they stay out of the
  // stored length.
  common::CountingWriter counted(output);
  KOVA_TRY(serialize_optional_index(*index.doc_ids_with_values.non_null_row_ids,
                                    index.doc_ids_with_values.num_rows, counted));
  const uint32_t optional_len = static_cast<uint32_t>(counted.written_bytes());
  KOVA_TRY(
      serialize_u64_based_column_values<uint32_t>(*index.start_offsets, kOffsetCodecs, output));
  uint8_t len[4] = {static_cast<uint8_t>(optional_len), static_cast<uint8_t>(optional_len >> 8),
                    static_cast<uint8_t>(optional_len >> 16),
                    static_cast<uint8_t>(optional_len >> 24)};
  return output.write_all(Bytes(len, 4));
}

}  // namespace

IoResult<void> serialize_optional_index_block(std::span<const uint16_t> in_block_ids,
                                              ByteSink& output) {
  // At 5120 ids the sparse form would take 10240 bytes, the fixed size of a dense body.
  if (in_block_ids.size() < oi::kDenseThreshold) return write_sparse_block(in_block_ids, output);
  return write_dense_block(in_block_ids, output);
}

IoResult<void> serialize_optional_index(const Iterable<uint32_t>& non_null_row_ids,
                                        uint32_t num_rows, ByteSink& output) {
  uint8_t vint[common::VInt::kMaxBytes];
  const size_t vint_len = common::VInt::serialize_into(num_rows, vint);
  KOVA_TRY(output.write_all(Bytes(vint, vint_len)));

  std::vector<SerializedBlockMeta> metas;
  std::vector<uint16_t> block;  // in-block ids of the current block
  uint32_t current_block = 0;
  uint64_t next_min_row = 0;  // rows must stay at or above this
  auto flush_block = [&]() -> IoResult<void> {
    // Tested before the body is written, so the block that is one too many adds no bytes, though
    // earlier bodies have already reached the sink.
    if (metas.size() == oi::kMaxNonEmptyBlocks) {
      return kovadb::unexpected(
          common::IoError(common::IoErrorKind::kInvalidInput, kTooManyBlocks));
    }
    KOVA_TRY(serialize_optional_index_block(block, output));
    metas.push_back({static_cast<uint16_t>(current_block), static_cast<uint32_t>(block.size())});
    block.clear();
    return {};
  };

  std::unique_ptr<ValueIterator<uint32_t>> it = non_null_row_ids.boxed_iter();
  uint32_t chunk[256];
  while (const size_t n = it->next_batch(chunk)) {
    for (size_t i = 0; i < n; ++i) {
      const uint32_t row = chunk[i];
      KOVA_CHECK(row >= next_min_row && row < num_rows, kRowIdsNotIncreasing);
      next_min_row = uint64_t{row} + 1;
      const uint32_t b = row >> oi::kBlockShift;
      // The flush must come before current_block changes, because the record takes its block id
      // from there. The emptiness test matters when the first row lies beyond block 0: no record
      // is made for the blocks skipped.
      if (b != current_block && !block.empty()) KOVA_TRY(flush_block());
      current_block = b;
      // The cast keeps the low 16 bits: row 131073 is id 1 of block 2.
      block.push_back(static_cast<uint16_t>(row));
    }
  }
  // No later row arrives to push out the last block.
  if (!block.empty()) KOVA_TRY(flush_block());
  return write_block_metas(metas, output);
}

IoResult<uint32_t> serialize_column_index(SerializableColumnIndex column_index, ByteSink& output) {
  common::CountingWriter counted(output);
  const uint8_t code = static_cast<uint8_t>(column_index.cardinality());
  KOVA_TRY(counted.write_all(Bytes(&code, 1)));
  if (auto* opt = std::get_if<SerializableOptionalIndex>(&column_index.index)) {
    KOVA_TRY(serialize_optional_index(*opt->non_null_row_ids, opt->num_rows, counted));
  } else if (auto* multi = std::get_if<SerializableMultivalueIndex>(&column_index.index)) {
    KOVA_TRY(serialize_multivalue_index(*multi, counted));
  }
  // By now the bytes are in the sink, so on this error the caller holds output that must be
  // discarded.
  if (column_index.source_damaged && *column_index.source_damaged) {
    return kovadb::unexpected(common::invalid_data(kDamagedSourceRows));
  }
  return static_cast<uint32_t>(counted.written_bytes());
}

}  // namespace brennox::columnar
