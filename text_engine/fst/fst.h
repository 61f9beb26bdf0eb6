// Reading transducer maps in place: opening, lookups, range streams (optionally filtered by
// an automaton) and the union of several streams.
//
// Every byte of a map is untrusted: each node decode is bounds-checked, and a damaged map
// yields a Format error instead of a read outside its bytes. Addresses strictly decrease
// along every path, so walks always end.
//
// Thread safety: an Fst is immutable and may be shared; a stream belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "text_engine/common/file_slice.h"
#include "text_engine/fst/error.h"
#include "text_engine/fst/format.h"

namespace brennox::fst {

using common::Bytes;

// The automata a stream may be filtered by. States are opaque 64-bit values chosen by the
// automaton.
class Automaton {
 public:
  using State = uint64_t;
  virtual ~Automaton() = default;
  virtual State start() const = 0;
  virtual State accept(State state, uint8_t byte) const = 0;
  virtual bool is_match(State state) const = 0;
  // False when no extension of a key in this state can match (lets streams prune).
  virtual bool can_match(State /*state*/) const { return true; }
};

struct FstMeta {
  uint64_t version = 0;
  uint64_t root_addr = 0;
  uint64_t map_type = 0;
  uint64_t len = 0;
};

struct NodeTransition {
  uint8_t input = 0;
  uint64_t out = 0;
  uint64_t addr = 0;
};

// A decoded node: a transient view of the map's bytes.
class Node {
 public:
  enum class Form : uint8_t { kEmptyFinal, kNext, kOneTrans, kGeneral };

  // Decodes the node whose state byte is at addr, checking that all its bytes lie in the node
  // area of `data` (a map of the given version).
  static Result<Node> decode(Bytes data, uint64_t version, uint64_t addr);

  uint64_t addr() const { return addr_; }
  bool is_final() const { return is_final_; }
  uint64_t final_output() const { return final_output_; }
  uint32_t len() const { return ntrans_; }
  Form form() const { return form_; }
  bool has_index() const { return index_bytes_ != 0; }

  uint8_t input(uint32_t i) const;
  // Transition i (0 = lowest input byte); its target is checked to lie below this node.
  Result<NodeTransition> transition(uint32_t i) const;
  // The index of the transition on byte b, if any.
  std::optional<uint32_t> find_input(uint8_t b) const;

 private:
  uint64_t read_le(uint64_t at, uint8_t nbytes) const;
  Result<uint64_t> resolve(uint64_t delta) const;

  const uint8_t* data_ = nullptr;
  uint64_t addr_ = 0;
  uint64_t start_ = 0;  // offset of the node's first byte
  Form form_ = Form::kEmptyFinal;
  bool is_final_ = true;
  uint64_t final_output_ = 0;
  uint32_t ntrans_ = 0;
  uint8_t tsize_ = 0;
  uint8_t osize_ = 0;
  uint8_t count_bytes_ = 0;  // m: 1 when the transition count has its own byte
  uint16_t index_bytes_ = 0;
  uint8_t single_input_ = 0;
  uint64_t single_out_ = 0;
  uint64_t single_addr_ = 0;
};

enum class BoundKind : uint8_t { kIncluded, kExcluded, kUnbounded };

struct KeyBound {
  BoundKind kind = BoundKind::kUnbounded;
  std::vector<uint8_t> key;
  bool is_unbounded() const { return kind == BoundKind::kUnbounded; }
  // True when `key` lies past this upper bound.
  bool exceeded_by(Bytes k) const;
};

// The stream interface: next() moves to the next key; key() and value() then describe it
// (the key view is valid until the following call).
class Streamer {
 public:
  virtual ~Streamer() = default;
  virtual Result<bool> next() = 0;
  virtual Bytes key() const = 0;
  virtual uint64_t value() const = 0;
};

class Fst;

class Stream final : public Streamer {
 public:
  Result<bool> next() override;
  Bytes key() const override { return Bytes(key_.data(), key_.size()); }
  uint64_t value() const override { return value_; }

 private:
  friend class StreamBuilder;
  struct StackEntry {
    Node node;
    uint32_t next_trans = 0;
    uint64_t out = 0;
    bool done = false;
    Automaton::State state = 0;
  };

  Stream(std::shared_ptr<const Fst> fst, const Automaton* aut, KeyBound upper);
  Result<void> seek_lower(const KeyBound& lower);
  StackEntry entry(const Node& node, uint32_t next, uint64_t out, Automaton::State state) const;

