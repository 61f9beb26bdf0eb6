// Segment readers for tests that only need a segment of a given size: fixture segments without
// terms, with an optional set of deleted documents.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "text_engine/core/index/segment_fixture_test_util.h"

namespace brennox::indexer::testing {

// A reader of `max_doc` documents; with `alive`, documents whose flag is false are deleted.
inline std::shared_ptr<const index::SegmentReader> fake_reader(
    uint32_t max_doc, const std::vector<bool>* alive = nullptr) {
  return std::make_shared<const index::SegmentReader>(
      index::testing::reader_of_size(max_doc, alive));
}

}  // namespace brennox::indexer::testing
