// Test fixture: writes small, complete segments into an index (term dictionaries, postings and
// positions through the postings serializer, field norms, an empty column store and the
// document store), commits meta.json, and opens segment readers over them.
//
// Documents are given as tokens per field. A text token is its word; any other indexed field
// takes its tokens as raw term value bytes (for example the 8 big-endian bytes of a u64).
// Positions are the token indexes; the fieldnorm of a field is its token count.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "text_engine/core/core/searcher.h"
#include "text_engine/core/directory/composite_file.h"
#include "text_engine/core/fastfield/alive_bitset.h"
#include "text_engine/core/fastfield/fast_fields_writer.h"
#include "text_engine/core/fieldnorm/fieldnorm.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/index/segment_reader.h"
#include "text_engine/core/indexer/save_metas.h"
#include "text_engine/core/postings/serializer.h"
#include "text_engine/core/schema/document/compact_doc.h"
#include "text_engine/core/store/writer.h"

namespace brennox::index::testing {

// The words of `text`, split at blanks.
inline std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// One document: its tokens per field, in field order of appearance.
struct FixtureDoc {
  std::vector<std::pair<schema::Field, std::vector<std::string>>> fields;

  // The document with the words of each text.
  static FixtureDoc of(std::initializer_list<std::pair<uint32_t, std::string>> texts) {
    FixtureDoc d;
    for (const auto& [field, text] : texts)
      d.fields.emplace_back(schema::Field(field), words(text));
    return d;
  }
};

// What to write, and which files to leave out.
struct SegmentOptions {
  // Alive flag per document; with deleted documents a deletes file of `delete_opstamp` is
  // written and recorded.
  std::optional<std::vector<bool>> alive;
  uint64_t delete_opstamp = 1;
  bool write_positions_file = true;
  bool write_store_file = true;
};

namespace detail {

struct TermPostings {
  std::vector<uint32_t> docs;
  std::vector<std::vector<uint32_t>> positions;  // per document
};

struct Norms final : postings::FieldNormSource {
  std::vector<uint8_t> ids;
  uint8_t fieldnorm_id(uint32_t doc) const override { return ids[doc]; }
  uint32_t num_docs() const override { return static_cast<uint32_t>(ids.size()); }
};

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("segment fixture: ") + what);
}
template <typename R>
void check_result(const R& r, const char* what) {
  check(r.has_value(), what);
}

}  // namespace detail

