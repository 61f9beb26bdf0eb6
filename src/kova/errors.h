// Every fixed error text of the storage engine, and the helpers that build its I/O errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/common/error.h"

namespace kovadb::kova {

// Limits on what the readers of stored bytes accept.
inline constexpr uint64_t kMaxWalPayloadBytes = 104857600;  // 100 MiB per log entry
inline constexpr uint32_t kMaxIdBytes = 65536;              // a record id read from the log
inline constexpr uint32_t kMaxDimension = 1048576;          // values of a vector from the log
inline constexpr uint32_t kMaxMetadataBytes = 16777216;     // 16 MiB of metadata from the log
inline constexpr uint32_t kMaxLoggedTextBytes = 67108864;   // 64 MiB of record text from the log
// Arrays and objects nested deeper than this make stored metadata undecodable: copying and
// releasing a JSON value recurse once per level, and the bound keeps that within a thread's
// stack.
inline constexpr uint32_t kMaxMetadataDepth = 10000;

namespace msg {
inline constexpr std::string_view kLocked = "Database is locked by another process";
inline constexpr std::string_view kBadFooter =
    "Invalid or missing KovaFooter. Legacy V1 files are no longer supported.";
inline constexpr std::string_view kBadMagic = "Invalid magic bytes";
inline constexpr std::string_view kManifestOffsetOverflow = "Manifest offset overflow";
inline constexpr std::string_view kManifestHeaderOutOfBounds = "Manifest header out of bounds";
inline constexpr std::string_view kManifestLengthOverflow = "Manifest length overflow";
inline constexpr std::string_view kManifestDataOutOfBounds = "Manifest data out of bounds";
inline constexpr std::string_view kManifestCrcMismatch =
    "Manifest CRC mismatch - data may be corrupted";
inline constexpr std::string_view kShortRead = "failed to fill whole buffer";
inline constexpr std::string_view kFileNotOpen = "File not open";
inline constexpr std::string_view kNoBackingFile = "KovaFile must have backing file";
inline constexpr std::string_view kCheckpointGivenUp = "Checkpoint given up before its commit";
inline constexpr std::string_view kMapFailed = "Cannot map the data file: out of memory";
}  // namespace msg

// "Failed to decode manifest: {reason}"
std::string manifest_decode_message(std::string_view reason);
// Refusing an append: "WAL entry has suspicious data_len: {len} bytes (max: 104857600)"
std::string wal_open_length_message(uint64_t length);
// "String ID length {len} exceeds maximum 65536"
std::string id_length_message(uint64_t length);
// "Vector dimension {dim} exceeds maximum 1048576"
std::string dimension_message(uint64_t dimension);
// "Metadata length {len} exceeds maximum 16777216"
std::string metadata_length_message(uint64_t length);
// "Text length {len} exceeds maximum 67108864"
std::string text_length_message(uint64_t length);
// "Database '{data}' has a second log '{other}' beside its log '{wal}'; move or remove it"
std::string two_logs_message(std::string_view data, std::string_view wal, std::string_view other);
// Refusing a write that the log's readers would not accept:
// "Record id too long: {len} bytes (max 65536)"
std::string id_too_long_message(uint64_t length);
// "Metadata too large: {len} bytes (max 16777216)"
std::string metadata_too_large_message(uint64_t length);
// "Text too large: {len} bytes (max 67108864)"
std::string text_too_large_message(uint64_t length);
// "Metadata nested too deeply: {depth} levels (max 10000)"
std::string metadata_too_deep_message(uint64_t depth);

inline IoError invalid_data(std::string_view message) {
  return IoError(IoErrorKind::kInvalidData, std::string(message));
}
inline IoError short_read() {
  return IoError(IoErrorKind::kUnexpectedEof, std::string(msg::kShortRead));
}

}  // namespace kovadb::kova
