// SegmentReader: read access to one segment: per-field inverted index readers (opened on first
// use and cached), field norms, fast fields, the unparsed document-store file and the set of
// alive documents.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "text_engine/common/file_slice.h"
#include "text_engine/core/directory/composite_file.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/fastfield/alive_bitset.h"
#include "text_engine/core/fastfield/fast_field_readers.h"
#include "text_engine/core/fieldnorm/fieldnorm.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/index/inverted_index_reader.h"
#include "text_engine/core/index/segment_id.h"
#include "text_engine/core/schema/schema.h"

namespace brennox::index {

// Field -> shared reader, behind a reader-writer lock: lookups take the read side, inserts the
// write side; opening a reader holds neither.
class InvertedIndexCache {
 public:
  std::shared_ptr<const InvertedIndexReader> get(schema::Field field) const;
  // Inserts, replacing what a racing open inserted meanwhile.
  void put(schema::Field field, std::shared_ptr<const InvertedIndexReader> reader) const;
  size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  mutable std::unordered_map<schema::Field, std::shared_ptr<const InvertedIndexReader>>
      readers_;  // guarded by mutex_
};

// Immutable after opening except for the contents of its inverted-index cache, which guards
// itself; any number of threads may use one reader. Copies share the cache and the file data.
class SegmentReader {
 public:
  // Opens the segment's files (no custom alive set).
  static error::Result<SegmentReader> open(const Segment& segment);
  // Opens the segment's files; the alive documents are those of the deletes file (when the
  // meta records deleted documents) and of `custom_alive_set` (when given), both sets ANDed.
  // REQUIRES: a custom set covers exactly the segment's max_doc documents.
  static error::Result<SegmentReader> open_with_custom_alive_set(
      const Segment& segment, std::optional<fastfield::AliveBitSet> custom_alive_set);

  // The field's inverted index reader. A field without postings in this segment gets a new,
  // uncached empty reader. REQUIRES: field belongs to the schema.
  error::Result<std::shared_ptr<const InvertedIndexReader>> inverted_index(
      schema::Field field) const;
  // The field's norms, or SchemaError when the segment has none for it.
  error::Result<fieldnorm::FieldNormReader> get_fieldnorms_reader(schema::Field field) const;

  const SegmentId& segment_id() const { return segment_id_; }
  std::optional<Opstamp> delete_opstamp() const { return delete_opstamp_; }
  uint32_t max_doc() const { return max_doc_; }
  uint32_t num_docs() const { return num_docs_; }
  uint32_t num_deleted_docs() const { return max_doc_ - num_docs_; }
  bool has_deletes() const { return num_docs_ != max_doc_; }
  const schema::Schema& schema() const { return schema_; }
  const fastfield::FastFieldReaders& fast_fields() const { return fast_fields_; }
  const fieldnorm::FieldNormReaders& fieldnorm_readers() const { return fieldnorm_readers_; }
  const common::FileSlice& store_file() const { return store_file_; }
  // Null when every document below max_doc is alive.
  const fastfield::AliveBitSet* alive_bitset() const {
    return alive_bitset_ ? &*alive_bitset_ : nullptr;
  }
  // REQUIRES: doc < max_doc().
  bool is_deleted(uint32_t doc) const { return alive_bitset_ && alive_bitset_->is_deleted(doc); }
  // The number of fields whose reader is cached (for tests).
  size_t num_cached_inverted_indexes() const { return inverted_index_cache_->size(); }

 private:
  SegmentReader(fastfield::FastFieldReaders fast_fields,
                fieldnorm::FieldNormReaders fieldnorm_readers)
      : fast_fields_(std::move(fast_fields)), fieldnorm_readers_(std::move(fieldnorm_readers)) {}

  std::shared_ptr<const InvertedIndexCache> inverted_index_cache_ =
      std::make_shared<const InvertedIndexCache>();
  SegmentId segment_id_;
  std::optional<Opstamp> delete_opstamp_;
  uint32_t max_doc_ = 0;
  uint32_t num_docs_ = 0;
  std::shared_ptr<const directory::CompositeFile> terms_composite_;
  std::shared_ptr<const directory::CompositeFile> postings_composite_;
  std::shared_ptr<const directory::CompositeFile> positions_composite_;
  fastfield::FastFieldReaders fast_fields_;
  fieldnorm::FieldNormReaders fieldnorm_readers_;
  common::FileSlice store_file_ = common::FileSlice::empty();
  std::optional<fastfield::AliveBitSet> alive_bitset_;
  schema::Schema schema_;
};

}  // namespace brennox::index