// Writes one segment of `docs` into `index` and returns its record (tracked by the index).
inline SegmentMeta write_segment(const Index& index, const std::vector<FixtureDoc>& docs,
                                 const SegmentOptions& options = {}) {
  const schema::Schema& schema = index.schema();
  const uint32_t max_doc = static_cast<uint32_t>(docs.size());
  Segment segment = index.new_segment().with_document_count(max_doc);

  // Field norms: the token count of every field that keeps them.
  fieldnorm::FieldNormsWriter norms_writer = fieldnorm::FieldNormsWriter::for_schema(schema);
  std::map<uint32_t, std::map<std::string, detail::TermPostings>> terms;  // field -> term
  std::map<uint32_t, uint64_t> tokens;
  for (uint32_t d = 0; d < max_doc; ++d) {
    std::map<uint32_t, uint32_t> doc_tokens;
    for (const auto& [field, field_tokens] : docs[d].fields) {
      uint32_t& position = doc_tokens[field.field_id()];
      for (const std::string& token : field_tokens) {
        detail::TermPostings& t = terms[field.field_id()][token];
        if (t.docs.empty() || t.docs.back() != d) {
          t.docs.push_back(d);
          t.positions.emplace_back();
        }
        t.positions.back().push_back(position++);
      }
    }
    for (const auto& [field, count] : doc_tokens) {
      norms_writer.record(d, schema::Field(field), count);
      tokens[field] += count;
    }
  }
  norms_writer.fill_up_to_max_doc(max_doc);
  std::map<uint32_t, std::vector<uint8_t>> norm_ids;  // for the block-max values
  for (const auto& [field_id, unused] : terms) {
    if (const std::vector<uint8_t>* slot = norms_writer.slot(schema::Field(field_id))) {
      norm_ids[field_id] = *slot;
    }
  }
  {
    auto file = segment.open_write(SegmentFileKind::kFieldNorms);
    detail::check_result(file, "open fieldnorm");
    detail::check_result(std::move(norms_writer)
                             .serialize(fieldnorm::FieldNormsSerializer(
                                 directory::CompositeWrite(std::move(*file)))),
                         "write fieldnorms");
  }

  // Postings, positions and term dictionaries of the indexed fields that received tokens.
  {
    auto t = segment.open_write(SegmentFileKind::kTerms);
    auto p = segment.open_write(SegmentFileKind::kPostings);
    detail::check(t.has_value() && p.has_value(), "open term and postings files");
    std::unique_ptr<directory::WriteHandle> positions_handle;
    if (options.write_positions_file) {
      auto q = segment.open_write(SegmentFileKind::kPositions);
      detail::check_result(q, "open positions");
      positions_handle = std::move(*q);
    } else {
      // Written somewhere no reader looks, so that the serializer still has its sink.
      auto q = index.directory().open_write(segment.id().uuid_string() + ".unused");
      detail::check_result(q, "open scratch");
      positions_handle = std::move(*q);
    }
    postings::InvertedIndexSerializer serializer(
        directory::CompositeWrite(std::move(*t)), directory::CompositeWrite(std::move(*p)),
        directory::CompositeWrite(std::move(positions_handle)), schema);
    for (const auto& [field_id, field_terms] : terms) {
      const schema::Field field(field_id);
      const schema::FieldEntry& entry = schema.get_field_entry(field);
      const auto option = record_option_of(entry);
      if (!option) continue;
      detail::Norms norms;
      if (auto it = norm_ids.find(field_id); it != norm_ids.end()) norms.ids = it->second;
      auto fs = serializer.new_field(field, tokens[field_id], norms.ids.empty() ? nullptr : &norms);
      detail::check_result(fs, "new field");
      const bool with_freqs = *option != schema::IndexRecordOption::kBasic;
      const bool with_positions = *option == schema::IndexRecordOption::kWithFreqsAndPositions;
      for (const auto& [term, postings] : field_terms) {
        detail::check_result(
            fs->new_term(term, static_cast<uint32_t>(postings.docs.size()), with_freqs),
            "new term");
        std::vector<uint32_t> deltas;
        for (size_t i = 0; i < postings.docs.size(); ++i) {
          deltas.clear();
          uint32_t previous = 0;
          if (with_positions) {
            for (uint32_t position : postings.positions[i]) {
              deltas.push_back(position - previous);
              previous = position;
            }
          }
          const uint32_t tf = with_freqs ? static_cast<uint32_t>(postings.positions[i].size()) : 0;
          fs->write_doc(postings.docs[i], tf, deltas);
        }
        detail::check_result(fs->close_term(), "close term");
      }
      detail::check_result(fs->close(), "close field");
    }
    detail::check_result(serializer.close(), "close postings");
  }

  // The column store and the document store of the stored text fields.
  std::vector<schema::document::CompactDoc> compact(max_doc);
  for (uint32_t d = 0; d < max_doc; ++d) {
    for (const auto& [field, field_tokens] : docs[d].fields) {
      if (schema.get_field_entry(field).field_type().kind() != schema::FieldTypeKind::kStr)
        continue;
      std::string text;
      for (const std::string& w : field_tokens) text += (text.empty() ? "" : " ") + w;
      detail::check_result(compact[d].add_text(field.field_id(), text), "add text");
    }
  }
  {
    // An empty column store of max_doc rows, whatever fields the schema makes fast.
    auto fast =
        fastfield::FastFieldsWriter::for_schema(schema::Schema(), index.fast_field_tokenizer());
    detail::check_result(fast, "fast fields writer");
    for (uint32_t d = 0; d < max_doc; ++d) {
      detail::check_result(fast->add_document(schema::document::CompactDoc()), "fast doc");
    }
    auto file = segment.open_write(SegmentFileKind::kFastFields);
    detail::check_result(file, "open fast");
    detail::check_result(std::move(*fast).serialize(**file), "write fast");
    detail::check_result((*file)->terminate_ref(), "terminate fast");
  }
  if (options.write_store_file) {
    auto file = segment.open_write(SegmentFileKind::kStore);
    detail::check_result(file, "open store");
    auto store = store::StoreWriter::create(std::move(*file), index.settings().docstore_compression,
                                            index.settings().docstore_blocksize, false);
    detail::check_result(store, "store writer");
    for (const auto& doc : compact)
      detail::check_result(store->store_document(doc, schema), "store");
    detail::check_result(store->close(), "close store");
  }

  SegmentMeta meta = segment.meta();
  if (options.alive) {
    common::BitSet alive = common::BitSet::with_max_value(max_doc);
    uint32_t deleted = 0;
    for (uint32_t d = 0; d < max_doc; ++d) {
      if ((*options.alive)[d]) {
        alive.insert(d);
      } else {
        ++deleted;
      }
    }
    if (deleted > 0) {
      meta = meta.with_deletes(deleted, options.delete_opstamp);
      auto written = fastfield::write_alive_bitset_if_grown(
          alive, 0, index.directory(), meta.relative_path(SegmentFileKind::kDelete));
      detail::check_result(written, "write deletes");
    }
  }
  meta.set_keep_temp_store_file(false);
  return meta;
}

