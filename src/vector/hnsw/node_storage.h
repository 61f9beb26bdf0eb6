// NodeStorage: every node of one HNSW graph in a single flat, 64-byte-aligned array of
// fixed-size records (level-0 links, vector or SQ8 codes, slot, level), with the upper-level
// links, squared norms and SQ8 code sums beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/common/bytes.h"
#include "src/common/result.h"
#include "src/compression/scalar.h"
#include "src/distance/ops.h"

namespace kovadb::hnsw {

class ListJournal;

// Record layout, with m and D the storage's m and dims:
//   [0, 2)        u16 LE  number of level-0 neighbours
//   [2, 4)        zero
//   [4, 4+8m)     2m x u32 level-0 neighbour ids (entries past the count are meaningless)
//   [4+8m, ...)   D x f32 (full precision) or D x u8 codes (SQ8)
//   metadata      u32 slot, then u8 level, then zero padding up to node_size
// node_size is the smallest multiple of 64 that holds metadata_offset + 5 bytes, so every
// record starts on a cache line. These bytes are also the node bytes of the serialised graph.
//
// Owns its record array (or, in the read-only variant, borrows a caller's array whose
// lifetime must exceed the storage). No lock of its own: the graph's owner serialises writers
// against readers. Writers of distinct nodes' neighbour lists may run concurrently once every
// node and upper-level entry exists: the array moves only in allocate_node, and the
// upper-level lists are held per node id in a container that only allocate_node resizes.
class NodeStorage {
 public:
  using ScalarParams = compression::scalar::ScalarParams;
  using PreparedQuery = compression::scalar::PreparedQuery;
  using UpperLists = std::vector<std::vector<uint32_t>>;  // list l-1 holds level l

  // Empty full-precision storage.
  static NodeStorage make(size_t dims, size_t m, size_t max_levels);
  // Empty SQ8 storage: vectors are buffered until the 256th, then stored as codes.
  static NodeStorage make_sq8(size_t dims, size_t m, size_t max_levels);
  // A read-only storage over records laid out as make/make_sq8 would lay them out; `records`
  // bounds the node count. Every write or growth beyond it stops with an assertion.
  static NodeStorage view_of(size_t dims, size_t m, size_t max_levels, bool sq8,
                             std::span<const uint8_t> records);

  NodeStorage(NodeStorage&&) noexcept;
  NodeStorage& operator=(NodeStorage&&) noexcept;
  NodeStorage(const NodeStorage&) = delete;
  NodeStorage& operator=(const NodeStorage&) = delete;
  ~NodeStorage();

  // An owning copy of every node (of a view too) with room for max(nodes, len()) nodes.
  NodeStorage copy_with_room(size_t nodes) const;

  // Appends a zeroed record (doubling the array when full) and returns its id.
  uint32_t allocate_node();
  // Makes room for `nodes` nodes in all, so that allocating up to that many moves nothing,
  // and for half as many again: the single inserts that follow a batch sized this way move
  // nothing either, until the array doubles as allocate_node doubles it (room that is never
  // written costs no memory). Does nothing for a view or when the room is there.
  void reserve(size_t nodes);
  size_t len() const { return len_; }

  // Stores the node's vector and its norm (and code sum in SQ8). In SQ8 mode before training
  // the vector is buffered; the 256th call trains the parameters and quantises every buffered
  // vector. REQUIRES: before training, nodes get their vectors once each, in id order.
  void set_vector(uint32_t id, std::span<const float> vector);
  // Trains the SQ8 parameters on `sample` (whole vectors, one after another) rather than on the
  // first vectors stored, and quantises the vectors buffered so far; every later vector is
  // quantised as it is stored. For a graph whose first nodes are placeholders that no search
  // reaches. REQUIRES: SQ8 mode, not trained, a non-empty sample of whole vectors.
  void train_sq8_on(std::span<const float> sample);
  // The node's vector as floats, or nothing when it cannot be read.
  std::optional<std::vector<float>> get_dequantized(uint32_t id) const;
  // Same, into out[0, dims); false when it cannot be read.
  bool get_dequantized_into(uint32_t id, float* out) const;

