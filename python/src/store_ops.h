// The store operations the module calls, in one place: opening persistent stores, flushing,
// the text-search switch and the search width.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/common/error.h"
#include "src/common/result.h"
#include "src/vector/store/options.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::py {

Result<store::VectorStore, CoreError> open_store(const std::string& path);
Result<store::VectorStore, CoreError> open_store_with_dimensions(const std::string& path,
                                                                 uint64_t dimensions);
Result<store::VectorStore, CoreError> open_store_with_options(
    const std::string& path, const store::VectorStoreOptions& options);

Result<void, CoreError> flush_store(store::VectorStore& store);
// Makes every text written so far visible to text searches without a checkpoint. A failed
// commit is kept by the store (its next flush returns it); searches then read the last
// commit. REQUIRES: a text index.
void commit_store_texts(store::VectorStore& store);
bool store_has_text_index(const store::VectorStore& store);
// Whether commit_store_texts has work (something queued since the last commit).
bool store_text_commit_pending(const store::VectorStore& store);
Result<void, CoreError> enable_store_text_search(store::VectorStore& store,
                                                 std::optional<uint64_t> buffer_mb);
// Writes a record together with its text (the text index must exist).
Result<uint32_t, CoreError> set_store_record_with_text(store::VectorStore& store, std::string id,
                                                       std::vector<float> vector, std::string text,
                                                       nlohmann::json metadata);
// The text index's hits for `query` (at most `limit`), best first; several threads may search
// at once under shared holds of the store lock. REQUIRES: a text index.
Result<std::vector<std::pair<std::string, float>>, CoreError> search_store_text(
    const store::VectorStore& store, std::string_view query, uint64_t limit);
// Sets the store's search width and, when it holds a single graph, the graph's.
void set_store_ef_search(store::VectorStore& store, uint64_t ef_search);

}  // namespace kovadb::py
