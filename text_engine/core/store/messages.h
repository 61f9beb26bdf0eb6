// The fixed texts of the document store's errors.
#pragma once

#include <string_view>

namespace brennox::store::messages {

// Reader.
inline constexpr std::string_view kFileTooShort =
    "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len={})";
// Used when the footer's version is neither 1 nor 2.
inline constexpr std::string_view kInvalidVersion = "Invalid doc store version {}";
inline constexpr std::string_view kUnknownCompressor = "unknown compressor id {}";
// Takes the offset, then the length of the file without its footer. An offset equal to that length
// is accepted.
inline constexpr std::string_view kSkipOffsetBeyondBody =
    "doc store skip index offset {} is beyond the {} bytes before the footer";
// Reported as an invalid argument, not as corruption: no checkpoint covers the requested document,
// or the store has no layers.
inline constexpr std::string_view kLookupFailed = "Failed to lookup Doc #{}.";
// The position inside the block exceeds the block's own document count.
inline constexpr std::string_view kWrongBlock = "Attempted to read doc from wrong block";
// The iterator ran out of checkpoints before reaching the last document it had counted.
inline constexpr std::string_view kCheckpointNone =
    "the current checkpoint in the doc store iterator is none, this should never happen";
// Replaces the text of the underlying read error, whose kind is kept.
inline constexpr std::string_view kBlockReadFailed = "error when reading block in doc store";
// Decoding succeeded but gave fewer bytes than the block declares.
inline constexpr std::string_view kNotCompletelyDecompressed =
    "doc store block not completely decompressed, data corruption";
inline constexpr std::string_view kLz4BlockTooShort =
    "doc store lz4 block of {} bytes is shorter than its 4-byte length";
// Takes the stored size, including the 4-byte length, then the declared size after decompression.
inline constexpr std::string_view kLz4RawLengthTooLarge =
    "doc store lz4 block of {} bytes cannot decompress to {} bytes";
inline constexpr std::string_view kLz4DecodeFailed = "lz4 block decoding failed at input byte {}";
// Takes the checkpoint's byte start and end, then the length of the block data.
inline constexpr std::string_view kBlockOutsideData =
    "doc store checkpoint bytes {}..{} lie outside the {} bytes of block data";
// The count would need more offset entries than the block has room for.
inline constexpr std::string_view kBlockTooShort =
    "doc store block of {} bytes is too short for its document count {}";
// The last number is where the offset table begins, which is the end of the document bytes.
inline constexpr std::string_view kDocRangeOutsideBlock =
    "doc store block: document range {}..{} lies outside its {} bytes of documents";
// Takes the later checkpoint, then its predecessor; for the first checkpoint, the words "the start
// of the store" stand in for the predecessor.
inline constexpr std::string_view kCheckpointGap =
    "doc store skip index: checkpoint {} does not follow {}";
// Takes the count stored in the block, the checkpoint's debug text, then the count its range
// implies.
inline constexpr std::string_view kBlockCountMismatch =
    "doc store block holds {} documents but its checkpoint {} counts {}";
inline constexpr std::string_view kSkipIndexDamaged =
    "doc store skip index: the checkpoints leading to doc {} do not fit together";
// Takes the requested document, then the first document of the first miscounted block.
inline constexpr std::string_view kAfterMiscountedBlock =
    "doc store: doc {} follows the block of doc {}, which holds another number of documents "
    "than its checkpoint counts";
// Names the miscounted block by its first document, when the checkpoints are checked as a whole.
inline constexpr std::string_view kMiscountedBlock =
    "doc store: the block of doc {} holds another number of documents than its checkpoint counts";
inline constexpr std::string_view kLayersDoNotFit =
    "doc store skip index: its layers do not fit together";
// The checkpoint returned by the lookup starts after the requested document.
inline constexpr std::string_view kDocNotInCheckpoint =
    "doc store skip index: doc {} lies outside the checkpoint {} found for it";

// Writer.
inline constexpr std::string_view kUnidentifiedError = "Unidentified error.";
inline constexpr std::string_view kThreadAlreadyJoined = "Thread already joined.";
inline constexpr std::string_view kThreadPanicked = "Compressing thread panicked.";
inline constexpr std::string_view kThreadStartFailed =
    "failed to start the docstore-compressor-thread: {}";
inline constexpr std::string_view kLz4CompressFailed = "lz4 compression of a {}-byte block failed";
inline constexpr std::string_view kBlockTooLarge =
    "doc store block of {} bytes exceeds the largest block of {} bytes";
inline constexpr std::string_view kStackCompressorMismatch =
    "cannot stack a doc store compressed with {} into one compressed with {}";
inline constexpr std::string_view kStackDamagedSource =
    "cannot stack a damaged doc store: checkpoint {} does not follow {}";
inline constexpr std::string_view kStackDocOverflow =
    "stacking {} documents after {} exceeds the 32-bit document ids";
inline constexpr std::string_view kWriterClosed = "doc store writer already closed";

}  // namespace brennox::store::messages
