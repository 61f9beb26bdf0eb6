// Rebuilding the vector index of a store: segments from the live records, or one graph with a
// node per slot.
#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "src/common/release_memory.h"
#include "src/kova/file.h"
#include "src/vector/hnsw/index/mod.h"
#include "src/vector/hnsw/index/parallel.h"
#include "src/vector/hnsw_index/hnsw_index.h"
#include "src/vector/store/errors.h"
#include "src/vector/store/graph_index.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {

Result<void, CoreError> VectorStore::rebuild_index() {
  if (record_store_.live_count() == 0) return {};
  auto manager = build_segments_from_live();
  if (!manager.has_value()) {
    return unexpected(CoreError::wrapping(
        manager.error(), segment_rebuild_failed_message(manager.error().message())));
  }
  index_ = std::move(manager).value();
  // The build's scratch and the old index came free on every worker's heap.
  release_free_heap_after(size_t{record_store_.live_count()} * record_store_.dimensions() *
                          sizeof(float));
  return {};
}

Result<void, CoreError> VectorStore::ensure_index_ready() {
  if (has_vector_index() || record_store_.live_count() < kMinIndexedRecords) return {};
  return rebuild_index();
}

void VectorStore::drop_dead_nodes_when_due(const ReadersBeside& readers_beside) {
  if (index_ == nullptr) return;
  const uint64_t linked = index_->linked_count();
  const uint64_t live = record_store_.live_count();
  // Without live records every search ends at once; the write that brings the next ones
  // rebuilds.
  if (live == 0 || linked < kMinRebuiltNodes || linked <= live) return;
  if (static_cast<double>(linked - live) < rebuild_dead_share_ * static_cast<double>(linked)) {
    return;
  }
  // The deletions are applied and logged: a rebuild that fails in any way (an error, an
  // exhausted heap or address space, a broken invariant) is dropped and tried again by the
  // next call that finds it due. Built aside, the new index never replaced the old one.
  try {
    (void)rebuild_without_dead_nodes(readers_beside);
  } catch (const std::exception&) {
  }
}

Result<std::unique_ptr<VectorIndex>, CoreError> VectorStore::build_without_dead_nodes() const {
  const hnsw_index::HNSWIndex* graph = index_->single_graph();
  // In memory, segments are the smallest form: nodes of live records only.
  if (graph == nullptr && storage_ == nullptr) {
    auto manager = build_segments_from_live();
    if (!manager.has_value()) {
      return unexpected(CoreError::wrapping(
          manager.error(), segment_rebuild_failed_message(manager.error().message())));
    }
    return std::move(manager).value();
  }
  // A checkpoint stores a graph with a node per slot, so a persistent store gets that form at
  // once rather than a second build at its next checkpoint: with the parameters the checkpoint
  // would give it, or those of the single graph it replaces.
  std::optional<hnsw_index::HNSWIndex> built;
  if (graph == nullptr) {
    KOVA_ASSIGN_OR_RETURN(
        built,
        rebuild_hnsw_with_slots(record_store_, record_store_.deleted(), record_store_.dimensions(),
                                m_, ef_construction_, ef_search_, metric_, quantization_));
  } else {
    KOVA_ASSIGN_OR_RETURN(
        built, build_graph_with_slots(record_store_, record_store_.deleted(),
                                      record_store_.dimensions(), graph->index().params(),
                                      graph->index().metric(), index_->quantized()));
  }
  // The live nodes lie among those of every dead slot: renumbered in the order a walk from
  // the entry point meets them, they come first and together (at 90 % dead of 100,000 x 128,
  // 22,500 queries per CPU-second against 16,200 in slot order, as many as a fresh graph of
  // the live records). A renumbering that fails keeps the slot order.
  (void)built->optimize_cache_locality();
  auto index = std::make_unique<GraphIndex>(std::move(*built));
  index->set_ef_search(ef_search_);
  return std::unique_ptr<VectorIndex>(std::move(index));
}

