/*
 * Opens the files of one segment, checks them against the segment's meta and assembles a reader
 * from them. Opening stops at the first file that is missing or disagrees with the meta, so a
 * reader exists only when all parts fit together. The alive documents come from the deletes file,
 * a caller's set or both, and the document count is derived from the result. Inverted indexes are
 * left until a field is first asked for, then kept in a cache that copies of the reader share.
 */
#include "text_engine/core/index/segment_reader.h"

#include <bit>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/common/debug.h"

namespace brennox::index {
namespace {

using directory::CompositeFile;

// The parsed file goes behind a shared pointer to const, so copies of a reader share one parsed
// instance.
error::Result<std::shared_ptr<const CompositeFile>> open_composite(const Segment& segment,
                                                                   SegmentFileKind kind) {
  KOVA_ASSIGN_OR_RETURN(common::FileSlice slice, segment.open_read(kind));
  KOVA_ASSIGN_OR_RETURN(CompositeFile file, CompositeFile::open(slice));
  return std::make_shared<const CompositeFile>(std::move(file));
}

// 64 documents per word of the deletes file.
uint64_t documents_covered(const fastfield::AliveBitSet& set) {
  // Widened before the multiplication, so that the product is computed in 64 bits.
  return uint64_t{set.bitset().num_buckets()} * 64;
}

// The first document at or past `from` whose bit is set, if any.
std::optional<uint64_t> first_set_bit_from(const common::ReadOnlyBitSet& bits, uint32_t from) {
  // The scan starts in the word holding `from`, and in that word alone the bits below `from` are
  // masked off. With words {0x3f7, 1} and `from` 10, the first word becomes 0 after masking and
  // the second gives 1 * 64 + 0 = 64. When `from` lies past the last word the loop does not run.
  for (uint32_t bucket = from / 64; bucket < bits.num_buckets(); ++bucket) {
    uint64_t word = bits.tinyset(bucket).bits;
    if (bucket == from / 64) word &= ~common::TinySet::range_lower(from % 64).bits;
    if (word != 0) return uint64_t{bucket} * 64 + static_cast<uint64_t>(std::countr_zero(word));
  }
  return std::nullopt;
}

// An empty optional means the segment has no deletes to apply; the file is then not even looked
// for. Otherwise the set is returned only after it has been compared with the meta in size,
// padding and count, in that order.
error::Result<std::optional<fastfield::AliveBitSet>> open_deletes(const Segment& segment) {
  const SegmentMeta& meta = segment.meta();
  if (!meta.deletes() || meta.deletes()->num_deleted_docs == 0) {
    return std::optional<fastfield::AliveBitSet>();
  }
  KOVA_ASSIGN_OR_RETURN(common::FileSlice file, segment.open_read(SegmentFileKind::kDelete));
  KOVA_ASSIGN_OR_RETURN(common::SharedBytes bytes, file.read_bytes());
  KOVA_ASSIGN_OR_RETURN(fastfield::AliveBitSet set, fastfield::AliveBitSet::open(bytes));
  // Ties each complaint to the path of the deletes file, so the error names the damaged file.
  auto corrupt = [&](std::string what) {
    return kovadb::unexpected(error::BrennoxError::data_corruption(error::DataCorruption::for_file(
        segment.relative_path(SegmentFileKind::kDelete), std::move(what))));
  };
  // Every count taken from the set (alive documents, whether the segment has deletes at all)
  // relies on it describing exactly the documents of this segment.
  if (set.bitset().max_value() != meta.max_doc()) {
    return corrupt(fmt::format("The deletes file is for {} documents, the segment has {}",
                               set.bitset().max_value(), meta.max_doc()));
  }
  // A short file would leave the documents past its words unreadable.
  if (documents_covered(set) < meta.max_doc()) {
    return corrupt(
        fmt::format("The deletes file has {} words, too few for the {} documents of the segment",
                    set.bitset().num_buckets(), meta.max_doc()));
  }
  // Bits past the last document are padding and must be zero. This has to come before the count
  // comparison below: with no bit set at or past max_doc, the alive documents number at most
  // max_doc and the unsigned subtraction cannot wrap.
  if (std::optional<uint64_t> extra = first_set_bit_from(set.bitset(), meta.max_doc())) {
    return corrupt(
        fmt::format("The deletes file marks document {} alive, past the {} documents "
                    "of the segment",
                    *extra, meta.max_doc()));
  }
  // The meta and the file are written together with the same count: a difference means one
  // of them is damaged, and trusting either could bring deleted documents back.
  if (meta.max_doc() - set.num_alive_docs() != meta.num_deleted_docs()) {
    return corrupt(fmt::format("The deletes file deletes {} documents, the segment's meta {}",
                               meta.max_doc() - set.num_alive_docs(), meta.num_deleted_docs()));
  }
  return std::optional<fastfield::AliveBitSet>(std::move(set));
}

// Scoring and merging read one byte per document of a field's norms: a section of another
// length would let them read bytes that belong to something else.
error::Result<void> check_fieldnorm_sections(const Segment& segment, const schema::Schema& schema,
                                             const fieldnorm::FieldNormReaders& norms) {
  for (schema::Field field : fieldnorm::FieldNormsWriter::fields_with_fieldnorm(schema)) {
    std::optional<uint64_t> len = norms.section_len(field);
    // A field without a section passes here; get_fieldnorms_reader reports it when its norms are
    // asked for. A section that is present but empty has length 0 and is refused unless the
    // segment has no documents.
    if (!len || *len == segment.meta().max_doc()) continue;
    return kovadb::unexpected(error::BrennoxError::data_corruption(error::DataCorruption::for_file(
        segment.relative_path(SegmentFileKind::kFieldNorms),
        fmt::format("The field norms of field {} hold {} bytes for the {} documents of the "
                    "segment",
                    common::debug_str(schema.get_field_entry(field).name()), *len,
                    segment.meta().max_doc()))));
  }
  return {};
}

}  // namespace

// Returns a shared pointer copied under the lock, so the caller's reader stays alive even if put()
// replaces the entry afterwards. Null means not cached.
std::shared_ptr<const InvertedIndexReader> InvertedIndexCache::get(schema::Field field) const {
  std::shared_lock lock(mutex_);
  auto it = readers_.find(field);
  return it == readers_.end() ? nullptr : it->second;
}

// Const because a SegmentReader holds its cache through a pointer to const; the map and the mutex
// are mutable for this.
void InvertedIndexCache::put(schema::Field field,
                             std::shared_ptr<const InvertedIndexReader> reader) const {
  std::unique_lock lock(mutex_);
  readers_[field] = std::move(reader);
}

size_t InvertedIndexCache::size() const {
  std::shared_lock lock(mutex_);
  return readers_.size();
}

error::Result<SegmentReader> SegmentReader::open(const Segment& segment) {
  return open_with_custom_alive_set(segment, std::nullopt);
}

error::Result<SegmentReader> SegmentReader::open_with_custom_alive_set(
    const Segment& segment, std::optional<fastfield::AliveBitSet> custom_alive_set) {
  const SegmentMeta& meta = segment.meta();
  // Coverage is compared in whole words: for 100 documents two words are enough, since they cover
  // 128. A set that is too short is a broken precondition of the caller, hence a check here and
  // not a corruption error.
  if (custom_alive_set) {
    KOVA_CHECK(documents_covered(*custom_alive_set) >= meta.max_doc(),
               "a custom alive set must cover every document of its segment");
  }
  KOVA_ASSIGN_OR_RETURN(auto terms, open_composite(segment, SegmentFileKind::kTerms));
  KOVA_ASSIGN_OR_RETURN(common::FileSlice store_file, segment.open_read(SegmentFileKind::kStore));
  KOVA_ASSIGN_OR_RETURN(auto postings, open_composite(segment, SegmentFileKind::kPostings));
  // Every segment is written with a positions file, one without positions fields included: a
  // missing one is refused like any other missing file (opened, the segment would fail every
  // query with postings later).
  KOVA_ASSIGN_OR_RETURN(auto positions, open_composite(segment, SegmentFileKind::kPositions));
  // Kept as a local because the fast fields and the norms check need it before it moves into the
  // reader.
  schema::Schema schema = segment.schema();
  KOVA_ASSIGN_OR_RETURN(common::FileSlice fast_file,
                        segment.open_read(SegmentFileKind::kFastFields));
  KOVA_ASSIGN_OR_RETURN(fastfield::FastFieldReaders fast_fields,
                        fastfield::FastFieldReaders::open(fast_file, schema));
  KOVA_ASSIGN_OR_RETURN(common::FileSlice norms_file,
                        segment.open_read(SegmentFileKind::kFieldNorms));
  KOVA_ASSIGN_OR_RETURN(fieldnorm::FieldNormReaders norms,
                        fieldnorm::FieldNormReaders::open(norms_file));
  // Must run before the norms are moved into the reader below.
  KOVA_TRY(check_fieldnorm_sections(segment, schema, norms));
  KOVA_ASSIGN_OR_RETURN(std::optional<fastfield::AliveBitSet> from_file, open_deletes(segment));

  // No step from here on returns an error, so a half-filled reader cannot reach the caller.
  SegmentReader reader(std::move(fast_fields), std::move(norms));
  reader.terms_composite_ = std::move(terms);
  reader.store_file_ = std::move(store_file);
  reader.postings_composite_ = std::move(postings);
  reader.positions_composite_ = std::move(positions);
  reader.schema_ = std::move(schema);
  // A document stays alive only if each set that is present says so; with neither set the result
  // is empty and all documents count as alive.
  reader.alive_bitset_ = fastfield::intersect_alive_bitset(from_file, custom_alive_set);
  reader.max_doc_ = meta.max_doc();
  reader.num_docs_ =
      reader.alive_bitset_ ? reader.alive_bitset_->num_alive_docs() : reader.max_doc_;
  reader.segment_id_ = meta.id();
  // Taken from the meta even when it records zero deleted documents and no deletes file was read.
  reader.delete_opstamp_ = meta.delete_opstamp();
  return reader;
}

error::Result<std::shared_ptr<const InvertedIndexReader>> SegmentReader::inverted_index(
    schema::Field field) const {
  // Two threads may both miss here and open the same field. Both get a working reader, and the one
  // stored last serves later calls.
  if (auto cached = inverted_index_cache_->get(field)) return cached;
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  const std::optional<IndexRecordOption> option = record_option_of(entry);
  std::optional<common::FileSlice> postings =
      postings_composite_->open_read_with_idx(field.field_id(), 0);
  // Covers a field that is not indexed and an indexed one that no document filled. The empty
  // reader keeps the field's record option if it has one, and kBasic stands in otherwise.
  if (!option || !postings) {
    return std::make_shared<const InvertedIndexReader>(
        InvertedIndexReader::empty(option.value_or(IndexRecordOption::kBasic)));
  }
  // The terms and positions sections are passed on as optionals, so a missing one is for
  // InvertedIndexReader::open to judge.
  KOVA_ASSIGN_OR_RETURN(
      InvertedIndexReader opened,
      InvertedIndexReader::open(entry, *option, *postings,
                                terms_composite_->open_read_with_idx(field.field_id(), 0),
                                positions_composite_->open_read_with_idx(field.field_id(), 0)));
  auto reader = std::make_shared<const InvertedIndexReader>(std::move(opened));
  inverted_index_cache_->put(field, reader);
  return reader;
}

error::Result<fieldnorm::FieldNormReader> SegmentReader::get_fieldnorms_reader(
    schema::Field field) const {
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  // Two kinds of failure are kept apart: an error from get_field is passed on as it is, while an
  // empty optional means the field has no norms and becomes a schema error.
  KOVA_ASSIGN_OR_RETURN(std::optional<fieldnorm::FieldNormReader> reader,
                        fieldnorm_readers_.get_field(field));
  if (!reader) {
    return kovadb::unexpected(error::BrennoxError::schema_error(
        fmt::format("Field norm not found for field {}. Was the field set to record norm during "
                    "indexing?",
                    common::debug_str(entry.name()))));
  }
  return std::move(*reader);
}

}  // namespace brennox::index
