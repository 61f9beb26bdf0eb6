// Test helpers of the merger: segments written by the segment writer, deletes files written
// beside them, crafted segments whose postings are given term by term, and one merge run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/directory/composite_file.h"
#include "text_engine/core/fastfield/alive_bitset.h"
#include "text_engine/core/fastfield/fast_fields_writer.h"
#include "text_engine/core/fieldnorm/fieldnorm.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/indexer/merger.h"
#include "text_engine/core/indexer/segment_serializer.h"
#include "text_engine/core/indexer/segment_writer.h"
#include "text_engine/core/postings/serializer.h"
#include "text_engine/core/schema/document/compact_doc.h"
#include "text_engine/core/store/writer.h"

namespace brennox::indexer::testing {

// Throws instead of using gtest's ASSERT macros, which need a function returning void; most
// helpers below return a value.
inline void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("merge test: " + what);
}

// Indexes `docs` into one new segment of `index` with the segment writer.
inline index::SegmentMeta write_docs(const index::Index& index,
                                     std::vector<schema::document::CompactDoc> docs) {
  index::Segment segment = index.new_segment();
  auto writer = SegmentWriter::for_segment(50'000'000, segment);
  require(writer.has_value(), "segment writer");
  // Documents get the opstamps 0, 1, 2 and so on in the order of `docs`, which is also the order
  // they are handed to the writer.
  uint64_t opstamp = 0;
  for (auto& doc : docs) {
    require(writer->add_document(AddOperation{opstamp++, std::move(doc)}).has_value(), "add");
  }
  auto finished = std::move(*writer).finish_segment();
  require(finished.has_value(), "finish segment");
  // The loop moved the documents' contents out but left the vector's length alone, so docs.size()
  // is still the number added. The count goes into a copy of the segment, whose meta is returned.
  index::SegmentMeta meta = segment.with_document_count(static_cast<uint32_t>(docs.size())).meta();
  meta.set_keep_temp_store_file(false);
  return meta;
}

// Writes a deletes file that deletes `deleted` and returns the record naming it.
inline index::SegmentMeta delete_docs(const index::Index& index, const index::SegmentMeta& meta,
                                      const std::vector<uint32_t>& deleted, uint64_t opstamp) {
  // The set starts full and not from the deletes `meta` may already have, so `deleted` must list
  // the earlier deleted documents too, or they come back to life.
  common::BitSet alive = common::BitSet::with_max_value_and_full(meta.max_doc());
  for (uint32_t d : deleted) alive.remove(d);
  // Counted from the set and not from `deleted`, so a repeated id counts once: with 5 documents
  // and {1, 3, 3}, 3 stay alive and 2 are deleted.
  const uint32_t num_deleted = meta.max_doc() - static_cast<uint32_t>(alive.len());
  index::SegmentMeta out = meta.with_deletes(num_deleted, opstamp);
  // The path comes from `out`, not `meta`, so the file written is the one the returned record
  // refers to.
  auto written =
      fastfield::write_alive_bitset_if_grown(alive, meta.num_deleted_docs(), index.directory(),
                                             out.relative_path(index::SegmentFileKind::kDelete));
  require(written.has_value(), "write deletes");
  return out;
}

// Merges `metas` into a new segment of `index` (with `schema` when given).
inline error::Result<index::SegmentMeta> merge_segments(
    const index::Index& index, const std::vector<index::SegmentMeta>& metas,
    const schema::Schema* schema = nullptr) {
  // Errors past this point are returned, not thrown, so a test can check a merge that is expected
  // to fail.
  std::vector<index::Segment> segments;
  for (const auto& m : metas) segments.push_back(index.segment(m));
  // Opening comes before the new segment and its serializer are made, so a merge refused here, for
  // instance for too many documents, has not begun any output. A given `schema` replaces the
  // index's only in the merger; the output segment still comes from `index`.
  KOVA_ASSIGN_OR_RETURN(IndexMerger merger,
                        IndexMerger::open(schema ? *schema : index.schema(), segments));
  index::Segment out = index.new_segment();
  KOVA_ASSIGN_OR_RETURN(SegmentSerializer serializer, SegmentSerializer::for_segment(out));
  KOVA_ASSIGN_OR_RETURN(uint32_t num_docs, std::move(merger).write(std::move(serializer)));
  // The merged segment holds live documents only: inputs of 5 documents with 2 deleted and of 4
  // with none give a count of 7.
  return out.with_document_count(num_docs).meta();
}

// One document of a crafted posting list.
struct CraftedDoc {
  uint32_t doc;
  // Written as given; nothing here compares it with the number of positions.
  uint32_t term_freq;
  // Absolute and ascending. They are turned into differences when written, and a smaller position
  // after a larger one would wrap around in the unsigned subtraction.
  std::vector<uint32_t> positions;
};
struct CraftedTerm {
  std::string term;
  bool record_term_freq;
  // The length of this list is also written as the term's document count.
  std::vector<CraftedDoc> docs;
};

