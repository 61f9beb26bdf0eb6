#include "python/src/store_ops.h"

#include <nlohmann/json.hpp>

namespace kovadb::py {
namespace {

CoreError not_available(const char* what) {
  return CoreError(std::string(what) + " is not available in this build");
}

}  // namespace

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

bool store_has_text_index(const store::VectorStore&) { return false; }

Result<void, CoreError> enable_store_text_search(store::VectorStore&, std::optional<uint64_t>) {
  return unexpected(not_available("Text search"));
}

Result<uint32_t, CoreError> set_store_record_with_text(store::VectorStore&, std::string,
                                                       std::vector<float>, std::string,
                                                       nlohmann::json) {
  return unexpected(not_available("Text search"));
}

void set_store_ef_search(store::VectorStore& store, uint64_t ef_search) {
  store.set_ef_search(ef_search);
}

}  // namespace kovadb::py
