// The compression setting of a segment's document store: its one-byte code (kept in the
// store's footer) and its JSON form in the index settings of meta.json.
#pragma once

#include <cstdint>
#include <string_view>

namespace brennox::common {
class JsonReader;
}

namespace brennox::store::compressors {

enum class Compressor : uint8_t {
  kNone = 0,
  kLz4 = 1,
};

// "none" / "lz4".
std::string_view json_name(Compressor c);
// "None" / "Lz4".
std::string_view debug_name(Compressor c);

// Reads the JSON form: the string "none" or "lz4". A string of at least four bytes starting
// with "zstd" names a codec this build leaves out and fails with its own text; any other string
// fails with the unknown-variant text listing the two names; a value that is not a string fails
// with the reader's type error.
bool read_compressor(common::JsonReader& reader, Compressor& out);

}  // namespace brennox::store::compressors