// Commits meta.json naming `segments`, in this order.
inline void commit(const Index& index, const std::vector<SegmentMeta>& segments,
                   uint64_t opstamp = 1) {
  IndexMeta metas;
  metas.index_settings = index.settings();
  metas.segments = segments;
  metas.schema = index.schema();
  metas.opstamp = opstamp;
  detail::check_result(indexer::segment_updater::save_metas(metas, index.directory()), "commit");
}

// A reader over the segment of `meta`.
inline SegmentReader open_reader(const Index& index, const SegmentMeta& meta) {
  auto reader = SegmentReader::open(index.segment(meta));
  detail::check(reader.has_value(), "open segment reader");
  return std::move(*reader);
}

// An index in memory over `schema`.
inline Index ram_index(schema::Schema schema = schema::Schema()) {
  IndexBuilder builder;
  builder.set_schema(std::move(schema));
  auto index = builder.create_in_ram();
  detail::check(index.has_value(), "create index");
  return std::move(*index);
}

// The alive set of alive.size() documents: document d is alive when alive[d] is set.
inline fastfield::AliveBitSet alive_set(const std::vector<bool>& alive) {
  auto bits = common::BitSet::with_max_value(static_cast<uint32_t>(alive.size()));
  for (uint32_t d = 0; d < alive.size(); ++d) {
    if (alive[d]) bits.insert(d);
  }
  return fastfield::AliveBitSet(
      common::ReadOnlyBitSet::open(common::SharedBytes(bits.serialize_to_vec())));
}

// A reader over a segment of `max_doc` documents without terms; with `alive`, the documents
// whose flag is false are deleted (through a custom alive set).
inline SegmentReader reader_of_size(const Index& index, uint32_t max_doc,
                                    const std::vector<bool>* alive = nullptr) {
  SegmentMeta meta = write_segment(index, std::vector<FixtureDoc>(max_doc));
  std::optional<fastfield::AliveBitSet> custom;
  if (alive != nullptr) custom = alive_set(*alive);
  auto reader = SegmentReader::open_with_custom_alive_set(index.segment(meta), std::move(custom));
  detail::check(reader.has_value(), "open segment reader");
  return std::move(*reader);
}
inline SegmentReader reader_of_size(uint32_t max_doc, const std::vector<bool>* alive = nullptr) {
  return reader_of_size(ram_index(), max_doc, alive);
}

// A searcher over the given readers of `index`, with generation id 0 in an inventory of its
// own.
inline core::Searcher searcher_of(const Index& index, std::vector<SegmentReader> readers) {
  core::SearcherGenerationInventory inventory;
  auto generation = inventory.track(core::SearcherGeneration::from_segment_readers(readers, 0));
  auto inner = core::SearcherInner::create(index.schema(), index, std::move(readers),
                                           std::move(generation), 100);
  detail::check(inner.has_value(), "create searcher");
  return core::Searcher(std::make_shared<const core::SearcherInner>(std::move(*inner)));
}

}  // namespace brennox::index::testing
