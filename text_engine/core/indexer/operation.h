// The add operation that carries one document to the indexing workers, and the batch in
// which add operations travel over the operation channel.
#pragma once

#include <absl/container/inlined_vector.h>

#include "text_engine/core/indexer/stamper.h"
#include "text_engine/core/schema/document/compact_doc.h"

namespace brennox::indexer {

struct AddOperation {
  Opstamp opstamp = 0;
  schema::document::CompactDoc document;
};

// Up to four operations need no heap block.
using AddBatch = absl::InlinedVector<AddOperation, 4>;

}  // namespace brennox::indexer