  void set_slot(uint32_t id, uint32_t slot) {
    std::memcpy(mutable_record(id) + metadata_offset_, &slot, 4);
  }
  uint32_t slot(uint32_t id) const {
    uint32_t s;
    std::memcpy(&s, record(id) + metadata_offset_, 4);
    return s;
  }
  void set_level(uint32_t id, uint8_t level) { mutable_record(id)[metadata_offset_ + 4] = level; }
  uint8_t level(uint32_t id) const { return record(id)[metadata_offset_ + 4]; }

  // A copy of the node's neighbours at a level; empty where the node has no list.
  std::vector<uint32_t> neighbors_at_level(uint32_t id, uint8_t level) const;
  // Same, into `out` (replacing its contents, reusing its capacity).
  void neighbors_at_level_into(uint32_t id, uint8_t level, std::vector<uint32_t>& out) const;
  // Replaces the node's neighbours at a level. REQUIRES: at level 0 at most
  // max_neighbors_l0() ids.
  void set_neighbors_at_level(uint32_t id, uint8_t level, std::span<const uint32_t> list);
  // Makes sure the node has lists for levels 1 .. level.
  void allocate_upper_levels(uint32_t id, uint8_t level);

  // While a journal is set, the first change to the lists of a node below journal->first()
  // saves that node's lists into it (see graph_undo.h). Borrowed: the journal outlives its
  // setting, and moves with the storage. Null: none.
  void set_journal(ListJournal* journal) { journal_ = journal; }
  ListJournal* journal() const { return journal_; }
  // Leaves the node exactly `levels` upper-level lists, dropping those above (all of them for
  // 0). Allocates nothing where the node has that many lists already.
  void keep_upper_levels(uint32_t id, size_t levels) {
    if (levels == 0) {
      upper_[id].reset();
      return;
    }
    allocate_upper_levels(id, static_cast<uint8_t>(levels));
    upper_[id]->resize(levels);
  }
  // Drops every node from `nodes` on, with its lists, norms and code sums (and its buffered
  // vector before SQ8 training), allocating nothing. REQUIRES: nodes <= len(); not a view.
  void truncate(size_t nodes);

  // The level-0 list read in place: min(count, max_neighbors_l0) ids.
  std::span<const uint32_t> level0_neighbors(uint32_t id) const {
    const uint8_t* r = record(id);
    uint16_t count;
    std::memcpy(&count, r, 2);
    size_t n = count < max_neighbors_l0_ ? count : max_neighbors_l0_;
    return {reinterpret_cast<const uint32_t*>(r + neighbors_offset_), n};
  }
  // The upper-level lists of a node (empty when it has none).
  const UpperLists& upper_lists(uint32_t id) const {
    return upper_[id] != nullptr ? *upper_[id] : kNoUpperLists;
  }
  // Replaces every upper-level list of a node (used when a graph is read back).
  void set_upper_lists(uint32_t id, UpperLists lists) {
    upper_[id] = lists.empty() ? nullptr : std::make_unique<UpperLists>(std::move(lists));
  }

  // Full-precision vector read in place. REQUIRES: !sq8_enabled().
  std::span<const float> vector_f32(uint32_t id) const {
    return {reinterpret_cast<const float*>(record(id) + vector_offset_), dims_};
  }
  // norm_squared of the full-precision vector, as the distance kernels compute it: kept from
  // set_vector, or computed here for nodes that came without one (a view).
  // REQUIRES: !sq8_enabled().
  float kernel_norm(uint32_t id) const {
    return id < kernel_norms_.size() ? kernel_norms_[id] : distance::norm_squared(vector_f32(id));
  }
  // Stops keeping kernel norms and frees the kept ones: graphs whose metric never reads them
  // (every metric but cosine) save four bytes a node. kernel_norm() still answers, from the
  // stored vector.
  void drop_kernel_norms() {
    keep_kernel_norms_ = false;
    std::vector<float>().swap(kernel_norms_);
  }
  // SQ8 codes read in place. REQUIRES: sq8_enabled().
  const uint8_t* codes(uint32_t id) const { return record(id) + vector_offset_; }

