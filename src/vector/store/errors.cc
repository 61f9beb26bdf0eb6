/*
 * Turns the numbers, ids and paths of a failed store operation into the text a caller reads. Each
 * function formats its arguments into a new string and keeps no state, so the views passed in need
 * to live only for the call. Nothing here checks a limit or decides that an error happened;
 * callers do that first. Tests compare some of these texts character by character, so a changed
 * wording breaks them.
 */
#include "src/vector/store/errors.h"

#include <fmt/format.h>

namespace kovadb::store {

std::string vector_dimension_message(uint64_t expected, uint64_t actual) {
  return fmt::format("Vector dimension mismatch: expected {}, got {}", expected, actual);
}

std::string store_dimension_message(uint64_t expected, uint64_t actual) {
  return fmt::format("Vector dimension mismatch: store expects {}, got {}", expected, actual);
}

// The index need not be the position in the caller's list: the durability test puts a 3-float new
// record second, behind a replacement, and expects "Vector 0 dimension mismatch: expected 4, got
// 3".
std::string batch_dimension_message(uint64_t index, uint64_t expected, uint64_t actual) {
  return fmt::format("Vector {} dimension mismatch: expected {}, got {}", index, expected, actual);
}

std::string query_dimension_message(uint64_t expected, uint64_t actual) {
  return fmt::format("Query dimension mismatch: expected {}, got {}", expected, actual);
}

std::string hybrid_query_dimension_message(uint64_t expected, uint64_t actual) {
  // The text names the query's length first, so the arguments go in the reverse of parameter
  // order. Both are uint64_t, so a swap would still compile.
  return fmt::format("Query vector dimension {} does not match store dimension {}", actual,
                     expected);
}

std::string merge_dimension_message(uint64_t self, uint64_t other) {
  return fmt::format("Dimension mismatch: self={}, other={}", self, other);
}

std::string id_not_found_message(std::string_view id) {
  return fmt::format("Vector with ID '{}' not found", id);
}

std::string slot_deleted_message(uint64_t slot) {
  return fmt::format("Vector index {} does not exist or has been deleted", slot);
}

std::string slot_not_found_message(uint64_t slot) { return fmt::format("Slot {} not found", slot); }

// Takes the length, not the id, so the message stays short however long the id is.
std::string text_id_too_long_message(uint64_t length, uint64_t max) {
  return fmt::format("Record id too long for text search: {} bytes (max {})", length, max);
}

std::string stale_text_index_message(std::string_view path, std::string_view directory) {
  return fmt::format(
      "Cannot create a new database at '{}': its text-index directory '{}' already holds "
      "files, left by an earlier database at this path; remove that directory first",
      path, directory);
}

std::string unusable_text_index_message(std::string_view reason, std::string_view directory) {
  return fmt::format(
      "{} (text index '{}'). Text search is unavailable: vector search, reads and writes "
      "without text work; text search comes back once that directory is moved away and the "
      "texts are written again",
      reason, directory);
}

std::string unopened_text_index_message(std::string_view reason, std::string_view directory) {
  return fmt::format(
      "{} (text index '{}'). Text search is unavailable: vector search, reads and writes "
      "without text work; text search comes back at the next opening once the cause is gone, "
      "with the deletions and replacements made meanwhile",
      reason, directory);
}

std::string segment_manager_failed_message(std::string_view reason) {
  return fmt::format("Failed to create segment manager: {}", reason);
}

// The reason is appended unchanged: a NaN in a vector gives "Segment insert failed: Vector
// contains invalid values (NaN or Infinity)".
std::string segment_insert_failed_message(std::string_view reason) {
  return fmt::format("Segment insert failed: {}", reason);
}

std::string segment_build_failed_message(std::string_view reason) {
  return fmt::format("Segment parallel build failed: {}", reason);
}

std::string segment_search_failed_message(std::string_view reason) {
  return fmt::format("Segment search failed: {}", reason);
}

std::string segment_rebuild_failed_message(std::string_view reason) {
  return fmt::format("Segment rebuild failed: {}", reason);
}

}  // namespace kovadb::store
