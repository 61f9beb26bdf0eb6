/*
 * Builds the error texts that carry runtime values; the caller picks the error kind, for example
 * through `invalid_data`. Limits are printed from the constants in errors.h, so changing one
 * updates these texts but not the samples quoted in that header's comments.
 */
#include "src/kova/errors.h"

#include <fmt/format.h>

namespace kovadb::kova {

// `read_manifest` gets here only after the checksum matched, so the reason is the decoder's own
// message about intact bytes.
std::string manifest_decode_message(std::string_view reason) {
  return fmt::format("Failed to decode manifest: {}", reason);
}

std::string wal_open_length_message(uint64_t length) {
  return fmt::format("WAL entry has suspicious data_len: {} bytes (max: {})", length,
                     kMaxWalPayloadBytes);
}

std::string id_length_message(uint64_t length) {
  return fmt::format("String ID length {} exceeds maximum {}", length, kMaxIdBytes);
}

std::string dimension_message(uint64_t dimension) {
  return fmt::format("Vector dimension {} exceeds maximum {}", dimension, kMaxDimension);
}

std::string metadata_length_message(uint64_t length) {
  return fmt::format("Metadata length {} exceeds maximum {}", length, kMaxMetadataBytes);
}

std::string text_length_message(uint64_t length) {
  return fmt::format("Text length {} exceeds maximum {}", length, kMaxLoggedTextBytes);
}

// The text names `other` before `wal`, unlike the parameter order; swapped arguments would still
// compile and tell the user to move the wrong log.
std::string two_logs_message(std::string_view data, std::string_view wal, std::string_view other) {
  return fmt::format("Database '{}' has a second log '{}' beside its log '{}'; move or remove it",
                     data, other, wal);
}

// Shares `kMaxIdBytes` with `id_length_message`, so the write and read limits move together.
std::string id_too_long_message(uint64_t length) {
  return fmt::format("Record id too long: {} bytes (max {})", length, kMaxIdBytes);
}

std::string metadata_too_large_message(uint64_t length) {
  return fmt::format("Metadata too large: {} bytes (max {})", length, kMaxMetadataBytes);
}

std::string text_too_large_message(uint64_t length) {
  return fmt::format("Text too large: {} bytes (max {})", length, kMaxLoggedTextBytes);
}

std::string metadata_too_deep_message(uint64_t depth) {
  return fmt::format("Metadata nested too deeply: {} levels (max {})", depth, kMaxMetadataDepth);
}

}  // namespace kovadb::kova
