// Segment readers for the indexer tests, over small fixture segments.
#pragma once

#include <memory>
#include <vector>

#include "text_engine/core/index/segment_fixture_test.h"

namespace brennox::indexer::testing {

// A reader of `max_doc` documents; with `alive`, documents whose flag is false are deleted.
inline std::shared_ptr<const index::SegmentReader> fake_reader(
    uint32_t max_doc, const std::vector<bool>* alive = nullptr) {
  return std::make_shared<const index::SegmentReader>(
      index::testing::reader_of_size(max_doc, alive));
}

}  // namespace brennox::indexer::testing