Result<void, CoreError> VectorStore::rebuild_without_dead_nodes(
    const ReadersBeside& readers_beside) {
  // The build only reads the store, so readers may search the old index beside it. Whatever
  // it throws is carried past the caller's hook and thrown here, where the hold is the
  // caller's alone again.
  Result<std::unique_ptr<VectorIndex>, CoreError> built = std::unique_ptr<VectorIndex>();
  std::exception_ptr thrown;
  const std::function<void()> build = [&] {
    try {
      built = build_without_dead_nodes();
    } catch (...) {
      thrown = std::current_exception();
    }
  };
  if (!readers_beside) {
    build();
  } else if (!text_commit_pending()) {
    readers_beside(build);
  } else {
    // Readers let in beside the build find the call's deletions in the records, and must find
    // them in the texts too: the text drops it queued are committed first, once the log sync
    // has made the deletions durable, so that no text search beside the build has a commit to
    // make (which would wait for the hold this call keeps) or answers from a commit that still
    // holds them. Other readers go on beside the commit. A failed commit is kept as a search's
    // would be; the text searches then wait for the call, to try it again. The build starts
    // meanwhile on a thread of its own: it reads the records and the index, the commit only
    // the text index and the log.
    std::thread builder;
    try {
      builder = std::thread(build);
    } catch (const std::system_error&) {
    }
    try {
      commit_text_index_beside_readers(readers_beside);
    } catch (...) {
      if (builder.joinable()) builder.join();
      throw;
    }
    readers_beside([&] {
      if (builder.joinable()) {
        builder.join();
      } else {
        build();
      }
    });
    if (builder.joinable()) builder.join();  // a hook that never ran its work
  }
  if (thrown) std::rethrow_exception(thrown);
  if (!built.has_value()) return unexpected(std::move(built).error());
  if (built.value() == nullptr) return {};  // a hook that never ran the build
  // The swap: the only step that needs the store to itself.
  std::unique_ptr<VectorIndex> old = std::exchange(index_, std::move(built).value());
  if (storage_ != nullptr) storage_->mark_changed();
  // The old index and the build's scratch came free on every worker's heap; releasing them
  // needs no exclusive hold either.
  const size_t freed = record_store_.slot_count() * record_store_.dimensions() * sizeof(float);
  const std::function<void()> release = [&] {
    old.reset();
    release_free_heap_after(freed);
  };
  if (readers_beside) {
    readers_beside(release);
  } else {
    release();
  }
  return {};
}

Result<hnsw_index::HNSWIndex, CoreError> rebuild_hnsw_with_slots(
    const RecordStore& records, const SlotSet& deleted, uint64_t dimensions, uint64_t m,
    uint64_t ef_construction, uint64_t ef_search, distance::DistanceMetric metric,
    bool quantization) {
  const uint64_t m_used = std::max<uint64_t>(m, 16);
  const uint64_t ef_construction_used = std::max<uint64_t>(ef_construction, 100);
  const uint64_t ef_search_used = std::max<uint64_t>(ef_search, 100);
  const hnsw::HNSWParams params = hnsw::HNSWParams::with_defaults(m_used, ef_construction_used);
  if (auto valid = params.validate(); !valid.has_value()) {
    return unexpected(hnsw::HNSWError::invalid_params(valid.error()).to_core_error());
  }
  if (quantization && metric != distance::DistanceMetric::kL2) {
    return unexpected(
        hnsw::HNSWError::invalid_params(std::string(msg::kQuantizationNeedsL2)).to_core_error());
  }
  KOVA_ASSIGN_OR_RETURN(
      hnsw_index::HNSWIndex wrapper,
      build_graph_with_slots(records, deleted, dimensions, params, metric, quantization));
  wrapper.set_ef_search(ef_search_used);
  return wrapper;
}

Result<hnsw_index::HNSWIndex, CoreError> build_graph_with_slots(
    const RecordStore& records, const SlotSet& deleted, uint64_t dimensions,
    const hnsw::HNSWParams& params, distance::DistanceMetric metric, bool quantization) {
  // One node per slot in slot order, so node i is slot i, built on the parallel builder. The
  // node of a deleted or empty slot is never linked: it holds the old vector when the slot
  // still has a usable one (zeros otherwise) but no search can reach it. Linked in, dead
  // nodes would eat into the neighbour lists and the search width, and after a checkpoint,
  // when they all share the zero vector, they pile up in one tightly linked knot that cuts
  // live records off.
  // The builder reads the vectors where the table holds them; dead slots without a usable
  // vector share one zero vector.
  const auto slots = static_cast<uint32_t>(records.slot_count());
  const std::vector<float> zeros(dimensions, 0.0f);
  std::vector<std::span<const float>> vectors(slots);
  std::vector<uint8_t> unlinked(slots, 0);
  for (uint32_t s = 0; s < slots; ++s) {
    RecordRef record = records.record_at(s);
    const bool dead = record == nullptr || deleted.contains(s) || records.is_deleted(s);
    if (dead) {
      const bool usable = record != nullptr && record->vector.size() == dimensions &&
                          hnsw::all_finite_vector(record->vector);
      vectors[s] = usable ? std::span<const float>(record->vector) : std::span<const float>(zeros);
      unlinked[s] = 1;
      continue;
    }
    if (record->vector.size() != dimensions) {
      return unexpected(CoreError(vector_dimension_message(dimensions, record->vector.size())));
    }
    vectors[s] = record->vector;
  }
  hnsw::ParallelBuilder builder(dimensions, params, metric, quantization);
  KOVA_TRY(builder.build_in_place(vectors, unlinked));
  return hnsw_index::HNSWIndex::wrap_loaded(std::move(builder).into_index());
}

}  // namespace kovadb::store
