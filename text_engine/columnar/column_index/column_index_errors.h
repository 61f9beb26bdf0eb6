// The fixed messages of opening and querying column indexes.
#pragma once

namespace brennox::columnar {

// Reported as an unexpected end of file, whereas the other failures that open_column_index raises
// itself are invalid data.
inline constexpr const char* kEmptyColumnIndex =
    "Failed to deserialize column index. Empty buffer.";
// Given when the first byte is above the code for multi-valued, the highest one.
inline constexpr const char* kInvalidCardinality = "Invalid data";
// Damage that opening detects so that no query has to.
inline constexpr const char* kShortOptionalIndex = "Optional index is shorter than its block count";
inline constexpr const char* kShortBlockMetas = "Optional index is shorter than its block metadata";
inline constexpr const char* kBlocksNotIncreasing = "Optional index block numbers do not increase";
// Block 1 in an index over 5 rows is such a case, as those rows fit in block 0.
inline constexpr const char* kBlockPastRows = "Optional index block lies past its row count";
inline constexpr const char* kBlockTooFull = "Optional index block holds more values than rows";
inline constexpr const char* kBodyPastData = "Optional index block body lies past its data";
inline constexpr const char* kShortMultivalued =
    "Multi-valued index is shorter than its length field";
// The length is compared with the bytes that precede the length field itself.
inline constexpr const char* kOptionalLengthTooLarge =
    "Multi-valued index length exceeds its bytes";
// Covers a V1 column without any offset and a V2 column whose offsets are not exactly one more
// than the rows of its set.
inline constexpr const char* kStartOffsetsMismatch =
    "Multi-valued index start offsets do not match its rows";
// Contract checks of the queries.
inline constexpr const char* kRankOutOfRange = "assertion failed: rank < num_non_null_rows";
inline constexpr const char* kV1BatchStart =
    "assertion failed: self.start_index_column.get_val(docid_start) <= ranks[0]";
// The compared position is the rank of the batch's first document in the set.
inline constexpr const char* kV2BatchStart = "assertion failed: cur_pos_in_idx <= ranks[0]";

}  // namespace brennox::columnar
