// Writing the in-memory postings of a segment: the terms of the term table are put in their
// final order (field, JSON path rank, bytes) and each field's terms go through that field's
// postings writer into the inverted-index serializer.
#pragma once

#include <memory>
#include <vector>

#include "text_engine/core/error/error.h"
#include "text_engine/core/fieldnorm/fieldnorm.h"
#include "text_engine/core/postings/indexing_context.h"
#include "text_engine/core/postings/postings_writer.h"
#include "text_engine/core/postings/serializer.h"
#include "text_engine/core/schema/schema.h"

namespace brennox::indexer {

// One postings writer per schema field, indexed by field id.
using PerFieldPostingsWriter = std::vector<std::unique_ptr<postings::PostingsWriter>>;

// The writer of every field of the schema, in schema order.
PerFieldPostingsWriter postings_writers_for_schema(const schema::Schema& schema);

// Every term of the table, sorted by field, path rank and bytes. The entries borrow the keys in
// the table's arena.
std::vector<postings::TermEntry> sorted_term_list(const postings::IndexingContext& ctx,
                                                  const schema::Schema& schema);

// Writes every field that has terms, in ascending field id. A write error is IoError.
error::Result<void> serialize_postings(const postings::IndexingContext& ctx,
                                       const schema::Schema& schema,
                                       PerFieldPostingsWriter& writers,
                                       const fieldnorm::FieldNormReaders& fieldnorm_readers,
                                       postings::InvertedIndexSerializer& serializer);

}  // namespace brennox::indexer
