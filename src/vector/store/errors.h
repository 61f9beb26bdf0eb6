// Every fixed error text of the vector store, and the helpers that fill in its formatted ones.
// The module raises some of them itself, with the same words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovadb::store {

namespace msg {
inline constexpr std::string_view kTextNotEnabled =
    "Text search not enabled. Call enable_text_search() first.";
inline constexpr std::string_view kTextGivenTwice =
    "Cannot provide both 'text' parameter and 'metadata.text' - use one or the other";
inline constexpr std::string_view kQuantizationNeedsL2 =
    "SQ8 quantization only supports L2 distance function";
// Kept as the text side's error when the heap ran out while a kept write queued its texts.
inline constexpr std::string_view kOutOfMemoryQueueingTexts = "out of memory while queueing texts";
}  // namespace msg

// A vector of the wrong length for a record:
// "Vector dimension mismatch: expected {expected}, got {actual}"
std::string vector_dimension_message(uint64_t expected, uint64_t actual);
// The same refused by a write into a store that has its dimension:
// "Vector dimension mismatch: store expects {expected}, got {actual}"
std::string store_dimension_message(uint64_t expected, uint64_t actual);
// Item `index` of a batch: "Vector {index} dimension mismatch: expected {expected}, got {actual}"
std::string batch_dimension_message(uint64_t index, uint64_t expected, uint64_t actual);
// A query of the wrong length: "Query dimension mismatch: expected {expected}, got {actual}"
std::string query_dimension_message(uint64_t expected, uint64_t actual);
// The query of a hybrid search:
// "Query vector dimension {actual} does not match store dimension {expected}"
std::string hybrid_query_dimension_message(uint64_t expected, uint64_t actual);
// Merging stores of two dimensions: "Dimension mismatch: self={self}, other={other}"
std::string merge_dimension_message(uint64_t self, uint64_t other);

// "Vector with ID '{id}' not found"
std::string id_not_found_message(std::string_view id);
// "Vector index {slot} does not exist or has been deleted"
std::string slot_deleted_message(uint64_t slot);
// "Slot {slot} not found"
std::string slot_not_found_message(uint64_t slot);
// "Record id too long for text search: {length} bytes (max {max})"
std::string text_id_too_long_message(uint64_t length, uint64_t max);
// "Cannot create a new database at '{path}': its text-index directory '{directory}' already
// holds files, left by an earlier database at this path; remove that directory first"
std::string stale_text_index_message(std::string_view path, std::string_view directory);
// "{reason} (text index '{directory}'). Text search is unavailable: vector search, reads and
// writes without text work; text search comes back once that directory is moved away and the
// texts are written again"
std::string unusable_text_index_message(std::string_view reason, std::string_view directory);
// The same for an index that failed to open for another cause (too many open files, say):
// "{reason} (text index '{directory}'). Text search is unavailable: vector search, reads and
// writes without text work; text search comes back at the next opening once the cause is gone,
// with the deletions and replacements made meanwhile"
std::string unopened_text_index_message(std::string_view reason, std::string_view directory);

// The vector index's failures, each filled with the index's own message ({reason}).
// "Failed to create segment manager: {reason}"
std::string segment_manager_failed_message(std::string_view reason);
// "Segment insert failed: {reason}"
std::string segment_insert_failed_message(std::string_view reason);
// "Segment parallel build failed: {reason}"
std::string segment_build_failed_message(std::string_view reason);
// "Segment search failed: {reason}"
std::string segment_search_failed_message(std::string_view reason);
// "Segment rebuild failed: {reason}"
std::string segment_rebuild_failed_message(std::string_view reason);

}  // namespace kovadb::store
