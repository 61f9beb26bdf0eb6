/*
 * Holds the data of the graph's nodes: a fixed-size record per node in one aligned block, with
 * norms, code sums and upper-level links in lists beside it, indexed by the same id. allocate_node
 * hands out the next id, after which set_vector and set_neighbors_at_level fill in that node. SQ8
 * storage first gathers raw vectors in a training buffer and turns them into codes once it is
 * trained; the reading methods follow that switch. Growing or renumbering replaces the block, so
 * pointers to records do not survive it. A view runs the same code over memory it does not own,
 * and check_writable stops writes to its records.
 */
#include "src/vector/hnsw/node_storage.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <utility>

#include "src/common/check.h"
#include "src/common/fault_point.h"
#include "src/vector/hnsw/graph_undo.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kovadb::hnsw {
namespace {

static_assert(std::endian::native == std::endian::little,
              "node records are little-endian and read in place");

// The record size is a multiple of 64 as well, so an aligned block makes every record in it
// aligned. Heap blocks must be deleted with the same alignment they were allocated with.
constexpr std::align_val_t kRecordAlignment{64};

// Asks the kernel to back the whole 2 MiB pages inside a large block with huge pages: searches
// read records at random, and with small pages nearly every record read misses the TLB.
void advise_huge_pages(uint8_t* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  // Rounds the start up and the end down to 2 MiB, so only pages wholly inside the block are
  // advised. A block from 3 to 9 MiB gives 4 to 8 MiB; a block that contains no whole page gives
  // end <= begin and is skipped.
  const auto begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

// Blocks of at least this many bytes are mapped from the system rather than taken from the
// heap: their pages are fresh, so the room beyond the records in use costs no memory until it
// is written (a block carved from free heap may lie on pages that earlier allocations left
// resident), and freeing one returns its pages at once.
constexpr size_t kMappedRecordBytes = size_t{1} << 20;

// 64-byte-aligned bytes, not cleared, or nullptr when they cannot be had (or bytes is 0).
// Freed by free_records with the same size.
uint8_t* allocate_raw_records(size_t bytes) {
  if (bytes == 0) return nullptr;
  // Treated like a refusal by the system, for heap blocks and mapped ones alike.
  if (mapping_fails()) return nullptr;
  uint8_t* p = nullptr;
#if defined(__linux__)
  if (bytes >= kMappedRecordBytes) {
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    p = mapped == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapped);
  } else {
    p = static_cast<uint8_t*>(::operator new(bytes, kRecordAlignment, std::nothrow));
  }
#else
  p = static_cast<uint8_t*>(::operator new(bytes, kRecordAlignment, std::nothrow));
#endif
  if (p != nullptr) advise_huge_pages(p, bytes);
  return p;
}

// bytes decides between munmap and delete, so it must be the exact size passed at allocation. A
// wrong size could send a heap block to munmap or leave part of a mapping behind.
void free_records(uint8_t* p, size_t bytes) {
  if (p == nullptr) return;
#if defined(__linux__)
  if (bytes >= kMappedRecordBytes) {
    munmap(p, bytes);
    return;
  }
#endif
  ::operator delete(p, kRecordAlignment);
}

// Byte size of n records, or nothing when it cannot be laid out.
std::optional<size_t> records_size(size_t n, size_t node_size) {
  // Dividing the limit instead of multiplying avoids the very overflow being tested for, and the
  // zero test keeps the division defined.
  if (node_size != 0 && n > static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max()) / node_size)
    return std::nullopt;
  return n * node_size;
}

// Ordered sum of x*x from -0.0, every product rounded before it is added.
float squared_norm(const float* v, size_t n) {
  // -0.0 is the neutral start of a float sum. The result is the square of the length, without a
  // root: {3, 4} gives 25.
  float s = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    float p = v[i] * v[i];
    s = s + p;
  }
  return s;
}

template <typename T>
void set_padded(std::vector<T>& list, uint32_t id, T value) {
  // Ids skipped so far are filled with zeros: writing id 4 into a list of 2 makes it 5 long, with
  // entries 2 and 3 zero. The cast comes before the + 1, so the largest id does not wrap to 0.
  if (list.size() < static_cast<size_t>(id) + 1) list.resize(static_cast<size_t>(id) + 1, T{});
  list[id] = value;
}

}  // namespace

