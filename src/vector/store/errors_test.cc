/*
 * Builds the store's error texts, the fixed constants as well as those assembled from arguments,
 * and compares them character by character with literals written out here. The single test fills a
 * table with pairs of built and expected text and then walks it, so a reworded message or a pair
 * of swapped arguments fails the test.
 */
#include "src/vector/store/errors.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovadb::store {
namespace {

// The texts callers match on (the module maps some to exception types by their words), filled
// in the order they read.
TEST(StoreErrorsTest, EveryMessageReadsAsPublished) {
  // The built text is an owned std::string, so that constants, converted in the table, and results
  // of the message functions fit one type.
  struct Case {
    std::string message;
    const char* expected;
  };
  // Where a message takes two numbers they differ, so exchanging them shows:
  // hybrid_query_dimension_message(3, 4) has to print 4 first and 3 second, while
  // merge_dimension_message(3, 4) keeps 3 before 4. The id a'b is expected unescaped between its
  // quotes.
  const std::vector<Case> cases = {
      {std::string(msg::kTextNotEnabled),
       "Text search not enabled. Call enable_text_search() first."},
      {std::string(msg::kTextGivenTwice),
       "Cannot provide both 'text' parameter and 'metadata.text' - use one or the other"},
      {std::string(msg::kQuantizationNeedsL2),
       "SQ8 quantization only supports L2 distance function"},
      {std::string(msg::kOutOfMemoryQueueingTexts), "out of memory while queueing texts"},
      {vector_dimension_message(3, 2), "Vector dimension mismatch: expected 3, got 2"},
      {store_dimension_message(3, 2), "Vector dimension mismatch: store expects 3, got 2"},
      {batch_dimension_message(7, 3, 2), "Vector 7 dimension mismatch: expected 3, got 2"},
      {query_dimension_message(3, 2), "Query dimension mismatch: expected 3, got 2"},
      {hybrid_query_dimension_message(3, 4),
       "Query vector dimension 4 does not match store dimension 3"},
      {merge_dimension_message(3, 4), "Dimension mismatch: self=3, other=4"},
      {id_not_found_message("a'b"), "Vector with ID 'a'b' not found"},
      {slot_deleted_message(9), "Vector index 9 does not exist or has been deleted"},
      {slot_not_found_message(9), "Slot 9 not found"},
      {text_id_too_long_message(65531, 65530),
       "Record id too long for text search: 65531 bytes (max 65530)"},
      {stale_text_index_message("d/db", "d/db/text_index"),
       "Cannot create a new database at 'd/db': its text-index directory 'd/db/text_index' "
       "already holds files, left by an earlier database at this path; remove that directory "
       "first"},
      {unusable_text_index_message("Data corrupted: x", "d/db/text_index"),
       "Data corrupted: x (text index 'd/db/text_index'). Text search is unavailable: vector "
       "search, reads and writes without text work; text search comes back once that directory "
       "is moved away and the texts are written again"},
      {unopened_text_index_message("Too many open files", "d/db/text_index"),
       "Too many open files (text index 'd/db/text_index'). Text search is unavailable: vector "
       "search, reads and writes without text work; text search comes back at the next opening "
       "once the cause is gone, with the deletions and replacements made meanwhile"},
      {segment_manager_failed_message("x"), "Failed to create segment manager: x"},
      {segment_insert_failed_message("x"), "Segment insert failed: x"},
      {segment_build_failed_message("x"), "Segment parallel build failed: x"},
      {segment_search_failed_message("x"), "Segment search failed: x"},
      {segment_rebuild_failed_message("x"), "Segment rebuild failed: x"},
  };
  // Comparing a std::string with a const char* compares contents, not addresses. EXPECT_EQ lets
  // the loop go on after a mismatch, so one run reports each differing text.
  for (const Case& c : cases) EXPECT_EQ(c.message, c.expected);
}

}  // namespace
}  // namespace kovadb::store
