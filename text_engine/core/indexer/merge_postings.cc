/*
 * Merges the posting lists of several segments into one inverted index while giving the documents
 * their new ids. A table from old to new ids is built once, then each field that has a record
 * option is merged by walking the term dictionaries of all inputs together. For each term the live
 * documents are counted before anything is written, because the serializer wants the document
 * frequency when the term is opened; a second decoding then writes the postings. Damaged input, a
 * failed step or a cancelled merge ends the work with an error and leaves the current field
 * unclosed.
 */
#include "text_engine/core/indexer/merge_postings.h"

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "text_engine/core/docset/docset.h"
#include "text_engine/core/fieldnorm/fieldnorm_table.h"
#include "text_engine/core/postings/segment_postings.h"
#include "text_engine/core/termdict/termdict.h"

namespace brennox::indexer {
namespace {

using schema::IndexRecordOption;

// New ids count up from 0, so the largest value is left free as a marker.
constexpr uint32_t kAbsent = std::numeric_limits<uint32_t>::max();

// The merged segment's norms of one field as the postings serializer reads them.
class NewFieldNorms final : public postings::FieldNormSource {
 public:
  explicit NewFieldNorms(fieldnorm::FieldNormReader reader) : reader_(std::move(reader)) {}
  uint8_t fieldnorm_id(uint32_t doc) const override { return reader_.fieldnorm_id(doc); }
  uint32_t num_docs() const override { return reader_.num_docs(); }

 private:
  fieldnorm::FieldNormReader reader_;
};

error::BrennoxError damaged_postings(const index::SegmentReader& reader) {
  return common::invalid_data(fmt::format("damaged postings in segment {} while merging",
                                          reader.segment_id().uuid_string()));
}

// For each input, the new id of each of its documents (kAbsent for deleted ones).
std::vector<std::vector<uint32_t>> old_to_new_ids(const std::vector<index::SegmentReader>& readers,
                                                  const SegmentDocIdMapping& mapping) {
  std::vector<std::vector<uint32_t>> table;
  table.reserve(readers.size());
  for (const index::SegmentReader& r : readers) table.emplace_back(r.max_doc(), kAbsent);
  // With inputs of 3 and 2 documents where document 1 of the first is deleted, the addresses
  // (0,0), (0,2), (1,0), (1,1) give the rows {0, kAbsent, 1} and {2, 3}.
  for (uint32_t n = 0; n < mapping.num_docs(); ++n) {
    const common::DocAddress& a = mapping.old_doc_addrs[n];
    table[a.segment_ord][a.doc_id] = n;
  }
  return table;
}

// The live documents of one input's posting list, counted over a second cursor that decodes
// document ids only.
error::Result<uint32_t> count_live_docs(const index::SegmentReader& reader,
                                        const index::InvertedIndexReader& inverted,
                                        const termdict::TermInfo& info) {
  const fastfield::AliveBitSet* alive = reader.alive_bitset();
  KOVA_ASSIGN_OR_RETURN(
      postings::BlockSegmentPostings block,
      inverted.read_block_postings_from_terminfo(info, IndexRecordOption::kBasic));
  // Without deletes the stored frequency is already the live count, and the blocks need not be
  // walked.
  if (alive == nullptr) return block.doc_freq();
  uint32_t live = 0;
  while (!block.docs().empty()) {
    for (uint32_t d : block.docs()) {
      // The id comes from stored data, so it is checked before it is looked up in the alive set.
      if (d >= reader.max_doc()) return kovadb::unexpected(damaged_postings(reader));
      live += alive->is_alive(d) ? 1 : 0;
    }
    block.advance();
  }
  // An empty block alone does not tell the end of the list from damage, so the flag is read after
  // the loop; otherwise a short count could pass as the document frequency.
  if (block.corrupted()) return kovadb::unexpected(damaged_postings(reader));
  return live;
}

// The segment number indexes the readers, their inverted indexes and the id table alike. Inputs
// without a live document for the term get no entry, so the place in the list cannot stand in for
// it.
struct TermInput {
  size_t segment;
  postings::SegmentPostings postings;
};

// Keeps references to the readers and the id table, which must outlive it, and reuses its buffers
// from term to term, so one instance must not merge two fields at the same time.
class FieldMerger {
 public:
  FieldMerger(const std::vector<index::SegmentReader>& readers,
              const std::vector<std::vector<uint32_t>>& old_to_new,
              const std::atomic<bool>* cancelled)
      : readers_(readers), old_to_new_(old_to_new), cancelled_(cancelled) {
    positions_.reserve(1000);
    deltas_.resize(512);
  }

