/*
 * Opens the output files of a segment one by one, hands each to the serializer that fills it, and
 * finishes them all in `close`. The macros return at the first error, so a failure in either
 * function keeps its later steps from running. Between the two, the owner writes through the
 * accessors and may take the field norms away, which `close` allows for.
 */
#include "text_engine/core/indexer/segment_serializer.h"

namespace brennox::indexer {

using index::SegmentFileKind;

error::Result<SegmentSerializer> SegmentSerializer::for_segment(index::Segment segment) {
  const index::IndexSettings& settings = segment.index().settings();
  KOVA_ASSIGN_OR_RETURN(std::unique_ptr<directory::WriteHandle> store_file,
                        segment.open_write(SegmentFileKind::kStore));
  KOVA_ASSIGN_OR_RETURN(
      store::StoreWriter store_writer,
      store::StoreWriter::create(std::move(store_file), settings.docstore_compression,
                                 settings.docstore_blocksize,
                                 settings.docstore_compress_dedicated_thread));
  KOVA_ASSIGN_OR_RETURN(std::unique_ptr<directory::WriteHandle> fast_file,
                        segment.open_write(SegmentFileKind::kFastFields));
  KOVA_ASSIGN_OR_RETURN(std::unique_ptr<directory::WriteHandle> fieldnorm_file,
                        segment.open_write(SegmentFileKind::kFieldNorms));
  fieldnorm::FieldNormsSerializer fieldnorms(directory::CompositeWrite(std::move(fieldnorm_file)));
  KOVA_ASSIGN_OR_RETURN(std::unique_ptr<directory::WriteHandle> terms_file,
                        segment.open_write(SegmentFileKind::kTerms));
  KOVA_ASSIGN_OR_RETURN(std::unique_ptr<directory::WriteHandle> postings_file,
                        segment.open_write(SegmentFileKind::kPostings));
  KOVA_ASSIGN_OR_RETURN(std::unique_ptr<directory::WriteHandle> positions_file,
                        segment.open_write(SegmentFileKind::kPositions));
  // One serializer owns the term, postings and positions files, so a single close finishes all
  // three.
  postings::InvertedIndexSerializer postings_serializer(
      directory::CompositeWrite(std::move(terms_file)),
      directory::CompositeWrite(std::move(postings_file)),
      directory::CompositeWrite(std::move(positions_file)), segment.schema());
  // The segment is moved only here, because the calls above still need it to open files and read
  // the schema.
  return SegmentSerializer(std::move(segment), std::move(store_writer), std::move(fast_file),
                           std::move(fieldnorms), std::move(postings_serializer));
}

error::Result<void> SegmentSerializer::close() && {
  // Empty once the serializer was taken; its taker has then to close that file.
  if (fieldnorms_serializer_) {
    KOVA_TRY(fieldnorms_serializer_->close());
    fieldnorms_serializer_.reset();
  }
  // The fast field output is a bare file without a serializer, so it is terminated directly.
  KOVA_TRY(common::terminate(std::move(fast_field_output_)));
  KOVA_TRY(postings_serializer_->close());
  postings_serializer_.reset();
  KOVA_TRY(store_writer_.close());
  return {};
}

}  // namespace brennox::indexer
