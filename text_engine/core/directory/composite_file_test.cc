/*
 * Checks the composite format from both sides, using files built in memory. A helper sends
 * sections through the real writer and returns the finished bytes, which are compared with
 * expected hex or opened again and searched by address. The refusal cases use hand-made bytes
 * instead, because the writer cannot produce damaged tables.
 */
#include "text_engine/core/directory/composite_file.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/check.h"
#include "text_engine/core/directory/directory_test_util.h"
#include "text_engine/core/directory/ram_directory.h"

namespace brennox::directory {
namespace {

using common::as_bytes;
using common::FileSlice;
using common::IoErrorKind;
using testing::text_of;

// The order of these in a list is the order in the file, so it decides the offsets.
struct Section {
  uint32_t field;
  size_t index;
  std::string bytes;
};

// Writes the sections into a plain in-memory file and returns the file's bytes.
std::vector<uint8_t> write_composite(const std::vector<Section>& sections) {
  RamDirectory dir;
  CompositeWrite writer(dir.open_write("c.bin").value());
  for (const Section& s : sections) {
    // Each section is filled as soon as it is started, since the next start marks its end.
    EXPECT_TRUE(writer.section_writer(s.field, s.index).write_all(as_bytes(s.bytes)));
  }
  // The bytes are complete only after this call, which adds the table and empties the handle's
  // buffer.
  EXPECT_TRUE(writer.close());
  auto bytes = dir.atomic_read("c.bin");
  return bytes.value();
}

std::string hex(const std::vector<uint8_t>& bytes, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < bytes.size(); ++i) {
    if (i > from) out += ' ';
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

TEST(CompositeFileTest, WritesTheTableBytes) {
  // After the five data bytes, 82 is the count 2; the high bit marks the last byte of a VInt. The
  // second entry is 83 (delta 3), four bytes for field 2 and 80 (index 0). The length 0D is 1 + 6
  // + 6 = 13 and leaves out its own four bytes.
  const auto two = write_composite({{0, 0, "abc"}, {2, 0, "de"}});
  EXPECT_EQ(hex(two), "61 62 63 64 65 82 80 00 00 00 00 80 83 02 00 00 00 80 0D 00 00 00");
  EXPECT_EQ(hex(write_composite({})), "80 01 00 00 00");
  // The data takes 201 bytes, so the dump starts at the table. A VInt stores its low seven bits
  // first: 200 is 0x48 + 1 * 128, hence 48 81. That makes the table 1 + 6 + 7 = 14 bytes.
  const auto wide = write_composite({{0, 0, std::string(200, 'a')}, {1, 0, "b"}});
  // Count, then (delta 0, field 0, index 0), then the second delta 200 as two bytes.
  EXPECT_EQ(hex(wide, 201), "82 80 00 00 00 00 80 48 81 01 00 00 00 80 0E 00 00 00");
}

TEST(CompositeFileTest, ReadsSectionsBack) {
  // The starts are 0, 3, 3 and 5 and the data ends at 6. Field 2 appears with two indexes to show
  // that both parts of the address count.
  auto file = CompositeFile::open(
      FileSlice::from(write_composite({{0, 0, "abc"}, {5, 0, ""}, {2, 0, "de"}, {2, 3, "f"}})));
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->num_sections(), 4u);
  EXPECT_EQ(text_of(file->open_read_with_idx(0, 0).value()), "abc");
  EXPECT_EQ(text_of(file->open_read_with_idx(2, 0).value()), "de");
  EXPECT_EQ(text_of(file->open_read_with_idx(2, 3).value()), "f");
  // An empty section is the range from 3 to 3, and must be found as a slice of length 0 rather
  // than reported as absent.
  auto empty = file->open_read_with_idx(5, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->len(), 0u);
  EXPECT_FALSE(file->open_read_with_idx(0, 1).has_value());
  EXPECT_FALSE(file->open_read_with_idx(1, 0).has_value());
  EXPECT_EQ(file->data().len(), 6u);

  auto none = CompositeFile::open(FileSlice::from(write_composite({})));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->num_sections(), 0u);
  EXPECT_FALSE(CompositeFile::empty().open_read_with_idx(0, 0).has_value());
}

TEST(CompositeFileTest, SecondStartOfOneAddressIsABrokenInvariant) {
  RamDirectory dir;
  CompositeWrite writer(dir.open_write("c.bin").value());
  writer.section_writer(1, 0);
  // Another index of the same field is accepted; only a repeated pair is refused.
  writer.section_writer(1, 1);
  try {
    writer.section_writer(1, 0);
    FAIL() << "no assertion";
  } catch (const kovadb::AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)");
  }
}

TEST(CompositeFileTest, DamagedTablesAreRefused) {
  auto bytes = [](std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
  };
  // Kind and message prefix together show which check refused the file, as some errors come from
  // the readers that open calls.
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    IoErrorKind kind;
    const char* message;  // a prefix
  };
  // The last four bytes of a file are the table length. In "offset past the table" the table
  // starts at 1 and the delta is 2. In "offsets wrap around" the first section starts at 1 and the
  // second delta is 2^64 - 1, so a plain sum would come back to 0.
  const Case cases[] = {
      {"shorter than 4", bytes({1, 0, 0}), IoErrorKind::kUnexpectedEof, "Composite file corrupted"},
      {"table longer than body", bytes({0x80, 2, 0, 0, 0}), IoErrorKind::kInvalidData,
       "Composite file corrupted"},
      {"count cut", bytes({0x01, 1, 0, 0, 0}), IoErrorKind::kInvalidData,
       "Reach end of buffer while reading VInt"},
      {"empty table", bytes({0, 0, 0, 0}), IoErrorKind::kInvalidData,
       "Reach end of buffer while reading VInt"},
      {"field cut", bytes({0x81, 0x80, 0, 0, 4, 0, 0, 0}), IoErrorKind::kUnexpectedEof,
       "failed to fill whole buffer"},
      {"index cut", bytes({0x81, 0x80, 0, 0, 0, 0, 6, 0, 0, 0}), IoErrorKind::kInvalidData,
       "Reach end of buffer while reading VInt"},
      {"more entries than the table holds", bytes({0x85, 0x80, 0, 0, 0, 0, 0x80, 7, 0, 0, 0}),
       IoErrorKind::kInvalidData, "Reach end of buffer while reading VInt"},
      {"offset past the table", bytes({'a', 0x81, 0x82, 0, 0, 0, 0, 0x80, 7, 0, 0, 0}),
       IoErrorKind::kInvalidData, "Composite file corrupted"},
      {"offsets wrap around",
       bytes({'a',  0x82, 0x81, 0,    0, 0, 0, 0x80, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F,
              0x7F, 0x7F, 0x7F, 0x81, 0, 0, 0, 0,    0x80, 22,   0,    0,    0}),
       IoErrorKind::kInvalidData, "Composite file corrupted"},
  };
  for (const Case& c : cases) {
    auto r = CompositeFile::open(FileSlice::from(c.file));
    // Stops the whole test, because the checks below need an error to look at.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with(c.message))
        << c.name << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace brennox::directory