  error::Result<void> merge_field(schema::Field field, IndexRecordOption option,
                                  const fieldnorm::FieldNormReaders& new_fieldnorms,
                                  postings::InvertedIndexSerializer& serializer) {
    KOVA_ASSIGN_OR_RETURN(std::optional<fieldnorm::FieldNormReader> new_norm_reader,
                          new_fieldnorms.get_field(field));
    // Declared before the field serializer, which receives a pointer to it, so that it is
    // destroyed after the serializer.
    std::optional<NewFieldNorms> new_norms;
    if (new_norm_reader) new_norms.emplace(std::move(*new_norm_reader));

    std::vector<std::shared_ptr<const index::InvertedIndexReader>> inverted;
    std::vector<termdict::TermStreamer> streams;
    inverted.reserve(readers_.size());
    streams.reserve(readers_.size());
    uint64_t total_num_tokens = 0;
    // Each reader adds one stream, even when none of its documents is alive, because a match's
    // segment number is used as an index into the readers.
    for (const index::SegmentReader& reader : readers_) {
      KOVA_ASSIGN_OR_RETURN(std::shared_ptr<const index::InvertedIndexReader> ii,
                            reader.inverted_index(field));
      KOVA_ASSIGN_OR_RETURN(termdict::TermStreamer stream, ii->termdict().stream());
      streams.push_back(std::move(stream));
      KOVA_ASSIGN_OR_RETURN(uint64_t tokens, estimate_total_num_tokens(reader, *ii, field));
      total_num_tokens += tokens;
      inverted.push_back(std::move(ii));
    }
    KOVA_ASSIGN_OR_RETURN(termdict::TermMerger merger,
                          termdict::TermMerger::make(std::move(streams)));
    // The token total is needed before the first term is merged, so it is summed from per-input
    // estimates instead of being counted while writing.
    KOVA_ASSIGN_OR_RETURN(
        postings::FieldSerializer out,
        serializer.new_field(field, total_num_tokens, new_norms ? &*new_norms : nullptr));
    while (true) {
      KOVA_ASSIGN_OR_RETURN(bool more, merger.advance());
      if (!more) break;
      // Checked once per term: a term already begun is finished before a cancel takes effect.
      KOVA_TRY(check_merge_not_cancelled(cancelled_));
      KOVA_TRY(merge_term(merger, inverted, option, out));
    }
    KOVA_TRY(out.close());
    return {};
  }

 private:
  error::Result<void> merge_term(
      const termdict::TermMerger& merger,
      const std::vector<std::shared_ptr<const index::InvertedIndexReader>>& inverted,
      IndexRecordOption option, postings::FieldSerializer& out) {
    term_inputs_.clear();
    uint32_t doc_freq = 0;
    for (const termdict::TermMerger::Match& m : merger.matching_segments()) {
      const index::SegmentReader& reader = readers_[m.segment];
      KOVA_ASSIGN_OR_RETURN(termdict::TermInfo info,
                            merger.dictionary(m.segment).term_info_from_ord(m.term_ord));
      KOVA_ASSIGN_OR_RETURN(uint32_t live, count_live_docs(reader, *inverted[m.segment], info));
      // Skipping the input here also keeps it out of the frequency check below.
      if (live == 0) continue;
      KOVA_ASSIGN_OR_RETURN(postings::SegmentPostings sp,
                            inverted[m.segment]->read_postings_from_terminfo(info, option));
      term_inputs_.push_back(TermInput{m.segment, std::move(sp)});
      doc_freq += live;
    }
    // Every document holding the term is deleted.
    if (doc_freq == 0) return {};

    auto has_freqs = [](const postings::SegmentPostings& p) {
      return !p.block_postings().freqs().empty();
    };
    // One flag covers the whole term in the output, so the first input sets it and the others must
    // agree. A doc_freq above zero means there is at least one input.
    const bool record_term_freq = has_freqs(term_inputs_.front().postings);
    for (const TermInput& t : term_inputs_) {
      if (has_freqs(t.postings) != record_term_freq) {
        return kovadb::unexpected(error::BrennoxError::data_corruption(
            error::DataCorruption::comment_only(std::string(kTermFreqsInconsistent))));
      }
    }

    KOVA_TRY(out.new_term(merger.key(), doc_freq, record_term_freq));
    // Documents go out input by input in each list's own order, so the new ids ascend across the
    // term only if the mapping numbers the inputs in reader order and keeps the order of documents
    // within each.
    for (TermInput& t : term_inputs_) {
      const std::vector<uint32_t>& new_ids = old_to_new_[t.segment];
      postings::SegmentPostings& sp = t.postings;
      for (uint32_t d = sp.doc(); d != docset::TERMINATED; d = sp.advance()) {
        if (d >= new_ids.size()) return kovadb::unexpected(damaged_postings(readers_[t.segment]));
        const uint32_t n = new_ids[d];
        // The mapping has to cover the same documents that the alive sets do, or the number
        // written would differ from the doc_freq announced above.
        if (n == kAbsent) continue;
        uint32_t term_freq = 0;
        size_t num_positions = 0;
        if (record_term_freq) {
          // The call below appends, so positions of the previous document would otherwise remain.
          positions_.clear();
          sp.append_positions_with_offset(0, positions_);
          term_freq = sp.term_freq();
          num_positions = positions_.size();
          // A field with positions needs one position per occurrence.
          if (option == IndexRecordOption::kWithFreqsAndPositions && num_positions != term_freq) {
            return kovadb::unexpected(damaged_postings(readers_[t.segment]));
          }
          if (deltas_.size() < num_positions) deltas_.resize(num_positions);
          // Starting from 0 keeps the first position as it is: positions 3, 7, 12 become 3, 4, 5.
          uint32_t previous = 0;
          for (size_t i = 0; i < num_positions; ++i) {
            deltas_[i] = positions_[i] - previous;
            previous = positions_[i];
          }
        }
        // The buffer only grows and may hold values of earlier documents past num_positions, so
        // the span is cut to this document's count. Without frequencies the document is written
        // with 0 and an empty span.
        out.write_doc(n, term_freq, std::span<const uint32_t>(deltas_.data(), num_positions));
      }
      if (sp.corrupted()) return kovadb::unexpected(damaged_postings(readers_[t.segment]));
    }
    KOVA_TRY(out.close_term());
    return {};
  }

