/*
 * Moves the postings collected in memory into the inverted index. The terms of the table are
 * listed and sorted first, which brings those of one field together. serialize_postings then walks
 * the list run by run and passes each run, with the field's norms if it has any, to that field's
 * writer. The list only points into the table, so the indexing context must stay unchanged until
 * the writing is done.
 */
#include "text_engine/core/indexer/serialize_postings.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "src/common/check.h"

namespace brennox::indexer {

namespace {

uint32_t read_u32_be(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool term_entry_less(const postings::TermEntry& a, const postings::TermEntry& b) {
  if (a.field != b.field) return a.field < b.field;
  if (a.ordered_path_id != b.ordered_path_id) return a.ordered_path_id < b.ordered_path_id;
  // The common length is compared first, as unsigned bytes. If it is equal the shorter term wins,
  // so "a" sorts before "ab".
  const int c = std::memcmp(a.bytes, b.bytes, std::min(a.len, b.len));
  if (c != 0) return c < 0;
  return a.len < b.len;
}

// A field's norms as the postings serializer reads them.
class FieldNormReaderSource final : public postings::FieldNormSource {
 public:
  explicit FieldNormReaderSource(fieldnorm::FieldNormReader reader) : reader_(std::move(reader)) {}
  uint8_t fieldnorm_id(uint32_t doc) const override { return reader_.fieldnorm_id(doc); }
  uint32_t num_docs() const override { return reader_.num_docs(); }

 private:
  fieldnorm::FieldNormReader reader_;
};

}  // namespace

PerFieldPostingsWriter postings_writers_for_schema(const schema::Schema& schema) {
  PerFieldPostingsWriter writers;
  writers.reserve(schema.num_fields());
  for (const schema::FieldEntry& entry : schema.fields()) {
    writers.push_back(postings::postings_writer_for_field(entry));
  }
  return writers;
}

std::vector<postings::TermEntry> sorted_term_list(const postings::IndexingContext& ctx,
                                                  const schema::Schema& schema) {
  // Leads from a path's id in the keys to its rank among the sorted paths. With z registered as 0
  // and a as 1 the ranks are {1, 0}, so the terms of a come first.
  const std::vector<uint32_t> path_ranks = ctx.path_to_unordered_id.unordered_id_to_ordered_id();
  const size_t num_fields = schema.num_fields();
  std::vector<bool> is_json(num_fields);
  for (size_t f = 0; f < num_fields; ++f) {
    is_json[f] = schema.fields()[f].field_type().kind() == schema::FieldTypeKind::kJsonObject;
  }
  std::vector<postings::TermEntry> terms;
  terms.reserve(ctx.term_index.len());
  ctx.term_index.for_each([&](std::span<const uint8_t> key, stacker::Addr value_addr) {
    KOVA_CHECK(key.size() >= 5, "term key shorter than its header");
    postings::TermEntry entry;
    entry.field = read_u32_be(key.data());
    entry.recorder_addr = value_addr;
    KOVA_CHECK(entry.field < num_fields, "term of a field outside the schema");
    // Four bytes of field id and one more are skipped, so a 13-byte u64 key leaves its 8 value
    // bytes. JSON keys carry 4 further bytes of path id.
    size_t skip = 5;
    if (is_json[entry.field]) {
      KOVA_CHECK(key.size() >= 9, "JSON term key without its path id");
      const uint32_t unordered = read_u32_be(key.data() + 5);
      KOVA_CHECK(unordered < path_ranks.size(), "JSON path id outside the path registry");
      entry.ordered_path_id = path_ranks[unordered];
      skip = 9;
    }
    entry.bytes = key.data() + skip;
    entry.len = static_cast<uint32_t>(key.size() - skip);
    terms.push_back(entry);
  });
  std::sort(terms.begin(), terms.end(), term_entry_less);
  return terms;
}

error::Result<void> serialize_postings(const postings::IndexingContext& ctx,
                                       const schema::Schema& schema,
                                       PerFieldPostingsWriter& writers,
                                       const fieldnorm::FieldNormReaders& fieldnorm_readers,
                                       postings::InvertedIndexSerializer& serializer) {
  const std::vector<postings::TermEntry> terms = sorted_term_list(ctx, schema);
  const std::vector<std::string_view> paths = ctx.path_to_unordered_id.ordered_id_to_path();
  const std::span<const postings::TermEntry> all(terms);
  size_t begin = 0;
  // One pass handles one field's run. Terms of fields 0, 0, 2 give the runs [0, 2) and [2, 3);
  // field 1 gets no section, and an empty table writes nothing and succeeds.
  while (begin < terms.size()) {
    const uint32_t field_id = terms[begin].field;
    size_t end = begin;
    while (end < terms.size() && terms[end].field == field_id) ++end;
    const schema::Field field(field_id);
    postings::PostingsWriter& writer = *writers[field_id];
    KOVA_ASSIGN_OR_RETURN(std::optional<fieldnorm::FieldNormReader> reader,
                          fieldnorm_readers.get_field(field));
    // Declared ahead of the field serializer, which is given a pointer to it, so that it is
    // destroyed later. A field without norms passes null.
    std::optional<FieldNormReaderSource> norms;
    if (reader) norms.emplace(std::move(*reader));
    KOVA_ASSIGN_OR_RETURN(
        postings::FieldSerializer field_serializer,
        serializer.new_field(field, writer.total_num_tokens(), norms ? &*norms : nullptr));
    KOVA_TRY(writer.serialize(all.subspan(begin, end - begin), paths, ctx, field_serializer));
    KOVA_TRY(field_serializer.close());
    begin = end;
  }
  return {};
}

}  // namespace brennox::indexer
