/*
 * Translates between documents and the value rows of a column, and opens the stored bytes that
 * describe this relation. open_column_index checks the cardinality byte and the number of start
 * offsets once, and the queries index the offsets relying on that. Each query switches on the
 * kind: the simple kinds answer inside the switch, while multi-valued columns leave it for the
 * code below, which indexes the offsets by document (V1) or by rank in the set of documents with
 * values (V2). docid_range_to_rowids yields the value rows of a document range, and
 * select_batch_in_place turns an ascending selection of them back into documents.
 */
#include "text_engine/columnar/column_index/column_index.h"

#include "src/common/check.h"
#include "text_engine/columnar/column_index/column_index_errors.h"
#include "text_engine/columnar/column_values/u64_based.h"

namespace brennox::columnar {

namespace {

kovadb::Unexpected<common::IoError> bad(const char* message) {
  return kovadb::unexpected(common::invalid_data(message));
}

using Starts = std::shared_ptr<const ColumnValues<uint32_t>>;

// Rewrites ascending value rows into the distinct indexes k of the runs
// starts[k] .. starts[k + 1] that hold them, walking forward from run `k`. The walk never
// passes the last run, whatever the offsets hold.
void value_rows_to_runs(const ColumnValues<uint32_t>& starts, uint32_t k,
                        std::vector<uint32_t>& row_ids) {
  const uint64_t num_starts = starts.num_vals();  // runs + 1
  // `out` never passes `i`, so writing results into the same vector cannot overwrite a row still
  // to be read. With starts {0, 2, 3}, k = 0 and rows {0, 1, 2}, rows 0 and 1 both give run 0, row
  // 2 moves on to run 1, and the result is {0, 1}.
  size_t out = 0;
  for (size_t i = 0; i < row_ids.size(); ++i) {
    const uint32_t p = row_ids[i];
    while (k + 2 < num_starts && starts.get_val(k + 1) <= p) ++k;
    // Runs come out ascending, so comparing with the last one written is enough to drop
    // duplicates.
    if (out == 0 || row_ids[out - 1] != k) row_ids[out++] = k;
  }
  row_ids.resize(out);
}

}  // namespace

Cardinality ColumnIndex::cardinality() const {
  switch (kind_) {
    case Kind::kEmpty:
      return num_docs_ == 0 ? Cardinality::kFull : Cardinality::kOptional;
    case Kind::kFull:
      return Cardinality::kFull;
    case Kind::kOptional:
      return Cardinality::kOptional;
    case Kind::kMultivalued:
      break;
  }
  return Cardinality::kMultivalued;
}

RowRange ColumnIndex::value_row_ids(uint32_t doc) const {
  switch (kind_) {
    case Kind::kEmpty:
      return {0, 0};
    case Kind::kFull:
      return {doc, doc + 1};
    case Kind::kOptional: {
      std::optional<uint32_t> r = optional_.rank_if_exists(doc);
      return r ? RowRange{*r, *r + 1} : RowRange{0, 0};
    }
    case Kind::kMultivalued:
      break;
  }
  const MultivaluedIndex& m = *multivalued_;
  const ColumnValues<uint32_t>& starts = m.start_index_column();
  if (m.version() == MultivaluedIndex::Version::kV1) {
    // The last offset is the total, not a document: 4 offsets mean 3 documents, and document 3
    // gets 0..0. Opening refuses a column without offsets, which would make this subtraction wrap.
    if (doc >= starts.num_vals() - 1) return {0, 0};
    return {starts.get_val(doc), starts.get_val(doc + 1)};
  }
  std::optional<uint32_t> r = m.optional_index().rank_if_exists(doc);
  if (!r) return {0, 0};
  // Entry r + 1 exists even for the last rank, since opening requires one offset more than the set
  // has rows.
  return {starts.get_val(*r), starts.get_val(*r + 1)};
}

bool ColumnIndex::has_value(uint32_t doc) const {
  switch (kind_) {
    case Kind::kEmpty:
      return false;
    case Kind::kFull:
      return true;
    case Kind::kOptional:
      return optional_.contains(doc);
    case Kind::kMultivalued:
      break;
  }
  // V1 gives a document without values an empty run at its place, such as 2..2, so the bounds are
  // compared rather than tested against 0..0.
  const RowRange rows = value_row_ids(doc);
  return rows.start < rows.end;
}

RowRange ColumnIndex::docid_range_to_rowids(RowRange docs) const {
  switch (kind_) {
    case Kind::kEmpty:
      return {0, 0};
    case Kind::kFull:
      return docs;
    case Kind::kOptional:
      // rank counts the set's rows below its argument, so the exclusive end needs no special case.
      // For the set {1, 3}, documents 2..5 give rank(2) = 1 and rank(5) = 2, the value rows 1..2.
      return {optional_.rank(docs.start), optional_.rank(docs.end)};
    case Kind::kMultivalued:
      break;
  }
  const MultivaluedIndex& m = *multivalued_;
  const ColumnValues<uint32_t>& starts = m.start_index_column();
  if (m.version() == MultivaluedIndex::Version::kV1) {
    // Both bounds are read as offsets directly, so docs.end may be at most the document count,
    // where the total stands.
    return {starts.get_val(docs.start), starts.get_val(docs.end)};
  }
  const OptionalIndex& set = m.optional_index();
  // A bound without values takes the rank of the next document that has some. With the set {0, 2}
  // and starts {0, 2, 3}, documents 1..3 have ranks 1 and 2, hence value rows 2..3.
  return {starts.get_val(set.rank(docs.start)), starts.get_val(set.rank(docs.end))};
}

void ColumnIndex::select_batch_in_place(uint32_t doc_start, std::vector<uint32_t>& row_ids) const {
  switch (kind_) {
    case Kind::kEmpty:
      row_ids.clear();
      return;
    case Kind::kFull:
      // Value row and document are the same number here, so the batch is already the answer.
      return;
    case Kind::kOptional: {
      OptionalIndexSelectCursor cursor = optional_.select_cursor();
      for (uint32_t& r : row_ids) r = cursor.select(r);
      return;
    }
    case Kind::kMultivalued:
      break;
  }
  // The checks below read row_ids[0], so an empty batch has to leave first.
  if (row_ids.empty()) return;
  const MultivaluedIndex& m = *multivalued_;
  const ColumnValues<uint32_t>& starts = m.start_index_column();
  if (m.version() == MultivaluedIndex::Version::kV1) {
    // The walk only moves forward from doc_start; an earlier value row would be credited to
    // doc_start instead of its owner.
    KOVA_CHECK(starts.get_val(doc_start) <= row_ids[0], kV1BatchStart);
    // V1 runs are the documents themselves, so no select follows. Empty runs are stepped over:
    // with starts {0, 2, 2, 3}, value row 2 moves from run 0 past run 1 to run 2.
    value_rows_to_runs(starts, doc_start, row_ids);
    return;
  }
  const OptionalIndex& set = m.optional_index();
  const uint32_t first = set.rank(doc_start);
  KOVA_CHECK(first <= row_ids[0], kV2BatchStart);
  value_rows_to_runs(starts, first, row_ids);
  // The ranks are now ascending and distinct: one cursor maps them all.
  OptionalIndexSelectCursor cursor = set.select_cursor();
  for (uint32_t& r : row_ids) r = cursor.select(r);
}

IoResult<ColumnIndex> open_column_index(SharedBytes bytes, uint32_t format_version) {
  if (bytes.empty()) return kovadb::unexpected(common::unexpected_eof(kEmptyColumnIndex));
  const uint8_t code = bytes[0];
  // Past this check and the two branches below, the code can only mean multi-valued.
  if (code > static_cast<uint8_t>(Cardinality::kMultivalued)) return bad(kInvalidCardinality);
  SharedBytes rest = bytes.slice_from(1);
  if (code == static_cast<uint8_t>(Cardinality::kFull)) return ColumnIndex::full();
  if (code == static_cast<uint8_t>(Cardinality::kOptional)) {
    KOVA_ASSIGN_OR_RETURN(OptionalIndex index, open_optional_index(std::move(rest)));
    return ColumnIndex::optional(std::move(index));
  }
  if (format_version == 1) {
    KOVA_ASSIGN_OR_RETURN(Starts starts, load_u64_based_column_values<uint32_t>(std::move(rest)));
    // Even a column over no documents has its total, so zero offsets cannot be valid.
    if (starts->num_vals() == 0) return bad(kStartOffsetsMismatch);
    return ColumnIndex::multivalued(MultivaluedIndex::v1(std::move(starts)));
  }
  if (rest.size() < 4) return bad(kShortMultivalued);
  // The last four bytes hold the little-endian length of the optional index, which comes first;
  // the start offsets fill the space between.
  const size_t tail = rest.size() - 4;
  const uint32_t optional_len = uint32_t{rest[tail]} | (uint32_t{rest[tail + 1]} << 8) |
                                (uint32_t{rest[tail + 2]} << 16) | (uint32_t{rest[tail + 3]} << 24);
  // Has to come before the slices below, which take optional_len as a bound within the bytes.
  if (optional_len > tail) return bad(kOptionalLengthTooLarge);
  KOVA_ASSIGN_OR_RETURN(OptionalIndex set, open_optional_index(rest.slice(0, optional_len)));
  KOVA_ASSIGN_OR_RETURN(Starts starts,
                        load_u64_based_column_values<uint32_t>(rest.slice(optional_len, tail)));
  // Widened to 64 bits before adding 1, so the largest row count cannot wrap to 0.
  if (starts->num_vals() != uint64_t{set.num_non_null_rows()} + 1) {
    return bad(kStartOffsetsMismatch);
  }
  return ColumnIndex::multivalued(MultivaluedIndex::v2(std::move(set), std::move(starts)));
}

}  // namespace brennox::columnar