// Lays out a record: a 2-byte count, padding up to offset 4, room for 2 * m ids of 4 bytes, the
// vector (one byte per dimension with SQ8, otherwise four), 5 bytes of metadata, then padding to a
// multiple of 64. With dims 2 and m 2, full precision, the vector is at 20, the metadata at 28 and
// the record size is 64. These offsets are also part of the serialised section.
NodeStorage::NodeStorage(size_t dims, size_t m, size_t max_levels, bool sq8)
    : dims_(dims), max_neighbors_l0_(2 * m), m_(m), max_levels_(max_levels), sq8_enabled_(sq8) {
  neighbors_offset_ = 4;
  vector_offset_ = 4 + 8 * m;
  metadata_offset_ = vector_offset_ + (sq8 ? dims : 4 * dims);
  node_size_ = (metadata_offset_ + 5 + 63) / 64 * 64;
}

NodeStorage NodeStorage::make(size_t dims, size_t m, size_t max_levels) {
  return NodeStorage(dims, m, max_levels, false);
}

NodeStorage NodeStorage::make_sq8(size_t dims, size_t m, size_t max_levels) {
  return NodeStorage(dims, m, max_levels, true);
}

// Starts with no nodes; capacity_ is the number of whole records available, 10 for 640 bytes of
// 64-byte records. Each allocate_node call then takes up the next existing record. The memory
// stays the caller's and has to outlive the view.
NodeStorage NodeStorage::view_of(size_t dims, size_t m, size_t max_levels, bool sq8,
                                 std::span<const uint8_t> records) {
  NodeStorage s(dims, m, max_levels, sq8);
  s.view_ = true;
  s.records_ = const_cast<uint8_t*>(records.data());  // never written: check_writable()
  s.capacity_ = records.size() / s.node_size_;
  return s;
}

NodeStorage::NodeStorage(NodeStorage&& o) noexcept { *this = std::move(o); }

NodeStorage& NodeStorage::operator=(NodeStorage&& o) noexcept {
  if (this == &o) return *this;
  // Has to come before the fields are overwritten: releasing the old block needs this object's own
  // view_, capacity_ and node_size_.
  release();
  // Leaving the source without a block means its destructor frees nothing, so the block keeps a
  // single owner.
  records_ = std::exchange(o.records_, nullptr);
  capacity_ = std::exchange(o.capacity_, 0);
  len_ = std::exchange(o.len_, 0);
  view_ = o.view_;
  node_size_ = o.node_size_;
  neighbors_offset_ = o.neighbors_offset_;
  vector_offset_ = o.vector_offset_;
  metadata_offset_ = o.metadata_offset_;
  dims_ = o.dims_;
  max_neighbors_l0_ = o.max_neighbors_l0_;
  m_ = o.m_;
  max_levels_ = o.max_levels_;
  sq8_enabled_ = o.sq8_enabled_;
  sq8_trained_ = o.sq8_trained_;
  sq8_params_ = std::move(o.sq8_params_);
  norms_ = std::move(o.norms_);
  kernel_norms_ = std::move(o.kernel_norms_);
  keep_kernel_norms_ = o.keep_kernel_norms_;
  code_sums_ = std::move(o.code_sums_);
  training_buffer_ = std::move(o.training_buffer_);
  upper_ = std::move(o.upper_);
  journal_ = std::exchange(o.journal_, nullptr);
  return *this;
}

// Makes a deep copy with room for at least the given number of nodes, and never for fewer than
// exist. The copy owns its block even when the source is a view, so it can be written. The journal
// is not carried over.
NodeStorage NodeStorage::copy_with_room(size_t nodes) const {
  NodeStorage c(dims_, m_, max_levels_, sq8_enabled_);
  c.grow_to(std::max(nodes, len_));
  // An empty storage may have no block at all, and memcpy must not be given a null pointer.
  if (len_ > 0) std::memcpy(c.records_, records_, len_ * node_size_);
  c.len_ = len_;
  c.sq8_trained_ = sq8_trained_;
  c.sq8_params_ = sq8_params_;
  c.norms_ = norms_;
  c.kernel_norms_ = kernel_norms_;
  c.keep_kernel_norms_ = keep_kernel_norms_;
  c.code_sums_ = code_sums_;
  c.training_buffer_ = training_buffer_;
  c.upper_.reserve(c.capacity_);
  for (size_t i = 0; i < len_; ++i) {
    const bool has = i < upper_.size() && upper_[i] != nullptr;
    // Nodes without upper levels keep a null pointer, so they cost no allocation in the copy
    // either.
    c.upper_.push_back(has ? std::make_unique<UpperLists>(*upper_[i]) : nullptr);
  }
  return c;
}

