// The streaming builder of transducer maps: keys in strictly increasing byte order, each with
// a u64 value; nodes are written to the sink as soon as no later key can change them.
//
// Thread safety: a builder belongs to one writer thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "text_engine/common/io.h"
#include "text_engine/fst/error.h"

namespace brennox::fst {

using Output = uint64_t;

struct Transition {
  uint8_t input = 0;
  Output out = 0;
  uint64_t addr = 0;
  bool operator==(const Transition&) const = default;
};

struct BuilderNode {
  bool is_final = false;
  Output final_output = 0;
  std::vector<Transition> trans;
  bool operator==(const BuilderNode&) const = default;
};

// A fixed-size cache of written nodes: 10,000 buckets of 2 cells, most recently used first.
class Registry {
 public:
  static constexpr size_t kBuckets = 10'000;
  static constexpr size_t kCellsPerBucket = 2;

  Registry();

  struct Lookup {
    bool found;
    uint64_t addr;  // when found
    size_t cell;    // when not found: where the caller records the written address
  };
  Lookup entry(const BuilderNode& node);
  void set_addr(size_t cell, uint64_t addr) { cells_[cell].addr = addr; }

 private:
  struct Cell {
    uint64_t addr = kNoneAddressValue;
    BuilderNode node;
  };
  static constexpr uint64_t kNoneAddressValue = 1;
  std::vector<Cell> cells_;
};

class Builder {
 public:
  // Writes the header (version 2, the map type) to the sink. The sink is borrowed and must
  // outlive the builder.
  static Result<Builder> new_type(common::ByteSink& sink, uint64_t map_type);

  Builder(Builder&&) noexcept = default;
  Builder& operator=(Builder&&) noexcept = default;

  // Adds a key; fails with DuplicateKey or OutOfOrder (changing nothing) or the sink's error.
  Result<void> insert(std::span<const uint8_t> key, Output value);
  Result<void> insert(std::string_view key, Output value) {
    return insert(common::as_bytes(key), value);
  }
  // Writes the remaining nodes, the key count and the root address and flushes the sink.
  // The builder is done afterwards.
  Result<void> finish();

  uint64_t bytes_written() const { return count_; }
  uint64_t len() const { return len_; }

 private:
  struct Unfinished {
    BuilderNode node;
    bool has_last = false;
    uint8_t last_input = 0;
    Output last_out = 0;
  };

  explicit Builder(common::ByteSink& sink);
  common::IoResult<void> write_all(std::span<const uint8_t> bytes);
  Result<uint64_t> compile(const BuilderNode& node);
  Result<void> compile_from(size_t depth);
  void add_suffix(std::span<const uint8_t> suffix, Output out);
  void encode_node(const BuilderNode& node, uint64_t start, std::vector<uint8_t>& out) const;

  common::ByteSink* sink_;
  uint64_t count_ = 0;
  std::vector<Unfinished> stack_;
  std::unique_ptr<Registry> registry_;
  std::optional<std::vector<uint8_t>> last_key_;
  uint64_t last_addr_ = 1;
  uint64_t len_ = 0;
  std::vector<uint8_t> scratch_;
};

}  // namespace brennox::fst
