/*
 * Runs JSON texts through read_compressor and compares either the value or the exact error
 * message. Accepted texts must also come back unchanged from json_name.
 */
#include "text_engine/core/store/compressor.h"

#include <gtest/gtest.h>

#include "text_engine/common/json_reader.h"

namespace brennox::store::compressors {
namespace {

TEST(CompressorTest, JsonForm) {
  struct Case {
    const char* text;
    std::optional<Compressor> value;
    const char* message;
  };
  const char* kZstd =
      "unsupported variant `zstd`, please enable Brennox's `zstd-compression` feature";
  // An empty value means the read must fail with the given message. The zstd cases differ after
  // the prefix but share one text; "LZ4" shows that matching is case-sensitive.
  const Case cases[] = {
      {R"("none")", Compressor::kNone, ""},
      {R"("lz4")", Compressor::kLz4, ""},
      {R"("zstd")", std::nullopt, kZstd},
      {R"("zstd-fast")", std::nullopt, kZstd},
      {"\"zstd(compression_level=5)\"", std::nullopt, kZstd},
      {R"("zst")", std::nullopt, "unknown variant `zst`, expected `none` or `lz4`"},
      {R"("LZ4")", std::nullopt, "unknown variant `LZ4`, expected `none` or `lz4`"},
      {R"("gzip")", std::nullopt, "unknown variant `gzip`, expected `none` or `lz4`"},
      {"1", std::nullopt, "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    auto read = common::read_json<Compressor>(c.text, read_compressor);
    // ASSERT stops the test here, since the code below would otherwise take the value of a failed
    // read or the error of a successful one.
    ASSERT_EQ(read.has_value(), c.value.has_value()) << c.text;
    if (c.value) {
      EXPECT_EQ(*read, *c.value);
      EXPECT_EQ("\"" + std::string(json_name(*read)) + "\"", c.text);
    } else {
      EXPECT_EQ(read.error().message, c.message) << c.text;
    }
  }
  EXPECT_EQ(debug_name(Compressor::kLz4), "Lz4");
}

}  // namespace
}  // namespace brennox::store::compressors