  const std::vector<index::SegmentReader>& readers_;
  const std::vector<std::vector<uint32_t>>& old_to_new_;
  const std::atomic<bool>* const cancelled_;
  std::vector<TermInput> term_inputs_;
  std::vector<uint32_t> positions_;
  std::vector<uint32_t> deltas_;
};

}  // namespace

// Gives the stored total when nothing is deleted. Otherwise it adds up the lengths that the norms
// of the live documents stand for, which are rounded to 256 steps, or, in a field without norms,
// scales the stored total by the live share.
error::Result<uint64_t> estimate_total_num_tokens(const index::SegmentReader& reader,
                                                  const index::InvertedIndexReader& inverted,
                                                  schema::Field field) {
  if (!reader.has_deletes()) return inverted.total_num_tokens();
  KOVA_ASSIGN_OR_RETURN(std::optional<fieldnorm::FieldNormReader> norms,
                        reader.fieldnorm_readers().get_field(field));
  if (norms) {
    // Counting documents per norm id first means that each id is converted to a length once, not
    // once per document.
    std::array<uint64_t, 256> histogram{};
    const fastfield::AliveBitSet* alive = reader.alive_bitset();
    alive->iter_alive([&](uint32_t doc) { ++histogram[norms->fieldnorm_id(doc)]; });
    uint64_t total = 0;
    for (size_t id = 0; id < histogram.size(); ++id) {
      total += histogram[id] * fieldnorm::id_to_fieldnorm(static_cast<uint8_t>(id));
    }
    return total;
  }
  // Keeps the division below from having a zero divisor.
  if (reader.max_doc() == 0) return 0;
  const double ratio =
      static_cast<double>(reader.num_docs()) / static_cast<double>(reader.max_doc());
  // With 1000 tokens and 3 of 4 documents alive this gives 750; a fraction is cut off.
  return static_cast<uint64_t>(static_cast<double>(inverted.total_num_tokens()) * ratio);
}

error::Result<void> write_merged_postings(const std::vector<index::SegmentReader>& readers,
                                          const schema::Schema& schema,
                                          const SegmentDocIdMapping& mapping,
                                          const fieldnorm::FieldNormReaders& new_fieldnorms,
                                          postings::InvertedIndexSerializer& serializer,
                                          const std::atomic<bool>* cancelled) {
  const std::vector<std::vector<uint32_t>> old_to_new = old_to_new_ids(readers, mapping);
  // The merger refers to the table above, so the table must stay in place until the last field is
  // done.
  FieldMerger merger(readers, old_to_new, cancelled);
  for (uint32_t id = 0; id < schema.num_fields(); ++id) {
    const schema::Field field(id);
    const std::optional<IndexRecordOption> option =
        index::record_option_of(schema.get_field_entry(field));
    // A field without a record option has no postings to merge, and nothing is opened for it in
    // the serializer.
    if (!option) continue;
    KOVA_TRY(merger.merge_field(field, *option, new_fieldnorms, serializer));
  }
  return {};
}

}  // namespace brennox::indexer
