/*
 * Forwards calls to the vector store and hands back its results, except for the text commit, whose
 * result is dropped. No lock is taken here, so callers that share a store between threads must
 * already hold its lock. Text work has an order: enable the index, write records, commit if a
 * commit is pending, then search.
 */
#include "python/src/store_ops.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "src/text/text_index.h"

namespace kovadb::py {

Result<store::VectorStore, CoreError> open_store(const std::string& path) {
  return store::VectorStore::open(path);
}

Result<store::VectorStore, CoreError> open_store_with_dimensions(const std::string& path,
                                                                 uint64_t dimensions) {
  return store::VectorStore::open_with_dimensions(path, dimensions);
}

Result<store::VectorStore, CoreError> open_store_with_options(
    const std::string& path, const store::VectorStoreOptions& options) {
  return store::VectorStore::open_with_options(path, options);
}

Result<void, CoreError> flush_store(store::VectorStore& store) { return store.flush(); }

void commit_store_texts(store::VectorStore& store) { (void)store.commit_text_index(); }

bool store_has_text_index(const store::VectorStore& store) { return store.has_text_index(); }

bool store_text_commit_pending(const store::VectorStore& store) {
  return store.text_commit_pending();
}

Result<void, CoreError> enable_store_text_search(store::VectorStore& store,
                                                 std::optional<uint64_t> buffer_mb) {
  // No default is filled in: an empty buffer_mb reaches the store still empty, just as write_items
  // passes it.
  return store.enable_text_search_with_config(buffer_mb);
}

Result<uint32_t, CoreError> set_store_record_with_text(store::VectorStore& store, std::string id,
                                                       std::vector<float> vector, std::string text,
                                                       nlohmann::json metadata) {
  // The text is passed without a move, so this by-value parameter keeps it alive until the call
  // returns.
  return store.set_with_text(std::move(id), std::move(vector), text, std::move(metadata));
}

Result<std::vector<std::pair<std::string, float>>, CoreError> search_store_text(
    const store::VectorStore& store, std::string_view query, uint64_t limit) {
  // The index is dereferenced unchecked, so store_has_text_index must hold first. Nothing is
  // committed here either: texts still queued need commit_store_texts beforehand to be found.
  return store.text_index()->search(query, limit);
}

void set_store_ef_search(store::VectorStore& store, uint64_t ef_search) {
  store.set_ef_search(ef_search);
}

}  // namespace kovadb::py