  // The quantised squared-L2 estimate of a prepared query to a node; nothing when the storage
  // is not trained or the node has no norm or code sum.
  std::optional<float> distance_sq8(const PreparedQuery& query, uint32_t id) const;
  // Whether distance_sq8 gives an estimate for the node.
  bool has_sq8_estimate(uint32_t id) const {
    return sq8_trained_ && sq8_params_.has_value() && id < len_ && id < norms_.size() &&
           id < code_sums_.size();
  }
  // distance_sq8 of one node from terms made of the query and this storage's parameters, with
  // the same bits. REQUIRES: has_sq8_estimate(id).
  float distance_sq8_with(const compression::scalar::Sq8QueryTerms& t, uint32_t id) const {
    return t.from_dot(t.dot(t.codes, codes(id), t.dims), norms_[id], code_sums_[id]);
  }
  // distance_sq8_with of ids[0, 4) into out[0, 4), the codes read four at a time.
  // REQUIRES: has_sq8_estimate of each.
  void distances_sq8_x4(const compression::scalar::Sq8QueryTerms& t, const uint32_t* ids,
                        float* out) const {
    const uint8_t* c[4] = {codes(ids[0]), codes(ids[1]), codes(ids[2]), codes(ids[3])};
    uint32_t dots[4];
    t.dot_x4(t.codes, c, t.dims, dots);
    for (size_t k = 0; k < 4; ++k) {
      out[k] = t.from_dot(dots[k], norms_[ids[k]], code_sums_[ids[k]]);
    }
  }

  // Prefetches the cache lines of the node's vector (or codes).
  void prefetch_vector(uint32_t id) const {
    const uint8_t* r = record(id);
    const size_t end = vector_offset_ + (sq8_enabled_ ? dims_ : 4 * dims_);
    for (size_t off = vector_offset_ & ~size_t{63}; off < end; off += 64) {
      __builtin_prefetch(r + off);
    }
  }
  // Prefetches the first two cache lines of the node's vector (or codes).
  void prefetch_vector_head(uint32_t id) const {
    const uint8_t* r = record(id) + vector_offset_;
    __builtin_prefetch(r);
    __builtin_prefetch(r + 64);
  }
  // Prefetches the kept kernel norm of the node, if any.
  void prefetch_kernel_norm(uint32_t id) const {
    if (id < kernel_norms_.size()) __builtin_prefetch(kernel_norms_.data() + id);
  }
  // Prefetches the cache lines of the node's level-0 list.
  void prefetch_list(uint32_t id) const {
    const uint8_t* r = record(id);
    for (size_t off = 0; off < vector_offset_; off += 64) __builtin_prefetch(r + off);
  }

  // Renumbers the nodes: new node i is old node order[i]. Level-0 and upper-level ids, norms,
  // code sums and the training buffer follow. `order` must list every node once. Returns
  // false, leaving everything unchanged, when the new arrays cannot be allocated.
  bool permute(std::span<const uint32_t> order);

  const uint8_t* record(uint32_t id) const {
    return records_ + static_cast<size_t>(id) * node_size_;
  }
  // The records of nodes 0 .. len-1.
  std::span<const uint8_t> node_bytes() const { return {records_, len_ * node_size_}; }

  size_t node_size() const { return node_size_; }
  size_t neighbors_offset() const { return neighbors_offset_; }
  size_t vector_offset() const { return vector_offset_; }
  size_t metadata_offset() const { return metadata_offset_; }
  size_t dims() const { return dims_; }
  size_t max_neighbors_l0() const { return max_neighbors_l0_; }
  size_t m() const { return m_; }
  size_t max_levels() const { return max_levels_; }
  size_t capacity() const { return capacity_; }
  bool sq8_enabled() const { return sq8_enabled_; }
  bool sq8_trained() const { return sq8_trained_; }
  bool is_view() const { return view_; }
  const std::optional<ScalarParams>& sq8_params() const { return sq8_params_; }
  const std::vector<float>& norms() const { return norms_; }
  const std::vector<uint32_t>& code_sums() const { return code_sums_; }
  const std::vector<float>& training_buffer() const { return training_buffer_; }