NodeStorage::~NodeStorage() { release(); }

void NodeStorage::release() {
  // capacity_ * node_size_ is the size the block was allocated with, which free_records relies on.
  // A view's memory belongs to someone else and is left alone.
  if (!view_) free_records(records_, capacity_ * node_size_);
  records_ = nullptr;
}

void NodeStorage::check_writable() const {
  KOVA_CHECK(!view_, "Cannot mutate mmap-backed storage");
}

uint8_t* NodeStorage::allocate_record_block(size_t bytes) { return allocate_raw_records(bytes); }

// Moves the records into a new block. Must not be called on a view, whose memory would be freed
// here as if it were owned.
void NodeStorage::grow_to(size_t new_capacity) {
  auto bytes = records_size(new_capacity, node_size_);
  KOVA_CHECK(bytes.has_value(), "Invalid layout");
  // Records past len_ are zeroed when allocate_node hands them out, so the new block is not
  // cleared here: its untouched pages stay unbacked.
  uint8_t* grown = allocate_raw_records(*bytes);
  // Memory the system refuses is an exhausted heap to every caller, whichever way the block
  // was asked for.
  if (grown == nullptr && *bytes != 0) throw std::bad_alloc();
  // The old block is given up only after the new one has been obtained and filled, so a failed
  // allocation leaves the storage as it was.
  if (len_ > 0) std::memcpy(grown, records_, len_ * node_size_);
  free_records(records_, capacity_ * node_size_);
  records_ = grown;
  capacity_ = new_capacity;
}

void NodeStorage::reserve(size_t nodes) {
  // A view cannot grow, and a request that already fits changes nothing, so the call can be
  // repeated freely.
  if (view_ || nodes <= capacity_) return;
  KOVA_CHECK(nodes <= std::numeric_limits<size_t>::max() / 2, "Invalid layout");
  const size_t room = with_room(nodes);
  grow_to(room);
  upper_.reserve(room);
  // The per-node lists beside the records grow with them.
  norms_.reserve(room);
  // Only the lists that set_vector will fill are given room: kernel norms for full precision, code
  // sums for SQ8.
  if (keep_kernel_norms_ && !sq8_enabled_) kernel_norms_.reserve(room);
  if (sq8_enabled_) code_sums_.reserve(room);
}

uint32_t NodeStorage::allocate_node() {
  if (view_) {
    // A view gets the next record as it stands, without clearing, because the record already holds
    // the node's data.
    KOVA_CHECK(len_ < capacity_, "Cannot grow mmap-backed storage");
  } else {
    if (len_ == capacity_) {
      KOVA_CHECK(capacity_ <= std::numeric_limits<size_t>::max() / 2, "Invalid layout");
      // Capacity runs 64, 128, 256 and so on, which keeps the copying per added node small on
      // average.
      grow_to(capacity_ == 0 ? 64 : capacity_ * 2);
    }
    // A zero count means no level-0 neighbours. Clearing here also removes what a node dropped by
    // truncate left in the same record.
    std::memset(mutable_record(static_cast<uint32_t>(len_)), 0, node_size_);
  }
  upper_.emplace_back();
  // len_ goes up last, so an exception while extending upper_ leaves the node count unchanged.
  return static_cast<uint32_t>(len_++);
}

// Needs sq8_params_ to be set. The norm is taken from the codes as they decode, not from the
// original floats, so it matches the vector that distance_sq8 sees.
void NodeStorage::store_codes(uint32_t id, const float* v) {
  const ScalarParams& params = *sq8_params_;
  uint8_t* out = mutable_record(id) + vector_offset_;
  params.quantize_into(std::span<const float>(v, dims_), out);
  std::span<const uint8_t> codes(out, dims_);
  set_padded(norms_, id, compression::scalar::dequantized_norm(params, codes));
  set_padded(code_sums_, id, compression::scalar::code_sum(codes));
}

