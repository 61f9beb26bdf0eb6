// SegmentSerializer: the six files of a segment being written (".store", ".fast",
// ".fieldnorm", ".term", ".idx", ".pos"), opened in that order when it is created and finished
// in a fixed order by `close`.
//
// Thread safety: one thread at a time (an indexing worker or a merge); only the document
// store's dedicated compressor thread works beside it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "text_engine/common/io.h"
#include "text_engine/core/directory/directory.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/fieldnorm/fieldnorm.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/postings/serializer.h"
#include "text_engine/core/store/writer.h"

namespace brennox::indexer {

class SegmentSerializer {
 public:
  // Creates the six component files. A file that cannot be created fails with its
  // OpenWriteError (an existing name is refused, nothing is overwritten); the files opened
  // before it are dropped without footers. A compressor thread that cannot start is IoError.
  static error::Result<SegmentSerializer> for_segment(index::Segment segment);

  SegmentSerializer(SegmentSerializer&&) noexcept = default;
  SegmentSerializer& operator=(SegmentSerializer&&) noexcept = default;

  const index::Segment& segment() const { return segment_; }
  store::StoreWriter& store_writer() { return store_writer_; }
  // The ".fast" output; written once, by the column store.
  common::TerminatingWrite& fast_field_output() { return *fast_field_output_; }
  // Moves the field-norm serializer out; a second call gives none. The taker closes it.
  std::optional<fieldnorm::FieldNormsSerializer> take_fieldnorms_serializer() {
    std::optional<fieldnorm::FieldNormsSerializer> out = std::move(fieldnorms_serializer_);
    fieldnorms_serializer_.reset();
    return out;
  }
  postings::InvertedIndexSerializer& postings_serializer() { return *postings_serializer_; }
  // The document store writer's buffers.
  size_t memory_usage() const { return store_writer_.memory_usage(); }

  // Closes the field norms (when still held), the fast fields, the term dictionary, postings
  // and positions files, then the document store. The first failure ends it (IoError); the
  // files not closed yet are dropped without footers.
  error::Result<void> close() &&;

 private:
  SegmentSerializer(index::Segment segment, store::StoreWriter store_writer,
                    std::unique_ptr<directory::WriteHandle> fast_field_output,
                    fieldnorm::FieldNormsSerializer fieldnorms_serializer,
                    postings::InvertedIndexSerializer postings_serializer)
      : segment_(std::move(segment)),
        store_writer_(std::move(store_writer)),
        fast_field_output_(std::move(fast_field_output)),
        fieldnorms_serializer_(std::move(fieldnorms_serializer)),
        postings_serializer_(std::move(postings_serializer)) {}

  index::Segment segment_;
  store::StoreWriter store_writer_;
  std::unique_ptr<directory::WriteHandle> fast_field_output_;
  std::optional<fieldnorm::FieldNormsSerializer> fieldnorms_serializer_;
  std::optional<postings::InvertedIndexSerializer> postings_serializer_;
};

}  // namespace brennox::indexer