  // ---- serialised form (node_storage_blob.cc) ----
  // The storage section of the serialised graph: layout fields, flags, the records of nodes
  // 0 .. len-1, SQ8 parameters, norms, code sums and the upper-level lists.
  std::vector<uint8_t> serialize_full() const;
  // The same in parts: the record block is the body, borrowed until the storage next changes.
  BlobParts serialize_parts() const;
  // Reads a storage section from untrusted bytes. Every count is bounded by the bytes that
  // remain, and the result is checked to be self-consistent (layout, levels, list lengths,
  // neighbour ids) so that no later operation reads or writes outside the records.
  static Result<NodeStorage, std::string> deserialize_full(std::span<const uint8_t> bytes);
  // A full-precision, untrained storage around a copy of `node_bytes` with the given layout.
  static Result<NodeStorage, std::string> from_bytes(std::span<const uint8_t> node_bytes,
                                                     uint64_t len, uint64_t node_size,
                                                     uint64_t neighbors_offset,
                                                     uint64_t vector_offset,
                                                     uint64_t metadata_offset, uint64_t dims,
                                                     uint64_t max_neighbors_l0);

  // Vectors collected before SQ8 training.
  static constexpr size_t kSq8TrainingVectors = 256;

 private:
  NodeStorage(size_t dims, size_t m, size_t max_levels, bool sq8);
  uint8_t* mutable_record(uint32_t id) { return records_ + static_cast<size_t>(id) * node_size_; }
  void check_writable() const;
  // The capacity reserve() gives for `nodes` nodes.
  static size_t with_room(size_t nodes) { return nodes + nodes / 2; }
  // Moves the records into a block of `new_capacity` records; std::bad_alloc when the block
  // cannot be had.
  void grow_to(size_t new_capacity);
  // A block for records: 64-byte aligned, backed by huge pages where the system allows, not
  // cleared; nullptr when it cannot be had (or bytes is 0). Freed by release().
  static uint8_t* allocate_record_block(size_t bytes);
  // Empty when the storage read from a blob is self-consistent, else what is wrong.
  std::string consistency_problem() const;
  // Quantises v into node id's record and sets its norm and code sum.
  void store_codes(uint32_t id, const float* v);
  void release();

  uint8_t* records_ = nullptr;  // owned unless view_
  size_t capacity_ = 0;
  size_t len_ = 0;
  bool view_ = false;

  size_t node_size_ = 0;
  size_t neighbors_offset_ = 4;
  size_t vector_offset_ = 0;
  size_t metadata_offset_ = 0;
  size_t dims_ = 0;
  size_t max_neighbors_l0_ = 0;
  size_t m_ = 0;
  size_t max_levels_ = 0;
  bool sq8_enabled_ = false;
  bool sq8_trained_ = false;

  std::optional<ScalarParams> sq8_params_;
  std::vector<float> norms_;  // by node id; may be shorter than len_
  // norm_squared of each full-precision vector, by node id; may be shorter than len_. Not part
  // of the serialised form: rebuilt from the vectors when a storage is read back.
  std::vector<float> kernel_norms_;
  bool keep_kernel_norms_ = true;
  std::vector<uint32_t> code_sums_;  // by node id; SQ8 only
  std::vector<float> training_buffer_;
  // By node id, one entry per node; null for the many nodes without upper levels.
  std::vector<std::unique_ptr<UpperLists>> upper_;
  static inline const UpperLists kNoUpperLists{};
  ListJournal* journal_ = nullptr;
};

}  // namespace kovadb::hnsw
