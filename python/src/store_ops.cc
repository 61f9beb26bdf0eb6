#include "python/src/store_ops.h"

#include <nlohmann/json.hpp>

namespace kovadb::py {
namespace {

CoreError not_available(const char* what) {
  return CoreError(std::string(what) + " is not available in this build");
}

}  // namespace

Result<store::VectorStore, CoreError> open_store(const std::string&) {
  return unexpected(not_available("Persistent storage"));
}

Result<store::VectorStore, CoreError> open_store_with_dimensions(const std::string&, uint64_t) {
  return unexpected(not_available("Persistent storage"));
}

Result<store::VectorStore, CoreError> open_store_with_options(const std::string&,
                                                              const store::VectorStoreOptions&) {
  return unexpected(not_available("Persistent storage"));
}

Result<void, CoreError> flush_store(store::VectorStore&) {
  // An in-memory store without a text index has nothing to flush.
  return {};
}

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