void NodeStorage::set_vector(uint32_t id, std::span<const float> vector) {
  if (!sq8_enabled_) {
    check_writable();
    std::memcpy(mutable_record(id) + vector_offset_, vector.data(), dims_ * sizeof(float));
    set_padded(norms_, id, squared_norm(vector.data(), dims_));
    if (!keep_kernel_norms_) return;
    // Nodes below id that have no kept norm yet get theirs from their stored vector.
    while (kernel_norms_.size() < id) {
      const auto earlier = static_cast<uint32_t>(kernel_norms_.size());
      kernel_norms_.push_back(distance::norm_squared(vector_f32(earlier)));
    }
    set_padded(kernel_norms_, id, distance::norm_squared(vector_f32(id)));
    return;
  }
  if (sq8_trained_) {
    check_writable();
    KOVA_CHECK(sq8_params_.has_value(), "SQ8 params should exist");
    store_codes(id, vector.data());
    return;
  }
  KOVA_CHECK(dims_ > 0, "SQ8 storage needs a non-zero dimension");
  // The buffer has no ids: its i-th vector is taken to be node i. Until training, vectors must
  // therefore be set once each and in id order.
  training_buffer_.insert(training_buffer_.end(), vector.begin(), vector.begin() + dims_);
  check_writable();
  // Zero codes hold the place until training; meanwhile get_dequantized_into reads the buffer
  // instead.
  std::memset(mutable_record(id) + vector_offset_, 0, dims_);
  size_t n = training_buffer_.size() / dims_;
  if (n < kSq8TrainingVectors) return;

  auto trained = ScalarParams::train_with_percentiles_flat(training_buffer_, dims_);
  KOVA_CHECK(trained.has_value(), "Failed to train SQ8 params");
  sq8_params_ = std::move(trained).value();
  sq8_trained_ = true;
  KOVA_CHECK(n <= len_, "SQ8 training buffer holds more vectors than nodes");
  // Encodes every vector gathered so far, including the one just added, overwriting the zero
  // codes.
  for (size_t i = 0; i < n; ++i) {
    store_codes(static_cast<uint32_t>(i), training_buffer_.data() + i * dims_);
  }
  // Swapping with an empty vector gives the memory back, whereas clear() would keep the capacity.
  std::vector<float>().swap(training_buffer_);
}

// Trains on a sample chosen by the caller instead of waiting for the buffer to fill. Vectors
// already buffered are then encoded with the new parameters; there may be none.
void NodeStorage::train_sq8_on(std::span<const float> sample) {
  KOVA_CHECK(sq8_enabled_ && !sq8_trained_, "SQ8 training of a storage that cannot take it");
  KOVA_CHECK(dims_ > 0 && !sample.empty() && sample.size() % dims_ == 0,
             "SQ8 training needs whole vectors");
  check_writable();
  auto trained = ScalarParams::train_with_percentiles_flat(sample, dims_);
  KOVA_CHECK(trained.has_value(), "Failed to train SQ8 params");
  const size_t n = training_buffer_.size() / dims_;
  KOVA_CHECK(n <= len_, "SQ8 training buffer holds more vectors than nodes");
  // Everything that allocates comes first: a failure leaves the storage untrained as it was.
  norms_.reserve(n);
  code_sums_.reserve(n);
  sq8_params_ = std::move(trained).value();
  // From here on readers use the codes and not the buffer, so a failure halfway would expose zero
  // codes. The reserves above let store_codes extend both lists without allocating.
  sq8_trained_ = true;
  for (size_t i = 0; i < n; ++i) {
    store_codes(static_cast<uint32_t>(i), training_buffer_.data() + i * dims_);
  }
  std::vector<float>().swap(training_buffer_);
}