  std::shared_ptr<const Fst> fst_;
  const Automaton* aut_;
  KeyBound upper_;
  std::vector<uint8_t> key_;
  std::vector<StackEntry> stack_;
  std::optional<uint64_t> empty_output_;
  uint64_t value_ = 0;
  bool ended_ = false;
};

// Bounds and an optional automaton for a stream over a map.
class StreamBuilder {
 public:
  StreamBuilder(std::shared_ptr<const Fst> fst, const Automaton* aut = nullptr)
      : fst_(std::move(fst)), aut_(aut) {}

  StreamBuilder& ge(Bytes key) { return set(lower_, BoundKind::kIncluded, key); }
  StreamBuilder& gt(Bytes key) { return set(lower_, BoundKind::kExcluded, key); }
  StreamBuilder& le(Bytes key) { return set(upper_, BoundKind::kIncluded, key); }
  StreamBuilder& lt(Bytes key) { return set(upper_, BoundKind::kExcluded, key); }
  StreamBuilder& ge(std::string_view k) { return ge(common::as_bytes(k)); }
  StreamBuilder& gt(std::string_view k) { return gt(common::as_bytes(k)); }
  StreamBuilder& le(std::string_view k) { return le(common::as_bytes(k)); }
  StreamBuilder& lt(std::string_view k) { return lt(common::as_bytes(k)); }

  // A stream positioned before the first key in range. The automaton, when given, must
  // outlive the stream.
  Result<Stream> into_stream() const;

 private:
  StreamBuilder& set(KeyBound& b, BoundKind kind, Bytes key) {
    b.kind = kind;
    b.key.assign(key.begin(), key.end());
    return *this;
  }

  std::shared_ptr<const Fst> fst_;
  const Automaton* aut_;
  KeyBound lower_;
  KeyBound upper_;
};

class Fst : public std::enable_shared_from_this<Fst> {
 public:
  // Opens a map from its bytes: Format for fewer than 32 bytes or a root address of 0 in
  // more than 32 bytes, VersionMismatch for a version other than 1 or 2.
  static kovadb::Result<std::shared_ptr<const Fst>, raw::Error> open(common::SharedBytes bytes);

  const FstMeta& meta() const { return meta_; }
  uint64_t len() const { return meta_.len; }
  Bytes as_bytes() const { return bytes_.as_slice(); }
  const common::SharedBytes& shared_bytes() const { return bytes_; }

  Result<Node> root() const { return node(meta_.root_addr); }
  Result<Node> node(uint64_t addr) const {
    return Node::decode(bytes_.as_slice(), meta_.version, addr);
  }

  Result<std::optional<uint64_t>> get(Bytes key) const;
  Result<std::optional<uint64_t>> get(std::string_view key) const {
    return get(common::as_bytes(key));
  }
  // The value of the empty key when the root is final.
  Result<std::optional<uint64_t>> empty_final_output() const;

  StreamBuilder range() const { return StreamBuilder(shared_from_this()); }
  StreamBuilder search(const Automaton& aut) const {
    return StreamBuilder(shared_from_this(), &aut);
  }
  Result<Stream> stream() const { return range().into_stream(); }

 private:
  Fst(common::SharedBytes bytes, FstMeta meta) : bytes_(std::move(bytes)), meta_(meta) {}

  common::SharedBytes bytes_;
  FstMeta meta_;
};

// The union of several streams: each step yields the next key held by any of them, with
// the (stream index, value) of every stream holding it.
class Union {
 public:
  struct IndexedValue {
    size_t index;
    uint64_t value;
    bool operator==(const IndexedValue&) const = default;
  };

  static Result<Union> make(std::vector<std::unique_ptr<Streamer>> streams);

  Result<bool> next();
  Bytes key() const { return Bytes(key_.data(), key_.size()); }
  const std::vector<IndexedValue>& values() const { return values_; }

 private:
  struct Slot {
    size_t index;
    std::vector<uint8_t> key;
    uint64_t out;
  };
  Union() = default;
  Result<void> refill(Slot slot);
  void heap_push(Slot slot);
  Slot heap_pop();

  std::vector<std::unique_ptr<Streamer>> streams_;
  std::vector<Slot> heap_;
  std::vector<size_t> to_refill_;
  std::vector<uint8_t> key_;
  std::vector<IndexedValue> values_;
};

}  // namespace brennox::fst
