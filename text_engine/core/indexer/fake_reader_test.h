// Segment readers for the indexer tests, made over the stand-in reader of the query tests
// (defined in another file, since its stand-in schema clashes with the real one).
#pragma once

#include <memory>
#include <vector>

namespace brennox::index {
class SegmentReader;
}

namespace brennox::indexer::testing {

// A reader of `max_doc` documents; with `alive`, documents whose flag is false are deleted.
std::shared_ptr<const index::SegmentReader> fake_reader(uint32_t max_doc,
                                                        const std::vector<bool>* alive = nullptr);

}  // namespace brennox::indexer::testing