// A segment of `max_doc` empty documents whose one field `field` holds exactly `terms`, written
// straight through the postings serializer (the field norms are all 0, the column store and
// the stored documents empty).
inline index::SegmentMeta write_crafted_segment(const index::Index& index, uint32_t max_doc,
                                                schema::Field field, uint64_t total_num_tokens,
                                                const std::vector<CraftedTerm>& terms) {
  using index::SegmentFileKind;
  const schema::Schema& schema = index.schema();
  // No segment writer counts documents here, so the count is set up front. The norms, the column
  // store and the stored documents below must each cover exactly `max_doc` documents to match it.
  index::Segment segment = index.new_segment().with_document_count(max_doc);
  {
    fieldnorm::FieldNormsWriter norms = fieldnorm::FieldNormsWriter::for_schema(schema);
    norms.fill_up_to_max_doc(max_doc);
    auto file = segment.open_write(SegmentFileKind::kFieldNorms);
    require(file.has_value(), "open fieldnorms");
    require(
        std::move(norms)
            .serialize(fieldnorm::FieldNormsSerializer(directory::CompositeWrite(std::move(*file))))
            .has_value(),
        "write fieldnorms");
  }
  {
    auto t = segment.open_write(SegmentFileKind::kTerms);
    auto p = segment.open_write(SegmentFileKind::kPostings);
    auto q = segment.open_write(SegmentFileKind::kPositions);
    require(t.has_value() && p.has_value() && q.has_value(), "open postings files");
    postings::InvertedIndexSerializer serializer(directory::CompositeWrite(std::move(*t)),
                                                 directory::CompositeWrite(std::move(*p)),
                                                 directory::CompositeWrite(std::move(*q)), schema);
    auto fs = serializer.new_field(field, total_num_tokens, nullptr);
    require(fs.has_value(), "new field");
    // Terms and their documents are written in the caller's order; nothing here sorts them or
    // checks that ids stay below `max_doc`.
    for (const CraftedTerm& term : terms) {
      require(
          fs->new_term(term.term, static_cast<uint32_t>(term.docs.size()), term.record_term_freq)
              .has_value(),
          "new term");
      for (const CraftedDoc& d : term.docs) {
        std::vector<uint32_t> deltas;
        // Restarts at 0 for each document, so the first delta is the position itself: positions 3,
        // 7, 12 become 3, 4, 5.
        uint32_t previous = 0;
        for (uint32_t position : d.positions) {
          deltas.push_back(position - previous);
          previous = position;
        }
        fs->write_doc(d.doc, d.term_freq, deltas);
      }
      require(fs->close_term().has_value(), "close term");
    }
    // Closing runs from the inside out: each term before the next one starts, then the field, then
    // the serializer with its three files.
    require(fs->close().has_value(), "close field");
    require(serializer.close().has_value(), "close postings");
  }
  {
    // Built from an empty schema instead of the index's, so no column arises even when the index
    // has fast fields.
    auto fast =
        fastfield::FastFieldsWriter::for_schema(schema::Schema(), index.fast_field_tokenizer());
    require(fast.has_value(), "fast fields writer");
    // The empty documents still have to be added, as they give the column store its number of
    // rows.
    for (uint32_t d = 0; d < max_doc; ++d) {
      require(fast->add_document(schema::document::CompactDoc()).has_value(), "fast doc");
    }
    auto file = segment.open_write(SegmentFileKind::kFastFields);
    require(file.has_value(), "open fast");
    require(std::move(*fast).serialize(**file).has_value(), "write fast");
    // serialize only borrows the file, so it is ended here by hand; the other files were moved
    // into their writers, which are closed instead.
    require((*file)->terminate_ref().has_value(), "terminate fast");
  }
  {
    auto file = segment.open_write(SegmentFileKind::kStore);
    require(file.has_value(), "open store");
    // Uses the index's own compression settings. The merger refuses an input whose store does not
    // end at `max_doc`, so one empty document is stored for each id.
    auto store = store::StoreWriter::create(std::move(*file), index.settings().docstore_compression,
                                            index.settings().docstore_blocksize, false);
    require(store.has_value(), "store writer");
    for (uint32_t d = 0; d < max_doc; ++d) {
      require(store->store_document(schema::document::CompactDoc(), schema).has_value(), "store");
    }
    require(store->close().has_value(), "close store");
  }
  index::SegmentMeta meta = segment.meta();
  meta.set_keep_temp_store_file(false);
  return meta;
}

}  // namespace brennox::indexer::testing