bool NodeStorage::get_dequantized_into(uint32_t id, float* out) const {
  if (!sq8_enabled_) {
    std::memcpy(out, record(id) + vector_offset_, dims_ * sizeof(float));
    return true;
  }
  if (!sq8_trained_) {
    size_t begin = static_cast<size_t>(id) * dims_;
    // The node's vector is not in the buffer, and out is left untouched. With 3 dimensions, node 2
    // needs floats 6 to 8, so the buffer must hold at least 9.
    if (begin + dims_ > training_buffer_.size()) return false;
    std::memcpy(out, training_buffer_.data() + begin, dims_ * sizeof(float));
    return true;
  }
  if (!sq8_params_.has_value()) return false;
  // offset + scale * code with a separate multiply and add, as dequantize_value does, written
  // out so that the loop vectorises.
  const uint8_t* c = codes(id);
  const float scale = sq8_params_->scale;
  const float offset = sq8_params_->offset;
  for (size_t i = 0; i < dims_; ++i) {
    const float scaled = scale * static_cast<float>(c[i]);
    // With scale 0.5 and offset -1, code 4 decodes to -1 + 2 = 1.
    out[i] = offset + scaled;
  }
  return true;
}

std::optional<std::vector<float>> NodeStorage::get_dequantized(uint32_t id) const {
  std::vector<float> v(dims_);
  if (!get_dequantized_into(id, v.data())) return std::nullopt;
  return v;
}

std::vector<uint32_t> NodeStorage::neighbors_at_level(uint32_t id, uint8_t level) const {
  std::vector<uint32_t> out;
  neighbors_at_level_into(id, level, out);
  return out;
}

// Replaces the contents of out, so a caller that passes the same vector again reuses its memory.
void NodeStorage::neighbors_at_level_into(uint32_t id, uint8_t level,
                                          std::vector<uint32_t>& out) const {
  if (level == 0) {
    auto ids = level0_neighbors(id);
    out.assign(ids.begin(), ids.end());
    return;
  }
  const UpperLists& lists = upper_lists(id);
  // Level 0 lives in the record, so level L is entry L - 1 here. A node with two upper lists
  // answers level 3 with an empty result, not an error.
  if (lists.size() < level) {
    out.clear();
    return;
  }
  out.assign(lists[level - 1].begin(), lists[level - 1].end());
}

void NodeStorage::set_neighbors_at_level(uint32_t id, uint8_t level,
                                         std::span<const uint32_t> list) {
  // Runs before either branch, so the journal gets the node ahead of any change to its links. Only
  // nodes below first() are saved.
  if (journal_ != nullptr && id < journal_->first()) journal_->save(*this, id);
  if (level == 0) {
    check_writable();
    uint8_t* r = mutable_record(id);
    uint16_t count = static_cast<uint16_t>(list.size());
    std::memcpy(r, &count, 2);
    // The list may hold at most max_neighbors_l0_ ids, because the vector starts right behind that
    // room. Ids beyond the new count may stay in the record; readers go by the count.
    if (!list.empty()) std::memcpy(r + neighbors_offset_, list.data(), list.size() * 4);
    return;
  }
  allocate_upper_levels(id, level);
  (*upper_[id])[level - 1].assign(list.begin(), list.end());
}

// Only ever adds levels: asking for level 3 gives lists for levels 1 to 3, and a lower request
// later leaves them in place. The node must already have been allocated.
void NodeStorage::allocate_upper_levels(uint32_t id, uint8_t level) {
  if (level == 0) return;
  std::unique_ptr<UpperLists>& lists = upper_[id];
  if (lists == nullptr) lists = std::make_unique<UpperLists>();
  if (lists->size() < level) lists->resize(level);
}

// Drops the newest nodes but keeps the block and its capacity. Links from the remaining nodes to
// dropped ones are not touched here, so the caller has to restore those lists.
void NodeStorage::truncate(size_t nodes) {
  KOVA_CHECK(nodes <= len_, "truncation past the last node");
  check_writable();
  len_ = nodes;
  upper_.resize(nodes);
  // The size test matters because resize would otherwise lengthen a shorter list with zeros.
  if (norms_.size() > nodes) norms_.resize(nodes);
  if (kernel_norms_.size() > nodes) kernel_norms_.resize(nodes);
  if (code_sums_.size() > nodes) code_sums_.resize(nodes);
  // Keeps the buffer in step with the node ids, so the next vector added lands at the position of
  // its id.
  if (!sq8_trained_ && training_buffer_.size() > nodes * dims_) {
    training_buffer_.resize(nodes * dims_);
  }
}

