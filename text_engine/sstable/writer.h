// Writing sorted string tables: keys in strictly increasing order, prefix-compressed in
// blocks of a little over 4000 key bytes, then an end marker, the block index and a footer.
//
// Layout (version 3): blocks | u32 0 | index (only with two blocks or more) | u64 index length
// | u64 index offset | u64 number of keys | u32 3.
//
// Thread safety: a writer belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "text_engine/common/io.h"
#include "text_engine/sstable/index.h"

namespace brennox::sstable {

inline constexpr uint32_t kSSTableVersion = 3;
inline constexpr size_t kBlockThreshold = 4000;

// Records the values of a block's keys and encodes them as the block's value block.
class ValueWriter {
 public:
  virtual ~ValueWriter() = default;
  virtual void serialize_block(std::vector<uint8_t>& out) const = 0;
  virtual void clear() = 0;
};

class VoidValueWriter final : public ValueWriter {
 public:
  using Value = std::monostate;
  void write(const Value&) {}
  void serialize_block(std::vector<uint8_t>&) const override {}
  void clear() override {}
};

// Byte ranges that are contiguous within a block.
class RangeValueWriter final : public ValueWriter {
 public:
  using Value = ByteRange;
  // REQUIRES: the range starts where the previous one of the block ended.
  void write(const Value& range);
  void serialize_block(std::vector<uint8_t>& out) const override;
  void clear() override { boundaries_.clear(); }

 private:
  std::vector<uint64_t> boundaries_;
};

// The key, block and index handling shared by every value kind.
class WriterCore {
 public:
  // The sink is borrowed and must outlive the writer.
  WriterCore(common::ByteSink& sink, ValueWriter& values);
  WriterCore(const WriterCore&) = delete;
  WriterCore& operator=(const WriterCore&) = delete;

  // Steps before the value is recorded: index-key shortening, order check, key encoding.
  void begin_insert(Bytes key);
  // Steps after it: counting, and writing the block once it passes the threshold.
  IoResult<void> end_insert();
  IoResult<void> finish();

  uint64_t num_terms() const { return num_terms_; }

 private:
  IoResult<std::optional<ByteRange>> flush_block();

  common::BufWriter buffered_;
  common::CountingWriter output_;
  ValueWriter& values_;
  SSTableIndexBuilder index_;
  std::vector<uint8_t> previous_key_;
  std::vector<uint8_t> block_;
  std::vector<uint8_t> scratch_;
  uint64_t num_terms_ = 0;
  uint64_t first_ordinal_of_block_ = 0;
};

template <typename VW>
class Writer {
 public:
  explicit Writer(common::ByteSink& sink) : core_(sink, values_) {}

  // Adds the next key; keys that do not increase stop the writer ("Keys should be
  // increasing. ([..] > [..])").
  IoResult<void> insert(Bytes key, const typename VW::Value& value) {
    core_.begin_insert(key);
    values_.write(value);
    return core_.end_insert();
  }
  IoResult<void> insert(std::string_view key, const typename VW::Value& value) {
    return insert(common::as_bytes(key), value);
  }
  IoResult<void> finish() { return core_.finish(); }
  uint64_t num_terms() const { return core_.num_terms(); }

 private:
  VW values_;
  WriterCore core_;
};

using VoidSSTableWriter = Writer<VoidValueWriter>;
using RangeSSTableWriter = Writer<RangeValueWriter>;

}  // namespace brennox::sstable
