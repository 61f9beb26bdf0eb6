/*
 * Maps the compression setting to its names and reads it back from JSON, matching the exact names
 * first, then the zstd prefix, and reporting what is left as an unknown variant.
 */
#include "text_engine/core/store/compressor.h"

#include <string>

#include "text_engine/common/json_reader.h"

namespace brennox::store::compressors {
namespace {

constexpr std::string_view kNames[] = {"none", "lz4"};

}  // namespace

std::string_view json_name(Compressor c) { return c == Compressor::kNone ? "none" : "lz4"; }

std::string_view debug_name(Compressor c) { return c == Compressor::kNone ? "None" : "Lz4"; }

bool read_compressor(common::JsonReader& reader, Compressor& out) {
  // Checked before reading, so that a number or an object gets the type error and not a failed
  // string read.
  if (reader.peek_kind() != common::JsonKind::kString) {
    return reader.fail_invalid_type("a string");
  }
  std::string_view text;
  if (!reader.read_string_view(text)) return false;
  if (text == kNames[0]) {
    out = Compressor::kNone;
    return true;
  }
  if (text == kNames[1]) {
    out = Compressor::kLz4;
    return true;
  }
  // "zstd-fast" also matches this prefix, while "zst" falls through to the unknown-variant text.
  if (text.starts_with("zstd")) {
    return reader.fail(
        "unsupported variant `zstd`, please enable Brennox's `zstd-compression` feature");
  }
  return reader.fail(common::unknown_variant_message(text, kNames));
}

}  // namespace brennox::store::compressors