// Gives nothing while the storage is untrained or when the node lacks a record, norm or code sum,
// so the caller can tell that from a real distance.
std::optional<float> NodeStorage::distance_sq8(const PreparedQuery& query, uint32_t id) const {
  if (!sq8_trained_ || !sq8_params_.has_value() || id >= len_ || id >= norms_.size() ||
      id >= code_sums_.size()) {
    return std::nullopt;
  }
  return compression::scalar::sq8_distance(*sq8_params_, query, codes(id), norms_[id],
                                           code_sums_[id]);
}

// Renumbers the nodes: order[i] is the old id of the node that becomes i, and must name each old
// id exactly once. Everything new is built beside the old data and swapped in at the end, so
// running out of memory returns false with the storage unchanged.
bool NodeStorage::permute(std::span<const uint32_t> order) {
  const size_t n = len_;
  KOVA_CHECK(order.size() == n, "permutation must list every node once");
  check_writable();
  std::vector<uint32_t> old_to_new;
  std::vector<float> norms, kernel_norms, training;
  std::vector<uint32_t> code_sums;
  std::vector<std::unique_ptr<UpperLists>> upper;
  // Every record of the new block is written below; the room beyond them, as reserve() gives
  // it, lets the inserts after a renumbering move nothing.
  const size_t room = with_room(n);
  auto bytes = records_size(room, node_size_);
  if (!bytes.has_value()) return false;
  uint8_t* fresh = allocate_raw_records(*bytes);
  if (fresh == nullptr && *bytes != 0) return false;
  try {
    old_to_new.assign(n, 0);
    // Inverts the order for rewriting links. For order {2, 0, 1}, old node 2 becomes 0, 0 becomes
    // 1 and 1 becomes 2, so a link to 2 is rewritten as 0.
    for (size_t i = 0; i < n; ++i) old_to_new[order[i]] = static_cast<uint32_t>(i);
    auto reorder = [&](const auto& old, auto& out) {
      if (old.empty()) return;
      out.reserve(room);
      out.assign(n, {});
      for (size_t i = 0; i < n; ++i)
        if (order[i] < old.size()) out[i] = old[order[i]];
    };
    reorder(norms_, norms);
    reorder(kernel_norms_, kernel_norms);
    reorder(code_sums_, code_sums);
    if (!training_buffer_.empty()) {
      size_t buffered = training_buffer_.size() / dims_;
      // The buffer finds a vector by node id, so it can only be reordered when it holds exactly
      // one vector per node.
      KOVA_CHECK(buffered == n, "SQ8 training buffer out of step with the nodes");
      training.resize(training_buffer_.size());
      for (size_t i = 0; i < n; ++i) {
        std::memcpy(training.data() + i * dims_, training_buffer_.data() + order[i] * dims_,
                    dims_ * sizeof(float));
      }
    }
    upper.reserve(room);
    upper.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const UpperLists& lists = upper_lists(order[i]);
      if (lists.empty()) continue;
      // Copies the lists and rewrites the copy; the originals stay valid in case a later
      // allocation fails.
      upper[i] = std::make_unique<UpperLists>(lists);
      for (auto& list : *upper[i])
        for (auto& v : list) v = old_to_new[v];
    }
  } catch (const std::bad_alloc&) {
    free_records(fresh, *bytes);
    return false;
  }
  // Nothing from here on allocates, which is why this loop can stand outside the try block.
  for (size_t i = 0; i < n; ++i) {
    uint8_t* dst = fresh + i * node_size_;
    std::memcpy(dst, record(order[i]), node_size_);
    uint16_t count;
    std::memcpy(&count, dst, 2);
    // Limits the rewrite to the room for ids, so a larger count cannot lead it into the vector
    // bytes.
    size_t c = std::min<size_t>(count, max_neighbors_l0_);
    auto* ids = reinterpret_cast<uint32_t*>(dst + neighbors_offset_);
    for (size_t j = 0; j < c; ++j) ids[j] = old_to_new[ids[j]];
  }
  // Uses the old capacity_, so it has to run before the new capacity is stored.
  free_records(records_, capacity_ * node_size_);
  records_ = fresh;
  capacity_ = room;
  norms_ = std::move(norms);
  kernel_norms_ = std::move(kernel_norms);
  code_sums_ = std::move(code_sums);
  if (!training_buffer_.empty()) training_buffer_ = std::move(training);
  upper_ = std::move(upper);
  return true;
}

}  // namespace kovadb::hnsw
