// Helpers of the store tests: building stores and records, brute-force answers over a store.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/kova/file.h"
#include "src/kova/memory_file_system.h"
#include "src/testing/vectors.h"
#include "src/vector/store/options.h"
#include "src/vector/store/vector_store.h"
#include "text_engine/testing/fault_directory.h"

namespace kovadb::store {

// Test access to the store's private state.
class VectorStoreTestPeer {
 public:
  static void attach_storage(VectorStore& store, kova::KovaFile file, std::string path) {
    store.storage_ = std::make_unique<kova::KovaFile>(std::move(file));
    store.note_stored_manifest();
    store.path_ = std::move(path);
  }
  // The directory wrapper of the text index the store opens from now on.
  static void set_text_directory(VectorStore& store, text::DirectoryWrapper wrap) {
    store.text_directory_ = std::move(wrap);
  }
  // The file system that makes, renames and removes the text index's directory.
  static void set_text_files(VectorStore& store, kova::FileSystem* files) {
    store.text_files_ = files;
  }
  // The clock that spaces the retries of a failing text commit.
  static void set_clock(VectorStore& store,
                        std::function<std::chrono::steady_clock::time_point()> clock) {
    store.clock_ = std::move(clock);
  }
  // The capacity of the mutable segments the store makes from now on.
  static void set_segment_capacity(VectorStore& store, uint64_t capacity) {
    store.segment_capacity_ = capacity;
  }
  // The bytes of an in-memory store's journal of uncommitted text changes.
  static size_t text_journal_bytes(const VectorStore& store) { return store.text_journal_bytes_; }
};

}  // namespace kovadb::store

namespace kovadb::store::testutil {

// The process ends without writing anything more: bytes still in the process are lost, bytes
// handed to the file system stay (a kill, not a power loss).
inline void kill_process(kova::MemoryFileSystem& fs, std::optional<VectorStore>& store) {
  fs.crash_after(0);
  store.reset();
  fs.clear_failures();
}

// The store of a successful open, or a thrown error with its message.
inline VectorStore ok(Result<VectorStore, CoreError> r) {
  if (!r.has_value()) throw std::runtime_error(r.error().message());
  return std::move(r).value();
}

inline VectorStoreOptions dims_options(uint64_t d) {
  VectorStoreOptions o;
  o.dimensions = d;
  return o;
}

// Everything a reader can see of a store's records: id -> (vector, metadata).
inline std::map<std::string, std::pair<std::vector<float>, nlohmann::json>> contents(
    const VectorStore& s) {
  std::map<std::string, std::pair<std::vector<float>, nlohmann::json>> out;
  for (const std::string& id : s.ids()) {
    auto r = s.get(id);
    out[id] = {r->vector, *r->metadata};
  }
  return out;
}

inline VectorStore build(const VectorStoreOptions& options) {
  auto store = options.build();
  if (!store.has_value()) throw std::runtime_error(store.error().message());
  return std::move(store).value();
}

inline VectorStore build_with_dims(uint64_t dims) {
  VectorStoreOptions options;
  options.dimensions = dims;
  return build(options);
}

inline Record item(std::string id, std::vector<float> vector,
                   std::optional<nlohmann::json> metadata = std::nullopt) {
  return Record(std::move(id), std::move(vector),
                metadata ? std::make_unique<nlohmann::json>(std::move(*metadata)) : nullptr);
}

inline std::vector<std::string> result_ids(const SearchResults& results) {
  std::vector<std::string> out;
  for (const SearchResult& r : results) out.push_back(r.id);
  return out;
}

// Ids of the k nearest live records by Euclidean distance, lowest slot first on ties.
inline std::vector<std::string> exact_l2_ids(const VectorStore& store, std::span<const float> q,
                                             size_t k, const MetadataFilter* filter = nullptr) {
  std::vector<std::pair<double, uint32_t>> all;
  const nlohmann::json empty = nlohmann::json::object();
  for (RecordStore::LiveEntry e : store.record_store().iter_live()) {
    if (filter != nullptr && !filter->matches(e.record.metadata ? *e.record.metadata : empty)) {
      continue;
    }
    double d = 0;
    for (size_t i = 0; i < q.size(); ++i) {
      double diff = double(q[i]) - double(e.record.vector[i]);
      d += diff * diff;
    }
    all.emplace_back(d, e.slot);
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size() && i < k; ++i) {
    out.push_back(store.record_store().record_at(all[i].second)->id);
  }
  return out;
}

using kovadb::testing::recall;

// The text index's directory wrapped in a fault directory with the switches `faults`.
inline text::DirectoryWrapper faulty(std::shared_ptr<brennox::testing::Faults> faults) {
  return [faults](std::unique_ptr<brennox::directory::Directory> inner)
             -> std::unique_ptr<brennox::directory::Directory> {
    return std::make_unique<brennox::testing::FaultDirectory>(std::move(inner), faults);
  };
}

}  // namespace kovadb::store::testutil
